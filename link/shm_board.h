#pragma once
// Named POSIX shared-memory objects as the link's boards: a move-only handle (the descriptor) whose
// every access maps the whole object, copies and unmaps again, and a long-lived mapping for the
// renderer's own boards. Used by the client (link/ipc.cpp), the renderer and the tests.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kub::ipc {

// "%s(%04d)" of a base name and a board number: KUB_IPC_RB(0000), KUB_IPC_BB(12345).
std::string board_name(const char* base, int32_t board_number);
// The shared-memory object name of a board name ("/" + name).
std::string shm_object_name(const std::string& board_name);

// One open shared-memory object. Never throws; the destructor closes the descriptor.
class ShmHandle {
public:
  ShmHandle() = default;
  ShmHandle(ShmHandle&& other) noexcept;
  ShmHandle& operator=(ShmHandle&& other) noexcept;
  ShmHandle(const ShmHandle&) = delete;
  ShmHandle& operator=(const ShmHandle&) = delete;
  ~ShmHandle();

  // Opens an existing object read-write (read-only when !writable); invalid when it does not exist.
  static ShmHandle open_existing(const std::string& board_name, bool writable = true);
  // Creates a new object of exactly `size` bytes, mode 0600; fails when the name exists.
  static ShmHandle create_exclusive(const std::string& board_name, size_t size);
  // Takes ownership of an open descriptor of `size` bytes.
  static ShmHandle adopt(int fd, size_t size, bool writable);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Size at open (fstat); accesses never go beyond it.
  size_t size() const { return size_; }
  // Re-reads the object's real size with fstat; 0 on failure.
  size_t real_size() const;

  // Map, copy n bytes at offset, unmap. false when invalid, out of range or the map fails.
  bool read(size_t offset, void* out, size_t n) const;
  bool write(size_t offset, const void* in, size_t n) const;
  void close() noexcept;

private:
  int fd_ = -1;
  size_t size_ = 0;
  bool writable_ = false;
};

// A whole-object mapping, unmapped by the destructor.
class ShmMapping {
public:
  ShmMapping() = default;
  ShmMapping(const ShmHandle& handle, bool writable);
  ShmMapping(ShmMapping&& other) noexcept;
  ShmMapping& operator=(ShmMapping&& other) noexcept;
  ShmMapping(const ShmMapping&) = delete;
  ShmMapping& operator=(const ShmMapping&) = delete;
  ~ShmMapping();

  bool valid() const { return data_ != nullptr; }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  void reset() noexcept;

private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// memcpy between a board's mapping and private memory that survives the peer shrinking the object
// under the mapping: the access beyond the object's new end raises SIGBUS, which is caught for the
// copying thread and turned into false. Any other SIGBUS goes to the handler there was before.
bool copy_guarded(void* dst, const void* src, size_t n);
// The whole object behind handle (its size at open), copied into private memory; empty when it cannot
// be mapped or shrank during the copy.
std::vector<uint8_t> read_whole(const ShmHandle& handle);
// Fills a private buffer of `size` bytes with fill(buffer) (0 on success) and copies it into the whole
// object behind handle (writable, of exactly that size). 0, or -1 when fill fails or the copy does.
template <class Fill> int32_t write_whole(const ShmHandle& handle, size_t size, Fill fill);

// Removes a named object; true if it existed and was removed.
bool unlink_board(const std::string& board_name);
// Removes the named object only while the name still refers to the object behind handle (a peer may
// have replaced it by a board of its own since).
bool unlink_board_if_same(const std::string& board_name, const ShmHandle& handle);

bool write_whole_bytes(const ShmHandle& handle, const std::vector<uint8_t>& bytes);

// Empty when the object behind handle belongs to this process's user and no one else may open it
// (no group or other permission bits); otherwise why not, e.g. "KUB_IPC_BB(0000) belongs to user 1001".
// A board that fails this check may have been put there by another user to feed us their data.
std::string board_not_private(const std::string& board_name, const ShmHandle& handle);
// true while some name still refers to the object behind handle (its owner has not removed it).
bool board_still_named(const ShmHandle& handle);

template <class Fill> int32_t write_whole(const ShmHandle& handle, size_t size, Fill fill) {
  if (!handle.valid() || size == 0 || handle.size() != size)
    return -1;
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(size);
  } catch (...) {
    return -1;
  }
  if (fill(bytes.data()) != 0)
    return -1;
  return write_whole_bytes(handle, bytes) ? 0 : -1;
}

} // namespace kub::ipc
