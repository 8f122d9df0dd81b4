#pragma once
// Every file the program writes goes through AtomicFile: the bytes go to "<target>.tmp-XXXXXX" in the
// target's directory, and only a complete, flushed and fsynced file is renamed over the target. A failed
// or interrupted save therefore never destroys the previous file. Failures print one console line.
// A temporary file is removed on failure, on SIGINT / SIGTERM / SIGHUP, and, when its writer was killed
// outright, by the next save of the same name (a live writer holds a lock on it, so it is never taken
// for a stale one).
//
//   kub::AtomicFile out(path);
//   if (!out.ok()) return;                 // temp file could not be created (line already printed)
//   out.write(bytes, n); out.print("%d\n", v);
//   if (!out.commit()) ...                 // any earlier write failure makes commit fail too
//
// Not thread-safe against the fault switch; each AtomicFile is used by one thread.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kub {

class AtomicFile {
public:
  // Creates the temporary file beside target (mode of an existing target, else 0666 & ~umask).
  explicit AtomicFile(const char* target);
  ~AtomicFile(); // removes the temporary file unless commit() succeeded; never throws
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  bool ok() const { return file_ != nullptr && !failed_; } // open and no write has failed yet
  bool write(const void* data, size_t size);               // false once any write failed
  bool print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Flushes, fsyncs, closes and renames over the target; false (temp removed, line printed) on failure.
  bool commit();
  // Flushes and fsyncs without renaming, so that several files can reach the disk side by side before
  // their commits; false (line printed) on failure, after which commit fails too.
  bool sync();
  // Drops the temporary file; the target stays as it was.
  void abandon();

  const std::string& target() const { return target_; }

private:
  void fail(const char* what, int err);

  std::string target_;
  std::string temp_;
  std::FILE* file_ = nullptr;
  bool failed_ = false;
  bool committed_ = false;
  int slot_ = -1; // in the table of live temporary files
};

// Removes every temporary file of this process's unfinished saves. Async-signal-safe. AtomicFile calls
// it itself on SIGINT, SIGTERM and SIGHUP when the program left those signals at their default action
// (then the signal goes on to end the process); a program with handlers of its own calls it there.
void remove_temporary_files_now() noexcept;

// Writes size bytes as the whole new content of path; 0, or -1 (line printed, previous file kept).
int32_t write_file_atomically(const char* path, const void* data, size_t size);

// Fault injection for tests: the nth write (1-based, counted over all AtomicFiles from this call on;
// print() and commit()'s flush each count as one write) fails as if the disk were full. 0 switches it off.
void set_atomic_file_write_failure(int32_t nth_write);

} // namespace kub
