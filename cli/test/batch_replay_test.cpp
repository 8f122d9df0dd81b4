// ryx-batch replay: the analysis lines of a workstation action script on a synthetic fiber data set.

#include "cli/batch_commands.h"
#include "testing/cli_test_util.h"
#include "base/console.h"
#include "formats/track_formats.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

namespace {

// Discards console messages. Results are judged from the streams handed to the batch command, so
// console text would just clutter the test log.
void quiet(const char*, void*) {}

struct RunResult {
  int status;
  std::string out, err;
};

// Voxel (i, j, k) lies at (2i, 2j, 2k) mm. The axes are neither flipped nor rotated, so a fiber
// along voxel x also runs along world x in exported lines.
const double k_affine[3][4] = {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}};

class BatchReplay : public ::testing::Test {
protected:
  // The replay helper passes just the image path, so the FSL gradient files are written under the
  // same base name, "dwi", in the same folder.
  void SetUp() override {
    kub::set_console_sink(quiet, nullptr);
    const auto dwi = cli_test::make_dwi({1, 0, 0}, 12, 1000.0f, 1000.0f, {24, 20, 12});
    nii = dir.file("dwi.nii.gz");
    cli_test::write_dwi_nifti(nii, dwi, cli_test::geometry(k_affine, dwi.size[0], dwi.size[1], dwi.size[2]));
    cli_test::write_fsl(dir.file("dwi"), dwi, false);
  }
  // The sink is set through a free function rather than held by the fixture, so it is taken out
  // here before another test runs.
  void TearDown() override { kub::set_console_sink(nullptr, nullptr); }

  // Runs the command in this process with fresh streams, so a result holds the text of one run.
  // Each call overwrites actions.txt, and `more` goes after the fixed options. The status is
  // returned unchecked because some tests expect a refusal.
  RunResult replay(const std::string& script, const std::vector<std::string>& more = {}) {
    const std::string path = dir.file("actions.txt");
    cli_test::write_text(path, script);
    std::vector<std::string> args = {"replay", path, "--data", nii, "--quiet"};
    args.insert(args.end(), more.begin(), more.end());
    std::ostringstream out, err;
    const int status = kub::cli::run_ryx_batch(args, out, err);
    return {status, out.str(), err.str()};
  }

  // GoogleTest builds a new fixture object for each test, so files from one test are not found by
  // the next.
  cli_test::TempDir dir;
  std::string nii;
};

TEST_F(BatchReplay, AnalysisLinesOfAWindowScriptRunHeadless) {
  const std::string lines = dir.file("lines.tck");
  // In the C++ literal, "\\/" puts \/ into the script, which marks a slash inside the menu item's
  // name as opposed to one between menu levels. The blank before the line end belongs to the
  // recorded name too. The page and wait lines must not make the run fail.
  const RunResult r = replay("# recorded in the window\n"
                             "page pages 1\n"
                             "menu /Study/New/Fiber tracking\n"
                             "choose Study_performer/Fiber_tracking/Seed/Sphere\n"
                             "toggle Study_performer/Fiber_tracking/Target/Use off\n"
                             "click Study_performer/Analyze_and_Display\n"
                             "wait 200\n"
                             "menu /File/Export/Track lines (.tck \\/ .trk) \n"
                             "answer file " + lines + "\n"
                             "menu /Study/New/Voxel statistics\n"
                             "toggle Study_performer/Voxel_statistics/ROI/Box_VOI on\n"
                             "click Study_performer/Analyze_and_Display\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(Ft)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Drawn Lines:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("track lines exported to " + lines), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(Vs)"), std::string::npos) << r.out;
  // A new statistics study takes the whole volume (the renderer's box, which headless is all of it).
  EXPECT_NE(r.out.find("Tensors: " + std::to_string(24 * 20 * 12)), std::string::npos) << r.out;
  ASSERT_TRUE(std::filesystem::exists(lines));
  kub::cli::TrackFile file;
  std::string error;
  ASSERT_TRUE(kub::cli::read_track_file(lines, file, error)) << error;
  const auto& read = file.lines;
  EXPECT_GT(read.size(), 0u);
  // Cuts the count out of the report: from the character after the preceding line break up to "
  // track lines exported". For "\n37 track lines exported" that gives "37". If the report is on
  // the first line, rfind returns npos and adding 1 wraps to 0, the start of the output.
  const size_t n = r.out.find(" track lines exported");
  const size_t start = r.out.rfind('\n', n) + 1;
  EXPECT_EQ(std::stoul(r.out.substr(start, n - start)), read.size());
  // The fiber runs along x: so do the lines.
  for (const auto& l : read) {
    ASSERT_GE(l.size(), 2u);
    const auto& a = l.front();
    const auto& b = l.back();
    // Compares end points, with fabs so that the direction of a line does not matter. A line
    // moving 20 mm in x, 2 in y and 1 in z passes, as 20 > 4 * 3.
    EXPECT_GT(std::fabs(b.x - a.x), 4.0 * (std::fabs(b.y - a.y) + std::fabs(b.z - a.z)));
  }
}

