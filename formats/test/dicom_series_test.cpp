// Series assembly on generated directories: slice and volume order by geometry and numbering, each
// vendor's encoding mapped into the voxel frame, derived images left out, and every incomplete or
// unreadable directory refused naming the file.

#include "formats/dicom_dataset.h"
#include "formats/dicom_series.h"
#include "testing/dicom_writer.h"
#include "testing/files_test_util.h"

#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using kub_test::TempDir;
using namespace kub_test::dicom;

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// Divides by the length, so it must not be given the zero vector that stands for a b = 0 volume;
// the tests ask for b > 0 first or start behind volume 0.
Vec3 unit(const Vec3& v) {
  const double n = std::sqrt(dot(v, v));
  return {v[0] / n, v[1] / n, v[2] / n};
}

// Cosine and sine of one angle, so that {k_c, k_s, 0} and {k_c, 0, k_s} have length 1.
const double k_c = std::cos(0.5), k_s = std::sin(0.5);

// How a series is numbered and encoded, with the in-plane axes it is laid out on. The axes of each
// case are perpendicular unit vectors, which the origin, axis and spacing checks rely on.
struct OrderCase {
  const char* name;
  bool numbered_down, volume_fastest, explicit_vr, part10, nested;
  Vec3 row, col;
};
// After the name come the five flags in declaration order, then row and col. The last case has row
// x col = (1, 0, 0) x (0, -1, 0) = (0, 0, -1), a normal that points against z; slices must ascend
// along it, not along z.
const OrderCase k_order_cases[] = {
    {"axial, slice-fastest, explicit Part 10", false, false, true, true, false, {1, 0, 0}, {0, 1, 0}},
    {"axial, numbered down", true, false, true, true, false, {1, 0, 0}, {0, 1, 0}},
    {"volume-fastest, implicit Part 10", false, true, false, true, false, {1, 0, 0}, {0, 1, 0}},
    {"volume-fastest, numbered down, raw data set", true, true, true, false, false, {1, 0, 0}, {0, 1, 0}},
    {"oblique, nested sequences, explicit", false, true, true, true, true, {k_c, 0, k_s}, {0, 1, 0}},
    {"oblique, nested sequences, implicit", true, false, false, true, true, {k_c, k_s, 0}, {0, 0, -1}},
    {"normal against patient z", false, false, true, true, false, {1, 0, 0}, {0, -1, 0}},
};

