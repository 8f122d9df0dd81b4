// zentraview-window-demo [--board N] [--lines N] [--screenshot FILE.png] [--delay MS] [--offscreen] [--close]
//                        [--volume-rendering] [--channel C] [--bench]
// The window on the built-in phantom: a renderer on board N (default 77) that sends itself, through
// the link client, a group of track lines along the phantom's bundles (N lines, 100 points each), a
// sphere, an ellipsoid, a tube and a mesh, as the workstation would.

#include "link/ipc.h"
#include "phantom/phantom.h"
#include "renderer/server.h"
#include "renderer/window/window.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

namespace {

// The code starts a renderer on a generated phantom volume, then acts as its own client and sends
// it a group of lines, a sphere, an ellipsoid and a tube. This function builds that group from the
// phantom's truth record, so the objects lie in the volume being shown. In the normal path a
// second thread sends the group while the main thread runs the window. With --bench one thread
// creates the window, sends the group, pumps requests by hand and prints frame times.
kub::ObjectGroupPtr demo_group(const PhantomTruth& truth, int32_t lines) {
  kub::ObjectGroupPtr g(KUB_NewObjectGroup(lines + 8));
  // The fixed seed gives the same jitter sequence on each run, so runs of one build with the same
  // line count can be compared.
  std::mt19937 rng(7);
  std::normal_distribution<float> jitter(0.0f, 1.2f);
  const int32_t points = 100;
  for (int32_t l = 0; l < lines; ++l) {
    const PhantomBundle& b = truth.bundles[static_cast<size_t>(l) % truth.bundles.size()];
    const size_t m = b.centreline.size();
    // A segment needs two points, and m - 2 below would wrap around in size_t for a shorter
    // centreline.
    if (m < 2)
      continue;
    KubPolylineObject* pl = KUB_NewPolylineObject(points);
    KUB_AddColorsToPolylineObject(pl);
    // One offset per line, drawn outside the point loop, shifts the line as a whole and keeps its
    // shape.
    const float ox = jitter(rng), oy = jitter(rng), oz = jitter(rng);
    for (int32_t k = 0; k < points; ++k) {
      // Spreads the points over the centreline's index range, ends included. With m = 5, k = 99
      // gives t = 4; the clamp holds i at 3, so f = 1 lands on the last point without reading past
      // it.
      const double t = static_cast<double>(k) / (points - 1) * static_cast<double>(m - 1);
      const size_t i = std::min(static_cast<size_t>(t), m - 2);
      const float f = static_cast<float>(t - static_cast<double>(i));
      const KubVector3D &a = b.centreline[i], &c = b.centreline[i + 1];
      pl->points[3 * k] = a.x + f * (c.x - a.x) + ox + 0.5f;
      pl->points[3 * k + 1] = a.y + f * (c.y - a.y) + oy + 0.5f;
      pl->points[3 * k + 2] = a.z + f * (c.z - a.z) + oz + 0.5f;
      const float dx = c.x - a.x, dy = c.y - a.y, dz = c.z - a.z;
      // The small term keeps the division defined when two neighbouring centreline points
      // coincide; the colour is then black. Otherwise it shows direction regardless of sign, so a
      // segment along x is red either way.
      const float n = std::sqrt(dx * dx + dy * dy + dz * dz) + 1e-6f;
      float* col = pl->point_colors.data() + 4 * k;
      col[0] = std::fabs(dx) / n;
      col[1] = std::fabs(dy) / n;
      col[2] = std::fabs(dz) / n;
      col[3] = 1.0f;
    }
    const float white[4] = {1, 1, 1, 1};
    KUB_AddObjectToGroup(g.get(), KUB_OBJECT_POLYLINE, pl, white);
  }
  const float cx = truth.size.x * 0.5f, cy = truth.size.y * 0.5f, cz = truth.size.z * 0.5f;
  const float sc[3] = {cx + 25, cy - 20, cz + 12};
  const float red[4] = {1, 0.1f, 0.1f, 1};
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_SPHERE, KUB_NewSphereObject(sc, 6.0f), red);
  const float ec[3] = {cx - 25, cy - 20, cz + 12}, a1[3] = {1, 0, 0}, a2[3] = {0, 1, 0}, a3[3] = {0, 0, 1};
  const float blue[4] = {0.2f, 0.4f, 1, 0.7f};
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_ELLIPSOID, KUB_NewEllipsoidObject(ec, a1, a2, a3, 9, 4, 3), blue);
  KubTubeObject* t = KUB_NewTubeObject(20);
  KUB_AddColorsToTubeObject(t);
  for (int32_t k = 0; k < 20; ++k) {
    t->points[3 * k] = cx - 20 + 2.0f * k;
    t->points[3 * k + 1] = cy - 35;
    t->points[3 * k + 2] = cz + 8 + 4.0f * std::sin(k * 0.5f);
    // The radius grows from 0.6 at the first point to 2.12 at the last.
    t->radii[k] = 0.6f + 0.08f * k;
    float* col = t->point_colors.data() + 4 * k;
    col[0] = k / 19.0f;
    col[1] = 1.0f - k / 19.0f;
    col[2] = 0.3f;
    col[3] = 1.0f;
  }
  const float white[4] = {1, 1, 1, 1};
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_TUBE, t, white);
  return g;
}

} // namespace

