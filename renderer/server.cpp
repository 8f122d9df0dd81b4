// The renderer's side of the link: board set-up and removal, the request-board watch (which tells a
// new request from a rewritten one), and the answer to every request type. Everything read from a
// data board goes through the checked readers; refused data changes nothing and takes back the
// standing acceptance (message -123), so a re-sent request is not satisfied by it.

#include "renderer/server.h"

#include "link/ipc_layout.h"
#include "link/shm_board.h"
#include "phantom/phantom.h"
#include "base/byte_order.h"
#include "base/console.h"
#include "base/memory_budget.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kub::renderer {

namespace ipc = kub::ipc;
using Clock = std::chrono::steady_clock;
using RequestBytes = std::array<uint8_t, ipc::request_board_size>;

namespace {

// The acceptance of a two-step request stays on the board this long before its completion replaces it.
constexpr auto standing_acceptance = std::chrono::milliseconds(5);
// Two reads of a changed request board this far apart must agree before it is taken.
constexpr auto settle_time = std::chrono::microseconds(500);

// Type and ID + body without byte 511: what tells one request from another.
bool same_request(const RequestBytes& a, const RequestBytes& b) {
  // Only the first four bytes and the range from the client ID up to, but not including, the last
  // body byte are compared. poll_once writes a probe value into that last byte itself, so
  // comparing it would make the renderer's own write look like a new request.
  return std::memcmp(a.data(), b.data(), 4) == 0 && std::memcmp(a.data() + ipc::rb_client_id,
                                                                b.data() + ipc::rb_client_id,
                                                                ipc::rb_last_body_byte - ipc::rb_client_id) == 0;
}

const char* request_name(int32_t type) {
  switch (type) {
  case KUBipc_REQUEST_TYPE_CONNECT:
    return "connect";
  case KUBipc_REQUEST_TYPE_DISCONNECT:
    return "disconnect";
  case KUBipc_REQUEST_TYPE_UPLOAD_VOLUMEDATA:
    return "upload volume";
  case KUBipc_REQUEST_TYPE_REPLACE_VOLUMEDATA:
    return "replace volume";
  case KUBipc_REQUEST_TYPE_CLOSE_DATABOARD:
    return "close data board";
  case KUBipc_REQUEST_TYPE_LOCK_VOLUMEDATA:
    return "lock volume";
  case KUBipc_REQUEST_TYPE_UNLOCK_VOLUMEDATA:
    return "unlock volume";
  case KUBipc_REQUEST_TYPE_DOWNLOAD_VOLUMEDATA:
    return "append channel";
  case KUBipc_REQUEST_TYPE_OBJECT_GROUP_DONE:
    return "object group done";
  case KUBipc_REQUEST_TYPE_VOXEL_SIZE:
    return "voxel size";
  case KUBipc_REQUEST_TYPE_CURSOR_POSITION:
    return "cursor position";
  case KUBipc_REQUEST_TYPE_BOX_VOI:
    return "box VOI";
  case KUBipc_REQUEST_TYPE_CREATE_OBJECT_GROUP:
    return "create object group";
  case KUBipc_REQUEST_TYPE_DOWNLOAD_OBJECT_GROUP:
    return "object group";
  case KUBipc_REQUEST_TYPE_REMOVE_OBJECT_GROUP:
    return "remove object group";
  default:
    return "unknown request";
  }
}

// Identity of a data board object, so that a re-sent request for the same board is not applied twice.
struct BoardIdentity {
  // An inode number can be handed out again once the old object is gone, so device and inode alone
  // could confuse a new data board with the one before it. The change time is compared as well to
  // tell them apart.
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t ctime_ns = 0;
  bool operator==(const BoardIdentity&) const = default;
};

bool identity_of(const ipc::ShmHandle& h, BoardIdentity* out) {
  struct stat st {};
  if (!h.valid() || ::fstat(h.fd(), &st) != 0)
    return false;
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  // The cast comes before the multiplication to keep the product in 64 bits: 2 s and 5 ns give
  // 2000000005.
  out->ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return true;
}

} // namespace

namespace {

// take_volume and take_object_group recognise a refusal by the budget by searching their detail
// text for "memory budget". Rewording this sentence without changing those searches would make
// them post the plain refusal instead of the one that tells the client why.
std::string budget_refusal(const std::string& what, uint64_t left) {
  return what + " exceeds the memory budget (" + kub::memory_text(left) + " of it left)";
}

// Memory a group costs the renderer: its parsed records and the window's geometry for them (a solid
// becomes a tessellated sphere of some 360 points and 720 triangles, a tube a ring of points per point).
uint64_t group_cost_of(const KubObjectGroup* g, int depth = 0) {
  // Nested groups are followed from depth 0 to depth 64; anything deeper counts as nothing, which
  // bounds the recursion however the group is built. A null group costs nothing.
  if (!g || depth > 64)
    return 0;
  // Negative counts are raised to 0 before the cast, because as unsigned numbers they would become
  // enormous. Two spheres cost 64 + 2 * 64 + 2 * 40960 = 82112 bytes.
  uint64_t cost = 64 + static_cast<uint64_t>(std::max(0, g->num_objects)) * 64;
  for (int32_t i = 0; i < g->num_objects; ++i) {
    const void* o = g->objects[i];
    if (!o)
      continue;
    switch (g->object_types[i]) {
    case KUB_OBJECT_SPHERE:
    case KUB_OBJECT_ELLIPSOID:
      cost += 40 * 1024;
      break;
    case KUB_OBJECT_SEGMENT:
      cost += 2 * 1024;
      break;
    case KUB_OBJECT_SEGMENTS:
      cost += static_cast<uint64_t>(std::max(0, static_cast<const KubSegmentsObject*>(o)->num_segments)) * 160;
      break;
    case KUB_OBJECT_POLYLINE:
      cost += static_cast<uint64_t>(std::max(0, static_cast<const KubPolylineObject*>(o)->num_points)) * 96;
      break;
    case KUB_OBJECT_TUBE:
      cost += static_cast<uint64_t>(std::max(0, static_cast<const KubTubeObject*>(o)->num_points)) * 1024;
      break;
    case KUB_OBJECT_TRIANGLE_MESH: {
      const auto* m = static_cast<const KubTriangleMeshObject*>(o);
      // A mesh of 1000 vertices and 2000 triangles adds 96000 + 128000 = 224000 bytes. The casts
      // to 64 bits come before the products, so large counts do not overflow an int.
      cost += static_cast<uint64_t>(std::max(0, m->num_vertices)) * 96 +
              static_cast<uint64_t>(std::max(0, m->num_triangles)) * 64;
      break;
    }
    case KUB_OBJECT_GROUP:
      // A nested group is charged for its entry in the parent and again for its own records: a
      // group that holds one empty group costs 64 + 64 + 64 = 192 bytes.
      cost += group_cost_of(static_cast<const KubObjectGroup*>(o), depth + 1);
      break;
    default:
      break;
    }
  }
  return cost;
}

// A volume held by the server and copied once more into the window's textures.
uint64_t volume_cost(const KubRawVolumeData* v) { return v ? 2 * static_cast<uint64_t>(KUB_GetSerializedSizeOfRawVolumeData(v)) : 0; }

} // namespace