// Writes a series in each arrangement and reads it back; numbering and encoding must leave no
// trace in the voxel order, which is checked against value(v, k, j, i).
TEST(DicomSeries, SlicesAscendAlongTheNormalAndVolumesKeepAcquisitionOrder) {
  for (const OrderCase& c : k_order_cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Series s;
    six_directions(s);
    s.numbered_down = c.numbered_down;
    s.volume_fastest = c.volume_fastest;
    s.explicit_vr = c.explicit_vr;
    s.part10 = c.part10;
    s.nested_sequences = c.nested;
    s.row = c.row;
    s.col = c.col;
    s.write(dir.path().string());
    kub::dicom::Assembled a;
    std::string error;
    ASSERT_TRUE(kub::dicom::assemble_dicom_series(dir.path().string(), a, error)) << error;
    ASSERT_EQ(a.x, s.x);
    ASSERT_EQ(a.y, s.y);
    ASSERT_EQ(a.z, s.z);
    ASSERT_EQ(a.volumes, s.volumes());
    int wrong = 0;
    // Voxels lie volume by volume, then by slice, row and column. With x = 5, y = 4 and z = 4,
    // voxel i = 2, j = 3 of slice 1 in volume 2 is at (2 * 4 + 1) * 20 + 17 = 197.
    const size_t plane = static_cast<size_t>(s.x * s.y);
    for (int v = 0; v < s.volumes(); ++v)
      for (int k = 0; k < s.z; ++k)
        for (int j = 0; j < s.y; ++j)
          for (int i = 0; i < s.x; ++i)
            wrong += a.voxels[(static_cast<size_t>(v) * s.z + k) * plane + static_cast<size_t>(j * s.x + i)] !=
                     s.value(v, k, j, i);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(a.slices_numbered_down, c.numbered_down);
    // The third axis is the slice normal, so the origin belongs to the slice lowest along that
    // normal, whatever number it carries.
    const Vec3 n = s.normal();
    for (int ax = 0; ax < 3; ++ax) {
      EXPECT_NEAR(a.origin[ax], s.origin[ax], 1e-6);
      EXPECT_NEAR(a.axis[0][ax], s.row[ax], 1e-6);
      EXPECT_NEAR(a.axis[1][ax], s.col[ax], 1e-6);
      EXPECT_NEAR(a.axis[2][ax], n[ax], 1e-6);
    }
    // DICOM gives the distance between rows first and between columns second, so the spacing along
    // x is pixel_spacing[1].
    EXPECT_NEAR(a.spacing[0], s.pixel_spacing[1], 1e-9);
    EXPECT_NEAR(a.spacing[1], s.pixel_spacing[0], 1e-9);
    EXPECT_NEAR(a.spacing[2], s.slice_gap, 1e-6);
    ASSERT_TRUE(a.encoding);
    for (int v = 0; v < s.volumes(); ++v) {
      EXPECT_EQ(a.b[static_cast<size_t>(v)], s.b[static_cast<size_t>(v)]);
      if (s.b[static_cast<size_t>(v)] > 0) {
        // A cosine above 0.99999 is an angle below about 0.26 degrees; unlike a sign-free
        // comparison it also fails for a reversed vector.
        EXPECT_GT(dot(a.direction_lps[static_cast<size_t>(v)], unit(s.direction[static_cast<size_t>(v)])), 0.99999);
      }
    }
  }
}

// One way of writing b values and directions. source is the text that must occur in the reader's
// notes, so the test also fails when the right numbers come from the wrong tags.
struct VendorCase {
  const char* name;
  Vendor vendor;
  bool explicit_vr;
  bool ge_b_offset;
  const char* source;
};
const VendorCase k_vendor_cases[] = {
    {"standard attributes", Vendor::standard, true, false, "(0018,9087)"},
    {"MR Diffusion Sequence", Vendor::standard_sequence, true, false, "(0018,9087)"},
    {"MR Diffusion Sequence, implicit", Vendor::standard_sequence, false, false, "(0018,9087)"},
    {"GE", Vendor::ge, true, false, "GE"},
    {"GE, b + 10^9", Vendor::ge, true, true, "GE"},
    {"Philips", Vendor::philips, true, false, "Philips"},
    {"Philips, implicit", Vendor::philips, false, false, "Philips"},
    {"Siemens", Vendor::siemens, true, false, "Siemens (0019"},
    {"Siemens CSA header", Vendor::siemens_csa, true, false, "Siemens CSA"},
};

