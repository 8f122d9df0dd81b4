#pragma once
// The pause of a progress monitor between its passes: it sleeps for the period, unless the run has
// ended, so that a monitor never holds up the join of a finished run by the rest of its sleep.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kub {

class MonitorPause {
public:
  explicit MonitorPause(std::chrono::milliseconds period = std::chrono::milliseconds(30)) : period_(period) {}
  MonitorPause(const MonitorPause&) = delete;
  MonitorPause& operator=(const MonitorPause&) = delete;

  // Monitor side: sleeps up to the period; returns at once after end().
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    woken_.wait_for(lock, period_, [this] { return ended_; });
  }
  // Run side, once every worker has returned: wakes the monitor for its last pass.
  void end() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    woken_.notify_all();
  }

private:
  std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool ended_ = false;
};

} // namespace kub
