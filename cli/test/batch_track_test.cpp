// ryx-batch track from options on a volume whose fiber runs along x everywhere: seeds from spheres in
// world millimetres and from mask images, include / exclude regions, the stopping mask, steps and
// lengths in millimetres, seed counts, anisotropic voxels, every output format read back, and the
// refusals. The lines are read back through the track readers.

#include "cli/batch_commands.h"
#include "formats/track_formats.h"
#include "testing/cli_test_util.h"
#include "base/console.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using cli_test::SyntheticDwi;
using kub::cli::TrackFile;

void quiet(const char*, void*) {}

struct RunResult {
  int status;
  std::string out, err;
};

RunResult run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = kub::cli::run_ryx_batch(args, out, err);
  return {status, out.str(), err.str()};
}

// The "Seed Points:" count of a summary, -1 without one.
long seed_points(const std::string& summary) {
  const size_t at = summary.find("Seed Points:");
  return at == std::string::npos ? -1 : std::strtol(summary.c_str() + at + 12, nullptr, 10);
}

// 2 mm voxels, the world origin at (-9, -8, -7): voxel (i, j, k) is at (2i - 9, 2j - 8, 2k - 7) mm.
const double k_affine[3][4] = {{2, 0, 0, -9}, {0, 2, 0, -8}, {0, 0, 2, -7}};
constexpr KubIntSize3D k_size{24, 9, 8};