// Each vendor's tags give every volume its b value, and its direction in the volume's voxel frame:
// the components along the row, the column and the slice normal.
TEST(DicomSeries, EveryVendorsEncodingReachesTheVoxelFrame) {
  for (const VendorCase& c : k_vendor_cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Series s;
    s.vendor = c.vendor;
    s.explicit_vr = c.explicit_vr;
    s.ge_b_offset = c.ge_b_offset;
    // The oblique row and a column along -z keep the voxel frame apart from the patient frame; a
    // direction passed on without projection would not match.
    s.row = {k_c, k_s, 0};
    s.col = {0, 0, -1};
    // b = 0 volumes stand at the start, in the middle and at the end, so gathering them in front
    // really moves volumes.
    s.b = {0, 800, 800, 800, 0, 800, 800, 800, 0};
    s.direction = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}, {0.6, 0.8, 0}, {0, 0.6, -0.8}, {-0.48, 0.6, 0.64},
                   {0, 0, 0}};
    s.write(dir.path().string());
    kub::dicom::DicomDwi dwi;
    std::string error;
    ASSERT_TRUE(kub::dicom::read_dicom_dwi(dir.path().string(), false, dwi, error)) << error;
    ASSERT_EQ(dwi.dti->ready, 1) << dwi.notes << dwi.not_ready_reason;
    EXPECT_NE(dwi.notes.find(c.source), std::string::npos) << dwi.notes;
    ASSERT_EQ(dwi.dti->num_DTI_channels, 9);
    ASSERT_EQ(dwi.dti->num_So_channels, 3);
    // The three b = 0 volumes, 0, 4 and 8, come first and the weighted ones follow in their
    // acquisition order.
    EXPECT_EQ(dwi.source_volumes, (std::vector<int32_t>{0, 4, 8, 1, 2, 3, 5, 6, 7}));
    const Vec3 n = s.normal();
    for (int ch = 0; ch < 9; ++ch) {
      const size_t v = static_cast<size_t>(dwi.source_volumes[static_cast<size_t>(ch)]);
      EXPECT_FLOAT_EQ(dwi.dti->b_values[ch], static_cast<float>(s.b[v])) << ch;
      // The b = 0 volumes are given a zero vector here, which keeps unit() from dividing by zero
      // and makes the three projections 0.
      const Vec3 g = s.b[v] > 0 ? unit(s.direction[v]) : Vec3{0, 0, 0};
      const KubVector3D m = dwi.dti->MPG_vectors[ch];
      // The patient direction {0, 0, 1} projects to y = -1 on col = {0, 0, -1}, and to 0 on the
      // row and the normal.
      EXPECT_NEAR(m.x, dot(g, s.row), 1e-5) << ch;
      EXPECT_NEAR(m.y, dot(g, s.col), 1e-5) << ch;
      EXPECT_NEAR(m.z, dot(g, n), 1e-5) << ch;
    }
    // The channels are the volumes they came from.
    EXPECT_EQ(kub_channel<int16_t>(dwi.volume.get(), 4)[7], s.value(2, 0, 1, 2));
  }
}

// One enhanced multi-frame file reads as the same series its single frames make: per-frame positions
// and encodings, shared orientation and pixel measures; isotropic frames left out.
TEST(DicomSeries, EnhancedMultiFrameReadsAsItsFrames) {
  for (bool explicit_vr : {true, false})
    for (bool volume_fastest : {false, true}) {
      SCOPED_TRACE(std::string(explicit_vr ? "explicit" : "implicit") + (volume_fastest ? ", volume-fastest" : ""));
      TempDir dir;
      Series s;
      six_directions(s);
      // An eighth volume, index 7, is weighted but has no direction and is marked derived; it must
      // vanish from the result.
      s.b.push_back(1000);
      s.direction.push_back({0, 0, 0});
      s.derived = {7};
      s.explicit_vr = explicit_vr;
      s.volume_fastest = volume_fastest;
      s.row = {k_c, 0, k_s};
      s.col = {0, 1, 0};
      write_file(dir.file("enhanced.dcm"), s.enhanced(explicit_vr));
      kub::dicom::DicomDwi dwi;
      std::string error;
      ASSERT_TRUE(kub::dicom::read_dicom_dwi(dir.path().string(), false, dwi, error)) << error;
      ASSERT_EQ(dwi.dti->ready, 1) << dwi.notes << dwi.not_ready_reason;
      const KubIntSize4D m = *dwi.volume->matrix_size;
      EXPECT_EQ(m.x, s.x);
      EXPECT_EQ(m.y, s.y);
      EXPECT_EQ(m.z, s.z);
      // Eight volumes less the derived one; its 4 slices are the 4 images that the notes speak of.
      ASSERT_EQ(m.c, 7);
      EXPECT_NE(dwi.notes.find("left out 4 derived images (ISOTROPIC"), std::string::npos) << dwi.notes;
      int wrong = 0;
      // Samples one voxel of each slice, row 2 and column 3. Channel and volume number agree here,
      // as the single b = 0 volume is already the first.
      for (int ch = 0; ch < 7; ++ch)
        for (int k = 0; k < s.z; ++k)
          wrong += kub_array3d<int16_t>(dwi.volume.get(), ch)[k][2][3] != s.value(ch, k, 2, 3);
      EXPECT_EQ(wrong, 0);
      const Vec3 n = s.normal();
      for (int ch = 1; ch < 7; ++ch) {
        const Vec3 g = unit(s.direction[static_cast<size_t>(ch)]);
        EXPECT_NEAR(dwi.dti->MPG_vectors[ch].x, dot(g, s.row), 1e-5);
        EXPECT_NEAR(dwi.dti->MPG_vectors[ch].y, dot(g, s.col), 1e-5);
        EXPECT_NEAR(dwi.dti->MPG_vectors[ch].z, dot(g, n), 1e-5);
      }
      EXPECT_NEAR(dwi.geometry.voxel_mm[2], s.slice_gap, 1e-5);
      EXPECT_NEAR(dwi.geometry.affine[0][3], -s.origin[0], 1e-4);
      EXPECT_NE(dwi.description.find("Scanner: Philips Medical Systems"), std::string::npos) << dwi.description;
    }
}

