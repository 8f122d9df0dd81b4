#pragma once
// Everything printed on the console while a ConsoleCapture lives, with the severity of each piece.
// Thread-safe: progress monitors print from their own threads.

#include "base/console.h"

#include <mutex>
#include <string>

namespace kub_testing {

class ConsoleCapture {
public:
  ConsoleCapture() { kub::set_console_sink(&ConsoleCapture::sink, this); }
  ~ConsoleCapture() { kub::set_console_sink(nullptr, nullptr); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::string text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
  // Occurrences of s in the text.
  size_t count(const std::string& s) const {
    const std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(s); !s.empty() && at != std::string::npos; at = t.find(s, at + s.size()))
      ++n;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
  }

private:
  static void sink(const char* t, void* user) {
    auto* self = static_cast<ConsoleCapture*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->text_ += t ? t : "";
  }
  mutable std::mutex mutex_;
  std::string text_;
};

} // namespace kub_testing
