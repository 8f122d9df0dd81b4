#pragma once
// The renderer's protocol server: it owns the broadcast, message and request boards of one board
// number (link/ipc_layout.h), answers every request of the link, and holds the renderer's volume, its
// object groups by id (0 upward), cursor, box VOI, oblique plane and voxel size. No VTK, no GTK: the
// headless zentraview, the VTK window (an observer) and in-process tests all run this.
//
//   std::string why;
//   auto server = kub::renderer::Server::create(options, std::move(volume), &why);
//   std::jthread loop([&] { server->run(); });  ...  server->request_stop();
//
// Only one server per board number: it holds an exclusive flock on its broadcast board while it runs.
// The destructor removes the boards. State accessors and setters are thread-safe; observer callbacks
// run on the thread that runs the loop, with no server lock held.

#include "link/object_group.h"
#include "volume/raw_volume.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kub::renderer {

struct ServerOptions {
  int32_t board_number = 0;
  bool verbose = false;              // one log line per request answered
  int32_t client_timeout_ms = 10000; // a connected client with no request for this long is dropped
  int32_t poll_interval_us = 1000;   // pause between passes over the request board
  // Memory the volume and the object groups (with what the window builds for them) may take; a
  // volume, channel or group beyond it is refused. 0: half of the machine's physical memory.
  uint64_t memory_budget_bytes = 0;
  // Receives every log line (thread: the loop's). nullptr: the console.
  void (*log)(const char* line, void* user) = nullptr;
  void* log_user = nullptr;
  // Test seam: called on the loop's thread right before a request taken from the board is handled.
  void (*before_request)(int32_t type, void* user) = nullptr;
  void* before_request_user = nullptr;
};

// What a window watches. Default implementations do nothing.
class ServerObserver {
public:
  virtual ~ServerObserver() = default;
  virtual void volume_changed() {}                     // replaced or a channel appended
  virtual void object_group_changed(int32_t /*id*/) {} // created, replaced or removed
  virtual void cursor_changed(const KubVector3D& /*cursor*/) {}
  virtual void box_changed(const int32_t /*origin*/[3], const int32_t /*size*/[3]) {}
  virtual void voxel_size_changed(float /*mm*/) {}
  virtual void connection_changed(bool /*connected*/, const std::string& /*client_id*/) {}
};

class Server {
public:
  // Creates the boards and publishes the initial state; nullptr and *error (one line) when the board
  // number is in use by a running renderer or the boards cannot be made. volume may be nullptr.
  static std::unique_ptr<Server> create(const ServerOptions& options, RawVolumePtr volume, std::string* error);
  // Removes the boards (and a data board of its own). Stop the loop and join its thread first.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until request_stop(). Never throws.
  void run();
  // Async-signal-safe.
  void request_stop() noexcept { stop_.store(true, std::memory_order_relaxed); }
  // One pass over the request board; true when a request was handled.
  bool poll_once();

  void set_observer(ServerObserver* observer); // nullptr: none; not owned

  // ---- state, thread-safe ----
  // Replaces the volume (cursor and box reset to fit it); false while a client holds the volume lock.
  bool set_volume(RawVolumePtr volume);
  void set_cursor(const KubVector3D& cursor); // publishes on the broadcast board
  void set_box(const int32_t origin[3], const int32_t size[3]);
  void set_oblique_plane(const float axis_u[3], const float axis_v[3]);
  KubVector3D cursor() const;
  void box(int32_t origin[3], int32_t size[3]) const;
  float voxel_size() const;
  bool connected() const;
  bool volume_locked() const;
  std::string client_id() const;
  int32_t board_number() const { return options_.board_number; }
  uint64_t memory_budget() const;
  // true once another process removed or replaced one of the server's boards: run() has returned and
  // a second renderer may already serve that number.
  bool boards_lost() const;
  // Removes the server's boards that still carry its objects, from any thread, whatever the loop is
  // doing; for a process about to end at once. The server serves nothing afterwards.
  void remove_boards_now() noexcept;
  std::vector<int32_t> object_group_ids() const;
  int64_t requests_handled() const;
  // Calls f(const KubRawVolumeData*) (nullptr when none) under the server's lock.
  template <class F> void with_volume(F&& f) const {
    std::lock_guard<std::mutex> lock(mutex_);
    f(static_cast<const KubRawVolumeData*>(volume_.get()));
  }
  // Calls f(const KubObjectGroup&) under the lock; false when id holds no group.
  template <class F> bool with_object_group(int32_t id, F&& f) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const KubObjectGroup* g = find_group(id);
    if (!g)
      return false;
    f(*g);
    return true;
  }

  struct Impl; // boards and request handling (server.cpp)

private:
  Server(const ServerOptions& options);
  const KubObjectGroup* find_group(int32_t id) const;

  ServerOptions options_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  RawVolumePtr volume_;
  std::unique_ptr<Impl> impl_;
};

// The volume a renderer holds when no file is given: the built-in phantom with its default options
// (1 b=0 and 30 diffusion-weighted signed 16-bit channels); the small synthetic volume below if the
// phantom cannot be made.
RawVolumePtr make_default_volume();
RawVolumePtr make_fallback_volume();

} // namespace kub::renderer
