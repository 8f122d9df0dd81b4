// The workstation killed mid-transfer: a client process runs part of a transfer and is SIGKILLed;
// the renderer (in this process) keeps running, drops the dead connection and its lock, keeps its
// volume and object groups, and serves the next client in full.

#include "link_support.h"

#include <gtest/gtest.h>

namespace {

using kub::renderer::Server;

constexpr int32_t k_timeout_ms = 300; // a dead client is dropped after this long without requests

kub::RawVolumePtr renderer_volume() { return kub_rel::make_volume(4, 3, 2, 8, 2); }

// Forks a client that initialises on board, runs steps, reports on a pipe and waits to be killed.
class DyingClient {
public:
  DyingClient(int32_t board, std::function<bool()> steps) {
    int fds[2], go[2];
    if (::pipe(fds) != 0 || ::pipe(go) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::close(go[1]);
      char start = 0;
      if (::read(go[0], &start, 1) != 1) // the renderer is up and the earlier client is done
        ::_exit(5);
      kub::set_console_sink([](const char*, void*) {}, nullptr);
      KUBipc_SetPollCount(200000);
      const char done = kub_rel::connect_client(board, "dying client") && steps() ? 'y' : 'n';
      if (::write(fds[1], &done, 1) != 1)
        ::_exit(4);
      for (;;)
        ::pause();
    }
    ::close(fds[1]);
    ::close(go[0]);
    fd_ = fds[0];
    go_ = go[1];
  }
  ~DyingClient() {
    kub_rel::kill_and_reap(pid_);
    if (fd_ >= 0)
      ::close(fd_);
    if (go_ >= 0)
      ::close(go_);
  }
  // Waits until the client finished its steps, then kills it; true when every step worked.
  bool run_and_kill() {
    char done = 'n';
    const char start = 'g';
    if (go_ < 0 || ::write(go_, &start, 1) != 1)
      return false;
    const bool got = fd_ >= 0 && ::read(fd_, &done, 1) == 1;
    kub_rel::kill_and_reap(pid_);
    pid_ = -1;
    return got && done == 'y';
  }

private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int go_ = -1;
};

class ClientFaults : public ::testing::Test {
protected:
  void SetUp() override {
    b = kub_rel::board_for(30 + serial++);
    kub_rel::remove_boards(b);
    KUBipc_SetPollCount(200000);
    KUBipc_SetProgramPollCount(200000);
    KUBipc_SetBusyRetryLimit(3);
  }
  void TearDown() override {
    KUBipc_CloseClient();
    stop();
    kub_rel::remove_boards(b);
  }
  // The renderer starts after the client child was forked, so the child never inherits its thread.
  void start(int32_t groups) {
    kub::renderer::ServerOptions o;
    o.board_number = b;
    o.client_timeout_ms = k_timeout_ms;
    o.log = [](const char*, void*) {};
    std::string why;
    server = Server::create(o, renderer_volume(), &why);
    ASSERT_NE(server, nullptr) << why;
    loop = std::thread([this] { server->run(); });
    // Groups the renderer already shows, sent by an earlier client.
    ASSERT_TRUE(kub_rel::connect_client(b, "earlier client"));
    for (int32_t i = 0; i < groups; ++i) {
      int32_t id = -1;
      ASSERT_EQ(KUBipc_TransferObjectGroup(kub_rel::make_group(i + 1, 0.5f).get(), &id), 0);
    }
    KUBipc_CloseClient();
    volume_before = volume_bytes();
    groups_before = group_bytes();
  }
  void stop() {
    if (server)
      server->request_stop();
    if (loop.joinable())
      loop.join();
    server.reset();
  }
  std::vector<uint8_t> volume_bytes() const {
    std::vector<uint8_t> out;
    server->with_volume([&](const KubRawVolumeData* v) { out = kub_rel::bytes_of(v); });
    return out;
  }
  std::vector<std::vector<uint8_t>> group_bytes() const {
    std::vector<std::vector<uint8_t>> out;
    for (int32_t id : server->object_group_ids())
      server->with_object_group(id, [&](const KubObjectGroup& g) { out.push_back(kub_rel::bytes_of(&g)); });
    return out;
  }
  // The dead client's connection and lock are dropped within a few timeouts.
  void expect_dropped() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20 * k_timeout_ms);
    while ((server->connected() || server->volume_locked()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(server->connected());
    EXPECT_FALSE(server->volume_locked());
  }
  // A new client gets the whole volume and can add a channel and a group.
  void expect_next_client_served() {
    ASSERT_TRUE(kub_rel::connect_client(b, "next client"));
    kub::RawVolumePtr got{KUBipc_ReceiveRawVolumeData()};
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(kub_rel::bytes_of(got.get()), volume_bytes());
    const int32_t channels = got->matrix_size->c;
    EXPECT_EQ(KUBipc_SendSingleChannelOfRawVolumeData(got.get(), 0), 0);
    server->with_volume([&](const KubRawVolumeData* v) { EXPECT_EQ(v->matrix_size->c, channels + 1); });
    int32_t id = -1;
    EXPECT_EQ(KUBipc_TransferObjectGroup(kub_rel::make_group(2, 0.75f).get(), &id), 0);
  }

  static inline int serial = 0;
  int32_t b = 0;
  std::unique_ptr<Server> server;
  std::thread loop;
  std::vector<uint8_t> volume_before;
  std::vector<std::vector<uint8_t>> groups_before;
};

TEST_F(ClientFaults, KilledHoldingTheVolumeLock) {
  DyingClient client(b, [] {
    return KUBipc_SendConnectionRequest() == 0 && KUBipc_SendRequest(KUBipc_REQUEST_TYPE_LOCK_VOLUMEDATA, 1) == 0;
  });
  start(2);
  ASSERT_TRUE(client.run_and_kill());
  expect_dropped();
  EXPECT_EQ(volume_bytes(), volume_before);
  EXPECT_EQ(group_bytes(), groups_before);
  expect_next_client_served();
}

TEST_F(ClientFaults, KilledWhileReceivingTheVolume) {
  // Upload asked for and completed, the renderer's data board never released by 233.
  DyingClient client(b, [] {
    return KUBipc_SendConnectionRequest() == 0 && KUBipc_SendRequest(KUBipc_REQUEST_TYPE_LOCK_VOLUMEDATA, 1) == 0 &&
           KUBipc_SendRequest(KUBipc_REQUEST_TYPE_UPLOAD_VOLUMEDATA, 0) == 0 &&
           KUBipc_WaitForMessage(KUBipc_MESSAGE_TYPE_DATA_UPLOAD_COMPLETED) == 0;
  });
  start(1);
  ASSERT_TRUE(client.run_and_kill());
  expect_dropped();
  EXPECT_EQ(volume_bytes(), volume_before);
  EXPECT_EQ(group_bytes(), groups_before);
  expect_next_client_served();
}

TEST_F(ClientFaults, KilledDuringAChannelDownload) {
  DyingClient client(b, [] {
    kub::RawVolumePtr v = kub_rel::make_volume(4, 3, 2, 1, 6);
    return KUBipc_SendConnectionRequest() == 0 && KUBipc_SendRequest(KUBipc_REQUEST_TYPE_LOCK_VOLUMEDATA, 1) == 0 &&
           KUBipc_UploadSingleChannelOfRawVolumeData(v.get(), 0) == 0 &&
           KUBipc_SendRequest(KUBipc_REQUEST_TYPE_DOWNLOAD_VOLUMEDATA, 0) == 0;
  });
  start(1);
  ASSERT_TRUE(client.run_and_kill());
  expect_dropped();
  // The channel on the board was complete: it may have arrived, as a whole; the rest is untouched.
  server->with_volume([&](const KubRawVolumeData* v) {
    ASSERT_TRUE(v->matrix_size->c == 8 || v->matrix_size->c == 9);
    const auto now = kub_rel::bytes_of(v);
    if (v->matrix_size->c == 8) {
      EXPECT_EQ(now, volume_before);
    }
    for (int32_t ch = 0; ch < 8; ++ch)
      EXPECT_EQ(std::memcmp(kub_channel<int16_t>(v, ch), kub_channel<int16_t>(renderer_volume().get(), ch), 24 * 2), 0);
  });
  EXPECT_EQ(group_bytes(), groups_before);
  expect_next_client_served();
}

TEST_F(ClientFaults, KilledDuringAVolumeReplace) {
  DyingClient client(b, [] {
    kub::RawVolumePtr v = kub_rel::make_volume(5, 4, 3, 3, 8);
    return KUBipc_UploadRawVolumeData(v.get()) == 0 &&
           KUBipc_SendRequest(KUBipc_REQUEST_TYPE_REPLACE_VOLUMEDATA, 0) == 0;
  });
  start(1);
  ASSERT_TRUE(client.run_and_kill());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The whole new volume or the old one, never a mixture.
  const auto now = volume_bytes();
  EXPECT_TRUE(now == volume_before || now == kub_rel::bytes_of(kub_rel::make_volume(5, 4, 3, 3, 8).get()));
  EXPECT_EQ(group_bytes(), groups_before);
  expect_dropped();
  expect_next_client_served();
}

TEST_F(ClientFaults, KilledAfterCreatingAGroup) {
  DyingClient client(b, [] {
    return KUBipc_SendRequest(KUBipc_REQUEST_TYPE_CREATE_OBJECT_GROUP, 0) == 0 &&
           KUBipc_WaitForMessage(KUBipc_MESSAGE_TYPE_DATA_OBJECT_GROUP_CREATED) == 0;
  });
  start(2);
  ASSERT_TRUE(client.run_and_kill());
  // The dead client's id holds an empty group; the earlier groups are untouched.
  const auto ids = server->object_group_ids();
  ASSERT_EQ(ids.size(), 3u);
  auto now = group_bytes();
  EXPECT_EQ(std::vector<std::vector<uint8_t>>(now.begin(), now.begin() + 2), groups_before);
  EXPECT_EQ(now[2], kub_rel::bytes_of(kub_rel::make_group(0, 0.0f).get()));
  expect_next_client_served();
}

TEST_F(ClientFaults, KilledAfterWritingHalfAGroup) {
  // The dead client's data board holds only the first half of the group meant for id 0.
  DyingClient client(b, [this] {
    auto g = kub_rel::make_group(6, 0.2f);
    const auto bytes = kub_rel::bytes_of(g.get());
    KUBipc_SetMessageBodyInt(0, 0);
    return kub_rel::write_board("KUB_IPC_DB", b, bytes.data(), bytes.size() / 2) &&
           KUBipc_SendRequest(KUBipc_REQUEST_TYPE_DOWNLOAD_OBJECT_GROUP, 0) == 0;
  });
  start(2);
  ASSERT_TRUE(client.run_and_kill());
  std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the renderer reads and refuses it
  EXPECT_EQ(group_bytes(), groups_before);
  EXPECT_EQ(volume_bytes(), volume_before);
  expect_next_client_served();
  EXPECT_FALSE(kub_rel::board_exists("KUB_IPC_DB", b)) << "the next upload replaced the stale board";
}

} // namespace
