#include "base/console.h"

#include <cstdio>
#include <string>

namespace {
kub::ConsoleSink g_text_sink = nullptr; // both nullptr: stderr
kub::ReportSink g_report_sink = nullptr;
void* g_user = nullptr;
} // namespace

namespace kub {
void set_console_sink(ConsoleSink sink, void* user) {
  g_report_sink = nullptr;
  g_text_sink = sink;
  g_user = sink ? user : nullptr;
}

void set_report_sink(ReportSink sink, void* user) {
  g_text_sink = nullptr;
  g_report_sink = sink;
  g_user = sink ? user : nullptr;
}

// Never throws: it is called from thread entries (progress monitors) where an exception would end the
// process. When the sink cannot take the text (it ran out of memory), the text goes to stderr instead.
void vreport(Level level, const char* fmt, va_list ap) noexcept {
  const ConsoleSink text_sink = g_text_sink;
  const ReportSink report_sink = g_report_sink;
  void* const user = g_user;
  if (!text_sink && !report_sink) {
    std::vfprintf(stderr, fmt, ap);
    std::fflush(stderr);
    return;
  }
  const auto deliver = [&](const char* text) {
    if (report_sink)
      report_sink(level, text, user);
    else
      text_sink(text, user);
  };
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0)
    return;
  try {
    if (static_cast<size_t>(n) < sizeof small) {
      deliver(small);
      return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    big.resize(static_cast<size_t>(n));
    deliver(big.c_str());
  } catch (...) {
    std::fputs(small, stderr);
    std::fflush(stderr);
  }
}

void report(Level level, const char* fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  vreport(level, fmt, ap);
  va_end(ap);
}
} // namespace kub

void kub_vconsole(const char* fmt, va_list ap) noexcept { kub::vreport(kub::Level::info, fmt, ap); }

void kub_console(const char* fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  kub::vreport(kub::Level::info, fmt, ap);
  va_end(ap);
}
