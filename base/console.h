#pragma once
// The console: every diagnostic and progress line of the system goes through kub::report() with its
// severity, or kub_console() at the info level. By default it writes to stderr unbuffered; the
// workstation, the batch tool and tests may swap the sink. The sink is called from worker threads
// too (progress monitors), so it must be thread-safe.

#include <cstdarg>
#include <cstdint>

namespace kub {

// Severity of a piece of console text. The text itself says the same in its own words ("Err: ...",
// "Warning: ...", "\r... completed"); the level is what a sink routes on.
enum class Level : int32_t {
  info = 0,     // everything else: steps, summaries, traces
  progress = 1, // "\rLABEL N% completed" lines of a running computation
  notice = 2,   // "Important Notice" boxes shown as text
  warning = 3,
  error = 4,
};

// Receives one formatted chunk of console text (may hold several lines or none), without its level.
using ConsoleSink = void (*)(const char* text, void* user);
// Receives one chunk with its level.
using ReportSink = void (*)(Level level, const char* text, void* user);

// Installs a sink (nullptr restores stderr); one sink at a time, the last installed of either form.
// Not thread-safe against concurrent console calls.
void set_console_sink(ConsoleSink sink, void* user);
void set_report_sink(ReportSink sink, void* user);

// printf-style output of one chunk at a level. Never throws (a sink that throws has its text written
// to stderr instead).
void report(Level level, const char* fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
void vreport(Level level, const char* fmt, va_list ap) noexcept;

} // namespace kub

// The info-level form of kub::report.
void kub_console(const char* fmt, ...) noexcept __attribute__((format(printf, 1, 2)));
void kub_vconsole(const char* fmt, va_list ap) noexcept;
