// The link's client against a small renderer written here straight from the board layouts (literal
// offsets and codes, raw POSIX calls), so that a layout mistake shared by our client and our renderer
// cannot hide. The production pair is tested in renderer/test.

#include "link/test/test_board.h"
#include "link/ipc.h"
#include "base/console.h"
#include "testing/boards.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The static counter gives successive calls the indices 0, 1, 2 and so on, which process_board
// turns into board numbers. Tests that loop over cases take a new number per case, so a late reply
// or a leftover object of one case cannot reach the next. The counter has no lock; it is used from
// the test thread, not from the renderer's.
int32_t next_board() {
  static int32_t n = 0;
  return kub_test::process_board(n++);
}

// Builds the POSIX object name, leading slash included: base KUB_IPC_BB and board 7 give
// "/KUB_IPC_BB(0007)". %04d is a minimum width, so 12345 keeps its five digits. Formatted here
// instead of through shm_object_name, so that an error in the client's naming shows up as a board
// that is not found.
std::string shm_name(const char* base, int32_t board) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "/%s(%04d)", base, board);
  return buf;
}

// Assembles a little-endian int32 from single bytes, so p needs no alignment. The top byte is
// widened to unsigned before the shift, because a byte of 0x80 or more shifted by 24 would not fit
// a signed int. Bytes 85 FF FF FF come back as -123.
int32_t rd(const uint8_t* p) {
  return static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
}
// Inverse of rd. Going through uint32_t keeps the shifts of a negative value well defined: -123 is
// 0xFFFFFF85 and is stored as 85 FF FF FF. The four bytes are separate stores, so a concurrent
// reader can see a half-written value; whoever shares the field has to order or re-read it.
void wr(uint8_t* p, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  p[0] = u & 0xff;
  p[1] = (u >> 8) & 0xff;
  p[2] = (u >> 16) & 0xff;
  p[3] = u >> 24;
}
// Takes the bit pattern through memcpy, since reading the int through a float pointer would break
// the aliasing rules. Bytes 00 00 C0 3F give 0x3FC00000, which is 1.5.
float rdf(const uint8_t* p) {
  const int32_t i = rd(p);
  float f;
  std::memcpy(&f, &i, 4);
  return f;
}
void wrf(uint8_t* p, float f) {
  int32_t i;
  std::memcpy(&i, &f, 4);
  wr(p, i);
}

// A board mapped for the whole life of the mini renderer.
struct RawBoard {
  std::string name;
  int fd = -1;
  uint8_t* p = nullptr;
  size_t size = 0;
  // Removes a leftover object of the same name first, because O_EXCL would otherwise refuse to
  // create it. ftruncate fills the new object with zeros, so a fresh broadcast board starts with
  // status 0, a free server. If opening or sizing fails p stays null, while a failed mmap leaves
  // MAP_FAILED; the two have to be told apart from a usable pointer.
  RawBoard(std::string n, size_t s) : name(std::move(n)), size(s) {
    shm_unlink(name.c_str());
    fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(s)) == 0)
      p = static_cast<uint8_t*>(mmap(nullptr, s, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  }
  // Unlinks by name whatever happened before. When a test has already removed the name, the call
  // merely fails and its result is ignored.
  ~RawBoard() {
    if (p && p != MAP_FAILED)
      munmap(p, size);
    if (fd >= 0)
      close(fd);
    shm_unlink(name.c_str());
  }
};

// What the mini renderer saw of one request.
struct Seen {
  int32_t type;
  // Text at offset 8 of the request, cut at the first NUL or after 40 bytes, where the body at
  // offset 48 begins.
  std::string id;
  std::vector<uint8_t> body; // 464 bytes
  std::vector<uint8_t> data; // the data board for 222, 236, 512
};

// Renderer double: answers by the table of the link, handles a request when bytes 0-3 / 8-510 change.
class MiniRenderer {
public:
  // The default of 224 bytes leaves room for the last broadcast field, 13 floats from offset 168
  // up to 220; a test passes less to get a board that is too small. Both message fields start at
  // -123, the value for no message, since the zeros of a new object would read as type 0. The data
  // board gets a name here but no object.
  explicit MiniRenderer(int32_t board, size_t broadcast_size = 224)
      : bb_(shm_name("KUB_IPC_BB", board), broadcast_size),
        mb_(shm_name("KUB_IPC_MB", board), 512),
        rb_(shm_name("KUB_IPC_RB", board), 512),
        db_name_(shm_name("KUB_IPC_DB", board)) {
    wr(mb_.p + 0, -123);
    wr(mb_.p + 40, -123);
  }
  // The thread has to be joined before the members go, because its loop reads rb_ and writes bb_
  // and mb_ through mappings that their destructors remove. The data board is unlinked here as
  // well, for uploads the client never asked to close.
  ~MiniRenderer() {
    stop();
    shm_unlink(db_name_.c_str());
  }
  bool ok() const { return bb_.p && mb_.p && rb_.p && bb_.p != MAP_FAILED; }
  // Takes the present request board as already handled, so bytes that were there before do not
  // count as a request. Call it before the client sends anything, and after the scripting fields
  // are set: the thread reads those without a lock.
  void start() {
    std::memcpy(last_, rb_.p, 512);
    thread_ = std::thread([this] { loop(); });
  }
  // Can be called twice, as tests call it and the destructor does again. The flag is looked at
  // between requests, so one being handled is still answered and recorded, while one written but
  // not yet noticed is dropped.
  void stop() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }
  // Returns a copy made under the lock, so a test may look at the requests while the renderer
  // thread is still adding to them.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> l(m_);
    return seen_;
  }
  std::vector<int32_t> types() {
    std::vector<int32_t> t;
    for (const auto& s : seen())
      t.push_back(s.type);
    return t;
  }
  // Scripting (set before start).
  std::set<int32_t> silent;        // request types never answered
  std::set<int32_t> no_completion; // 222 / 236: accepted, then never completed
  std::vector<uint8_t> upload;     // what 221 puts on the data board
  // Id handed out for the next 511, then counted up: with 9, the first group created gets 9 and
  // the second 10.
  int32_t next_group_id = 5;

  // Direct access to the mapped bytes, for tests that plant a state or a message themselves or
  // check what the client wrote.
  uint8_t* bb() { return bb_.p; }
  uint8_t* mb() { return mb_.p; }
  uint8_t* rb() { return rb_.p; }

