// ryx-batch maps: every map from the one fit on a tensor known everywhere, clean values where the fit
// is undefined, --mask, --no-gzip, anisotropic grids kept, the real reason of a setting that cannot be
// made, and the console: progress as a bar or as tenth lines, no read noise.

#include "cli/batch_commands.h"
#include "cli/batch_console.h"
#include "cli/batch_maps.h"
#include "formats/dti_file.h"
#include "testing/cli_test_util.h"
#include "base/console.h"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <nifti2_io.h>
#include <sstream>
#include <zlib.h>

namespace {

using cli_test::SyntheticDwi;

// A sink that drops its text. The fixture installs it, so console output that no route takes does
// not mix with the test log.
void quiet(const char*, void*) {}

struct RunResult {
  int status;
  std::string out, err;
};

// Runs the tool in this process with both streams captured, so a test can compare the exact text.
// Settings held globally, such as the terminal flag, therefore carry over from one call to the
// next within a test.
RunResult run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = kub::cli::run_ryx_batch(args, out, err);
  return {status, out.str(), err.str()};
}

using NimPtr = std::unique_ptr<nifti_image, void (*)(nifti_image*)>;
// The argument 1 loads the voxels along with the header. A file that cannot be read gives a null
// pointer, for which unique_ptr skips the deleter, so callers test the result before using it.
NimPtr read_nim(const std::string& path) { return NimPtr(nifti_image_read(path.c_str(), 1), nifti_image_free); }

// 2 mm isotropic with a positive determinant. That sign is why x is negated in the FSL frame that
// the direction checks below use.
const double k_affine[3][4] = {{2, 0, 0, -9}, {0, 2, 0, -8}, {0, 0, 2, -7}};
// The suffixes of the output files. any_output looks for these names alone, so a new map has to be
// added here to be noticed.
const char* const k_maps[] = {"fa", "md", "ad", "rd", "l1", "l2", "l3", "v1", "s0", "rgb", "iso", "tensor"};

// Each test gets its own directory holding one 10 x 9 x 8 image of 13 volumes, with its principal
// axis along (1, 1, 0) and its gradient files beside it.
class BatchMaps : public ::testing::Test {
protected:
  void SetUp() override {
    kub::set_console_sink(quiet, nullptr);
    dwi = cli_test::make_dwi({1, 1, 0});
    nii = dir.file("dwi.nii.gz");
    write(nii, dwi, k_affine);
  }
  // Puts both global settings back even when an ASSERT leaves a test early; otherwise a terminal
  // flag left on would change the progress output of later tests.
  void TearDown() override {
    kub::set_console_sink(nullptr, nullptr);
    kub::cli::set_error_stream_is_terminal(false);
  }
  // Writes the image and, under the same base name, its b values and vectors, which is how the
  // runs get their gradients without options. Two images in one directory need different base
  // names, or the second replaces the gradients of the first.
  void write(const std::string& path, const SyntheticDwi& d, const double affine[3][4]) {
    cli_test::write_dwi_nifti(path, d, cli_test::geometry(affine, d.size[0], d.size[1], d.size[2]));
    cli_test::write_fsl(kub::cli::nifti_base_name(path), d, true);
  }
  // True as soon as one map exists, plain or gzipped, so a run that fails halfway through its
  // writing is caught too.
  bool any_output(const std::string& prefix) const {
    for (const char* m : k_maps)
      for (const char* ext : {".nii", ".nii.gz"})
        if (std::filesystem::exists(prefix + "_" + m + ext))
          return true;
    return false;
  }
  cli_test::TempDir dir;
  SyntheticDwi dwi;
  std::string nii;
};

// The pointer belongs to the image and is valid only while its NimPtr lives. The cast takes the
// voxels as 32-bit floats and does not check the datatype.
const float* floats(const NimPtr& n) { return static_cast<const float*>(n->data); }

