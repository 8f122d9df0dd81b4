/*
 * Splits a reader's notes at each newline and reports the lines one by one, choosing the level by
 * prefix; empty notes report nothing.
 */
#include "formats/notes.h"

#include "base/console.h"

namespace kub {

void report_notes(const std::string& notes) {
  for (size_t at = 0; at < notes.size();) {
    const size_t eol = notes.find('\n', at);
    const std::string line = notes.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    report(line.rfind("Warning: ", 0) == 0 ? Level::warning : Level::info, "%s\n", line.c_str());
    at = eol == std::string::npos ? notes.size() : eol + 1;
  }
}

} // namespace kub
