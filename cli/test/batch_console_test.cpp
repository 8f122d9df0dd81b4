// The batch tool's console route decides on each line's level, never on its words: errors always,
// warnings and notices unless quiet, other lines only when verbose; a line in pieces takes its highest
// piece's level. The cohort commands' style: no progress at all, every warning.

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
      {"error words at info", Level::info, "Err: x\n", false, false, true},
      {"warning words at info", Level::info, "Warning: y\n", false, false, true},
      {"notice words at info", Level::info, "Important Notice: z\n", false, false, true},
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

TEST(BatchConsole, TheCohortStyleShowsNoProgressAndEveryWarning) {
  struct Piece {
    Level level;
    const char* text;
  };
  const Piece pieces[] = {{Level::progress, "\rFiber tracking 40% completed"},
                          {Level::info, "\n"},
                          {Level::progress, "\rodd progress"},
                          {Level::warning, "Warning: volume is NULL for DTI\n"},
                          {Level::warning, "Warning: odd header\n"},
                          {Level::error, "Err: disk full\n"},
                          {Level::info, "step done\n"}};
  struct Case {
    bool verbose;
    const char* expected;
  };
  const Case cases[] = {
      {false, "Warning: volume is NULL for DTI\nWarning: odd header\nErr: disk full\n"},
      {true, "Warning: volume is NULL for DTI\nWarning: odd header\nErr: disk full\nstep done\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream err;
    {
      kub::cli::ConsoleStyle style;
      style.verbose = c.verbose;
      style.progress = false;
      style.read_noise = true;
      kub::cli::ConsoleRoute route(err, style);
      for (const Piece& p : pieces)
        kub::report(p.level, "%s", p.text);
      route.progress("Maps", 50);
      route.done("Maps");
    }
    EXPECT_EQ(err.str(), c.expected) << "verbose " << c.verbose;
  }
}

// A route inside another gives the console back to the outer one when it ends.
TEST(BatchConsole, AnInnerRouteGivesTheConsoleBack) {
  std::ostringstream outer_err, inner_err;
  {
    kub::cli::ConsoleRoute outer(outer_err, false, false);
    {
      kub::cli::ConsoleRoute inner(inner_err, true, false);
      kub::report(Level::error, "Err: inner\n");
    }
    kub::report(Level::warning, "Warning: outer\n");
  }
  EXPECT_EQ(inner_err.str(), "Err: inner\n");
  EXPECT_EQ(outer_err.str(), "Warning: outer\n");
}

} // namespace