class BatchTrack : public ::testing::Test {
protected:
  void SetUp() override {
    kub::set_console_sink(quiet, nullptr);
    dwi = cli_test::make_dwi({1, 0, 0}, 12, 1000.0f, 1000.0f, k_size);
    nii = dir.file("dwi.nii.gz");
    write(nii, dwi, k_affine);
  }
  void TearDown() override { kub::set_console_sink(nullptr, nullptr); }
  void write(const std::string& path, const SyntheticDwi& d, const double affine[3][4]) {
    cli_test::write_dwi_nifti(path, d, cli_test::geometry(affine, d.size[0], d.size[1], d.size[2]));
    cli_test::write_fsl(kub::cli::nifti_base_name(path), d, true);
  }
  // A 0/1 image on the data grid from a voxel predicate.
  template <class F> std::string mask(const std::string& name, F inside) {
    SyntheticDwi m = dwi;
    m.b.assign(1, 0.0f);
    m.voxels.assign(dwi.voxels_per_volume(), 0.0f);
    for (int32_t z = 0; z < k_size.z; ++z)
      for (int32_t y = 0; y < k_size.y; ++y)
        for (int32_t x = 0; x < k_size.x; ++x)
          m.voxels[(static_cast<size_t>(z) * k_size.y + y) * k_size.x + x] = inside(x, y, z) ? 1.0f : 0.0f;
    const std::string path = dir.file(name);
    cli_test::write_dwi_nifti(path, m, cli_test::geometry(k_affine, k_size.x, k_size.y, k_size.z));
    return path;
  }
  TrackFile track(std::vector<std::string> extra, const std::string& out_name = "l.tck") {
    std::vector<std::string> args = {"track", nii, "--out", dir.file(out_name), "--quiet", "--threads", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    last = run(args);
    EXPECT_EQ(last.status, 0) << last.err;
    TrackFile t;
    std::string error;
    EXPECT_TRUE(kub::cli::read_track_file(dir.file(out_name), t, error)) << error;
    return t;
  }
  cli_test::TempDir dir;
  SyntheticDwi dwi;
  std::string nii;
  RunResult last;
};

// World centre of voxel (12, 4, 4): (15, 0, 1) mm.
const std::string k_centre_sphere = "15,0,1,2.5";

TEST_F(BatchTrack, SeedSphereInWorldMillimetresTracksAlongTheFiber) {
  const TrackFile t = track({"--seed-sphere", k_centre_sphere, "--seeds", "40"});
  // --seeds sets the spacing: at least the number asked for, not far above it.
  EXPECT_GE(seed_points(last.out), 40) << last.out;
  EXPECT_LE(seed_points(last.out), 80) << last.out;
  ASSERT_GT(t.lines.size(), 30u);
  for (const auto& line : t.lines) {
    ASSERT_GE(line.size(), 2u);
    // Along x from one end of the volume (x = 1 voxel is the last inside the signal) to the other.
    float lo = 1e9f, hi = -1e9f;
    for (const KubVector3D& p : line) {
      lo = std::min(lo, p.x);
      hi = std::max(hi, p.x);
      EXPECT_NEAR(p.y, 0.0f, 3.5f);
      EXPECT_NEAR(p.z, 1.0f, 3.5f);
    }
    EXPECT_LT(lo, -4.0f);
    EXPECT_GT(hi, 30.0f);
    // The study's step: 0.7 voxels = 1.4 mm here.
    EXPECT_NEAR(std::fabs(line[1].x - line[0].x), 1.4f, 0.01f);
  }
}

TEST_F(BatchTrack, StepAndLengthAreMillimetres) {
  const TrackFile t = track({"--seed-sphere", k_centre_sphere, "--seeds", "20", "--step", "0.5", "--max-length", "6"});
  ASSERT_FALSE(t.lines.empty());
  for (const auto& line : t.lines) {
    EXPECT_NEAR(kub::cli::track_line_length(line), 6.0, 0.01);
    EXPECT_EQ(line.size(), 13u); // 6 steps each way, the seed once
    EXPECT_NEAR(std::fabs(line[1].x - line[0].x), 0.5f, 0.01f);
  }
}

TEST_F(BatchTrack, IncludeExcludeAndTheStoppingMask) {
  const std::string on_line = "31,0,1,3";  // voxel (20, 4, 4): every line passes it
  const std::string off_line = "5,10,1,3"; // voxel (7, 9, 4): outside the lines' y
  const std::string left = mask("left.nii", [](int32_t x, int32_t, int32_t) { return x <= 6; });
  const std::string right_half = mask("right.nii", [](int32_t x, int32_t, int32_t) { return x >= 8; });
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool lines;
  };
  const Case cases[] = {
      {"include sphere crossed", {"--include", on_line}, true},
      {"include sphere missed", {"--include", off_line}, false},
      {"include both", {"--include", on_line, "--include", off_line}, false},
      {"include mask crossed", {"--include", left}, true},
      {"exclude sphere crossed", {"--exclude", on_line}, false},
      {"exclude sphere missed", {"--exclude", off_line}, true},
      {"exclude mask crossed", {"--exclude", left}, false},
  };
  size_t all = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--seed-sphere", k_centre_sphere, "--seeds", "30"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const TrackFile t = track(args);
    EXPECT_EQ(!t.lines.empty(), c.lines) << last.out;
    all = std::max(all, t.lines.size());
  }
  EXPECT_GT(all, 20u);
  // A mask on a grid of its own (4 mm voxels, another origin) is taken through both affines: over the
  // data it excludes every line; moved 100 mm up it covers no voxel of the data at all.
  for (const double z0 : {-9.0, 100.0}) {
    SCOPED_TRACE(z0);
    const double coarse[3][4] = {{4, 0, 0, -13}, {0, 4, 0, -10}, {0, 0, 4, z0}};
    SyntheticDwi m = cli_test::make_dwi({1, 0, 0}, 12, 1000.0f, 1000.0f, {12, 5, 5});
    m.b.assign(1, 0.0f);
    m.voxels.assign(m.voxels_per_volume(), 1.0f);
    const std::string path = dir.file("coarse.nii");
    cli_test::write_dwi_nifti(path, m, cli_test::geometry(coarse, 12, 5, 5));
    const RunResult c = run({"track", nii, "--out", dir.file("c.tck"), "--seed-sphere", k_centre_sphere, "--seeds",
                             "30", "--exclude", path, "--quiet"});
    if (z0 < 0) {
      EXPECT_EQ(c.status, 0) << c.err;
      EXPECT_NE(c.out.find("Wrote 0 lines"), std::string::npos) << c.out;
    } else {
      EXPECT_EQ(c.status, 1);
      EXPECT_NE(c.err.find("selects no voxel of the data"), std::string::npos) << c.err;
    }
  }
  // The mask ends every line where it leaves it: x >= 8 voxels is x >= 7 mm.
  const TrackFile t = track({"--seed-sphere", k_centre_sphere, "--seeds", "30", "--mask", right_half});
  ASSERT_FALSE(t.lines.empty());
  for (const auto& line : t.lines)
    for (const KubVector3D& p : line)
      EXPECT_GE(p.x, 7.0f);
}

