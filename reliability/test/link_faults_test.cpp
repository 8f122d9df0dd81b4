// Faults across the renderer link. Each side is a real process: the renderer dies at a chosen
// request of every transfer form, stops answering, answers late or serves a volume of 257 channels;
// the client dies mid-transfer; boards of dead peers are left in /dev/shm. The side that survives
// keeps running, prints the stated line, keeps what it had and works with a new peer.

#include "link_support.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

using kub_rel::DeathPlan;

constexpr int32_t k_poll = 20000; // board reads per wait: a silent renderer costs ~0.1 s a wait

kub::RawVolumePtr renderer_volume() { return kub_rel::make_volume(4, 3, 2, 8, 1); }

class LinkFaults : public ::testing::Test {
protected:
  void SetUp() override {
    KUBipc_SetPollCount(k_poll);
    KUBipc_SetProgramPollCount(k_poll);
    KUBipc_SetBusyRetryLimit(2);
  }
  void TearDown() override {
    KUBipc_CloseClient();
    for (pid_t p : children)
      kub_rel::kill_and_reap(p);
    for (int32_t b : boards)
      kub_rel::remove_boards(b);
  }
  int32_t board(int k) {
    const int32_t b = kub_rel::board_for(k);
    kub_rel::remove_boards(b);
    boards.push_back(b);
    return b;
  }
  pid_t renderer(int32_t b, DeathPlan plan = {}, std::function<kub::RawVolumePtr()> make = renderer_volume) {
    const pid_t p = kub_rel::spawn_renderer(b, make, plan);
    children.push_back(p);
    return p;
  }
  // A new renderer on a board whose boards a dead one left behind serves this client in full.
  void expect_new_renderer_serves(int32_t b) {
    KUBipc_CloseClient(); // the old boards go with the old renderer (see RestartWhileClientReads)
    renderer(b);
    ASSERT_TRUE(kub_rel::connect_client(b));
    console.clear();
    kub::RawVolumePtr got{KUBipc_ReceiveRawVolumeData()};
    ASSERT_NE(got, nullptr) << console.text();
    EXPECT_EQ(kub_rel::bytes_of(got.get()), kub_rel::bytes_of(renderer_volume().get()));
    auto g = kub_rel::make_group(3, 0.5f);
    int32_t id = -1;
    EXPECT_EQ(KUBipc_TransferObjectGroup(g.get(), &id), 0);
    EXPECT_GE(id, 0);
  }

  // Ends a child of this test now (killing it if it still runs); it is not touched again.
  void finish(pid_t p) {
    kub_rel::kill_and_reap(p);
    forget(p);
  }
  void forget(pid_t p) { children.erase(std::remove(children.begin(), children.end(), p), children.end()); }

  std::vector<pid_t> children;
  std::vector<int32_t> boards;
  kub_rel::Console console;
};

// What the client does during the transfer, and what it must end with.
enum class Form { receive_volume, send_volume, send_channel, create_group, update_group };

struct DeathCase {
  const char* name;
  Form form;
  DeathPlan plan;
  int32_t result;   // 0 / -1 (receive: 0 means a volume came)
  const char* line; // console line the client prints; "" for none
};

