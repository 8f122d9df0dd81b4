// NIfTI reading and writing: gradient frames (FSL sign flip, MRtrix RAS tables) checked through the
// tensor fit of a volume whose fiber direction is known, the file layouts nifti_clib reads (NIfTI-1 and
// -2, both byte orders, gzip), scaling, shells, resampling, and the refusal of bad input.

#include "formats/nifti_io.h"
#include "testing/cli_test_util.h"
#include "testing/console_capture.h"
#include "dti/tensor.h"
#include "base/console.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <cstring>
#include <gtest/gtest.h>
#include <nifti2_io.h>
#include <zlib.h>
#include <filesystem>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using cli_test::SyntheticDwi;
using kub::cli::NiftiDwi;
using kub::cli::NiftiDwiOptions;

// Drops the text it is given, so that the reader's messages do not fill the test log.
void quiet(const char*, void*) {}

// Gives each test of the suite a directory of its own and a silent console. TearDown takes the
// sink out again, so quiet does not stay in force for tests outside this fixture.
class NiftiIo : public ::testing::Test {
protected:
  void SetUp() override { kub::set_console_sink(quiet, nullptr); }
  void TearDown() override { kub::set_console_sink(nullptr, nullptr); }
  cli_test::TempDir dir;
};

// |e1 · t| of the tensor fitted at a central voxel.
double principal_alignment(const NiftiDwi& dwi, const KubVector3D& t) {
  // The tensor gets the same channel counts as the data set it is fitted from. The checks here are
  // EXPECT, since ASSERT cannot be used in a function that returns a value.
  kub::DiffusionTensorPtr dt(KUBdti_NewDiffusionTensorData(dwi.dti->num_DTI_channels, dwi.dti->num_So_channels));
  const KubIntVector3D p{5, 4, 4};
  EXPECT_EQ(KUBdti_CalcAndDiagnalizeDiffusionTensorAtVoxel(dwi.dti.get(), dt.get(), &p), 1);
  // The eigenvector arrays are indexed from 1, and e1 is read from column 3. An eigenvector has no
  // sign, hence the absolute value below; the result is a cosine only if t has unit length.
  const double e[3] = {dt->eigenvectors[1][3], dt->eigenvectors[2][3], dt->eigenvectors[3][3]};
  return std::fabs(e[0] * t.x + e[1] * t.y + e[2] * t.z);
}

TEST_F(NiftiIo, GradientFramesGiveTheKnownFiberDirection) {
  const double c30 = std::cos(30.0 * M_PI / 180.0), s30 = std::sin(30.0 * M_PI / 180.0);
  struct Case {
    const char* name;
    double affine[3][4];
    enum { fsl_flipped, fsl_plain, mrtrix } table;
    bool aligned; // expected outcome: the fitted e1 lies along the fiber
  };
  // FSL tables are in the voxel frame, with x negated when the affine's determinant is positive;
  // MRtrix tables are in RAS. In the last case the reader undoes a flip that was not made, so the
  // fiber (1,1,0)/√2 is fitted as (-1,1,0)/√2. Their dot product is 0, well under the 0.5 tested
  // below.
  const Case cases[] = {
      {"positive determinant, FSL x negated", {{2, 0, 0, -10}, {0, 2, 0, 5}, {0, 0, 2, 1}}, Case::fsl_flipped, true},
      {"negative determinant, FSL as voxel frame", {{-2, 0, 0, 10}, {0, 2, 0, 5}, {0, 0, 2, 1}}, Case::fsl_plain, true},
      {"rotated affine, MRtrix RAS table",
       {{2 * c30, -2 * s30, 0, 3}, {2 * s30, 2 * c30, 0, -4}, {0, 0, 2, 7}},
       Case::mrtrix,
       true},
      // The same positive-determinant image with bvecs written without FSL's flip: the sign of the
      // oblique component is lost, and the fit must show it.
      {"positive determinant, unflipped bvecs", {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}}, Case::fsl_plain, false},
  };
  const KubVector3D fiber{1.0f, 1.0f, 0.0f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SyntheticDwi d = cli_test::make_dwi(fiber);
    // The distance from the start of the array is the case's index, which gives every case a file
    // name of its own and keeps its gradient tables apart from the others.
    const std::string path = dir.file(std::string("dwi_") + std::to_string(&c - cases) + ".nii.gz");
    cli_test::write_dwi_nifti(path, d, cli_test::geometry(c.affine, d.size[0], d.size[1], d.size[2]));
    NiftiDwiOptions opt;
    const std::string base = kub::cli::nifti_base_name(path);
    if (c.table == Case::mrtrix) {
      std::string grad;
      for (int32_t v = 0; v < d.volumes(); ++v) {
        // Volume 0 is the b=0 one and has no entry in dirs, so volume v takes direction v - 1.
        const KubVector3D g = v == 0 ? KubVector3D{0, 0, 0} : d.dirs[static_cast<size_t>(v - 1)];
        // RAS direction of a voxel-frame direction: the affine's rotation (columns / 2 mm).
        double w[3];
        for (int r = 0; r < 3; ++r)
          w[r] = (c.affine[r][0] * g.x + c.affine[r][1] * g.y + c.affine[r][2] * g.z) / 2.0;
        char line[160];
        std::snprintf(line, sizeof line, "%.7f %.7f %.7f %g\n", w[0], w[1], w[2], static_cast<double>(d.b[v]));
        grad += line;
      }
      // The table is named through the option, and no .bval or .bvec is written for this case, so
      // the gradients can come from nowhere else. The leading # line checks that comments are
      // skipped.
      opt.grad_path = base + ".b";
      cli_test::write_text(opt.grad_path, "# MRtrix gradient table\n" + grad);
    } else {
      cli_test::write_fsl(base, d, c.table == Case::fsl_flipped);
    }
    NiftiDwi dwi;
    std::string error;
    ASSERT_TRUE(kub::cli::read_nifti_dwi(path, opt, dwi, error)) << error;
    ASSERT_EQ(dwi.dti->ready, 1);
    EXPECT_EQ(dwi.dti->num_So_channels, 1);
    // One b=0 volume and twelve weighted ones.
    EXPECT_EQ(dwi.dti->num_DTI_channels, 13);
    EXPECT_FLOAT_EQ(dwi.dti->voxel_size, 2.0f);
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(dwi.geometry.affine[r][k], c.affine[r][k], 1e-5) << r << "," << k;
    const double a = principal_alignment(dwi, d.fiber);
    if (c.aligned)
      EXPECT_GT(a, 0.999);
    else
      EXPECT_LT(a, 0.5);
    // The note follows from the sign of the determinant alone, which here is the sign of
    // affine[0][0]. The unflipped case therefore also reports "negated": the reader cannot tell
    // that the table lacks the flip.
    if (c.table != Case::mrtrix) {
      EXPECT_NE(dwi.notes.find(c.affine[0][0] > 0 ? "negated" : "voxel frame"), std::string::npos) << dwi.notes;
    }
  }
}

