// The monitor pause: a full period without end(), at once after it, and a monitor asleep in a long
// pause is woken by end() from another thread.

#include "base/monitor_pause.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

double seconds_since(steady_clock::time_point t0) {
  return std::chrono::duration<double>(steady_clock::now() - t0).count();
}

TEST(MonitorPause, SleepsThePeriodUntilEnded) {
  kub::MonitorPause pause(milliseconds(40));
  auto t0 = steady_clock::now();
  pause.wait();
  EXPECT_GE(seconds_since(t0), 0.039);
  pause.end();
  t0 = steady_clock::now();
  for (int i = 0; i < 100; ++i)
    pause.wait();
  EXPECT_LT(seconds_since(t0), 1.0);
}

TEST(MonitorPause, EndWakesAWaitingMonitor) {
  kub::MonitorPause pause(milliseconds(60000));
  const auto t0 = steady_clock::now();
  std::thread monitor([&] { pause.wait(); });
  std::this_thread::sleep_for(milliseconds(20));
  pause.end();
  monitor.join();
  EXPECT_LT(seconds_since(t0), 30.0);
}

} // namespace
