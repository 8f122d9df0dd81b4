// The DICOM series reader beside dcm2niix (the reference converter, run as a child process) on
// generated series: same world positions, voxel values, b values and directions.

#include "formats/dicom_series.h"
#include "formats/nifti_io.h"
#include "testing/dcm2niix_reference.h"
#include "testing/dicom_writer.h"
#include "testing/files_test_util.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using kub_test::TempDir;
using namespace kub_test::dicom;

// One generated series: whose tags it carries, its in-plane axes, and how it is numbered and
// stored. row and col must be perpendicular unit vectors in LPS; the first oblique case holds to
// that, since -k_c * k_s * k_c2 + k_s * k_c * k_c2 = 0.
struct Case {
  const char* name;
  Vendor vendor;
  Vec3 row, col;
  bool numbered_down, volume_fastest, explicit_vr;
  bool enhanced = false; // one multi-frame file
  bool mosaic = false;   // Siemens mosaics, one file a volume
};

// Oblique orientations: rotations about two axes, one with a left-handed slice normal in LPS.
const double k_c = std::cos(0.35), k_s = std::sin(0.35), k_c2 = std::cos(0.2), k_s2 = std::sin(0.2);
// The flags follow col in the order numbered_down, volume_fastest, explicit_vr, then enhanced and
// mosaic where they are given.
const Case k_cases[] = {
    {"standard tags, oblique, slice-fastest", Vendor::standard, {k_c, k_s, 0}, {-k_s * k_c2, k_c * k_c2, k_s2}, false, false, true},
    {"GE, oblique, numbered down", Vendor::ge, {k_c, 0, -k_s}, {0, 1, 0}, true, false, true},
    {"Philips, volume-fastest, implicit VR", Vendor::philips, {k_c2, k_s2, 0}, {0, 0, -1}, false, true, false},
    {"Siemens, sagittal oblique", Vendor::siemens, {0, 1, 0}, {k_s, 0, -k_c}, false, false, true},
    {"Siemens CSA header, coronal, numbered down", Vendor::siemens_csa, {1, 0, 0}, {0, 0, -1}, true, false, true},
    {"Siemens mosaic, oblique", Vendor::siemens_csa, {k_c, 0, -k_s}, {0, 1, 0}, false, false, true, false, true},
    {"Siemens mosaic, numbered down", Vendor::siemens_csa, {1, 0, 0}, {0, k_c, -k_s}, true, false, true, false, true},
    {"enhanced multi-frame, oblique", Vendor::standard, {k_c, k_s, 0}, {-k_s * k_c2, k_c * k_c2, k_s2}, false, true, true, true},
};