// Builds a NIfTI file with nifti_clib's header conversion directly (independent of our writer).
std::vector<uint8_t> clib_file(int version, bool big_endian, const std::vector<int16_t>& data, const int64_t dims[8]) {
  std::unique_ptr<nifti_image, void (*)(nifti_image*)> nim(nifti_make_new_nim(dims, DT_INT16, 0), nifti_image_free);
  // The image struct holds the voxel size twice, in pixdim and in dx, dy, dz; both are set so that
  // they agree whichever the conversion uses.
  nim->pixdim[1] = nim->pixdim[2] = nim->pixdim[3] = 1.5;
  nim->dx = nim->dy = nim->dz = 1.5;
  // Only the qform is filled in, with no rotation and an x offset of 4, so the reader has to take
  // its affine from there; the caller checks that 4.
  nim->qform_code = 1;
  nim->qoffset_x = 4;
  nim->scl_slope = 2.0;
  nim->scl_inter = 1.0;
  std::vector<uint8_t> bytes;
  size_t header = 0;
  if (version == 1) {
    nim->nifti_type = NIFTI_FTYPE_NIFTI1_1;
    // The 348 header bytes are followed by 4 extension bytes, so voxels start at 352. For NIfTI-2
    // the same sum is 540 + 4 = 544.
    nim->iname_offset = 352;
    nifti_1_header h;
    nifti_convert_nim2n1hdr(nim.get(), &h);
    h.vox_offset = 352;
    std::memcpy(h.magic, "n+1", 4);
    // Swapping comes after the last change to the header: a field assigned later would be left in
    // the host's byte order among swapped ones.
    if (big_endian)
      swap_nifti_header(&h, 1);
    header = 352;
    // Zero filling also sets the 4 bytes after the header, which then say that no extension
    // follows.
    bytes.assign(header, 0);
    std::memcpy(bytes.data(), &h, sizeof h);
  } else {
    nim->nifti_type = NIFTI_FTYPE_NIFTI2_1;
    nim->iname_offset = 544;
    nifti_2_header h;
    nifti_convert_nim2n2hdr(nim.get(), &h);
    h.vox_offset = 544;
    // The magic has a zero byte inside, so it is copied by length; a string copy would stop after
    // "n+2".
    std::memcpy(h.magic, "n+2\0\r\n\032\n", 8);
    if (big_endian)
      swap_nifti_header(&h, 2);
    header = 544;
    bytes.assign(header, 0);
    std::memcpy(bytes.data(), &h, sizeof h);
  }
  for (int16_t v : data) {
    // The two bytes are split by shifts and pushed in the requested order, so the voxel data do
    // not depend on the byte order of the machine running the test.
    const uint8_t lo = static_cast<uint8_t>(v & 0xFF), hi = static_cast<uint8_t>((v >> 8) & 0xFF);
    bytes.push_back(big_endian ? hi : lo);
    bytes.push_back(big_endian ? lo : hi);
  }
  return bytes;
}

TEST_F(NiftiIo, ReadsBothVersionsAndByteOrders) {
  // The first entry is the number of dimensions; 3 x 2 x 2 x 2 makes the 24 values below.
  const int64_t dims[8] = {4, 3, 2, 2, 2, 1, 1, 1};
  // Stored values run from -40 to 23 * 7 - 40 = 121. The negative ones show a lost sign, and the
  // steps of 7 make swapped bytes or a wrong voxel order visible. With slope 2 and intercept 1 the
  // first value reads as -79.
  std::vector<int16_t> data(24);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<int16_t>(static_cast<int>(i) * 7 - 40);
  struct Case {
    const char* name;
    int version;
    bool big_endian;
  };
  const Case cases[] = {{"NIfTI-1 little-endian", 1, false},
                        {"NIfTI-1 big-endian", 1, true},
                        {"NIfTI-2 little-endian", 2, false},
                        {"NIfTI-2 big-endian", 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string("layout_") + std::to_string(&c - cases) + ".nii");
    cli_test::write_bytes(path, clib_file(c.version, c.big_endian, data, dims));
    kub::cli::NiftiImage img;
    std::string error;
    ASSERT_TRUE(kub::cli::read_nifti_image(path, img, error)) << error;
    EXPECT_EQ(img.version, c.version);
    EXPECT_EQ(img.dims[0], 4);
    EXPECT_EQ(img.dims[1], 3);
    EXPECT_EQ(img.dims[4], 2);
    ASSERT_EQ(img.voxels.size(), data.size());
    for (size_t i = 0; i < data.size(); ++i)
      EXPECT_FLOAT_EQ(img.voxels[i], 2.0f * data[i] + 1.0f) << i; // scl_slope 2, scl_inter 1
    // Slope and intercept are whole numbers, so the scaled values still count as integral.
    EXPECT_EQ(img.integral, 1);
    EXPECT_FLOAT_EQ(img.geometry.voxel_mm[0], 1.5f);
    EXPECT_NEAR(img.geometry.affine[0][3], 4.0, 1e-6);
  }
}

