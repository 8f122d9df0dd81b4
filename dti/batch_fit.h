#pragma once
// Tensor fits of many voxels or sampled positions at once through a shared pseudo-inverse, for the
// whole-volume maps and the tracking workers. Each result is the same bits as the one-voxel fit (or
// the tracking sampler's fit) gives for it: the same operations in the same order per voxel, laid out
// so that the logarithms and the six running sums of a batch go through the vector units side by side.

#include "dti/dti_data.h"
#include "dti/tensor.h"

#include <cstdint>
#include <vector>

namespace kub::dti {

// For i in [0, n): out[i] = static_cast<float>(std::log(x[i])), bit for bit. A vector logarithm does
// the work; a lane whose double result lies too near a float rounding boundary to decide, or whose
// argument is not a positive normal number, is taken from std::log instead.
void log_to_float(const double* x, float* out, int32_t n);
// For i in [0, n): out[i] = static_cast<float>(std::log(static_cast<double>(signal[i]) * r[i])), bit for
// bit, taken as ln signal (a table) + ln r where that sum settles the float (what the batch fitter does).
void log_ratios_to_float(const int16_t* signal, const double* r, float* out, int32_t n);

// Kernels for the machine's widest vectors (AVX2 where the processor has it, the default) or for the
// baseline instruction set; both give the same bits. Returns whether the wide ones are now in use.
// For tests and measurements; not to be switched while fits run.
bool use_wide_vector_kernels(bool wanted);

// One worker's batch fitter. Not shared between threads.
class VoxelBatchFitter {
public:
  static constexpr int32_t width = 32; // voxels per fit() call at most

  // Binds the acquisition and the pseudo-inverse built for its present setting. 1, or 0 when pinv does
  // not match the setting or the data cannot be fitted voxel by voxel (the caller then fits each voxel
  // with KUBdti_CalcDiffusionTensorAtVoxel).
  int32_t bind(const KubDtiData* dti_data, const KubDtiPseudoInverse* pinv);

  // Fits the n (1..width) voxels at linear indices index[0..n-1] (x fastest, inside the volume):
  // components[v] = (Dxx, Dyy, Dzz, Dxy, Dyz, Dzx) of voxel v, So[v] its mean b=0 signal.
  void fit(const int64_t* index, int32_t n, float (*components)[6], float* So);
  // The same for n sampled positions: values[v] holds position v's DTI channel values (the So channels
  // first, then the DWIs), as the tracking sampler's fit reads them.
  void fit_samples(const int16_t* const* values, int32_t n, float (*components)[6], float* So);

private:
  void solve_samples(int32_t n, const float* So, float (*components)[6]); // from the first n columns of samples_

  const int16_t* so_channels_[KUB_DTI_MAX_CHANNELS] = {};
  const int16_t* dwi_channels_[KUB_DTI_MAX_CHANNELS] = {};
  float b_[KUB_DTI_MAX_CHANNELS] = {};
  const float* pinv_ = nullptr; // [num_dwi_·6]
  int32_t num_so_ = 0;
  int32_t num_dwi_ = 0;
  std::vector<int16_t> samples_;   // [num_dwi_ · width] DWI signals, DWI k of voxel v at k·width + v
  std::vector<float> adc_;         // [num_dwi_ · width] same layout, then the six sums [6 · width]
  std::vector<int32_t> undecided_; // [num_dwi_ · width] lanes std::log has to decide
};

} // namespace kub::dti
