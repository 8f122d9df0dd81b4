// QC of one run: the gradient table check on the phantom with each axis of its table mirrored, b=0 SNR
// against the phantom's known noise, the share of negative eigenvalues, the mosaic, and the TSV row
// the group level reads back.

#include "cohort/qc.h"
#include "cohort/tensor_maps.h"
#include "cohort_test_util.h"
#include "base/parallel_run.h"
#include "formats/nifti_io.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

// Takes a diffusion image from disk through the tensor fit to the QC figures, and checks those
// against what is known of the input. Most tests write an image to a temporary directory, either
// by the phantom command or voxel by voxel, load and fit it into the struct below, and hand its
// data and maps to the figure, coherence or mosaic functions. The last two tests need no image:
// they fill in the figures by hand and look at the TSV row and the HTML page made from them.
struct Fitted {
  kub::cli::NiftiDwi dwi;
  kub::cohort::TensorMaps maps;
};

// The result goes out by reference because the ASSERT macros return without a value and so compile
// only in a void function.
void fit(const std::string& nii, Fitted& f, int threads = 2) {
  std::string error;
  ASSERT_TRUE(kub::cli::read_nifti_dwi(nii, {}, f.dwi, error)) << error;
  ASSERT_TRUE(kub::cohort::compute_tensor_maps(f.dwi.dti.get(), -1, threads, f.maps, error)) << error;
}

TEST(Qc, MirroredGradientAxesAreFlaggedOnThePhantom) {
  // The phantom's bundles lie in one axial plane: mirroring x or y bends its arch the wrong way (and
  // either flip undoes either error there), mirroring z changes nothing a check could see.
  struct Case {
    const char* flip;
    bool flagged;
  };
  const Case cases[] = {{"", false}, {"x", true}, {"y", true}, {"z", false}};
  for (const Case& c : cases) {
    cli_test::TempDir dir;
    std::vector<std::string> args = {"phantom", dir.file("dwi.nii.gz"), "--seed", "7"};
    if (*c.flip)
      args.insert(args.end(), {"--flip-axis", c.flip});
    const auto r = cohort_test::run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    Fitted f;
    fit(dir.file("dwi.nii.gz"), f);
    const kub::cohort::QcFigures q = kub::cohort::compute_qc(f.dwi.dti.get(), f.maps, f.dwi.geometry.voxel_mm);
    // The coherence is computed again on five threads and must equal the figure exactly, not just
    // nearly.
    EXPECT_EQ(kub::cohort::gradient_coherence(f.maps, f.dwi.geometry.voxel_mm, 5), q.coherence) << "threads";
    EXPECT_EQ(q.flip_flagged, c.flagged) << "flip " << c.flip << ": coherence " << q.coherence[0] << " "
                                         << q.coherence[1] << " " << q.coherence[2] << " " << q.coherence[3];
    if (c.flagged) {
      // Mirroring both x and y turns a direction in the axial plane into its opposite, which is
      // the same fibre axis. Flipping x therefore repairs a mirrored y as well as a mirrored x,
      // and either answer is right. Index 0 of the coherence is the table as given, 1 to 3 the
      // flips of x, y and z.
      EXPECT_TRUE(q.best_flip == 1 || q.best_flip == 2) << q.best_flip;
      EXPECT_GT(q.coherence[static_cast<size_t>(q.best_flip)], q.coherence[0] * 1.1);
    } else {
      EXPECT_EQ(q.best_flip, 0);
    }
  }
}

