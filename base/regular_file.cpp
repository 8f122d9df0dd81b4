/*
 * The path is opened first and the type is then checked on the descriptor already held, so the
 * file examined is the file handed back even if the path changes meanwhile.
 */
#include "base/regular_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kub {

std::FILE* open_regular_file(const char* path, std::string* why) {
  auto fail = [why](std::string text) -> std::FILE* {
    if (why)
      *why = std::move(text);
    return nullptr;
  };
  if (!path)
    return fail("no path");
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may change errno, so the value is kept for the message.
    const int e = errno;
    ::close(fd);
    return fail(std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(S_ISFIFO(st.st_mode)  ? "not a regular file (a FIFO)"
                : S_ISDIR(st.st_mode) ? "not a regular file (a directory)"
                : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "not a regular file (a device)"
                                                              : "not a regular file");
  }
  // O_NONBLOCK served only the open; the returned stream reads with ordinary blocking calls.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0)
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // On success the stream owns fd, and fclose() closes both.
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    const int e = errno;
    ::close(fd);
    return fail(std::strerror(e));
  }
  return f;
}

} // namespace kub
