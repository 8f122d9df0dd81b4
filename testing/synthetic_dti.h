#pragma once
// Small synthetic acquisitions from a tensor field by the forward model S = S0·exp(−b gᵀDg): one b = 0
// channel and ndwi built-in directions at b = 1000, signed 16-bit, ready.

#include "dti/dti_data.h"
#include "volume/raw_volume.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace kub_testing {

struct SymTensor {
  double xx, yy, zz, xy, yz, zx; // mm²/s
};
// Fills the tensor and the b=0 signal of voxel (x, y, z).
using TensorField = std::function<void(int32_t x, int32_t y, int32_t z, SymTensor& d, double& s0)>;

struct SyntheticDti {
  kub::RawVolumePtr volume;
  kub::DtiDataPtr dti; // single So, the built-in directions of its DWI count, ready
};

struct SyntheticOptions {
  double noise = 0.0;     // uniform noise of this width on every channel, from a fixed generator
  double dwi_floor = 1.0; // DWI signals below it are raised to it before rounding
};

// Axially symmetric tensor with eigenvalue l1 along (dx, dy, dz) and l2 across.
inline SymTensor tensor_along(double dx, double dy, double dz, double l1, double l2) {
  const double n = std::sqrt(dx * dx + dy * dy + dz * dz);
  dx /= n;
  dy /= n;
  dz /= n;
  const double a = l1 - l2;
  return SymTensor{l2 + a * dx * dx, l2 + a * dy * dy, l2 + a * dz * dz, a * dx * dy, a * dy * dz, a * dz * dx};
}

// Both pointers empty when the records cannot be made.
inline SyntheticDti make_synthetic_dti(int32_t nx,
                                       int32_t ny,
                                       int32_t nz,
                                       int32_t ndwi,
                                       const TensorField& field,
                                       const SyntheticOptions& options = {}) {
  SyntheticDti out;
  const int32_t nch = 1 + ndwi;
  std::vector<int32_t> units(static_cast<size_t>(nch), KUB_VOXEL_UNIT_SINT16);
  std::vector<int32_t> types(static_cast<size_t>(nch), KUB_VOXEL_TYPE_GREY);
  const KubIntSize4D size{nx, ny, nz, nch};
  out.volume.reset(KUB_NewRawVolumeData(&size, units.data(), types.data()));
  if (!out.volume)
    return out;
  out.dti.reset(KUBdti_NewDiffusionTensorImageData(out.volume.get(), nch));
  if (!out.dti || !KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(out.dti.get(), nch)) {
    out.dti.reset();
    out.volume.reset();
    return out;
  }
  uint32_t rng = 12345u; // fixed LCG: the same noise in every run
  const auto uniform = [&rng] {
    rng = rng * 1664525u + 1013904223u;
    return static_cast<double>(rng >> 8) / 16777216.0 - 0.5;
  };
  const double noise = options.noise;
  for (int32_t z = 0; z < nz; ++z)
    for (int32_t y = 0; y < ny; ++y)
      for (int32_t x = 0; x < nx; ++x) {
        SymTensor d{};
        double s0 = 0;
        field(x, y, z, d, s0);
        const size_t idx = (static_cast<size_t>(z) * ny + y) * nx + x;
        kub_channel<int16_t>(out.volume.get(), 0)[idx] = static_cast<int16_t>(std::lround(s0 + noise * uniform()));
        for (int32_t k = 0; k < ndwi; ++k) {
          const KubVector3D g = out.dti->MPG_vectors[1 + k];
          const double b = out.dti->b_values[1 + k];
          const double q = d.xx * g.x * g.x + d.yy * g.y * g.y + d.zz * g.z * g.z +
                           2 * (d.xy * g.x * g.y + d.yz * g.y * g.z + d.zx * g.z * g.x);
          const double s = s0 * std::exp(-b * q) + noise * uniform();
          kub_channel<int16_t>(out.volume.get(), 1 + k)[idx] =
              static_cast<int16_t>(std::lround(std::max(s, options.dwi_floor)));
        }
      }
  return out;
}

} // namespace kub_testing
