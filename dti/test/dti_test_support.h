#pragma once
// Shared fixtures of the DTI engine tests: small synthetic acquisitions built with the forward model
// from a per-voxel tensor, and a console capture.

#include <cmath>
#include "testing/console_capture.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "dti/dti_data.h"
#include "dti/gradient_vectors.h"
#include "base/console.h"
#include "volume/raw_volume.h"

namespace dti_test {

// ---- small synthetic acquisitions: 1 So + the built-in 6 directions at b = 1000 ----

struct Tensor {
  double d[6]; // Dxx, Dyy, Dzz, Dxy, Dyz, Dzx, mm²/s
  double s0;
};

struct SyntheticDti {
  kub::RawVolumePtr volume;
  KubDtiData dti{};
};

// Forward model S = S0·exp(−b gᵀDg), rounded to signed 16 bits.
inline std::unique_ptr<SyntheticDti> make_dti(int nx, int ny, int nz, const std::function<Tensor(int, int, int)>& f) {
  auto s = std::make_unique<SyntheticDti>();
  const KubIntSize4D size{nx, ny, nz, 7};
  int32_t units[7], types[7];
  for (int i = 0; i < 7; ++i) {
    units[i] = KUB_VOXEL_UNIT_SINT16;
    types[i] = KUB_VOXEL_TYPE_GREY;
  }
  s->volume.reset(KUB_NewRawVolumeData(&size, units, types));
  if (!s->volume)
    return nullptr;
  KubDtiData& d = s->dti;
  d.volume = s->volume.get();
  d.num_DTI_channels = 7;
  d.num_So_channels = 1;
  for (int k = 0; k < 6; ++k) {
    d.b_values[k + 1] = 1000.0f;
    d.MPG_vectors[k + 1] = {gradient_vectors[0][k][0], gradient_vectors[0][k][1], gradient_vectors[0][k][2]};
  }
  d.voxel_size = 1.0f;
  d.ready = 1;
  size_t i = 0;
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x, ++i) {
        const Tensor t = f(x, y, z);
        kub_channel<int16_t>(d.volume, 0)[i] = static_cast<int16_t>(std::lround(t.s0));
        for (int k = 1; k < 7; ++k) {
          const double gx = d.MPG_vectors[k].x, gy = d.MPG_vectors[k].y, gz = d.MPG_vectors[k].z;
          const double q = gx * gx * t.d[0] + gy * gy * t.d[1] + gz * gz * t.d[2] + 2 * gx * gy * t.d[3] +
                           2 * gy * gz * t.d[4] + 2 * gx * gz * t.d[5];
          kub_channel<int16_t>(d.volume, k)[i] = static_cast<int16_t>(std::lround(t.s0 * std::exp(-1000.0 * q)));
        }
      }
  return s;
}

using kub_testing::ConsoleCapture;

} // namespace dti_test
