#pragma once
// Everything printed on the console while a ConsoleCapture lives, also sorted by level. Thread-safe:
// progress monitors print from their own threads.

#include "base/console.h"

#include <mutex>
#include <string>

namespace kub_testing {

class ConsoleCapture {
public:
  ConsoleCapture() { kub::set_report_sink(&ConsoleCapture::sink, this); }
  ~ConsoleCapture() { kub::set_report_sink(nullptr, nullptr); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::string text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  // The pieces reported at one level, in order.
  std::string at(kub::Level level) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return by_level_[static_cast<int>(level)];
  }
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
  // Whether s was reported at level (in one piece).
  bool contains(kub::Level level, const std::string& s) const { return at(level).find(s) != std::string::npos; }
  // Occurrences of s in the text.
  int count(const std::string& s) const {
    const std::string t = text();
    int n = 0;
    for (size_t at = t.find(s); !s.empty() && at != std::string::npos; at = t.find(s, at + s.size()))
      ++n;
    return n;
  }
  int lines() const { return count("\n"); }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
    for (std::string& s : by_level_)
      s.clear();
  }

private:
  static void sink(kub::Level level, const char* t, void* user) {
    auto* self = static_cast<ConsoleCapture*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->text_ += t ? t : "";
    const int i = static_cast<int>(level);
    if (i >= 0 && i < k_levels)
      self->by_level_[i] += t ? t : "";
  }
  static constexpr int k_levels = 5;
  mutable std::mutex mutex_;
  std::string text_;
  std::string by_level_[k_levels];
};

} // namespace kub_testing
