// ryx-batch commands run in-process: NIfTI -> DTI file -> maps with affines and gradient signs, info in
// both forms, every command's refusals, the study commands on small study and session files, and a few
// runs of the real executable.

#include "cli/batch_analysis.h"
#include "cli/batch_commands.h"
#include "testing/cli_test_util.h"
#include "dti/gradient_vectors.h"
#include "dti/tensor.h"
#include "formats/dti_file.h"
#include "files/object_files.h"
#include "formats/raw_volume_file.h"
#include "files/work_session.h"
#include "objects/app_context.h"
#include "objects/study_object.h"
#include "base/console.h"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <filesystem>
#include <cstring>
#include <chrono>
#include <zlib.h>
#include <sys/stat.h>
#include <nifti2_io.h>
#include <sstream>

namespace {

using cli_test::SyntheticDwi;

// A console sink that drops its text, so engine messages do not mix with the test log.
void quiet(const char*, void*) {}

struct RunResult {
  int status;
  std::string out, err;
};

// Runs a command inside the test process with string streams in place of stdout and stderr. The
// status is stored before the streams are read, because the command fills them while it runs.
RunResult run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = kub::cli::run_ryx_batch(args, out, err);
  return {status, out.str(), err.str()};
}

using NimPtr = std::unique_ptr<nifti_image, void (*)(nifti_image*)>;
// The second argument 1 makes nifti_image_read load the voxels as well as the header. A failed
// read gives a null pointer, so callers assert on it before touching data.
NimPtr read_nim(const std::string& path) { return NimPtr(nifti_image_read(path.c_str(), 1), nifti_image_free); }

// An image with a positive determinant and FSL bvecs (x negated), fiber along (1, 1, 0).
const double k_affine[3][4] = {{2, 0, 0, -9}, {0, 2, 0, -8}, {0, 0, 2, -7}};

// Gives each test its own temporary directory with one synthetic acquisition in it: 10 x 9 x 8
// voxels, 13 volumes, one of them b=0. Tests write their outputs to the same directory and refer
// to the input as nii.
class BatchCommands : public ::testing::Test {
protected:
  void SetUp() override {
    kub::set_console_sink(quiet, nullptr);
    dwi = cli_test::make_dwi({1, 1, 0});
    nii = dir.file("dwi.nii.gz");
    cli_test::write_dwi_nifti(nii, dwi, cli_test::geometry(k_affine, dwi.size[0], dwi.size[1], dwi.size[2]));
    // The gradient tables take the image's base name, dwi, which is how the commands find them
    // without --bval or --bvec.
    cli_test::write_fsl(dir.file("dwi"), dwi, true);
  }
  // The sink is process-wide, so it is reset here; otherwise tests outside this fixture would run
  // with it too.
  void TearDown() override { kub::set_console_sink(nullptr, nullptr); }
  cli_test::TempDir dir;
  SyntheticDwi dwi;
  std::string nii;
};

