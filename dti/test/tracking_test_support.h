#pragma once
// Fixtures shared by the tracking tests: synthetic acquisitions from a tensor field and the console
// capture.

#include "dti/dti_data.h"
#include "testing/console_capture.h"
#include "testing/synthetic_dti.h"
#include "dti/tracking.h"
#include "volume/raw_volume.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace kub::trk_test {

using kub_testing::SymTensor;
using kub_testing::SyntheticDti;
using kub_testing::tensor_along;
using FieldFunc = kub_testing::TensorField;
// ndwi built-in directions, DWI signals at least 1, uniform noise of the given width.
inline SyntheticDti
make_synthetic_dti(int32_t nx, int32_t ny, int32_t nz, int32_t ndwi, const FieldFunc& field, double noise = 0) {
  return kub_testing::make_synthetic_dti(nx, ny, nz, ndwi, field, {noise, 1.0});
}
// Tracking defaults of a new study, every flag off.
KubFibeTrakContext make_context(KubVector3D* seeds, int32_t nseeds);
using kub_testing::ConsoleCapture;

} // namespace kub::trk_test
