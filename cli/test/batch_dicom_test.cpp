// ryx-batch on DICOM directories: the scanner's affine on the acquired grid, --resample, gradients from
// the files into bval / bvec and into the tensor (its principal direction in the world), and no MPG
// setting without an encoding.

#include "cli/batch_commands.h"
#include "formats/mpg_file.h"
#include "formats/nifti_io.h"
#include "testing/cli_test_util.h"
#include "testing/dcm2niix_reference.h"
#include "testing/dicom_writer.h"
#include "base/console.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using namespace kub_test::dicom;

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

// A direction of the FSL bvec frame of an image into RAS.
Vec3 bvec_to_world(const kub::cli::NiftiGeometry& g, Vec3 v) {
  if (kub::cli::affine_determinant(g) > 0)
    v[0] = -v[0];
  Vec3 w{0, 0, 0};
  for (int a = 0; a < 3; ++a) {
    const double len = std::sqrt(g.affine[0][a] * g.affine[0][a] + g.affine[1][a] * g.affine[1][a] +
                                 g.affine[2][a] * g.affine[2][a]);
    for (int r = 0; r < 3; ++r)
      w[r] += g.affine[r][a] / len * v[a];
  }
  return unit(w);
}

// An oblique series whose signal follows one tensor with its principal axis along e1 (patient LPS).
Series tensor_series(const Vec3& e1_lps) {
  Series s;
  s.x = 6;
  s.y = 5;
  s.z = 4;
  const double c = std::cos(0.4), sn = std::sin(0.4);
  s.row = {c, sn, 0};
  s.col = {-sn * std::cos(0.25), c * std::cos(0.25), std::sin(0.25)};
  s.pixel_spacing[0] = s.pixel_spacing[1] = 2.0;
  s.slice_gap = 3.0;
  s.vendor = Vendor::philips;
  s.volume_fastest = true;
  // Twelve directions and two b = 0 volumes, one of them late in the acquisition.
  s.b = {0};
  s.direction = {{0, 0, 0}};
  const double gr = (1 + std::sqrt(5.0)) / 2;
  const Vec3 ico[6] = {{0, 1, gr}, {0, -1, gr}, {1, gr, 0}, {-1, gr, 0}, {gr, 0, 1}, {-gr, 0, 1}};
  for (int k = 0; k < 12; ++k) {
    if (k == 6) {
      s.b.push_back(0);
      s.direction.push_back({0, 0, 0});
    }
    const Vec3 d = unit(ico[k % 6]);
    const double sign = k < 6 ? 1.0 : -1.0;
    s.b.push_back(1000);
    s.direction.push_back({sign * d[0], sign * d[1], sign * d[2]});
  }
  const Vec3 e = unit(e1_lps);
  const std::vector<double> b = s.b;
  const std::vector<Vec3> dirs = s.direction;
  s.value = [e, b, dirs](int v, int, int, int) {
    const Vec3& g = dirs[static_cast<size_t>(v)];
    const double along = g[0] * e[0] + g[1] * e[1] + g[2] * e[2];
    // D = 0.3e-3 I + 1.4e-3 e e^T
    const double adc = 0.3e-3 + 1.4e-3 * along * along;
    return static_cast<int16_t>(std::lround(20000.0 * std::exp(-b[static_cast<size_t>(v)] * adc)));
  };
  return s;
}

class BatchDicom : public ::testing::Test {
protected:
  void SetUp() override { kub::set_console_sink(quiet, nullptr); }
  void TearDown() override { kub::set_console_sink(nullptr, nullptr); }
  cli_test::TempDir dir;
};

