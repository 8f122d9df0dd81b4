// The worker runner: every share runs once whoever runs it, refused thread starts put their shares on
// the calling thread (with or without the warning), the monitor's figures, the scratch seam's reach,
// and an exception of a share arriving at the caller after the join.

#include "base/parallel_run.h"
#include "testing/console_capture.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using kub_testing::ConsoleCapture;

struct SeamGuard {
  ~SeamGuard() { kub::run_faults::clear(); }
};

// Which thread ran each share of a run of n.
std::vector<std::thread::id> run_recording(int32_t n, const kub::RunOptions& options) {
  std::vector<std::thread::id> by(static_cast<size_t>(n));
  std::vector<int> runs(static_cast<size_t>(n), 0);
  kub::run_parallel(
      n,
      [&](int32_t i) {
        by[static_cast<size_t>(i)] = std::this_thread::get_id();
        ++runs[static_cast<size_t>(i)];
      },
      options);
  for (int32_t i = 0; i < n; ++i)
    EXPECT_EQ(runs[static_cast<size_t>(i)], 1) << "share " << i;
  return by;
}

TEST(ParallelRun, EveryShareRunsOnceWhereverItsThreadStarts) {
  SeamGuard guard;
  struct Case {
    const char* name;
    int32_t shares;
    bool caller_runs_last;
    const char* seam_run; // run named by the seam
    int32_t refused;
    bool warn;
    int32_t on_caller;   // shares expected on the calling thread
    int warnings;
  };
  const Case cases[] = {
      {"one share, threaded", 1, false, "x", 0, true, 0, 0},
      {"four shares", 4, false, "x", 0, true, 0, 0},
      {"caller takes the last", 4, true, "x", 0, true, 1, 0},
      {"the only share and caller", 1, true, "x", 0, true, 1, 0},
      {"two refused", 5, false, "x", 2, true, 2, 2},
      {"every start refused", 3, false, "x", 7, true, 3, 3},
      {"refused, quietly", 4, true, "x", 2, false, 3, 0},
      {"seam on another run", 4, false, "y", 4, true, 0, 0},
      {"seam on every run", 3, false, nullptr, 1, true, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleCapture console;
    kub::run_faults::inject(c.seam_run, c.refused, 0);
    kub::RunOptions o;
    o.name = "x";
    o.caller_runs_last = c.caller_runs_last;
    o.warn_failed_start = c.warn;
    const auto by = run_recording(c.shares, o);
    kub::run_faults::clear();
    int32_t here = 0;
    for (const std::thread::id& id : by)
      here += id == std::this_thread::get_id();
    EXPECT_EQ(here, c.on_caller);
    if (c.caller_runs_last) {
      EXPECT_EQ(by.back(), std::this_thread::get_id());
    }
    EXPECT_EQ(console.count("Warning: thread creation err ("), c.warnings) << console.text();
    if (c.warnings > 0) {
      EXPECT_TRUE(console.contains("Warning: thread creation err (11)\n")) << console.text(); // EAGAIN
    }
    EXPECT_EQ(console.at(kub::Level::warning), console.text()); // every line a warning
  }
  // No shares: nothing runs, nothing printed.
  ConsoleCapture console;
  bool ran = false;
  kub::run_parallel(0, [&](int32_t) { ran = true; });
  kub::run_parallel(-3, [&](int32_t) { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(console.text(), "");
}

TEST(ParallelRun, MonitorPrintsTheFinalFigure) {
  SeamGuard guard;
  struct Case {
    const char* name;
    int32_t shares;
    int32_t total;
    int32_t per_share; // units each share counts
    int32_t refused;   // starts refused (the monitor's is the last)
    const char* last;  // the monitor's last line; nullptr: no monitor
  };
  const Case cases[] = {
      {"complete", 4, 40, 10, 0, "\rrun 100% completed"},
      {"shares return short of the total", 3, 10, 2, 0, "\rrun 60% completed"},
      {"one share has no monitor", 1, 10, 10, 0, nullptr},
      {"workers refused, monitor runs", 3, 30, 10, 3, "\rrun 100% completed"},
      {"monitor refused", 2, 20, 10, 3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleCapture console;
    std::atomic<int32_t> done{0};
    kub::RunProgress p;
    p.text = "\rrun %d%% completed";
    p.total = c.total;
    p.done = [&] { return done.load(); };
    kub::RunOptions o;
    o.name = "m";
    o.progress = &p;
    kub::run_faults::inject("m", c.refused, 0);
    kub::run_parallel(c.shares, [&](int32_t) {
      for (int32_t k = 0; k < c.per_share; ++k)
        done.fetch_add(1);
    }, o);
    kub::run_faults::clear();
    std::string text = console.text();
    const std::string warning = "Warning: thread creation err (11)\n";
    for (size_t at = text.find(warning); at != std::string::npos; at = text.find(warning))
      text.erase(at, warning.size());
    if (!c.last) {
      EXPECT_EQ(text, "");
      continue;
    }
    ASSERT_GE(text.size(), std::string(c.last).size()) << text;
    EXPECT_EQ(text.substr(text.rfind('\r')), c.last) << text;
    EXPECT_EQ(console.at(kub::Level::progress), text); // the monitor's lines at the progress level
  }
}

TEST(ParallelRun, ScratchSeamReachesOnlySharesOfTheNamedRun) {
  SeamGuard guard;
  kub::run_faults::inject("fit", 0, 2);
  EXPECT_FALSE(kub::scratch_allocation_refused()); // outside any run: a caller's re-run
  std::atomic<int32_t> refused{0};
  kub::RunOptions other;
  other.name = "other";
  kub::run_parallel(3, [&](int32_t) { refused += kub::scratch_allocation_refused(); }, other);
  EXPECT_EQ(refused.load(), 0);
  kub::RunOptions fit;
  fit.name = "fit";
  kub::run_parallel(4, [&](int32_t) { refused += kub::scratch_allocation_refused(); }, fit);
  EXPECT_EQ(refused.load(), 2); // two of the four shares
  kub::run_parallel(4, [&](int32_t) { refused += kub::scratch_allocation_refused(); }, fit);
  EXPECT_EQ(refused.load(), 2); // used up
  EXPECT_FALSE(kub::scratch_allocation_refused());
}

TEST(ParallelRun, ShareExceptionReachesTheCallerAfterEveryShare) {
  std::atomic<int32_t> finished{0};
  EXPECT_THROW(kub::run_parallel(4,
                                 [&](int32_t i) {
                                   if (i == 1)
                                     throw std::runtime_error("share failed");
                                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                   ++finished;
                                 }),
               std::runtime_error);
  EXPECT_EQ(finished.load(), 3);
}

} // namespace