TEST_F(NiftiIo, WrittenMapsReadBackThroughNiftiClib) {
  const double affine[3][4] = {{-1.5, 0, 0, 30}, {0, 1.5, 0, -20}, {0, 0, 1.5, 10}};
  // 48 values in steps of 0.25, all exact as floats, so a difference after reading back comes from
  // the file and not from rounding.
  std::vector<float> values(4 * 3 * 2 * 2);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = 0.25f * static_cast<float>(i);
  for (const char* name : {"map.nii", "map.nii.gz"}) {
    SCOPED_TRACE(name);
    kub::cli::NiftiOutput output;
    output.geometry = cli_test::geometry(affine, 4, 3, 2);
    output.volumes = 2;
    output.type = kub::cli::NiftiType::float32;
    output.data = values.data();
    std::string error;
    ASSERT_EQ(kub::cli::write_nifti_image(dir.file(name), output, error), 0) << error;
    // The second argument asks nifti_clib to load the voxels along with the header; the comparison
    // below goes through nim->data. Using the library as the reader keeps a mistake shared by our
    // writer and our reader from going unnoticed.
    std::unique_ptr<nifti_image, void (*)(nifti_image*)> nim(nifti_image_read(dir.file(name).c_str(), 1),
                                                             nifti_image_free);
    ASSERT_TRUE(nim);
    EXPECT_EQ(nim->nifti_type, NIFTI_FTYPE_NIFTI1_1);
    EXPECT_EQ(nim->datatype, DT_FLOAT32);
    EXPECT_EQ(nim->nx, 4);
    EXPECT_EQ(nim->nt, 2);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) {
        // The sform stores the matrix itself. The qform stores a quaternion, an offset and voxel
        // sizes from which the matrix is rebuilt, so it is held to a looser tolerance.
        EXPECT_NEAR(nim->sto_xyz.m[r][c], affine[r][c], 1e-6);
        EXPECT_NEAR(nim->qto_xyz.m[r][c], affine[r][c], 1e-5);
      }
    const float* got = static_cast<const float*>(nim->data);
    for (size_t i = 0; i < values.size(); ++i)
      EXPECT_FLOAT_EQ(got[i], values[i]);
  }
  // Neither write may leave a temporary file next to its result.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(NiftiIo, FloatDataAreScaledIntoSixteenBits) {
  const double affine[3][4] = {{-2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}};
  SyntheticDwi d = cli_test::make_dwi({0, 0, 1});
  for (float& v : d.voxels)
    v /= 1000.0f; // signals around 1.0: stored 1:1 they would be lost
  const std::string path = dir.file("small.nii.gz");
  cli_test::write_dwi_nifti(path, d, cli_test::geometry(affine, d.size[0], d.size[1], d.size[2]));
  cli_test::write_fsl(kub::cli::nifti_base_name(path), d, false);
  NiftiDwi dwi;
  std::string error;
  ASSERT_TRUE(kub::cli::read_nifti_dwi(path, NiftiDwiOptions{}, dwi, error)) << error;
  // The b=0 peak of 1000 became 1.0 in the division above, and 1.0 * 30000 = 30000 fits the signed
  // 16-bit range, which ends at 32767.
  EXPECT_FLOAT_EQ(dwi.grey_scale, 30000.0f);
  EXPECT_NE(dwi.notes.find("scale 30000"), std::string::npos) << dwi.notes;
  EXPECT_EQ(kub_channel<int16_t>(dwi.volume.get(), 0)[1], 30000); // x = 1 holds the b=0 peak
  EXPECT_GT(principal_alignment(dwi, d.fiber), 0.999);            // ratios, hence tensors, survive
}

