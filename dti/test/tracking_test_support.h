#pragma once
// Fixtures shared by the tracking tests: synthetic acquisitions from a tensor field and the console
// capture.

#include "dti/dti_data.h"
#include "testing/console_capture.h"
#include "dti/tracking.h"
#include "volume/raw_volume.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace kub::trk_test {

// ---- synthetic acquisitions, defined in tracking_test.cpp ----

struct SymTensor {
  double xx, yy, zz, xy, yz, zx; // mm²/s
};
// Fills the tensor and the b=0 signal of voxel (x, y, z).
using FieldFunc = std::function<void(int32_t x, int32_t y, int32_t z, SymTensor& d, double& s0)>;
struct SyntheticDti {
  kub::RawVolumePtr volume;
  kub::DtiDataPtr dti; // single So, ndwi built-in directions at b = 1000, ready
};
// Axially symmetric tensor with eigenvalue l1 along (dx, dy, dz) and l2 across.
SymTensor tensor_along(double dx, double dy, double dz, double l1, double l2);
// Signals S = S0·exp(−b gᵀDg) (+ uniform noise of the given width from a fixed generator), rounded.
SyntheticDti
make_synthetic_dti(int32_t nx, int32_t ny, int32_t nz, int32_t ndwi, const FieldFunc& field, double noise = 0);
// Tracking defaults of a new study, every flag off.
KubFibeTrakContext make_context(KubVector3D* seeds, int32_t nseeds);
using kub_testing::ConsoleCapture;

} // namespace kub::trk_test