// Workers whose threads cannot start leave their shares to the calling thread: the maps and the
// coherence come out as on one thread.
TEST(Qc, RefusedWorkerThreadsChangeNoFigure) {
  struct SeamGuard {
    ~SeamGuard() { kub::run_faults::clear(); }
  } guard;
  cli_test::TempDir dir;
  const auto r = cohort_test::run({"phantom", dir.file("dwi.nii.gz"), "--seed", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  Fitted one;
  fit(dir.file("dwi.nii.gz"), one, 1);
  const auto coherence = kub::cohort::gradient_coherence(one.maps, one.dwi.geometry.voxel_mm, 1);
  struct Case {
    const char* run;
    int32_t refused;
  };
  // The refusals are tied to a named run, so the tensor fit and the coherence are disturbed one at
  // a time. Four workers are asked for below, so 8 is more than there are threads to refuse.
  const Case cases[] = {{kub::cohort::maps_run, 1},
                        {kub::cohort::maps_run, 8},
                        {kub::cohort::coherence_run, 1},
                        {kub::cohort::coherence_run, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.run) + ", refused " + std::to_string(c.refused));
    kub::run_faults::inject(c.run, c.refused, 0);
    Fitted f;
    fit(dir.file("dwi.nii.gz"), f, 4);
    const auto q = kub::cohort::gradient_coherence(f.maps, f.dwi.geometry.voxel_mm, 4);
    // Cleared before the checks, so the next round starts without refusals left over from this
    // one.
    kub::run_faults::clear();
    EXPECT_EQ(f.maps.fa, one.maps.fa);
    EXPECT_EQ(f.maps.tensor, one.maps.tensor);
    EXPECT_EQ(f.maps.mask, one.maps.mask);
    EXPECT_EQ(q, coherence);
  }
}

TEST(Qc, SnrFollowsThePhantomNoise) {
  struct Case {
    const char* noise;
    double low, high; // expected SNR range; NaN bounds: no noise to measure
  };
  // The expected SNR is 1 / noise: 0.02 gives 50 and 0.05 gives 20, each with a margin of 20
  // percent. Without noise there is nothing to divide by, and the figure is NaN, written as n/a.
  const Case cases[] = {{"0.02", 40, 60}, {"0.05", 16, 24}, {"0", NAN, NAN}};
  for (const Case& c : cases) {
    cli_test::TempDir dir;
    const auto r = cohort_test::run({"phantom", dir.file("dwi.nii.gz"), "--noise", c.noise});
    ASSERT_EQ(r.status, 0) << r.err;
    Fitted f;
    fit(dir.file("dwi.nii.gz"), f);
    const kub::cohort::QcFigures q = kub::cohort::compute_qc(f.dwi.dti.get(), f.maps, f.dwi.geometry.voxel_mm);
    if (std::isnan(c.low)) {
      EXPECT_TRUE(std::isnan(q.snr_b0)) << q.snr_b0;
      EXPECT_EQ(kub::cohort::qc_number(q.snr_b0), "n/a");
    } else {
      EXPECT_GE(q.snr_b0, c.low) << c.noise;
      EXPECT_LE(q.snr_b0, c.high) << c.noise;
    }
    EXPECT_GT(q.mask_voxels, 10000);
    EXPECT_NEAR(q.md_mean, 0.8e-3, 0.1e-3);
  }
}

TEST(Qc, NegativeEigenvaluesAreCounted) {
  cli_test::TempDir dir;
  cli_test::SyntheticDwi d = cli_test::make_dwi({1, 0, 0});
  // In the voxels with even y, every DWI along a direction with |gy| > 0.8 is brighter than b=0.
  const size_t n = d.voxels_per_volume();
  size_t bright = 0, inside = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t x = i % static_cast<size_t>(d.size[0]), y = (i / static_cast<size_t>(d.size[0])) % d.size[1];
    // The column x = 0 is left out of both counts because it lies outside the mask; the voxel
    // count checked below relies on this.
    if (x == 0)
      continue;
    ++inside;
    if (y % 2)
      continue;
    ++bright;
    // Volume 0 is the b=0 image and has no direction, so volume v uses dirs[v - 1]. A signal above
    // b=0 means a negative apparent diffusivity along that direction, which pulls the eigenvalue
    // near y below zero.
    for (int32_t v = 1; v < d.volumes(); ++v)
      if (std::fabs(d.dirs[static_cast<size_t>(v - 1)].y) > 0.8f)
        d.voxels[static_cast<size_t>(v) * n + i] = 1500.0f;
  }
  const double affine[3][4] = {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}};
  cli_test::write_dwi_nifti(dir.file("dwi.nii.gz"), d, cli_test::geometry(affine, d.size[0], d.size[1], d.size[2]));
  cli_test::write_fsl(dir.file("dwi"), d, true);
  Fitted f;
  fit(dir.file("dwi.nii.gz"), f);
  const kub::cohort::QcFigures q = kub::cohort::compute_qc(f.dwi.dti.get(), f.maps, f.dwi.geometry.voxel_mm);
  EXPECT_EQ(q.mask_voxels, static_cast<int64_t>(inside));
  // Each brightened voxel must count once and no other voxel at all, so the share is known
  // exactly.
  EXPECT_NEAR(q.negative_share, static_cast<double>(bright) / static_cast<double>(inside), 1e-9);
}

