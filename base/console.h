#pragma once
// The console: every diagnostic and progress line of the system goes through kub_console().
// By default it writes to stderr unbuffered; the workstation, the batch tool and tests may swap
// the sink. The sink is called from worker threads too (progress monitors), so it must be thread-safe.

#include <cstdarg>

namespace kub {

// Receives one formatted chunk of console text (may hold several lines or none).
using ConsoleSink = void (*)(const char* text, void* user);

// Installs a sink (nullptr restores stderr). Not thread-safe against concurrent kub_console calls.
void set_console_sink(ConsoleSink sink, void* user);

} // namespace kub

// printf-style output to the console sink.
// Never throws (a sink that throws has its text written to stderr instead).
void kub_console(const char* fmt, ...) noexcept __attribute__((format(printf, 1, 2)));
void kub_vconsole(const char* fmt, va_list ap) noexcept;
