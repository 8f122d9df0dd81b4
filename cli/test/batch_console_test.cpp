// The batch tool's console route decides on each line's level: errors always, warnings and notices
// unless quiet, other lines only when verbose; a line in pieces takes its highest piece's level, and an
// info-level line that names its severity in words is routed by them.

#include "cli/batch_console.h"

#include <gtest/gtest.h>
#include <sstream>

namespace {

using kub::Level;

TEST(BatchConsole, LinesAreRoutedOnTheirLevel) {
  struct Case {
    const char* name;
    Level level;
    const char* text;
    bool shown_quiet, shown_plain, shown_verbose;
  };
  const Case cases[] = {
      {"error", Level::error, "disk full\n", true, true, true},
      {"warning", Level::warning, "odd header\n", false, true, true},
      {"notice", Level::notice, "Notice: later\n", false, true, true},
      {"info", Level::info, "step done\n", false, false, true},
      {"error words at info", Level::info, "Err: x\n", true, true, true},
      {"warning words at info", Level::info, "Warning: y\n", false, true, true},
      {"notice words at info", Level::info, "Important Notice: z\n", false, true, true},
      {"warning words at error", Level::error, "Warning: thread\n", true, true, true},
      {"dropped noise", Level::warning, "Warning: volume is NULL for DTI\n", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool expected[3] = {c.shown_quiet, c.shown_plain, c.shown_verbose};
    for (int mode = 0; mode < 3; ++mode) {
      std::ostringstream err;
      {
        kub::cli::ConsoleRoute route(err, mode == 0, mode == 2);
        kub::report(c.level, "%s", c.text);
      }
      EXPECT_EQ(err.str() == c.text, expected[mode]) << "mode " << mode << ": " << err.str();
    }
  }
  // A line in pieces: the error piece makes the whole line an error.
  std::ostringstream err;
  {
    kub::cli::ConsoleRoute route(err, true, false);
    kub_console("reading ");
    kub::report(Level::error, "failed");
    kub_console("\n");
    kub_console("next line\n");
  }
  EXPECT_EQ(err.str(), "reading failed\n");
}

} // namespace