TEST_F(BatchMaps, EveryMapComesFromTheOneFit) {
  const RunResult r = run({"maps", nii, dir.file("m"), "--threads", "3", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Holds the images for the whole test, because the raw pointers taken below point into them.
  std::map<std::string, NimPtr> maps;
  for (const char* m : k_maps) {
    NimPtr n = read_nim(dir.file(std::string("m_") + m + ".nii.gz"));
    ASSERT_TRUE(n) << m;
    for (int r0 = 0; r0 < 3; ++r0)
      for (int c = 0; c < 4; ++c)
        EXPECT_NEAR(n->sto_xyz.m[r0][c], k_affine[r0][c], 1e-6) << m;
    maps.emplace(m, std::move(n));
  }
  // Components are stored as whole volumes one after another: component c of voxel i is at c * n +
  // i, so v1[n + i] is the y part.
  EXPECT_EQ(maps.at("v1")->nt, 3);
  EXPECT_EQ(maps.at("tensor")->nt, 6);
  const size_t n = dwi.voxels_per_volume();
  const float *fa = floats(maps.at("fa")), *md = floats(maps.at("md")), *ad = floats(maps.at("ad")),
              *rd = floats(maps.at("rd")), *l1 = floats(maps.at("l1")), *l2 = floats(maps.at("l2")),
              *l3 = floats(maps.at("l3")), *v1 = floats(maps.at("v1")), *s0 = floats(maps.at("s0")),
              *t = floats(maps.at("tensor"));
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    // x runs fastest, so a remainder of 0 means x = 0: indices 0, 10, 20 and so on in this grid.
    if (i % static_cast<size_t>(dwi.size[0]) == 0) { // background: nothing fitted
      for (const float* m : {fa, md, ad, rd, l1, l2, l3, s0, v1, v1 + n, t})
        EXPECT_EQ(m[i], 0.0f);
      continue;
    }
    // Prolate 1.7 / 0.3 / 0.3 x 1e-3 along (1, 1, 0).
    EXPECT_NEAR(l1[i], 1.7e-3, 0.03e-3);
    EXPECT_NEAR(l2[i], 0.3e-3, 0.03e-3);
    EXPECT_NEAR(l3[i], 0.3e-3, 0.03e-3);
    // l2 and l3 are nominally equal, so rounding in the fit could put them either way round; the
    // maps must still come out sorted.
    EXPECT_GE(l1[i], l2[i]);
    EXPECT_GE(l2[i], l3[i]);
    // Exact, since ad has to be the very value of l1. rd and md are recomputed here and get a
    // rounding tolerance.
    EXPECT_EQ(ad[i], l1[i]);
    EXPECT_FLOAT_EQ(rd[i], (l2[i] + l3[i]) / 2);
    EXPECT_NEAR(md[i], (l1[i] + l2[i] + l3[i]) / 3, 1e-9);
    EXPECT_NEAR(s0[i], 1000.0f, 0.5f);
    // v1 in the frame of the tensor map (FSL's, x negated here): along (-1, 1, 0), either sign.
    const double dot = (-v1[i] + v1[n + i]) / std::sqrt(2.0);
    // An eigenvector has no sign, hence the absolute value: (-0.707, 0.707, 0) gives 1 and its
    // opposite gives -1.
    EXPECT_NEAR(std::fabs(dot), 1.0, 1e-3);
    EXPECT_NEAR(v1[2 * n + i], 0.0, 1e-3);
    EXPECT_LT(t[1 * n + i], 0.0f); // Dxy negative in that frame
    // The eigenvalue differences are 1.4, 0 and 1.4, and the factor 1e-3 cancels: sqrt(0.5) *
    // sqrt(3.92 / 3.07) is about 0.799.
    const double expected_fa = std::sqrt(0.5) * std::sqrt(2 * 1.4 * 1.4 / (1.7 * 1.7 + 2 * 0.09));
    EXPECT_NEAR(fa[i], expected_fa, 0.01);
  }
}

// A DWI value not above 0 makes the fit undefined there: every map 0, the voxels counted, nothing
// infinite or NaN anywhere.
TEST_F(BatchMaps, UndefinedFitsAreZeroAndCounted) {
  SyntheticDwi bad = dwi;
  const size_t n = bad.voxels_per_volume();
  // Voxel (5, 4, 4), index (4 * 9 + 4) * 10 + 5 = 405. The next two indices lie in the same row,
  // clear of the x = 0 background.
  const size_t hole = (4 * static_cast<size_t>(bad.size[1]) + 4) * static_cast<size_t>(bad.size[0]) + 5;
  // One zero and one negative value, in different volumes and voxels: a single bad measurement is
  // enough to undo the fit of its voxel.
  bad.voxels[3 * n + hole] = 0.0f;
  bad.voxels[7 * n + hole + 1] = -5.0f;
  const std::string path = dir.file("bad.nii");
  write(path, bad, k_affine);
  const RunResult r = run({"maps", path, dir.file("u"), "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Just the two damaged voxels. Without --mask the x = 0 background is left out of the fit, so it
  // does not count as undefined.
  EXPECT_NE(r.out.find("Undefined fits: 2 voxels"), std::string::npos) << r.out;
  for (const char* m : {"fa", "md", "ad", "rd", "l1", "l2", "l3", "v1", "s0", "tensor"}) {
    SCOPED_TRACE(m);
    NimPtr img = read_nim(dir.file(std::string("u_") + m + ".nii.gz"));
    ASSERT_TRUE(img);
    const float* v = floats(img);
    for (size_t i = 0; i < n * static_cast<size_t>(img->nt); ++i)
      ASSERT_TRUE(std::isfinite(v[i])) << i;
    for (size_t vol = 0; vol < static_cast<size_t>(img->nt); ++vol) {
      EXPECT_EQ(v[vol * n + hole], 0.0f);
      EXPECT_EQ(v[vol * n + hole + 1], 0.0f);
      EXPECT_NE(v[vol * n + hole + 2], 0.0f) << "the neighbour is fitted";
    }
  }
}

TEST_F(BatchMaps, MaskChoosesTheVoxelsAndNoGzipWritesPlainFiles) {
  const size_t n = dwi.voxels_per_volume();
  SyntheticDwi mask_image = dwi;
  // b and voxels are cut down together, to one volume of n values, so that the mask is written as
  // a single volume on the data grid.
  mask_image.b.assign(1, 0.0f);
  mask_image.voxels.assign(n, 0.0f);
  for (size_t i = 0; i < n; ++i)
    mask_image.voxels[i] = (i / static_cast<size_t>(dwi.size[0] * dwi.size[1])) < 4 ? 1.0f : 0.0f; // z < 4
  const std::string mask = dir.file("mask.nii");
  cli_test::write_dwi_nifti(mask, mask_image, cli_test::geometry(k_affine, dwi.size[0], dwi.size[1], dwi.size[2]));
  const RunResult r = run({"maps", nii, dir.file("k"), "--mask", mask, "--no-gzip", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Inside the mask the x = 0 plane is fitted too (its signals are 0: undefined, so 0 and counted).
  const int64_t inside = static_cast<int64_t>(n) / 2;
  // Four of the eight planes give 360 voxels. One in ten of them has x = 0, so the undefined count
  // is 36.
  EXPECT_NE(r.out.find("Mask: " + mask + " (" + std::to_string(inside) + " voxels)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Undefined fits: " + std::to_string(inside / dwi.size[0]) + " voxels"), std::string::npos)
      << r.out;
  for (const char* m : k_maps) {
    const std::vector<uint8_t> bytes = cli_test::read_bytes(dir.file(std::string("k_") + m + ".nii"));
    // A single-file NIfTI-1 has a 348-byte header and 4 extension bytes before its voxels, with
    // the magic "n+1" at offset 344. A gzipped file under the plain name would fail here.
    ASSERT_GT(bytes.size(), 352u) << m;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 344, 3), "n+1") << m;
  }
  // The default .nii.gz maps (made slice by slice as gzip members) hold the very bytes of the plain ones.
  ASSERT_EQ(run({"maps", nii, dir.file("g"), "--mask", mask, "--quiet", "--threads", "3"}).status, 0);
  for (const char* m : k_maps) {
    SCOPED_TRACE(m);
    const std::vector<uint8_t> plain = cli_test::read_bytes(dir.file(std::string("k_") + m + ".nii"));
    gzFile g = gzopen(dir.file(std::string("g_") + m + ".nii.gz").c_str(), "rb");
    ASSERT_TRUE(g);
    // The 16 spare bytes let a stream that is too long show up as a wrong count instead of being
    // cut to the expected size. gzread goes on through gzip members that follow one another.
    std::vector<uint8_t> unpacked(plain.size() + 16);
    const int got = gzread(g, unpacked.data(), static_cast<unsigned>(unpacked.size()));
    gzclose(g);
    ASSERT_EQ(got, static_cast<int>(plain.size()));
    unpacked.resize(plain.size());
    EXPECT_TRUE(unpacked == plain);
  }
  NimPtr fa = read_nim(dir.file("k_fa.nii"));
  ASSERT_TRUE(fa);
  for (size_t i = 0; i < n; ++i) {
    // Fitted means z < 4 and x not 0. The threshold 0.5 separates the expected FA of about 0.8
    // from the zeros elsewhere.
    const bool in = (i / static_cast<size_t>(dwi.size[0] * dwi.size[1])) < 4 && i % static_cast<size_t>(dwi.size[0]);
    EXPECT_EQ(floats(fa)[i] > 0.5f, in) << i;
  }

  // A mask on another grid, or one that selects nothing: one line, no output.
  SyntheticDwi small = cli_test::make_dwi({1, 0, 0}, 12, 1000.0f, 1000.0f, {5, 9, 8});
  small.b.assign(1, 0.0f);
  small.voxels.resize(small.voxels_per_volume());
  const std::string wrong = dir.file("wrong.nii");
  cli_test::write_dwi_nifti(wrong, small, cli_test::geometry(k_affine, 5, 9, 8));
  // The same grid as the data but all zero, so this mask passes the size check and fails for
  // selecting nothing.
  mask_image.voxels.assign(n, 0.0f);
  const std::string empty = dir.file("empty.nii");
  cli_test::write_dwi_nifti(empty, mask_image, cli_test::geometry(k_affine, dwi.size[0], dwi.size[1], dwi.size[2]));
  struct Case {
    std::string mask;
    const char* message;
  };
  const Case cases[] = {{wrong, "is 5x9x8; the data grid is 10x9x8"},
                        {empty, "selects no voxel"},
                        {dir.file("none.nii"), "no such mask"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    const RunResult bad = run({"maps", nii, dir.file("never"), "--mask", c.mask});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find(c.message), std::string::npos) << bad.err;
    // No run in this test that succeeds uses the prefix "never", so a file found under it comes
    // from a rejected run.
    EXPECT_FALSE(any_output(dir.file("never")));
  }
}

// Anisotropic voxels: the maps keep the acquired grid and affine, with the same values as on an
// isotropic grid (the fit does not depend on the voxel size).
TEST_F(BatchMaps, AnisotropicVoxelsKeepTheirGrid) {
  const double aniso[3][4] = {{2, 0, 0, -9}, {0, 2, 0, -8}, {0, 0, 3.5, -7}};
  const std::string path = dir.file("aniso.nii.gz");
  write(path, dwi, aniso);
  RunResult r = run({"maps", path, dir.file("a"), "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("kept on the acquired grid"), std::string::npos) << r.out;
  r = run({"maps", nii, dir.file("i"), "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  NimPtr a = read_nim(dir.file("a_fa.nii.gz")), i = read_nim(dir.file("i_fa.nii.gz"));
  ASSERT_TRUE(a && i);
  EXPECT_EQ(a->nx, dwi.size[0]);
  EXPECT_EQ(a->nz, dwi.size[2]);
  EXPECT_NEAR(a->dz, 3.5, 1e-6);
  EXPECT_NEAR(a->sto_xyz.m[2][2], 3.5, 1e-6);
  // Compared exactly: signals and gradients are the same in both runs, and only the slice spacing
  // differs.
  for (size_t v = 0; v < dwi.voxels_per_volume(); ++v)
    EXPECT_EQ(floats(a)[v], floats(i)[v]) << v;
  // info describes the voxels as they are.
  r = run({"info", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Voxel size: 2 x 2 x 3.5 mm\n"), std::string::npos) << r.out;
  r = run({"info", path, "--json"});
  EXPECT_NE(r.out.find("\"voxel_mm\": [2, 2, 3.5]"), std::string::npos) << r.out;
  // --resample still resamples.
  r = run({"maps", path, dir.file("r"), "--resample", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  NimPtr rs = read_nim(dir.file("r_fa.nii.gz"));
  ASSERT_TRUE(rs);
  EXPECT_NEAR(rs->dz, 2.0, 1e-6);
  // Eight slice centres 3.5 mm apart span 24.5 mm, which takes more than eight planes at 2 mm.
  EXPECT_GT(rs->nz, dwi.size[2]);
}

// Settings that cannot be made say why, before anything is written.
TEST_F(BatchMaps, TheRealReasonOfASettingThatCannotBeMade) {
  // An empty b keeps the values of the fixture's image; zero_vectors clears the directions but
  // leaves the b values weighted.
  struct Case {
    const char* name;
    std::vector<float> b;
    bool zero_vectors;
    const char* message;
  };
  // One b = 0 volume, five at 1000 and seven at 3000, 13 in all to match the image. The message
  // names the lower shell as the one kept, although it has fewer directions, and five are too few
  // for the six unknowns of a tensor.
  std::vector<float> shells(1, 0.0f);
  for (int i = 0; i < 12; ++i)
    shells.push_back(i < 5 ? 1000.0f : 3000.0f);
  const Case cases[] = {
      {"b=0 only", std::vector<float>(13, 0.0f), false, "all 13 volumes are b=0"},
      {"zero vectors", {}, true, "all 12 diffusion-weighted volumes have a zero gradient vector"},
      {"shell split", shells, false, "split into 2 shells (b = 1000 3000); the shell kept (b = 1000) has 5 directions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticDwi d = dwi;
    if (!c.b.empty())
      d.b = c.b;
    if (c.zero_vectors)
      for (KubVector3D& g : d.dirs)
        g = {0, 0, 0};
    // The position in the table makes the name, case0 to case2, so each case has its own gradient
    // files.
    const std::string path = dir.file(std::string("case") + std::to_string(&c - cases) + ".nii");
    write(path, d, k_affine);
    const RunResult r = run({"maps", path, dir.file("never")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The general advice to give --mpg must not stand in for the specific reason.
    EXPECT_EQ(r.err.find("give --mpg"), std::string::npos) << r.err;
    EXPECT_FALSE(any_output(dir.file("never")));
  }
}

TEST_F(BatchMaps, ProgressIsABarOnATerminalAndTenthLinesElsewhere) {
  RunResult r = run({"maps", nii, dir.file("p")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The captured stream does not count as a terminal by default, so progress has to come as whole
  // lines with no carriage return.
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Tensor maps 100%\n"), std::string::npos) << r.err;
  kub::cli::set_error_stream_is_terminal(true);
  r = run({"maps", nii, dir.file("p")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("\rTensor maps [##############################] 100%\n"), std::string::npos) << r.err;
  // The terminal flag is still on here, so this also shows that --quiet drops the bar.
  r = run({"maps", nii, dir.file("p"), "--quiet"});
  EXPECT_EQ(r.err, "");
}

// Reading a DTI file prints two engine lines that say nothing about the data: gone unless --verbose.
TEST_F(BatchMaps, ReadNoiseOnlyWhenVerbose) {
  const std::string dti = dir.file("dwi.dti");
  ASSERT_EQ(run({"convert", nii, dti}).status, 0);
  RunResult r = run({"maps", dti, dir.file("d")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("volume is NULL"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("number of channels is not valid"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Notice"), std::string::npos) << r.err;
  // --verbose shows the engine's whole console.
  r = run({"info", dti, "--verbose"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("volume: 10x9x8x13"), std::string::npos) << r.err;
}

// The console route: engine progress turned into tenth lines, its warnings and errors kept.
TEST(BatchConsole, EngineTextIsRouted) {
  using kub::Level;
  struct Chunk {
    Level level;
    std::string text;
  };
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    bool quiet, verbose;
    const char* expected;
  };
  // In the first case 3, 14 and 55 percent print as 0, 10 and 50; 19 falls in the tenth already
  // shown and prints nothing, and the finished line reads 100%. In "lines in pieces" the warning's
  // level carries over to "b", while "noise" starts a new line at info and is dropped.
  const Case cases[] = {
      {"progress to tenths",
       {{Level::progress, "\rFiber tracking 3% completed"},
        {Level::progress, "\rFiber tracking 14% completed"},
        {Level::progress, "\rFiber tracking 19% completed"},
        {Level::progress, "\rFiber tracking 55% completed"},
        {Level::info, "\n"}},
       false,
       false,
       "Fiber tracking 0%\nFiber tracking 10%\nFiber tracking 50%\nFiber tracking 100%\n"},
      {"quiet keeps errors only",
       {{Level::progress, "\rFiber tracking 50% completed"},
        {Level::info, "\n"},
        {Level::error, "Err: Linear Equations Solution failed\n"},
        {Level::warning, "Warning: odd\n"},
        {Level::info, "chatter\n"}},
       true,
       false,
       "Err: Linear Equations Solution failed\n"},
      {"lines in pieces",
       {{Level::warning, "Warning: a "}, {Level::info, "b\n"}, {Level::info, "noise\n"}},
       false,
       false,
       "Warning: a b\n"},
      {"verbose shows all",
       {{Level::info, "chatter\n"}, {Level::warning, "Warning: volume is NULL for DTI\n"}},
       false,
       true,
       "chatter\nWarning: volume is NULL for DTI\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream err;
    {
      // The route takes over the console while it lives. The inner block ends it before err is
      // compared, so text written as it closes is counted too.
      kub::cli::ConsoleRoute route(err, c.quiet, c.verbose);
      // The text goes in as an argument of "%s", because the percent signs in the progress chunks
      // would otherwise be read as format directives.
      for (const Chunk& chunk : c.chunks)
        kub::report(chunk.level, "%s", chunk.text.c_str());
    }
    EXPECT_EQ(err.str(), c.expected);
  }
}

} // namespace