TEST_F(BatchReplay, ExportGoesIntoTheOutputFolderByName) {
  // The test does not create this folder, so the run has to.
  const std::string out_dir = dir.file("results");
  const RunResult r = replay("menu /Study/New/Fiber modeling\n"
                             "click Study_performer/Analyze_and_Display\n"
                             "menu /File/Export/Track lines (.tck \\/ .trk) \n"
                             "answer file /elsewhere/recorded.tck\n",
                             {"--out", out_dir});
  ASSERT_EQ(r.status, 0) << r.err;
  // Of the recorded path, the file name is kept and the folder is replaced by the one given with
  // --out.
  EXPECT_TRUE(std::filesystem::exists(out_dir + "/recorded.tck")) << r.out;
  EXPECT_NE(r.out.find("(Fm)"), std::string::npos) << r.out;
}

// A saved session holds the studies the script made, and the session command analyses them again.
TEST_F(BatchReplay, SavedSessionHoldsTheScriptsStudies) {
  const std::string out_dir = dir.file("saved");
  // The statistics study is added but never analysed in the script. It must still be in the
  // session for the count of 2 below.
  const RunResult r = replay("menu /Study/New/Fiber tracking\n"
                             "click Study_performer/Analyze_and_Display\n"
                             "menu /Study/New/Voxel statistics\n"
                             "menu /File/Save work data\n"
                             "answer file /recorded/place/work.session\n",
                             {"--out", out_dir});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string session = out_dir + "/work.session";
  ASSERT_TRUE(std::filesystem::exists(session)) << r.out;
  std::ostringstream out, err;
  ASSERT_EQ(kub::cli::run_ryx_batch({"session", session, "--analyze", "--out", dir.file("again"), "--quiet"}, out, err),
            0)
      << err.str();
  EXPECT_NE(out.str().find("2 studies analysed"), std::string::npos) << out.str();
}

// The seed density radio reaches the analysis: high seeds more than normal.
TEST_F(BatchReplay, SeedDensityRadioSetsTheSeedCount) {
  // EXPECT is used throughout because ASSERT returns without a value, which a lambda returning
  // long cannot do.
  auto seeds = [&](const char* density) {
    const RunResult r = replay(std::string("menu /Study/New/Fiber tracking\n"
                                           "choose Study_performer/Fiber_tracking/Setting/Tracking/Seed_density/") +
                               density + "\nclick Study_performer/Analyze_and_Display\n");
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t at = r.out.find("Seed Points:");
    EXPECT_NE(at, std::string::npos) << r.out;
    // Without the npos test, adding the label's 12 characters would wrap to 11 and a number would
    // be read from unrelated text. A missing label gives 0 instead, which the check on `normal`
    // rejects.
    return at == std::string::npos ? 0L : std::stol(r.out.substr(at + std::strlen("Seed Points:")));
  };
  const long normal = seeds("normal"), high = seeds("high");
  EXPECT_GT(normal, 0);
  EXPECT_GT(high, normal);
}

// Lines that need the window are named and nothing runs.
TEST_F(BatchReplay, LinesThatNeedTheWindowAreRefusedByName) {
  struct Case {
    const char* line;
    const char* why;
  };
  // The last two cases both lack the answer line, once at the end of the script and once with
  // another command following, and each has its own message.
  const Case cases[] = {
      {"choose Study_performer/Fiber_tracking/Seed/Freehand", "freehand region is drawn in the window"},
      {"choose Study_performer/Fiber_tracking/Target/Listed", "listed ROIs"},
      {"drag Study_performer/Fiber_tracking/Seed/view 1 10,10 > 20,20", "\"drag\" lines need the window"},
      {"menu /File/Open work data", "menu command needs the window"},
      {"entry Study_performer/Fiber_tracking/Setting/Tracking/FA 0.3", "\"entry\" lines need the window"},
      {"menu /Study/New/Nonsense", "unknown study type"},
      {"menu /File/Export/Track lines (.tck \\/ .trk) ", "needs \"answer file PATH\""},
      {"menu /File/Save work data\nmenu /Study/New/Fiber tracking", "the line before it needs \"answer file PATH\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A valid study line comes first, so empty output shows that the whole script is checked
    // before its first line is carried out.
    const RunResult r = replay(std::string("menu /Study/New/Fiber tracking\n") + c.line + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_EQ(r.out, ""); // refused before anything ran
  }
  const RunResult r = replay("menu /Study/New/Fiber tracking\n"
                             "menu /File/Export/Track lines (.tck \\/ .trk) \n"
                             "answer file " + dir.file("x.tck") + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("no track lines"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.tck")));
}

TEST_F(BatchReplay, CommandLineNeedsAScriptAndData) {
  std::ostringstream out, err;
  // a.txt does not exist either, so status 2 shows that the arguments are checked before the
  // script is opened. An unreadable script gives 1.
  EXPECT_EQ(kub::cli::run_ryx_batch({"replay", dir.file("a.txt")}, out, err), 2);
  EXPECT_NE(err.str().find("replay takes a script and --data IN"), std::string::npos);
  // New streams, as the old ones still hold the first run's message.
  std::ostringstream out2, err2;
  EXPECT_EQ(kub::cli::run_ryx_batch({"replay", dir.file("missing.txt"), "--data", nii}, out2, err2), 1);
  EXPECT_NE(err2.str().find("cannot read the script"), std::string::npos);
}

} // namespace
