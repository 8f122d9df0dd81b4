// Boards shrunk by a peer under a mapping: guarded copies fail instead of the process, in both
// directions and through the handle's read and write; a fault outside a guarded copy still ends the
// process as before.

#include "link/shm_board.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kub::ipc::ShmHandle;
using kub::ipc::ShmMapping;

constexpr size_t k_size = 1 << 20;
constexpr size_t k_kept = 4096; // what the peer leaves of the board

class ShrunkBoard : public ::testing::Test {
protected:
  void SetUp() override {
    name_ = "KUB_TEST_SHRINK(" + std::to_string(getpid()) + ")";
    kub::ipc::unlink_board(name_);
    own_ = ShmHandle::create_exclusive(name_, k_size);
    ASSERT_TRUE(own_.valid());
    std::vector<uint8_t> pattern(k_size);
    for (size_t i = 0; i < k_size; ++i)
      pattern[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(own_.write(0, pattern.data(), k_size));
    reader_ = ShmHandle::open_existing(name_, false);
    ASSERT_TRUE(reader_.valid());
    ASSERT_EQ(reader_.size(), k_size);
    map_ = ShmMapping(reader_, false);
    ASSERT_TRUE(map_.valid());
    // The peer cuts the board down while both sides still have it open and mapped.
    ShmHandle peer = ShmHandle::open_existing(name_, true);
    ASSERT_TRUE(peer.valid());
    ASSERT_EQ(ftruncate(peer.fd(), static_cast<off_t>(k_kept)), 0);
  }
  void TearDown() override { kub::ipc::unlink_board(name_); }

  std::string name_;
  ShmHandle own_, reader_;
  ShmMapping map_;
};

TEST_F(ShrunkBoard, CopiesBeyondTheNewEndFailAndTheRestStillWorks) {
  std::vector<uint8_t> out(k_size);
  EXPECT_FALSE(kub::ipc::copy_guarded(out.data(), map_.data(), k_size));
  EXPECT_FALSE(kub::ipc::copy_guarded(out.data(), map_.data() + k_size / 2, 16));
  // What is left is still readable, and a failed copy leaves the guard ready for the next one.
  ASSERT_TRUE(kub::ipc::copy_guarded(out.data(), map_.data(), k_kept));
  EXPECT_EQ(out[100], static_cast<uint8_t>(700));
  EXPECT_FALSE(kub::ipc::copy_guarded(out.data(), map_.data() + k_kept, 1));

  // The handles still believe the size they opened with: their accesses fail the same way.
  EXPECT_FALSE(reader_.read(k_size / 2, out.data(), 64));
  EXPECT_TRUE(reader_.read(0, out.data(), 64));
  EXPECT_FALSE(own_.write(k_size - 8, out.data(), 8));
  EXPECT_TRUE(kub::ipc::read_whole(reader_).empty());
  EXPECT_EQ(kub::ipc::write_whole(own_, k_size, [](void* p) { return std::memset(p, 1, k_size) ? 0 : -1; }), -1);
}

TEST_F(ShrunkBoard, CopyingFromSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> failed{0}, succeeded{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      std::vector<uint8_t> out(k_size);
      for (int i = 0; i < 50; ++i) {
        failed += !kub::ipc::copy_guarded(out.data(), map_.data(), k_size);
        succeeded += kub::ipc::copy_guarded(out.data(), map_.data(), k_kept);
      }
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failed.load(), 200);
  EXPECT_EQ(succeeded.load(), 200);
}

TEST_F(ShrunkBoard, AFaultOutsideAGuardedCopyStillEndsTheProcess) {
  uint8_t byte = 0;
  ASSERT_TRUE(kub::ipc::copy_guarded(&byte, map_.data(), 1)); // the guard is installed
  const volatile uint8_t* beyond = map_.data() + k_size / 2;
  EXPECT_DEATH((void)*beyond, "");
}

} // namespace