const DeathCase k_death_cases[] = {
    {"receive, dies at lock",
     Form::receive_volume,
     {KUBipc_REQUEST_TYPE_LOCK_VOLUMEDATA, false},
     -1,
     "Failed <KUBipc_REQUEST_TYPE_LOCK_VOLUMEDATA>. Exit now.\n"},
    {"receive, dies at upload",
     Form::receive_volume,
     {KUBipc_REQUEST_TYPE_UPLOAD_VOLUMEDATA, false},
     -1,
     "Failed <KUBipc_MESSAGE_TYPE_DATA_UPLOAD_COMPLETED>. Exit now.\n"},
    {"receive, dies after upload",
     Form::receive_volume,
     {KUBipc_REQUEST_TYPE_UPLOAD_VOLUMEDATA, true},
     -1,
     "Failed <KUBipc_REQUEST_TYPE_CLOSE_DATABOARD>. Exit now.\n"},
    {"send volume, dies at replace", Form::send_volume, {KUBipc_REQUEST_TYPE_REPLACE_VOLUMEDATA, false}, -1, ""},
    {"send volume, dies after replace", Form::send_volume, {KUBipc_REQUEST_TYPE_REPLACE_VOLUMEDATA, true}, 0, ""},
    {"channel, dies at lock",
     Form::send_channel,
     {KUBipc_REQUEST_TYPE_LOCK_VOLUMEDATA, false},
     -1,
     "KUBipc_SendRequest(KUBipc_REQUEST_TYPE_LOCK_VOLUMEDATA): Error\n"},
    {"channel, dies at download",
     Form::send_channel,
     {KUBipc_REQUEST_TYPE_DOWNLOAD_VOLUMEDATA, false},
     -1,
     "KUBipc_SendRequest(KUBipc_REQUEST_TYPE_DOWNLOAD_VOLUMEDATA): Error\n"},
    // The channel is across; only the unlock is missed.
    {"channel, dies after download",
     Form::send_channel,
     {KUBipc_REQUEST_TYPE_DOWNLOAD_VOLUMEDATA, true},
     0,
     "KUBipc_SendRequest(KUBipc_REQUEST_TYPE_UNLOCK_VOLUMEDATA): Error\n"},
    {"group, dies at create",
     Form::create_group,
     {KUBipc_REQUEST_TYPE_CREATE_OBJECT_GROUP, false},
     -1,
     "Missed <KUBipc_MESSAGE_TYPE_DATA_OBJECT_GROUP_CREATED>\n"},
    {"group, dies at download",
     Form::create_group,
     {KUBipc_REQUEST_TYPE_DOWNLOAD_OBJECT_GROUP, false},
     -1,
     "Missed <KUBipc_MESSAGE_TYPE_DATA_DOWNLOAD_COMPLETED>\n"},
    {"update, dies at download",
     Form::update_group,
     {KUBipc_REQUEST_TYPE_DOWNLOAD_OBJECT_GROUP, false, 2},
     -1,
     "Missed <KUBipc_MESSAGE_TYPE_DATA_DOWNLOAD_COMPLETED>\n"},
    // The group is across; the closing request 251 goes unanswered and does not matter.
    {"update, dies after download", Form::update_group, {KUBipc_REQUEST_TYPE_DOWNLOAD_OBJECT_GROUP, true, 2}, 0, ""},
};

TEST_F(LinkFaults, RendererDiesDuringEachTransferForm) {
  int k = 0;
  for (const DeathCase& c : k_death_cases) {
    SCOPED_TRACE(c.name);
    const int32_t b = board(k++);
    console.clear();
    const pid_t r = renderer(b, c.plan);
    ASSERT_TRUE(kub_rel::connect_client(b));

    // What the client holds before the transfer, to compare after it.
    kub::RawVolumePtr mine = kub_rel::make_volume(4, 3, 2, 3, 7);
    auto group = kub_rel::make_group(4, 0.25f);
    const auto mine_before = kub_rel::bytes_of(mine.get());
    const auto group_before = kub_rel::bytes_of(group.get());
    int32_t id = -1;
    if (c.form == Form::update_group) {
      ASSERT_EQ(KUBipc_TransferObjectGroup(kub_rel::make_group(1, 1.0f).get(), &id), 0);
    }

    int32_t result = -2;
    switch (c.form) {
    case Form::receive_volume: {
      kub::RawVolumePtr got{KUBipc_ReceiveRawVolumeData()};
      result = got ? 0 : -1;
      break;
    }
    case Form::send_volume:
      result = KUBipc_SendRawVolumeData(mine.get());
      break;
    case Form::send_channel:
      result = KUBipc_SendSingleChannelOfRawVolumeData(mine.get(), 2);
      break;
    case Form::create_group:
      result = KUBipc_TransferObjectGroup(group.get(), &id);
      break;
    case Form::update_group:
      result = KUBipc_UpdateObjectGroup(group.get(), id);
      break;
    }
    EXPECT_EQ(kub_rel::reap(r), 128 + SIGKILL) << "the renderer did not die where planned";
    forget(r);
    EXPECT_EQ(result, c.result);
    if (*c.line) {
      EXPECT_TRUE(console.has(c.line)) << console.text();
    }
    EXPECT_EQ(kub_rel::bytes_of(mine.get()), mine_before);
    EXPECT_EQ(kub_rel::bytes_of(group.get()), group_before);
    // A data board this client created is gone; one the dead renderer created may stay.
    if (c.form != Form::receive_volume) {
      EXPECT_FALSE(kub_rel::board_exists("KUB_IPC_DB", b));
    }
    expect_new_renderer_serves(b);
    KUBipc_CloseClient();
  }
}

