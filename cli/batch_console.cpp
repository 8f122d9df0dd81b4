// The batch tool's console route and progress display.

#include "cli/batch_console.h"

#include "base/console.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/resource.h>

namespace kub::cli {
namespace {

// Decides what reaches the error stream: engine text, the tool's own notes and the progress of
// long steps. A route registers sink with itself as the user pointer; sink takes the mutex and
// calls route, which joins pieces into whole lines or passes progress on to progress_locked. Live
// routes form a stack through g_current and previous_user_, so they must be destroyed in the
// reverse order of their construction. PhaseClock stands apart and prints its timings straight to
// stderr.
bool g_terminal = false;
ConsoleRoute* g_current = nullptr; // the innermost live route

// Lines every read of a DTI file prints (its volume is attached after the record is made).
const char* const noise_lines[] = {"Warning: volume is NULL for DTI\n",
                                   "Warning: number of channels is not valid for general DTI\n"};

constexpr int32_t bar_width = 30;

} // namespace

void set_error_stream_is_terminal(bool terminal) { g_terminal = terminal; }
bool error_stream_is_terminal() { return g_terminal; }

ConsoleRoute::ConsoleRoute(std::ostream& err, bool quiet, bool verbose)
    : ConsoleRoute(err, ConsoleStyle{quiet, verbose, true, false}) {}

// The terminal flag is copied here, so set_error_stream_is_terminal has no effect on a route that
// already exists.
ConsoleRoute::ConsoleRoute(std::ostream& err, const ConsoleStyle& style)
    : err_(err),
      quiet_(style.quiet),
      verbose_(style.verbose),
      progress_shown_(style.progress),
      read_noise_shown_(style.read_noise),
      terminal_(g_terminal) {
  previous_user_ = g_current;
  g_current = this;
  set_report_sink(&ConsoleRoute::sink, this);
}

ConsoleRoute::~ConsoleRoute() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Text still waiting for its line end is written only under verbose. The lock's block closes
    // before the sink is switched, so the mutex is not held during that call.
    if (!pending_.empty() && verbose_)
      err_ << pending_ << "\n";
    end_progress_line();
    err_.flush();
  }
  auto* previous = static_cast<ConsoleRoute*>(previous_user_);
  g_current = previous;
  if (previous)
    set_report_sink(&ConsoleRoute::sink, previous);
  else
    set_report_sink(nullptr, nullptr);
}

// The caller holds mutex_. It is not recursive, so code already under the lock must call this and
// progress_locked, never progress, done or note.
void ConsoleRoute::end_progress_line() {
  if (progress_open_) {
    err_ << "\n";
    progress_open_ = false;
  }
}

void ConsoleRoute::progress(const std::string& label, int32_t percent) {
  std::lock_guard<std::mutex> lock(mutex_);
  progress_locked(label, percent);
}

void ConsoleRoute::progress_locked(const std::string& label, int32_t percent) {
  if (quiet_ || !progress_shown_)
    return;
  percent = std::clamp(percent, 0, 100);
  if (label != label_) {
    end_progress_line();
    label_ = label;
    // -1 lies below every percent and every tenth, so the first report of a new step is shown even
    // at 0%.
    last_tenth_ = -1;
  }
  if (terminal_) {
    if (percent == last_tenth_)
      return;
    last_tenth_ = percent;
    // At 40 percent this gives 40 * 30 / 100 = 12 marks and 18 spaces, so the bar keeps its width
    // and each redraw covers the last one.
    const int32_t filled = percent * bar_width / 100;
    err_ << "\r" << label << " [" << std::string(static_cast<size_t>(filled), '#')
         << std::string(static_cast<size_t>(bar_width - filled), ' ') << "] ";
    char pct[8];
    std::snprintf(pct, sizeof pct, "%3d%%", percent);
    err_ << pct;
    err_.flush();
    progress_open_ = true;
    return;
  }
  const int32_t tenth = percent / 10;
  // After 47% has printed "40%", 49% prints nothing and 50% prints the next line. A percent that
  // falls back is ignored here, while a bar is redrawn for any change.
  if (tenth <= last_tenth_)
    return;
  last_tenth_ = tenth;
  err_ << label << " " << tenth * 10 << "%\n";
  err_.flush();
}

