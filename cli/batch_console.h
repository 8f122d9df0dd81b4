#pragma once
// The engine's console as the batch tool shows it, and the progress of long steps: a bar redrawn in
// place on a terminal, one line per ten percent otherwise (logs, pipes), nothing under --quiet.

#include "base/console.h"

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

namespace kub::cli {

// Whether the error stream of the process is a terminal (set by main's form of run_ryx_batch).
void set_error_stream_is_terminal(bool terminal);
bool error_stream_is_terminal();

// What a route shows besides errors, which it always shows.
struct ConsoleStyle {
  bool quiet = false;      // no progress, warnings, notices or notes
  bool verbose = false;    // every line whatever its level
  bool progress = true;    // false: no progress at all, verbose or not (the engine's progress text and the
                           // line end after it included)
  bool read_noise = false; // the warnings that every read of some files prints, shown without verbose too
};

// Routes the console while it lives (the previous route comes back at the end), on each line's level:
// progress unless quiet, errors always, warnings and notices unless quiet, everything else only when
// verbose. Lines that every read of some files prints and that say nothing about the data are dropped
// unless verbose. Called from worker threads too.
class ConsoleRoute {
public:
  ConsoleRoute(std::ostream& err, bool quiet, bool verbose);
  ConsoleRoute(std::ostream& err, const ConsoleStyle& style);
  ~ConsoleRoute();
  ConsoleRoute(const ConsoleRoute&) = delete;
  ConsoleRoute& operator=(const ConsoleRoute&) = delete;

  // Progress of a step, 0..100: on a terminal "\rLABEL [####      ]  40%", elsewhere "LABEL 40%" lines
  // at each new tenth. A step ends with done().
  void progress(const std::string& label, int32_t percent);
  void done(const std::string& label);
  // One line of the tool's own (a warning, a note) on the error stream, shown unless quiet.
  void note(const std::string& line);

private:
  static void sink(Level level, const char* text, void* user);
  void route(Level level, const std::string& text);
  void progress_locked(const std::string& label, int32_t percent);
  void end_progress_line();

  std::ostream& err_;
  bool quiet_;
  bool verbose_;
  bool progress_shown_;
  bool read_noise_shown_;
  bool terminal_;
  bool progress_open_ = false; // a bar is drawn and its line not ended
  std::string label_;          // step of the last progress
  int32_t last_tenth_ = -1;    // last tenth printed (lines) or last percent drawn (bar)
  std::string pending_;        // a console chunk without its line end yet
  Level pending_level_ = Level::info; // the highest level of its pieces
  std::mutex mutex_;
  void* previous_user_ = nullptr;
};

// Wall time of a command's phases on stderr when KUB_BATCH_TIMES is set (for measurements).
class PhaseClock {
public:
  explicit PhaseClock(const char* command);
  void mark(const char* phase);

private:
  const char* command_;
  bool on_;
  double start_, last_;
};

} // namespace kub::cli
