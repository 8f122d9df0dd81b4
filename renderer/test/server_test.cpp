// The renderer's protocol server: its boards, the production client against it in-process, a small
// client written here from the board layouts (literal offsets) for what our client never sends
// (malformed data, clients that die), and zentraview as a separate process.

#include "link/test/test_board.h"
#include "formats/raw_volume_file.h"
#include "link/ipc.h"
#include "renderer/server.h"
#include "base/console.h"
#include "testing/boards.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Running takes a fresh board number, creates the server there and loops it on its own thread; a
// test then drives it through the KUBipc calls or through RawClient, which reads and writes the
// shared memory boards directly. Since the server answers from another thread, outcomes are
// awaited with eventually, while Log and Counting collect what the server reports for the test
// thread to look at. The Renderer fixture sets the client library's poll counts and console sink
// before a test and closes the client after it, so a test initializes the client for its own
// board. The tests at the end start zentraview with spawn_zentraview, hold it in a Child and judge
// it by its exit code and the boards it leaves.
extern char** environ;

namespace {

using kub::renderer::Server;
using kub::renderer::ServerOptions;

// The counter grows with each call, so two servers started by one test process, even within one
// test, get different indexes. It is a plain int, so call this from the test thread.
int32_t next_board() {
  static int32_t n = 0;
  return kub_test::process_board(n++);
}

// Base KUB_IPC_BB and board 7 give "/KUB_IPC_BB(0007)". The leading slash belongs to the shared
// memory name; the server's log prints the name without it.
std::string shm_name(const char* base, int32_t board) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "/%s(%04d)", base, board);
  return buf;
}

// The order matters: the first three are the boards the server creates at start, and tests pair
// them by index with the sizes 256, 512 and 512. The data board comes last because it exists just
// for a transfer and has no fixed size.
const char* const k_bases[] = {"KUB_IPC_BB", "KUB_IPC_MB", "KUB_IPC_RB", "KUB_IPC_DB"};

// Unlinking a name that is already gone merely fails, and the result is ignored, so this can
// follow a server that has cleaned up after itself.
void remove_boards(int32_t board) {
  for (const char* b : k_bases)
    shm_unlink(shm_name(b, board).c_str());
}

bool shm_exists(const std::string& name) { return kub_testing::board_exists(name); }

// Assembles the word little-endian whatever the host's order. The top byte is made unsigned before
// its shift because 0x80 and above would not fit a signed int; bytes 85 ff ff ff come out as -123.
int32_t rd(const uint8_t* p) {
  return static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
}
// Inverse of rd. Going through uint32_t gives negative values defined shifts: -3 is written as fd
// ff ff ff.
void wr(uint8_t* p, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  p[0] = u & 0xff;
  p[1] = (u >> 8) & 0xff;
  p[2] = (u >> 16) & 0xff;
  p[3] = u >> 24;
}

// Polls f about once a millisecond until it holds or ms have passed. f can run many times, and
// some callers rely on that by sending or connecting inside it. The steady clock keeps the
// deadline clear of wall clock changes.
bool eventually(const std::function<bool()>& f, int ms = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look after the deadline, so a test thread that slept past it still sees a condition
  // met in the meantime. With ms at 0 this is the single evaluation.
  return f();
}

// Written by the server's thread and read by the test's, hence the mutex around both. Lines are
// joined as they come, each bringing its own newline, which the memory budget test includes in the
// text it looks for.
struct Log {
  std::mutex m;
  std::string text;
  // Static so that it fits the plain function pointer in ServerOptions; the Log arrives through
  // user, set as log_user.
  static void sink(const char* line, void* user) {
    auto* l = static_cast<Log*>(user);
    std::lock_guard<std::mutex> g(l->m);
    l->text += line;
  }
  // Returns a copy, so the caller can search it without holding the lock while the server goes on
  // logging.
  std::string get() {
    std::lock_guard<std::mutex> g(m);
    return text;
  }
};

// Builds c channels of one unit, with voxel type 0 and a byte pattern that depends on seed,
// channel and position. With seed 1, channel 1 starts at 31 + 7 = 38 and counts up modulo 256, so
// a swapped channel or an old volume shows up in a comparison. The bytes are not meaningful voxel
// values (a float may be anything), so compare bytes.
kub::RawVolumePtr make_volume(int32_t x, int32_t y, int32_t z, int32_t c, int32_t unit, int seed) {
  const KubIntSize4D size{x, y, z, c};
  std::vector<int32_t> units(static_cast<size_t>(c), unit), types(static_cast<size_t>(c), 0);
  kub::RawVolumePtr v(KUB_NewRawVolumeData(&size, units.data(), types.data()));
  // Bytes in one channel: 5 x 4 x 3 voxels of a two-byte unit give 120. Widening the first factor
  // makes the whole product size_t instead of int.
  const size_t n = static_cast<size_t>(x) * y * z * static_cast<size_t>(KUB_GetBytesOfVoxelUnit(unit));
  for (int32_t ch = 0; ch < c; ++ch)
    for (size_t i = 0; i < n; ++i)
      static_cast<uint8_t*>(v->data[ch])[i] = static_cast<uint8_t>(seed * 31 + ch * 7 + i);
  return v;
}

// Flattens header and voxels into one vector, so two volumes can be compared with a single
// equality. A null volume skips the write and leaves the vector at the size the library reports
// for it.
std::vector<uint8_t> serialized(const KubRawVolumeData* v) {
  std::vector<uint8_t> b(KUB_GetSerializedSizeOfRawVolumeData(v));
  if (v)
    KUB_SerializeRawVolumeData(v, b.data());
  return b;
}

// Same idea for groups: a group read back from the server is compared with the sent one by its
// byte form, not by its pointers.
std::vector<uint8_t> serialized(const KubObjectGroup& g) {
  std::vector<uint8_t> b(KUB_GetSerializedSizeOfObjectGroup(&g));
  KUB_SerializeObjectGroup(&g, b.data());
  return b;
}

// The group is sized for the spheres plus the polyline, so make_group(2) holds three objects.
// Sphere i sits at (i, 1, 2) with radius 1.5 + i, which makes them all different. The new objects
// are handed to the group and not released here.
kub::ObjectGroupPtr make_group(int spheres) {
  kub::ObjectGroupPtr g(KUB_NewObjectGroup(spheres + 1));
  const float rgba[4] = {0.5f, 1, 0, 1};
  for (int i = 0; i < spheres; ++i) {
    const float c[3] = {static_cast<float>(i), 1, 2};
    KUB_AddObjectToGroup(g.get(), KUB_OBJECT_SPHERE, KUB_NewSphereObject(c, 1.5f + i), rgba);
  }
  auto* line = KUB_NewPolylineObject(3);
  KUB_AddColorsToPolylineObject(line);
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_POLYLINE, line, rgba);
  return g;
}

// Counts notifications. The counters are atomic because the server's thread raises them while the
// test thread reads; a client call may return before its notification has arrived, so tests wait
// for a count instead of reading it at once.
struct Counting : kub::renderer::ServerObserver {
  std::atomic<int> volumes{0}, groups{0}, cursors{0}, boxes{0}, sizes{0}, connections{0};
  void volume_changed() override { ++volumes; }
  void object_group_changed(int32_t) override { ++groups; }
  void cursor_changed(const KubVector3D&) override { ++cursors; }
  void box_changed(const int32_t*, const int32_t*) override { ++boxes; }
  void voxel_size_changed(float) override { ++sizes; }
  void connection_changed(bool, const std::string&) override { ++connections; }
};

