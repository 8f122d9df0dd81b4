#pragma once
// Fixtures of the cli tests: a temporary directory, a small synthetic diffusion data set whose tensor
// is known everywhere (one prolate tensor along a chosen direction, a zero background plane at x = 0),
// and writers of its NIfTI, FSL and MRtrix files.

#include "formats/nifti_io.h"
#include "testing/temp_dir.h"
#include "phantom/phantom.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace cli_test {

using kub_testing::read_bytes;
using kub_testing::write_bytes;
using kub_testing::write_text;

// A temporary folder named for the suite.
class TempDir : public kub_testing::TempDir {
public:
  TempDir() : kub_testing::TempDir("kub_cli") {}
};

// A DWI set: volume 0 is b=0, then one volume per direction; x fastest, float values.
struct SyntheticDwi {
  int32_t size[3] = {10, 9, 8};
  std::vector<KubVector3D> dirs; // voxel-frame unit directions of volumes 1..n
  std::vector<float> b;          // per volume
  KubVector3D fiber{0, 0, 0};    // unit principal direction, voxel frame
  std::vector<float> voxels;     // volumes · x·y·z
  int32_t volumes() const { return static_cast<int32_t>(b.size()); }
  size_t voxels_per_volume() const { return static_cast<size_t>(size[0]) * size[1] * size[2]; }
};

// s0 inside, 0 on the plane x = 0; num_dirs directions of the built-in set at b.
inline SyntheticDwi make_dwi(
    KubVector3D fiber, int32_t num_dirs = 12, float s0 = 1000.0f, float b = 1000.0f, KubIntSize3D size = {10, 9, 8}) {
  SyntheticDwi d;
  d.size[0] = size.x;
  d.size[1] = size.y;
  d.size[2] = size.z;
  const float len = std::sqrt(fiber.x * fiber.x + fiber.y * fiber.y + fiber.z * fiber.z);
  d.fiber = {fiber.x / len, fiber.y / len, fiber.z / len};
  d.dirs = kub_phantom_directions(num_dirs);
  d.b.push_back(0.0f);
  for (int32_t i = 0; i < num_dirs; ++i)
    d.b.push_back(b);
  const size_t n = d.voxels_per_volume();
  d.voxels.assign(n * static_cast<size_t>(d.volumes()), 0.0f);
  for (int32_t v = 0; v < d.volumes(); ++v) {
    const float s = v == 0 ? s0 : kub_phantom_fiber_signal(s0, b, d.dirs[static_cast<size_t>(v - 1)], d.fiber);
    for (size_t i = 0; i < n; ++i) {
      const int32_t x = static_cast<int32_t>(i % static_cast<size_t>(d.size[0]));
      d.voxels[static_cast<size_t>(v) * n + i] = x == 0 ? 0.0f : std::round(s);
    }
  }
  return d;
}

inline kub::cli::NiftiGeometry geometry(const double affine[3][4], int32_t x, int32_t y, int32_t z) {
  kub::cli::NiftiGeometry g;
  g.size[0] = x;
  g.size[1] = y;
  g.size[2] = z;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c)
      g.affine[r][c] = affine[r][c];
  g.affine[3][3] = 1.0;
  for (int c = 0; c < 3; ++c)
    g.voxel_mm[c] = static_cast<float>(
        std::sqrt(affine[0][c] * affine[0][c] + affine[1][c] * affine[1][c] + affine[2][c] * affine[2][c]));
  g.has_affine = 1;
  g.sform_code = g.qform_code = 1;
  return g;
}

// The DWI as a float32 4D NIfTI with this geometry.
inline void write_dwi_nifti(const std::string& path, const SyntheticDwi& d, const kub::cli::NiftiGeometry& g) {
  kub::cli::NiftiOutput output;
  output.geometry = g;
  output.geometry.size[0] = d.size[0];
  output.geometry.size[1] = d.size[1];
  output.geometry.size[2] = d.size[2];
  output.volumes = d.volumes();
  output.type = kub::cli::NiftiType::float32;
  output.data = d.voxels.data();
  std::string error;
  ASSERT_EQ(kub::cli::write_nifti_image(path, output, error), 0) << error;
}

// FSL .bval / .bvec of the DWI; the x component negated when flip_x (what FSL stores for an image whose
// affine has a positive determinant).
inline void write_fsl(const std::string& base, const SyntheticDwi& d, bool flip_x) {
  std::string bval, row[3];
  for (int32_t v = 0; v < d.volumes(); ++v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%g", v ? " " : "", static_cast<double>(d.b[static_cast<size_t>(v)]));
    bval += buf;
    const KubVector3D g = v == 0 ? KubVector3D{0, 0, 0} : d.dirs[static_cast<size_t>(v - 1)];
    const double c[3] = {flip_x ? -g.x : g.x, g.y, g.z};
    for (int a = 0; a < 3; ++a) {
      std::snprintf(buf, sizeof buf, "%s%.7f", v ? " " : "", c[a]);
      row[a] += buf;
    }
  }
  write_text(base + ".bval", bval + "\n");
  write_text(base + ".bvec", row[0] + "\n" + row[1] + "\n" + row[2] + "\n");
}

} // namespace cli_test