// The link state behind Server. Each of the three standing boards has a mapping, through which its
// bytes are read and written, and a handle, which is needed to check its size, to compare the
// object with its name and to unlink it. The watch fields belong to the loop thread and need no
// lock; the state fields are also reached from other threads through Server's setters and getters,
// hence the mutex.
struct Server::Impl {
  // The order is relied on by plain index: names[3] is the data board throughout, and
  // restore_boards and remove_boards_now pair indices 0 to 2 with the handles.
  std::array<std::string, 4> names; // broadcast, message, request, data
  ipc::ShmHandle broadcast;         // flock held while the server lives
  ipc::ShmHandle message;
  ipc::ShmHandle request;
  ipc::ShmMapping broadcast_map;
  ipc::ShmMapping message_map;
  ipc::ShmMapping request_map;
  ipc::ShmHandle own_data;              // the data board of the last upload (221) until 233
  bool board_fault = false;             // an access to one of the three boards above faulted (cut short by a peer)
  // Atomic because Server::boards_lost reads it without the mutex while the loop thread may be
  // setting it. Nothing here sets it back to false.
  std::atomic<bool> boards_lost{false}; // another process removed or replaced one of them: the server stops
  Clock::time_point last_board_check{}; // their sizes are also looked at every 100 ms

  // Request-board watch (loop thread only).
  RequestBytes last{};
  // True while the last body byte on the request board holds probe_value, written by poll_once to
  // find out whether the client is still re-sending. It is cleared when the reply is seen on the
  // message board, when a request is taken and when a silent client is dropped.
  bool probe_armed = false;
  uint8_t probe_value = 0;
  // Identity, request type and outcome of the last data board whose contents were examined. A
  // re-sent request of the same type for the same board gets the same outcome again, so a channel
  // is not appended twice. A board that could not be opened leaves these four fields as they were.
  BoardIdentity last_taken{};
  bool has_last_taken = false;
  int32_t last_taken_type = 0;
  bool last_taken_ok = false;

  // State (guarded by Server::mutex_).
  int32_t status = KUBipc_SERVER_FREE;
  std::string client;
  // Set by the lock request; cleared by the unlock request, a new connection, a disconnect and the
  // silence timeout. While it is set, Server::set_volume refuses to exchange the volume.
  bool locked = false;
  KubVector3D cursor{0, 0, 0};
  int32_t box_origin[3] = {0, 0, 0};
  int32_t box_size[3] = {0, 0, 0};
  float oblique_u[3] = {1, 0, 0};
  float oblique_v[3] = {0, 1, 0};
  float voxel_size = 1.0f;
  std::map<int32_t, ObjectGroupPtr> groups;
  std::map<int32_t, uint64_t> group_cost; // estimated memory of each group, held and shown
  // Must equal the sum of the values in group_cost, whose keys must match those of groups. Change
  // the three through set_group and drop_group, or the budget figures drift.
  uint64_t held_groups = 0;               // their sum
  uint64_t budget = 0;                    // memory the server lets its volume and groups take

  // What a group replacing id may cost (and a data board may hold) within the budget.
  uint64_t left_for_group(const KubRawVolumeData* volume, int32_t id) const {
    // The group about to be replaced is taken out of the sum, since its memory is given back. With
    // a budget of 100 MB, a volume costing 30 and groups costing 50, of which this id has 10, held
    // is 70 and 30 MB are left. The comparison before the subtraction keeps the unsigned result
    // from wrapping when more is held than the budget allows.
    const auto it = group_cost.find(id);
    const uint64_t held = volume_cost(volume) + held_groups - (it == group_cost.end() ? 0 : it->second);
    return held >= budget ? 0 : budget - held;
  }
  void set_group(int32_t id, ObjectGroupPtr g) {
    // The cost is taken before the move below empties g. Dropping the old group first removes its
    // share from the sum, so replacing a group that costs 500 by one that costs 200 lowers
    // held_groups by 300. The caller holds the mutex.
    const uint64_t cost = group_cost_of(g.get());
    drop_group(id);
    groups[id] = std::move(g);
    group_cost[id] = cost;
    held_groups += cost;
  }
  // Returns whether there was a group with this id. The remove request uses that to tell the
  // observer only about real removals; set_group ignores it, since the id may be new.
  bool drop_group(int32_t id) {
    const auto it = group_cost.find(id);
    if (it != group_cost.end()) {
      held_groups -= it->second;
      group_cost.erase(it);
    }
    return groups.erase(id) > 0;
  }
  // Ids from the create request count up from here and are not given out again after a removal.
  // take_object_group moves the counter past ids that clients choose themselves.
  int32_t next_id = 0;
  Clock::time_point last_activity = Clock::now();
  int64_t handled = 0;
  ServerObserver* observer = nullptr;
  std::vector<std::function<void(ServerObserver&)>> events; // dispatched after the lock is released

  struct Request {
    int32_t type;
    std::string id;
    // Points into the snapshot held by poll_once, so it is valid only until handle returns. The
    // client may rewrite the request board meanwhile without changing what is being handled.
    const uint8_t* body;
    bool resent; // the same request again, re-sent by its client
  };
  void handle(Server& srv, const Request& q);
  void dispatch(Server& srv);
  void upload_volume(Server& srv, const Request& q);
  void take_volume(Server& srv, const Request& q, bool whole);
  void take_object_group(Server& srv, const Request& q);
  void refuse(bool over_budget);
};

// ---- logging ----

namespace {

void log_to(const ServerOptions& o, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_to(const ServerOptions& o, const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  // A longer line is cut to 511 characters and still ends in a zero byte.
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // Without a log function the finished line goes to the console as an argument of %s, because
  // text in it, such as a client ID, may hold percent signs that must not be read as a format.
  if (o.log)
    o.log(line, o.log_user);
  else
    kub_console("%s", line);
}

// A client ID as it may appear in a log line: control characters become '?'.
std::string printable(const std::string& id) {
  // The casts to unsigned matter where char is signed: bytes of 0x80 and above, as in UTF-8 text,
  // would otherwise be negative and count as control characters. An ID of a, newline, b is logged
  // as a?b, so a client cannot start a log line of its own.
  std::string out = id;
  for (char& ch : out)
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) == 0x7f)
      ch = '?';
  return out;
}

// Accesses to the renderer's own boards go through guarded copies: another process of the user may
// cut a board short under the mapping, and that must cost a transfer, not the renderer.
void put_bytes(Server::Impl& s, uint8_t* base, size_t offset, const void* p, size_t n) {
  // A failed copy is not reported to the caller, which carries on with its remaining writes. The
  // flag makes the next restore_boards run its checks at once instead of waiting for the 100 ms to
  // pass.
  if (!ipc::copy_guarded(base + offset, p, n))
    s.board_fault = true;
}
void put_i32(Server::Impl& s, uint8_t* base, size_t offset, int32_t v) {
  uint8_t b[4];
  kub::put_le_i32(b, v);
  put_bytes(s, base, offset, b, sizeof b);
}
void put_f32(Server::Impl& s, uint8_t* base, size_t offset, float v) {
  uint8_t b[4];
  kub::put_le_f32(b, v);
  put_bytes(s, base, offset, b, sizeof b);
}
bool get_bytes(const Server::Impl& s, const uint8_t* base, size_t offset, void* p, size_t n) {
  if (ipc::copy_guarded(p, base + offset, n))
    return true;
  // Reading leaves the renderer's state alone in every other respect, so the parameter stays const
  // and only the fault flag is changed through the cast.
  const_cast<Server::Impl&>(s).board_fault = true;
  return false;
}

// Puts the cursor at the centre and makes the box cover the whole volume. The division is done on
// integers, so a 16 x 15 x 8 volume gets the cursor 8, 7, 4. A missing volume leaves the view as
// it was. Nothing is published here; callers do that afterwards.
void reset_view_to(const KubRawVolumeData* v, Server::Impl& s) {
  if (!v || !v->matrix_size)
    return;
  const KubIntSize4D& m = *v->matrix_size;
  s.cursor = {static_cast<float>(m.x / 2), static_cast<float>(m.y / 2), static_cast<float>(m.z / 2)};
  s.box_origin[0] = s.box_origin[1] = s.box_origin[2] = 0;
  s.box_size[0] = m.x;
  s.box_size[1] = m.y;
  s.box_size[2] = m.z;
}

