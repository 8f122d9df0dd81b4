// The temporary-file-and-rename writer every saver goes through.

#include "base/atomic_file.h"
#include "testing/files_test_util.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

// sync() puts the bytes on the disk under the temporary name only; the target changes at commit.
TEST(AtomicFile, SyncKeepsTheTargetUntilCommit) {
  TempDir dir;
  const std::string path = dir.file("out.bin");
  ASSERT_EQ(kub::write_file_atomically(path.c_str(), "first", 5), 0);
  {
    kub::AtomicFile out(path.c_str());
    ASSERT_TRUE(out.write("second", 6));
    EXPECT_TRUE(out.sync());
    EXPECT_EQ(kub_test::read_bytes(path), bytes_of("first"));
    EXPECT_EQ(dir.names().size(), 2u); // the synced temporary file beside the target
    EXPECT_TRUE(out.commit());
  }
  EXPECT_EQ(kub_test::read_bytes(path), bytes_of("second"));
  EXPECT_EQ(dir.names(), std::vector<std::string>{"out.bin"});
  // A synced file that is never committed leaves nothing behind.
  {
    kub::AtomicFile out(path.c_str());
    ASSERT_TRUE(out.write("third", 5));
    EXPECT_TRUE(out.sync());
  }
  EXPECT_EQ(kub_test::read_bytes(path), bytes_of("second"));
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

namespace {

// A forked writer that is waited for (and killed) on every way out of the test.
class Writer {
public:
  explicit Writer(pid_t pid) : pid_(pid) {}
  ~Writer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  pid_t pid() const { return pid_; }
  // The signal that ended it, or -1 (killed after 5 s).
  int wait_signal() {
    for (int i = 0; i < 5000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 1000 + WEXITSTATUS(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
  }

private:
  pid_t pid_;
};

// A save ended by SIGINT, SIGTERM or SIGHUP half-way: the process ends by that signal as before, the
// previous file is kept and no temporary file is left beside it.
TEST(AtomicFile, AnEndingSignalMidWriteLeavesNoTemporaryFile) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    const std::string path = dir.file("out.raw");
    kub_test::write_text(path, "previous");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    Writer w(::fork());
    ASSERT_GE(w.pid(), 0);
    if (w.pid() == 0) {
      ::close(ready[0]);
      kub::AtomicFile out(path.c_str());
      const std::vector<char> block(1 << 20, 'x');
      out.write(block.data(), block.size());
      const char c = 'w';
      (void)!::write(ready[1], &c, 1);
      for (;;)
        ::pause(); // mid-write: killed here
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(dir.names().size(), 2u); // the target and the half-written temporary file
    ::kill(w.pid(), sig);
    EXPECT_EQ(w.wait_signal(), sig);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out.raw"});
    EXPECT_EQ(kub_test::read_bytes(path), bytes_of("previous"));
  }
}

// Sets a file's modification time to `seconds` ago.
void age_file(const std::string& path, int seconds) {
  const std::filesystem::file_time_type t = std::filesystem::last_write_time(path);
  std::filesystem::last_write_time(path, t - std::chrono::seconds(seconds));
}

// A writer killed outright (SIGKILL) cannot clean up: the next save of that name removes what it left,
// but never the temporary file of a save still running, nor one just made by a writer that may not
// hold its lock yet (another process between its mkstemp and its flock).
TEST(AtomicFile, TheNextSaveOfANameRemovesStaleTemporaryFilesOnly) {
  TempDir dir;
  const std::string path = dir.file("map.nii");
  kub_test::write_text(path + ".tmp-Ab12Cd", "left by a killed writer");
  age_file(path + ".tmp-Ab12Cd", 60);
  kub_test::write_text(path + ".tmp-Yo0ng1", "just made by another writer, not locked yet");
  kub_test::write_text(dir.file("map.nii.tmp-toolong1"), "not our pattern");
  kub_test::write_text(dir.file("other.nii.tmp-Ab12Cd"), "another name's");
  ConsoleCapture console;
  kub::AtomicFile running(path.c_str()); // a save of the same name, still in progress
  ASSERT_TRUE(running.ok());
  std::string live;
  for (const std::string& n : dir.names())
    if (n.rfind("map.nii.tmp-", 0) == 0 && n != "map.nii.tmp-Ab12Cd" && n != "map.nii.tmp-toolong1" &&
        n != "map.nii.tmp-Yo0ng1")
      live = n;
  ASSERT_FALSE(live.empty());
  ASSERT_EQ(kub::write_file_atomically(path.c_str(), "new", 3), 0);
  EXPECT_TRUE(console.contains("Removed the temporary file " + path + ".tmp-Ab12Cd of an interrupted save\n"))
      << console.text();
  std::vector<std::string> expected = {"map.nii", live, "map.nii.tmp-Yo0ng1", "map.nii.tmp-toolong1",
                                       "other.nii.tmp-Ab12Cd"};
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> names = dir.names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(kub_test::read_bytes(path), bytes_of("new"));
  running.abandon();
}

} // namespace