TEST(Qc, MosaicShowsGreyFaAndColouredDirections) {
  cli_test::TempDir dir;
  ASSERT_EQ(cohort_test::run({"phantom", dir.file("dwi.nii.gz"), "--noise", "0"}).status, 0);
  Fitted f;
  fit(dir.file("dwi.nii.gz"), f);
  const kub::cohort::RgbImage m = kub::cohort::qc_mosaic(f.maps, f.dwi.geometry.voxel_mm);
  std::string error;
  ASSERT_EQ(kub::cohort::write_png(dir.file("m.png"), m, error), 0) << error;
  kub::cohort::RgbImage back;
  ASSERT_TRUE(kub::cohort::read_png(dir.file("m.png"), back, error)) << error;
  ASSERT_EQ(back.width, m.width);
  ASSERT_EQ(back.height, m.height);
  EXPECT_EQ(back.pixels, m.pixels);
  // 48 x 48 x 16 at 2 mm: the longest extent (96 mm) is 160 px; nine tiles and ten gaps a row.
  EXPECT_EQ(m.width, 3 * 160 + 6 * 160 + 10 * 4);
  EXPECT_EQ(m.height, 2 * 160 + 3 * 4);
  int64_t bright_grey = 0, coloured_top = 0, red = 0, green = 0;
  for (int32_t y = 0; y < m.height; ++y)
    for (int32_t x = 0; x < m.width; ++x) {
      const uint8_t* p = m.at(x, y);
      // With rows of 160 and gaps of 4 the height is 332, and the split at 166 falls in the middle
      // gap, between the FA row and the colour row.
      const bool top = y < m.height / 2;
      if (top && (p[0] != p[1] || p[1] != p[2]))
        ++coloured_top;
      if (top && p[0] > 150)
        ++bright_grey;
      if (!top && p[0] > 150 && p[1] < 60)
        ++red; // the bundle along x
      if (!top && p[1] > 150 && p[0] < 60)
        ++green; // the bundle along y
    }
  EXPECT_EQ(coloured_top, 0) << "the FA row is grey";
  EXPECT_GT(bright_grey, 500);
  EXPECT_GT(red, 200);
  EXPECT_GT(green, 200);
}

TEST(Qc, TsvRowCarriesEveryFigure) {
  kub::cohort::QcFigures f;
  f.mask_voxels = 1234;
  f.fa_mean = 0.25;
  f.snr_b0 = NAN;
  f.coherence = {0.5, 0.6, 0.4, 0.5};
  f.best_flip = 1;
  f.flip_flagged = true;
  const auto head = cohort_test::cells_of(kub::cohort::qc_tsv_header());
  const auto row = cohort_test::cells_of(kub::cohort::qc_tsv_row("01", "", "sub-01", f));
  ASSERT_EQ(head.size(), row.size());
  // Looks a cell up by its column name, so the test holds if columns are moved. The text for a
  // missing column equals no expected value and so fails the check.
  auto cell = [&](const std::string& k) {
    for (size_t i = 0; i < head.size(); ++i)
      if (head[i] == k)
        return row[i];
    return std::string("(no column)");
  };
  EXPECT_EQ(cell("participant_id"), "01");
  EXPECT_EQ(cell("session_id"), "n/a");
  EXPECT_EQ(cell("mask_voxels"), "1234");
  EXPECT_EQ(cell("snr_b0"), "n/a");
  // Index 1 of the coherence belongs to the x flip, the same numbering that turns best_flip = 1
  // into flip-x.
  EXPECT_EQ(cell("coherence_x_mm"), "0.6");
  EXPECT_EQ(cell("gradient_check"), "flip-x");
  // No line count was given, and that must read as n/a, not as 0 lines.
  EXPECT_EQ(cell("lines"), "n/a");
}

TEST(Qc, PagesEscapeTextAndMarkEveryPicture) {
  kub::cohort::QcRunReport r;
  r.run = "sub-<b>";
  r.mosaic_href = "sub-x/figures/a&b.png";
  r.figures.flip_flagged = true;
  r.figures.best_flip = 2;
  const std::string page = kub::cohort::qc_subject_page("sub-<b>", {r});
  // The run name stands in for markup in a label: it may appear only in escaped form, anywhere on
  // the page.
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("sub-&lt;b&gt;"), std::string::npos);
  EXPECT_NE(page.find("src=\"sub-x/figures/a&amp;b.png\""), std::string::npos);
  EXPECT_NE(page.find("onerror=\"ryxImageMissing(this)\""), std::string::npos);
  EXPECT_NE(page.find("with the y axis flipped the fibres run longer"), std::string::npos);
}

} // namespace
