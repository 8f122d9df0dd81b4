/*
 * Opens, creates and removes POSIX shared-memory objects and copies bytes in and out of them. A
 * ShmHandle owns the descriptor and a recorded size; its read and write map that whole size
 * through a temporary ShmMapping and copy with copy_guarded. That routine turns a SIGBUS, raised
 * when the object has become shorter than its mapping, into a false result by means of a
 * process-wide handler and a per-thread jump target. A failed open gives a handle without a
 * descriptor, a failed copy gives false or an empty vector.
 */
#include "link/shm_board.h"

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kub::ipc {

namespace {

// The copying thread's way out of a faulting board access; null outside copy_guarded.
thread_local sigjmp_buf* volatile t_bus_exit = nullptr;
// Filled once by install_bus_guard, so that faults outside a guarded copy still reach the action
// set before it.
struct sigaction g_previous_bus_action {};

void on_sigbus(int sig, siginfo_t* info, void* context) {
  if (sigjmp_buf* escape = t_bus_exit) {
    // Cleared before the jump: copy_guarded's frame ends soon after, and a later fault on this
    // thread must not jump into it.
    t_bus_exit = nullptr;
    siglongjmp(*escape, 1);
  }
  // Not ours: hand it on. With the default action, re-installing it and returning re-executes the
  // faulting access, which then ends the process as it would have.
  const struct sigaction& prev = g_previous_bus_action;
  // The flag tells which of the two handler fields is in use; they may share storage.
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction) {
      prev.sa_sigaction(sig, info, context);
      return;
    }
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler) {
    prev.sa_handler(sig);
    return;
  }
  sigaction(SIGBUS, &prev, nullptr);
}

void install_bus_guard() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &g_previous_bus_action);
  });
}

} // namespace

// On false, dst may hold part of the data. With 4096-byte pages and an 8192-byte mapping whose
// object was cut to 4096 bytes, touching offset 4096 faults when the first page may already be
// copied.
bool copy_guarded(void* dst, const void* src, size_t n) {
  if (n == 0)
    return true;
  install_bus_guard();
  sigjmp_buf escape;
  // Returns 0 when first called and 1 after a fault. The second argument saves the signal mask,
  // which siglongjmp restores.
  if (sigsetjmp(escape, 1) != 0)
    return false; // the handler cleared t_bus_exit
  t_bus_exit = &escape;
  // The fences keep the compiler from moving the copy outside the span in which t_bus_exit is set.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(dst, src, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_bus_exit = nullptr;
  return true;
}

// An empty result means failure or a board of size 0, which cannot be mapped.
std::vector<uint8_t> read_whole(const ShmHandle& handle) {
  std::vector<uint8_t> bytes;
  ShmMapping m(handle, false);
  if (!m.valid())
    return bytes;
  try {
    bytes.resize(m.size());
  } catch (...) {
    return {};
  }
  if (!copy_guarded(bytes.data(), m.data(), m.size()))
    return {};
  return bytes;
}

// Sizes must match exactly, so a short vector cannot leave old bytes at the tail. A fault midway
// leaves the board partly overwritten.
bool write_whole_bytes(const ShmHandle& handle, const std::vector<uint8_t>& bytes) {
  if (bytes.size() != handle.size())
    return false;
  ShmMapping m(handle, true);
  return m.valid() && copy_guarded(m.data(), bytes.data(), bytes.size());
}

// Base "cam" with number 7 gives "cam(0007)"; the result is cut at 63 characters.
std::string board_name(const char* base, int32_t board_number) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s(%04d)", base ? base : "", board_number);
  return buf;
}

std::string shm_object_name(const std::string& name) { return "/" + name; }

