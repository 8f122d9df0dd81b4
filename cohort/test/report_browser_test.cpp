// The QC pages in headless Chromium: every picture of the subject and group pages loads, a page whose
// picture is gone says so, and a screenshot of a page is not blank.

#include "cohort/png_image.h"
#include "cohort_test_util.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Opens the generated QC pages in a real browser and judges them by the DOM after loading and by a
// screenshot. The set-up runs the participant level and then the group level on two phantom
// subjects, the second with a session and a mirrored x axis, so its page carries the warning. Each
// page visit starts a new browser process, whose combined output is returned as text. Without a
// browser on PATH the tests are skipped.
class ReportBrowser : public ::testing::Test {
protected:
  void SetUp() override {
    chromium = cohort_test::find_program({"chromium", "chromium-browser"});
    if (chromium.empty())
      GTEST_SKIP() << "no chromium on PATH (scripts/bootstrap installs it)";
    bids = dir.file("bids");
    out = dir.file("out");
    cohort_test::add_phantom_run(bids, "01", "", 1);
    cohort_test::add_phantom_run(bids, "02", "A", 2, "x");
    auto r = cohort_test::run({"bids", bids, out, "participant", "--threads", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The group level comes second because it reads back what the participant level wrote.
    r = cohort_test::run({"bids", bids, out, "group"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Runs chromium headless on a file URL with extra arguments; its standard output.
  std::string browse(const std::string& page, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {chromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + dir.file("profile-" + std::to_string(serial++))};
    // Chromium refuses to start as root with its sandbox on, as happens in containers.
    if (::geteuid() == 0)
      argv.push_back("--no-sandbox");
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("file://" + page);
    // Each start truncates this log, and it takes both output streams. The text returned can thus
    // hold browser messages around the DOM, so callers search it and do not compare it whole.
    const std::string log = dir.file("chromium.log");
    cohort_test::ChildProcess child(argv, log);
    EXPECT_TRUE(child.started());
    EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0) << cohort_test::read_text(log);
    return cohort_test::read_text(log);
  }

  // The <img> tags of the page as the browser left them after loading.
  std::vector<std::string> images_after_load(const std::string& page) {
    // The virtual time budget lets the page load its pictures and run its scripts before the DOM
    // is dumped.
    const std::string dom = browse(page, {"--virtual-time-budget=5000", "--dump-dom"});
    EXPECT_NE(dom.find("</html>"), std::string::npos) << dom;
    std::vector<std::string> tags;
    const std::regex img("<img[^>]*>");
    for (auto it = std::sregex_iterator(dom.begin(), dom.end(), img); it != std::sregex_iterator(); ++it)
      tags.push_back(it->str());
    return tags;
  }

  cli_test::TempDir dir;
  std::string chromium, bids, out;
  int serial = 0;
};

TEST_F(ReportBrowser, EveryPictureOfEveryPageLoads) {
  struct Page {
    std::string file;
    size_t images;
  };
  // The group page shows one picture for each of the two runs, a subject page just its own.
  const Page pages[] = {{out + "/group.html", 2}, {out + "/sub-01.html", 1}, {out + "/sub-02.html", 1}};
  for (const Page& p : pages) {
    const std::vector<std::string> tags = images_after_load(p.file);
    EXPECT_EQ(tags.size(), p.images) << p.file;
    for (const std::string& t : tags) {
      EXPECT_NE(t.find("data-state=\"loaded\""), std::string::npos) << p.file << ": " << t;
      // The size is that of the mosaic of a 48 x 48 x 16 phantom: 9 * 160 + 10 * 4 = 1480 wide and
      // 2 * 160 + 3 * 4 = 332 high.
      EXPECT_NE(t.find("data-size=\"1480x332\""), std::string::npos) << p.file << ": " << t;
    }
  }
  // Without its picture, the page marks the image and says so.
  fs::remove(out + "/sub-01/figures/sub-01_desc-fa_mosaic.png");
  const std::string dom = browse(out + "/sub-01.html", {"--virtual-time-budget=5000", "--dump-dom"});
  EXPECT_NE(dom.find("data-state=\"missing\""), std::string::npos) << dom;
  EXPECT_NE(dom.find("Picture missing: sub-01/figures/sub-01_desc-fa_mosaic.png"), std::string::npos);
}

TEST_F(ReportBrowser, ScreenshotOfASubjectPageIsNotBlank) {
  const std::string shot = dir.file("shot.png");
  // Subject 02 is the one with the mirrored table, so the red warning counted below must be on its
  // page.
  browse(out + "/sub-02.html", {"--window-size=1280,900", "--screenshot=" + shot});
  kub::cohort::RgbImage image;
  std::string error;
  ASSERT_TRUE(kub::cohort::read_png(shot, image, error)) << error;
  ASSERT_EQ(image.width, 1280);
  int64_t dark = 0, flag_red = 0, colourful = 0;
  std::set<uint32_t> colours;
  for (int32_t y = 0; y < image.height; ++y)
    for (int32_t x = 0; x < image.width; ++x) {
      const uint8_t* p = image.at(x, y);
      // Packs the three channels into one number so the set counts distinct colours; a blank page
      // would have very few.
      colours.insert(static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2]);
      dark += p[0] < 40 && p[1] < 40 && p[2] < 40;
      flag_red += p[0] > 150 && p[1] < 40 && p[2] < 60;
      colourful += (p[1] > 120 && p[0] < 60) || (p[0] > 120 && p[1] < 40 && p[2] < 40);
    }
  const int64_t all = static_cast<int64_t>(image.width) * image.height;
  EXPECT_GT(dark, all / 20) << "the mosaic's black background";
  EXPECT_GT(flag_red, 1000) << "the gradient table warning";
  EXPECT_GT(colourful, 100) << "colour FA";
  EXPECT_GT(colours.size(), 50u);
}

} // namespace