TEST_F(BatchDicom, ConvertWritesTheScannerAffineAndTheFilesGradients) {
  const Vec3 e1{0.3, -0.5, 0.8};
  const Series s = tensor_series(e1);
  const std::string dcm = dir.file("dwi");
  std::filesystem::create_directories(dcm);
  s.write(dcm);

  RunResult r = run({"convert", dcm, dir.file("out.nii")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("2 b=0 and 12 weighted volumes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kept as acquired"), std::string::npos) << r.out;
  kub::cli::NiftiImage image;
  std::string error;
  ASSERT_TRUE(kub::cli::read_nifti_image(dir.file("out.nii"), image, error)) << error;
  const kub::cli::NiftiGeometry& g = image.geometry;
  EXPECT_EQ(image.dims[1], s.x);
  EXPECT_EQ(image.dims[2], s.y);
  EXPECT_EQ(image.dims[3], s.z);
  EXPECT_EQ(image.dims[4], 14);
  // Voxel (i, j, k) sits at origin + 2 i row + 2 j col + 3 k normal (LPS), RAS in the file.
  const Vec3 n = s.normal();
  for (const std::array<int, 3>& ijk : {std::array<int, 3>{0, 0, 0}, {5, 0, 0}, {0, 4, 0}, {2, 3, 3}}) {
    for (int a = 0; a < 3; ++a) {
      const double lps = s.origin[a] + 2.0 * ijk[0] * s.row[a] + 2.0 * ijk[1] * s.col[a] + 3.0 * ijk[2] * n[a];
      const double ras = a < 2 ? -lps : lps;
      const double got = g.affine[a][0] * ijk[0] + g.affine[a][1] * ijk[1] + g.affine[a][2] * ijk[2] + g.affine[a][3];
      EXPECT_NEAR(got, ras, 1e-3) << ijk[0] << " " << ijk[1] << " " << ijk[2] << " axis " << a;
    }
  }
  EXPECT_FLOAT_EQ(g.voxel_mm[2], 3.0f);

  // b=0 first, then the weighted ones in acquisition order; directions in the world as written.
  const auto bval = read_rows(dir.file("out.bval"));
  const auto bvec = read_rows(dir.file("out.bvec"));
  ASSERT_GE(bval.size(), 1u);
  ASSERT_GE(bvec.size(), 3u);
  ASSERT_EQ(bval[0].size(), 14u);
  std::vector<int> weighted;
  for (int v = 0; v < s.volumes(); ++v)
    if (s.b[static_cast<size_t>(v)] > 0)
      weighted.push_back(v);
  EXPECT_EQ(bval[0][0], 0);
  EXPECT_EQ(bval[0][1], 0);
  for (size_t ch = 2; ch < 14; ++ch) {
    EXPECT_EQ(bval[0][ch], 1000);
    const Vec3 lps = s.direction[static_cast<size_t>(weighted[ch - 2])];
    const Vec3 world = bvec_to_world(g, {bvec[0][ch], bvec[1][ch], bvec[2][ch]});
    EXPECT_LT(angle_sign_free(world, unit({-lps[0], -lps[1], lps[2]})), 0.5) << "channel " << ch;
  }

  // The tensor's principal direction, through the voxel frame, is e1 in the world.
  r = run({"maps", dcm, dir.file("m"), "--threads", "2", "--quiet", "--no-gzip"});
  ASSERT_EQ(r.status, 0) << r.err;
  kub::cli::NiftiImage v1;
  ASSERT_TRUE(kub::cli::read_nifti_image(dir.file("m_v1.nii"), v1, error)) << error;
  const size_t voxels = static_cast<size_t>(s.x) * s.y * s.z;
  const size_t at = (static_cast<size_t>(2) * s.y + 2) * s.x + 3;
  const Vec3 got = bvec_to_world(v1.geometry, {v1.voxels[at], v1.voxels[voxels + at], v1.voxels[2 * voxels + at]});
  const Vec3 e = unit(e1);
  EXPECT_LT(angle_sign_free(got, {-e[0], -e[1], e[2]}), 3.0);

  // DTI and raw outputs keep the grid and give the affine in their text.
  r = run({"convert", dcm, dir.file("out.dti")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Voxel size 2 mm (grid 2 x 2 x 3 mm); affine, voxel index -> RAS mm:"), std::string::npos)
      << r.out;
}

// The files ryx-batch convert writes beside those of dcm2niix from the same directory: the same voxel
// values at the same world positions, the same b values and directions (sign free, within 2 degrees).
TEST_F(BatchDicom, ConvertedFilesMatchDcm2niix) {
  if (!have_dcm2niix())
    GTEST_SKIP() << "dcm2niix is not installed (scripts/bootstrap installs it)";
  struct Case {
    const char* name;
    Vendor vendor;
    bool volume_fastest, numbered_down, explicit_vr;
  };
  const Case cases[] = {{"Philips, volume-fastest, implicit", Vendor::philips, true, false, false},
                        {"GE, numbered down", Vendor::ge, false, true, true},
                        {"Siemens CSA header", Vendor::siemens_csa, false, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cli_test::TempDir tmp;
    Series s = tensor_series({0.2, 0.9, -0.3});
    s.vendor = c.vendor;
    s.volume_fastest = c.volume_fastest;
    s.numbered_down = c.numbered_down;
    s.explicit_vr = c.explicit_vr;
    s.value = [](int v, int k, int j, int i) { return static_cast<int16_t>(1000 * v + 100 * k + 10 * j + i + 1); };
    const std::string dcm = tmp.file("dcm");
    std::filesystem::create_directories(dcm);
    s.write(dcm);
    RunResult r = run({"convert", dcm, tmp.file("ours.nii")});
    ASSERT_EQ(r.status, 0) << r.err;
    Reference ref;
    std::string why;
    ASSERT_TRUE(convert_with_dcm2niix(tmp.file("scratch"), dcm, ref, why)) << why;
    kub::cli::NiftiImage ours;
    ASSERT_TRUE(kub::cli::read_nifti_image(tmp.file("ours.nii"), ours, why)) << why;
    const auto bval = read_rows(tmp.file("ours.bval"));
    const auto bvec = read_rows(tmp.file("ours.bvec"));
    ASSERT_EQ(bval.size(), 1u);
    ASSERT_EQ(bvec.size(), 3u);
    // Our channels: the b = 0 volumes, then the others, each in acquisition order.
    std::vector<int> source;
    for (int pass = 0; pass < 2; ++pass)
      for (int v = 0; v < s.volumes(); ++v)
        if ((s.b[static_cast<size_t>(v)] > 0) == (pass == 1))
          source.push_back(v);
    ASSERT_EQ(ours.dims[4], static_cast<int32_t>(source.size()));
    ASSERT_EQ(ref.image.dims[4], s.volumes());
    const int32_t* od = ours.dims;
    const int32_t* rd = ref.image.dims;
    int off_grid = 0, different = 0;
    for (int32_t ch = 0; ch < od[4]; ++ch)
      for (int32_t k = 0; k < od[3]; ++k)
        for (int32_t j = 0; j < od[2]; ++j)
          for (int32_t i = 0; i < od[1]; ++i) {
            const Vec3 q = index_of(ref.image.geometry, world(ours.geometry, i, j, k));
            const long qi = std::lround(q[0]), qj = std::lround(q[1]), qk = std::lround(q[2]);
            if (std::fabs(q[0] - qi) > 0.05 || std::fabs(q[1] - qj) > 0.05 || std::fabs(q[2] - qk) > 0.05 || qi < 0 ||
                qj < 0 || qk < 0 || qi >= rd[1] || qj >= rd[2] || qk >= rd[3]) {
              ++off_grid;
              continue;
            }
            const size_t v = static_cast<size_t>(source[static_cast<size_t>(ch)]);
            const size_t theirs = ((v * rd[3] + static_cast<size_t>(qk)) * rd[2] + static_cast<size_t>(qj)) * rd[1] +
                                  static_cast<size_t>(qi);
            const size_t mine = ((static_cast<size_t>(ch) * od[3] + k) * od[2] + j) * od[1] + i;
            different += ref.image.voxels[theirs] != ours.voxels[mine];
          }
    EXPECT_EQ(off_grid, 0);
    EXPECT_EQ(different, 0);
    for (size_t ch = 0; ch < source.size(); ++ch) {
      const size_t v = static_cast<size_t>(source[ch]);
      EXPECT_EQ(bval[0][ch], ref.bval[v]) << ch;
      if (ref.bval[v] == 0)
        continue;
      const Vec3 mine = bvec_to_world(ours.geometry, {bvec[0][ch], bvec[1][ch], bvec[2][ch]});
      const Vec3 theirs = bvec_to_world(ref.image.geometry, ref.bvec[v]);
      EXPECT_LT(angle_sign_free(mine, theirs), 2.0) << ch;
    }
  }
}

TEST_F(BatchDicom, ResampleMakesIsotropicVoxelsInTheSamePlace) {
  const Series s = tensor_series({1, 0, 0});
  const std::string dcm = dir.file("dwi");
  std::filesystem::create_directories(dcm);
  s.write(dcm);
  RunResult r = run({"convert", dcm, dir.file("iso.nii"), "--resample"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Resampled 6x5x4 (2 x 2 x 3 mm) to 6x5x5 isotropic 2 mm voxels."), std::string::npos) << r.out;
  kub::cli::NiftiImage image;
  std::string error;
  ASSERT_TRUE(kub::cli::read_nifti_image(dir.file("iso.nii"), image, error)) << error;
  EXPECT_EQ(image.dims[3], 5); // 3 slice gaps of 3 mm: 9 mm, 4 gaps of 2 mm and a bit
  for (int a = 0; a < 3; ++a)
    EXPECT_FLOAT_EQ(image.geometry.voxel_mm[a], 2.0f);
  // Plane 3 of the resampled grid lies 6 mm along the normal, two thirds from slice 1 to slice 2.
  const Vec3 n = s.normal();
  for (int a = 0; a < 3; ++a) {
    const double lps = s.origin[a] + 6.0 * n[a];
    EXPECT_NEAR(image.geometry.affine[a][2] * 3 + image.geometry.affine[a][3], a < 2 ? -lps : lps, 1e-3);
  }
}

TEST_F(BatchDicom, NoEncodingLeavesTheMpgSettingNotReady) {
  Series s;
  six_directions(s);
  s.vendor = Vendor::none;
  const std::string dcm = dir.file("plain");
  std::filesystem::create_directories(dcm);
  s.write(dcm);
  RunResult r = run({"info", dcm, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"ready\": false"), std::string::npos) << r.out;
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"maps", dcm, dir.file("m")}, "carry no diffusion encoding: MPG setting is NOT ready"},
      {{"convert", dcm, dir.file("x.nii")}, "carry no diffusion encoding: MPG setting is NOT ready"},
      {{"convert", dcm, dir.file("x.nii"), "--bval", dir.file("b")}, "--bval / --bvec / --grad are read with NIfTI"},
      {{"convert", dcm, dir.file("x.nii"), "--voxel-size", "2"}, "the DICOM files of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // Acquired channels are still converted as they are.
  r = run({"convert", dcm, dir.file("x.raw")});
  EXPECT_EQ(r.status, 0) << r.err;
  // A table from the user makes the setting: the same directions in the voxel frame, here the files'.
  std::string mpg = std::string(KUB_MPG_FILE_HEADER) + "\n1 0 0\n0 1 0\n7\n1\n";
  for (size_t v = 0; v < s.b.size(); ++v)
    mpg += std::to_string(s.b[v]) + " " + std::to_string(s.direction[v][0]) + " " + std::to_string(s.direction[v][1]) +
           " " + std::to_string(s.direction[v][2]) + "\n";
  cli_test::write_text(dir.file("table.mpg"), mpg);
  // Tracking says the files' reason too, from options or from a study file.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"track", dcm, "--study", dir.file("table.mpg"), "--out", dir.file("lines.tck")},
        std::vector<std::string>{"track", dcm, "--out", dir.file("lines.tck")}}) {
    SCOPED_TRACE(args[2]);
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("carry no diffusion encoding: MPG setting is NOT ready"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("lines.tck")));
  }
  r = run({"info", dcm, "--json", "--mpg", dir.file("table.mpg")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"ready\": true"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"num_So_channels\": 1"), std::string::npos) << r.out;
}

} // namespace
