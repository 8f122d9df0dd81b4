// Load: object groups of track lines sent to one renderer in a row, as a long session of tracking
// studies does. The renderer runs in this process on its own thread. Within the renderer's memory
// budget every transfer must succeed and the renderer must end holding every group, complete; with a
// budget given (MB), the groups beyond it must be refused at once (no wait running out), the ones before
// kept, and the process's peak resident size must stay within the budget plus the client's own copies.
//   kub_load_object_groups [groups=1000] [lines=2000] [points=20] [budget_mb=0: the renderer's own]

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

// Returns the number after the first line that starts with key, or 0 when there is none. The key
// includes the colon; stoll skips the blanks after it and stops before the unit.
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
      // Coordinates repeat every 100 lines and every 50 groups, so the data stays in a small box
      // however large the load is.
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
  const int32_t groups = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int32_t lines = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int32_t points = argc > 3 ? std::atoi(argv[3]) : 20;
  const int64_t budget_mb = argc > 4 ? std::atoll(argv[4]) : 0;
  kub::set_console_sink([](const char*, void*) {}, nullptr);

  kub::renderer::ServerOptions o;
  o.board_number = 100000 + static_cast<int32_t>(::getpid()) * 20 + 19;
  o.log = [](const char*, void*) {};
  o.memory_budget_bytes = static_cast<uint64_t>(budget_mb) << 20;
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

  double worst = 0, total = 0, worst_refusal = 0;
  size_t bytes = 0;
  int32_t refused = 0, first_refused = -1;
  for (int32_t k = 0; k < groups && status == 0; ++k) {
    kub::ObjectGroupPtr g = make_lines(lines, points, k);
    bytes += KUB_GetSerializedSizeOfObjectGroup(g.get());
    const auto t0 = std::chrono::steady_clock::now();
    int32_t id = -1;
    const bool sent = KUBipc_TransferObjectGroup(g.get(), &id) == 0;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!sent && std::string(KUBipc_GetLastFailure()).find("memory budget") != std::string::npos) {
      ++refused;
      if (first_refused < 0)
        first_refused = k;
      worst_refusal = std::max(worst_refusal, s);
      continue; // the renderer keeps the empty group its create request made, as for any failed send
    }
    if (!sent) {
      std::printf("  FAIL: group %d not transferred: %s\n", k, KUBipc_GetLastFailure());
      status = 1;
    }
    worst = std::max(worst, s);
    total += s;
  }
  const auto ids = server->object_group_ids();
  int32_t complete = 0, empty = 0;
  for (int32_t id : ids)
    server->with_object_group(id, [&](const KubObjectGroup& g) {
      complete += g.num_objects == lines;
      empty += g.num_objects == 0;
    });
  const double budget = static_cast<double>(server->memory_budget()) / 1048576.0;
  const double peak = static_cast<double>(status_kb("VmHWM:")) / 1024.0;
  std::printf("object groups: %d x %d lines of %d points (%.1f MB in all) in %.1f s, slowest %.3f s\n",
              groups,
              lines,
              points,
              static_cast<double>(bytes) / 1048576.0,
              total,
              worst);
  std::printf("  renderer budget %.0f MB: holds %zu groups, %d complete; %d refused (from group %d on, slowest "
              "refusal %.3f s); peak RSS of both sides %.0f MB\n",
              budget,
              ids.size(),
              complete,
              refused,
              first_refused,
              worst_refusal,
              peak);
  if (status == 0 && (static_cast<int32_t>(ids.size()) != groups || complete != groups - refused || empty != refused)) {
    std::printf("  FAIL: the renderer lost groups\n");
    status = 1;
  }
  if (budget_mb == 0 && refused > 0) {
    std::printf("  FAIL: groups within the machine's budget were refused\n");
    status = 1;
  }
  if (budget_mb > 0 && refused == 0) {
    std::printf("  FAIL: the budget was never reached; give a smaller one\n");
    status = 1;
  }
  if (worst_refusal > 1.0) {
    std::printf("  FAIL: a refusal took %.1f s (a wait ran out instead of ending at the refusal)\n", worst_refusal);
    status = 1;
  }
  // Both sides in one process: the renderer's groups within its budget, the client's current group and
  // its byte form, and the program itself.
  const double one_group = static_cast<double>(bytes) / groups / 1048576.0;
  if (peak > budget + 4.0 * one_group + 64.0) {
    std::printf("  FAIL: peak RSS %.0f MB beyond the budget %.0f MB + 4 groups + 64 MB\n", peak, budget);
    status = 1;
  }
  KUBipc_CloseClient();
  server->request_stop();
  loop.join();
  if (status == 0)
    std::printf("  ok\n");
  return status;
}
