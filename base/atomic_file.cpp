#include "base/atomic_file.h"

#include "base/console.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kub {

namespace {

int32_t g_fail_at = 0; // 0: off
int32_t g_writes = 0;

// True when the injected fault hits this write.
bool injected_failure() {
  if (g_fail_at <= 0)
    return false;
  ++g_writes;
  if (g_writes == g_fail_at) {
    g_fail_at = 0;
    return true;
  }
  return false;
}

mode_t new_file_mode(const std::string& target) {
  struct stat st{};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    return st.st_mode & 07777;
  mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// Temporary files of this process not yet renamed or removed, for a signal handler to remove: fixed
// slots, no allocation, so that the handler may read them.
constexpr int k_slots = 64;
struct TempSlot {
  std::atomic<int> state{0}; // 0 free, 1 being filled, 2 live
  char path[4096];
};
TempSlot g_temps[k_slots];

int register_temp(const std::string& path) {
  if (path.size() >= sizeof g_temps[0].path)
    return -1;
  for (int i = 0; i < k_slots; ++i) {
    int expected = 0;
    if (g_temps[i].state.compare_exchange_strong(expected, 1)) {
      std::memcpy(g_temps[i].path, path.c_str(), path.size() + 1);
      g_temps[i].state.store(2);
      return i;
    }
  }
  return -1; // more than 64 saves at once: this one is only cleaned up by the next save of its name
}

void unregister_temp(int slot) {
  if (slot >= 0)
    g_temps[slot].state.store(0);
}

struct sigaction g_previous[3];
const int k_signals[3] = {SIGINT, SIGTERM, SIGHUP};

// Removes the live temporary files, then lets the signal do what it did before (the default: end the
// process). Async-signal-safe.
extern "C" void on_ending_signal(int sig) {
  remove_temporary_files_now();
  for (int i = 0; i < 3; ++i)
    if (k_signals[i] == sig) {
      sigaction(sig, &g_previous[i], nullptr);
      break;
    }
  raise(sig);
}

// Installed on the first save, for each of the signals whose action is still the default: a program
// with handlers of its own (the renderer, the workstation) keeps them.
void install_cleanup_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < 3; ++i) {
      struct sigaction now {};
      if (sigaction(k_signals[i], nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL)
        continue;
      struct sigaction sa {};
      sa.sa_handler = on_ending_signal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESETHAND;
      if (sigaction(k_signals[i], &sa, &g_previous[i]) != 0)
        continue;
    }
  });
}

// A temporary file changed this recently may belong to a writer between its mkstemp and its flock.
constexpr time_t k_stale_temp_age_s = 2;

// Removes "<target>.tmp-XXXXXX" files beside target that no live writer holds (its writer was killed
// before it could clean up). A writer holds an exclusive flock on its temporary file while it lives;
// one that has only just made its file may not hold the lock yet, so young files are left for a later
// save to clear.
void remove_stale_temps(const std::string& target) {
  const time_t now = ::time(nullptr);
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string prefix = base + ".tmp-";
  DIR* d = ::opendir(dir.c_str());
  if (!d)
    return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
      continue;
    const std::string path = slash == std::string::npos ? name : dir + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      continue;
    struct stat held {}, named {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        held.st_uid == ::geteuid() && held.st_mtime + k_stale_temp_age_s <= now &&
        ::lstat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
      ::unlink(path.c_str());
      kub::report(kub::Level::info, "Removed the temporary file %s of an interrupted save\n", path.c_str());
    }
    ::close(fd);
  }
  ::closedir(d);
}

} // namespace

void remove_temporary_files_now() noexcept {
  for (TempSlot& t : g_temps)
    if (t.state.load() == 2)
      ::unlink(t.path);
}

void set_atomic_file_write_failure(int32_t nth_write) {
  g_fail_at = nth_write > 0 ? nth_write : 0;
  g_writes = 0;
}

AtomicFile::AtomicFile(const char* target) : target_(target ? target : "") {
  if (target_.empty()) {
    kub::report(kub::Level::error, "Err: no file name given\n");
    failed_ = true;
    return;
  }
  install_cleanup_handlers();
  remove_stale_temps(target_);
  std::vector<char> templ(target_.begin(), target_.end());
  static const char suffix[] = ".tmp-XXXXXX";
  templ.insert(templ.end(), suffix, suffix + sizeof suffix); // includes the NUL
  int fd = ::mkstemp(templ.data());
  if (fd < 0) {
    kub::report(kub::Level::error, "Err: failed to fopen(%s)\n", target_.c_str());
    failed_ = true;
    return;
  }
  temp_ = templ.data();
  ::flock(fd, LOCK_EX | LOCK_NB); // held until the file is renamed or removed: it is not stale
  slot_ = register_temp(temp_);
  if (::fchmod(fd, new_file_mode(target_)) != 0) {
    // the file still works with mkstemp's 0600; not worth refusing the save
  }
  file_ = ::fdopen(fd, "wb");
  if (!file_) {
    ::close(fd);
    ::unlink(temp_.c_str());
    unregister_temp(slot_);
    slot_ = -1;
    temp_.clear();
    kub::report(kub::Level::error, "Err: failed to fopen(%s)\n", target_.c_str());
    failed_ = true;
  }
}

AtomicFile::~AtomicFile() {
  if (!committed_)
    abandon();
}

void AtomicFile::fail(const char* what, int err) {
  if (!failed_)
    kub::report(kub::Level::error, "Err: failed to %s (%s): %s\n", what, target_.c_str(), std::strerror(err));
  failed_ = true;
}

bool AtomicFile::write(const void* data, size_t size) {
  if (!ok())
    return false;
  if (injected_failure()) {
    fail("write", ENOSPC);
    return false;
  }
  if (size > 0 && std::fwrite(data, 1, size, file_) != size) {
    fail("write", errno);
    return false;
  }
  return true;
}

bool AtomicFile::print(const char* fmt, ...) {
  if (!ok())
    return false;
  if (injected_failure()) {
    fail("write", ENOSPC);
    return false;
  }
  va_list ap;
  va_start(ap, fmt);
  int n = std::vfprintf(file_, fmt, ap);
  va_end(ap);
  if (n < 0) {
    fail("write", errno);
    return false;
  }
  return true;
}

bool AtomicFile::sync() {
  if (!ok())
    return false;
  if (std::fflush(file_) != 0)
    fail("write", errno);
  else if (::fsync(::fileno(file_)) != 0)
    fail("sync", errno);
  return !failed_;
}

bool AtomicFile::commit() {
  if (!ok()) {
    abandon();
    return false;
  }
  if (injected_failure()) {
    fail("write", ENOSPC);
  } else if (std::fflush(file_) != 0) {
    fail("write", errno);
  } else if (::fsync(::fileno(file_)) != 0) {
    fail("sync", errno);
  }
  if (failed_) {
    abandon();
    return false;
  }
  // Renamed while still open (and locked), so that no other writer takes it for stale meanwhile.
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    fail("rename", errno);
    abandon();
    return false;
  }
  unregister_temp(slot_);
  slot_ = -1;
  temp_.clear();
  std::FILE* f = file_;
  file_ = nullptr;
  std::fclose(f); // flushed and synced above: the content is in the file
  committed_ = true;
  return true;
}

void AtomicFile::abandon() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
  unregister_temp(slot_);
  slot_ = -1;
  failed_ = true;
}

int32_t write_file_atomically(const char* path, const void* data, size_t size) {
  AtomicFile out(path);
  if (!out.ok())
    return -1;
  out.write(data, size);
  return out.commit() ? 0 : -1;
}

} // namespace kub