// Siemens mosaics: each file one volume, its tiles the slices, placed from the mosaic's position and
// the CSA slice normal; the same series as single slices would give.
TEST(DicomSeries, SiemensMosaicsReadAsTheirSlices) {
  // Siemens mosaics are square: 4 slices fill 2 x 2 tiles, while 5 need 3 x 3 and leave four tiles
  // empty, which must not turn into slices.
  for (bool numbered_down : {false, true})
    for (int z : {4, 5}) {
      SCOPED_TRACE(std::string(numbered_down ? "numbered down, " : "") + std::to_string(z) + " slices");
      TempDir mosaics, singles;
      Series s;
      six_directions(s);
      s.vendor = Vendor::siemens_csa;
      s.z = z;
      s.numbered_down = numbered_down;
      s.row = {k_c, k_s, 0};
      s.col = {0, 0, -1};
      s.pixel_spacing[0] = 1.5;
      s.write_mosaics(mosaics.path().string());
      s.write(singles.path().string());
      kub::dicom::Assembled a, b;
      std::string error;
      ASSERT_TRUE(kub::dicom::assemble_dicom_series(mosaics.path().string(), a, error)) << error;
      ASSERT_TRUE(kub::dicom::assemble_dicom_series(singles.path().string(), b, error)) << error;
      EXPECT_EQ(a.x, s.x);
      EXPECT_EQ(a.y, s.y);
      EXPECT_EQ(a.z, z);
      EXPECT_EQ(a.volumes, 7);
      EXPECT_EQ(a.voxels, b.voxels);
      for (int ax = 0; ax < 3; ++ax) {
        EXPECT_NEAR(a.origin[ax], b.origin[ax], 1e-4);
        for (int d = 0; d < 3; ++d)
          EXPECT_NEAR(a.axis[d][ax], b.axis[d][ax], 1e-6);
        EXPECT_NEAR(a.spacing[ax], b.spacing[ax], 1e-6);
      }
      EXPECT_EQ(a.b, b.b);
    }
}

TEST(DicomSeries, DerivedImagesAreLeftOutWithALine) {
  TempDir dir;
  Series s;
  six_directions(s);
  // A trace volume (DERIVED image type, b > 0, no direction) after the acquired ones.
  s.b.push_back(1000);
  s.direction.push_back({0, 0, 0});
  s.derived = {7};
  s.write(dir.path().string());
  kub::dicom::DicomDwi dwi;
  std::string error;
  ASSERT_TRUE(kub::dicom::read_dicom_dwi(dir.path().string(), false, dwi, error)) << error;
  EXPECT_EQ(dwi.volume->matrix_size->c, 7);
  EXPECT_EQ(dwi.dti->ready, 1);
  EXPECT_NE(dwi.notes.find("left out 4 derived images (TRACEW"), std::string::npos) << dwi.notes;
  // Without the DERIVED type, b > 0 without a direction is still no acquisition.
  TempDir dir2;
  s.derived.clear();
  s.write(dir2.path().string());
  ASSERT_TRUE(kub::dicom::read_dicom_dwi(dir2.path().string(), false, dwi, error)) << error;
  EXPECT_EQ(dwi.volume->matrix_size->c, 7);
  EXPECT_NE(dwi.notes.find("b > 0 without a direction"), std::string::npos) << dwi.notes;
}

