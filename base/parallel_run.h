#pragma once
// The worker runner every threaded computation goes through: it starts one thread per share, runs a
// share on the calling thread when its thread cannot start, joins, and, for runs that report
// progress, keeps a monitor thread printing the percentage until the run is over.
//
// A share is body(i) for i in 0..n-1; shares must not depend on which thread runs them, so a run's
// result is the same however its threads start. A test seam refuses thread starts and workers'
// scratch allocations of chosen runs.

#include <cstdint>
#include <functional>

namespace kub {

// Progress of a run as its monitor prints it: text with one %d (the percentage of done() in total),
// printed every 30 ms while the run goes and once more when it ends. done() is read from the monitor
// thread. The monitor runs for runs of more than one share only.
struct RunProgress {
  const char* text = nullptr;
  int32_t total = 0;
  std::function<int32_t()> done;
};

struct RunOptions {
  const char* name = "";          // the run as the test seam names it
  bool warn_failed_start = true;  // "Warning: thread creation err (N)" on the console
  bool caller_runs_last = false;  // the calling thread runs the last share itself, without a thread
  const RunProgress* progress = nullptr;
};

// Runs body(0) .. body(n - 1) and returns once every share has returned and the monitor has made its
// last pass. A share whose thread cannot start runs on the calling thread after the others have
// started. The first exception a share throws is thrown here after the join. n < 1 runs nothing.
void run_parallel(int32_t n, const std::function<void(int32_t share)>& body, const RunOptions& options = {});

// Worker side of the seam: true when this scratch allocation is to fail as if memory ran out. Only
// inside a share of a run the seam names; a share re-run by the caller after the run never fails.
bool scratch_allocation_refused();

namespace run_faults {
// Test seam: in the runs named run (every run for nullptr), the next starts thread starts fail as if
// the system refused them (monitor threads included) and the next scratch calls of
// scratch_allocation_refused() answer true. clear() ends both.
void inject(const char* run, int32_t starts, int32_t scratch);
void clear();
} // namespace run_faults

} // namespace kub
