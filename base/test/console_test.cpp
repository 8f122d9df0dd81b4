// The console from thread entries: a sink that cannot take the text (out of memory) never lets the
// exception out of kub_console, which would end a process whose progress monitor printed a line.

#include "base/console.h"

#include <atomic>
#include <gtest/gtest.h>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// Each piece reaches a level sink with the level it was reported at, kub_console's at the info level;
// a text sink gets the same text; the last installed sink of either form is the one called.
TEST(Console, SinksReceiveTheLevel) {
  struct Seen {
    std::vector<std::pair<kub::Level, std::string>> pieces;
    std::string text;
  } seen;
  kub::set_report_sink(
      [](kub::Level level, const char* text, void* user) {
        static_cast<Seen*>(user)->pieces.emplace_back(level, text);
      },
      &seen);
  kub_console("step %d\n", 1);
  kub::report(kub::Level::warning, "Warning: %s\n", "odd");
  kub::report(kub::Level::error, "Err: %s\n", std::string(700, 'e').c_str()); // beyond the stack buffer
  kub::report(kub::Level::progress, "\rFit %d%% completed", 40);
  kub::report(kub::Level::notice, "Important Notice: %s\n", "n");
  kub::set_console_sink([](const char* text, void* user) { static_cast<Seen*>(user)->text += text; }, &seen);
  kub::report(kub::Level::error, "Err: %d\n", 2);
  kub_console("plain\n");
  kub::set_console_sink(nullptr, nullptr);
  const std::vector<std::pair<kub::Level, std::string>> expected = {
      {kub::Level::info, "step 1\n"},
      {kub::Level::warning, "Warning: odd\n"},
      {kub::Level::error, "Err: " + std::string(700, 'e') + "\n"},
      {kub::Level::progress, "\rFit 40% completed"},
      {kub::Level::notice, "Important Notice: n\n"}};
  EXPECT_EQ(seen.pieces, expected);
  EXPECT_EQ(seen.text, "Err: 2\nplain\n");
}

} // namespace