bool same_matrix(const KubRawVolumeData* a, const KubRawVolumeData* b) {
  // The channel count is left out on purpose of the comparison: a single channel to append must
  // match a volume of many channels. A null on either side counts as different, so a first volume
  // also resets the view.
  return a && b && a->matrix_size->x == b->matrix_size->x && a->matrix_size->y == b->matrix_size->y &&
         a->matrix_size->z == b->matrix_size->z;
}

// Publishes the state on the broadcast board: the fields first, the client ID, the status last.
void publish(Server::Impl& s) {
  uint8_t* b = s.broadcast_map.data();
  if (!b)
    return;
  put_f32(s, b, ipc::bb_cursor, s.cursor.x);
  put_f32(s, b, ipc::bb_cursor + 4, s.cursor.y);
  put_f32(s, b, ipc::bb_cursor + 8, s.cursor.z);
  for (int i = 0; i < 3; ++i) {
    put_i32(s, b, ipc::bb_box_origin + 4 * i, s.box_origin[i]);
    put_i32(s, b, ipc::bb_box_size + 4 * i, s.box_size[i]);
    put_f32(s, b, ipc::bb_oblique_u + 4 * i, s.oblique_u[i]);
    put_f32(s, b, ipc::bb_oblique_v + 4 * i, s.oblique_v[i]);
  }
  // Zero-filled to its full size, so a short ID also wipes the tail of a longer one published
  // before it.
  char id[ipc::bb_client_id_size] = {};
  std::memcpy(id, s.client.data(), std::min(s.client.size(), sizeof id));
  // The release fences keep the stores in the order written. A client that acts on the status must
  // find the ID and the view that belong to it already on the board.
  std::atomic_thread_fence(std::memory_order_release);
  put_bytes(s, b, ipc::bb_client_id, id, sizeof id);
  std::atomic_thread_fence(std::memory_order_release);
  put_i32(s, b, ipc::bb_status, s.status);
  std::atomic_thread_fence(std::memory_order_release);
}

// Writes a message: body, text, accepted type, and the message type last.
void post(Server::Impl& s, int32_t type, int32_t accepted, const char* text, const uint8_t* body = nullptr) {
  uint8_t* m = s.message_map.data();
  if (!m)
    return;
  // Messages without a body get a zeroed one, so that nothing of an earlier message, such as a
  // group id, stays behind to be read with this one.
  const uint8_t zeros[ipc::body_size] = {};
  put_bytes(s, m, ipc::mb_body, body ? body : zeros, ipc::body_size);
  char t[ipc::mb_text_size] = {};
  std::snprintf(t, sizeof t, "%s", text);
  std::atomic_thread_fence(std::memory_order_release);
  put_bytes(s, m, ipc::mb_text, t, sizeof t);
  std::atomic_thread_fence(std::memory_order_release);
  put_i32(s, m, ipc::mb_accepted, accepted);
  std::atomic_thread_fence(std::memory_order_release);
  // Clients wait for the type, so it may appear only when the body, text and accepted type it
  // announces are in place. A write added after this line could be missed by a client that has
  // already seen the type.
  put_i32(s, m, ipc::mb_type, type);
  std::atomic_thread_fence(std::memory_order_release);
}

void accept(Server::Impl& s, int32_t type) { post(s, KUBipc_MESSAGE_TYPE_REQUEST_ACCEPTED, type, "REQUEST_ACCEPTED"); }

// With both type fields back at KUBipc_NONE, board_shows_reply is false for the requests the
// server answers, so a client that keeps re-sending is noticed and handled again.
void take_back(Server::Impl& s) { post(s, KUBipc_NONE, KUBipc_NONE, "   "); }

// What a client re-sending `type` waits for: is it on the message board?
bool board_shows_reply(const Server::Impl& s, int32_t type) {
  const uint8_t* m = s.message_map.data();
  std::atomic_thread_fence(std::memory_order_acquire);
  uint8_t type_bytes[4] = {}, accepted_bytes[4] = {};
  if (!m || !get_bytes(s, m, ipc::mb_type, type_bytes, 4) || !get_bytes(s, m, ipc::mb_accepted, accepted_bytes, 4))
    return false;
  const int32_t mt = kub::get_le_i32(type_bytes);
  // These three requests are answered by a message type of their own; the others by an acceptance
  // that names the request type. Replace volume and append channel use the default branch too:
  // once their completion has taken the acceptance's place the result is false, so a client that
  // missed the acceptance and re-sends is noticed, and last_taken keeps the data from being
  // applied twice.
  switch (type) {
  case KUBipc_REQUEST_TYPE_UPLOAD_VOLUMEDATA:
    return mt == KUBipc_MESSAGE_TYPE_DATA_UPLOAD_COMPLETED;
  case KUBipc_REQUEST_TYPE_CREATE_OBJECT_GROUP:
    return mt == KUBipc_MESSAGE_TYPE_DATA_OBJECT_GROUP_CREATED;
  case KUBipc_REQUEST_TYPE_DOWNLOAD_OBJECT_GROUP:
    return mt == KUBipc_MESSAGE_TYPE_DATA_DOWNLOAD_COMPLETED;
  default:
    return mt == KUBipc_MESSAGE_TYPE_REQUEST_ACCEPTED && kub::get_le_i32(accepted_bytes) == type;
  }
}

// The request board as it is now; what was handled last when it cannot be read (nothing to do then).
RequestBytes snapshot(const Server::Impl& s) {
  // Returning the last handled request after a failed read makes same_request true in poll_once,
  // so a half-copied board is not taken for a new request.
  RequestBytes r{};
  std::atomic_thread_fence(std::memory_order_acquire);
  if (!get_bytes(s, s.request_map.data(), 0, r.data(), r.size()))
    return s.last;
  return r;
}

// Gives a board that another process cut short its size back (what was cut reads as zeros) and says so.
// true while name still names the object behind h.
bool name_refers_to(const std::string& name, const ipc::ShmHandle& h) {
  if (!ipc::board_still_named(h))
    return false;
  // The name is opened afresh and compared by device and inode, because a name that exists may by
  // now belong to another object of the same name.
  const int fd = ::shm_open(ipc::shm_object_name(name).c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0)
    return false;
  struct stat mine {};
  struct stat named {};
  const bool same = ::fstat(h.fd(), &mine) == 0 && ::fstat(fd, &named) == 0 && mine.st_dev == named.st_dev &&
                    mine.st_ino == named.st_ino;
  ::close(fd);
  return same;
}

void restore_boards(Server::Impl& s, const ServerOptions& o) {
  const auto now = Clock::now();
  // Called on each pass of the loop, but opening three names and checking sizes on each pass would
  // be costly. The work is done every 100 ms, or at once after a faulted access.
  if (!s.board_fault && now - s.last_board_check < std::chrono::milliseconds(100))
    return;
  s.board_fault = false;
  s.last_board_check = now;
  const std::pair<const ipc::ShmHandle*, size_t> boards[] = {{&s.broadcast, ipc::broadcast_board_size},
                                                             {&s.message, ipc::message_board_size},
                                                             {&s.request, ipc::request_board_size}};
  for (size_t i = 0; i < 3 && !s.boards_lost; ++i) {
    const ipc::ShmHandle& h = *boards[i].first;
    if (h.valid() && !name_refers_to(s.names[i], h)) {
      // Removed (or replaced) under us: a second renderer could now take the number while this one
      // still serves the old objects. Stop instead, leaving whatever the name now holds alone.
      log_to(o, "zentraview: %s was removed by another process; stopping\n", s.names[i].c_str());
      s.boards_lost = true;
      return;
    }
  }
  for (size_t i = 0; i < 3; ++i) {
    const ipc::ShmHandle& h = *boards[i].first;
    // Boards are only made larger, never cut: a board that has at least its expected size is left
    // alone.
    if (!h.valid() || h.real_size() >= boards[i].second)
      continue;
    const bool ok = ::ftruncate(h.fd(), static_cast<off_t>(boards[i].second)) == 0;
    log_to(o,
           "zentraview: %s was cut short by another process; %s\n",
           s.names[i].c_str(),
           ok ? "its size is restored" : "it cannot be restored");
  }
}

} // namespace