TEST_F(NiftiIo, ChannelsAreOrderedAndOneShellIsKept) {
  const double affine[3][4] = {{-2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}};
  // Volumes: DWI b=1000 x6, b=0, DWI b=2000 x6, b=5, DWI b=1000 x6 (12 at b = 1000 with two repeats).
  SyntheticDwi d = cli_test::make_dwi({1, 0, 0}, 6);
  // n is the number of values in one volume, so volume src occupies the range from n * src to n *
  // (src + 1) in d.voxels.
  const size_t n = d.voxels_per_volume();
  std::vector<float> b, vox;
  std::vector<KubVector3D> g;
  // Appends a copy of volume src under the b value bv. Only the label changes: the b=2000 volumes
  // carry the same signals as those at b=1000, which is enough for a test of order and selection.
  auto add = [&](int32_t src, float bv) {
    b.push_back(bv);
    g.push_back(src == 0 ? KubVector3D{0, 0, 0} : d.dirs[static_cast<size_t>(src - 1)]);
    vox.insert(vox.end(),
               d.voxels.begin() + static_cast<std::ptrdiff_t>(n * src),
               d.voxels.begin() + static_cast<std::ptrdiff_t>(n * (src + 1)));
  };
  for (int i = 1; i <= 6; ++i)
    add(i, 1000);
  add(0, 0);
  for (int i = 1; i <= 6; ++i)
    add(i, 2000);
  add(0, 5);
  for (int i = 1; i <= 6; ++i)
    add(i, 1010);
  // Copying d keeps its size and geometry; b values and voxels are then replaced together, as they
  // must describe the same 20 volumes.
  SyntheticDwi m = d;
  m.b = b;
  m.voxels = vox;
  const std::string path = dir.file("shells.nii");
  cli_test::write_dwi_nifti(path, m, cli_test::geometry(affine, d.size[0], d.size[1], d.size[2]));
  // The tables are written by hand because the volumes are no longer in the order of d. The affine
  // has a negative determinant, so x goes in unflipped.
  std::string bval, bvec[3];
  for (size_t i = 0; i < b.size(); ++i) {
    bval += std::to_string(static_cast<int>(b[i])) + " ";
    bvec[0] += std::to_string(g[i].x) + " ";
    bvec[1] += std::to_string(g[i].y) + " ";
    bvec[2] += std::to_string(g[i].z) + " ";
  }
  cli_test::write_text(dir.file("shells.bval"), bval + "\n");
  cli_test::write_text(dir.file("shells.bvec"), bvec[0] + "\n" + bvec[1] + "\n" + bvec[2] + "\n");
  NiftiDwi dwi;
  std::string error;
  ASSERT_TRUE(kub::cli::read_nifti_dwi(path, NiftiDwiOptions{}, dwi, error)) << error;
  EXPECT_NE(dwi.notes.find("Warning: 2 b-value shells"), std::string::npos) << dwi.notes;
  {
    // The workstation's loader gives the same notes on the console, the warning as a warning.
    kub_testing::ConsoleCapture console;
    // The other arguments, voxel size and description, may be left out as null.
    kub::RawVolumePtr volume(kub::cli::read_nifti_volume(path.c_str(), nullptr, nullptr, 0));
    ASSERT_TRUE(volume);
    // The whole console text must equal the notes, so a line added, lost or reordered on either
    // path fails here. The checks after it are about the level each line is sent with.
    EXPECT_EQ(console.text(), dwi.notes);
    EXPECT_TRUE(console.contains(kub::Level::warning, "Warning: 2 b-value shells")) << console.text();
    EXPECT_TRUE(console.contains(kub::Level::info, "Channels: 2 b=0 (So) first")) << console.text();
    EXPECT_FALSE(console.contains(kub::Level::warning, "Channels:")) << console.text();
  }
  // The file's volumes are 0 to 5 at b=1000, 6 at b=0, 7 to 12 at b=2000, 13 at b=5 and 14 to 19
  // at b=1010. The two So volumes come first, then the twelve at 1000 and 1010, which count as one
  // shell, in file order; 7 to 12 are dropped. That leaves 2 + 12 = 14 channels.
  const std::vector<int32_t> expected = {6, 13, 0, 1, 2, 3, 4, 5, 14, 15, 16, 17, 18, 19};
  EXPECT_EQ(dwi.source_volumes, expected);
  EXPECT_EQ(dwi.dti->num_So_channels, 2);
  EXPECT_EQ(dwi.dti->num_DTI_channels, 14);
  EXPECT_EQ(dwi.dti->ready, 1);
  EXPECT_FLOAT_EQ(dwi.dti->b_values[1], 0.0f); // b = 5 counts as b = 0
  EXPECT_FLOAT_EQ(dwi.dti->b_values[2], 1000.0f);
  EXPECT_FLOAT_EQ(dwi.dti->b_values[13], 1010.0f);
  // Channel 1 is volume 13, a b=0 volume: it holds S0 = 1000 inside.
  EXPECT_EQ(kub_channel<int16_t>(dwi.volume.get(), 1)[1], 1000);
}

TEST_F(NiftiIo, AnisotropicVoxelsAreRefusedOrResampled) {
  const double affine[3][4] = {{-2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 4, 0}};
  const SyntheticDwi d = cli_test::make_dwi({0, 1, 0});
  const std::string path = dir.file("aniso.nii.gz");
  cli_test::write_dwi_nifti(path, d, cli_test::geometry(affine, d.size[0], d.size[1], d.size[2]));
  cli_test::write_fsl(kub::cli::nifti_base_name(path), d, false);
  NiftiDwi dwi;
  std::string error;
  // Without the option the spacing of 2 x 2 x 4 mm is an error, and the result stays without a
  // volume. The same dwi is then used for the second read, so a refused read must leave it fit for
  // use.
  EXPECT_FALSE(kub::cli::read_nifti_dwi(path, NiftiDwiOptions{}, dwi, error));
  EXPECT_NE(error.find("anisotropic voxels (2 x 2 x 4 mm)"), std::string::npos) << error;
  EXPECT_FALSE(dwi.volume);
  NiftiDwiOptions opt;
  opt.resample = true;
  ASSERT_TRUE(kub::cli::read_nifti_dwi(path, opt, dwi, error)) << error;
  EXPECT_EQ(dwi.volume->matrix_size->x, 10);
  EXPECT_EQ(dwi.volume->matrix_size->z, 15); // (8 - 1) · 2 + 1 planes
  EXPECT_FLOAT_EQ(dwi.dti->voxel_size, 2.0f);
  // The new plane spacing has to reach the affine as well, or positions along z would be off by a
  // factor of 2.
  EXPECT_NEAR(dwi.geometry.affine[2][2], 2.0, 1e-9);
  // Voxel index z' = 2 lies at source plane 1: same world position.
  EXPECT_NEAR(kub::cli::voxel_to_ras(dwi.geometry, {0, 0, 2}).z, 4.0f, 1e-5f);
  // The fiber must survive the interpolation between planes.
  EXPECT_GT(principal_alignment(dwi, d.fiber), 0.999);
}