int main(int argc, char** argv) {
  int32_t board = 77, lines = 1000;
  bool bench = false;
  kub::renderer::WindowOptions wo;
  // An option that takes a value matches only if another argument follows, so a trailing --board
  // ends in the usage message and exit status 2.
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!std::strcmp(a, "--board") && i + 1 < argc)
      board = std::atoi(argv[++i]);
    else if (!std::strcmp(a, "--lines") && i + 1 < argc)
      lines = std::max(0, std::atoi(argv[++i]));
    else if (!std::strcmp(a, "--screenshot") && i + 1 < argc)
      wo.screenshot_path = argv[++i];
    else if (!std::strcmp(a, "--delay") && i + 1 < argc)
      wo.screenshot_delay_ms = std::atoi(argv[++i]);
    else if (!std::strcmp(a, "--offscreen"))
      wo.offscreen = true;
    else if (!std::strcmp(a, "--close"))
      wo.close_after_screenshot = true;
    else if (!std::strcmp(a, "--bench"))
      bench = true;
    else if (!std::strcmp(a, "--volume-rendering"))
      wo.volume_rendering = true;
    else if (!std::strcmp(a, "--channel") && i + 1 < argc)
      wo.channel = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr,
                   "usage: zentraview-window-demo [--board N] [--lines N] [--screenshot FILE.png] "
                   "[--delay MS] [--offscreen] [--close] [--volume-rendering] [--channel C] [--bench]\n");
      return 2;
    }
  }
  PhantomOptions po;
  PhantomTruth truth;
  // Fills truth as well as returning the volume; demo_group reads truth later, after the volume
  // has been moved into the server.
  kub::RawVolumePtr volume(kub_make_phantom(po, &truth));
  if (!volume)
    return 1;
  kub::renderer::ServerOptions so;
  so.board_number = board;
  std::string why;
  auto server = kub::renderer::Server::create(so, std::move(volume), &why);
  if (!server) {
    std::fprintf(stderr, "zentraview-window-demo: %s\n", why.c_str());
    return 1;
  }
  if (bench) {
    // Frame time of a turning camera with the group in place, slices on and off.
    std::string err;
    auto w = kub::renderer::Window::create(*server, wo, &err);
    if (!w) {
      std::fprintf(stderr, "zentraview-window-demo: %s\n", err.c_str());
      return 1;
    }
    if (KUBipc_InitializeClient("window demo", board) != 0)
      return 1;
    kub::ObjectGroupPtr g = demo_group(truth, lines);
    int32_t id = -1;
    if (KUBipc_TransferObjectGroup(g.get(), &id) != 0)
      return 1;
    // No window loop runs in this mode, so the transfer is handled only by pumping here. The wait
    // gives up after 100 rounds, about a second of sleep.
    for (int i = 0; i < 100 && !w->group_summary(id).present; ++i) {
      w->process_pending();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The result is dropped: this short run gets the first frames drawn before the measured ones.
    w->time_rotation(5, 2.0);
    const double with_slices = w->time_rotation(60, 3.0);
    w->set_slices_visible(false);
    const double without = w->time_rotation(60, 3.0);
    std::printf("%lld track-line points: %.2f ms per frame with slices, %.2f without\n",
                static_cast<long long>(w->group_summary(id).line_points),
                with_slices,
                without);
    KUBipc_CloseClient();
    return 0;
  }
  // The workstation's side, on its own thread: one group, sent once the window serves requests.
  std::thread sender([&] {
    // A fixed head start for run_window, which starts on the main thread meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Returning ends only this thread; the window stays open without the group.
    if (KUBipc_InitializeClient("window demo", board) != 0)
      return;
    kub::ObjectGroupPtr g = demo_group(truth, lines);
    int32_t id = -1;
    if (KUBipc_TransferObjectGroup(g.get(), &id) == 0)
      std::fprintf(stderr, "zentraview-window-demo: group %d, %d track lines\n", id, lines);
    KUBipc_CloseClient();
  });
  const int rc = kub::renderer::run_window(*server, wo);
  // The thread uses board, lines and truth by reference, and destroying a joinable std::thread
  // terminates the program, so it must be joined before main returns.
  sender.join();
  // Maps 2 to 1, which leaves exit status 2 to mean a bad command line.
  return rc == 2 ? 1 : rc;
}