// A server on its own board number, its loop on a thread.
class Running {
public:
  // If create fails, server stays null and no thread starts, so a test asserts r.server first. A
  // budget of 0 leaves the server to its default, half of the machine's memory. A short timeout_ms
  // lets tests see a silent client dropped quickly.
  explicit Running(kub::RawVolumePtr volume, int32_t timeout_ms = 10000, uint64_t budget = 0) : board(next_board()) {
    ServerOptions o;
    o.memory_budget_bytes = budget;
    o.board_number = board;
    o.verbose = true;
    o.client_timeout_ms = timeout_ms;
    o.log = Log::sink;
    // The server keeps a pointer into this object, so a Running has to stay where it is for as
    // long as its server lives.
    o.log_user = &log;
    std::string why;
    server = Server::create(o, std::move(volume), &why);
    if (server) {
      // Set before the thread starts, so the loop cannot handle a request without the observer in
      // place.
      server->set_observer(&observer);
      thread = std::thread([this] { server->run(); });
    }
  }
  ~Running() { stop(); }
  // Ends the loop, waits for its thread, then destroys the server. Each step checks its own state,
  // so the destructor may call this again after a test has already done so.
  void stop() {
    if (server)
      server->request_stop();
    if (thread.joinable())
      thread.join();
    // Must come after the join: the thread is executing run() on this very object. Names still
    // present afterwards are unlinked.
    server.reset();
    remove_boards(board);
  }
  int32_t board;
  Log log;
  Counting observer;
  std::unique_ptr<Server> server;
  std::thread thread;
};

// The client library has one console sink for the process, so the captured text is global too;
// SetUp empties it so that a test sees just its own output.
std::mutex g_console_mutex;
std::string g_console;
void capture(const char* text, void*) {
  std::lock_guard<std::mutex> l(g_console_mutex);
  g_console += text;
}

class Renderer : public ::testing::Test {
protected:
  // Everything set here is process-wide client state, so it is set again for each test: one that
  // lowers the poll count to reach an expected failure sooner does not affect the next.
  void SetUp() override {
    {
      std::lock_guard<std::mutex> l(g_console_mutex);
      g_console.clear();
    }
    kub::set_console_sink(capture, nullptr);
    KUBipc_SetPollCount(200000);
    KUBipc_SetProgramPollCount(200000);
    KUBipc_SetBusyRetryLimit(3);
  }
  // Runs after the test body's locals are gone, so a Running has already stopped when the client
  // closes. The sink is detached last, so whatever closing prints is still captured.
  void TearDown() override {
    KUBipc_CloseClient();
    kub::set_console_sink(nullptr, nullptr);
  }
  static std::string console() {
    std::lock_guard<std::mutex> l(g_console_mutex);
    return g_console;
  }
  // Serializes inside the callback and returns a copy, so the comparison does not touch the
  // server's volume while its own thread may be replacing it.
  std::vector<uint8_t> server_volume(Server& s) {
    std::vector<uint8_t> b;
    s.with_volume([&](const KubRawVolumeData* v) { b = serialized(v); });
    return b;
  }
};

// A client written from the layouts: whole requests at literal offsets, replies read back raw.
class RawClient {
public:
  // The server must already have made the boards, since they are opened and not created. A board
  // that cannot be opened or mapped stays null and ok() turns false; check it before any other
  // call, because those use the pointers unchecked. The 224 bytes of the broadcast board cover the
  // offsets read here.
  explicit RawClient(int32_t board) : board_(board) {
    map(shm_name("KUB_IPC_BB", board), 224, &bb_);
    map(shm_name("KUB_IPC_MB", board), 512, &mb_);
    map(shm_name("KUB_IPC_RB", board), 512, &rb_);
  }
  // Sends no disconnect. Leaving the scope while connected is how the tests play a client that
  // dies: the server still counts it as connected and has to notice by itself.
  ~RawClient() {
    for (uint8_t* p : {bb_, mb_, rb_})
      if (p)
        munmap(p, p == bb_ ? 224 : 512);
    shm_unlink(shm_name("KUB_IPC_DB", board_).c_str());
  }
  bool ok() const { return bb_ && mb_ && rb_; }
  // Body, then ID, then type: the renderer takes it once it stays the same.
  void request(int32_t type, const std::string& id, std::vector<int32_t> words = {}) {
    // The body takes bytes 48 to 511, which is 464 bytes or 116 words, and callers must not pass
    // more. It is cleared first so that nothing of a longer earlier request stays behind.
    std::memset(rb_ + 48, 0, 464);
    for (size_t i = 0; i < words.size(); ++i)
      wr(rb_ + 48 + 4 * i, words[i]);
    // The ID field is bytes 8 to 47. A longer ID is cut to 40 bytes; a shorter one is followed by
    // zeros.
    std::memset(rb_ + 8, 0, 40);
    std::memcpy(rb_ + 8, id.data(), std::min<size_t>(40, id.size()));
    wr(rb_, type);
  }
  // Puts the message and the acceptance back to -123, the value of a fresh message board. Without
  // this a reply to an earlier request could pass for the answer to the next, and an identical
  // request would still look accepted.
  void clear_messages() {
    wr(mb_, -123);
    wr(mb_ + 40, -123);
  }
  int32_t message() const { return rd(mb_); }
  // The type of the request the server last accepted: after a cursor request, message 22 comes
  // with 464 here.
  int32_t accepted() const { return rd(mb_ + 40); }
  // 0 while the server is free, 1 while a client is connected.
  int32_t status() const { return rd(bb_); }
  // Returns void because ASSERT_TRUE needs that. A failed write leaves this helper but not the
  // calling test.
  void data_board(const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(kub_testing::write_board(shm_name("KUB_IPC_DB", board_), bytes));
  }

  std::vector<uint8_t> read_data_board() const { return kub_testing::read_board(shm_name("KUB_IPC_DB", board_)); }
  uint8_t* request_board() { return rb_; }
  const uint8_t* broadcast_board() const { return bb_; }

private:
  // Leaves *out untouched, thus null, on failure. The descriptor can be closed at once because the
  // mapping stays valid without it.
  static void map(const std::string& name, size_t size, uint8_t** out) {
    const int fd = shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0)
      return;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p != MAP_FAILED)
      *out = static_cast<uint8_t*>(p);
  }
  int32_t board_;
  uint8_t* bb_ = nullptr;
  uint8_t* mb_ = nullptr;
  uint8_t* rb_ = nullptr;
};

// ---- boards ----

TEST_F(Renderer, BoardsHaveTheirSizesAndModeAndGoAwayWithTheServer) {
  Running r(kub::renderer::make_fallback_volume());
  ASSERT_TRUE(r.server);
  // Matched by index with the first three entries of k_bases.
  const size_t sizes[] = {256, 512, 512};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(k_bases[i]);
    const int fd = shm_open(shm_name(k_bases[i], r.board).c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(static_cast<size_t>(st.st_size), sizes[i]);
    // The mask drops the file type bits. 0600 gives access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  RawClient c(r.board);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.status(), 0);
  EXPECT_EQ(c.message(), -123);
  r.stop();
  for (const char* b : k_bases)
    EXPECT_FALSE(shm_exists(shm_name(b, r.board))) << b;
}

// Another process of the user cuts each of the renderer's boards short (to nothing) in turn: the
// renderer keeps running, gives the board its size back with a line, and serves a client afterwards.
TEST_F(Renderer, BoardsCutShortByAnotherProcessAreRestored) {
  Running r(kub::renderer::make_fallback_volume());
  ASSERT_TRUE(r.server);
  const size_t sizes[] = {256, 512, 512};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(k_bases[i]);
    const std::string name = shm_name(k_bases[i], r.board);
    const int fd = shm_open(name.c_str(), O_RDWR, 0);
    // The descriptor stays open across the cut, so the size is watched on the same board object
    // and not on a new one of the same name.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    // A failing fstat yields 0, which equals none of the expected sizes and so counts as not yet
    // restored.
    const auto size_now = [fd] {
      struct stat st {};
      return fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : size_t{0};
    };
    EXPECT_TRUE(eventually([&] { return size_now() == sizes[i]; }));
    close(fd);
    EXPECT_NE(r.log.get().find(name.substr(1) + " was cut short by another process; its size is restored"),
              std::string::npos)
        << r.log.get();
  }
  // The boards are back to size but their former content was cut away, so a full download is what
  // shows that they work again.
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", r.board), 0);
  kub::RawVolumePtr v(KUBipc_ReceiveRawVolumeData());
  ASSERT_TRUE(v) << console();
  EXPECT_EQ(serialized(v.get()), server_volume(*r.server));
}