TEST_F(NiftiIo, BadInputIsRefusedWithAReason) {
  const double affine[3][4] = {{-2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}};
  const SyntheticDwi d = cli_test::make_dwi({1, 0, 0});
  const std::string good = dir.file("good.nii");
  cli_test::write_dwi_nifti(good, d, cli_test::geometry(affine, d.size[0], d.size[1], d.size[2]));
  const std::vector<uint8_t> bytes = cli_test::read_bytes(good);
  struct Case {
    const char* name;
    std::vector<uint8_t> image; // empty: no file
    std::string bval, bvec;     // empty: none written
    const char* reason;
  };
  const std::string bval13 = "0 1000 1000 1000 1000 1000 1000 1000 1000 1000 1000 1000 1000\n";
  // Three rows of 13 numbers, with every weighted direction along x. No tensor could be fitted
  // from these, but each case is refused for its own reason.
  std::string bvec_rows;
  for (int a = 0; a < 3; ++a) {
    for (int v = 0; v < 13; ++v)
      bvec_rows += v == 0 ? "0 " : (a == 0 ? "1 " : "0 ");
    bvec_rows += "\n";
  }
  std::vector<uint8_t> truncated(bytes.begin(), bytes.end() - 100);
  // The file starts with the header's size, 348 = 0x15C, low byte first. Putting 0x12 there gives
  // 0x112 = 274, which is neither 348 nor the 540 of NIfTI-2.
  std::vector<uint8_t> bad_size = bytes;
  bad_size[0] = 0x12;
  std::vector<uint8_t> huge = bytes;
  const int16_t big = 32000;
  // The dim array starts at byte 40 with 2 bytes per entry, so dim[1] is at 42 and dim[4], changed
  // further down, at 48.
  std::memcpy(huge.data() + 42, &big, 2); // dim[1]: the header now claims far more voxels than the file has
  std::vector<uint8_t> five(bytes.begin(), bytes.end());
  // Five volumes are too few for a tensor, which takes one b=0 and six weighted volumes. The file
  // still holds the voxels of 13, so the count in the header alone has to cause the refusal.
  const int16_t volumes = 5;
  std::memcpy(five.data() + 48, &volumes, 2); // dim[4] = 5
  const Case cases[] = {
      {"missing file", {}, bval13, bvec_rows, "cannot open"},
      {"too short", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 100), bval13, bvec_rows, "too short"},
      {"not NIfTI", bad_size, bval13, bvec_rows, "not a NIfTI file"},
      {"truncated voxels", truncated, bval13, bvec_rows, "truncated"},
      {"header claims more voxels", huge, bval13, bvec_rows, "truncated"},
      {"too few volumes", five, bval13, bvec_rows, "at least 7"},
      {"no bval", bytes, "", bvec_rows, ".bval"},
      {"bval count", bytes, "0 1000 1000\n", bvec_rows, "holds 3 b values for 13 volumes"},
      {"bval not a number", bytes, "0 1000 x1000\n", bvec_rows, "is not a number"},
      {"bvec shape", bytes, bval13, "1 0 0\n0 1 0\n", "neither 3 rows"},
      {"no b=0", bytes, "1000 1000 1000 1000 1000 1000 1000 1000 1000 1000 1000 1000 1000\n", bvec_rows, "no b=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A name per case matters for the missing ones: with a shared name, the image or .bval of an
    // earlier case would still be there.
    const std::string path = dir.file(std::string("bad") + std::to_string(&c - cases) + ".nii");
    if (!c.image.empty())
      cli_test::write_bytes(path, c.image);
    const std::string base = kub::cli::nifti_base_name(path);
    if (!c.bval.empty())
      cli_test::write_text(base + ".bval", c.bval);
    cli_test::write_text(base + ".bvec", c.bvec);
    NiftiDwi dwi;
    // A marker to show that a refused read leaves the caller's result as it was.
    dwi.notes = "untouched";
    std::string error;
    EXPECT_FALSE(kub::cli::read_nifti_dwi(path, NiftiDwiOptions{}, dwi, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_FALSE(dwi.volume);
    EXPECT_EQ(dwi.notes, "untouched");
  }
}

// Every cut of the header and the first voxels, and every header byte overwritten: a clean refusal or a
// whole data set, never a crash (run under the sanitizers too).
TEST_F(NiftiIo, CutAndCorruptedHeadersNeverCrash) {
  const double affine[3][4] = {{-2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}};
  SyntheticDwi d = cli_test::make_dwi({1, 0, 0}, 6);
  d.size[0] = d.size[1] = d.size[2] = 4;
  // Shrinking the volume to 4 x 4 x 4 keeps the file small for the many reads below. The voxel
  // count follows as 64 * 7 = 448 values; what they mean no longer matters, only that size and
  // data agree.
  d.voxels.resize(d.voxels_per_volume() * static_cast<size_t>(d.volumes()), 500.0f);
  const std::string good = dir.file("fuzz.nii");
  cli_test::write_dwi_nifti(good, d, cli_test::geometry(affine, 4, 4, 4));
  cli_test::write_fsl(dir.file("fuzz"), d, false);
  const std::vector<uint8_t> bytes = cli_test::read_bytes(good);
  // The header and extension bytes end at 352, so cuts from 0 to 351 damage the header and those
  // from 352 to 399 leave it whole with too few voxels. All of them must be refused with a reason.
  for (size_t cut = 0; cut < 400; ++cut) {
    SCOPED_TRACE(cut);
    cli_test::write_bytes(good, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
    NiftiDwi dwi;
    std::string error;
    EXPECT_FALSE(kub::cli::read_nifti_dwi(good, NiftiDwiOptions{}, dwi, error));
    EXPECT_FALSE(error.empty());
  }
  int32_t accepted = 0;
  // 352 positions with three values each make 1056 reads. In the high byte of a little-endian
  // short 0xFF makes the number negative and 0x7F very large; in the top byte of a float 0x7F
  // gives a huge value, an infinity or a NaN.
  for (size_t at = 0; at < 352; ++at)
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x7F}}) {
      std::vector<uint8_t> bad = bytes;
      bad[at] = value;
      cli_test::write_bytes(good, bad);
      NiftiDwi dwi;
      std::string error;
      if (kub::cli::read_nifti_dwi(good, NiftiDwiOptions{}, dwi, error)) {
        ++accepted;
        ASSERT_TRUE(dwi.volume && dwi.dti) << at;
        // An accepted data set must be whole: the gradient record has to point to the volume
        // handed out with it.
        EXPECT_EQ(dwi.dti->volume, dwi.volume.get());
      } else {
        EXPECT_FALSE(error.empty()) << at;
        EXPECT_FALSE(dwi.volume) << at;
      }
    }
  EXPECT_GT(accepted, 0); // most of the header is descriptive: those bytes change nothing that matters
}

