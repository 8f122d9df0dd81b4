#include "base/atomic_file.h"

#include "base/console.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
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

} // namespace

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
  if (::fchmod(fd, new_file_mode(target_)) != 0) {
    // the file still works with mkstemp's 0600; not worth refusing the save
  }
  file_ = ::fdopen(fd, "wb");
  if (!file_) {
    ::close(fd);
    ::unlink(temp_.c_str());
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
  std::FILE* f = file_;
  file_ = nullptr;
  if (std::fclose(f) != 0 && !failed_)
    fail("close", errno);
  if (failed_) {
    abandon();
    return false;
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    fail("rename", errno);
    abandon();
    return false;
  }
  temp_.clear();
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