ShmHandle::ShmHandle(ShmHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(std::exchange(other.size_, 0)),
      writable_(std::exchange(other.writable_, false)) {}

ShmHandle& ShmHandle::operator=(ShmHandle&& other) noexcept {
  if (this != &other) {
    // Overwriting fd_ without this would leak the descriptor held so far.
    close();
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
    writable_ = std::exchange(other.writable_, false);
  }
  return *this;
}

ShmHandle::~ShmHandle() { close(); }

void ShmHandle::close() noexcept {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

ShmHandle ShmHandle::open_existing(const std::string& name, bool writable) {
  ShmHandle h;
  const int fd = ::shm_open(shm_object_name(name).c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
  if (fd < 0)
    return h;
  h.fd_ = fd;
  h.writable_ = writable;
  // Taken once; later bounds checks and mappings use this value even if the object's length
  // changes.
  h.size_ = h.real_size();
  return h;
}

ShmHandle ShmHandle::create_exclusive(const std::string& name, size_t size) {
  ShmHandle h;
  const int fd = ::shm_open(shm_object_name(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return h;
  // A new object has length 0, and the extension reads as zeros. On failure the name is removed
  // too, or O_EXCL would refuse the next attempt.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    ::shm_unlink(shm_object_name(name).c_str());
    return h;
  }
  h.fd_ = fd;
  h.writable_ = true;
  h.size_ = size;
  return h;
}

// Takes ownership of fd, which the handle closes. The size is recorded as given, without asking
// fstat.
ShmHandle ShmHandle::adopt(int fd, size_t size, bool writable) {
  ShmHandle h;
  h.fd_ = fd;
  h.size_ = size;
  h.writable_ = writable;
  return h;
}

size_t ShmHandle::real_size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size < 0)
    return 0;
  return static_cast<size_t>(st.st_size);
}

bool ShmHandle::read(size_t offset, void* out, size_t n) const {
  // Subtracting, rather than adding offset and n, cannot wrap. With size 100 and offset 90, n = 10
  // passes and n = 11 fails.
  if (fd_ < 0 || offset > size_ || n > size_ - offset)
    return false;
  ShmMapping m(*this, false);
  return m.valid() && copy_guarded(out, m.data() + offset, n);
}

bool ShmHandle::write(size_t offset, const void* in, size_t n) const {
  if (fd_ < 0 || !writable_ || offset > size_ || n > size_ - offset)
    return false;
  ShmMapping m(*this, true);
  return m.valid() && copy_guarded(m.data() + offset, in, n);
}

ShmMapping::ShmMapping(const ShmHandle& handle, bool writable) {
  if (!handle.valid() || handle.size() == 0)
    return;
  // The mapping stays usable after the handle closes its descriptor.
  void* p = ::mmap(nullptr, handle.size(), writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, handle.fd(), 0);
  if (p == MAP_FAILED)
    return;
  data_ = static_cast<uint8_t*>(p);
  size_ = handle.size();
}

ShmMapping::ShmMapping(ShmMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ShmMapping& ShmMapping::operator=(ShmMapping&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ShmMapping::~ShmMapping() { reset(); }

void ShmMapping::reset() noexcept {
  if (data_)
    ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

bool unlink_board(const std::string& name) { return ::shm_unlink(shm_object_name(name).c_str()) == 0; }

bool unlink_board_if_same(const std::string& name, const ShmHandle& handle) {
  struct stat mine {};
  if (!handle.valid() || ::fstat(handle.fd(), &mine) != 0)
    return false;
  const int fd = ::shm_open(shm_object_name(name).c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0)
    return false;
  struct stat now {};
  // Device and inode together identify the object, so a different one now holding the name is
  // kept.
  const bool same = ::fstat(fd, &now) == 0 && now.st_dev == mine.st_dev && now.st_ino == mine.st_ino;
  ::close(fd);
  return same && unlink_board(name);
}

// An empty string means the board belongs to the effective user and grants nothing to group or
// others; otherwise the text is the reason.
std::string board_not_private(const std::string& name, const ShmHandle& handle) {
  struct stat st {};
  if (!handle.valid() || ::fstat(handle.fd(), &st) != 0)
    return name + " cannot be examined";
  char why[160];
  if (st.st_uid != ::geteuid()) {
    std::snprintf(why, sizeof why, "%s belongs to user %u, not to this user (%u)", name.c_str(),
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
    return why;
  }
  // Mode 0600 gives 0 here; 0640 gives 040 and is refused.
  if ((st.st_mode & 077) != 0) {
    std::snprintf(why, sizeof why, "%s is open to other users (mode %04o)", name.c_str(),
                  static_cast<unsigned>(st.st_mode & 07777));
    return why;
  }
  return {};
}

bool board_still_named(const ShmHandle& handle) {
  struct stat st {};
  // Unlinking drops the link count to 0 while open descriptors keep the memory alive.
  return handle.valid() && ::fstat(handle.fd(), &st) == 0 && st.st_nlink > 0;
}

} // namespace kub::ipc