// ---- creation and removal ----

Server::Server(const ServerOptions& options) : options_(options), impl_(std::make_unique<Impl>()) {}

// The order of the steps matters: lock the board number through the broadcast board, remake the
// other boards, check the budget, take the volume, and publish the state last. On failure the
// result is null with the reason in *error. Until the broadcast descriptor is adopted by its
// handle, each failing path has to close it by hand; after that the destructor cleans up.
std::unique_ptr<Server> Server::create(const ServerOptions& options, RawVolumePtr volume, std::string* error) {
  auto fail = [error](std::string why) -> std::unique_ptr<Server> {
    if (error)
      *error = std::move(why);
    return nullptr;
  };
  if (options.board_number < 0)
    return fail("board number must not be negative");
  std::unique_ptr<Server> server(new Server(options));
  Impl& s = *server->impl_;
  const int32_t n = options.board_number;
  s.names = {ipc::board_name(ipc::broadcast_base, n),
             ipc::board_name(ipc::message_base, n),
             ipc::board_name(ipc::request_base, n),
             ipc::board_name(ipc::data_base, n)};
  const std::string bb_object = ipc::shm_object_name(s.names[0]);

  // The broadcast board is the renderer's lock: open or create it, then hold an exclusive flock.
  int fd = -1;
  bool left_behind = false;
  // A board left by a dead renderer takes two rounds: the first locks and unlinks it, the second
  // creates a new one. The further rounds are for other processes that create, remove or replace
  // the name at the same time; the limit keeps this from going on for ever.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    fd = ::shm_open(bb_object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    left_behind = false;
    if (fd < 0) {
      if (errno != EEXIST)
        return fail("cannot create " + s.names[0] + ": " + std::strerror(errno));
      fd = ::shm_open(bb_object.c_str(), O_RDWR | O_CLOEXEC, 0);
      if (fd < 0) {
        if (errno == ENOENT)
          continue; // removed meanwhile: try again
        return fail("cannot open " + s.names[0] + ": " + std::strerror(errno));
      }
      left_behind = true;
    }
    // The kernel drops a flock when the descriptors behind it are closed, also when the process is
    // killed. A lock that can be had therefore means the earlier renderer is gone, and one that
    // cannot means it still runs. LOCK_NB reports that at once instead of waiting for it to end.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return fail("board " + std::to_string(n) + " is in use by another renderer (" + s.names[0] + ")");
    }
    struct stat mine {};
    struct stat named {};
    // Between the open and the lock another renderer may have unlinked this object and made a new
    // one. A lock on an object without a name would keep nobody out, so the name is opened again
    // and must lead to the locked object.
    const int check = ::shm_open(bb_object.c_str(), O_RDONLY | O_CLOEXEC, 0);
    const bool same = check >= 0 && ::fstat(fd, &mine) == 0 && ::fstat(check, &named) == 0 &&
                      mine.st_ino == named.st_ino && mine.st_dev == named.st_dev;
    if (check >= 0)
      ::close(check);
    if (!same) { // replaced between open and lock: take the new one
      ::close(fd);
      fd = -1;
      continue;
    }
    // mine is filled at this point, because same requires its fstat to have succeeded.
    if (mine.st_uid != ::geteuid()) {
      ::close(fd);
      return fail(s.names[0] + " belongs to another user");
    }
    if (left_behind) {
      // A dead renderer's board: clients may still have it mapped, so it is replaced by a new object,
      // never emptied in place (a client reading a shrunk mapping would take SIGBUS).
      log_to(options, "zentraview: removing boards left behind on board %d\n", n);
      // Unlinked while the lock is still held, so that a second renderer starting now cannot lock
      // the same old object in between.
      ipc::unlink_board(s.names[0]);
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0)
    return fail("cannot lock " + s.names[0]);
  // Fresh contents and mode, whatever a dead renderer left.
  if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0 ||
      ::ftruncate(fd, static_cast<off_t>(ipc::broadcast_board_size)) != 0) {
    ::close(fd);
    ipc::unlink_board(s.names[0]);
    return fail("cannot size " + s.names[0] + ": " + std::strerror(errno));
  }
  s.broadcast = ipc::ShmHandle::adopt(fd, ipc::broadcast_board_size, true);

  // Holding the lock makes this board number ours, so whatever still bears the other three names
  // is left over. The names must be free for the exclusive creation below.
  for (size_t i = 1; i < 4; ++i)
    ipc::unlink_board(s.names[i]);
  s.message = ipc::ShmHandle::create_exclusive(s.names[1], ipc::message_board_size);
  s.request = ipc::ShmHandle::create_exclusive(s.names[2], ipc::request_board_size);
  if (s.message.valid())
    s.message_map = ipc::ShmMapping(s.message, true);
  if (s.request.valid())
    s.request_map = ipc::ShmMapping(s.request, true);
  s.broadcast_map = ipc::ShmMapping(s.broadcast, true);
  if (!s.message_map.valid() || !s.request_map.valid() || !s.broadcast_map.valid())
    return fail("cannot create the boards of board " + std::to_string(n)); // the destructor removes them

  const uint64_t machine = kub::physical_memory_bytes();
  // A set budget is used as given. Otherwise a machine with 16 GB gets 8 GB, and one whose memory
  // cannot be determined gets 4 GiB.
  s.budget = options.memory_budget_bytes > 0 ? options.memory_budget_bytes
                                              : (machine > 0 ? machine / 2 : uint64_t{4} << 30);
  if (options.memory_budget_bytes > 0)
    log_to(options, "zentraview: memory budget %s (set)\n", kub::memory_text(s.budget).c_str());
  else
    log_to(options,
           "zentraview: memory budget %s (half of the machine's %s)\n",
           kub::memory_text(s.budget).c_str(),
           kub::memory_text(machine).c_str());
  // volume_cost counts a volume twice, once here and once in the window, so one of 600 MB
  // serialized needs a budget of 1200 MB. A null volume costs 0 and passes.
  if (volume_cost(volume.get()) > s.budget)
    return fail("the volume needs " + kub::memory_text(volume_cost(volume.get())) + ", beyond the memory budget of " +
                kub::memory_text(s.budget));
  server->volume_ = std::move(volume);
  reset_view_to(server->volume_.get(), s);
  // The request board was created zero-filled: a client may write its first request as soon as the
  // board exists, so that request must differ from what counts as handled.
  s.last.fill(0);
  // The message board is cleared before the state is published, so a client that sees a free
  // renderer finds no reply it could take for its own.
  take_back(s);
  publish(s);
  return server;
}

Server::~Server() {
  if (!impl_)
    return;
  Impl& s = *impl_;
  s.broadcast_map.reset();
  s.message_map.reset();
  s.request_map.reset();
  // The broadcast name goes last because it carries the lock. As long as it exists, another
  // renderer fails to lock it and cannot set up its own boards while ours are being removed. Names
  // that lead to someone else's object by now are left alone.
  if (s.own_data.valid())
    ipc::unlink_board_if_same(s.names[3], s.own_data);
  if (s.request.valid())
    ipc::unlink_board_if_same(s.names[2], s.request);
  if (s.message.valid())
    ipc::unlink_board_if_same(s.names[1], s.message);
  if (s.broadcast.valid())
    ipc::unlink_board_if_same(s.names[0], s.broadcast);
  // Closing the broadcast board's descriptor releases the lock, after the names are gone.
}

