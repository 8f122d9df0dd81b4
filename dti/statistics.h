#pragma once
// Tensor statistics over a voxel mask (range, mean and population standard deviation of So, FA, mean
// diffusivity and the three eigenvalues) and the diffusion profile display: the tensor at each symbol
// position, filtered by the "Show if" ranges, handed to a glyph callback. Both run on the calling thread.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "dti/dti_data.h"
#include "base/owner.h"
#include "dti/tensor.h"
#include "dti/tracking.h"
#include "volume/raw_volume.h"

// Result of one statistics run. One calloc block: release it with free(). Min and max are defined only
// when num_valid_tensors > 0; means and deviations are 0 when it is 0.
struct KubDiffusionTensorStatistics {
  int32_t num_tensors;       // mask voxels (value exactly 1) visited
  int32_t num_valid_tensors; // of them, tensors that passed KUBdti_CheckDiffusionTensorIsValid
  double So_min, So_max, So_mean, So_stdev;     // b=0 signal, raw units
  double FA_min, FA_max, FA_mean, FA_stdev;     // fractional anisotropy
  double ADC_min, ADC_max, ADC_mean, ADC_stdev; // mean diffusivity, mm²/s
  double L1_min, L1_max, L1_mean, L1_stdev;     // λ1 (largest), mm²/s
  double L2_min, L2_max, L2_mean, L2_stdev;     // λ2
  double L3_min, L3_max, L3_mean, L3_stdev;     // λ3 (smallest)
};

// The first part of a diffusion profile study's settings.
struct KubDifProfContext {
  KubDiffusionTensorLimits limits; // "Show if": FA (fields 1-4), ADC (5-8), So (9-12); Angle unused
  int32_t num_symbols;             // symbol positions
  KubVector3D* symbol_positions;   // [num_symbols] voxel coordinates; not owned
};

// Glyph callback: called once per accepted symbol, in position order. The tensor is diagonalised, owned
// by the engine and reused for the next symbol: copy what is needed before returning.
using KubAddProfileGraphicsFunc = void (*)(KubVector3D* position, KubDiffusionTensorData* tensor);

// Statistics over the voxels whose mask value (channel 0, unsigned 8-bit, the DTI volume's x, y, z) is
// exactly 1, scanned z, y, x, with progress lines. New record (free() it), or nullptr after
// "insufficient memory\n", or after one console line when dti_data or the mask does not fit.
// nVoxels and summary_string are accepted and not used.
KubDiffusionTensorStatistics* KUBdti_GetDiffusionTensorStatistics(KubDtiData* dti_data,
                                                                  KubRawVolumeData* voxel_location_volume,
                                                                  int32_t nVoxels,
                                                                  char* summary_string);

// Fits the tensor at every symbol position, passes the accepted ones to add_graphics_func and writes
// "Symbols: ..." into summary_string (a study summary buffer, 10,240 bytes; the text is far shorter).
// A range filters only when both of its flags are 1; NaN passes every range. With no symbols the
// percentage is 0. Not ready data: "DTI data NOT ready\n" and the summary is left unchanged.
void KUBdti_DiffusionProfileDisplay(KubDtiData* dti_data,
                                    KubDifProfContext* dp_context,
                                    KubAddProfileGraphicsFunc add_graphics_func,
                                    char* summary_string);

// The voxel statistics study's summary ("Tensors: %d\n" ...), replacing what text held; at most
// capacity bytes including the NUL. Returns the length written.
size_t compose_tensor_statistics_summary(const KubDiffusionTensorStatistics* stats, char* text, size_t capacity);

namespace kub {
using TensorStatisticsPtr = Owner<KubDiffusionTensorStatistics, &free_memory>;
} // namespace kub