TEST_F(Renderer, SecondRendererOnTheSameNumberRefusesToStart) {
  Running r(kub::renderer::make_fallback_volume());
  ASSERT_TRUE(r.server);
  ServerOptions o;
  o.board_number = r.board;
  std::string why;
  // Calls create directly because a Running would pick a number of its own. Refusal is a null
  // result plus a reason in why.
  EXPECT_EQ(Server::create(o, nullptr, &why), nullptr);
  EXPECT_NE(why.find("in use by another renderer"), std::string::npos) << why;
  // The first one still serves.
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", r.board), 0);
  kub::RawVolumePtr v(KUBipc_ReceiveRawVolumeData());
  EXPECT_TRUE(v);
}

TEST_F(Renderer, BoardsLeftBehindAreCleanedUp) {
  const int32_t board = next_board();
  for (const char* b : k_bases) {
    // Wrong in size, mode and content at once (100 bytes, 0644, filled with 0x77), so the checks
    // below can pass only if the server has put proper boards in their place.
    const int fd = shm_open(shm_name(b, board).c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 100), 0);
    void* p = mmap(nullptr, 100, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    std::memset(p, 0x77, 100);
    munmap(p, 100);
    close(fd);
  }
  ServerOptions o;
  o.board_number = board;
  Log log;
  o.log = Log::sink;
  o.log_user = &log;
  std::string why;
  // No thread runs the loop here: the cleaning and the fresh values checked below are the work of
  // create itself.
  auto s = Server::create(o, kub::renderer::make_fallback_volume(), &why);
  ASSERT_TRUE(s) << why;
  EXPECT_NE(log.get().find("left behind"), std::string::npos);
  // The data board is removed and not made anew, since it belongs to a transfer.
  EXPECT_FALSE(shm_exists(shm_name("KUB_IPC_DB", board)));
  const int fd = shm_open(shm_name("KUB_IPC_BB", board).c_str(), O_RDONLY, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 256);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  close(fd);
  RawClient c(board);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.status(), 0);
  // The server goes first, then any names that remain.
  s.reset();
  remove_boards(board);
}

// ---- the production client against the server ----

TEST_F(Renderer, StartUpDownloadGivesTheRendererVolume) {
  Running r(kub::renderer::make_fallback_volume());
  ASSERT_TRUE(r.server);
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", r.board), 0);
  kub::RawVolumePtr v(KUBipc_ReceiveRawVolumeData());
  ASSERT_TRUE(v) << console();
  EXPECT_EQ(serialized(v.get()), server_volume(*r.server));
  EXPECT_EQ(console(), "");
  // Checked without waiting: when the download call returns, the server must already have released
  // the client and the volume lock.
  EXPECT_FALSE(r.server->connected());
  EXPECT_FALSE(r.server->volume_locked());
  EXPECT_EQ(KUBipc_IsServerFree(), 1);
  EXPECT_FALSE(shm_exists(shm_name("KUB_IPC_DB", r.board))); // released on 233
  // One notification for connecting and one for disconnecting.
  EXPECT_TRUE(eventually([&] { return r.observer.connections.load() == 2; }));
}

TEST_F(Renderer, SendVolumeReplacesItAndRefitsCursorAndBox) {
  Running r(kub::renderer::make_fallback_volume());
  ASSERT_TRUE(r.server);
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", r.board), 0);
  // Small, unequal sides make a mix-up of axes visible: the box must come back as 5, 4, 3, and the
  // cursor's x as 2, the middle of indexes 0 to 4.
  auto v = make_volume(5, 4, 3, 2, KUB_VOXEL_UNIT_SINT16, 1);
  EXPECT_EQ(KUBipc_SendRawVolumeData(v.get()), 0);
  EXPECT_EQ(server_volume(*r.server), serialized(v.get()));
  int32_t o[3], s[3];
  r.server->box(o, s);
  EXPECT_EQ(s[0], 5);
  EXPECT_EQ(s[2], 3);
  kub::BroadcastInfoPtr info(KUBipc_NewBroadcastInfo());
  ASSERT_EQ(KUBipc_GetBroadcastInfo(info.get()), 0);
  EXPECT_EQ(info->box_voi.size->y, 4);
  EXPECT_EQ(info->cursor_position.x, 2.0f);
  EXPECT_FALSE(shm_exists(shm_name("KUB_IPC_DB", r.board)));
  EXPECT_TRUE(eventually([&] { return r.observer.volumes.load() == 1; }));
}

TEST_F(Renderer, ChannelsOfEveryUnitAreAppended) {
  Running r(make_volume(4, 3, 2, 1, KUB_VOXEL_UNIT_SINT16, 0));
  ASSERT_TRUE(r.server);
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", r.board), 0);
  // The volume starts with one channel, so unit u lands at index u + 1 and makes the count u + 2.
  // After unit 7 there are nine channels of mixed units.
  for (int32_t unit = 0; unit <= 7; ++unit) {
    SCOPED_TRACE(unit);
    // Two channels are built and the second is sent, which shows that the chosen index travels and
    // not simply the first channel.
    auto ch = make_volume(4, 3, 2, 2, unit, unit + 3);
    ch->voxel_type[1] = unit == KUB_VOXEL_UNIT_UINT32 ? KUB_VOXEL_TYPE_RGBA : 0;
    ASSERT_EQ(KUBipc_SendSingleChannelOfRawVolumeData(ch.get(), 1), 0) << console();
    r.server->with_volume([&](const KubRawVolumeData* v) {
      // An ASSERT inside a lambda leaves just the lambda, but that is enough to keep the accesses
      // at unit + 1 within the channels that exist.
      ASSERT_EQ(v->matrix_size->c, unit + 2);
      EXPECT_EQ(v->voxel_unit[unit + 1], unit);
      EXPECT_EQ(v->voxel_type[unit + 1], ch->voxel_type[1]);
      // 24 is the voxel count, 4 x 3 x 2.
      EXPECT_EQ(std::memcmp(v->data[unit + 1], ch->data[1], 24 * static_cast<size_t>(KUB_GetBytesOfVoxelUnit(unit))),
                0);
    });
  }
  // What comes back is the grown volume.
  kub::RawVolumePtr back(KUBipc_ReceiveRawVolumeData());
  ASSERT_TRUE(back);
  EXPECT_EQ(serialized(back.get()), server_volume(*r.server));
}

TEST_F(Renderer, ChannelOfAnotherMatrixIsRefused) {
  Running r(make_volume(4, 3, 2, 1, KUB_VOXEL_UNIT_SINT16, 0));
  ASSERT_TRUE(r.server);
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", r.board), 0);
  // The call below is meant to fail, and fewer polls bring the client's failure sooner.
  KUBipc_SetPollCount(20000);
  const auto before = server_volume(*r.server);
  // Differs from the server's matrix in x alone, 3 against 4.
  auto ch = make_volume(3, 3, 2, 1, KUB_VOXEL_UNIT_SINT16, 2);
  EXPECT_EQ(KUBipc_SendSingleChannelOfRawVolumeData(ch.get(), 0), -1);
  EXPECT_EQ(server_volume(*r.server), before);
  EXPECT_NE(r.log.get().find("does not fit the volume"), std::string::npos);
  EXPECT_FALSE(r.server->connected());
}

