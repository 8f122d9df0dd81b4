// ryx [--replay SCRIPT] [board_number]: the workstation, connected to the renderer on that board
// (0 by default); with --replay it performs the action script in the window.
#include "ui/action_log.h"
#include "base/console.h"
#include "ui/application.h"
#include "ui/long_work.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <gtk/gtk.h>
#include <vector>

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "ryx: cannot open display\n");
    return 1;
  }
  // Console numbers use '.' whatever the user's locale.
  std::setlocale(LC_NUMERIC, "C");
  // The console stays stderr; its progress lines also reach the progress window of long work.
  kub::set_console_sink(
      [](const char* text, void*) {
        std::fputs(text, stderr);
        std::fflush(stderr);
        kub::ui::note_console_progress(text);
      },
      nullptr);
  const char* script = nullptr;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--replay") == 0 && i + 1 < argc) {
      script = argv[++i];
      continue;
    }
    args.push_back(argv[i]);
  }
  if (script) {
    std::FILE* f = std::fopen(script, "r");
    if (!f) {
      std::fprintf(stderr, "ryx: cannot read the script %s\n", script);
      return 2;
    }
    std::fclose(f);
    kub::ui::set_replaying(true);
  }
  const int32_t started = kub::ui::initialize_application(static_cast<int>(args.size()), args.data());
  if (!started)
    return kub::ui::startup_exit_status();
  if (script)
    kub::ui::start_replay(script);
  gtk_main();
  kub::ui::finalize_application();
  return script && kub::ui::replay_errors() > 0 ? 3 : 0;
}
