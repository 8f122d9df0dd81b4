#pragma once
// Opening an input that must be a regular file: a FIFO, device or directory given where a file is
// expected would block the reader forever (a FIFO without a writer) or feed it endless bytes. The open
// never blocks, and anything but a regular file is refused with the reason.

#include <cstdio>
#include <string>

namespace kub {

// The file opened for binary reading, or nullptr with *why set ("No such file or directory", "not a
// regular file (a FIFO)", ...). why may be nullptr.
std::FILE* open_regular_file(const char* path, std::string* why);

} // namespace kub