TEST_F(Renderer, SameRequestTwiceInARowIsHandledTwiceAndOnlyTwice) {
  Running r(make_volume(4, 3, 2, 1, KUB_VOXEL_UNIT_SINT16, 0));
  ASSERT_TRUE(r.server);
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", r.board), 0);
  auto ch = make_volume(4, 3, 2, 1, KUB_VOXEL_UNIT_UINT8, 5);
  ASSERT_EQ(KUBipc_SendSingleChannelOfRawVolumeData(ch.get(), 0), 0);
  ASSERT_EQ(KUBipc_SendSingleChannelOfRawVolumeData(ch.get(), 0), 0);
  // One original channel plus two identical appends. Taking the second for a repeat would leave 2,
  // and handling a rewritten request again would give more than 3.
  r.server->with_volume([](const KubRawVolumeData* v) { EXPECT_EQ(v->matrix_size->c, 3); });

  auto v = make_volume(2, 2, 2, 1, KUB_VOXEL_UNIT_SINT16, 6);
  EXPECT_EQ(KUBipc_SendRawVolumeData(v.get()), 0);
  EXPECT_EQ(KUBipc_SendRawVolumeData(v.get()), 0);
  // Two appended channels and two whole volumes: an append counts as a volume change as well.
  EXPECT_TRUE(eventually([&] { return r.observer.volumes.load() == 4; }));

  int32_t id = -1;
  auto g = make_group(1);
  ASSERT_EQ(KUBipc_TransferObjectGroup(g.get(), &id), 0);
  EXPECT_EQ(KUBipc_RemoveObjectGroup(id), 0);
  // Removing an id that is already gone is answered like a first removal.
  EXPECT_EQ(KUBipc_RemoveObjectGroup(id), 0);
  EXPECT_TRUE(r.server->object_group_ids().empty());
}

TEST_F(Renderer, ObjectGroupsAreCreatedReplacedAndRemoved) {
  Running r(kub::renderer::make_fallback_volume());
  ASSERT_TRUE(r.server);
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", r.board), 0);
  kub::ObjectGroupPtr empty(KUB_NewObjectGroup(8));
  int32_t a = -1, b = -1;
  ASSERT_EQ(KUBipc_TransferObjectGroup(empty.get(), &a), 0);
  ASSERT_EQ(KUBipc_TransferObjectGroup(empty.get(), &b), 0);
  // New groups get ids from 0 upward.
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  auto g = make_group(2);
  ASSERT_EQ(KUBipc_UpdateObjectGroup(g.get(), a), 0);
  std::vector<uint8_t> held;
  EXPECT_TRUE(r.server->with_object_group(a, [&](const KubObjectGroup& h) { held = serialized(h); }));
  EXPECT_EQ(held, serialized(*g));
  // An empty group clears what the id showed.
  ASSERT_EQ(KUBipc_UpdateObjectGroup(empty.get(), a), 0);
  // The id remains with no objects in it, unlike removal, which takes the id out of the list.
  r.server->with_object_group(a, [](const KubObjectGroup& h) { EXPECT_EQ(h.num_objects, 0); });
  EXPECT_EQ(KUBipc_RemoveObjectGroup(a), 0);
  EXPECT_EQ(r.server->object_group_ids(), std::vector<int32_t>{1});
  // Two creations, two updates and one removal make five.
  EXPECT_TRUE(eventually([&] { return r.observer.groups.load() >= 5; }));
  EXPECT_FALSE(shm_exists(shm_name("KUB_IPC_DB", r.board)));
}

TEST_F(Renderer, CursorBoxAndVoxelSizeRequests) {
  Running r(kub::renderer::make_fallback_volume());
  ASSERT_TRUE(r.server);
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", r.board), 0);
  const KubVector3D c{3.5f, 4.25f, 1.0f};
  ASSERT_EQ(KUBipc_SendCursorPosition(&c), 0);
  EXPECT_EQ(r.server->cursor().y, 4.25f);
  KubIntVector3D o{1, 2, 3};
  KubIntSize3D s{4, 5, 2};
  const KubIntBox3D box{&o, &s};
  ASSERT_EQ(KUBipc_SendBoxVOI(&box), 0);
  ASSERT_EQ(KUBipc_SendVoxelSize(2.5f), 0);
  EXPECT_TRUE(eventually([&] { return r.server->voxel_size() == 2.5f; }));
  kub::BroadcastInfoPtr info(KUBipc_NewBroadcastInfo());
  ASSERT_EQ(KUBipc_GetBroadcastInfo(info.get()), 0);
  EXPECT_EQ(info->cursor_position.x, 3.5f);
  EXPECT_EQ(info->box_voi.origin->z, 3);
  EXPECT_EQ(info->box_voi.size->y, 5);
  // The window publishes user moves through the setters.
  const float u[3] = {0, 0.6f, 0.8f}, v[3] = {1, 0, 0};
  // The vectors are perpendicular and of unit length (0.36 + 0.64 = 1), with differing components
  // so that a shifted slot would be noticed.
  r.server->set_oblique_plane(u, v);
  r.server->set_cursor({7, 8, 2});
  ASSERT_EQ(KUBipc_GetBroadcastInfo(info.get()), 0);
  EXPECT_EQ(info->cursor_position.y, 8.0f);
  // u fills view_values 3 to 5 and v fills 6 to 8, so slots 4 and 5 hold u's 0.6 and 0.8, and slot
  // 6 holds v's first component.
  EXPECT_EQ(info->view_values[4], 0.6f);
  EXPECT_EQ(info->view_values[5], 0.8f);
  EXPECT_EQ(info->view_values[6], 1.0f);
  EXPECT_TRUE(eventually([&] { return r.observer.sizes.load() == 1; }));
  EXPECT_EQ(r.observer.cursors.load(), 1); // the setters notify no one: the window made the move
  EXPECT_EQ(r.observer.boxes.load(), 1);
  // One verbose line per request answered.
  EXPECT_NE(r.log.get().find("464 cursor position"), std::string::npos);
}

// A cursor request with a coordinate that is not a number is answered and ignored: the cursor, the
// broadcast board and the observers keep the last finite position, and the next request is served.
TEST_F(Renderer, NonFiniteCursorRequestIsAnsweredAndIgnored) {
  Running r(kub::renderer::make_fallback_volume());
  ASSERT_TRUE(r.server);
  RawClient c(r.board);
  ASSERT_TRUE(c.ok());
  // The request body is made of 32-bit words, so a float travels as its bit pattern: 1.0f is
  // 0x3f800000.
  const auto bits = [](float f) {
    int32_t w;
    std::memcpy(&w, &f, 4);
    return w;
  };
  const auto board_cursor = [&c](int k) { // three floats at byte 72 of the broadcast board
    float v;
    std::memcpy(&v, c.broadcast_board() + 72 + 4 * k, 4);
    return v;
  };
  // Goes into the client ID, so each send is a new request even if its coordinates repeat.
  int sent = 0;
  const auto send = [&](float x, float y, float z) {
    // Cleared first, so the 22 and 464 awaited below must belong to this request.
    c.clear_messages();
    c.request(464, "cursor " + std::to_string(sent++), {bits(x), bits(y), bits(z)});
    return eventually([&] { return c.message() == 22 && c.accepted() == 464; });
  };
  ASSERT_TRUE(send(1.0f, 2.0f, 3.0f));
  // The first notification has to be in before the bad requests start, otherwise the count at the
  // end could not be assigned to them.
  ASSERT_TRUE(eventually([&] { return r.observer.cursors.load() == 1; }));
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float x, y, z;
  };
  // One bad coordinate per axis, with finite values beside it that differ from the stored 1, 2, 3.
  // Taking over just the finite part would therefore also fail the test.
  const Case cases[] = {{"NaN x", nan, 2.5f, 1.0f}, {"infinite y", 0.5f, inf, 1.0f}, {"minus infinite z", 0.5f, 1.0f, -inf}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(send(k.x, k.y, k.z));
    const KubVector3D now = r.server->cursor();
    EXPECT_EQ(now.x, 1.0f);
    EXPECT_EQ(now.y, 2.0f);
    EXPECT_EQ(now.z, 3.0f);
    EXPECT_EQ(board_cursor(0), 1.0f);
    EXPECT_EQ(board_cursor(1), 2.0f);
    EXPECT_EQ(board_cursor(2), 3.0f);
  }
  EXPECT_NE(r.log.get().find("not a finite position, ignored"), std::string::npos) << r.log.get();
  // Served on: the next finite position is taken.
  ASSERT_TRUE(send(4.0f, 5.0f, 0.5f));
  EXPECT_EQ(r.server->cursor().y, 5.0f);
  EXPECT_EQ(board_cursor(1), 5.0f);
  EXPECT_TRUE(eventually([&] { return r.observer.cursors.load() == 2; }));
  // The first and the last position count. Had the three ignored ones been reported too, the total
  // would be 5.
  EXPECT_EQ(r.observer.cursors.load(), 2); // none for the ignored requests
}

