#pragma once
// Processes at both ends of the renderer link for the fault tests: a renderer child that can die at
// a chosen request (before or after handling it), stop and resume, or hold a hostile volume; a client
// child that dies mid-transfer; board numbers derived from the pid; console capture; /dev/shm checks.

#include "link/test/test_board.h"
#include "link/ipc.h"
#include "link/object_group.h"
#include "renderer/server.h"
#include "base/console.h"
#include "volume/raw_volume.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kub_rel {

// A board number of this process for slot k (0..49); far from the numbers the other suites use.
inline int32_t board_for(int k) { return kub_test::process_board(k); }

inline std::string board_name(const char* base, int32_t board) {
  char b[64];
  std::snprintf(b, sizeof b, "/%s(%04d)", base, board);
  return b;
}

inline bool board_exists(const char* base, int32_t board) {
  struct stat st;
  return ::stat(("/dev/shm" + board_name(base, board)).c_str(), &st) == 0;
}

inline void remove_boards(int32_t board) {
  for (const char* base : {"KUB_IPC_BB", "KUB_IPC_MB", "KUB_IPC_RB", "KUB_IPC_DB"})
    ::shm_unlink(board_name(base, board).c_str());
}

// Writes bytes into a board of exactly that size (creating it), as a peer that died would leave it.
inline bool write_board(const char* base, int32_t board, const void* bytes, size_t size) {
  const std::string name = board_name(base, board);
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0)
    return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (ok && size > 0) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ok = p != MAP_FAILED;
    if (ok) {
      std::memcpy(p, bytes, size);
      ::munmap(p, size);
    }
  }
  ::close(fd);
  return ok;
}

// c signed 16-bit channels of x·y·z voxels, values depending on seed.
inline kub::RawVolumePtr make_volume(int32_t x, int32_t y, int32_t z, int32_t c, int32_t seed) {
  KubIntSize4D size{x, y, z, c};
  std::vector<int32_t> units(static_cast<size_t>(c), KUB_VOXEL_UNIT_SINT16);
  std::vector<int32_t> types(static_cast<size_t>(c), KUB_VOXEL_TYPE_GREY);
  kub::RawVolumePtr v{KUB_NewRawVolumeData(&size, units.data(), types.data())};
  if (v)
    for (int32_t ch = 0; ch < c; ++ch)
      for (int64_t i = 0; i < KUB_GetNumberOfVoxels(v.get()); ++i)
        kub_channel<int16_t>(v.get(), ch)[i] = static_cast<int16_t>(seed * 100 + ch * 10 + i);
  return v;
}

inline std::vector<uint8_t> bytes_of(const KubRawVolumeData* v) {
  std::vector<uint8_t> b(KUB_GetSerializedSizeOfRawVolumeData(v));
  if (!b.empty())
    KUB_SerializeRawVolumeData(v, b.data());
  return b;
}

inline std::vector<uint8_t> bytes_of(const KubObjectGroup* g) {
  std::vector<uint8_t> b(KUB_GetSerializedSizeOfObjectGroup(g));
  if (!b.empty())
    KUB_SerializeObjectGroup(g, b.data());
  return b;
}

// A group of n spheres along x in colour (1, k, 0).
inline kub::ObjectGroupPtr make_group(int32_t n, float k) {
  kub::ObjectGroupPtr g{KUB_NewObjectGroup(n)};
  for (int32_t i = 0; i < n; ++i) {
    const float c[3] = {static_cast<float>(i), 1.0f, 2.0f};
    const float rgba[4] = {1.0f, k, 0.0f, 1.0f};
    KUB_AddObjectToGroup(g.get(), KUB_OBJECT_SPHERE, KUB_NewSphereObject(c, 0.5f), rgba);
  }
  return g;
}

// When a renderer child is SIGKILLed (by itself): at the first sight of a request type, or right after handling it.
struct DeathPlan {
  int32_t request = 0; // 0: never
  bool after = false;  // false: before handling it
  int32_t nth = 1;     // at its nth appearance on the request board
};

// Forks a renderer on board with the volume make() builds; returns once its boards are up (or it
// failed). It dies by plan and runs until killed otherwise. Call before any thread starts.
inline pid_t spawn_renderer(int32_t board,
                            const std::function<kub::RawVolumePtr()>& make,
                            DeathPlan plan = {},
                            int32_t client_timeout_ms = 10000) {
  int ready[2];
  if (::pipe(ready) != 0)
    return -1;
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    char c = 0;
    if (pid < 0 || ::read(ready[0], &c, 1) != 1) { // no byte: the child could not make its boards
      ::close(ready[0]);
      return pid;
    }
    ::close(ready[0]);
    return pid;
  }
  ::close(ready[0]);
  kub::set_console_sink([](const char*, void*) {}, nullptr);
  kub::renderer::ServerOptions o;
  o.board_number = board;
  o.client_timeout_ms = client_timeout_ms;
  o.log = [](const char*, void*) {};
  // The loop's own thread decides when the process ends, so there is no race with the answer:
  // "before" the moment the loop is about to handle the nth such request (nothing of it answered),
  // "after" once the loop has handled it.
  static DeathPlan g_plan;
  static int32_t g_seen = 0, g_current = 0;
  g_plan = plan;
  g_seen = g_current = 0;
  o.before_request = [](int32_t type, void*) {
    g_current = type;
    if (g_plan.request && !g_plan.after && type == g_plan.request && ++g_seen >= g_plan.nth)
      ::kill(::getpid(), SIGKILL); // at once (no exit handlers): boards left behind, nothing answered
  };
  std::string why;
  auto server = kub::renderer::Server::create(o, make(), &why);
  if (!server)
    ::_exit(3);
  const char up = 'u';
  if (::write(ready[1], &up, 1) != 1)
    ::_exit(4);
  ::close(ready[1]);
  int32_t handled_seen = 0;
  for (;;) {
    const bool handled = server->poll_once();
    if (plan.request && plan.after && handled && g_current == plan.request && ++handled_seen >= plan.nth)
      ::kill(::getpid(), SIGKILL);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// True once the client could open the renderer's boards and the renderer shows itself free.
inline bool connect_client(int32_t board, const char* id = "Ryx:v2.0", int32_t wait_ms = 5000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (std::chrono::steady_clock::now() < until) {
    if (KUBipc_InitializeClient(id, board) == 0 && KUBipc_GetServerStatus() == 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// True while the child runs; it is not reaped, so its status stays for reap().
inline bool alive(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

inline void kill_and_reap(pid_t pid) {
  if (pid <= 0)
    return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Waits for a child that ends by itself; its exit status, or -1 after wait_ms (then it is killed).
inline int reap(pid_t pid, int32_t wait_ms = 5000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill_and_reap(pid);
  return -1;
}

// Console text of this process while alive.
class Console {
public:
  Console() { kub::set_console_sink(&Console::sink, this); }
  ~Console() { kub::set_console_sink(nullptr, nullptr); }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  std::string text() const {
    std::lock_guard<std::mutex> l(mutex_);
    return text_;
  }
  bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
  void clear() {
    std::lock_guard<std::mutex> l(mutex_);
    text_.clear();
  }

private:
  static void sink(const char* t, void* u) {
    auto* c = static_cast<Console*>(u);
    std::lock_guard<std::mutex> l(c->mutex_);
    c->text_ += t;
  }
  mutable std::mutex mutex_;
  std::string text_;
};

} // namespace kub_rel