// The observer is not owned. dispatch copies the pointer under the mutex and calls it after the
// release, so the observer must stay alive until a dispatch already under way has ended.
void Server::set_observer(ServerObserver* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  impl_->observer = observer;
}

// ---- the loop ----

uint64_t Server::memory_budget() const { return impl_->budget; }

bool Server::boards_lost() const { return impl_->boards_lost.load(); }

// For the watchdog, when the loop may be stuck in a request with the mutex held; waiting for the
// mutex here could take as long as that request. Only the names are removed, in the destructor's
// order. Mappings and descriptors stay, since the loop thread may be using them until the process
// ends.
void Server::remove_boards_now() noexcept {
  Impl& s = *impl_;
  if (s.own_data.valid())
    ipc::unlink_board_if_same(s.names[3], s.own_data);
  for (const auto& [i, h] : {std::pair{2, &s.request}, std::pair{1, &s.message}, std::pair{0, &s.broadcast}})
    if (h->valid())
      ipc::unlink_board_if_same(s.names[static_cast<size_t>(i)], *h);
}

// An exception, for instance from a failed allocation, costs the one request and not the server.
// poll_once records a request as seen before handling it, so a failing one is not run again on
// each pass, only when its client re-sends it. After a handled request the board is looked at
// again without a pause.
void Server::run() {
  while (!stop_.load(std::memory_order_relaxed) && !impl_->boards_lost) {
    bool handled = false;
    try {
      handled = poll_once();
    } catch (const std::exception& e) {
      log_to(options_, "zentraview: request failed: %s\n", e.what());
    } catch (...) {
      log_to(options_, "zentraview: request failed\n");
    }
    if (!handled)
      std::this_thread::sleep_for(std::chrono::microseconds(options_.poll_interval_us));
  }
  if (impl_->boards_lost)
    request_stop(); // a window watching the stop flag closes too
}

// The events are taken out and the observer is called without the mutex, so it may call Server's
// own methods, which lock it; std::mutex is not recursive. With no observer set, the events are
// dropped.
void Server::Impl::dispatch(Server& srv) {
  std::vector<std::function<void(ServerObserver&)>> pending;
  ServerObserver* o = nullptr;
  {
    std::lock_guard<std::mutex> lock(srv.mutex_);
    pending.swap(events);
    o = observer;
  }
  if (o)
    for (auto& e : pending)
      e(*o);
}

// One pass of the loop: check the boards, drop a silent client, decide whether the request board
// holds something to do, handle it and tell the observer. True means a request was passed to
// handle, even if it was refused there. The early returns also dispatch, because dropping a client
// may have queued an event.
bool Server::poll_once() {
  Impl& s = *impl_;
  restore_boards(s, options_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A connected client that went silent (it died mid-transfer) must not block the next one.
    if (s.status == KUBipc_SERVER_CONNECTED && options_.client_timeout_ms > 0 &&
        Clock::now() - s.last_activity > std::chrono::milliseconds(options_.client_timeout_ms)) {
      log_to(options_,
             "zentraview: client \"%s\" silent for %d ms; connection dropped\n",
             printable(s.client).c_str(),
             options_.client_timeout_ms);
      // The stale request must not be taken for a new one, and a later identical request (the next
      // client's connect) must differ from what was handled last. The status goes free only after.
      put_i32(s, s.request_map.data(), ipc::rb_type, KUBipc_NONE);
      s.last = snapshot(s);
      s.probe_armed = false;
      // The next client must not find the acceptance given to the one just dropped. The volume and
      // the object groups stay; only the connection and its lock end.
      take_back(s);
      const std::string old = s.client;
      s.status = KUBipc_SERVER_FREE;
      s.client.clear();
      s.locked = false;
      publish(s);
      s.events.push_back([old](ServerObserver& o) { o.connection_changed(false, old); });
    }
  }
  bool resent = false;
  const RequestBytes r = snapshot(s);
  if (!same_request(r, s.last)) {
    // If the client is still writing, the two reads differ, last stays as it is, and the next pass
    // tries again. A request is thus taken only once it has stood unchanged for 500 microseconds.
    std::this_thread::sleep_for(settle_time);
    const RequestBytes again = snapshot(s);
    if (!same_request(r, again)) {
      s.dispatch(*this);
      return false; // still being written
    }
  } else {
    // The board shows the request handled last. Either nobody has written since, or its client is
    // writing the same bytes again because it saw no reply; the probe below tells the two apart.
    const int32_t type = kub::get_le_i32(r.data());
    if (board_shows_reply(s, type)) {
      s.probe_armed = false;
    } else if (!s.probe_armed) {
      // Change the unused last body byte: only a client still re-sending this request restores it.
      s.probe_value = static_cast<uint8_t>(~r[ipc::rb_last_body_byte]);
      // The inverted byte is sure to differ from what the client wrote. With a last byte of 0 the
      // probe is 255; a re-sending client puts the 0 back, and a later pass finds 0 where it left
      // 255.
      put_bytes(s, s.request_map.data(), ipc::rb_last_body_byte, &s.probe_value, 1);
      s.probe_armed = true;
    } else if (r[ipc::rb_last_body_byte] != s.probe_value) {
      resent = true;
    }
    if (!resent) {
      s.dispatch(*this);
      return false;
    }
  }
  // Recorded before the handling, so that neither a refusal nor an exception makes the same bytes
  // look new on the next pass.
  s.last = r;
  s.probe_armed = false;

  // One byte longer than the field, so an ID that fills it completely is still followed by a zero.
  char idbuf[ipc::rb_client_id_size + 1] = {};
  std::memcpy(idbuf, r.data() + ipc::rb_client_id, ipc::rb_client_id_size);
  const Impl::Request q{kub::get_le_i32(r.data()),
                        std::string(idbuf, strnlen(idbuf, ipc::rb_client_id_size)),
                        r.data() + ipc::rb_body,
                        resent};
  // Runs on the loop thread without the mutex, after the request has been recorded and before
  // anything is answered. The fault tests end the process here; the stall setting of zentraview
  // sleeps here.
  if (options_.before_request)
    options_.before_request(q.type, options_.before_request_user);
  s.handle(*this, q);
  s.dispatch(*this);
  return true;
}

// ---- the requests ----