TEST_F(NiftiIo, WorkstationLoaderAndSchemeAgreeWithTheReader) {
  const double affine[3][4] = {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}};
  const SyntheticDwi d = cli_test::make_dwi({1, 1, 0});
  const std::string path = dir.file("ws.nii.gz");
  cli_test::write_dwi_nifti(path, d, cli_test::geometry(affine, d.size[0], d.size[1], d.size[2]));
  cli_test::write_fsl(kub::cli::nifti_base_name(path), d, true);
  float voxel_size = 0;
  char description[256] = "";
  kub::RawVolumePtr volume(kub::cli::read_nifti_volume(path.c_str(), &voxel_size, description, sizeof description));
  ASSERT_TRUE(volume);
  EXPECT_FLOAT_EQ(voxel_size, 2.0f);
  EXPECT_STREQ(description, ("Data Source: NIfTI file\nFile name: " + path + "\n").c_str());
  // The record is bound to the volume already loaded, with room for its 13 channels; the scheme is
  // then read from the same path. Both calls must order the channels alike, or b values would be
  // attached to the wrong images.
  kub::DtiDataPtr dti(KUBdti_NewDiffusionTensorImageData(volume.get(), 13));
  ASSERT_EQ(kub::cli::apply_nifti_gradient_scheme(path.c_str(), dti.get()), 1);
  // The same file through the reader gives the expected b values and directions. The positive
  // determinant makes the sign of x part of the comparison.
  NiftiDwi dwi;
  std::string error;
  ASSERT_TRUE(kub::cli::read_nifti_dwi(path, NiftiDwiOptions{}, dwi, error)) << error;
  EXPECT_EQ(dti->ready, 1);
  EXPECT_EQ(dti->num_DTI_channels, dwi.dti->num_DTI_channels);
  for (int32_t i = 0; i < 13; ++i) {
    EXPECT_FLOAT_EQ(dti->b_values[i], dwi.dti->b_values[i]);
    EXPECT_FLOAT_EQ(dti->MPG_vectors[i].x, dwi.dti->MPG_vectors[i].x);
  }
  kub_testing::ConsoleCapture console;
  // A missing file gives a null result, and the reason goes to the console at error level.
  EXPECT_EQ(kub::cli::read_nifti_volume(dir.file("none.nii").c_str(), &voxel_size, description, sizeof description),
            nullptr);
  EXPECT_TRUE(console.contains(kub::Level::error, "Err: ")) << console.text();
}

} // namespace

