// Along-tract profiles: arc-length resampling, consistent orientation, weights that discount stray
// lines, values sampled from a known map, and the lines of every track format read back in the map's
// voxel frame.

#include "base/parallel_run.h"
#include "cohort/profile.h"
#include "cohort_test_util.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

using kub::cli::TrackLine;
using kub::cohort::ScalarMap;

// Checks the along-tract profile code on straight lines in voxel coordinates, whose results can be
// worked out by hand. The tests go from the parts to the whole: resampling, orientation, the
// weighted mean over a map, the track file round trip, then the command. A profile is made in two
// stages, a frame from the lines and then its values on a map, and both are repeated with more
// threads and with refused ones. The helper divides by points - 1, so a line needs at least two
// points.
TrackLine straight(float x0, float x1, float y, int points) {
  TrackLine l;
  for (int i = 0; i < points; ++i)
    l.push_back({x0 + (x1 - x0) * i / (points - 1), y, 5.0f});
  return l;
}

TEST(Profile, ResamplingSpacesNodesEquallyAlongTheArc) {
  // Uneven input spacing: 0, 1, 1.5, 4, 10 along x.
  const TrackLine l = {{0, 0, 0}, {1, 0, 0}, {1.5f, 0, 0}, {4, 0, 0}, {10, 0, 0}};
  const TrackLine r = kub::cohort::resample_line(l, 6);
  ASSERT_EQ(r.size(), 6u);
  for (int k = 0; k < 6; ++k)
    EXPECT_NEAR(r[static_cast<size_t>(k)].x, 2.0f * k, 1e-5f);
  // A bend: an L of two unit legs gives nodes half a unit apart along the path.
  const TrackLine bend = kub::cohort::resample_line({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, 5);
  // The path is 2 long, so five nodes lie 0.5 apart: node 2 falls on the corner (1, 0) and node 3
  // halfway up the second leg.
  ASSERT_EQ(bend.size(), 5u);
  EXPECT_NEAR(bend[1].x, 0.5f, 1e-5f);
  EXPECT_NEAR(bend[2].x, 1.0f, 1e-5f);
  EXPECT_NEAR(bend[3].y, 0.5f, 1e-5f);
  // Coinciding points and a single point both have arc length 0, which leaves nothing to space
  // nodes along; the result is an empty line.
  EXPECT_TRUE(kub::cohort::resample_line({{1, 1, 1}, {1, 1, 1}}, 5).empty()) << "no length";
  EXPECT_TRUE(kub::cohort::resample_line({{1, 1, 1}}, 5).empty());
}

TEST(Profile, LinesAreOrientedTheSameWayStartingAtTheLowEnd) {
  std::vector<TrackLine> lines = {straight(20, 2, 4, 7), straight(2, 20, 5, 4), straight(19, 3, 6, 9)};
  // Two lines run towards low x and one towards high x. Once turned alike they start at 2, 2 and 3
  // and end at 20, 20 and 19; otherwise node k of one line would be averaged with the far end of
  // another.
  const std::vector<TrackLine> o = kub::cohort::oriented_lines(lines, 10);
  ASSERT_EQ(o.size(), 3u);
  for (const TrackLine& l : o) {
    EXPECT_LT(l.front().x, 4.0f);
    EXPECT_GT(l.back().x, 18.0f);
  }
}

TEST(Profile, MeanFollowsTheMapAndStrayLinesWeighLess) {
  // Map value = x coordinate on a 24 x 12 x 10 grid.
  const int32_t nx = 24, ny = 12, nz = 10;
  std::vector<float> values(static_cast<size_t>(nx) * ny * nz);
  for (int32_t z = 0; z < nz; ++z)
    for (int32_t y = 0; y < ny; ++y)
      for (int32_t x = 0; x < nx; ++x)
        values[(static_cast<size_t>(z) * ny + y) * nx + x] = static_cast<float>(x);
  ScalarMap map;
  map.size[0] = nx, map.size[1] = ny, map.size[2] = nz;
  map.values = values.data();
  EXPECT_NEAR(map.sample({3.25f, 2.5f, 1.75f}), 3.25f, 1e-5f);
  EXPECT_NEAR(map.sample({-4.0f, 2, 2}), 0.0f, 1e-6f) << "clamped at the faces";

  // Odd lines run from 21 to 1 and even ones from 1 to 21. If they were not turned alike, node 0
  // would average to 11 instead of 1.
  std::vector<TrackLine> lines;
  for (int i = 0; i < 8; ++i)
    lines.push_back(straight(i % 2 ? 21 : 1, i % 2 ? 1 : 21, 5.0f + 0.1f * i, 12));
  const kub::cohort::Profile p = kub::cohort::along_tract_profile(lines, map, 11);
  ASSERT_EQ(p.lines, 8);
  ASSERT_EQ(p.nodes.size(), 11u);
  for (size_t k = 0; k < 11; ++k) {
    // Eleven nodes from 1 to 21 are 2 apart, so node k reads 1 + 2k. The lines differ only in y,
    // which this map ignores, hence no spread.
    EXPECT_NEAR(p.nodes[k].mean, 1.0 + 2.0 * static_cast<double>(k), 1e-4) << k;
    EXPECT_NEAR(p.nodes[k].sd, 0.0, 1e-4);
  }

  // A value map that is 1 on the bundle's row and 0 elsewhere; one stray line far off the bundle.
  std::vector<float> row(values.size(), 0.0f);
  for (int32_t z = 0; z < nz; ++z)
    for (int32_t x = 0; x < nx; ++x)
      for (int32_t y = 4; y <= 6; ++y)
        row[(static_cast<size_t>(z) * ny + y) * nx + x] = 1.0f;
  // The bundle's y runs from 5.0 to 5.7, between rows 5 and 6 that both hold 1, so it reads 1. The
  // stray line at y = 10.5 lies between two rows of 0.
  map.values = row.data();
  lines.push_back(straight(1, 21, 10.5f, 12));
  const kub::cohort::Profile q = kub::cohort::along_tract_profile(lines, map, 11);
  ASSERT_EQ(q.lines, 9);
  // Unweighted the stray line would pull the mean to 8/9.
  EXPECT_GT(q.nodes[5].mean, 0.97);
  // A spread above 0 shows that the stray line is weighted down but not dropped; the bundle alone
  // would give 0.
  EXPECT_GT(q.nodes[5].sd, 0.0);

  // Many lines on several threads give the single thread's profile.
  for (int i = 0; i < 400; ++i)
    lines.push_back(straight(i % 3 ? 2.0f : 20.5f, i % 3 ? 20.5f : 2.0f, 4.0f + 0.005f * i, 7 + i % 5));
  // The results are compared exactly, so they must not depend on how the lines are shared among
  // threads. Adding floating point numbers in another order can already change the last digit.
  const kub::cohort::Profile one = kub::cohort::profile_on(kub::cohort::profile_frame(lines, 50, 1), map, 1);
  const kub::cohort::Profile four = kub::cohort::profile_on(kub::cohort::profile_frame(lines, 50, 4), map, 4);
  ASSERT_EQ(one.nodes.size(), four.nodes.size());
  for (size_t k = 0; k < one.nodes.size(); ++k) {
    EXPECT_EQ(one.nodes[k].mean, four.nodes[k].mean) << k;
    EXPECT_EQ(one.nodes[k].sd, four.nodes[k].sd) << k;
  }
  // So do four workers whose threads cannot all start: their shares run on the calling thread.
  struct SeamGuard {
    // Clears the injected refusals if the test is left between inject and clear, so they cannot
    // reach a later test in the same process.
    ~SeamGuard() { kub::run_faults::clear(); }
  } guard;
  for (int32_t refused : {1, 3, 100}) {
    kub::run_faults::inject(kub::cohort::profile_run, refused, 0);
    const kub::cohort::Profile p = kub::cohort::profile_on(kub::cohort::profile_frame(lines, 50, 4), map, 4);
    kub::run_faults::clear();
    ASSERT_EQ(p.nodes.size(), one.nodes.size());
    for (size_t k = 0; k < one.nodes.size(); ++k) {
      EXPECT_EQ(p.nodes[k].mean, one.nodes[k].mean) << "refused " << refused << ", node " << k;
      EXPECT_EQ(p.nodes[k].sd, one.nodes[k].sd) << "refused " << refused << ", node " << k;
    }
  }
}

TEST(Profile, TrackFilesReadBackInTheVoxelFrameOfTheMap) {
  cli_test::TempDir dir;
  // The affine mirrors x and has offsets and thicker slices, so a wrong sign or scale shows: voxel
  // (2, 3, 5) lies at 36, -24 and 2.5 mm.
  const double affine[3][4] = {{-2, 0, 0, 40}, {0, 2, 0, -30}, {0, 0, 2.5, -10}};
  const kub::cli::NiftiGeometry g = cli_test::geometry(affine, 20, 20, 8);
  const std::vector<TrackLine> lines = {straight(2, 12, 3, 5), {{1, 2, 3}, {1.5f, 2.5f, 3.5f}}};
  for (const char* name : {"l.tck", "l.trk", "l.trx"}) {
    std::string error;
    const std::string path = dir.file(name);
    ASSERT_EQ(kub::cli::write_track_lines(path, lines, g, error), 0) << error;
    kub::cli::TrackFile file;
    ASSERT_TRUE(kub::cli::read_track_file(path, file, error)) << error;
    // Lines come out of the reader outside the voxel frame; this step needs the same geometry they
    // were written with.
    const std::vector<TrackLine> back = kub::cohort::lines_to_voxels(file.lines, g);
    ASSERT_EQ(back.size(), lines.size()) << name;
    for (size_t i = 0; i < lines.size(); ++i) {
      ASSERT_EQ(back[i].size(), lines[i].size());
      for (size_t k = 0; k < lines[i].size(); ++k) {
        EXPECT_NEAR(back[i][k].x, lines[i][k].x, 1e-3f) << name;
        EXPECT_NEAR(back[i][k].y, lines[i][k].y, 1e-3f) << name;
        EXPECT_NEAR(back[i][k].z, lines[i][k].z, 1e-3f) << name;
      }
    }
  }
}

TEST(Profile, CommandWritesOneRowPerNode) {
  cli_test::TempDir dir;
  const double affine[3][4] = {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}};
  const kub::cli::NiftiGeometry g = cli_test::geometry(affine, 24, 12, 10);
  std::vector<float> values(24 * 12 * 10);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<float>(i % 24) * 0.5f;
  kub::cli::NiftiOutput o;
  o.geometry = g;
  o.data = values.data();
  std::string error;
  ASSERT_EQ(kub::cli::write_nifti_image(dir.file("map.nii.gz"), o, error), 0) << error;
  ASSERT_EQ(kub::cli::write_tck(dir.file("l.tck"), {straight(20, 2, 5, 9), straight(2, 20, 6, 9)}, g, error), 0);
  const auto r = cohort_test::run(
      {"profile", dir.file("l.tck"), dir.file("map.nii.gz"), "--out", dir.file("p.tsv"), "--nodes", "10"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = cohort_test::lines_of(cohort_test::read_text(dir.file("p.tsv")));
  // A header and ten nodes. The two lines span x = 2 to 20 in opposite directions, so the nodes
  // are 2 voxels apart and the values, x / 2, run from 1 to 10.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], kub::cohort::kub_profile_tsv_header);
  const auto first = cohort_test::cells_of(lines[1]), last = cohort_test::cells_of(lines[10]);
  EXPECT_NEAR(std::stod(first[1]), 1.0, 1e-4); // x = 2 voxels, value 1
  EXPECT_NEAR(std::stod(last[1]), 10.0, 1e-4);
  EXPECT_EQ(first[3], "2");
  EXPECT_NEAR(std::stod(first[4]), 4.0, 1e-3) << "x in mm";

  struct Bad {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  // Status 2 stands for arguments that are missing or out of range, status 1 for a file that
  // cannot be used. The third case names an existing image as the track file, so being present is
  // not enough.
  const Bad bad[] = {
      {{"profile", dir.file("l.tck"), dir.file("map.nii.gz")}, 2, "--out"},
      {{"profile", dir.file("none.tck"), dir.file("map.nii.gz"), "--out", dir.file("q.tsv")}, 1, "none.tck"},
      {{"profile", dir.file("map.nii.gz"), dir.file("map.nii.gz"), "--out", dir.file("q.tsv")}, 1, "map.nii.gz"},
      {{"profile", dir.file("l.tck"), dir.file("none.nii"), "--out", dir.file("q.tsv")}, 1, "none.nii"},
      {{"profile", dir.file("l.tck"), dir.file("map.nii.gz"), "--out", dir.file("q.tsv"), "--nodes", "1"},
       2,
       "--nodes"},
  };
  for (const Bad& b : bad) {
    const auto e = cohort_test::run(b.args);
    EXPECT_EQ(e.status, b.status) << b.says;
    EXPECT_NE(e.err.find(b.says), std::string::npos) << e.err;
  }
}

} // namespace