private:
  // The accepted type at offset 40 goes first and the message type at offset 0 last, with a fence
  // between them, because the message type is what a client waits for. In the other order it could
  // see 22 together with the accepted type of an earlier reply. Messages that are not acceptances
  // pass -123 for the second field.
  void post(int32_t type, int32_t accepted) {
    wr(mb_.p + 40, accepted);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    wr(mb_.p + 0, type);
  }
  std::vector<uint8_t> read_data_board() { return kub_testing::read_board(db_name_); }
  // Polls the request board, as the link has no other signal for a new request. Changes are judged
  // against the last handled copy, so a request whose compared bytes are identical to the previous
  // one is not noticed.
  void loop() {
    while (!stop_) {
      uint8_t now[512];
      std::atomic_thread_fence(std::memory_order_seq_cst);
      std::memcpy(now, rb_.p, 512);
      // Compares bytes 0 to 3 and 8 to 510 (8 + 503 = 511, one past the last one compared).
      // Changes in bytes 4 to 7 or in byte 511 alone do not make a request.
      if (std::memcmp(now, last_, 4) == 0 && std::memcmp(now + 8, last_ + 8, 503) == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      // The client may still be in the middle of writing. The board has to look the same 300
      // microseconds later; otherwise last_ stays as it was and the next round starts afresh with
      // the newer bytes.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      uint8_t again[512];
      std::memcpy(again, rb_.p, 512);
      if (std::memcmp(now, again, 4) != 0 || std::memcmp(now + 8, again + 8, 503) != 0)
        continue;
      // Remembered before it is handled, so the same bytes do not trigger a second answer. handle
      // works on the private copy, which later writes by the client cannot alter.
      std::memcpy(last_, now, 512);
      handle(now);
    }
  }
  // Records the request and plays the renderer's part in it. The order inside each case matters:
  // state and data are put in place before post, because the client may go on as soon as it sees
  // the message.
  void handle(const uint8_t* r) {
    Seen s{rd(r),
           std::string(reinterpret_cast<const char*>(r + 8), strnlen(reinterpret_cast<const char*>(r + 8), 40)),
           std::vector<uint8_t>(r + 48, r + 512),
           {}};
    const int32_t t = s.type;
    // The request is still recorded, so a test can tell that it was sent, but neither a message
    // nor a state change follows and the client's wait has to run out.
    if (silent.count(t)) {
      record(std::move(s));
      return;
    }
    switch (t) {
    // Connect: the id field is cleared first, so a shorter id leaves no tail of a longer one. At
    // most 32 bytes are copied although s.id can hold 40, and an id of exactly 32 fills the field
    // without a NUL. Status 1 comes after the id, and the acceptance after both.
    case 211:
      std::memset(bb_.p + 8, 0, 32);
      std::memcpy(bb_.p + 8, r + 8, std::min<size_t>(32, s.id.size()));
      wr(bb_.p + 0, 1);
      post(22, t);
      break;
    // Disconnect resets the status but leaves the old id in place, so a client must not judge by
    // the id alone.
    case 212:
      wr(bb_.p + 0, 0);
      post(22, t);
      break;
    // Upload: the volume is on the data board before 55 announces it. This answer is a completion
    // without an acceptance first.
    case 221: {
      kub_testing::write_board(db_name_, upload);
      post(55, -123);
      break;
    }
    // Closes the data board by removing its name, which is what makes a board left by 221
    // disappear.
    case 233:
      shm_unlink(db_name_.c_str());
      post(22, t);
      break;
    // Replace volume and append channel get two messages: 22 at once, then 66 when the data has
    // been read. The 3 ms between them give a client that removes its board right after the
    // acceptance time to do so, which would show in s.data; the board has to stay until the
    // completion.
    case 222:
    case 236:
      post(22, t);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      s.data = read_data_board();
      if (!no_completion.count(t))
        post(66, -123);
      break;
    // The new id is written at offset 48 before 77 is posted, for the client reads it from there
    // once it sees that type.
    case 511:
      wr(mb_.p + 48, next_group_id++);
      post(77, -123);
      break;
    // A group download is answered by the completion alone, without a 22 before it.
    case 512:
      s.data = read_data_board();
      post(66, -123);
      break;
    // Whatever needs no action here, such as lock 234, unlock 235 or cursor 464, is merely
    // accepted.
    default:
      post(22, t);
      break;
    }
    // Recorded after the reply, so a client call can return before its request shows up in seen().
    // Tests therefore stop the renderer, which joins the thread, before they compare the list.
    record(std::move(s));
  }
  void record(Seen s) {
    std::lock_guard<std::mutex> l(m_);
    seen_.push_back(std::move(s));
  }

  RawBoard bb_, mb_, rb_;
  std::string db_name_;
  uint8_t last_[512] = {};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<Seen> seen_;
};

std::mutex g_console_mutex;
std::string g_console;
// Console sink for the tests: appends each piece as it comes, with no separator, so that expected
// texts carry their own line ends.
void capture(const char* text, void*) {
  std::lock_guard<std::mutex> l(g_console_mutex);
  g_console += text;
}

class IpcClient : public ::testing::Test {
protected:
  // The sink is installed before any client call, so messages from initialization are captured
  // too. Tests that expect a wait to fail lower these counts afterwards.
  void SetUp() override {
    g_console.clear();
    kub::set_console_sink(capture, nullptr);
    // Waits that succeed have ample reads for a mini renderer descheduled on a loaded machine; waits
    // that cannot succeed end at the count (or, on a starved machine, the time bound).
    KUBipc_SetPollCount(5000000);
    KUBipc_SetProgramPollCount(5000000);
    KUBipc_SetWaitSeconds(5.0);
    KUBipc_SetBusyRetryLimit(0);
  }
  // Runs after the test body's locals are destroyed, so the client is closed when the renderer's
  // boards are already gone. The sink is taken away last, while the client has nothing more to
  // print into it.
  void TearDown() override {
    KUBipc_SetWaitSeconds(KUBipc_DEFAULT_WAIT_SECONDS);
    KUBipc_CloseClient();
    kub::set_console_sink(nullptr, nullptr);
  }
  static std::string console() {
    std::lock_guard<std::mutex> l(g_console_mutex);
    return g_console;
  }
};

// A volume of 3 x 2 x 2 = 12 voxels per channel. Byte i of channel c is 7c + i + 1, cut to 8 bits:
// channel 0 starts with 1, channel 1 with 8 and channel 2 with 15, so a mix-up of neighbouring
// channels shows. The bytes are a pattern and not meaningful voxel values, hence comparisons are
// made bytewise.
kub::RawVolumePtr make_volume(int32_t channels, int32_t unit = KUB_VOXEL_UNIT_SINT16) {
  const KubIntSize4D size{3, 2, 2, channels};
  std::vector<int32_t> units(static_cast<size_t>(channels), unit), types(static_cast<size_t>(channels), 0);
  kub::RawVolumePtr v(KUB_NewRawVolumeData(&size, units.data(), types.data()));
  for (int32_t c = 0; c < channels; ++c) {
    auto* p = static_cast<uint8_t*>(v->data[c]);
    const size_t n = 12 * static_cast<size_t>(KUB_GetBytesOfVoxelUnit(unit));
    for (size_t i = 0; i < n; ++i)
      p[i] = static_cast<uint8_t>(7 * c + i + 1);
  }
  return v;
}

