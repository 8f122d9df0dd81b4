// A reader's notes on the console: each line at the level its opening says, the text unchanged.

#include "formats/notes.h"
#include "testing/console_capture.h"

#include <gtest/gtest.h>

namespace {

using kub::Level;

TEST(Notes, EachLineGoesOutAtItsLevel) {
  struct Case {
    const char* name;
    const char* notes;
    const char* text;     // the console as a whole
    const char* warnings; // its warning-level part
  };
  const Case cases[] = {
      {"none", "", "", ""},
      {"information", "Resampled.\nChannels: 1 b=0.\n", "Resampled.\nChannels: 1 b=0.\n", ""},
      {"a warning among them",
       "Resampled.\nWarning: 2 shells; kept one.\nChannels: 1 b=0.\n",
       "Resampled.\nWarning: 2 shells; kept one.\nChannels: 1 b=0.\n",
       "Warning: 2 shells; kept one.\n"},
      {"the word elsewhere in a line", "no Warning: here\n", "no Warning: here\n", ""},
      {"a last line without its end", "Warning: cut", "Warning: cut\n", "Warning: cut\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kub_testing::ConsoleCapture console;
    kub::report_notes(c.notes);
    EXPECT_EQ(console.text(), c.text);
    EXPECT_EQ(console.at(Level::warning), c.warnings);
    EXPECT_EQ(console.at(Level::error), "");
  }
}

} // namespace
