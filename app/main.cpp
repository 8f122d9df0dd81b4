// ryx [board_number]: the workstation, connected to the renderer on that board (0 by default).
#include "ui/application.h"

#include <clocale>
#include <cstdio>
#include <gtk/gtk.h>

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "ryx: cannot open display\n");
    return 1;
  }
  // Console numbers use '.' whatever the user's locale.
  std::setlocale(LC_NUMERIC, "C");
  if (!kub::ui::initialize_application(argc, argv))
    return 0;
  gtk_main();
  kub::ui::finalize_application();
  return 0;
}
