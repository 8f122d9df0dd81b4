#pragma once
// Board numbers for tests: unique to the process (its pid), so that tests running side by side, in
// any binary, never share a number and never remove each other's boards, and clear of the small
// numbers a renderer of the user runs on. Up to 20 numbers per process; n wraps.

#include <cstdint>
#include <unistd.h>

namespace kub_test {

inline int32_t process_board(int32_t n) {
  return 100000 + static_cast<int32_t>(::getpid()) * 20 + (n % 20 + 20) % 20;
}

} // namespace kub_test
