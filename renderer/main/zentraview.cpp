// zentraview [--board N] [--headless] [--verbose] [--screenshot FILE.png] [VOLUME_FILE]
// The renderer at the other end of the link: keeps the boards and answers requests until SIGINT or
// SIGTERM, in its 3D window when built with one and a display is there, else headless.

#include "formats/raw_volume_file.h"
#include "renderer/server.h"
#ifdef KUB_WITH_WINDOW
#include "renderer/window/window.h"
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

kub::renderer::Server *g_server = nullptr;

extern "C" void on_signal(int) {
  if (g_server)
    g_server->request_stop();
}

int usage() {
  std::fprintf(stderr,
               "usage: zentraview [--board N] [--headless] [--verbose] [--screenshot FILE.png] [VOLUME_FILE]\n");
  return 2;
}

bool parse_board(const char *text, int32_t *out) {
  char *end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < 0 || v > 99999999)
    return false;
  *out = static_cast<int32_t>(v);
  return true;
}

} // namespace

int main(int argc, char **argv) {
  kub::renderer::ServerOptions options;
  bool headless = false;
  const char *volume_file = nullptr;
  const char *screenshot = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    if (std::strcmp(a, "--board") == 0 && i + 1 < argc) {
      if (!parse_board(argv[++i], &options.board_number)) {
        std::fprintf(stderr, "zentraview: board number must be 0 or more: %s\n", argv[i]);
        return 2;
      }
    } else if (std::strcmp(a, "--headless") == 0) {
      headless = true;
    } else if (std::strcmp(a, "--verbose") == 0) {
      options.verbose = true;
    } else if (std::strcmp(a, "--screenshot") == 0 && i + 1 < argc) {
      screenshot = argv[++i];
    } else if (a[0] == '-' || volume_file) {
      return usage();
    } else {
      volume_file = a;
    }
  }
#ifndef KUB_WITH_WINDOW
  if (!headless)
    std::fprintf(stderr, "zentraview: no VTK window in this build; running headless\n");
  if (screenshot)
    std::fprintf(stderr, "zentraview: no VTK window in this build; --screenshot %s ignored\n", screenshot);
#endif

  kub::RawVolumePtr volume;
  if (volume_file) {
    float voxel_size = 0.0f;
    int32_t result = 0;
    volume.reset(read_raw_volume_file(volume_file, &voxel_size, nullptr, 0, &result));
    if (!volume) {
      std::fprintf(stderr,
                   "zentraview: cannot load %s: %s\n",
                   volume_file,
                   result == KUB_RAW_FILE_EMPTY     ? "missing or empty file"
                   : result == KUB_RAW_FILE_NOT_RAW ? "not a raw volume file"
                                                    : "refused");
      return 1;
    }
  } else {
    volume = kub::renderer::make_default_volume();
    if (!volume) {
      std::fprintf(stderr, "zentraview: cannot build the default volume\n");
      return 1;
    }
  }
  const KubIntSize4D m = *volume->matrix_size;

  std::string why;
  auto server = kub::renderer::Server::create(options, std::move(volume), &why);
  if (!server) {
    std::fprintf(stderr, "zentraview: %s\n", why.c_str());
    return 1;
  }
  g_server = server.get();
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

#ifdef KUB_WITH_WINDOW
  if (!headless && kub::renderer::window_display_available()) {
    std::fprintf(
        stderr, "zentraview: board %d, volume %dx%dx%d x %d(ch), window\n", options.board_number, m.x, m.y, m.z, m.c);
    kub::renderer::WindowOptions wo;
    if (screenshot)
      wo.screenshot_path = screenshot; // after the next object group arrives
    const int rc = kub::renderer::run_window(*server, wo); // runs the server loop on its own thread
    g_server = nullptr;
    server.reset(); // removes the boards
    std::fprintf(stderr, "zentraview: stopped\n");
    return rc;
  }
  if (!headless)
    std::fprintf(stderr, "zentraview: no display; running headless\n");
  if (screenshot)
    std::fprintf(stderr, "zentraview: headless; --screenshot %s ignored\n", screenshot);
#endif

  std::fprintf(
      stderr, "zentraview: board %d, volume %dx%dx%d x %d(ch), headless\n", options.board_number, m.x, m.y, m.z, m.c);
  server->run();
  g_server = nullptr;
  server.reset(); // removes the boards
  std::fprintf(stderr, "zentraview: stopped\n");
  return 0;
}