// Expected bytes from the library's own serializer. Comparisons with it prove that the transfer is
// complete and unaltered, not that the format is right; the single-channel test checks literal
// offsets for that.
std::vector<uint8_t> serialized(const KubRawVolumeData* v) {
  std::vector<uint8_t> b(KUB_GetSerializedSizeOfRawVolumeData(v));
  KUB_SerializeRawVolumeData(v, b.data());
  return b;
}

bool shm_exists(const std::string& name) { return kub_testing::board_exists(name); }

// ---- set-up and names ----

TEST_F(IpcClient, BoardNamesPadToFourDigitsWithoutCutting) {
  struct Case {
    int32_t board;
    const char* bb;
    const char* mb;
    const char* rb;
    const char* db;
  } const cases[] = {
      {0, "KUB_IPC_BB(0000)", "KUB_IPC_MB(0000)", "KUB_IPC_RB(0000)", "KUB_IPC_DB(0000)"},
      {7, "KUB_IPC_BB(0007)", "KUB_IPC_MB(0007)", "KUB_IPC_RB(0007)", "KUB_IPC_DB(0007)"},
      {12345, "KUB_IPC_BB(12345)", "KUB_IPC_MB(12345)", "KUB_IPC_RB(12345)", "KUB_IPC_DB(12345)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    // No renderer on these numbers: the names are formatted all the same.
    EXPECT_EQ(KUBipc_InitializeClient("names", c.board), -1);
    char buf[64];
    EXPECT_STREQ(KUBipc_GetBoardName(KUBipc_BROADCAST_BOARD, buf, sizeof buf), c.bb);
    EXPECT_STREQ(KUBipc_GetBoardName(KUBipc_MESSAGE_BOARD, buf, sizeof buf), c.mb);
    EXPECT_STREQ(KUBipc_GetBoardName(KUBipc_REQUEST_BOARD, buf, sizeof buf), c.rb);
    EXPECT_STREQ(KUBipc_GetBoardName(KUBipc_DATA_BOARD, buf, sizeof buf), c.db);
    // The name takes 16 characters or more plus the NUL, so five bytes cannot hold it: the answer
    // is null and not a shortened name.
    EXPECT_EQ(KUBipc_GetBoardName(KUBipc_DATA_BOARD, buf, 5), nullptr);
  }
}

// The limit is the 32-byte id field of the broadcast board, which needs no NUL: 33 characters are
// refused and 32 accepted. The console is compared before the second call, so the line is known to
// come from the refused one.
TEST_F(IpcClient, ClientIdOfMoreThan32CharactersIsRefused) {
  const int32_t board = next_board();
  MiniRenderer r(board);
  ASSERT_TRUE(r.ok());
  const std::string id32(32, 'a');
  EXPECT_EQ(KUBipc_InitializeClient((id32 + "b").c_str(), board), -1);
  EXPECT_EQ(console(), "too long client ID\n");
  EXPECT_EQ(KUBipc_InitializeClient(id32.c_str(), board), 0);
}

// With no board to open, each call has to return its failure value instead of touching an absent
// mapping. A status or message that cannot be read is reported as -123, which is distinct from the
// 0 of a free server.
TEST_F(IpcClient, WithoutRendererEverythingFails) {
  const int32_t board = next_board();
  EXPECT_EQ(KUBipc_InitializeClient("Ryx:v2.0", board), -1);
  EXPECT_EQ(KUBipc_GetServerStatus(), -123);
  EXPECT_EQ(KUBipc_IsServerFree(), 0);
  EXPECT_EQ(KUBipc_SendRequest(234, 1), -1);
  EXPECT_EQ(KUBipc_SendConnectionRequest(), -1);
  EXPECT_EQ(KUBipc_SendDisconnectionRequest(), -1);
  EXPECT_EQ(KUBipc_WaitForMessage(55), -1);
  EXPECT_EQ(KUBipc_ReadMessage(), -123);
  EXPECT_EQ(KUBipc_ReceiveRawVolumeData(), nullptr);
  EXPECT_NE(console().find("Failed <KUBipc_SendConnectionRequest>. Exit now.\n"), std::string::npos);
}

TEST_F(IpcClient, BoardSmallerThanItsLayoutCountsAsMissing) {
  const int32_t board = next_board();
  MiniRenderer r(board, 200); // a broadcast board of 200 bytes cannot hold offset 168 + 52
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(KUBipc_InitializeClient("Ryx:v2.0", board), -1);
}

// ---- broadcast record and status ----

TEST_F(IpcClient, BroadcastRecordCarriesEveryField) {
  const int32_t board = next_board();
  MiniRenderer r(board);
  ASSERT_TRUE(r.ok());
  uint8_t* b = r.bb();
  wr(b + 0, 1);
  std::memset(b + 8, 'x', 32); // a 32-character ID fills the field with no NUL
  for (int i = 0; i < 4; ++i)
    wr(b + 40 + 4 * i, 100 + i);
  wrf(b + 72, 1.5f);
  wrf(b + 76, 2.5f);
  wrf(b + 80, 3.5f);
  for (int i = 0; i < 3; ++i) {
    wr(b + 96 + 4 * i, 10 + i);
    wr(b + 108 + 4 * i, 20 + i);
  }
  wrf(b + 144, 0.25f);
  wrf(b + 148, 0.75f);
  // The carried byte is signed: 0xFE must arrive as -2 and not as 254.
  b[160] = 0xFE; // -2
  for (int i = 0; i < 13; ++i)
    wrf(b + 168 + 4 * i, static_cast<float>(i) * 0.5f);
  ASSERT_EQ(KUBipc_InitializeClient(std::string(32, 'x').c_str(), board), 0);

  kub::BroadcastInfoPtr info(KUBipc_NewBroadcastInfo());
  ASSERT_TRUE(info);
  // A new record starts at -123, so the 1 seen below has to come from the board.
  EXPECT_EQ(info->server_status, -123);
  ASSERT_EQ(KUBipc_GetBroadcastInfo(info.get()), 0);
  EXPECT_EQ(info->server_status, 1);
  // The field on the board has no terminator, so the record must supply one after the 32
  // characters; otherwise the string would run on into what follows.
  EXPECT_EQ(std::string(info->client_id), std::string(32, 'x'));
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(info->carried_ints[i], 100 + i);
  EXPECT_EQ(info->cursor_position.x, 1.5f);
  EXPECT_EQ(info->cursor_position.y, 2.5f);
  EXPECT_EQ(info->cursor_position.z, 3.5f);
  EXPECT_EQ(info->box_voi.origin->x, 10);
  EXPECT_EQ(info->box_voi.origin->z, 12);
  EXPECT_EQ(info->box_voi.size->x, 20);
  EXPECT_EQ(info->box_voi.size->z, 22);
  EXPECT_EQ(info->carried_pair.x, 0.25f);
  EXPECT_EQ(info->carried_pair.y, 0.75f);
  EXPECT_EQ(info->carried_byte, -2);
  // Oblique axes: values 4-6 (offset 180) and 7-9 (offset 192), 1-based.
  EXPECT_EQ(info->view_values[3], rdf(b + 180));
  EXPECT_EQ(info->view_values[6], rdf(b + 192));
  EXPECT_EQ(info->view_values[12], 6.0f);
  EXPECT_EQ(KUBipc_IsConnectedToMe(), 1);
  EXPECT_EQ(KUBipc_GetBroadcastInfo(nullptr), -1);
  KUBipc_DeleteBroadcastInfo(nullptr);
}

// The ids differ from the client's own by one character more and one less, so a comparison that
// stops at the shorter length would wrongly match. Whether the server is free depends on the
// status alone, whatever the id field holds.
TEST_F(IpcClient, ConnectedToMeComparesAtMost32Characters) {
  const int32_t board = next_board();
  MiniRenderer r(board);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", board), 0);
  struct Case {
    int32_t status;
    const char* id;
    int32_t mine;
  } const cases[] = {{1, "Ryx:v2.0", 1}, {0, "Ryx:v2.0", 0}, {1, "Ryx:v2.01", 0}, {1, "Ryx:v2.", 0}, {1, "other", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    wr(r.bb(), c.status);
    // The whole field is cleared for each case, or "Ryx:v2." would keep the last characters of the
    // longer id before it.
    std::memset(r.bb() + 8, 0, 32);
    std::memcpy(r.bb() + 8, c.id, std::strlen(c.id));
    EXPECT_EQ(KUBipc_IsConnectedToMe(), c.mine);
    EXPECT_EQ(KUBipc_IsServerFree(), c.status == 0 ? 1 : 0);
  }
}

// The client has to see from the broadcast board that the server is taken and give up before
// writing, since a request would overwrite one of the connected client. The renderer is not
// started, so no reply plays a part.
TEST_F(IpcClient, RequestWhileAnotherClientIsConnectedLeavesTheBoardAlone) {
  const int32_t board = next_board();
  MiniRenderer r(board);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", board), 0);
  wr(r.bb(), 1);
  std::memcpy(r.bb() + 8, "someone else", 13);
  // A pattern that no request would produce throughout, so that a write to nearly any place shows
  // in the comparison below.
  std::memset(r.rb(), 0x5A, 512);
  uint8_t before[512];
  std::memcpy(before, r.rb(), 512);
  EXPECT_EQ(KUBipc_SendRequest(234, 1), -1);
  EXPECT_EQ(KUBipc_SendRequest(322, 0), -1);
  EXPECT_EQ(KUBipc_SendConnectionRequest(), -1);
  EXPECT_EQ(KUBipc_SendDisconnectionRequest(), -1);
  EXPECT_EQ(KUBipc_SendVoxelSize(2.0f), -1);
  EXPECT_EQ(std::memcmp(before, r.rb(), 512), 0);
  EXPECT_NE(console().find("Missed <KUBipc_MESSAGE_TYPE_REQUEST_ACCEPTED>\n"), std::string::npos);
}

TEST_F(IpcClient, ConnectTwiceFailsAndDisconnectWhenFreeSucceeds) {
  const int32_t board = next_board();
  MiniRenderer r(board);
  ASSERT_TRUE(r.ok());
  r.start();
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", board), 0);
  EXPECT_EQ(KUBipc_SendDisconnectionRequest(), 0); // free already: nothing written
  EXPECT_EQ(KUBipc_SendConnectionRequest(), 0);
  EXPECT_EQ(KUBipc_IsConnectedToMe(), 1);
  // Connecting again is refused even for the client that holds the connection. The list of types
  // below shows that no second 211 reached the renderer.
  EXPECT_EQ(KUBipc_SendConnectionRequest(), -1);
  EXPECT_EQ(KUBipc_SendDisconnectionRequest(), 0);
  EXPECT_EQ(KUBipc_IsServerFree(), 1);
  r.stop();
  EXPECT_EQ(r.types(), (std::vector<int32_t>{211, 212}));
  EXPECT_EQ(r.seen()[0].id, "Ryx:v2.0");
}

// The renderer thread is not started: the test plants the messages. One poll has to be enough, so
// the client must look at the board before it starts to wait.
TEST_F(IpcClient, MessageAlreadyOnTheBoardEndsTheWaitAtOnce) {
  const int32_t board = next_board();
  MiniRenderer r(board);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", board), 0);
  wr(r.mb() + 48, 4242);
  wr(r.mb(), 77);
  KUBipc_SetPollCount(1);
  EXPECT_EQ(KUBipc_WaitForMessage(77), 0);
  // Body index 0 is the int at offset 48 of the message board, written above.
  EXPECT_EQ(KUBipc_GetMessageBodyInt(0), 4242);
  EXPECT_EQ(KUBipc_WaitForMessage(66), -1);
  // Clearing writes the three fields of the layout.
  EXPECT_EQ(KUBipc_ClearMessageBoard(), 0);
  EXPECT_EQ(rd(r.mb()), -123);
  // The text field is cleared to three spaces with a NUL after them, not to zeros.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.mb() + 8)), "   ");
  EXPECT_EQ(rd(r.mb() + 40), -123);
  // Acceptance is message 22 with the type at offset 40.
  wr(r.mb() + 40, 235);
  wr(r.mb(), 22);
  EXPECT_EQ(KUBipc_IsRequestAccepted(235), 1);
  EXPECT_EQ(KUBipc_IsRequestAccepted(234), 0);
}

// Checks the limits of the bounds test on a 512-byte board: an int at 508 ends exactly at 512 and
// fits, one at 509 would end at 513, and one at 512 lies wholly outside.
TEST_F(IpcClient, PrimitivesStayInsideTheBoard) {
  const int32_t board = next_board();
  MiniRenderer r(board);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", board), 0);
  int32_t v = 0;
  EXPECT_EQ(KUBipc_WriteIntToBoard(KUBipc_REQUEST_BOARD, 508, 99), 0);
  EXPECT_EQ(rd(r.rb() + 508), 99);
  EXPECT_EQ(KUBipc_ReadIntFromBoard(KUBipc_REQUEST_BOARD, 508, &v), 0);
  EXPECT_EQ(v, 99);
  EXPECT_EQ(KUBipc_WriteIntToBoard(KUBipc_REQUEST_BOARD, 509, 1), -1);
  EXPECT_EQ(KUBipc_ReadIntFromBoard(KUBipc_MESSAGE_BOARD, 512, &v), -1);
  EXPECT_EQ(KUBipc_WriteTextToBoard(KUBipc_MESSAGE_BOARD, 8, "hello"), 0);
  char text[8];
  EXPECT_EQ(KUBipc_ReadTextFromBoard(KUBipc_MESSAGE_BOARD, 8, text, sizeof text), 0);
  EXPECT_STREQ(text, "hello");
  // No data board has been created at this point, so even a single byte at offset 0 has nowhere to
  // go.
  EXPECT_EQ(KUBipc_WriteBytesToBoard(KUBipc_DATA_BOARD, 0, "x", 1), -1);
  // The client opened the broadcast board for reading only.
  EXPECT_EQ(KUBipc_WriteIntToBoard(KUBipc_BROADCAST_BOARD, 0, 1), -1);
}

// ---- sequences against the double ----

TEST_F(IpcClient, ReceiveRunsTheStartUpSequence) {
  const int32_t board = next_board();
  MiniRenderer r(board);
  ASSERT_TRUE(r.ok());
  auto v = make_volume(3);
  r.upload = serialized(v.get());
  r.start();
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", board), 0);
  // A value that differs from the count set in SetUp, so that the check after the call can tell
  // which of the two counts is in force.
  KUBipc_SetProgramPollCount(20001);
  kub::RawVolumePtr got(KUBipc_ReceiveRawVolumeData());
  EXPECT_EQ(KUBipc_GetPollCount(), 20001); // the sequence sets the program's count first
  ASSERT_TRUE(got);
  EXPECT_EQ(serialized(got.get()), r.upload);
  r.stop();
  // Connect, lock, upload, close the data board, unlock, disconnect. The data board is closed
  // after the client has its copy, and the lock is held across the whole transfer.
  EXPECT_EQ(r.types(), (std::vector<int32_t>{211, 234, 221, 233, 235, 212}));
  EXPECT_EQ(console(), "");
}

TEST_F(IpcClient, ReceiveRefusesABoardShorterThanItsHeader) {
  const int32_t board = next_board();
  MiniRenderer r(board);
  ASSERT_TRUE(r.ok());
  auto v = make_volume(2);
  r.upload = serialized(v.get());
  // One byte short of what the header's sizes add up to. The client has to compare the board's
  // size with the header before copying, or it would read past the end.
  r.upload.resize(r.upload.size() - 1);
  r.start();
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", board), 0);
  EXPECT_EQ(KUBipc_ReceiveRawVolumeData(), nullptr);
  KUBipc_SetPollCount(20000);
  EXPECT_NE(console().find("Failed <KUBipc_DownloadRawVolumeData>. Exit now.\n"), std::string::npos);
  r.stop();
  // The failed download comes after connecting, so the sequence still has to disconnect; otherwise
  // the renderer would stay taken.
  EXPECT_EQ(r.types().back(), 212);
}

TEST_F(IpcClient, ReceiveWithMoreThan256ChannelsFails) {
  const int32_t board = next_board();
  MiniRenderer r(board);
  ASSERT_TRUE(r.ok());
  // One channel over the limit of 256, in an otherwise complete and well-formed volume, so the
  // channel count is the sole reason to refuse it.
  auto v = make_volume(257, KUB_VOXEL_UNIT_UINT8);
  r.upload = serialized(v.get());
  r.start();
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", board), 0);
  EXPECT_EQ(KUBipc_ReceiveRawVolumeData(), nullptr);
  KUBipc_SetPollCount(20000);
  EXPECT_NE(console().find("Failed <KUBipc_DownloadRawVolumeData>. Exit now.\n"), std::string::npos);
}

TEST_F(IpcClient, ReceiveKeepsWarningWhileTheUploadMessageDoesNotCome) {
  const int32_t board = next_board();
  MiniRenderer r(board);
  ASSERT_TRUE(r.ok());
  r.silent = {221};
  r.start();
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", board), 0);
  KUBipc_SetBusyRetryLimit(4);
  // The program's count has to be lowered, not the plain poll count, because the receive sequence
  // replaces the latter with it at its start. With a retry limit of 4, three warnings are
  // expected.
  KUBipc_SetProgramPollCount(5000);
  kub::RawVolumePtr got(KUBipc_ReceiveRawVolumeData());
  KUBipc_SetPollCount(20000);
  EXPECT_FALSE(got);
  const std::string c = console();
  size_t warnings = 0;
  // find starts at p and ++p steps one past the match, so each warning is counted once.
  for (size_t p = 0; (p = c.find("<Warning> Server busy. To trying to send upload message\n", p)) != std::string::npos;
       ++p)
    ++warnings;
  EXPECT_EQ(warnings, 3u); // after every further full wait
  EXPECT_NE(c.find("Exit now.\n"), std::string::npos);
  r.stop();
  EXPECT_EQ(r.types().back(), 212);
}

TEST_F(IpcClient, SendVolumeLeavesTheSerializedVolumeAndRemovesTheBoard) {
  const int32_t board = next_board();
  MiniRenderer r(board);
  ASSERT_TRUE(r.ok());
  r.start();
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", board), 0);
  auto v = make_volume(2, KUB_VOXEL_UNIT_FLOAT32);
  EXPECT_EQ(KUBipc_SendRawVolumeData(v.get()), 0);
  r.stop();
  const auto seen = r.seen();
  ASSERT_EQ(seen.size(), 1u);
  // Replacing the volume is a single request; the call does not connect, lock or disconnect by
  // itself.
  EXPECT_EQ(seen[0].type, 222);
  EXPECT_EQ(seen[0].data, serialized(v.get()));
  EXPECT_FALSE(shm_exists(shm_name("KUB_IPC_DB", board)));
}

TEST_F(IpcClient, SendChannelRunsConnectLockUnlockDisconnect) {
  const int32_t board = next_board();
  MiniRenderer r(board);
  ASSERT_TRUE(r.ok());
  r.start();
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", board), 0);
  auto v = make_volume(3, KUB_VOXEL_UNIT_UINT16);
  EXPECT_EQ(KUBipc_SendSingleChannelOfRawVolumeData(v.get(), 2), 0);
  r.stop();
  EXPECT_EQ(r.types(), (std::vector<int32_t>{211, 234, 236, 235, 212}));
  // Index 2 is the 236 in the sequence above; the other requests leave data empty.
  const auto data = r.seen()[2].data;
  // Single-channel form: x y z unit type, then the voxels.
  ASSERT_EQ(data.size(), 20u + 12 * 2);
  EXPECT_EQ(rd(data.data()), 3);
  EXPECT_EQ(rd(data.data() + 4), 2);
  EXPECT_EQ(rd(data.data() + 8), 2);
  EXPECT_EQ(rd(data.data() + 12), KUB_VOXEL_UNIT_UINT16);
  EXPECT_EQ(rd(data.data() + 16), 0);
  // Compared with channel 2, the one asked for; 12 voxels of 2 bytes make 24 bytes. Its first byte
  // is 15, so sending channel 0 by mistake would show at once.
  EXPECT_EQ(std::memcmp(data.data() + 20, v->data[2], 24), 0);
  EXPECT_FALSE(shm_exists(shm_name("KUB_IPC_DB", board)));
}

TEST_F(IpcClient, ObjectGroupTransferUsesTheCreatedId) {
  const int32_t board = next_board();
  MiniRenderer r(board);
  ASSERT_TRUE(r.ok());
  // Different from the default of 5, so the id must have travelled through the message board.
  r.next_group_id = 9;
  r.start();
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", board), 0);
  kub::ObjectGroupPtr g(KUB_NewObjectGroup(2));
  const float c[3] = {1, 2, 3};
  const float rgba[4] = {1, 0, 0, 1};
  ASSERT_GE(KUB_AddObjectToGroup(g.get(), KUB_OBJECT_SPHERE, KUB_NewSphereObject(c, 4.0f), rgba), 0);
  int32_t id = -1;
  EXPECT_EQ(KUBipc_TransferObjectGroup(g.get(), &id), 0);
  EXPECT_EQ(id, 9);
  EXPECT_EQ(KUBipc_UpdateObjectGroup(g.get(), 9), 0);
  EXPECT_EQ(KUBipc_RemoveObjectGroup(9), 0);
  EXPECT_EQ(rd(r.mb()), -123); // cleared after the removal
  r.stop();
  const auto seen = r.seen();
  // The transfer makes 511, 512 and 251, the update 512 and 251, the removal 514. Hence seen[1] is
  // the first download and seen[5] the removal, both with the group's id as the first int of the
  // body.
  EXPECT_EQ(r.types(), (std::vector<int32_t>{511, 512, 251, 512, 251, 514}));
  EXPECT_EQ(rd(seen[1].body.data()), 9);
  EXPECT_EQ(rd(seen[5].body.data()), 9);
  // One sphere: 4 + 24 + 24 bytes, count 1, type 11, flag 1.
  ASSERT_EQ(seen[1].data.size(), 52u);
  EXPECT_EQ(rd(seen[1].data.data()), 1);
  EXPECT_EQ(rd(seen[1].data.data() + 4), 11);
  EXPECT_EQ(rd(seen[1].data.data() + 8), 1);
  // The 4-byte count and the 24-byte object header put the sphere's own data at 28: center x, y, z
  // take 28 to 39 and the radius follows at 40.
  EXPECT_EQ(rdf(seen[1].data.data() + 28), 1.0f); // center x
  EXPECT_EQ(rdf(seen[1].data.data() + 40), 4.0f); // radius
}

TEST_F(IpcClient, SingleRequestBodiesFollowTheLayout) {
  const int32_t board = next_board();
  MiniRenderer r(board);
  ASSERT_TRUE(r.ok());
  r.start();
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", board), 0);
  const KubVector3D cursor{1.25f, -2.5f, 30.0f};
  EXPECT_EQ(KUBipc_SendCursorPosition(&cursor), 0);
  KubIntVector3D o{1, 2, 3};
  KubIntSize3D s{4, 5, 6};
  const KubIntBox3D box{&o, &s};
  EXPECT_EQ(KUBipc_SendBoxVOI(&box), 0);
  EXPECT_EQ(KUBipc_SendVoxelSize(1.75f), 0);
  // A send can return before the renderer has recorded or even noticed the request, and stop()
  // would then lose it. The loop waits for the third one, up to 200 x 2 ms = 400 ms.
  for (int i = 0; i < 200 && r.seen().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  r.stop();
  const auto seen = r.seen();
  ASSERT_EQ(r.types(), (std::vector<int32_t>{464, 465, 322}));
  EXPECT_EQ(rdf(seen[0].body.data()), 1.25f);
  EXPECT_EQ(rdf(seen[0].body.data() + 4), -2.5f);
  EXPECT_EQ(rdf(seen[0].body.data() + 8), 30.0f);
  // The origin 1, 2, 3 and the size 4, 5, 6 lie one after the other as six ints, so int i of the
  // body is i + 1.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(rd(seen[1].body.data() + 4 * i), i + 1);
  EXPECT_EQ(rdf(seen[2].body.data()), 1.75f);
  EXPECT_EQ(seen[2].id, "Ryx:v2.0");
  EXPECT_EQ(KUBipc_SendBoxVOI(nullptr), -1);
}

// ---- replies that must not count ----

TEST_F(IpcClient, StaleRepliesNeverAnswerANewRequest) {
  // A reply left on the message board by an earlier request of the same kind.
  struct Case {
    const char* name;
    int32_t stale_type;
    int32_t stale_accepted;
    int32_t silent;
    int32_t (*run)();
    bool stale_board; // an earlier volume is still on the data board
  } const cases[] = {
      {"box VOI after an earlier box VOI",
       22,
       465,
       465,
       [] {
         KubIntVector3D o{0, 0, 0};
         KubIntSize3D s{1, 1, 1};
         const KubIntBox3D box{&o, &s};
         return KUBipc_SendBoxVOI(&box);
       },
       false},
      {"object group after an earlier completion",
       66,
       -123,
       512,
       [] {
         kub::ObjectGroupPtr g(KUB_NewObjectGroup(1));
         return KUBipc_UpdateObjectGroup(g.get(), 1);
       },
       false},
      {"upload after an earlier upload", 55, -123, 221, [] { return KUBipc_ReceiveRawVolumeData() ? 0 : -1; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t board = next_board();
    MiniRenderer r(board);
    ASSERT_TRUE(r.ok());
    r.silent = {c.silent};
    r.start();
    ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", board), 0);
    KUBipc_SetPollCount(3000);
    KUBipc_SetProgramPollCount(3000);
    KUBipc_SetBusyRetryLimit(1);
    if (c.stale_board) {
      auto old = make_volume(1);
      // A complete, valid volume, so that a client taking the old 55 for its answer would download
      // it and return success; a broken one would fail for another reason and hide that.
      const auto bytes = serialized(old.get());
      const int fd = shm_open(shm_name("KUB_IPC_DB", board).c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
      ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
      close(fd);
    }
    // Planted after the client is initialized, with the type last as in post. The renderer thread
    // writes to the message board in answer to requests, and none has been sent yet.
    wr(r.mb() + 40, c.stale_accepted);
    wr(r.mb(), c.stale_type);
    EXPECT_EQ(c.run(), -1);
    r.stop();
    // For the upload case the board was put there by the test, so its presence says nothing about
    // the client; the renderer's destructor removes it.
    if (!c.stale_board) {
      EXPECT_FALSE(shm_exists(shm_name("KUB_IPC_DB", board)));
    }
  }
}

// Message 77 with id 3 is on the board, but the broadcast board names another client. Taking the 3
// would let this client overwrite the other's group, so the call must fail and leave id at -1.
TEST_F(IpcClient, CreatedIdOfAnotherClientIsNotTaken) {
  const int32_t board = next_board();
  MiniRenderer r(board);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", board), 0);
  wr(r.bb(), 1);
  std::memcpy(r.bb() + 8, "other", 6);
  wr(r.mb() + 48, 3);
  wr(r.mb(), 77); // the other client's new id
  kub::ObjectGroupPtr g(KUB_NewObjectGroup(1));
  int32_t id = -1;
  EXPECT_EQ(KUBipc_TransferObjectGroup(g.get(), &id), -1);
  EXPECT_EQ(id, -1);
  EXPECT_NE(console().find("Missed <KUBipc_MESSAGE_TYPE_DATA_OBJECT_GROUP_CREATED>\n"), std::string::npos);
}

TEST_F(IpcClient, MissingCompletionIsAFailure) {
  auto v = make_volume(2);
  struct Case {
    const char* name;
    int32_t type;
    int32_t (*run)(const KubRawVolumeData*);
  } const cases[] = {
      {"replace volume", 222, [](const KubRawVolumeData* vol) { return KUBipc_SendRawVolumeData(vol); }},
      {"append channel",
       236,
       [](const KubRawVolumeData* vol) { return KUBipc_SendSingleChannelOfRawVolumeData(vol, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t board = next_board();
    MiniRenderer r(board);
    ASSERT_TRUE(r.ok());
    // The request is accepted and its data read, but 66 does not follow. Acceptance alone must not
    // count as success, and the data board has to be removed on this path too.
    r.no_completion = {c.type};
    r.start();
    ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", board), 0);
    KUBipc_SetPollCount(3000);
    EXPECT_EQ(c.run(v.get()), -1);
    EXPECT_EQ(KUBipc_IsServerFree(), 1); // the sequence still ends disconnected
    r.stop();
    EXPECT_FALSE(shm_exists(shm_name("KUB_IPC_DB", board)));
    EXPECT_FALSE(r.seen().empty());
  }
}

// ---- every wait's failure path against a renderer that does not answer ----

struct SilentCase {
  const char* name;
  std::set<int32_t> silent;
  int32_t (*run)(const KubRawVolumeData* v);
  int32_t result;
  const char* line; // expected on the console ("" for none)
};

// Each row silences one request type and runs a call that depends on it. An unanswered unlock
// after a channel was sent still gives 0, because the data has been completed by then and the
// failure is merely reported; after a receive, the same silence makes the whole call fail.
TEST_F(IpcClient, UnansweredWaitsFail) {
  static const SilentCase cases[] = {
      {"connect", {211}, [](const KubRawVolumeData*) { return KUBipc_SendConnectionRequest(); }, -1, ""},
      {"lock", {234}, [](const KubRawVolumeData*) { return KUBipc_SendRequest(234, 1); }, -1, ""},
      {"cursor",
       {464},
       [](const KubRawVolumeData*) {
         const KubVector3D c{0, 0, 0};
         return KUBipc_SendCursorPosition(&c);
       },
       -1,
       ""},
      {"remove", {514}, [](const KubRawVolumeData*) { return KUBipc_RemoveObjectGroup(3); }, -1, ""},
      {"replace accepted never", {222}, [](const KubRawVolumeData* v) { return KUBipc_SendRawVolumeData(v); }, -1, ""},
      {"channel: connect",
       {211},
       [](const KubRawVolumeData* v) { return KUBipc_SendSingleChannelOfRawVolumeData(v, 0); },
       -1,
       "KUBipc_SendConnectionRequest: Error\n"},
      {"channel: lock",
       {234},
       [](const KubRawVolumeData* v) { return KUBipc_SendSingleChannelOfRawVolumeData(v, 0); },
       -1,
       "KUBipc_SendRequest(KUBipc_REQUEST_TYPE_LOCK_VOLUMEDATA): Error\n"},
      {"channel: download",
       {236},
       [](const KubRawVolumeData* v) { return KUBipc_SendSingleChannelOfRawVolumeData(v, 0); },
       -1,
       "KUBipc_SendRequest(KUBipc_REQUEST_TYPE_DOWNLOAD_VOLUMEDATA): Error\n"},
      {"channel: unlock",
       {235},
       [](const KubRawVolumeData* v) { return KUBipc_SendSingleChannelOfRawVolumeData(v, 0); },
       0,
       "KUBipc_SendRequest(KUBipc_REQUEST_TYPE_UNLOCK_VOLUMEDATA): Error\n"},
      {"group: create",
       {511},
       [](const KubRawVolumeData*) {
         kub::ObjectGroupPtr g(KUB_NewObjectGroup(1));
         int32_t id = -1;
         return KUBipc_TransferObjectGroup(g.get(), &id);
       },
       -1,
       "Missed <KUBipc_MESSAGE_TYPE_DATA_OBJECT_GROUP_CREATED>\n"},
      {"group: download",
       {512},
       [](const KubRawVolumeData*) {
         kub::ObjectGroupPtr g(KUB_NewObjectGroup(1));
         return KUBipc_UpdateObjectGroup(g.get(), 2);
       },
       -1,
       "Missed <KUBipc_MESSAGE_TYPE_DATA_DOWNLOAD_COMPLETED>\n"},
      {"receive: lock",
       {234},
       [](const KubRawVolumeData*) { return KUBipc_ReceiveRawVolumeData() ? 0 : -1; },
       -1,
       "Failed <KUBipc_REQUEST_TYPE_LOCK_VOLUMEDATA>. Exit now.\n"},
      {"receive: upload",
       {221},
       [](const KubRawVolumeData*) { return KUBipc_ReceiveRawVolumeData() ? 0 : -1; },
       -1,
       "Failed <KUBipc_MESSAGE_TYPE_DATA_UPLOAD_COMPLETED>. Exit now.\n"},
      {"receive: close",
       {233},
       [](const KubRawVolumeData*) { return KUBipc_ReceiveRawVolumeData() ? 0 : -1; },
       -1,
       "<Warning> Server busy. To trying to close data board\n"},
      {"receive: unlock",
       {235},
       [](const KubRawVolumeData*) { return KUBipc_ReceiveRawVolumeData() ? 0 : -1; },
       -1,
       "Missed <KUBipc_REQUEST_TYPE_UNLOCK_VOLUMEDATA>. Exit now.\n"},
  };
  auto v = make_volume(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // SetUp runs once for the whole table, so the console is emptied here; otherwise a line from
      // an earlier row could satisfy a later one.
      std::lock_guard<std::mutex> l(g_console_mutex);
      g_console.clear();
    }
    const int32_t board = next_board();
    MiniRenderer r(board);
    ASSERT_TRUE(r.ok());
    r.silent = c.silent;
    r.upload = serialized(v.get());
    r.start();
    ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", board), 0);
    // Both counts are lowered, since the receive sequence switches to the program's count while
    // the other calls use the plain one.
    KUBipc_SetPollCount(5000);
    KUBipc_SetProgramPollCount(5000);
    KUBipc_SetBusyRetryLimit(2);
    EXPECT_EQ(c.run(v.get()), c.result);
    EXPECT_NE(console().find(c.line), std::string::npos) << console();
    r.stop();
    // Whatever failed, the client left no data board behind (the renderer's own is its business).
    if (!c.silent.count(233)) {
      EXPECT_FALSE(shm_exists(shm_name("KUB_IPC_DB", board)));
    }
  }
}

} // namespace

namespace {

// ---- boards of another user, lost renderers ----

// The three boards as another user could leave them: another owner, or open to group / others. Each is
// refused by name, so a client never takes a volume (or sends its data) to a renderer not its own.
TEST_F(IpcClient, BoardsAnotherUserCouldControlAreRefusedByName) {
  struct Case {
    const char* name;
    int board; // 0 broadcast, 1 message, 2 request
    mode_t mode;
    bool other_owner;
    const char* reason;
  };
  const Case cases[] = {
      {"broadcast 0666", 0, 0666, false, "is open to other users (mode 0666)"},
      {"message 0660", 1, 0660, false, "is open to other users (mode 0660)"},
      {"request 0604", 2, 0604, false, "is open to other users (mode 0604)"},
      {"broadcast of another user", 0, 0600, true, "belongs to user 65534"},
      {"request of another user", 2, 0600, true, "belongs to user 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving an object to another user takes root. Without it the row is skipped with a note, and
    // the permission rows still run.
    if (c.other_owner && geteuid() != 0) {
      GTEST_LOG_(INFO) << "not root: another owner cannot be made here";
      continue;
    }
    const int32_t board = next_board();
    MiniRenderer r(board);
    ASSERT_TRUE(r.ok());
    const char* bases[] = {"KUB_IPC_BB", "KUB_IPC_MB", "KUB_IPC_RB"};
    const std::string name = shm_name(bases[c.board], board);
    // Opens the renderer's object a second time by name; mode and owner belong to the object, so
    // the change is what the client will find. fchmod sets the bits exactly, whereas a mode given
    // at creation would be cut by the umask.
    const int fd = shm_open(name.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    }
    close(fd);
    g_console.clear();
    EXPECT_EQ(KUBipc_InitializeClient("Ryx:v2.0", board), -1);
    // The board name without the slash of the object name: "/KUB_IPC_BB(0007)" becomes
    // "KUB_IPC_BB(0007)".
    const std::string board_name = std::string(bases[c.board]) + name.substr(name.find('('));
    EXPECT_NE(console().find("Refused board: " + board_name + " " + c.reason), std::string::npos) << console();
    EXPECT_NE(std::string(KUBipc_GetLastFailure()).find(c.reason), std::string::npos) << KUBipc_GetLastFailure();
  }
  // The same boards private to this user are taken.
  const int32_t board = next_board();
  MiniRenderer r(board);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(KUBipc_InitializeClient("Ryx:v2.0", board), 0);
  // The refusals above left a reason behind; a successful initialization has to empty it.
  EXPECT_STREQ(KUBipc_GetLastFailure(), "");
}

// The reason names the broadcast board, and names it without the slash, hence substr(1).
TEST_F(IpcClient, NoRendererIsOneLineOfReason) {
  const int32_t board = next_board();
  EXPECT_EQ(KUBipc_InitializeClient("Ryx:v2.0", board), -1);
  const std::string why = KUBipc_GetLastFailure();
  EXPECT_EQ(why, "no renderer on board " + std::to_string(board) + " (" + shm_name("KUB_IPC_BB", board).substr(1) +
                     " does not exist)");
}

// A renderer that never answers: the wait ends at its time bound although the poll count would last
// far longer; a renderer whose boards are removed under the wait ends it at once.
TEST_F(IpcClient, WaitsEndAtTheirTimeBoundOrWhenTheRendererIsGone) {
  // With the largest possible count the polls cannot run out first, which leaves the time bound or
  // the loss of the boards to end the wait.
  KUBipc_SetPollCount(std::numeric_limits<int32_t>::max());
  struct Case {
    const char* name;
    bool remove_boards;
    const char* reason;
  };
  const Case cases[] = {{"silent renderer", false, "did not answer within"},
                        {"renderer gone", true, "is gone (its boards were removed)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t board = next_board();
    MiniRenderer r(board);
    ASSERT_TRUE(r.ok());
    r.silent = {234};
    r.start();
    ASSERT_EQ(KUBipc_InitializeClient("Ryx:v2.0", board), 0);
    // With the boards removed the bound is 30 s, so ending in under 5 s proves that the removal
    // was noticed. The silent case uses 0.3 s to keep the test short.
    KUBipc_SetWaitSeconds(c.remove_boards ? 30.0 : 0.3);
    std::thread remover;
    if (c.remove_boards)
      remover = std::thread([board] {
        // The delay lets the request go out and the wait begin before the names vanish. shm_unlink
        // takes away the names alone: the existing mappings of renderer and client stay valid, so
        // the client has to check the names to notice.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (const char* base : {"KUB_IPC_BB", "KUB_IPC_MB", "KUB_IPC_RB"})
          shm_unlink(shm_name(base, board).c_str());
      });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KUBipc_SendRequest(234, 1), -1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Joined before the checks, because destroying a std::thread that is still joinable ends the
    // process.
    if (remover.joinable())
      remover.join();
    EXPECT_LT(seconds, 5.0);
    // The lower bounds show that the call really waited. They lie slightly under 0.1 and 0.3 s;
    // the remover's sleep, for one, can begin before start is taken.
    EXPECT_GE(seconds, c.remove_boards ? 0.09 : 0.29);
    EXPECT_NE(std::string(KUBipc_GetLastFailure()).find(c.reason), std::string::npos) << KUBipc_GetLastFailure();
    KUBipc_CloseClient();
  }
  KUBipc_SetWaitSeconds(KUBipc_DEFAULT_WAIT_SECONDS);
}

} // namespace
