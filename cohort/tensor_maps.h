#pragma once
// Whole-volume tensor maps for a cohort run: one pass of the batch fitter over every voxel above the b=0
// threshold, each tensor diagonalised once, and every scalar a report needs taken from that one fit.
// Voxels at or below the threshold, or whose fit is not finite, are 0 in every map and outside the mask.

#include "dti/dti_data.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kub::cohort {

struct TensorMaps {
  int32_t size[3] = {0, 0, 0};
  std::vector<float> fa, md, ad, rd; // mm²/s for the diffusivities
  std::vector<float> s0;             // mean b=0 signal, the volume's grey units
  std::vector<float> tensor;         // 6 volumes D11 D12 D13 D22 D23 D33 (voxel index frame), mm²/s
  std::vector<float> e1;             // 3 volumes: principal eigenvector x, y, z (voxel index frame)
  std::vector<uint8_t> mask;         // 1 where a tensor was fitted
  std::vector<uint8_t> negative;     // 1 where the smallest eigenvalue is below 0
  int16_t threshold = 0;             // b=0 threshold used

  size_t voxels() const { return static_cast<size_t>(size[0]) * size[1] * size[2]; }
  size_t index(int32_t x, int32_t y, int32_t z) const { return (static_cast<size_t>(z) * size[1] + y) * size[0] + x; }
};

// Fits dti's volume on up to threads workers (slices handed out as they finish). threshold < 0: a third of
// the b=0 level (estimate_So_level), the rule of the computed channels. false with error set. The
// workers run as maps_run.
inline constexpr const char* maps_run = "cohort maps";
bool compute_tensor_maps(
    const KubDtiData* dti, int32_t threshold, int32_t threads, TensorMaps& maps, std::string& error);

} // namespace kub::cohort