// A whole volume missing leaves a complete grid; the numbering gap is said.
TEST(DicomSeries, AMissingVolumeIsNamedByItsNumbers) {
  TempDir dir;
  Series s;
  six_directions(s);
  // The eighth volume makes 8 * 4 = 32 files. Volume 3 holds the numbers 3 * 4 + 1 = 13 to 16, so
  // the gap lies inside the run, where the numbers on both sides show it.
  s.b.push_back(1000);
  s.direction.push_back({0.6, 0.8, 0});
  s.write(dir.path().string());
  for (int k = 0; k < s.z; ++k)
    fs::remove(dir.file(s.name(3, k)));
  kub::dicom::Assembled a;
  std::string error;
  ASSERT_TRUE(kub::dicom::assemble_dicom_series(dir.path().string(), a, error)) << error;
  EXPECT_EQ(a.volumes, 7);
  EXPECT_NE(a.notes.find("Warning: the instance numbers 1 to 32 of the series miss 4 (the first 13)"), std::string::npos)
      << a.notes;
}

TEST(DicomSeries, TheLargestSeriesIsReadAndTheOthersNamed) {
  TempDir dir;
  Series s;
  six_directions(s);
  s.write(dir.path().string());
  Series other;
  other.b = {0};
  other.direction = {{0, 0, 0}};
  // Overwrites the Series Instance UID, which is what splits the directory into series, and gives
  // each slice its own SOP Instance UID.
  other.edit = [](Writer& w, int, int k) {
    w.text(0x0020, 0x000E, "UI", "1.2.826.0.1.3680043.99.77");
    w.text(0x0008, 0x0018, "UI", "1.2.826.0.1.3680043.99.77." + std::to_string(k));
  };
  for (int k = 0; k < other.z; ++k)
    write_file(dir.file("LOC" + std::to_string(k)), other.bytes(0, k));
  kub::dicom::Assembled a;
  std::string error;
  ASSERT_TRUE(kub::dicom::assemble_dicom_series(dir.path().string(), a, error)) << error;
  EXPECT_EQ(a.volumes, 7);
  EXPECT_NE(a.notes.find("2 series in the directory; reading 1.2.826.0.1.3680043.99.2 (28 files), leaving out "
                         "1.2.826.0.1.3680043.99.77 (4)"),
            std::string::npos)
      << a.notes;

  // Files of another series that we cannot read (compressed) are left out with a line while they
  // are fewer; once they are the larger series, the directory is refused for them.
  Series compressed;
  compressed.b = {0};
  compressed.direction = {{0, 0, 0}};
  compressed.transfer_syntax = "1.2.840.10008.1.2.4.70";
  compressed.edit = [](Writer& w, int, int k) {
    w.text(0x0020, 0x000E, "UI", "1.2.826.0.1.3680043.99.88");
    w.encapsulated({{0xFF, 0xD8, static_cast<uint8_t>(k), 0xD9}});
  };
  // Three files stay below the 28 of the first series and cost only a line in the notes.
  for (int k = 0; k < 3; ++k)
    write_file(dir.file("JPEG" + std::to_string(k)), compressed.bytes(0, k));
  ASSERT_TRUE(kub::dicom::assemble_dicom_series(dir.path().string(), a, error)) << error;
  EXPECT_EQ(a.volumes, 7);
  EXPECT_NE(a.notes.find("3 unusable files of other series left out (" + dir.file("JPEG0") +
                         " holds compressed pixel data (JPEG lossless)"),
            std::string::npos)
      << a.notes;
  // Forty files outnumber the 28 readable ones; falling back to the smaller series would hide that
  // the main one was not read. k % 4 keeps the slice index within the four slices, and the first
  // three names are written anew.
  for (int k = 0; k < 40; ++k)
    write_file(dir.file("JPEG" + std::to_string(k)), compressed.bytes(0, k % 4));
  EXPECT_FALSE(kub::dicom::assemble_dicom_series(dir.path().string(), a, error));
  EXPECT_NE(error.find("holds compressed pixel data (JPEG lossless), which is not read"), std::string::npos) << error;
}