void Server::Impl::handle(Server& srv, const Request& q) {
  const ServerOptions& o = srv.options_;
  const char* what = request_name(q.type);
  if (q.id.size() > ipc::max_client_id) {
    log_to(o, "zentraview: %d %s refused: client ID longer than %zu characters\n", q.type, what, ipc::max_client_id);
    return;
  }
  std::unique_lock<std::mutex> lock(srv.mutex_);
  // Refused requests post nothing and do not renew last_activity, so a second client that keeps
  // trying cannot hold up the timeout of a dead one. With nobody connected, requests are carried
  // out without a connect.
  if (status == KUBipc_SERVER_CONNECTED && q.id != client) {
    log_to(o,
           "zentraview: %d %s from \"%s\" refused: connected to \"%s\"\n",
           q.type,
           what,
           printable(q.id).c_str(),
           printable(client).c_str());
    return;
  }
  ++handled;
  last_activity = Clock::now();
  auto word_i = [&q](int i) { return kub::get_le_i32(q.body + 4 * i); };
  auto word_f = [&q](int i) { return kub::get_le_f32(q.body + 4 * i); };
  switch (q.type) {
  case KUBipc_REQUEST_TYPE_CONNECT: {
    // A repeated connect by the same client is just accepted again: its lock stays and the
    // observer hears nothing. Another client's connect was turned away above.
    if (status != KUBipc_SERVER_CONNECTED) {
      status = KUBipc_SERVER_CONNECTED;
      client = q.id;
      locked = false;
      publish(*this);
      events.push_back([id = q.id](ServerObserver& ob) { ob.connection_changed(true, id); });
    }
    // Posted after publish, so a client that sees its acceptance also finds its ID and the
    // connected status on the broadcast board.
    accept(*this, q.type);
    if (o.verbose)
      log_to(o, "zentraview: %d %s \"%s\"\n", q.type, what, printable(q.id).c_str());
    return;
  }
  case KUBipc_REQUEST_TYPE_DISCONNECT: {
    if (status == KUBipc_SERVER_CONNECTED) {
      status = KUBipc_SERVER_FREE;
      client.clear();
      locked = false;
      publish(*this);
      events.push_back([id = q.id](ServerObserver& ob) { ob.connection_changed(false, id); });
    }
    accept(*this, q.type);
    break;
  }
  case KUBipc_REQUEST_TYPE_LOCK_VOLUMEDATA:
  case KUBipc_REQUEST_TYPE_UNLOCK_VOLUMEDATA:
    locked = q.type == KUBipc_REQUEST_TYPE_LOCK_VOLUMEDATA;
    accept(*this, q.type);
    break;
  case KUBipc_REQUEST_TYPE_UPLOAD_VOLUMEDATA:
    // upload_volume locks the mutex itself, so it has to be released first; the same goes for
    // take_volume and take_object_group below.
    lock.unlock();
    upload_volume(srv, q);
    return;
  case KUBipc_REQUEST_TYPE_CLOSE_DATABOARD:
    // Only the board this server made for an upload is removed. If a client has put its own data
    // board under the name since, that one stays. The request is accepted even when there is
    // nothing to close.
    if (own_data.valid())
      ipc::unlink_board_if_same(names[3], own_data);
    own_data.close();
    accept(*this, q.type);
    break;
  case KUBipc_REQUEST_TYPE_REPLACE_VOLUMEDATA:
  case KUBipc_REQUEST_TYPE_DOWNLOAD_VOLUMEDATA:
    lock.unlock();
    take_volume(srv, q, q.type == KUBipc_REQUEST_TYPE_REPLACE_VOLUMEDATA);
    return;
  case KUBipc_REQUEST_TYPE_CREATE_OBJECT_GROUP: {
    ObjectGroupPtr empty(KUB_NewObjectGroup(0));
    if (!empty) {
      log_to(o, "zentraview: %d %s failed: out of memory\n", q.type, what);
      return;
    }
    const int32_t id = next_id++;
    set_group(id, std::move(empty));
    uint8_t body[ipc::body_size] = {};
    kub::put_le_i32(body, id);
    post(*this, KUBipc_MESSAGE_TYPE_DATA_OBJECT_GROUP_CREATED, KUBipc_NONE, "DATA_OBJECT_GROUP_CREATED", body);
    events.push_back([id](ServerObserver& ob) { ob.object_group_changed(id); });
    if (o.verbose)
      log_to(o, "zentraview: %d %s: id %d\n", q.type, what, id);
    return;
  }
  case KUBipc_REQUEST_TYPE_DOWNLOAD_OBJECT_GROUP:
    lock.unlock();
    take_object_group(srv, q);
    return;
  case KUBipc_REQUEST_TYPE_OBJECT_GROUP_DONE:
    accept(*this, q.type);
    break;
  case KUBipc_REQUEST_TYPE_REMOVE_OBJECT_GROUP: {
    const int32_t id = word_i(0);
    // An unknown id is accepted like a known one: the group is gone either way, and without an
    // answer the client would go on re-sending.
    if (drop_group(id))
      events.push_back([id](ServerObserver& ob) { ob.object_group_changed(id); });
    accept(*this, q.type);
    if (o.verbose)
      log_to(o, "zentraview: %d %s: id %d\n", q.type, what, id);
    return;
  }
  case KUBipc_REQUEST_TYPE_CURSOR_POSITION: {
    const KubVector3D c{word_f(0), word_f(1), word_f(2)};
    // NaN and infinity must not reach the broadcast board or the observer. The old cursor stays,
    // yet the request is accepted below, since re-sending the same values would not help.
    if (std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.z)) {
      cursor = c;
      publish(*this);
      events.push_back([c](ServerObserver& ob) { ob.cursor_changed(c); });
    } else {
      log_to(o, "zentraview: %d %s: not a finite position, ignored\n", q.type, what);
    }
    accept(*this, q.type);
    if (o.verbose)
      log_to(o, "zentraview: %d %s: %g %g %g\n", q.type, what, c.x, c.y, c.z);
    return;
  }
  case KUBipc_REQUEST_TYPE_BOX_VOI: {
    for (int i = 0; i < 3; ++i) {
      // Words 0 to 2 of the body are the origin and words 3 to 5 the size, so the y size is word
      // 4, at bytes 16 to 19.
      box_origin[i] = word_i(i);
      box_size[i] = word_i(3 + i);
    }
    publish(*this);
    std::array<int32_t, 6> b{box_origin[0], box_origin[1], box_origin[2], box_size[0], box_size[1], box_size[2]};
    events.push_back([b](ServerObserver& ob) { ob.box_changed(b.data(), b.data() + 3); });
    accept(*this, q.type);
    if (o.verbose)
      log_to(o, "zentraview: %d %s: %d %d %d, %d %d %d\n", q.type, what, b[0], b[1], b[2], b[3], b[4], b[5]);
    return;
  }
  case KUBipc_REQUEST_TYPE_VOXEL_SIZE: {
    const float mm = word_f(0);
    // NaN fails the first test, zero and negative sizes the second; the old size then stays. The
    // voxel size is not part of the broadcast board, so nothing is published.
    if (std::isfinite(mm) && mm > 0.0f) {
      voxel_size = mm;
      events.push_back([mm](ServerObserver& ob) { ob.voxel_size_changed(mm); });
    } else {
      log_to(o, "zentraview: %d %s: %g is not a voxel size, ignored\n", q.type, what, mm);
    }
    accept(*this, q.type);
    if (o.verbose)
      log_to(o, "zentraview: %d %s: %g mm\n", q.type, what, mm);
    return;
  }
  default:
    // Unknown types are left out of the count and get no answer.
    --handled;
    if (o.verbose)
      log_to(o, "zentraview: request type %d ignored\n", q.type);
    return;
  }
  if (o.verbose)
    log_to(o, "zentraview: %d %s\n", q.type, what);
}

void Server::Impl::upload_volume(Server& srv, const Request& q) {
  const ServerOptions& o = srv.options_;
  // Held for the whole upload, because the volume must not be exchanged or grow between measuring
  // and serializing it.
  std::lock_guard<std::mutex> lock(srv.mutex_);
  if (own_data.valid())
    ipc::unlink_board_if_same(names[3], own_data);
  own_data.close();
  const KubRawVolumeData* v = srv.volume_.get();
  const size_t size = KUB_GetSerializedSizeOfRawVolumeData(v);
  if (size == 0) {
    log_to(o, "zentraview: %d upload volume: no volume to upload\n", q.type);
    return;
  }
  // The exclusive creation needs the name to be free, so a data board that a client left there is
  // removed as well.
  ipc::unlink_board(names[3]);
  ipc::ShmHandle h = ipc::ShmHandle::create_exclusive(names[3], size);
  const bool ok =
      h.valid() && ipc::write_whole(h, size, [v](void* p) { return KUB_SerializeRawVolumeData(v, p); }) == 0;
  if (!ok) {
    if (h.valid())
      ipc::unlink_board_if_same(names[3], h);
    log_to(o, "zentraview: %d upload volume: cannot create %s (%zu bytes)\n", q.type, names[3].c_str(), size);
    return;
  }
  // The handle is kept so that the close request, the next upload and the destructor can remove
  // exactly this object. It is stored before the message, which tells the client that the board is
  // ready.
  own_data = std::move(h);
  post(*this, KUBipc_MESSAGE_TYPE_DATA_UPLOAD_COMPLETED, KUBipc_NONE, "DATA_UPLOAD_COMPLETED");
  if (o.verbose)
    log_to(o,
           "zentraview: %d upload volume: %dx%dx%d x %d(ch), %zu bytes\n",
           q.type,
           v->matrix_size->x,
           v->matrix_size->y,
           v->matrix_size->z,
           v->matrix_size->c,
           size);
}