void ConsoleRoute::done(const std::string& label) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (label_ == label || label_.empty()) {
    // last_tenth_ counts percents on a terminal and tenths elsewhere, so a finished step stands at
    // 100 or at 10. A step that stopped short is brought to 100% before its line ends.
    if (!quiet_ && last_tenth_ < (terminal_ ? 100 : 10))
      progress_locked(label, 100);
    end_progress_line();
    label_.clear();
    last_tenth_ = -1;
  }
}

void ConsoleRoute::note(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (quiet_)
    return;
  end_progress_line();
  err_ << line;
  if (line.empty() || line.back() != '\n')
    err_ << "\n";
  err_.flush();
}

void ConsoleRoute::sink(Level level, const char* text, void* user) {
  auto* self = static_cast<ConsoleRoute*>(user);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->route(level, text ? text : "");
}

// Engine text: "\rLABEL N% completed" progress, "\n" ending it, and whole lines (possibly in pieces,
// the line's level the highest of its pieces').
void ConsoleRoute::route(Level level, const std::string& text) {
  if (text.empty())
    return;
  if (level == Level::progress || text[0] == '\r') {
    if (!progress_shown_)
      return;
    const size_t pct = text.find('%');
    // For "\rFit 40%" the last space before the percent sign is at 4, so the label is "Fit" and
    // atoi reads 40, stopping at the sign. A space at 1 or earlier would leave no label.
    const size_t space = pct == std::string::npos ? std::string::npos : text.rfind(' ', pct);
    if (space != std::string::npos && space > 1) {
      progress_locked(text.substr(1, space - 1), std::atoi(text.c_str() + space + 1));
      return;
    }
    if (!quiet_ && verbose_)
      err_ << text;
    return;
  }
  pending_ += text;
  // The comparison relies on the order in which Level declares its values.
  if (level > pending_level_)
    pending_level_ = level;
  size_t start = 0;
  for (size_t nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
    const std::string line = pending_.substr(start, nl + 1 - start);
    start = nl + 1;
    if (line == "\n") {
      // The engine ends its progress line so; the next step starts a new one.
      if (!progress_shown_)
        continue;
      // A blank line closes the step in progress. In line mode the 100% line is added first when
      // the engine stopped reporting before it.
      if (!label_.empty()) {
        if (!quiet_ && !terminal_ && last_tenth_ < 10)
          progress_locked(label_, 100);
        end_progress_line();
        label_.clear();
        last_tenth_ = -1;
      } else if (verbose_) {
        err_ << "\n";
      }
      continue;
    }
    bool noise = false;
    for (const char* n : noise_lines)
      noise = noise || (!read_noise_shown_ && line == n);
    const Level line_level = pending_level_;
    pending_level_ = Level::info;
    const bool error = line_level == Level::error;
    const bool warning = line_level == Level::warning || line_level == Level::notice;
    if (verbose_ || error || (warning && !quiet_ && !noise)) {
      end_progress_line();
      err_ << line;
    }
  }
  // Only the piece after the last line end stays, to be completed by the next call.
  pending_.erase(0, start);
}

namespace {
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
} // namespace

PhaseClock::PhaseClock(const char* command)
    : command_(command), on_(std::getenv("KUB_BATCH_TIMES") != nullptr), start_(now_seconds()), last_(start_) {}

void PhaseClock::mark(const char* phase) {
  if (!on_)
    return;
  const double t = now_seconds();
  rusage use{};
  // ru_maxrss is the peak of the whole process so far, in kilobytes on Linux, so the figure never
  // falls from one phase to the next.
  getrusage(RUSAGE_SELF, &use);
  std::fprintf(stderr,
               "%s %-6s %7.4f s (at %7.4f s), peak %ld MB\n",
               command_,
               phase,
               t - last_,
               t - start_,
               use.ru_maxrss / 1024);
  last_ = t;
}

} // namespace kub::cli