// A stopped renderer answers nothing: every operation ends after its poll count with its line and
// changes nothing. Resumed, it answers late; the late answers neither satisfy nor spoil later requests.
TEST_F(LinkFaults, SilentThenLateRenderer) {
  const int32_t b = board(20);
  const pid_t r = renderer(b);
  ASSERT_TRUE(kub_rel::connect_client(b));
  int32_t id = -1;
  auto first = kub_rel::make_group(2, 0.1f);
  ASSERT_EQ(KUBipc_TransferObjectGroup(first.get(), &id), 0);

  ASSERT_EQ(::kill(r, SIGSTOP), 0);
  kub::RawVolumePtr mine = kub_rel::make_volume(4, 3, 2, 2, 9);
  auto second = kub_rel::make_group(5, 0.9f);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(KUBipc_SendSingleChannelOfRawVolumeData(mine.get(), 1), -1);
  EXPECT_TRUE(console.has("KUBipc_SendConnectionRequest: Error\n")) << console.text();
  EXPECT_EQ(KUBipc_UpdateObjectGroup(second.get(), id), -1);
  EXPECT_TRUE(console.has("Missed <KUBipc_MESSAGE_TYPE_DATA_DOWNLOAD_COMPLETED>\n")) << console.text();
  int32_t other = -1;
  EXPECT_EQ(KUBipc_TransferObjectGroup(second.get(), &other), -1);
  EXPECT_TRUE(console.has("Missed <KUBipc_MESSAGE_TYPE_DATA_OBJECT_GROUP_CREATED>\n")) << console.text();
  EXPECT_EQ(KUBipc_SendRawVolumeData(mine.get()), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << "waits are bounded by the poll count";
  EXPECT_FALSE(kub_rel::board_exists("KUB_IPC_DB", b)) << "a failed upload leaves no data board";

  ASSERT_EQ(::kill(r, SIGCONT), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100)); // it handles whatever is left on the board
  console.clear();
  // The renderer still holds its own volume: nothing of the failed sends arrived half.
  kub::RawVolumePtr got{KUBipc_ReceiveRawVolumeData()};
  ASSERT_NE(got, nullptr) << console.text();
  EXPECT_EQ(kub_rel::bytes_of(got.get()), kub_rel::bytes_of(renderer_volume().get()));
  EXPECT_EQ(KUBipc_UpdateObjectGroup(second.get(), id), 0);
  EXPECT_EQ(KUBipc_SendSingleChannelOfRawVolumeData(got.get(), 0), 0) << console.text();
  kub::RawVolumePtr after{KUBipc_ReceiveRawVolumeData()};
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->matrix_size->c, 9);
  EXPECT_TRUE(kub_rel::alive(r));
}

// A renderer whose volume has 257 channels: the client refuses it at start-up with the stated line;
// the renderer goes on serving.
TEST_F(LinkFaults, RendererVolumeOf257Channels) {
  const int32_t b = board(21);
  const pid_t r = renderer(b, {}, [] { return kub_rel::make_volume(2, 2, 1, 257, 3); });
  ASSERT_TRUE(kub_rel::connect_client(b));
  kub::RawVolumePtr got{KUBipc_ReceiveRawVolumeData()};
  EXPECT_EQ(got, nullptr);
  EXPECT_TRUE(console.has("Failed <KUBipc_DownloadRawVolumeData>. Exit now.\n")) << console.text();
  EXPECT_TRUE(kub_rel::alive(r));
  auto g = kub_rel::make_group(2, 0.3f);
  int32_t id = -1;
  EXPECT_EQ(KUBipc_TransferObjectGroup(g.get(), &id), 0);
  EXPECT_EQ(KUBipc_GetServerStatus(), 0) << "the refused download still disconnected";
}