TEST_F(BatchTrack, SeedImagesAndLimits) {
  const std::string slab = mask("slab.nii", [](int32_t x, int32_t y, int32_t z) { return x == 12 && y == 4 && z == 4; });
  TrackFile t = track({"--seed-image", slab});
  EXPECT_FALSE(t.lines.empty()) << last.out;
  for (const auto& line : t.lines) {
    // Every seed near voxel (12, 4, 4), the line through it along x.
    float best = 1e9f;
    for (const KubVector3D& p : line)
      best = std::min(best, std::fabs(p.x - 15.0f));
    EXPECT_LT(best, 1.5f);
  }
  // No seed option: the whole data, here 100 seeds spread over it.
  t = track({"--seeds", "100"});
  EXPECT_NE(last.out.find("Seeds: the whole data (1656 voxels"), std::string::npos) << last.out;
  EXPECT_GE(seed_points(last.out), 100) << last.out;
  EXPECT_LE(seed_points(last.out), 200) << last.out;
  EXPECT_GT(t.lines.size(), 50u);
  // An FA floor above the fiber's: nothing tracked.
  t = track({"--seed-image", slab, "--fa-min", "0.95"});
  EXPECT_TRUE(t.lines.empty());
  EXPECT_NE(last.out.find("Tracked Lines:   0\n"), std::string::npos) << last.out;
  // The seed buffer: a large sphere at the high density of a small matrix holds more than a million
  // seeds, and the run says so.
  t = track({"--seed-sphere", "15,0,1,13", "--seed-density", "high", "--fa-min", "0.95"});
  EXPECT_NE(last.err.find("Warning: seeding stopped at the buffer limit of 1000000 seeds"), std::string::npos)
      << last.err;
  EXPECT_NE(last.out.find("Seeds outside the data: "), std::string::npos) << last.out;
  EXPECT_EQ(seed_points(last.out), 1000000) << last.out;
}

// Anisotropic voxels are resampled for tracking; the lines stay in the input's world.
TEST_F(BatchTrack, AnisotropicVoxelsKeepTheWorld) {
  const double aniso[3][4] = {{2, 0, 0, -9}, {0, 2, 0, -8}, {0, 0, 3, -7}};
  SyntheticDwi d = cli_test::make_dwi({1, 0, 0}, 12, 1000.0f, 1000.0f, {24, 9, 6});
  const std::string path = dir.file("aniso.nii.gz");
  write(path, d, aniso);
  const RunResult r = run({"track", path, "--out", dir.file("a.tck"), "--seed-sphere", "15,0,5,2", "--seeds", "20",
                           "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Resampled 24x9x6"), std::string::npos) << r.out;
  TrackFile t;
  std::string error;
  ASSERT_TRUE(kub::cli::read_track_file(dir.file("a.tck"), t, error)) << error;
  ASSERT_FALSE(t.lines.empty());
  for (const auto& line : t.lines)
    for (const KubVector3D& p : line) {
      EXPECT_NEAR(p.y, 0.0f, 3.0f);
      EXPECT_NEAR(p.z, 5.0f, 3.0f); // the sphere's world z, not a voxel index
    }
}

