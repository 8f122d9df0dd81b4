#include "base/console.h"

#include <cstdio>
#include <string>

namespace {
kub::ConsoleSink g_sink = nullptr; // nullptr: stderr
void* g_user = nullptr;
} // namespace

namespace kub {
void set_console_sink(ConsoleSink sink, void* user) {
  g_sink = sink;
  g_user = user;
}
} // namespace kub

// Never throws: it is called from thread entries (progress monitors) where an exception would end the
// process. When the sink cannot take the text (it ran out of memory), the text goes to stderr instead.
void kub_vconsole(const char* fmt, va_list ap) noexcept {
  if (!g_sink) {
    std::vfprintf(stderr, fmt, ap);
    std::fflush(stderr);
    return;
  }
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0)
    return;
  try {
    if (static_cast<size_t>(n) < sizeof small) {
      g_sink(small, g_user);
      return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    big.resize(static_cast<size_t>(n));
    g_sink(big.c_str(), g_user);
  } catch (...) {
    std::fputs(small, stderr);
    std::fflush(stderr);
  }
}

void kub_console(const char* fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  kub_vconsole(fmt, ap);
  va_end(ap);
}