// Boards a killed renderer left behind, with a stale request and a stale data board on them, do
// not act on a new renderer: it serves its own volume and its own groups only.
TEST_F(LinkFaults, StaleBoardsOfADeadRenderer) {
  const int32_t b = board(22);
  // A stale "replace volume" request with a foreign volume on the data board.
  uint8_t request[512] = {};
  request[0] = KUBipc_REQUEST_TYPE_REPLACE_VOLUMEDATA & 0xFF;
  request[1] = KUBipc_REQUEST_TYPE_REPLACE_VOLUMEDATA >> 8;
  std::memcpy(request + 8, "ghost", 5);
  ASSERT_TRUE(kub_rel::write_board("KUB_IPC_RB", b, request, sizeof request));
  const auto foreign = kub_rel::bytes_of(kub_rel::make_volume(3, 3, 3, 2, 5).get());
  ASSERT_TRUE(kub_rel::write_board("KUB_IPC_DB", b, foreign.data(), foreign.size()));
  uint8_t broadcast[256] = {};
  broadcast[0] = 1; // "connected" to a client that is gone
  std::memcpy(broadcast + 8, "ghost", 5);
  ASSERT_TRUE(kub_rel::write_board("KUB_IPC_BB", b, broadcast, sizeof broadcast));
  uint8_t message[512] = {};
  message[0] = KUBipc_MESSAGE_TYPE_DATA_DOWNLOAD_COMPLETED;
  ASSERT_TRUE(kub_rel::write_board("KUB_IPC_MB", b, message, sizeof message));

  renderer(b);
  ASSERT_TRUE(kub_rel::connect_client(b));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kub::RawVolumePtr got{KUBipc_ReceiveRawVolumeData()};
  ASSERT_NE(got, nullptr) << console.text();
  EXPECT_EQ(kub_rel::bytes_of(got.get()), kub_rel::bytes_of(renderer_volume().get()));
  // A stale completion message does not stand for a new transfer's.
  auto g = kub_rel::make_group(1, 0.0f);
  int32_t id = -1;
  EXPECT_EQ(KUBipc_TransferObjectGroup(g.get(), &id), 0);
  // A stale data board of a dead client is replaced by the next upload.
  ASSERT_TRUE(kub_rel::write_board("KUB_IPC_DB", b, foreign.data(), 7));
  kub::RawVolumePtr mine = kub_rel::make_volume(4, 3, 2, 1, 4);
  EXPECT_EQ(KUBipc_SendSingleChannelOfRawVolumeData(mine.get(), 0), 0) << console.text();
  kub::RawVolumePtr after{KUBipc_ReceiveRawVolumeData()};
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->matrix_size->c, 9);
  EXPECT_FALSE(kub_rel::board_exists("KUB_IPC_DB", b));
}

// 2026-12-18 (fixed in 25a28ce; found by RendererDiesDuringEachTransferForm): a renderer starting on
// a board number whose broadcast board a killed renderer left behind reuses that board and empties
// it in place (ftruncate to 0, then to 256: Server::create, renderer/server.cpp). A workstation that
// still has the old board open and polls it (its 180 ms tick does) maps it at the size it had when
// opened (ShmHandle::read, link/shm_board.cpp) and takes SIGBUS inside the window. Restarting the
// renderer must never kill a client that is polling.
TEST_F(LinkFaults, RendererRestartWhileClientPolls) {
  const int32_t b = board(23);
  finish(renderer(b)); // killed: its boards stay in /dev/shm
  const pid_t poller = ::fork();
  if (poller == 0) {
    kub::set_console_sink([](const char*, void*) {}, nullptr);
    if (KUBipc_InitializeClient("poller", b) != 0)
      ::_exit(2);
    KubIpcBroadcastInfo* info = KUBipc_NewBroadcastInfo();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
      KUBipc_GetServerStatus();
      KUBipc_GetBroadcastInfo(info);
    }
    ::_exit(0);
  }
  children.push_back(poller);
  for (int i = 0; i < 100 && kub_rel::alive(poller); ++i)
    finish(renderer(b));
  const int status = kub_rel::reap(poller, 10000);
  forget(poller);
  EXPECT_EQ(status, 0) << "the polling client ended with status " << status
                       << " (a signal: 128 + signal, or 1 when ASan caught it)";
}

} // namespace