// Every output format holds the same lines in the same world place.
TEST_F(BatchTrack, EveryFormatHoldsTheSameLines) {
  const TrackFile tck = track({"--seed-sphere", k_centre_sphere, "--seeds", "10"}, "l.tck");
  ASSERT_FALSE(tck.lines.empty());
  for (const char* name : {"l.trk", "l.trx"}) {
    SCOPED_TRACE(name);
    const TrackFile other = track({"--seed-sphere", k_centre_sphere, "--seeds", "10"}, name);
    ASSERT_EQ(other.lines.size(), tck.lines.size());
    for (size_t i = 0; i < tck.lines.size(); ++i) {
      ASSERT_EQ(other.lines[i].size(), tck.lines[i].size());
      for (size_t k = 0; k < tck.lines[i].size(); ++k) {
        EXPECT_NEAR(other.lines[i][k].x, tck.lines[i][k].x, 1e-4);
        EXPECT_NEAR(other.lines[i][k].z, tck.lines[i][k].z, 1e-4);
      }
    }
  }
  // VTK legacy 4.2, binary: the header, then big-endian points equal to the .tck ones.
  const RunResult r = run({"track", nii, "--out", dir.file("l.vtk"), "--seed-sphere", k_centre_sphere, "--seeds", "10",
                           "--quiet", "--threads", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<uint8_t> bytes = cli_test::read_bytes(dir.file("l.vtk"));
  const std::string text(bytes.begin(), bytes.end());
  size_t points = 0;
  for (const auto& line : tck.lines)
    points += line.size();
  const std::string head = "# vtk DataFile Version 4.2\nRyx track lines (RAS mm)\nBINARY\nDATASET POLYDATA\nPOINTS " +
                           std::to_string(points) + " float\n";
  ASSERT_EQ(text.compare(0, head.size(), head), 0) << text.substr(0, 120);
  auto be_float = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    v = __builtin_bswap32(v);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
  };
  EXPECT_NEAR(be_float(head.size()), tck.lines[0][0].x, 1e-4);
  EXPECT_NEAR(be_float(head.size() + 8), tck.lines[0][0].z, 1e-4);
  const std::string lines = "\nLINES " + std::to_string(tck.lines.size()) + " " +
                            std::to_string(points + tck.lines.size()) + "\n";
  EXPECT_EQ(text.compare(head.size() + points * 12, lines.size(), lines), 0);
  // info reads every track format back.
  for (const char* name : {"l.tck", "l.trk", "l.trx"}) {
    SCOPED_TRACE(name);
    const RunResult i = run({"info", dir.file(name)});
    ASSERT_EQ(i.status, 0) << i.err;
    EXPECT_NE(i.out.find("Lines: " + std::to_string(tck.lines.size()) + "\nPoints: " + std::to_string(points)),
              std::string::npos)
        << i.out;
  }
}

TEST_F(BatchTrack, RefusalsSayWhyAndWriteNothing) {
  cli_test::write_text(dir.file("notes.txt"), "not a volume\n");
  const std::string out = dir.file("never.tck");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  std::vector<std::string> many = {"track", nii, "--out", out};
  for (int i = 0; i < 17; ++i) {
    many.push_back("--include");
    many.push_back(k_centre_sphere);
  }
  const Case cases[] = {
      {"no output", {"track", nii}, 2, "track needs --out"},
      {"bad output", {"track", nii, "--out", dir.file("l.vtp")}, 2, "--out LINES.tck"},
      {"bad sphere", {"track", nii, "--out", out, "--seed-sphere", "1,2,3"}, 2, "is not a sphere X,Y,Z,R"},
      {"zero radius", {"track", nii, "--out", out, "--seed-sphere", "1,2,3,0"}, 2, "needs a radius above 0"},
      {"sphere as image", {"track", nii, "--out", out, "--seed-image", "1,2,3,4"}, 2, "--seed-image needs a mask"},
      {"missing mask", {"track", nii, "--out", out, "--include", dir.file("none.nii")}, 1, "no such mask"},
      {"not a mask", {"track", nii, "--out", out, "--mask", dir.file("notes.txt")}, 1, "must be a .nii"},
      {"density", {"track", nii, "--out", out, "--seed-density", "dense"}, 2, "--seed-density is normal or high"},
      {"seeds and density",
       {"track", nii, "--out", out, "--seeds", "5", "--seed-density", "high"},
       2,
       "give one or the other"},
      {"fractional seeds", {"track", nii, "--out", out, "--seeds", "2.5"}, 2, "--seeds needs a whole number"},
      {"fa range", {"track", nii, "--out", out, "--fa-min", "2"}, 2, "--fa-min needs a number from 0 to 1"},
      {"angle range", {"track", nii, "--out", out, "--angle", "-5"}, 2, "--angle needs a number"},
      {"too many includes", many, 2, "at most 16 --include regions"},
      {"study and options",
       {"track", nii, "--out", out, "--study", dir.file("s"), "--fa-min", "0.2"},
       2,
       "--fa-min cannot be combined with --study"},
      {"missing directory", {"track", nii, "--out", dir.file("nowhere/l.tck")}, 1, "does not exist"},
      {"seed sphere outside", {"track", nii, "--out", out, "--seed-sphere", "500,500,500,1"}, 1, "no seed point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

} // namespace

namespace {

// The real executable on the same data: exit codes, streams and files as a shell sees them.
TEST_F(BatchTrack, RealBinaryRunsTheNewCommands) {
  const std::string bin = KUB_RYX_BATCH_PATH;
  const std::string mask = this->mask("m.nii", [](int32_t x, int32_t, int32_t) { return x >= 2; });
  struct Case {
    const char* name;
    std::string args;
    int status;
    const char* out_has;
    const char* err_has;
    const char* file; // made by the run (empty: none)
  };
  const Case cases[] = {
      {"maps with a mask, plain files", "maps '" + nii + "' '" + dir.file("b") + "' --mask '" + mask + "' --no-gzip",
       0, "Wrote " , "Tensor maps 100%", "b_v1.nii"},
      {"track from a sphere", "track '" + nii + "' --out '" + dir.file("b.trk") + "' --seed-sphere " +
       k_centre_sphere + " --seeds 25 --quiet", 0, "Seed Points:   ", "", "b.trk"},
      {"info of the lines", "info '" + dir.file("b.trk") + "' --json", 0, "\"format\": \"TrackVis .trk\"", "", ""},
      {"bad sphere", "track '" + nii + "' --out '" + dir.file("c.tck") + "' --seed-sphere 1,2", 2, "",
       "Err: --seed-sphere: \"1,2\" is not a sphere", ""},
      {"missing mask", "maps '" + nii + "' '" + dir.file("d") + "' --mask '" + dir.file("none.nii") + "'", 1,
       "", "Err: no such mask", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.file("out.txt"), err = dir.file("err.txt");
    const std::string cmd = "'" + bin + "' " + c.args + " >'" + out + "' 2>'" + err + "'";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), c.status);
    const std::vector<uint8_t> o = cli_test::read_bytes(out), e = cli_test::read_bytes(err);
    EXPECT_NE(std::string(o.begin(), o.end()).find(c.out_has), std::string::npos) << std::string(o.begin(), o.end());
    EXPECT_NE(std::string(e.begin(), e.end()).find(c.err_has), std::string::npos) << std::string(e.begin(), e.end());
    if (*c.file) {
      EXPECT_TRUE(std::filesystem::exists(dir.file(c.file)));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("c.tck")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("d_fa.nii.gz")));
}

} // namespace