TEST(DicomSeries, RescaleSlopesThatDifferAreAppliedOnOneScale) {
  TempDir dir;
  Series s;
  six_directions(s);
  s.value = [](int, int, int, int) { return static_cast<int16_t>(1000); };
  // Volume 3 is stored at half its value with slope 2.
  s.edit = [](Writer& w, int v, int) {
    // The stored 500 times slope 2 is 1000 again; 20 pixels are one 5 x 4 slice. The other volumes
    // keep their own slope, which makes the slopes differ.
    if (v == 3) {
      w.decimals(0x0028, 0x1053, {2});
      w.pixels(std::vector<int16_t>(20, 500));
    }
  };
  s.write(dir.path().string());
  kub::dicom::Assembled a;
  std::string error;
  ASSERT_TRUE(kub::dicom::assemble_dicom_series(dir.path().string(), a, error)) << error;
  // One volume has 5 * 4 * 4 = 80 voxels, so this looks at the same voxel, row 1 and column 0 of
  // slice 0, in all seven.
  for (int v = 0; v < 7; ++v)
    EXPECT_EQ(a.voxels[static_cast<size_t>(v) * 80 + 5], 1000) << v;
  EXPECT_NE(a.notes.find("rescaled"), std::string::npos);
}

// Entries that are not regular files are never opened: a FIFO would block a reader for ever.
TEST(DicomSeries, FifosAndDirectoriesInTheDirectoryAreSkipped) {
  TempDir dir;
  Series s;
  six_directions(s);
  s.write(dir.path().string());
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  fs::create_symlink(dir.file("fifo"), dir.file("link_to_fifo"));
  fs::create_directory(dir.path() / "sub");
  kub::dicom::Assembled a;
  std::string error;
  ASSERT_TRUE(kub::dicom::assemble_dicom_series(dir.path().string(), a, error)) << error;
  EXPECT_EQ(a.volumes, 7);
  // 28 slice files, the FIFO, the link and the subdirectory. The FIFO and the subdirectory are the
  // two entries that are not regular files; the link is counted apart.
  EXPECT_EQ(a.entries, 31);
  EXPECT_NE(a.notes.find("2 entries skipped (not regular files)"), std::string::npos) << a.notes;
  EXPECT_NE(a.notes.find("1 file skipped (not DICOM)"), std::string::npos) << a.notes; // the link
}