TEST(DicomBesideDcm2niix, SameWorldPositionsValuesAndGradients) {
  if (!have_dcm2niix())
    GTEST_SKIP() << "dcm2niix is not installed (scripts/bootstrap installs it)";
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Series s;
    s.vendor = c.vendor;
    s.row = c.row;
    s.col = c.col;
    s.numbered_down = c.numbered_down;
    s.volume_fastest = c.volume_fastest;
    s.explicit_vr = c.explicit_vr;
    s.nested_sequences = c.vendor == Vendor::ge || c.vendor == Vendor::philips; // both length kinds
    s.pixel_spacing[0] = 1.5;
    s.pixel_spacing[1] = 2.0;
    s.slice_gap = 2.6;
    // Two b = 0 volumes, one of them between the weighted ones.
    s.b = {0, 1000, 1000, 1000, 0, 1000, 1000, 1000};
    // 1 / sqrt(2) brings {r, 0, r} and its kind to length 1, as 0.6 and -0.8 do for the last
    // direction.
    const double r = 1 / std::sqrt(2.0);
    s.direction = {{0, 0, 0}, {r, 0, r}, {-r, 0, r}, {0, r, r}, {0, 0, 0}, {0, r, -r}, {r, r, 0}, {0.6, -0.8, 0}};
    const std::string dcm = tmp.file("dcm");
    fs::create_directories(dcm);
    if (c.enhanced)
      write_file(dcm + "/enhanced.dcm", s.enhanced());
    else if (c.mosaic)
      s.write_mosaics(dcm);
    else
      s.write(dcm);

    Reference ref;
    std::string why;
    ASSERT_TRUE(convert_with_dcm2niix(tmp.path().string(), dcm, ref, why)) << why;
    kub::dicom::DicomDwi dwi;
    std::string error;
    ASSERT_TRUE(kub::dicom::read_dicom_dwi(dcm, false, dwi, error)) << error;
    ASSERT_TRUE(dwi.dti && dwi.dti->ready == 1) << dwi.notes;
    const KubIntSize4D m = *dwi.volume->matrix_size;
    ASSERT_EQ(m.c, s.volumes());
    ASSERT_EQ(ref.image.dims[4], s.volumes());
    // The two b = 0 volumes, 0 and 4 of the series.
    EXPECT_EQ(dwi.dti->num_So_channels, 2);

    // The scanner's position of voxel (0, 0, 0) of slice 0, in RAS.
    const Vec3 o = world(dwi.geometry, 0, 0, 0);
    // DICOM positions are LPS and the world here is RAS, so x and y change sign and z does not.
    EXPECT_NEAR(o[0], -s.origin[0], 1e-3);
    EXPECT_NEAR(o[1], -s.origin[1], 1e-3);
    EXPECT_NEAR(o[2], s.origin[2], 1e-3);
    EXPECT_NEAR(dwi.geometry.voxel_mm[2], 2.6, 1e-4);

    // Every voxel: the same place in dcm2niix's grid (to a twentieth of a voxel) holds the same value.
    const int32_t* rd = ref.image.dims;
    int off_grid = 0, different = 0;
    for (int32_t ch = 0; ch < m.c; ++ch) {
      // Channels need not follow the order of the series, so both the reference and the generator
      // are asked for the source volume v, not for ch.
      const int32_t v = dwi.source_volumes[static_cast<size_t>(ch)];
      const int16_t*** a = const_cast<const int16_t***>(kub_array3d<int16_t>(dwi.volume.get(), ch));
      for (int32_t k = 0; k < m.z; ++k)
        for (int32_t j = 0; j < m.y; ++j)
          for (int32_t i = 0; i < m.x; ++i) {
            // The two converters may store rows and slices in different orders. Going through
            // world coordinates finds the voxel of the reference grid at the same place, whichever
            // way its axes run.
            const Vec3 q = index_of(ref.image.geometry, world(dwi.geometry, i, j, k));
            const long qi = std::lround(q[0]), qj = std::lround(q[1]), qk = std::lround(q[2]);
            // A voxel that misses the grid is counted and skipped; the bounds are tested here
            // because the index below is used unchecked.
            if (std::fabs(q[0] - qi) > 0.05 || std::fabs(q[1] - qj) > 0.05 || std::fabs(q[2] - qk) > 0.05 ||
                qi < 0 || qj < 0 || qk < 0 || qi >= rd[1] || qj >= rd[2] || qk >= rd[3]) {
              ++off_grid;
              continue;
            }
            // x runs fastest, then y, z and volume. On a 5x4x4 grid, v = 1, qk = 2, qj = 3, qi = 1
            // give ((1 * 4 + 2) * 4 + 3) * 5 + 1 = 136.
            const size_t at = ((static_cast<size_t>(v) * rd[3] + static_cast<size_t>(qk)) * rd[2] + static_cast<size_t>(qj)) *
                                  rd[1] +
                              static_cast<size_t>(qi);
            // A voxel wrong against both the reference and the generator counts twice; the test
            // asks only for zero.
            different += ref.image.voxels[at] != a[k][j][i];
            if (a[k][j][i] != s.value(v, k, j, i))
              ++different;
          }
    }
    // The message is built only on failure: both affines side by side, then the reference's
    // dimensions.
    EXPECT_EQ(off_grid, 0) << [&] {
      std::ostringstream o;
      for (int r = 0; r < 3; ++r) {
        for (int a = 0; a < 4; ++a)
          o << dwi.geometry.affine[r][a] << " ";
        o << "| ";
        for (int a = 0; a < 4; ++a)
          o << ref.image.geometry.affine[r][a] << " ";
        o << "\n";
      }
      o << rd[1] << " " << rd[2] << " " << rd[3] << "\n";
      return o.str();
    }();
    EXPECT_EQ(different, 0);

    // b values and directions, in the world, sign free.
    ASSERT_EQ(ref.bval.size(), static_cast<size_t>(s.volumes()));
    // FSL-style bvecs have their x component reversed when the image affine has a positive
    // determinant; this is undone before the vector is turned into the world.
    const bool ref_flip = det3(ref.image.geometry.affine) > 0;
    for (int32_t ch = 0; ch < m.c; ++ch) {
      SCOPED_TRACE("channel " + std::to_string(ch));
      const int32_t v = dwi.source_volumes[static_cast<size_t>(ch)];
      EXPECT_NEAR(dwi.dti->b_values[ch], ref.bval[static_cast<size_t>(v)], 1e-3);
      EXPECT_NEAR(dwi.dti->b_values[ch], s.b[static_cast<size_t>(v)], 1e-3);
      // b = 0 volumes have no direction to compare.
      if (s.b[static_cast<size_t>(v)] == 0)
        continue;
      const KubVector3D g = dwi.dti->MPG_vectors[ch];
      const Vec3 ours = voxel_to_world_direction(dwi.geometry, {g.x, g.y, g.z});
      Vec3 rv = ref.bvec[static_cast<size_t>(v)];
      if (ref_flip)
        rv[0] = -rv[0];
      const Vec3 theirs = voxel_to_world_direction(ref.image.geometry, rv);
      const Vec3 lps = s.direction[static_cast<size_t>(v)];
      // The generator's direction is LPS, so x and y are negated to compare in RAS.
      const Vec3 truth = unit({-lps[0], -lps[1], lps[2]});
      // g and -g weight diffusion alike, so the angles ignore the sign. The bound against the
      // generator is the tighter one, 0.1 against 2.0.
      EXPECT_LT(angle_sign_free(ours, theirs), 2.0) << ours[0] << " " << ours[1] << " " << ours[2] << " vs "
                                                    << theirs[0] << " " << theirs[1] << " " << theirs[2];
      EXPECT_LT(angle_sign_free(ours, truth), 0.1);
    }
  }
}

} // namespace
