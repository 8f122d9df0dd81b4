#pragma once
// Shared-memory boards as a test sees them from outside: whole-board reads and writes by name.

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kub_testing {

inline bool board_exists(const std::string& name) {
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd >= 0)
    close(fd);
  return fd >= 0;
}

// The whole board; empty when there is none or it is empty.
inline std::vector<uint8_t> read_board(const std::string& name) {
  std::vector<uint8_t> bytes;
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0) {
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
      bytes.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + st.st_size);
      munmap(p, static_cast<size_t>(st.st_size));
    }
  }
  if (fd >= 0)
    close(fd);
  return bytes;
}

// A new board of exactly these bytes (mode 0600) in place of any board of that name; false when it
// cannot be made.
inline bool write_board(const std::string& name, const std::vector<uint8_t>& bytes) {
  shm_unlink(name.c_str());
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0)
    return false;
  bool ok = ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
  if (ok && !bytes.empty()) {
    void* p = mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ok = p != MAP_FAILED;
    if (ok) {
      std::memcpy(p, bytes.data(), bytes.size());
      munmap(p, bytes.size());
    }
  }
  close(fd);
  return ok;
}

} // namespace kub_testing