// ---- the server against a client written from the layouts ----

TEST_F(Renderer, RawClientDownloadFindsTheLayoutOfTheLink) {
  Running r(make_volume(5, 4, 3, 2, KUB_VOXEL_UNIT_UINT16, 3));
  ASSERT_TRUE(r.server);
  RawClient c(r.board);
  ASSERT_TRUE(c.ok());
  // The whole download by hand: 211 connects, 234 locks the volume, 221 has it written to the data
  // board, 233 releases that board, 235 unlocks and 212 disconnects. The test waits for the answer
  // to each step before sending the next, because a new request overwrites the previous one on the
  // board.
  c.request(211, "raw client");
  ASSERT_TRUE(eventually([&] { return c.status() == 1; }));
  // The broadcast board shows the connected client's ID from byte 8, ended by a zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.broadcast_board() + 8)), "raw client");
  c.request(234, "raw client");
  ASSERT_TRUE(eventually([&] { return c.message() == 22 && c.accepted() == 234; }));
  c.request(221, "raw client");
  ASSERT_TRUE(eventually([&] { return c.message() == 55; }));
  const auto board = c.read_data_board();
  // x y z c, units, types, voxels: 16 + 2·8 + 2 channels of 60 two-byte voxels.
  ASSERT_EQ(board.size(), 16u + 16 + 2 * 60 * 2);
  EXPECT_EQ(rd(board.data()), 5);
  EXPECT_EQ(rd(board.data() + 4), 4);
  EXPECT_EQ(rd(board.data() + 8), 3);
  EXPECT_EQ(rd(board.data() + 12), 2);
  EXPECT_EQ(rd(board.data() + 16), KUB_VOXEL_UNIT_UINT16);
  // The two units are at bytes 16 and 20, the two types at 24 and 28.
  EXPECT_EQ(rd(board.data() + 24), 0);
  r.server->with_volume([&](const KubRawVolumeData* v) {
    // Voxels start at 16 + 8 + 8 = 32. A channel takes 120 bytes, so the second starts at 152.
    EXPECT_EQ(std::memcmp(board.data() + 32, v->data[0], 120), 0);
    EXPECT_EQ(std::memcmp(board.data() + 152, v->data[1], 120), 0);
  });
  c.request(233, "raw client");
  ASSERT_TRUE(eventually([&] { return c.accepted() == 233; }));
  EXPECT_FALSE(shm_exists(shm_name("KUB_IPC_DB", r.board)));
  c.request(235, "raw client");
  ASSERT_TRUE(eventually([&] { return c.accepted() == 235; }));
  c.request(212, "raw client");
  ASSERT_TRUE(eventually([&] { return c.status() == 0; }));
  // Cursor, box and oblique plane at their offsets.
  r.server->set_cursor({1.5f, 2.5f, 0.5f});
  const int32_t o[3] = {1, 1, 0}, sz[3] = {3, 2, 1};
  r.server->set_box(o, sz);
  const uint8_t* b = c.broadcast_board();
  // The cursor starts at byte 72, so y is four bytes further on.
  float cursor_y;
  std::memcpy(&cursor_y, b + 76, 4);
  EXPECT_EQ(cursor_y, 2.5f);
  // The box has its origin at bytes 96, 100 and 104 and its size at 108, 112 and 116.
  EXPECT_EQ(rd(b + 96), 1);
  EXPECT_EQ(rd(b + 108), 3);
  EXPECT_EQ(rd(b + 116), 1);
  // The first vector of the plane starts at byte 180 and the second at 192, so these are u's x and
  // v's y, the ones of an axial plane.
  float u0, v1;
  std::memcpy(&u0, b + 180, 4);
  std::memcpy(&v1, b + 196, 4);
  EXPECT_EQ(u0, 1.0f); // axial until the window says otherwise
  EXPECT_EQ(v1, 1.0f);
}

TEST_F(Renderer, RewrittenRequestIsHandledOnceAndAResentOneAgain) {
  Running r(kub::renderer::make_fallback_volume());
  ASSERT_TRUE(r.server);
  RawClient c(r.board);
  ASSERT_TRUE(c.ok());
  // The bit patterns of the three floats.
  const std::vector<int32_t> cursor = {0x3f800000, 0x40000000, 0x40400000}; // 1, 2, 3
  c.request(464, "raw", cursor);
  ASSERT_TRUE(eventually([&] { return c.message() == 22 && c.accepted() == 464; }));
  // Later counts are compared with this one, so the test does not depend on how many requests came
  // before.
  const int64_t once = r.server->requests_handled();
  // A waiting client rewrites its request until it sees the acceptance: nothing more happens.
  for (int i = 0; i < 30; ++i) {
    // Writes the same bytes again while the acceptance is still on the message board, which marks
    // them as a repeat and not a new request.
    c.request(464, "raw", cursor);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  EXPECT_EQ(r.server->requests_handled(), once);
  // The same request sent anew: the board no longer shows its acceptance and the client rewrites it.
  c.clear_messages();
  // Clearing the acceptance is not enough, the request must also be written again. The predicate
  // does so at each poll, as a waiting client would, and still just one more request may be
  // counted.
  EXPECT_TRUE(eventually([&] {
    c.request(464, "raw", cursor);
    return c.message() == 22 && c.accepted() == 464;
  }));
  EXPECT_EQ(r.server->requests_handled(), once + 1);
  // A stale request nobody rewrites is never taken again.
  c.clear_messages();
  // There is no event to wait for when nothing should happen, so the server gets a fixed 30 ms in
  // which a wrong second handling would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(r.server->requests_handled(), once + 1);
  EXPECT_EQ(c.message(), -123);
}

// ---- malformed data and misbehaving clients ----

TEST_F(Renderer, MalformedObjectGroupsAreRefusedAndChangeNothing) {
  Running r(kub::renderer::make_fallback_volume());
  ASSERT_TRUE(r.server);
  RawClient c(r.board);
  ASSERT_TRUE(c.ok());
  auto good = make_group(1);
  const std::vector<uint8_t> bytes = serialized(*good);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  };
  std::vector<Case> cases;
  // Cuts after 1, 8, 15 and so on bytes, so the data ends at many different places: within the
  // count, within an object and between fields.
  for (size_t cut = 1; cut < bytes.size(); cut += 7)
    cases.push_back({"truncated", std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(cut))});
  auto huge = bytes;
  // The object count is the first word of the byte form.
  wr(huge.data(), 0x7fffffff);
  cases.push_back({"huge count", huge});
  auto negative = bytes;
  wr(negative.data(), -3);
  cases.push_back({"negative count", negative});
  auto trailing = bytes;
  trailing.push_back(0);
  cases.push_back({"trailing byte", trailing});
  int32_t round = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c.data_board(k.data);
    c.clear_messages();
    c.request(512, "raw", {100 + round++}); // a new id each time: a new request
    EXPECT_TRUE(eventually([&] { return r.log.get().find("refused") != std::string::npos; }));
    EXPECT_EQ(c.message(), -123);
    EXPECT_TRUE(r.server->object_group_ids().empty());
  }
  // The renderer still serves.
  c.data_board(bytes);
  // The first body word is the group's id, which is why 7 is the id listed afterwards. Message 66
  // confirms a group that was taken.
  c.request(512, "raw", {7});
  EXPECT_TRUE(eventually([&] { return c.message() == 66; }));
  EXPECT_EQ(r.server->object_group_ids(), std::vector<int32_t>{7});
}

