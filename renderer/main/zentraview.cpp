// zentraview [--board N] [--headless] [--verbose] [--screenshot FILE.png] [VOLUME_FILE]
// The renderer at the other end of the link: keeps the boards and answers requests until SIGINT or
// SIGTERM (also SIGHUP, SIGALRM, SIGQUIT; within a second, boards removed), in its 3D window when
// built with one and a display is there, else headless.

#include "formats/raw_volume_file.h"
#include "renderer/server.h"
#ifdef KUB_WITH_WINDOW
#include "renderer/window/window.h"
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

kub::renderer::Server *g_server = nullptr;
int g_stop_pipe[2] = {-1, -1}; // the handler wakes the watchdog through it
std::atomic<bool> g_finished{false};

std::atomic<bool> g_stop_requested{false};

extern "C" void on_signal(int) {
  g_stop_requested = true;
  if (g_server)
    g_server->request_stop();
  if (g_stop_pipe[1] >= 0) {
    const char c = 's';
    const ssize_t n = ::write(g_stop_pipe[1], &c, 1);
    (void)n;
  }
}

// After a stop signal the renderer has one second to end on its own; if it is still busy then (a huge
// object group being parsed or drawn), its boards are removed and the process ends from here.
void watchdog() {
  char c = 0;
  while (::read(g_stop_pipe[0], &c, 1) < 0 && errno == EINTR) {
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(900);
  while (std::chrono::steady_clock::now() < deadline)
    if (g_finished.load())
      return;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (g_finished.load())
    return;
  if (g_server)
    g_server->remove_boards_now();
  std::fprintf(stderr, "zentraview: still busy a second after the stop signal; boards removed, ending now\n");
  std::_Exit(1);
}

int usage() {
  std::fprintf(stderr,
               "usage: zentraview [--board N] [--headless] [--verbose] [--screenshot FILE.png] [VOLUME_FILE]\n");
  return 2;
}

// Accepts a whole decimal number from 0 to 99999999 and leaves *out alone otherwise. "12" gives
// 12; "" fails on the first test, "12a" because end stops at the 'a', and a number too big for
// long because strtol then returns its limit, which is out of range.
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

  // A lost terminal (SIGHUP), an alarm or SIGQUIT end the renderer as SIGTERM does, boards removed; a
  // closed pipe on its output (SIGPIPE) ends nothing.
  std::signal(SIGPIPE, SIG_IGN);
  std::thread guard;
  if (::pipe(g_stop_pipe) == 0) {
    guard = std::thread(watchdog);
    guard.detach();
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGQUIT})
    sigaction(sig, &sa, nullptr);
  // Test seam: KUB_ZENTRAVIEW_STALL=<request type> makes handling that request take a minute, as a
  // huge object group would, so that a test can see a stop signal obeyed whatever the loop is doing.
  static int32_t stall_type = -1;
  if (const char *stall = std::getenv("KUB_ZENTRAVIEW_STALL")) {
    stall_type = std::atoi(stall);
    options.before_request = [](int32_t type, void *) {
      if (type == stall_type)
        std::this_thread::sleep_for(std::chrono::seconds(60));
    };
  }
  std::string why;
  auto server = kub::renderer::Server::create(options, std::move(volume), &why);
  if (!server) {
    std::fprintf(stderr, "zentraview: %s\n", why.c_str());
    return 1;
  }
  g_server = server.get();
  if (g_stop_requested)
    server->request_stop(); // a signal came while the boards were being made

#ifdef KUB_WITH_WINDOW
  if (!headless && kub::renderer::window_display_available()) {
    std::fprintf(
        stderr, "zentraview: board %d, volume %dx%dx%d x %d(ch), window\n", options.board_number, m.x, m.y, m.z, m.c);
    kub::renderer::WindowOptions wo;
    if (screenshot)
      wo.screenshot_path = screenshot; // after the next object group arrives
    const int rc = kub::renderer::run_window(*server, wo); // runs the server loop on its own thread
    const bool lost = server->boards_lost();
    g_server = nullptr;
    server.reset(); // removes the boards
    g_finished = true;
    std::fprintf(stderr, "zentraview: stopped\n");
    return lost ? 1 : rc;
  }
  if (!headless)
    std::fprintf(stderr, "zentraview: no display; running headless\n");
  if (screenshot)
    std::fprintf(stderr, "zentraview: headless; --screenshot %s ignored\n", screenshot);
#endif

  std::fprintf(
      stderr, "zentraview: board %d, volume %dx%dx%d x %d(ch), headless\n", options.board_number, m.x, m.y, m.z, m.c);
  server->run();
  const bool lost = server->boards_lost();
  g_server = nullptr;
  server.reset(); // removes the boards
  g_finished = true;
  std::fprintf(stderr, "zentraview: stopped\n");
  return lost ? 1 : 0;
}