// Header fields that nifti_clib would mend on its own (a voxel offset inside the header, a zero size, a
// NaN voxel size), a gzip stream whose bytes no longer match their check sum, and headers that declare
// more than memory holds: each refused with its reason before any voxel is taken as data.
TEST_F(NiftiIo, DamagedHeadersAndStreamsAreRefusedBeforeTheVoxels) {
  const double affine[3][4] = {{-2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}};
  const SyntheticDwi d = cli_test::make_dwi({1, 0, 0});
  const std::string good = dir.file("good.nii");
  cli_test::write_dwi_nifti(good, d, cli_test::geometry(affine, d.size[0], d.size[1], d.size[2]));
  cli_test::write_fsl(dir.file("good"), d, false);
  const std::vector<uint8_t> bytes = cli_test::read_bytes(good);
  // Both helpers patch a copy of the sound file, so one damaged field does not carry over into the
  // next case. They write in host byte order, as the header is expected to be.
  auto with_float = [&](size_t at, float v) {
    std::vector<uint8_t> b = bytes;
    std::memcpy(b.data() + at, &v, 4);
    return b;
  };
  auto with_short = [&](size_t at, int16_t v) {
    std::vector<uint8_t> b = bytes;
    std::memcpy(b.data() + at, &v, 2);
    return b;
  };
  // A header alone that declares 30000 x 30000 x 100 x 7 signed 16-bit voxels (1.2 TB).
  std::vector<uint8_t> huge = with_short(42, 30000);
  // Copies the two bytes just written to dim[1] into dim[2]. With dim[3] = 100 and the file cut to
  // 352 bytes, the header promises a vast image and no voxel follows it.
  std::memcpy(huge.data() + 44, &huge[42], 2);
  const int16_t planes = 100;
  std::memcpy(huge.data() + 46, &planes, 2);
  huge.resize(352);
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    const char* reason;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Byte 108 holds the voxel offset, 80 and 88 hold pixdim[1] and pixdim[3], 44 and 46 hold dim[2]
  // and dim[3]. An offset of 348 is past the header but inside the 4 extension bytes, which end at
  // 352, and 352.5 is no byte position at all.
  const Case cases[] = {
      {"voxel offset 0", with_float(108, 0.0f), "voxel offset"},
      {"voxel offset 100", with_float(108, 100.0f), "voxel offset"},
      {"voxel offset 348", with_float(108, 348.0f), "voxel offset"},
      {"voxel offset negative", with_float(108, -352.0f), "voxel offset"},
      {"voxel offset NaN", with_float(108, nan), "voxel offset"},
      {"voxel offset inf", with_float(108, inf), "voxel offset"},
      {"voxel offset between bytes", with_float(108, 352.5f), "voxel offset"},
      {"dim[2] = 0", with_short(44, 0), "dimension 2 has size 0"},
      {"dim[3] negative", with_short(46, -3), "dimension 3 has size -3"},
      {"pixdim[1] NaN", with_float(80, nan), "voxel size 1 is nan"},
      {"pixdim[3] inf", with_float(88, inf), "voxel size 3 is inf"},
      {"header declares 1.2 TB", huge, "needs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the sound image, so the valid good.bval and good.bvec stay in place and
    // cannot be the cause of a refusal.
    const std::string path = dir.file("good.nii");
    cli_test::write_bytes(path, c.image);
    NiftiDwi dwi;
    std::string error;
    // The time limit catches a reader that tries to allocate or fill the declared size before it
    // checks it.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(kub::cli::read_nifti_dwi(path, NiftiDwiOptions{}, dwi, error));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_FALSE(dwi.volume);
    // The plain image reader is held to the same reasons. It takes no gradient tables, so the
    // check has to sit where both paths pass.
    kub::cli::NiftiImage img;
    error.clear();
    EXPECT_FALSE(kub::cli::read_nifti_image(path, img, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }

  // gzip with stored blocks: a flipped byte among the voxels leaves the stream decodable; only its
  // check sum tells. The same file unharmed reads back; cut before its trailer it is refused.
  auto write_gz = [&](const std::string& path, const std::vector<uint8_t>& raw) {
    // Level 0 stores the bytes uncompressed, so a changed voxel byte does not upset the decoding.
    gzFile f = gzopen(path.c_str(), "wb0");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(gzwrite(f, raw.data(), static_cast<unsigned>(raw.size())), static_cast<int>(raw.size()));
    ASSERT_EQ(gzclose(f), Z_OK);
  };
  const std::string gz = dir.file("good.nii.gz");
  write_gz(gz, bytes);
  const std::vector<uint8_t> packed = cli_test::read_bytes(gz);
  NiftiDwi whole;
  std::string error;
  ASSERT_TRUE(kub::cli::read_nifti_dwi(gz, NiftiDwiOptions{}, whole, error)) << error;
  std::vector<uint8_t> flipped = packed;
  // The middle of the file lies far behind the 352 header bytes, so the header still reads as
  // sound and the damage is among the voxels.
  flipped[flipped.size() / 2] ^= 0x10;
  // A gzip member ends with 8 bytes, the CRC-32 and the length of the data. Without them every
  // voxel can still be decoded, but nothing vouches for it.
  std::vector<uint8_t> cut(packed.begin(), packed.end() - 8);
  for (const auto& [name, image] : {std::pair{"flipped byte", flipped}, std::pair{"no trailer", cut}}) {
    SCOPED_TRACE(name);
    cli_test::write_bytes(gz, image);
    NiftiDwi dwi;
    error.clear();
    EXPECT_FALSE(kub::cli::read_nifti_dwi(gz, NiftiDwiOptions{}, dwi, error));
    EXPECT_NE(error.find("damaged"), std::string::npos) << error;
    EXPECT_FALSE(dwi.volume);
  }
}

// Every gzip form of one image reads the channels of the plain file, bit for bit: one member (as other
// tools write), several members, members cut at odd places, a stream longer than the voxels (padding
// after them), and a read on several threads.
TEST_F(NiftiIo, EveryGzipFormReadsThePlainFilesChannels) {
  const double affine[3][4] = {{-2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}};
  const SyntheticDwi d = cli_test::make_dwi({1, 1, 0});
  const std::string plain = dir.file("forms.nii");
  cli_test::write_dwi_nifti(plain, d, cli_test::geometry(affine, d.size[0], d.size[1], d.size[2]));
  cli_test::write_fsl(dir.file("forms"), d, false);
  const std::vector<uint8_t> bytes = cli_test::read_bytes(plain);
  // The uncompressed file sets the standard that each gzip form below is compared with.
  NiftiDwi want;
  std::string error;
  ASSERT_TRUE(kub::cli::read_nifti_dwi(plain, NiftiDwiOptions{}, want, error)) << error;
  // The bytes in members cut at the given places, each member written by zlib at level.
  auto members = [&](const std::vector<uint8_t>& raw, std::vector<size_t> cuts, int level) {
    const std::string path = dir.file("forms.nii.gz");
    // The file is opened for appending below, so members left by the previous case have to go
    // first.
    std::remove(path.c_str());
    // The end of the data is the last cut, so an empty list gives one member with everything and
    // two cuts give three members.
    cuts.push_back(raw.size());
    size_t at = 0;
    for (size_t cut : cuts) {
      // Each open in append mode starts a new gzip member at the end of the file; the digit after
      // "ab" is the compression level.
      gzFile f = gzopen(path.c_str(), ("ab" + std::to_string(level)).c_str());
      EXPECT_NE(f, nullptr);
      if (!f)
        return path;
      if (cut > at) {
        EXPECT_EQ(gzwrite(f, raw.data() + at, static_cast<unsigned>(cut - at)), static_cast<int>(cut - at));
      }
      gzclose(f);
      at = cut;
    }
    return path;
  };
  // 1000 zero bytes after the last voxel: the stream is longer than the header calls for, and the
  // surplus must be ignored.
  std::vector<uint8_t> padded = bytes;
  padded.resize(bytes.size() + 1000, 0);
  struct Case {
    const char* what;
    std::vector<uint8_t> raw;
    std::vector<size_t> cuts;
    int level;
    int32_t threads;
  };
  // Cutting at 352 leaves the first member with no voxels. Cuts at 353, 1001 and 1002 fall inside
  // values and make a member of a single byte, so a value has to be put together across members. A
  // cut at bytes.size() puts the padding in a member of its own.
  const Case cases[] = {
      {"one member", bytes, {}, 6, 0},
      {"one member, stored blocks", bytes, {}, 0, 1},
      {"three members", bytes, {bytes.size() / 3, 2 * bytes.size() / 3}, 1, 4},
      {"a member of the header alone", bytes, {352}, 1, 2},
      {"members cut inside a value", bytes, {353, 1001, 1002}, 9, 3},
      {"padding after the voxels", padded, {}, 6, 2},
      {"padding in a member of its own", padded, {bytes.size()}, 6, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string gz = members(c.raw, c.cuts, c.level);
    NiftiDwiOptions opt;
    opt.threads = c.threads;
    NiftiDwi got;
    error.clear();
    ASSERT_TRUE(kub::cli::read_nifti_dwi(gz, opt, got, error)) << error;
    ASSERT_TRUE(got.volume && want.volume);
    ASSERT_EQ(got.dti->num_DTI_channels, want.dti->num_DTI_channels);
    const KubIntSize4D& n = *want.volume->matrix_size;
    // Voxels in one channel; times 2 bytes this is the length compared for each channel.
    const size_t voxels = static_cast<size_t>(n.x) * static_cast<size_t>(n.y) * static_cast<size_t>(n.z);
    for (int32_t ch = 0; ch < n.c; ++ch)
      EXPECT_EQ(std::memcmp(got.volume->data[ch], want.volume->data[ch], voxels * sizeof(int16_t)), 0) << ch;
  }
}

// A header that asks for too few volumes is refused from the header: the voxels it declares (2 GiB of
// zeros here would take a minute to inflate) are never decompressed.
TEST_F(NiftiIo, TooFewVolumesAreRefusedWithoutInflating) {
  const double affine[3][4] = {{-2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}};
  SyntheticDwi d = cli_test::make_dwi({1, 0, 0});
  const std::string path = dir.file("two.nii");
  cli_test::write_dwi_nifti(path, d, cli_test::geometry(affine, d.size[0], d.size[1], d.size[2]));
  std::vector<uint8_t> header = cli_test::read_bytes(path);
  header.resize(352);
  // Written at byte 40 these five shorts replace dim[0] to dim[4] in one go: four dimensions, then
  // x, y, z and the number of volumes.
  const int16_t dims[5] = {4, 1024, 1024, 512, 2}; // 2 volumes of 1 GiB each
  std::memcpy(header.data() + 40, dims, sizeof dims);
  const std::string gz = dir.file("two.nii.gz");
  gzFile f = gzopen(gz.c_str(), "wb1");
  ASSERT_NE(f, nullptr);
  gzwrite(f, header.data(), static_cast<unsigned>(header.size()));
  const std::vector<uint8_t> zeros(size_t{1} << 20, 0);
  for (int i = 0; i < 64; ++i) // 64 MB of the declared 2 GiB: enough to notice an inflating reader
    gzwrite(f, zeros.data(), static_cast<unsigned>(zeros.size()));
  gzclose(f);
  NiftiDwi dwi;
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  // write_fsl is not called here, so the expected message also shows that the volume count is
  // checked before a missing gradient table is reported.
  EXPECT_FALSE(kub::cli::read_nifti_dwi(gz, NiftiDwiOptions{}, dwi, error));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_NE(error.find("holds 2 volume(s)"), std::string::npos) << error;
  EXPECT_LT(seconds, 0.05); // the header alone (inflating 64 MB takes ~0.1 s, far more under the sanitizers)
}

namespace {

// Memory running out in one of the writer's threads (here: under an address-space limit set in a child)
// fails the write with a line and leaves no file behind; it never ends the process. (Sanitizer runtimes
// cannot live under such a limit.)
TEST(NiftiWrite, MemoryRunningOutInAWriterThreadFailsTheWriteOnly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer runtime cannot live under an address-space limit";
#else
  cli_test::TempDir dir;
  const int32_t n = 128;
  // 128 * 128 * 128 * 6 floats of 4 bytes are 50,331,648 bytes, that is 48 MiB.
  std::vector<float> voxels(static_cast<size_t>(n) * n * n * 6, 1.5f); // 50 MB, 6 volumes
  for (size_t i = 0; i < voxels.size(); ++i)
    voxels[i] = static_cast<float>(i % 9973); // something to compress
  // The four outputs point to the same buffer, so voxels must stay alive until the write returns.
  // Sharing it keeps the parent small while the writer still has four full files to produce.
  std::vector<kub::cli::NiftiOutputFile> files(4);
  for (size_t f = 0; f < files.size(); ++f) {
    files[f].path = dir.file("map" + std::to_string(f) + ".nii.gz");
    files[f].output.geometry.size[0] = files[f].output.geometry.size[1] = files[f].output.geometry.size[2] = n;
    files[f].output.volumes = 6;
    files[f].output.data = voxels.data();
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsigned long long pages = 0;
    // The first field of statm is the whole address space in pages, the quantity RLIMIT_AS limits.
    // If it cannot be read, pages stays 0 and the limit is 96 MiB in all.
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%llu", &pages) != 1)
        pages = 0;
      std::fclose(statm);
    }
    const rlim_t vm = static_cast<rlim_t>(pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE)));
    // 96 MiB is twice the 48 MiB of one file's voxels, while four files hold 192 MiB.
    struct rlimit limit {vm + (96u << 20), vm + (96u << 20)}; // room for the threads, not for all copies
    ::setrlimit(RLIMIT_AS, &limit);
    std::string error;
    // The exit code carries the outcome to the parent: 0 if the write succeeded, 3 if it failed
    // with "out of memory" in the reason, 4 for another error. _exit skips destructors and exit
    // handlers, so the child does not run the parent's cleanup.
    const int32_t r = kub::cli::write_nifti_images(files, 8, error);
    ::_exit(r == 0 ? 0 : (error.find("out of memory") != std::string::npos ? 3 : 4));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exception that escapes a thread ends the process by a signal, so WIFEXITED is false in that
  // case and the signal is reported.
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 3); // refused for memory, with its line
  // The directory must be empty: neither a temporary file nor a finished map may remain, even if
  // some of the four were done before memory ran out.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    ADD_FAILURE() << "left behind: " << e.path();
#endif
}

} // namespace