// Every directory that does not make a complete, readable grid is refused, naming the file.
TEST(DicomSeries, IncompleteOrUnreadableDirectoriesAreRefusedByName) {
  // setup changes the series before it is written, damage changes the files afterwards; either may
  // be null. All texts in says have to occur in the error.
  struct Case {
    const char* name;
    std::function<void(Series&)> setup;
    std::function<void(const Series&, const TempDir&)> damage;
    std::vector<std::string> says; // "@v,k" is replaced by the path of volume v, slice k
  };
  auto path_of = [](const Series& s, const TempDir& d, int v, int k) { return d.file(s.name(v, k)); };
  // Files are numbered from 1 and slices run fastest, so volume 3, slice 2 is instance 3 * 4 + 2 +
  // 1 = 15. A slice holds 20 two-byte pixels, 40 bytes, of which 33 are left once 7 are cut off.
  const std::vector<Case> cases = {
      {"one file deleted",
       nullptr,
       [&](const Series& s, const TempDir& d) { fs::remove(path_of(s, d, 3, 2)); },
       {"slice 3 of 4", "has 6 files where others have 7", "no file has instance number 15, between"}},
      {"an inner slice missing from every volume",
       nullptr,
       [&](const Series& s, const TempDir& d) {
         // With slice 1 gone from all seven volumes the slice counts agree again, so only the
         // spacing gives it away: 6 mm between slices 0 and 2, 3 mm from 2 to 3.
         for (int v = 0; v < 7; ++v)
           fs::remove(path_of(s, d, v, 1));
       },
       {"@0,0 and @0,2 are 6.000 mm apart where other slices are 3.000 mm apart: a slice is missing"}},
      {"a slice file cut in its pixel data",
       nullptr,
       [&](const Series& s, const TempDir& d) { fs::resize_file(path_of(s, d, 2, 1), fs::file_size(path_of(s, d, 2, 1)) - 7); },
       {"@2,1 is not a readable DICOM file: the value of (7FE0,0010) needs 40 bytes, 33 are left"}},
      {"a slice file cut in its header",
       nullptr,
       [&](const Series& s, const TempDir& d) { fs::resize_file(path_of(s, d, 5, 3), 300); },
       {"@5,3 is not a readable DICOM file"}},
      {"enhanced multi-frame",
       [](Series& s) { s.edit = [](Writer& w, int, int) { w.text(0x0028, 0x0008, "IS", "544"); }; },
       nullptr,
       {"holds 544 frames without a per-frame description of each: enhanced multi-frame DICOM is not read; convert "
        "it to single-frame files or to NIfTI"}},
      {"Siemens mosaic without its number of images",
       [](Series& s) {
         s.vendor = Vendor::siemens_csa;
         s.edit = [](Writer& w, int, int) { w.text(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY\\DIFFUSION\\NONE\\ND\\MOSAIC"); };
       },
       nullptr,
       {"is a Siemens mosaic without its number of images"}},
      {"per-frame functional groups without a frame count",
       [](Series& s) {
         s.edit = [](Writer& w, int, int) {
           // Two items of per-frame groups with no frame count beside them: the groups alone must
           // be enough for the file to be taken as multi-frame.
           Writer item(true);
           item.text(0x0020, 0x9157, "UL", "1234");
           w.sequence(0x5200, 0x9230, {item, item}, true, true);
         };
       },
       nullptr,
       {"enhanced multi-frame DICOM is not read;"}},
      {"big-endian transfer syntax",
       [](Series& s) { s.transfer_syntax = "1.2.840.10008.1.2.2"; },
       nullptr,
       {"explicit VR big endian transfer syntax is not read"}},
      {"compressed pixel data",
       [](Series& s) {
         s.transfer_syntax = "1.2.840.10008.1.2.4.70";
         s.edit = [](Writer& w, int, int) { w.encapsulated({{0xFF, 0xD8, 0xFF, 0xD9}}); };
       },
       nullptr,
       {"holds compressed pixel data (JPEG lossless), which is not read"}},
      {"a sequence without its delimiter",
       [](Series& s) {
         s.edit = [](Writer& w, int v, int k) {
           if (v == 1 && k == 0) {
             std::vector<uint8_t> open = {0xFE, 0xFF, 0x00, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF};
             w.raw(0x0008, 0x1115, "SQ", open); // written with a defined length: items overrun it
           }
         };
       },
       nullptr,
       {"@1,0 is not a readable DICOM file: an item of undefined length has no delimiter"}},
      {"another matrix size",
       [](Series& s) {
         s.edit = [](Writer& w, int v, int k) {
           if (v == 4 && k == 2) {
             // 4 columns by 5 rows still make 20 pixels, so the pixel data keeps its right length
             // and only the shape is at odds with the other files.
             w.us(0x0028, 0x0011, 4);
             w.us(0x0028, 0x0010, 5);
           }
         };
       },
       nullptr,
       {"is 4 x 5 where", "not one series"}},
      {"another orientation",
       [](Series& s) {
         s.edit = [](Writer& w, int v, int k) {
           if (v == 6 && k == 3)
             w.decimals(0x0020, 0x0037, {0, 1, 0, 0, 0, -1});
         };
       },
       nullptr,
       {"@6,3 has another image orientation"}},
      {"volumes that do not line up",
       [](Series& s) {
         s.edit = [](Writer& w, int v, int k) {
           // Slice 3 of volume 2 alone gets b = 500. The message counts volumes from 1, so it says
           // volume 3 where the path is that of volume 2.
           if (v == 2 && k == 3)
             w.fd(0x0018, 0x9087, {500});
         };
       },
       nullptr,
       {"volume 3 has b=1000 in", "but b=500 in @2,3", "do not sort into volumes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Series s;
    six_directions(s);
    if (c.setup)
      c.setup(s);
    s.write(dir.path().string());
    if (c.damage)
      c.damage(s, dir);
    kub::dicom::Assembled a;
    std::string error;
    EXPECT_FALSE(kub::dicom::assemble_dicom_series(dir.path().string(), a, error));
    // want is a copy because the placeholders in it are replaced by paths that differ from run to
    // run.
    for (std::string want : c.says) {
      // A placeholder is four characters with one digit each for volume and slice: "@2,3" has '2'
      // at at + 1 and '3' at at + 3.
      for (size_t at; (at = want.find('@')) != std::string::npos;) {
        const int v = want[at + 1] - '0', k = want[at + 3] - '0';
        want.replace(at, 4, path_of(s, dir, v, k));
      }
      EXPECT_NE(error.find(want), std::string::npos) << "want: " << want << "\ngot:  " << error;
    }
  }
}

// The walker sees every item of every sequence kind, and the top level never sees into them.
TEST(DicomDataSet, SequencesOfBothLengthKindsAreItemsOfTheirElement) {
  for (bool explicit_vr : {true, false}) {
    SCOPED_TRACE(explicit_vr ? "explicit" : "implicit");
    Writer inner(explicit_vr), item(explicit_vr), w(explicit_vr);
    // The same tag holds 99 in the innermost item, 0 in the items around it and 7 at the top
    // level, so the value read tells which level was searched.
    inner.text(0x0020, 0x0013, "IS", "99");
    item.text(0x0020, 0x0013, "IS", "0").sequence(0x0040, 0xA730, {inner}, true, true);
    w.sequence(0x0008, 0x1110, {item}, true, false)
        .sequence(0x0008, 0x1111, {item, item}, false, true)
        .sequence(0x0008, 0x1115, {}, true, true)
        .text(0x0020, 0x0013, "IS", "7");
    kub::dicom::DataSet ds;
    ASSERT_EQ(kub::dicom::parse_dataset(w.part10(), ds), kub::dicom::ReadResult::ok) << ds.error;
    EXPECT_EQ(ds.explicit_vr, explicit_vr);
    double n = 0;
    // Must be the top-level 7; the 0 and 99 met earlier in the file belong to items.
    ASSERT_EQ(ds.numbers(0x0020, 0x0013, &n, 1), 1);
    EXPECT_EQ(n, 7);
    const kub::dicom::Element* a = ds.find(0x0008, 0x1110);
    const kub::dicom::Element* b = ds.find(0x0008, 0x1111);
    const kub::dicom::Element* e = ds.find(0x0008, 0x1115);
    ASSERT_TRUE(a && b && e);
    // -1 is how the data set reports a sequence length left undefined in the file; its items are
    // still told apart and counted.
    EXPECT_EQ(a->length, -1);
    ASSERT_EQ(a->items.size(), 1u);
    ASSERT_EQ(b->items.size(), 2u);
    EXPECT_TRUE(e->items.empty());
    // The second of two equal items; it can be read only if the walker went on correctly behind
    // the nested sequence of the first.
    ASSERT_EQ(ds.numbers(b->items[1], 0x0020, 0x0013, &n, 1), 1);
    EXPECT_EQ(n, 0);
    const kub::dicom::Element* nested = kub::dicom::find_in(a->items[0], 0x0040, 0xA730);
    ASSERT_TRUE(nested && nested->items.size() == 1);
    ASSERT_EQ(ds.numbers(nested->items[0], 0x0020, 0x0013, &n, 1), 1);
    EXPECT_EQ(n, 99);
  }
}

} // namespace