// The memory budget: stated at start-up, kept for groups (with what showing them costs) and volumes.
// Beyond it a transfer is refused with a line in the log and a message on the link, the client's wait
// ends at once with that reason, and what the renderer held stays.
TEST_F(Renderer, MemoryBudgetIsStatedAndKept) {
  {
    // In a block of its own, so this server with the default budget is stopped before the next one
    // starts.
    Running r(kub::renderer::make_fallback_volume());
    ASSERT_TRUE(r.server);
    EXPECT_NE(r.log.get().find("memory budget"), std::string::npos);
    EXPECT_NE(r.log.get().find("(half of the machine's"), std::string::npos) << r.log.get();
    // 64 MiB, a lower bound that does not depend on the machine's actual memory.
    EXPECT_GT(r.server->memory_budget(), uint64_t{1} << 26);
  }
  // 8 << 20 is 8388608 bytes, which the log states as 8.0 MB.
  Running r(make_volume(8, 8, 8, 1, KUB_VOXEL_UNIT_SINT16, 1), 10000, uint64_t{8} << 20);
  ASSERT_TRUE(r.server);
  EXPECT_NE(r.log.get().find("zentraview: memory budget 8.0 MB (set)\n"), std::string::npos) << r.log.get();
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", r.board), 0);
  int32_t id = -1;
  auto fits = make_group(100); // 100 solids: some 4 MB to show
  ASSERT_EQ(KUBipc_TransferObjectGroup(fits.get(), &id), 0);
  struct Case {
    const char* name;
    std::function<int32_t()> send;
  };
  auto glyphs = make_group(1000); // 40 MB to show from a 100 kB byte form
  auto big = make_volume(128, 128, 64, 2, KUB_VOXEL_UNIT_SINT16, 2); // 4 MB, 8 MB held and shown
  auto channel = make_volume(8, 8, 8, 1, KUB_VOXEL_UNIT_SINT16, 3);
  const Case cases[] = {
      {"glyph group replacing a group", [&] { return KUBipc_UpdateObjectGroup(glyphs.get(), id); }},
      {"glyph group as a new group",
       [&] {
         int32_t another = -1;
         return KUBipc_TransferObjectGroup(glyphs.get(), &another);
       }},
      {"volume", [&] { return KUBipc_SendRawVolumeData(big.get()); }},
  };
  const std::vector<uint8_t> volume_before = server_volume(*r.server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The search below starts at this position, so a refusal logged for an earlier case cannot
    // satisfy a later one.
    const size_t log_before = r.log.get().size();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.send(), -1);
    // A bound on the time shows that the refusal itself ends the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_NE(std::string(KUBipc_GetLastFailure()).find("memory budget"), std::string::npos)
        << KUBipc_GetLastFailure();
    EXPECT_NE(r.log.get().find("exceeds the memory budget", log_before), std::string::npos) << r.log.get();
    std::vector<uint8_t> held;
    // The group from before must be intact even when the refused transfer was meant to replace it:
    // a refusal comes before anything held is given up.
    EXPECT_TRUE(r.server->with_object_group(id, [&](const KubObjectGroup& h) { held = serialized(h); }));
    EXPECT_EQ(held, serialized(*fits));
    EXPECT_EQ(server_volume(*r.server), volume_before);
  }
  // Within the budget everything still goes.
  EXPECT_EQ(KUBipc_SendSingleChannelOfRawVolumeData(channel.get(), 0), 0);
  EXPECT_EQ(KUBipc_UpdateObjectGroup(make_group(2).get(), id), 0);
}

// A data board another user could have written is not taken.
TEST_F(Renderer, DataBoardsOpenToOthersOrOfAnotherUserAreRefused) {
  Running r(kub::renderer::make_fallback_volume());
  ASSERT_TRUE(r.server);
  RawClient c(r.board);
  ASSERT_TRUE(c.ok());
  const std::vector<uint8_t> bytes = serialized(*make_group(1));
  struct Case {
    const char* name;
    mode_t mode;
    bool other_owner;
    const char* reason;
  } const cases[] = {{"mode 0644", 0644, false, "is open to other users (mode 0644)"},
                     {"another user", 0600, true, "belongs to user 65534"}};
  int32_t round = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Changing a board's owner needs root, so without it this case is skipped and the mode case
    // still runs.
    if (k.other_owner && geteuid() != 0)
      continue; // only root can hand a board to another user
    c.data_board(bytes);
    const int fd = shm_open(shm_name("KUB_IPC_DB", r.board).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    // Set on the open board after writing, so the mode is exactly the one under test whatever the
    // process's umask.
    ASSERT_EQ(fchmod(fd, k.mode), 0);
    if (k.other_owner) {
      ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    }
    close(fd);
    c.clear_messages();
    // Ids 10 and 11, so the second case is a new request and not a repeat of the first.
    c.request(512, "raw", {10 + round++});
    EXPECT_TRUE(eventually([&] { return r.log.get().find(k.reason) != std::string::npos; })) << r.log.get();
    EXPECT_EQ(c.message(), -123);
    EXPECT_TRUE(r.server->object_group_ids().empty());
  }
  // The same bytes and kind of request with a properly written board are taken, so the refusals
  // above were about mode and owner, not content.
  c.data_board(bytes);
  c.request(512, "raw", {7});
  EXPECT_TRUE(eventually([&] { return c.message() == 66; }));
}

TEST_F(Renderer, TruncatedDataBoardsTakeBackTheAcceptance) {
  Running r(make_volume(4, 3, 2, 1, KUB_VOXEL_UNIT_SINT16, 0));
  ASSERT_TRUE(r.server);
  RawClient c(r.board);
  ASSERT_TRUE(c.ok());
  const auto before = server_volume(*r.server);
  // The temporary volume lives until the end of this statement, long enough for its bytes to be
  // copied out.
  auto whole = serialized(make_volume(4, 3, 2, 2, KUB_VOXEL_UNIT_SINT16, 9).get());
  auto one = make_volume(4, 3, 2, 1, KUB_VOXEL_UNIT_SINT16, 9);
  // A single channel has a byte form of its own, sized and written by its own pair of functions,
  // and request 236 expects that form.
  std::vector<uint8_t> channel(KUB_GetSerializedSizeOfSingleChannel(one.get(), 0));
  KUB_SerializeSingleChannel(one.get(), 0, channel.data());
  struct Case {
    const char* name;
    int32_t type;
    std::vector<uint8_t> data;
  } const cases[] = {
      {"volume short by one", 222, std::vector<uint8_t>(whole.begin(), whole.end() - 1)},
      {"volume header only", 222, std::vector<uint8_t>(whole.begin(), whole.begin() + 16)},
      {"channel short by one", 236, std::vector<uint8_t>(channel.begin(), channel.end() - 1)},
      {"channel header cut", 236, std::vector<uint8_t>(channel.begin(), channel.begin() + 12)},
      // The data board holds exactly one form: bytes after it mean the sender and the renderer
      // disagree on the form, so nothing of it is taken.
      {"volume with a trailing byte", 222, [&] { auto b = whole; b.push_back(0); return b; }()},
      {"channel with trailing bytes", 236, [&] { auto b = channel; b.resize(b.size() + 8, 0); return b; }()},
  };
  std::string id = "a";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c.data_board(k.data);
    c.clear_messages();
    id += "a"; // a new request each time
    c.request(k.type, id);
    // The acceptance may appear and be withdrawn between two polls, so a message already back at
    // -123 is fine too.
    EXPECT_TRUE(eventually([&] { return c.message() == 22 && c.accepted() == k.type; }, 1000) || c.message() == -123);
    // What counts is the end state: message and acceptance both withdrawn, so the client cannot
    // take its transfer for accepted.
    EXPECT_TRUE(eventually([&] { return c.message() == -123 && c.accepted() == -123; }));
    // Leaves time for a late 66 to appear before checking that it did not.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(c.message(), 66);
    EXPECT_EQ(server_volume(*r.server), before);
  }
  // Then a sound transfer from our client.
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", r.board), 0);
  EXPECT_EQ(KUBipc_SendSingleChannelOfRawVolumeData(one.get(), 0), 0);
  // The original channel plus the one just sent: none of the refused channels was added.
  r.server->with_volume([](const KubRawVolumeData* v) { EXPECT_EQ(v->matrix_size->c, 2); });
}

