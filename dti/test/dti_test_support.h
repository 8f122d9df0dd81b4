#pragma once
// Shared fixtures of the DTI engine tests: small synthetic acquisitions built with the forward model
// from a per-voxel tensor, and a console capture.

#include <cmath>
#include "testing/console_capture.h"
#include "testing/synthetic_dti.h"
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

// ---- small synthetic acquisitions: 1 So + the built-in 6 directions at b = 1000 (testing/synthetic_dti.h) ----

struct Tensor {
  double d[6]; // Dxx, Dyy, Dzz, Dxy, Dyz, Dzx, mm²/s
  double s0;
};

using kub_testing::SyntheticDti;

// Six built-in directions, voxel size 1 mm, no floor under the DWI signals.
inline std::unique_ptr<SyntheticDti> make_dti(int nx, int ny, int nz, const std::function<Tensor(int, int, int)>& f) {
  auto s = std::make_unique<SyntheticDti>(kub_testing::make_synthetic_dti(
      nx,
      ny,
      nz,
      6,
      [&f](int32_t x, int32_t y, int32_t z, kub_testing::SymTensor& d, double& s0) {
        const Tensor t = f(x, y, z);
        d = {t.d[0], t.d[1], t.d[2], t.d[3], t.d[4], t.d[5]};
        s0 = t.s0;
      },
      {0.0, 0.0}));
  if (!s->volume)
    return nullptr;
  s->dti->voxel_size = 1.0f;
  return s;
}

using kub_testing::ConsoleCapture;

} // namespace dti_test
