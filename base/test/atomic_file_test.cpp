// The temporary-file-and-rename writer every saver goes through.

#include "base/atomic_file.h"
#include "testing/files_test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using kub_test::ConsoleCapture;
using kub_test::TempDir;

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(AtomicFile, ReplacesTheTargetOnlyWhenComplete) {
  TempDir dir;
  const std::string path = dir.file("out.bin");
  ASSERT_EQ(kub::write_file_atomically(path.c_str(), "first", 5), 0);
  EXPECT_EQ(kub_test::read_bytes(path), bytes_of("first"));
  {
    kub::AtomicFile out(path.c_str());
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out.write("sec", 3));
    EXPECT_TRUE(out.print("%d%s", 0, "nd"));
    EXPECT_EQ(kub_test::read_bytes(path), bytes_of("first")); // not yet renamed
    EXPECT_TRUE(out.commit());
  }
  EXPECT_EQ(kub_test::read_bytes(path), bytes_of("sec0nd"));
  EXPECT_EQ(dir.names(), std::vector<std::string>{"out.bin"});
}

TEST(AtomicFile, AFailedWriteKeepsThePreviousFile) {
  // The nth write fails: 1 and 2 hit write() and print(), 3 the flush inside commit().
  for (int nth = 1; nth <= 3; ++nth) {
    SCOPED_TRACE(nth);
    TempDir dir;
    const std::string path = dir.file("keep.bin");
    kub_test::write_text(path, "previous");
    ConsoleCapture console;
    kub::set_atomic_file_write_failure(nth);
    kub::AtomicFile out(path.c_str());
    out.write("new", 3);
    out.print("%s", "er");
    EXPECT_FALSE(out.commit());
    kub::set_atomic_file_write_failure(0);
    EXPECT_TRUE(console.contains("Err: failed to write (" + path + ")")) << console.text();
    EXPECT_EQ(kub_test::read_bytes(path), bytes_of("previous"));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"keep.bin"});
  }
}

TEST(AtomicFile, AbandonedOrUncommittedFilesLeaveNoTrace) {
  TempDir dir;
  const std::string path = dir.file("never.bin");
  {
    kub::AtomicFile out(path.c_str());
    out.write("x", 1);
  }
  {
    kub::AtomicFile out(path.c_str());
    out.write("x", 1);
    out.abandon();
    EXPECT_FALSE(out.commit());
  }
  EXPECT_TRUE(dir.names().empty());
}

TEST(AtomicFile, UncreatableTargetIsReported) {
  TempDir dir;
  ConsoleCapture console;
  const std::string path = dir.file("no/such/dir/f.bin");
  EXPECT_EQ(kub::write_file_atomically(path.c_str(), "x", 1), -1);
  EXPECT_TRUE(console.contains("Err: failed to fopen(" + path + ")\n")) << console.text();
  kub::AtomicFile out(nullptr);
  EXPECT_FALSE(out.ok());
  EXPECT_FALSE(out.write("x", 1));
}

TEST(AtomicFile, KeepsTheModeOfAnExistingTarget) {
  TempDir dir;
  const std::string path = dir.file("mode.bin");
  kub_test::write_text(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(kub::write_file_atomically(path.c_str(), "new", 3), 0);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

} // namespace
