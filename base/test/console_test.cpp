// The console from thread entries: a sink that cannot take the text (out of memory) never lets the
// exception out of kub_console, which would end a process whose progress monitor printed a line.

#include "base/console.h"

#include <atomic>
#include <gtest/gtest.h>
#include <new>
#include <string>
#include <thread>

namespace {

std::atomic<int> g_calls{0};

void throwing_sink(const char*, void*) {
  g_calls.fetch_add(1);
  throw std::bad_alloc();
}

TEST(Console, ASinkOutOfMemoryNeverEndsTheThreadThatPrinted) {
  kub::set_console_sink(throwing_sink, nullptr);
  const std::string long_line(2000, 'x'); // beyond the stack buffer: the heap copy is made too
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {{"short progress line", "\rFiber tracking 40% completed"}, {"long line", long_line}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_calls = 0;
    // A thread entry that cannot handle an exception, as a progress monitor's is.
    std::thread monitor([&]() noexcept {
      for (int i = 0; i < 3; ++i)
        kub_console("%s", c.text.c_str());
    });
    monitor.join();
    EXPECT_EQ(g_calls.load(), 3);
  }
  kub::set_console_sink(nullptr, nullptr);
}

} // namespace
