// Load: 200 object groups of 10,000 track lines each sent to one renderer in a row, as a long
// session of tracking studies does. The renderer runs in this process on its own thread; every
// transfer must succeed, and the renderer must end holding all 200 groups, each complete.
//   kub_load_object_groups [groups=200] [lines=10000] [points=20]

#include "link/ipc.h"
#include "renderer/server.h"
#include "base/console.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int64_t status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string k = key;
  while (std::getline(in, line))
    if (line.rfind(k, 0) == 0)
      return std::stoll(line.substr(k.size()));
  return 0;
}

// n polylines of m points with per-point colours: a tracking study's hairlines.
kub::ObjectGroupPtr make_lines(int32_t n, int32_t m, int32_t serial) {
  kub::ObjectGroupPtr g{KUB_NewObjectGroup(n)};
  for (int32_t i = 0; i < n; ++i) {
    KubPolylineObject* p = KUB_NewPolylineObject(m);
    KUB_AddColorsToPolylineObject(p);
    for (int32_t j = 0; j < m; ++j) {
      p->points[3 * j] = static_cast<float>(i % 100) + 0.5f;
      p->points[3 * j + 1] = static_cast<float>(j) + 0.5f;
      p->points[3 * j + 2] = static_cast<float>(serial % 50) + 0.5f;
      p->point_colors[4 * j] = 1.0f;
      p->point_colors[4 * j + 3] = 1.0f;
    }
    const float rgba[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    KUB_AddObjectToGroup(g.get(), KUB_OBJECT_POLYLINE, p, rgba);
  }
  return g;
}

} // namespace

int main(int argc, char** argv) {
  const int32_t groups = argc > 1 ? std::atoi(argv[1]) : 200;
  const int32_t lines = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int32_t points = argc > 3 ? std::atoi(argv[3]) : 20;
  kub::set_console_sink([](const char*, void*) {}, nullptr);

  kub::renderer::ServerOptions o;
  o.board_number = 9000 + static_cast<int32_t>(::getpid() % 900);
  o.log = [](const char*, void*) {};
  std::string why;
  auto server = kub::renderer::Server::create(o, kub::renderer::make_fallback_volume(), &why);
  if (!server) {
    std::fprintf(stderr, "load: no renderer: %s\n", why.c_str());
    return 2;
  }
  std::thread loop([&] { server->run(); });
  KUBipc_SetPollCount(6553500);
  int status = 0;
  if (KUBipc_InitializeClient("Ryx:load", o.board_number) != 0) {
    std::fprintf(stderr, "load: client cannot open the boards\n");
    status = 2;
  }

  double worst = 0, total = 0;
  size_t bytes = 0;
  for (int32_t k = 0; k < groups && status == 0; ++k) {
    kub::ObjectGroupPtr g = make_lines(lines, points, k);
    bytes += KUB_GetSerializedSizeOfObjectGroup(g.get());
    const auto t0 = std::chrono::steady_clock::now();
    int32_t id = -1;
    if (KUBipc_TransferObjectGroup(g.get(), &id) != 0) {
      std::printf("  FAIL: group %d not transferred\n", k);
      status = 1;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    worst = std::max(worst, s);
    total += s;
  }
  const auto ids = server->object_group_ids();
  int32_t complete = 0;
  for (int32_t id : ids)
    server->with_object_group(id, [&](const KubObjectGroup& g) { complete += g.num_objects == lines; });
  std::printf("object groups: %d x %d lines of %d points (%.1f MB in all) in %.1f s, slowest %.3f s\n",
              groups,
              lines,
              points,
              static_cast<double>(bytes) / 1048576.0,
              total,
              worst);
  std::printf("  renderer holds %zu groups, %d complete; peak RSS of both sides %.0f MB\n",
              ids.size(),
              complete,
              static_cast<double>(status_kb("VmHWM:")) / 1024.0);
  if (status == 0 && (static_cast<int32_t>(ids.size()) != groups || complete != groups)) {
    std::printf("  FAIL: the renderer lost groups\n");
    status = 1;
  }
  KUBipc_CloseClient();
  server->request_stop();
  loop.join();
  if (status == 0)
    std::printf("  ok\n");
  return status;
}
