#pragma once
// The notes a reader gives with what it read (the DICOM series' and the NIfTI readers' notes): lines for
// the user, each ending in "\n"; a line that begins "Warning: " is a warning, any other line says what
// was done.

#include <string>

namespace kub {

// Puts each line of notes on the console at its level; a last line without its "\n" gets one.
void report_notes(const std::string& notes);

} // namespace kub