TEST_F(Renderer, RequestsOfAnotherClientAreRefusedWhileOneIsConnected) {
  Running r(kub::renderer::make_fallback_volume());
  ASSERT_TRUE(r.server);
  RawClient c(r.board);
  ASSERT_TRUE(c.ok());
  c.request(211, "first");
  ASSERT_TRUE(eventually([&] { return c.status() == 1; }));
  EXPECT_EQ(r.server->client_id(), "first");
  // While a client is connected the server compares IDs, and a request under another ID changes
  // nothing.
  c.request(511, "second");
  EXPECT_TRUE(eventually([&] { return r.log.get().find("refused: connected to \"first\"") != std::string::npos; }));
  EXPECT_TRUE(r.server->object_group_ids().empty());
  c.request(212, "second");
  // A fixed wait, since a disconnect that is ignored gives no sign.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(r.server->connected());
  // The same request under the connected client's ID does free the server.
  c.request(212, "first");
  EXPECT_TRUE(eventually([&] { return c.status() == 0; }));
}

TEST_F(Renderer, ClientThatDiesConnectedIsDroppedForTheNextOne) {
  // A client timeout of 200 ms in place of the default 10 seconds, so the drop falls well within
  // the waiting time of eventually.
  Running r(kub::renderer::make_fallback_volume(), 200);
  ASSERT_TRUE(r.server);
  {
    RawClient ghost(r.board);
    ASSERT_TRUE(ghost.ok());
    // Dies right after connecting, with the same ID as the next client and an all-zero body.
    ghost.request(211, "Ryx:v2.0");
    ASSERT_TRUE(eventually([&] { return ghost.status() == 1; }));
  }
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", r.board), 0);
  // The ID cannot tell the dead client from the new one, as they are equal, so it is the timeout
  // that must end the old connection.
  EXPECT_TRUE(eventually([&] { return !r.server->connected(); }));
  EXPECT_NE(r.log.get().find("connection dropped"), std::string::npos);
  kub::RawVolumePtr v(KUBipc_ReceiveRawVolumeData());
  EXPECT_TRUE(v) << console();
}

TEST_F(Renderer, ClientThatDiesMidTransferLeavesTheRendererServing) {
  Running r(kub::renderer::make_fallback_volume(), 200);
  ASSERT_TRUE(r.server);
  {
    RawClient ghost(r.board);
    ASSERT_TRUE(ghost.ok());
    ghost.request(211, "ghost");
    ASSERT_TRUE(eventually([&] { return ghost.status() == 1; }));
    // Takes the volume lock, so the server has to give up the lock as well as the connection.
    ghost.request(234, "ghost");
    ASSERT_TRUE(eventually([&] { return ghost.accepted() == 234; }));
    ghost.request(221, "ghost");
    ASSERT_TRUE(eventually([&] { return ghost.message() == 55; }));
  } // gone without 233, 235, 212
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", r.board), 0);
  ASSERT_TRUE(eventually([&] { return KUBipc_IsServerFree() == 1; }));
  // Dropping the client released its lock too; otherwise the volume could not be replaced any
  // more.
  EXPECT_FALSE(r.server->volume_locked());
  kub::RawVolumePtr v(KUBipc_ReceiveRawVolumeData());
  ASSERT_TRUE(v) << console();
  EXPECT_EQ(serialized(v.get()), server_volume(*r.server));
  auto g = make_group(1);
  int32_t id = -1;
  EXPECT_EQ(KUBipc_TransferObjectGroup(g.get(), &id), 0);
}

TEST_F(Renderer, VolumeCannotBeSetWhileAClientHoldsTheLock) {
  Running r(kub::renderer::make_fallback_volume());
  ASSERT_TRUE(r.server);
  RawClient c(r.board);
  ASSERT_TRUE(c.ok());
  c.request(211, "x");
  ASSERT_TRUE(eventually([&] { return c.status() == 1; }));
  c.request(234, "x");
  ASSERT_TRUE(eventually([&] { return r.server->volume_locked(); }));
  // set_volume returns false and the lock holder's volume stays in place.
  EXPECT_FALSE(r.server->set_volume(make_volume(2, 2, 2, 1, 3, 1)));
  c.request(235, "x");
  ASSERT_TRUE(eventually([&] { return !r.server->volume_locked(); }));
  // The client is still connected here, having sent 235 but not 212: the lock is what blocks
  // set_volume, not the connection.
  EXPECT_TRUE(r.server->set_volume(make_volume(2, 2, 2, 1, 3, 1)));
}

// ---- zentraview as its own process ----

#ifdef KUB_ZENTRAVIEW_PATH
pid_t spawn_zentraview(int32_t board, const std::vector<std::string>& extra = {}, char** env = environ) {
  // argv just points into these strings, so the vector must be complete before the pointers are
  // taken and must live until the spawn.
  std::vector<std::string> args = {KUB_ZENTRAVIEW_PATH, "--board", std::to_string(board), "--headless"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  // posix_spawn finds the end of the arguments by this null.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Sends the child's standard error to /dev/null, which keeps its messages out of the test
  // output.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // A failed spawn gives -1, which callers detect by checking for a pid above 0 and which Child
  // takes as nothing to kill.
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), env) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A spawned renderer that is killed and reaped on every way out of a test, a failed assertion too.
class Child {
public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      // SIGKILL cannot be caught, so the waitpid that follows is sure to end, and it leaves no
      // zombie behind.
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  // Two copies would both signal and reap one pid.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // Exit code (128 + signal when killed); -1 after 5 s (then killed). Reaped either way.
  int wait_exit(int ms = 5000);

private:
  pid_t pid_;
};