namespace {

// Opens the peer's data board and copies all of its real size (the peer cannot change a private copy
// while it is read, nor make the reading fault by shrinking the board).
struct PeerBoard {
  ipc::ShmHandle handle;
  std::vector<uint8_t> bytes;
  BoardIdentity identity;
  std::string why; // when open fails
  bool open(const std::string& name, uint64_t budget_left) {
    handle = ipc::ShmHandle::open_existing(name, false);
    if (!handle.valid() || handle.size() == 0 || !identity_of(handle, &identity)) {
      why = "no data board " + name;
      return false;
    }
    // Data another user put there is not taken (nor data any other user could have rewritten).
    why = ipc::board_not_private(name, handle);
    if (!why.empty()) {
      why = "refused data board: " + why;
      return false;
    }
    // Checked against the board's size before memory is set aside, so an oversized board is
    // refused without being copied.
    if (handle.size() > budget_left) {
      why = budget_refusal(name + " of " + kub::memory_text(handle.size()), budget_left);
      return false;
    }
    try {
      // Trying the allocation here turns a lack of memory into a refusal that names the size,
      // instead of an exception that would leave the client without one.
      bytes.reserve(handle.size());
    } catch (const std::bad_alloc&) {
      why = "out of memory for " + name + " (" + kub::memory_text(handle.size()) + ")";
      return false;
    }
    bytes = ipc::read_whole(handle);
    if (bytes.empty())
      why = name + " could not be read (cut short while it was copied, or out of memory)";
    return !bytes.empty();
  }
};

} // namespace

// Answers in two steps: the acceptance first, then, when the data board has been copied, checked
// and applied, either the completion or the withdrawal of the acceptance. The mutex is taken only
// for short stretches, so the window can go on reading state while a large board is copied and
// parsed.
void Server::Impl::take_volume(Server& srv, const Request& q, bool whole) {
  const ServerOptions& o = srv.options_;
  const char* what = request_name(q.type);
  const auto accepted_at = Clock::now();
  {
    std::lock_guard<std::mutex> lock(srv.mutex_);
    accept(*this, q.type);
  }
  PeerBoard board;
  uint64_t left = 0;
  {
    std::lock_guard<std::mutex> lock(srv.mutex_);
    // A replaced volume gives its memory back and is not counted; a volume that gains a channel
    // stays and is. With a budget of 1000 MB, groups costing 100 and a volume costing 300, a
    // replacement may cost 900 MB and a new channel 600 MB.
    const uint64_t held = held_groups + (whole ? 0 : volume_cost(srv.volume_.get()));
    left = held >= budget ? 0 : budget - held;
  }
  // The limit is halved because volume_cost is twice the serialized size: with 900 MB left, a
  // board of 450 MB costs exactly 900, and a larger one could not be kept.
  const bool opened = board.open(names[3], left / 2);
  bool ok = false;
  bool over_budget = false;
  std::string detail;
  if (!opened) {
    detail = board.why;
    over_budget = detail.find("memory budget") != std::string::npos;
  } else if (q.resent && has_last_taken && last_taken_type == q.type && last_taken == board.identity) {
    ok = last_taken_ok; // the same transfer again: answer as before, apply nothing twice
    detail = "answered again";
  } else {
    RawVolumePtr v(whole ? KUB_GetRawVolumeDataFromSerializedData(board.bytes.data(), board.bytes.size())
                         : KUB_GetSingleChannelFromSerializedData(board.bytes.data(), board.bytes.size()));
    std::lock_guard<std::mutex> lock(srv.mutex_);
    // The parsed data must account for the whole board. If a board of 1000 bytes holds a volume
    // that serializes to 990, it is refused with "10 bytes after the volume".
    const size_t form = !v ? 0
                        : whole ? KUB_GetSerializedSizeOfRawVolumeData(v.get())
                                : KUB_GetSerializedSizeOfSingleChannel(v.get(), 0);
    if (!v) {
      detail = "unreadable data board (" + std::to_string(board.bytes.size()) + " bytes)";
    } else if (form != board.bytes.size()) {
      detail = std::to_string(board.bytes.size() - form) + " bytes after the " + (whole ? "volume" : "channel") +
               " on the data board";
    } else if (volume_cost(v.get()) > left) {
      detail = budget_refusal((whole ? "a volume of " : "a channel of ") + kub::memory_text(volume_cost(v.get())),
                              left);
      over_budget = true;
    } else if (!whole && srv.volume_ && !same_matrix(srv.volume_.get(), v.get())) {
      detail = "channel of " + std::to_string(v->matrix_size->x) + "x" + std::to_string(v->matrix_size->y) + "x" +
               std::to_string(v->matrix_size->z) + " does not fit the volume";
    } else if (whole || !srv.volume_) {
      // Decided before the move, while the old volume is still there to compare with. A
      // replacement of the same dimensions keeps the cursor and the box.
      const bool resized = !same_matrix(srv.volume_.get(), v.get());
      srv.volume_ = std::move(v);
      if (resized)
        reset_view_to(srv.volume_.get(), *this);
      publish(*this);
      ok = true;
    } else if (KUB_AddNewChannelOfRawVolumeData(srv.volume_.get(), v.get(), 0) == 0) {
      ok = true;
    } else {
      detail = "cannot append the channel (out of memory)";
    }
    if (ok) {
      events.push_back([](ServerObserver& ob) { ob.volume_changed(); });
      const KubIntSize4D& m = *srv.volume_->matrix_size;
      detail = std::to_string(m.x) + "x" + std::to_string(m.y) + "x" + std::to_string(m.z) + " x " +
               std::to_string(m.c) + "(ch)";
    }
    // Refusals are remembered too, so a re-sent transfer that was refused is refused again without
    // being parsed.
    has_last_taken = true;
    last_taken = board.identity;
    last_taken_type = q.type;
    last_taken_ok = ok;
  }
  // If the work took 3 ms, this waits 2 ms more, and after slower work not at all. Without it a
  // quick completion could overwrite the acceptance before a polling client has seen it. The mutex
  // is not held while waiting.
  std::this_thread::sleep_until(accepted_at + standing_acceptance);
  std::lock_guard<std::mutex> lock(srv.mutex_);
  if (ok) {
    post(*this, KUBipc_MESSAGE_TYPE_DATA_DOWNLOAD_COMPLETED, KUBipc_NONE, "DATA_DOWNLOAD_COMPLETED");
    if (o.verbose)
      log_to(o, "zentraview: %d %s: %s\n", q.type, what, detail.c_str());
  } else {
    refuse(over_budget);
    log_to(o, "zentraview: %d %s refused: %s\n", q.type, what, detail.c_str());
  }
}

