#include "base/parallel_run.h"

#include "base/console.h"
#include "base/monitor_pause.h"

#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// ---- the seam ----
std::mutex g_fault_mutex;
bool g_fault_every_run = false;
std::string g_fault_run;
std::atomic<int32_t> g_refused_starts{0};
std::atomic<int32_t> g_refused_scratch{0};

thread_local const char* t_share_of = nullptr; // name of the run whose share this thread runs

bool seam_names(const char* run) {
  std::lock_guard<std::mutex> lock(g_fault_mutex);
  return g_fault_every_run || g_fault_run == (run ? run : "");
}

// Takes one from counter when it is above 0.
bool take_one(std::atomic<int32_t>& counter) {
  int32_t v = counter.load(std::memory_order_relaxed);
  while (v > 0)
    if (counter.compare_exchange_weak(v, v - 1, std::memory_order_relaxed))
      return true;
  return false;
}

bool start_refused(const char* run) {
  return g_refused_starts.load(std::memory_order_relaxed) > 0 && seam_names(run) && take_one(g_refused_starts);
}

class ShareScope {
public:
  explicit ShareScope(const char* run) : previous_(t_share_of) { t_share_of = run ? run : ""; }
  ~ShareScope() { t_share_of = previous_; }
  ShareScope(const ShareScope&) = delete;
  ShareScope& operator=(const ShareScope&) = delete;

private:
  const char* previous_;
};

// Starts fn on a new thread into threads; false (and the warning) when it cannot. threads has room.
template <class Fn> bool start_thread(std::vector<std::jthread>& threads, const kub::RunOptions& options, Fn fn) {
  int code = EAGAIN;
  if (!start_refused(options.name)) {
    try {
      threads.emplace_back(std::move(fn));
      return true;
    } catch (const std::system_error& e) {
      code = e.code().value();
    } catch (...) {
      code = -1;
    }
  }
  if (options.warn_failed_start)
    kub::report(kub::Level::warning, "Warning: thread creation err (%d)\n", code);
  return false;
}

} // namespace

namespace kub {

void run_parallel(int32_t n, const std::function<void(int32_t share)>& body, const RunOptions& options) {
  if (n < 1)
    return;
  std::mutex error_mutex;
  std::exception_ptr error;
  std::atomic<int32_t> returned{0};
  const auto share = [&](int32_t i) noexcept {
    {
      ShareScope scope(options.name);
      try {
        body(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!error)
          error = std::current_exception();
      }
    }
    returned.fetch_add(1, std::memory_order_release);
  };

  const RunProgress* progress = options.progress;
  const bool monitored = progress && progress->text && progress->done && progress->total > 0 && n > 1;
  MonitorPause pause;
  // The monitor's last pass reads the count after every share has returned: its figure is final.
  // A thread entry: nothing may leave it (a progress line that cannot be printed ends the monitor,
  // never the process).
  const auto monitor = [&]() noexcept {
    try {
      for (;;) {
        const bool over = returned.load(std::memory_order_acquire) == n;
        const int32_t sum = progress->done();
        kub::report(Level::progress,
                    progress->text,
                    static_cast<int32_t>(static_cast<float>(sum) / static_cast<float>(progress->total) * 100.0f));
        if (sum >= progress->total || over)
          return;
        pause.wait();
      }
    } catch (...) {
    }
  };

  std::vector<int32_t> on_caller;
  std::vector<std::jthread> threads, monitors;
  on_caller.reserve(static_cast<size_t>(n));
  threads.reserve(static_cast<size_t>(n));
  monitors.reserve(1);
  const int32_t threaded = options.caller_runs_last ? n - 1 : n;
  for (int32_t i = 0; i < threaded; ++i)
    if (!start_thread(threads, options, [&share, i] { share(i); }))
      on_caller.push_back(i);
  if (options.caller_runs_last)
    on_caller.push_back(n - 1);
  if (monitored)
    start_thread(monitors, options, monitor);
  // Nothing below throws: the threads above use this frame until they are joined.
  for (int32_t i : on_caller)
    share(i);
  for (std::jthread& t : threads)
    t.join();
  pause.end();
  for (std::jthread& t : monitors)
    t.join();
  if (error)
    std::rethrow_exception(error);
}

bool scratch_allocation_refused() {
  return t_share_of && g_refused_scratch.load(std::memory_order_relaxed) > 0 && seam_names(t_share_of) &&
         take_one(g_refused_scratch);
}

namespace run_faults {
void inject(const char* run, int32_t starts, int32_t scratch) {
  {
    std::lock_guard<std::mutex> lock(g_fault_mutex);
    g_fault_every_run = run == nullptr;
    g_fault_run = run ? run : "";
  }
  g_refused_starts.store(starts > 0 ? starts : 0, std::memory_order_relaxed);
  g_refused_scratch.store(scratch > 0 ? scratch : 0, std::memory_order_relaxed);
}
void clear() { inject("", 0, 0); }
} // namespace run_faults

} // namespace kub