// Takes one acquisition to maps by two routes, straight from NIfTI (prefix a) and through a DTI
// file (prefix b), then compares the maps with each other and with the values the synthetic tensor
// must give.
TEST_F(BatchCommands, NiftiToDtiFileToMapsKeepsAffinesAndSigns) {
  const std::string dti = dir.file("dwi.dti");
  RunResult r = run({"convert", nii, dti});
  ASSERT_EQ(r.status, 0) << r.err;
  // The two maps runs use different thread counts, 2 here and 3 below, so the exact comparisons
  // further down also show that the result does not depend on how the voxels are shared out.
  r = run({"maps", nii, dir.file("a"), "--threads", "2", "--raw", dir.file("a.raw"), "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("So threshold: 333"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bvec: x component negated into the voxel frame"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << "--quiet prints no progress";
  r = run({"maps", dti, dir.file("b"), "--threads", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Not a terminal: a line per tenth, ending at 100%.
  EXPECT_NE(r.err.find("Tensor maps 100%\n"), std::string::npos) << r.err;
  // A carriage return would mean the progress line was being redrawn in place, which only suits a
  // terminal; err is a string stream here.
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;

  const size_t n = dwi.voxels_per_volume();
  NimPtr fa_a = read_nim(dir.file("a_fa.nii.gz")), fa_b = read_nim(dir.file("b_fa.nii.gz"));
  NimPtr t_a = read_nim(dir.file("a_tensor.nii.gz")), t_b = read_nim(dir.file("b_tensor.nii.gz"));
  NimPtr md = read_nim(dir.file("a_md.nii.gz")), rgb = read_nim(dir.file("a_rgb.nii.gz"));
  NimPtr iso = read_nim(dir.file("a_iso.nii.gz"));
  ASSERT_TRUE(fa_a && fa_b && t_a && t_b && md && rgb && iso);
  // The NIfTI input keeps its affine; the DTI file carries none, so its maps get the voxel size.
  for (int r0 = 0; r0 < 3; ++r0)
    for (int c = 0; c < 4; ++c) {
      EXPECT_NEAR(fa_a->sto_xyz.m[r0][c], k_affine[r0][c], 1e-6);
      // Without an affine the expected matrix is the 2 mm voxel size on the diagonal and a zero
      // origin, so the -9, -8, -7 offsets of the input must not appear.
      EXPECT_NEAR(fa_b->sto_xyz.m[r0][c], r0 == c ? 2.0 : 0.0, 1e-6);
    }
  EXPECT_EQ(fa_a->datatype, DT_FLOAT32);
  EXPECT_EQ(rgb->datatype, DT_RGB24);
  EXPECT_EQ(iso->datatype, DT_INT16);
  EXPECT_EQ(t_a->nt, 6);
  const auto* fa = static_cast<const float*>(fa_a->data);
  const auto* fb = static_cast<const float*>(fa_b->data);
  const auto* ta = static_cast<const float*>(t_a->data);
  const auto* tb = static_cast<const float*>(t_b->data);
  const auto* mdv = static_cast<const float*>(md->data);
  const auto* col = static_cast<const uint8_t*>(rgb->data);
  // Prolate tensor 1.7 / 0.3 / 0.3 x 1e-3: FA = sqrt(1/2) · sqrt(2·1.4² / (1.7² + 2·0.3²)).
  const double expected_fa = std::sqrt(0.5) * std::sqrt(2 * 1.4 * 1.4 / (1.7 * 1.7 + 2 * 0.09));
  for (size_t i = 0; i < n; ++i) {
    // x runs fastest, so this picks the voxels with x = 0: with 10 voxels per row those are i = 0,
    // 10, 20 and so on. The maps must hold zero there.
    const bool background = i % static_cast<size_t>(dwi.size[0]) == 0;
    SCOPED_TRACE(i);
    EXPECT_EQ(fa[i], fb[i]); // one computation, whatever the source file
    if (background) {
      EXPECT_EQ(fa[i], 0.0f);
      EXPECT_EQ(ta[i], 0.0f);
      EXPECT_EQ(col[3 * i], 0);
      continue;
    }
    // The expected value is sqrt(1.96 / 3.07), about 0.799. The tolerance covers the rounding of
    // the signal to 16-bit integers before the fit.
    EXPECT_NEAR(fa[i], expected_fa, 0.01);
    // The mean of the three eigenvalues: (1.7 + 0.3 + 0.3) / 3 = 0.7667, times 1e-3.
    EXPECT_NEAR(mdv[i], 0.7667e-3, 0.01e-3);
    // Tensor volumes Dxx Dxy Dxz Dyy Dyz Dzz in FSL's frame: the x-negated frame of a positive
    // determinant, so Dxy of a fiber along (1, 1, 0) is negative there.
    EXPECT_NEAR(ta[1 * n + i], -0.7e-3, 0.02e-3);
    // For the unit direction (1, 1, 0) / sqrt(2), Dxx = 0.3 + 1.4 x 1/2 = 1.0 and Dxy has the size
    // 1.4 x 1/2 = 0.7. Dzz stays at 0.3 because the fiber has no z part.
    EXPECT_NEAR(ta[0 * n + i], 1.0e-3, 0.02e-3);
    EXPECT_NEAR(ta[5 * n + i], 0.3e-3, 0.02e-3);
    // The DTI file has no affine, yet its tensor must come out with the same sign: its voxel-size
    // matrix has a positive determinant too, so x is negated in both outputs.
    EXPECT_EQ(ta[1 * n + i], tb[1 * n + i]);
    // Directional colour: red and green alike, no blue.
    EXPECT_GT(col[3 * i], 150);
    EXPECT_NEAR(col[3 * i], col[3 * i + 1], 2);
    EXPECT_LT(col[3 * i + 2], 3);
  }
  // The raw volume holds the acquisition and the workstation's four channels; FA there is FA x 1000
  // of the very same fits.
  float voxel_size = 0;
  kub::RawVolumePtr raw(read_raw_volume_file(dir.file("a.raw").c_str(), &voxel_size, nullptr, 0));
  ASSERT_TRUE(raw);
  // The 13 acquired volumes are channels 0 to 12, so the four added ones are 13 to 16. The indices
  // below depend on that order.
  ASSERT_EQ(raw->matrix_size->c, 13 + 4);
  EXPECT_EQ(raw->voxel_unit[13], KUB_VOXEL_UNIT_UINT32);
  const int16_t* fa16 = kub_channel<int16_t>(raw.get(), 14);
  const int16_t* md16 = kub_channel<int16_t>(raw.get(), 15);
  const int16_t* iso_raw = kub_channel<int16_t>(raw.get(), 16);
  const auto* iso_nii = static_cast<const int16_t*>(iso->data);
  for (size_t i = 0; i < n; ++i) {
    // The casts cut the fraction off rather than rounding, and the check must do the same: an FA
    // of 0.7996 is stored as 799, not 800. The product stays in float, as a double could fall on
    // the other side of a whole number.
    EXPECT_EQ(fa16[i], static_cast<int16_t>(static_cast<int32_t>(fa[i] * 1000.0f))) << i;
    // Mean diffusivity is scaled by a million to fit 16 bits: 0.7667e-3 becomes 766.
    EXPECT_EQ(md16[i], static_cast<int16_t>(static_cast<int32_t>(mdv[i] * 1000000.0f))) << i;
    EXPECT_EQ(iso_raw[i], iso_nii[i]) << i;
  }
}

// Writing NIfTI negates x for FSL and reading it negates x back, so a DTI file sent through both
// must end with the directions it began with. A sign applied on one side only would show up as a
// flipped x.
TEST_F(BatchCommands, ConvertBackToNiftiKeepsTheGradientSigns) {
  ASSERT_EQ(run({"convert", nii, dir.file("dwi.dti")}).status, 0);
  const RunResult r = run({"convert", dir.file("dwi.dti"), dir.file("back.nii")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("bvec x negated"), std::string::npos) << r.out;
  kub::cli::NiftiDwi again;
  std::string error;
  ASSERT_TRUE(kub::cli::read_nifti_dwi(dir.file("back.nii"), kub::cli::NiftiDwiOptions{}, again, error)) << error;
  kub::cli::NiftiDwi first;
  // The original goes through the same reader, so both sets of directions are in the voxel frame
  // and can be compared directly.
  ASSERT_TRUE(kub::cli::read_nifti_dwi(nii, kub::cli::NiftiDwiOptions{}, first, error)) << error;
  ASSERT_EQ(again.dti->num_DTI_channels, first.dti->num_DTI_channels);
  for (int32_t i = 0; i < first.dti->num_DTI_channels; ++i) {
    SCOPED_TRACE(i);
    // The components pass through a text table with limited digits, hence a tolerance instead of
    // equality.
    EXPECT_NEAR(again.dti->MPG_vectors[i].x, first.dti->MPG_vectors[i].x, 1e-5);
    EXPECT_NEAR(again.dti->MPG_vectors[i].y, first.dti->MPG_vectors[i].y, 1e-5);
    EXPECT_FLOAT_EQ(again.dti->b_values[i], first.dti->b_values[i]);
  }
  const size_t n = dwi.voxels_per_volume();
  // Voxels must survive bit for bit. Volume 5 is a diffusion-weighted one, so this would also
  // catch volumes written in the wrong order.
  EXPECT_EQ(0, std::memcmp(again.volume->data[5], first.volume->data[5], n * sizeof(int16_t)));
}

// A raw volume brings neither voxel size nor gradients. The first must be given by the user, while
// the second is filled in from a built-in table picked by the channel count.
TEST_F(BatchCommands, RawVolumeConvertsWithTheDefaultSchemeAndAGivenVoxelSize) {
  PhantomOptions po;
  po.x = 12;
  po.y = 10;
  po.z = 8;
  // Six directions and one So volume make the 7 channels that the messages and counts below
  // expect.
  po.num_directions = 6;
  kub::RawVolumePtr phantom(kub_make_phantom(po, nullptr));
  ASSERT_TRUE(phantom);
  const std::string raw = dir.file("phantom.raw");
  ASSERT_EQ(write_raw_volume_file(phantom.get(), raw.c_str()), 0);
  RunResult r = run({"convert", raw, dir.file("p.nii.gz")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("voxel size of \"" + raw + "\" is unknown (give --voxel-size MM)"), std::string::npos) << r.err;
  // The refusal has to come before the output is opened, so that no partial file is left behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("p.nii.gz")));
  r = run({"convert", raw, dir.file("p.nii.gz"), "--voxel-size", "1.25"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The file has no gradients: the table its layout was given is said, not taken silently.
  EXPECT_NE(r.out.find("MPG setting: the built-in 6-direction table at b = 1000 for 1 So + 6 DWI channels"),
            std::string::npos)
      << r.out;
  kub::cli::NiftiDwi back;
  std::string error;
  ASSERT_TRUE(kub::cli::read_nifti_dwi(dir.file("p.nii.gz"), kub::cli::NiftiDwiOptions{}, back, error)) << error;
  EXPECT_FLOAT_EQ(back.dti->voxel_size, 1.25f);
  EXPECT_NEAR(back.geometry.affine[0][0], 1.25, 1e-9);
  ASSERT_EQ(back.dti->num_DTI_channels, 7);
  // The single-So default of six directions, back in the voxel frame after FSL's sign round trip (and
  // normalised on reading: the built-in row holds ±0.707).
  for (int32_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    // Row k of the table belongs to channel 1 + k, because channel 0 is the So volume.
    const float* g = gradient_vectors[0][k];
    // Braces widen each float to double before multiplying, so the length is not limited by float
    // precision.
    const double len = std::sqrt(double{g[0]} * g[0] + double{g[1]} * g[1] + double{g[2]} * g[2]);
    EXPECT_NEAR(back.dti->MPG_vectors[1 + k].x, g[0] / len, 1e-6);
    EXPECT_NEAR(back.dti->MPG_vectors[1 + k].y, g[1] / len, 1e-6);
    EXPECT_NEAR(back.dti->MPG_vectors[1 + k].z, g[2] / len, 1e-6);
    EXPECT_FLOAT_EQ(back.dti->b_values[1 + k], 1000.0f);
  }
  const size_t n = static_cast<size_t>(po.x) * po.y * po.z;
  // The byte comparison shows that the voxel size given on the command line changes the geometry
  // only, not the voxel values.
  EXPECT_EQ(0, std::memcmp(back.volume->data[3], phantom->data[3], n * sizeof(int16_t)));
}

// One single-frame DICOM data set (explicit VR little-endian, no preamble) of an 8 x 8 image.
std::vector<uint8_t> dicom_file(int instance, float z, int16_t value) {
  std::vector<uint8_t> out;
  // Appends one element: group, element number, two-letter VR, length, then the value. The calls
  // below go in rising tag order, as DICOM requires within a data set.
  auto element = [&](uint16_t g, uint16_t e, const char* vr, const std::vector<uint8_t>& v) {
    // Low byte first, for little-endian: 0x0018 is written as 18 00.
    auto put16 = [&](uint16_t x) {
      out.push_back(static_cast<uint8_t>(x & 0xFF));
      out.push_back(static_cast<uint8_t>(x >> 8));
    };
    put16(g);
    put16(e);
    out.push_back(static_cast<uint8_t>(vr[0]));
    out.push_back(static_cast<uint8_t>(vr[1]));
    // In explicit VR, OW has two reserved bytes and a 32-bit length, where the other types used
    // here have a 16-bit length alone. With the short form a reader would lose its place in the
    // pixel data.
    if (std::strcmp(vr, "OW") == 0) {
      put16(0);
      const uint32_t n = static_cast<uint32_t>(v.size());
      for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    } else {
      put16(static_cast<uint16_t>(v.size()));
    }
    out.insert(out.end(), v.begin(), v.end());
  };
  // DICOM values have an even length, so odd text is padded with a space: "16" stays as it is and
  // "2" becomes "2 ".
  auto text = [](std::string t) {
    if (t.size() % 2)
      t += ' ';
    return std::vector<uint8_t>(t.begin(), t.end());
  };
  const std::vector<uint8_t> eight = {8, 0};
  char pos[64];
  // A backslash separates the values of a multi-valued DICOM element, so z = 10 gives 0\0\10. Only
  // z differs between the slices.
  std::snprintf(pos, sizeof pos, "0\\0\\%g", static_cast<double>(z));
  element(0x0018, 0x0088, "DS", text("2"));
  // The reconstruction diameter of 16 mm over 8 pixels gives 2 mm in plane, equal to the slice
  // spacing above. That is where the voxel size of 2 in the info test comes from.
  element(0x0018, 0x1100, "DS", text("16"));
  element(0x0020, 0x0013, "IS", text(std::to_string(instance)));
  element(0x0020, 0x0032, "DS", text(pos));
  element(0x0028, 0x0010, "US", eight);
  element(0x0028, 0x0011, "US", eight);
  // 64 pixels of two bytes each, 128 bytes, all holding the same value, so a test can tell from
  // any pixel which file it came from.
  std::vector<uint8_t> px(8 * 8 * 2);
  for (size_t i = 0; i < px.size(); i += 2) {
    px[i] = static_cast<uint8_t>(value & 0xFF);
    px[i + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
  }
  element(0x7FE0, 0x0010, "OW", px);
  return out;
}

TEST_F(BatchCommands, DicomDirectoryIsAnInput) {
  // Seven channels of two slices: instance numbers run through the slices of channel 0, then 1, ...
  const std::string dicom = dir.file("series");
  std::filesystem::create_directories(dicom);
  for (int c = 0; c < 7; ++c)
    for (int k = 0; k < 2; ++k) {
      // Numbers start at 1 and rise by slice, then by channel: channel 3, slice 1 is 3 x 2 + 1 + 1
      // = 8.
      const int instance = c * 2 + k + 1;
      // The two slices lie at z = 10 and z = 8. Channel 0 holds 1000 and channel c holds 400 + c,
      // so a channel put in the wrong place shows in its values.
      cli_test::write_bytes(dicom + "/im" + std::to_string(instance),
                            dicom_file(instance, 10.0f - 2.0f * k, static_cast<int16_t>(c == 0 ? 1000 : 400 + c)));
    }
  RunResult r = run({"info", dicom, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* key : {"\"format\": \"DICOM directory\"",
                          "\"matrix\": [8, 8, 2]",
                          "\"channels\": 7",
                          "\"voxel_size\": 2",
                          "\"ready\": false"}) // no diffusion encoding in these files
    EXPECT_NE(r.out.find(key), std::string::npos) << key << "\n" << r.out;
  // The trailing slash is deliberate: a directory typed that way must be recognised just as well.
  r = run({"convert", dicom + "/", dir.file("series.raw")});
  ASSERT_EQ(r.status, 0) << r.err;
  float voxel_size = 0;
  kub::RawVolumePtr back(read_raw_volume_file(dir.file("series.raw").c_str(), &voxel_size, nullptr, 0));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->matrix_size->c, 7);
  EXPECT_EQ(kub_channel<int16_t>(back.get(), 0)[0], 1000);
  // 8 * 8 skips the first slice, so this is pixel 5 of the second slice in channel 3, which was
  // written as 403.
  EXPECT_EQ(kub_channel<int16_t>(back.get(), 3)[8 * 8 + 5], 403);
  r = run({"info", dir.file("empty_dir_none")});
  EXPECT_EQ(r.status, 1);
  // An existing directory without images fails by a different path from the missing one above, and
  // has its own message.
  std::filesystem::create_directories(dir.file("empty"));
  r = run({"info", dir.file("empty")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no DICOM series could be read"), std::string::npos) << r.err;
}

TEST_F(BatchCommands, InfoInTextAndJson) {
  RunResult r = run({"info", nii});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Matrix: 10 x 9 x 8\nChannels: 13\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Voxel size: 2 mm"), std::string::npos);
  EXPECT_NE(r.out.find("MPG setting: ready"), std::string::npos);
  EXPECT_NE(r.out.find("   1   b=0.0, g=(0.000, 0.000, 0.000)"), std::string::npos);
  r = run({"info", nii, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Several of these fragments stop inside an array on purpose, so they pin the key, the layout
  // and the first values without listing all 13 entries.
  for (const char* key : {"\"matrix\": [10, 9, 8]",
                          "\"channels\": 13",
                          "\"units\": [3, 3",
                          "\"types\": [0, 0",
                          "\"voxel_size\": 2",
                          "\"num_DTI_channels\": 13",
                          "\"num_So_channels\": 1",
                          "\"b_values\": [0, 1000",
                          "\"MPG_vectors\": [[0, 0, 0], [",
                          "\"ready\": true"})
    EXPECT_NE(r.out.find(key), std::string::npos) << key << "\n" << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  // A cheap check of the JSON's structure: an object left open or closed twice makes the counts
  // differ.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '{'), std::count(r.out.begin(), r.out.end(), '}'));
}

// info describes a NIfTI file from its header and gradient tables: a header that declares 13 volumes of
// 1024 x 1024 x 64 (1.7 GB of voxels the file does not even hold) is described at once.
TEST_F(BatchCommands, InfoReadsNoVoxels) {
  // A single-file NIfTI-1 image starts with a 348-byte header and 4 extension bytes, and the
  // voxels usually follow at byte 352. Copying just this much gives a valid header with no data.
  std::vector<uint8_t> head(352);
  {
    gzFile f = gzopen(nii.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(gzread(f, head.data(), 352), 352);
    gzclose(f);
  }
  // The dim field starts at byte 40 of the header: first the number of dimensions, 4, then the
  // sizes. The other fields keep the small image's values, so the data type and affine stay
  // consistent.
  const int16_t dims[5] = {4, 1024, 1024, 64, 13};
  std::memcpy(head.data() + 40, dims, sizeof dims);
  const std::string big = dir.file("big.nii");
  cli_test::write_bytes(big, head);
  // The gradient tables are copied under the new base name, as the 13 declared volumes still need
  // 13 entries for the setting to be ready.
  std::filesystem::copy_file(kub::cli::nifti_base_name(nii) + ".bval", dir.file("big.bval"));
  std::filesystem::copy_file(kub::cli::nifti_base_name(nii) + ".bvec", dir.file("big.bvec"));
  const auto start = std::chrono::steady_clock::now();
  RunResult r = run({"info", big});
  // The time limit is generous for reading a header and two small tables. It is there to catch a
  // return to allocating or scanning the voxels.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Matrix: 1024 x 1024 x 64\nChannels: 13\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("MPG setting: ready"), std::string::npos) << r.out;
  // Reading the data set for work still needs its voxels.
  r = run({"maps", big, dir.file("m"), "--quiet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("truncated"), std::string::npos) << r.err;
}

// Runs each command line that must be refused and checks three things: the exit status, a telling
// part of the message on the error stream, and an empty output stream.
TEST_F(BatchCommands, RefusalsSayWhyAndExitNonZero) {
  // A raw volume of 5 channels: readable, but no MPG setting can be made for it.
  const KubIntSize4D size{4, 4, 4, 5};
  const std::vector<int32_t> units(5, KUB_VOXEL_UNIT_SINT16), types(5, KUB_VOXEL_TYPE_GREY);
  kub::RawVolumePtr small(KUB_NewRawVolumeData(&size, units.data(), types.data()));
  ASSERT_EQ(write_raw_volume_file(small.get(), dir.file("five.raw").c_str()), 0);
  cli_test::write_text(dir.file("notes.txt"), "not a volume\n");
  cli_test::write_text(dir.file("bad.mpg"), "garbage\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const std::string missing = dir.file("missing.nii.gz");
  const std::string fifo = dir.file("pipe.dti");
  // Opening a FIFO for reading blocks until something writes to it, so the command has to check
  // the file type before opening. If it did not, this test would hang instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Status 2 is for a command line that is wrong in itself and 1 for a command that could not be
  // carried out. Several rows name files that do not exist, such as study s, so they also fix the
  // order of checks: options come before files. The "track not ready" row gives a text file as its
  // study, so the MPG setting must be judged before the study is read.
  const Case cases[] = {
      {"info on a FIFO", {"info", fifo}, 1, "is not a regular file"},
      {"no command", {}, 2, "usage: ryx-batch"},
      {"unknown command", {"frobnicate"}, 2, "unknown command frobnicate"},
      {"unknown option", {"info", nii, "--colour"}, 2, "unknown option --colour"},
      {"option without value", {"maps", nii, "out", "--threads"}, 2, "--threads needs 1 value"},
      {"bad thread count", {"maps", nii, "out", "--threads", "0"}, 2, "--threads needs a whole number"},
      {"info missing file", {"info", missing}, 1, "no such file or directory"},
      {"info wrong format", {"info", dir.file("notes.txt")}, 1, "is not a readable input"},
      {"info two inputs", {"info", nii, nii}, 2, "info takes one input"},
      {"convert bad output", {"convert", nii, dir.file("x.vtk")}, 2, "must end in .dti, .raw, .nii or .nii.gz"},
      {"convert missing input", {"convert", missing, dir.file("x.dti")}, 1, "no such file"},
      {"convert refused MPG", {"convert", nii, dir.file("x.dti"), "--mpg", dir.file("bad.mpg")}, 1, "was refused"},
      {"convert missing MPG", {"convert", nii, dir.file("x.dti"), "--mpg", dir.file("none.mpg")}, 1, "no such MPG"},
      {"convert not ready to NIfTI",
       {"convert", dir.file("five.raw"), dir.file("x.nii"), "--voxel-size", "2"},
       1,
       "MPG setting is NOT ready"},
      {"maps not ready", {"maps", dir.file("five.raw"), dir.file("m")}, 1, "MPG setting is NOT ready"},
      {"maps missing", {"maps", missing, dir.file("m")}, 1, "no such file"},
      {"bad voxel size", {"info", nii, "--voxel-size", "-1"}, 2, "--voxel-size needs a positive number"},
      {"voxel size for NIfTI", {"info", nii, "--voxel-size", "1"}, 1, "gives the voxel size"},
      {"grad with bval", {"info", nii, "--grad", "g", "--bval", "b"}, 2, "--grad replaces --bval"},
      {"track without output", {"track", nii}, 2, "track needs --out"},
      {"track bad output", {"track", nii, "--study", "s", "--out", dir.file("l.vtp")}, 2, "--out LINES.tck"},
      {"track missing study",
       {"track", nii, "--study", dir.file("none.study"), "--out", dir.file("l.tck")},
       1,
       "no such study file"},
      {"track not a study",
       {"track", nii, "--study", dir.file("notes.txt"), "--out", dir.file("l.tck")},
       1,
       "is not a readable study object file"},
      {"track not ready",
       {"track", dir.file("five.raw"), "--study", dir.file("notes.txt"), "--out", dir.file("l.tck")},
       1,
       "MPG setting is NOT ready"},
      {"stats box needs six", {"stats", nii, "--study", "s", "--box", "1", "2"}, 2, "--box needs 6 values"},
      {"stats box not numbers",
       {"stats", nii, "--study", "s", "--box", "1", "2", "3", "a", "5", "6"},
       2,
       "--box needs six numbers"},
      {"session without analyze", {"session", dir.file("s.session"), "--out", dir.file("o")}, 2, "needs --analyze"},
      {"session missing",
       {"session", dir.file("s.session"), "--analyze", "--out", dir.file("o")},
       1,
       "no such session file"},
      {"session not a session",
       {"session", dir.file("notes.txt"), "--analyze", "--out", dir.file("o")},
       1,
       "is not a readable work session file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Refused conversions and maps must leave nothing at the output path, which a later step in a
  // script could take for a result.
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.dti")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("m_fa.nii.gz")));
}

// DTI files whose ready setting does not fit their volume: refused before the engine reads a channel.
TEST_F(BatchCommands, DtiFilesWithASettingThatDoesNotFitAreRefused) {
  struct Case {
    const char* name;
    int32_t float_channel; // -1: all signed 16-bit
    int32_t num_so;
    const char* message;
  };
  // The channel index counts from 0 and the message from 1, so index 3 is reported as channel 4.
  // The second row keeps all channels 16-bit, so that the So count alone causes the refusal.
  const Case cases[] = {{"float DTI channel", 3, 1, "DTI channel 4 is not signed 16-bit"},
                        {"no So channel", -1, 0, "(7 channels, 0 b=0) does not fit the volume's 8 channels"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KubIntSize4D size{4, 4, 4, 8};
    std::vector<int32_t> units(8, KUB_VOXEL_UNIT_SINT16);
    const std::vector<int32_t> types(8, KUB_VOXEL_TYPE_GREY);
    if (c.float_channel >= 0)
      units[static_cast<size_t>(c.float_channel)] = KUB_VOXEL_UNIT_UINT8;
    kub::RawVolumePtr v(KUB_NewRawVolumeData(&size, units.data(), types.data()));
    // Declared after v, so it is destroyed before the volume it was made from.
    kub::DtiDataPtr d(KUBdti_NewDiffusionTensorImageData(v.get(), 8));
    std::vector<float> b(8, 1000.0f);
    std::vector<KubVector3D> g(8, KubVector3D{1, 0, 0});
    // The setting is first made with valid counts, 7 channels of which 1 is So, so that the setter
    // accepts it. The bad count is then written straight into the struct.
    ASSERT_EQ(KUBdti_SetPropertiesOfDiffusionTensorImageData(d.get(), 7, 1, b.data(), g.data()), 1);
    d->num_So_channels = c.num_so; // what a file may hold, whatever the setters accept
    d->voxel_size = 2.0f;
    // c refers to an element of cases, so the pointer difference is its index and the files are
    // bad0.dti and bad1.dti.
    const std::string path = dir.file(std::string("bad") + std::to_string(&c - cases) + ".dti");
    ASSERT_EQ(write_dti_file(d.get(), path.c_str()), 0);
    const RunResult r = run({"maps", path, dir.file("never")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("never_fa.nii.gz")));
  }
}

TEST(BatchLabels, SanitizedForFileNames) {
  struct Case {
    const char* label;
    const char* name;
  };
  // Runs of characters unfit for a file name become underscores, and dots and underscores are
  // dropped at the start, so a label can neither climb out of the output directory nor make a
  // hidden file. Dots inside a name stay. If nothing is left, as with "///", the name is study.
  const Case cases[] = {{"Fiber tracking 1", "Fiber_tracking_1"},
                        {"L. Pyramidal Tract", "L._Pyramidal_Tract"},
                        {"../../etc/passwd", "etc_passwd"},
                        {"a/b\\c:d*e", "a_b_c_d_e"},
                        {"", "study"},
                        {"///", "study"},
                        {".hidden", "hidden"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(kub::cli::sanitize_label(c.label), c.name);
  }
  // Long labels are cut to 100 characters, which leaves room for the prefix and extension within
  // common file name limits.
  EXPECT_EQ(kub::cli::sanitize_label(std::string(300, 'x')).size(), 100u);
}

// The real executable: exit codes and streams as a shell sees them.
TEST_F(BatchCommands, RealBinary) {
  // The path is a macro set by the build, so the test runs the executable of the same build.
  const std::string bin = KUB_RYX_BATCH_PATH;
  struct Case {
    const char* name;
    std::string args;
    int status;
    const char* out_has;
    const char* err_has;
  };
  const Case cases[] = {
      {"usage", "", 2, "", "usage: ryx-batch"},
      {"help", "--help", 0, "usage: ryx-batch", ""},
      {"info json", "info '" + nii + "' --json", 0, "\"ready\": true", ""},
      {"missing input", "maps '" + dir.file("none.nii") + "' '" + dir.file("p") + "'", 1, "", "Err: no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.file("out.txt"), err = dir.file("err.txt");
    // Single quotes keep paths with spaces in one piece, and the two redirections capture the
    // streams separately, so text sent to the wrong one is noticed.
    const std::string cmd = "'" + bin + "' " + c.args + " >'" + out + "' 2>'" + err + "'";
    const int rc = std::system(cmd.c_str());
    // std::system returns a wait status, not the exit code. WEXITSTATUS has a meaning only after a
    // normal exit, so a run ended by a signal has to stop the test here.
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), c.status);
    const std::vector<uint8_t> o = cli_test::read_bytes(out), e = cli_test::read_bytes(err);
    EXPECT_NE(std::string(o.begin(), o.end()).find(c.out_has), std::string::npos);
    EXPECT_NE(std::string(e.begin(), e.end()).find(c.err_has), std::string::npos) << std::string(e.begin(), e.end());
  }
}

} // namespace