// Polls with WNOHANG so that a hanging child cannot hang the test. Call it once per child, as pid_
// no longer names the process afterwards.
int Child::wait_exit(int ms) {
  int status = 0;
  for (int i = 0; i < ms; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Cleared as soon as the child is reaped, because the system may give the number to another
      // process and the destructor must not signal that one.
      pid_ = -1;
      // A child ended by SIGKILL, signal 9, gives 137, so it cannot be mistaken for the exit codes
      // 0 and 1 used in the tests.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

TEST_F(Renderer, ZentraviewServesAnotherProcessAndCleansUpOnSignals) {
  // mkdtemp writes the final name over the X characters, so this must be an array and not a string
  // literal.
  char dir[] = "/tmp/kub_zentraview_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/small.raw";
  auto small = make_volume(6, 5, 4, 3, KUB_VOXEL_UNIT_SINT16, 8);
  ASSERT_EQ(write_raw_volume_file(small.get(), file.c_str()), 0);
  struct Case {
    int sig;
    std::vector<std::string> args;
    int32_t channels; // of the volume it starts with
  } const cases[] = {
      {SIGTERM, {file}, 3}, {SIGINT, {"--verbose"}, 31}, // the built-in phantom: 1 b=0 and 30 DWI channels
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    const int32_t board = next_board();
    Child renderer(spawn_zentraview(board, c.args));
    ASSERT_GT(renderer.pid(), 0);
    // Connecting fails until the new process has made its boards, so it is tried repeatedly, with
    // ten seconds allowed for start-up.
    ASSERT_TRUE(eventually([&] { return KUBipc_InitializeClient("Ryx:v2.0", board) == 0; }, 10000));
    kub::RawVolumePtr v(KUBipc_ReceiveRawVolumeData());
    ASSERT_TRUE(v) << console();
    EXPECT_EQ(v->matrix_size->c, c.channels);
    // Only this case starts from a file whose content the test knows.
    if (c.sig == SIGTERM) {
      EXPECT_EQ(serialized(v.get()), serialized(small.get()));
    }
    // Built from the matrix just received, so the channel fits both the file's volume and the
    // built-in one.
    auto ch = make_volume(v->matrix_size->x, v->matrix_size->y, v->matrix_size->z, 1, KUB_VOXEL_UNIT_FLOAT32, 4);
    EXPECT_EQ(KUBipc_SendSingleChannelOfRawVolumeData(ch.get(), 0), 0);
    auto g = make_group(2);
    int32_t id = -1;
    EXPECT_EQ(KUBipc_TransferObjectGroup(g.get(), &id), 0);
    EXPECT_EQ(id, 0);
    kub::RawVolumePtr back(KUBipc_ReceiveRawVolumeData());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->matrix_size->c, c.channels + 1);

    // A second renderer on the same number refuses to start.
    Child second(spawn_zentraview(board));
    ASSERT_GT(second.pid(), 0);
    // The refusal shows as exit code 1, while the first renderer keeps its boards.
    EXPECT_EQ(second.wait_exit(), 1);

    KUBipc_CloseClient();
    kill(renderer.pid(), c.sig);
    // 0 means that the program handled the signal and ended normally; dying of it would give 128
    // plus the signal number.
    EXPECT_EQ(renderer.wait_exit(), 0);
    // Has to come before remove_boards, which would unlink leftovers itself.
    for (const char* b : k_bases)
      EXPECT_FALSE(shm_exists(shm_name(b, board))) << b;
    remove_boards(board);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(Renderer, ZentraviewRefusesAFileThatIsNotARawVolume) {
  char dir[] = "/tmp/kub_zentraview_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/not.raw";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("hello\n", f);
  std::fclose(f);
  const int32_t board = next_board();
  Child renderer(spawn_zentraview(board, {file}));
  ASSERT_GT(renderer.pid(), 0);
  EXPECT_EQ(renderer.wait_exit(), 1);
  // A renderer that refuses its file must not leave a board that clients would take for a running
  // one.
  EXPECT_FALSE(shm_exists(shm_name("KUB_IPC_BB", board)));
  std::filesystem::remove_all(dir);
}
// Signals a terminal, a timer or a broken pipe deliver: each ends the renderer within a second with
// its boards removed, except SIGPIPE, which ends nothing (the renderer keeps serving).
TEST_F(Renderer, ZentraviewEndsCleanlyOnEveryStopSignalAndIgnoresSigpipe) {
  struct Case {
    int sig;
    bool stops;
  } const cases[] = {{SIGHUP, true}, {SIGALRM, true}, {SIGQUIT, true}, {SIGPIPE, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    const int32_t board = next_board();
    Child renderer(spawn_zentraview(board));
    ASSERT_GT(renderer.pid(), 0);
    // Also makes sure the program is up and serving before the signal is sent, so that the test is
    // about a running renderer and not one still starting.
    ASSERT_TRUE(eventually([&] { return KUBipc_InitializeClient("Ryx:v2.0", board) == 0; }, 10000));
    KUBipc_CloseClient();
    const auto start = std::chrono::steady_clock::now();
    kill(renderer.pid(), c.sig);
    if (c.stops) {
      // Without handling, SIGHUP, for instance, would end the process and give 128 + 1 = 129.
      EXPECT_EQ(renderer.wait_exit(), 0);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
      for (const char* b : k_bases)
        EXPECT_FALSE(shm_exists(shm_name(b, board))) << b;
    } else {
      // Time enough for a renderer that did not ignore the signal to be gone before the client
      // tries it again.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", board), 0);
      kub::RawVolumePtr v(KUBipc_ReceiveRawVolumeData());
      EXPECT_TRUE(v);
      KUBipc_CloseClient();
      // SIGPIPE left it running, so it is ended here with a signal that does stop it.
      kill(renderer.pid(), SIGTERM);
      EXPECT_EQ(renderer.wait_exit(), 0);
    }
    remove_boards(board);
  }
}

// SIGTERM or SIGINT while the renderer is stuck in a request (a huge group being taken): it still ends
// within a second, its boards removed.
TEST_F(Renderer, ZentraviewObeysAStopSignalWhileBusy) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const int32_t board = next_board();
    // A copy of the environment to extend, which leaves the test process's own unchanged. The
    // pointers are collected after the last push_back, because a growing vector moves its strings.
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e)
      vars.push_back(*e);
    vars.push_back("KUB_ZENTRAVIEW_STALL=464"); // the cursor request takes a minute
    std::vector<char*> env;
    for (std::string& v : vars)
      env.push_back(v.data());
    env.push_back(nullptr);
    Child renderer(spawn_zentraview(board, {}, env.data()));
    ASSERT_GT(renderer.pid(), 0);
    ASSERT_TRUE(eventually([&] { return KUBipc_InitializeClient("Ryx:v2.0", board) == 0; }, 10000));
    KUBipc_SetMessageBodyFloat(0, 1.0f);
    // Sends without waiting for an answer, which would be long in coming here.
    ASSERT_EQ(KUBipc_SendRequest(464, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the renderer is inside the request now
    KUBipc_CloseClient();
    const auto start = std::chrono::steady_clock::now();
    kill(renderer.pid(), sig);
    EXPECT_EQ(renderer.wait_exit(3000), 1); // ended by its watchdog, not by the loop
    // Half a second of leeway over the promised second, for scheduling and the reaping.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    // The boards must be gone on this way out too, although the loop did not get to end by itself.
    for (const char* b : k_bases)
      EXPECT_FALSE(shm_exists(shm_name(b, board))) << b;
    remove_boards(board);
  }
}

// Another process removes one of a running renderer's boards: the renderer notices and stops (exit 1),
// so a second renderer on the number is the only one; the first leaves the second's boards alone.
TEST_F(Renderer, ZentraviewWhoseBoardIsRemovedStopsAndLeavesTheNextOneAlone) {
  // One board that the renderer writes and one that the clients write, to show that it watches
  // over both.
  for (const char* removed : {"KUB_IPC_BB", "KUB_IPC_RB"}) {
    SCOPED_TRACE(removed);
    const int32_t board = next_board();
    Child first(spawn_zentraview(board));
    ASSERT_GT(first.pid(), 0);
    ASSERT_TRUE(eventually([&] { return KUBipc_InitializeClient("Ryx:v2.0", board) == 0; }, 10000));
    KUBipc_CloseClient();
    ASSERT_EQ(shm_unlink(shm_name(removed, board).c_str()), 0);
    // No signal is sent: the renderer has to notice the missing name by itself within two seconds.
    EXPECT_EQ(first.wait_exit(2000), 1);
    Child second(spawn_zentraview(board));
    ASSERT_GT(second.pid(), 0);
    ASSERT_TRUE(eventually([&] { return KUBipc_InitializeClient("Ryx:v2.0", board) == 0; }, 10000));
    // A complete download uses all of the second renderer's boards, so it would fail if the first
    // had removed one of them on its way out.
    kub::RawVolumePtr v(KUBipc_ReceiveRawVolumeData());
    EXPECT_TRUE(v) << console();
    KUBipc_CloseClient();
    kill(second.pid(), SIGTERM);
    EXPECT_EQ(second.wait_exit(), 0);
    remove_boards(board);
  }
}
#endif

} // namespace