// Unlike a volume, a group is answered in one step: no acceptance is posted beforehand, only the
// completion or the refusal at the end.
void Server::Impl::take_object_group(Server& srv, const Request& q) {
  const ServerOptions& o = srv.options_;
  const char* what = request_name(q.type);
  const int32_t id = kub::get_le_i32(q.body);
  PeerBoard board;
  bool ok = false;
  bool over_budget = false;
  std::string detail;
  uint64_t left = 0;
  {
    std::lock_guard<std::mutex> lock(srv.mutex_);
    left = left_for_group(srv.volume_.get(), id);
  }
  if (id < 0) {
    detail = "negative id " + std::to_string(id);
  } else if (!board.open(names[3], left)) {
    detail = board.why;
    over_budget = detail.find("memory budget") != std::string::npos;
  } else if (q.resent && has_last_taken && last_taken_type == q.type && last_taken == board.identity) {
    ok = last_taken_ok;
    detail = "answered again";
  } else {
    ObjectGroupPtr g(KUB_GetObjectGroupFromSerializedData(board.bytes.data(), board.bytes.size()));
    // Parsing and costing work on the private copy and need no mutex. The cost is checked again
    // although the board fitted the budget, because a small record can stand for much geometry: a
    // sphere counts as 40 KB.
    const uint64_t cost = g ? group_cost_of(g.get()) : 0;
    if (!g) {
      detail = "unreadable object group (" + std::to_string(board.bytes.size()) + " bytes)";
    } else if (cost > left) {
      detail = budget_refusal("id " + std::to_string(id) + ", " + std::to_string(g->num_objects) + " objects (" +
                                  kub::memory_text(cost) + " to hold and show)",
                              left);
      over_budget = true;
    } else {
      std::lock_guard<std::mutex> lock(srv.mutex_);
      // Read before g is moved into the map and becomes empty.
      const int32_t count = g->num_objects;
      set_group(id, std::move(g));
      // A client may choose its own id. If it sends id 7 while next_id is 3, the counter goes to
      // 8, so a later create request does not hand out 7 and overwrite that group.
      if (id >= next_id)
        next_id = id + 1;
      events.push_back([id](ServerObserver& ob) { ob.object_group_changed(id); });
      detail = "id " + std::to_string(id) + ", " + std::to_string(count) + " objects";
      ok = true;
    }
    has_last_taken = true;
    last_taken = board.identity;
    last_taken_type = q.type;
    last_taken_ok = ok;
  }
  std::lock_guard<std::mutex> lock(srv.mutex_);
  if (ok) {
    post(*this, KUBipc_MESSAGE_TYPE_DATA_DOWNLOAD_COMPLETED, KUBipc_NONE, "DATA_DOWNLOAD_COMPLETED");
    if (o.verbose)
      log_to(o, "zentraview: %d %s: %s\n", q.type, what, detail.c_str());
  } else {
    refuse(over_budget);
    log_to(o, "zentraview: %d %s refused: %s\n", q.type, what, detail.c_str());
  }
}

void Server::Impl::refuse(bool over_budget) {
  // Both branches set the message type to KUBipc_NONE, which withdraws a standing acceptance; they
  // differ in the text. The caller holds the mutex.
  if (over_budget)
    post(*this, KUBipc_NONE, KUBipc_NONE, ipc::memory_budget_text); // the client can tell why
  else
    take_back(*this);
}

// ---- state ----

bool Server::set_volume(RawVolumePtr volume) {
  std::lock_guard<std::mutex> lock(mutex_);
  Impl& s = *impl_;
  // A locked volume stays as it is, and the false result tells the caller that the new one was not
  // taken.
  if (s.locked)
    return false;
  volume_ = std::move(volume);
  reset_view_to(volume_.get(), s);
  publish(s);
  return true;
}

// Like the other setters here, this publishes the change for the client but queues no observer
// event. Events report what clients change; here the change comes from the renderer's own side.
void Server::set_cursor(const KubVector3D& cursor) {
  std::lock_guard<std::mutex> lock(mutex_);
  impl_->cursor = cursor;
  publish(*impl_);
}

void Server::set_box(const int32_t origin[3], const int32_t size[3]) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < 3; ++i) {
    impl_->box_origin[i] = origin[i];
    impl_->box_size[i] = size[i];
  }
  publish(*impl_);
}

void Server::set_oblique_plane(const float axis_u[3], const float axis_v[3]) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < 3; ++i) {
    impl_->oblique_u[i] = axis_u[i];
    impl_->oblique_v[i] = axis_v[i];
  }
  publish(*impl_);
}

KubVector3D Server::cursor() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return impl_->cursor;
}

void Server::box(int32_t origin[3], int32_t size[3]) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < 3; ++i) {
    origin[i] = impl_->box_origin[i];
    size[i] = impl_->box_size[i];
  }
}

float Server::voxel_size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return impl_->voxel_size;
}

bool Server::connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return impl_->status == KUBipc_SERVER_CONNECTED;
}

bool Server::volume_locked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return impl_->locked;
}

std::string Server::client_id() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return impl_->client;
}

std::vector<int32_t> Server::object_group_ids() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The ids come out in ascending order, since the map is sorted by key.
  std::vector<int32_t> ids;
  for (const auto& [id, g] : impl_->groups)
    ids.push_back(id);
  return ids;
}

int64_t Server::requests_handled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return impl_->handled;
}

const KubObjectGroup* Server::find_group(int32_t id) const {
  // Takes no lock, unlike the getters above. The group still belongs to the map, so the pointer is
  // valid only until the group is replaced or removed.
  const auto it = impl_->groups.find(id);
  return it == impl_->groups.end() ? nullptr : it->second.get();
}

// ---- fallback volume ----

RawVolumePtr make_fallback_volume() {
  // 1 b=0 and 6 diffusion-weighted channels of an ellipsoid with an x-oriented tensor.
  constexpr int32_t nx = 16, ny = 16, nz = 8, nc = 7;
  const KubIntSize4D size{nx, ny, nz, nc};
  int32_t units[nc];
  int32_t types[nc];
  for (int32_t c = 0; c < nc; ++c) {
    units[c] = KUB_VOXEL_UNIT_SINT16;
    types[c] = KUB_VOXEL_TYPE_GREY;
  }
  RawVolumePtr v(KUB_NewRawVolumeData(&size, units, types));
  if (!v)
    return v;
  static const float dirs[6][3] = {
      {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.7071f, 0.7071f, 0}, {0.7071f, 0, 0.7071f}, {0, 0.7071f, 0.7071f}};
  const float d_par = 1.7e-3f, d_perp = 0.3e-3f, b = 1000.0f, s0 = 1000.0f;
  for (int32_t z = 0; z < nz; ++z)
    for (int32_t y = 0; y < ny; ++y)
      for (int32_t x = 0; x < nx; ++x) {
        // Voxel centres are scaled so that the volume spans -1 to 1 on each axis: with nx = 16, x
        // = 0 gives (0.5 - 8) / 8 = -0.9375 and x = 15 gives 0.9375.
        const float ex = (x + 0.5f - nx / 2.0f) / (nx / 2.0f), ey = (y + 0.5f - ny / 2.0f) / (ny / 2.0f),
                    ez = (z + 0.5f - nz / 2.0f) / (nz / 2.0f);
        if (ex * ex + ey * ey + ez * ez > 1.0f)
          continue;
        kub_array3d<int16_t>(v.get(), 0)[z][y][x] = static_cast<int16_t>(s0);
        for (int32_t c = 1; c < nc; ++c) {
          const float* g = dirs[c - 1];
          // The tensor is symmetric about x, so only the x part of the direction counts. Along x
          // the value is 1.7e-3 and the signal 1000 * exp(-1.7), stored as 182; along y it is
          // 0.3e-3, stored as 740; the xy diagonal lies between them with 367.
          const float adc = d_perp + (d_par - d_perp) * g[0] * g[0];
          kub_array3d<int16_t>(v.get(), c)[z][y][x] = static_cast<int16_t>(s0 * std::exp(-b * adc));
        }
      }
  return v;
}

} // namespace kub::renderer

namespace kub::renderer {
// The simple ellipsoid stands in when the phantom cannot be made, so the result is null only if
// both fail; zentraview then ends with an error.
RawVolumePtr make_default_volume() {
  RawVolumePtr v(kub_make_phantom(PhantomOptions{}, nullptr));
  return v ? std::move(v) : make_fallback_volume();
}
} // namespace kub::renderer
