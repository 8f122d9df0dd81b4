// Voxel statistics of a mask and the diffusion profile display with its "Show if" filter.

#include "dti/statistics.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/console.h"

namespace {

// Running range and moments of one quantity, in float64.
struct Moments {
  // All zero until the first add, so min and max mean nothing before it.
  double min = 0, max = 0, sum = 0, sum_sq = 0;

  // first must be true for exactly the first value. Otherwise the initial 0 would take part in the
  // range, and the values 5 and 7 would report a minimum of 0.
  void add(double v, bool first) {
    if (first) {
      min = max = v;
    } else if (v > max) {
      max = v;
    } else if (v < min) {
      min = v;
    }
    sum += v;
    sum_sq += v * v;
  }
  // Population statistics; the variance is clamped at 0 so that equal values never give a NaN deviation.
  void finish(double inv_n, double* out_min, double* out_max, double* out_mean, double* out_stdev) const {
    // Works from the two sums alone, so no values need to be kept. For 2 and 4 with inv_n = 0.5,
    // the mean is 3 and the variance is 0.5 * 20 - 9 = 1. Rounding can push the difference
    // slightly below 0 when the values are nearly equal.
    const double mean = sum * inv_n;
    const double var = inv_n * sum_sq - mean * mean;
    *out_min = min;
    *out_max = max;
    *out_mean = mean;
    *out_stdev = var > 0.0 ? std::sqrt(var) : 0.0;
  }
};

// Reads the volume's matrix size without a null test, so dti_usable has to succeed first.
bool mask_fits(const KubRawVolumeData* mask, const KubRawVolumeData* volume) {
  if (!mask || !mask->matrix_size || mask->matrix_size->c < 1 || mask->voxel_unit[0] != KUB_VOXEL_UNIT_UINT8)
    return false;
  const KubIntSize4D* m = mask->matrix_size;
  const KubIntSize4D* v = volume->matrix_size;
  return m->x == v->x && m->y == v->y && m->z == v->z;
}

bool dti_usable(const KubDtiData* dti_data) {
  return dti_data && dti_data->ready == 1 && dti_data->volume && dti_data->volume->matrix_size;
}

} // namespace

// Fits a tensor at each mask voxel of value 1 and gathers six quantities over the valid ones. The
// voxel count and summary string arguments are ignored; the text comes from
// compose_tensor_statistics_summary. The result is allocated here and passes to the caller, while
// nullptr means that no statistics were made.
KubDiffusionTensorStatistics* KUBdti_GetDiffusionTensorStatistics(KubDtiData* dti_data,
                                                                  KubRawVolumeData* voxel_location_volume,
                                                                  int32_t /*nVoxels*/,
                                                                  char* /*summary_string*/) {
  if (!dti_usable(dti_data)) {
    kub_console("DTI data NOT ready\n");
    return nullptr;
  }
  if (!mask_fits(voxel_location_volume, dti_data->volume)) {
    kub::report(kub::Level::error, "Err: voxel location volume does not match the DTI volume\n");
    return nullptr;
  }
  kub::DiffusionTensorPtr dt{KUBdti_NewDiffusionTensorData(dti_data->num_DTI_channels, dti_data->num_So_channels)};
  // Zeroed memory matters: both counters are incremented from it, and the ranges and means stay 0
  // when no voxel is valid.
  auto* stats = static_cast<KubDiffusionTensorStatistics*>(std::calloc(1, sizeof(KubDiffusionTensorStatistics)));
  // Either allocation may have failed alone. Freeing a null stats does nothing, and dt releases
  // itself.
  if (!dt || !stats) {
    std::free(stats);
    kub_console("insufficient memory\n");
    return nullptr;
  }
  Moments so, fa, adc, l1, l2, l3;
  const KubIntSize4D* size = voxel_location_volume->matrix_size;
  const uint8_t* mask = kub_channel<uint8_t>(voxel_location_volume, 0);
  size_t index = 0;
  for (int32_t z = 0; z < size->z; ++z) {
    for (int32_t y = 0; y < size->y; ++y) {
      for (int32_t x = 0; x < size->x; ++x, ++index) {
        if (mask[index] != 1)
          continue;
        ++stats->num_tensors;
        const KubIntVector3D pos{x, y, z};
        KUBdti_CalcAndDiagnalizeDiffusionTensorAtVoxel(dti_data, dt.get(), &pos);
        // An invalid tensor is already in num_tensors but adds nothing to the moments, so the two
        // counters differ by the number of invalid voxels.
        if (KUBdti_CheckDiffusionTensorIsValid(dt.get()) != 1)
          continue;
        // Taken once, before the counter rises at the end of the block, so all six quantities
        // start their range at the same voxel.
        const bool first = stats->num_valid_tensors == 0;
        so.add(KUBdti_GetSo(dt.get()), first);
        fa.add(KUBdti_GetFA(dt.get()), first);
        adc.add(KUBdti_GetADC(dt.get()), first);
        l1.add(KUBdti_GetLambda1(dt.get()), first);
        l2.add(KUBdti_GetLambda2(dt.get()), first);
        l3.add(KUBdti_GetLambda3(dt.get()), first);
        ++stats->num_valid_tensors;
      }
    }
    // the percentage of this slice's start, so the last line never reads 100
    kub_console("\rComputation %d%% completed ...",
                static_cast<int>(static_cast<float>(z) / static_cast<float>(size->z) * 100.0f));
  }
  kub_console("\rDone.                             \n");
  // Keeps the reciprocal from dividing by zero.
  if (stats->num_valid_tensors > 0) {
    const double inv_n = 1.0 / stats->num_valid_tensors;
    KubDiffusionTensorStatistics* s = stats;
    so.finish(inv_n, &s->So_min, &s->So_max, &s->So_mean, &s->So_stdev);
    fa.finish(inv_n, &s->FA_min, &s->FA_max, &s->FA_mean, &s->FA_stdev);
    adc.finish(inv_n, &s->ADC_min, &s->ADC_max, &s->ADC_mean, &s->ADC_stdev);
    l1.finish(inv_n, &s->L1_min, &s->L1_max, &s->L1_mean, &s->L1_stdev);
    l2.finish(inv_n, &s->L2_min, &s->L2_max, &s->L2_mean, &s->L2_stdev);
    l3.finish(inv_n, &s->L3_min, &s->L3_max, &s->L3_mean, &s->L3_stdev);
  }
  return stats;
}

// Returns the number of characters written without the terminator. Text that does not fit is cut
// off, and it is terminated whenever capacity is above 0.
size_t compose_tensor_statistics_summary(const KubDiffusionTensorStatistics* stats, char* text, size_t capacity) {
  if (!text || capacity == 0)
    return 0;
  text[0] = '\0';
  if (!stats)
    return 0;
  size_t used = 0;
  // snprintf returns the length the full text would have had, so used is capped at capacity - 1.
  // With capacity 16, "Tensors: 12\n" uses 12; the next line is cut to "Val", used becomes 15, and
  // later calls return at once.
  auto append = [&](const char* fmt, auto... args) {
    if (used + 1 >= capacity)
      return;
    const int n = std::snprintf(text + used, capacity - used, fmt, args...);
    if (n > 0)
      used += static_cast<size_t>(n) < capacity - used ? static_cast<size_t>(n) : capacity - used - 1;
  };
  append("Tensors: %d\n", stats->num_tensors);
  append("Valid Tensors: %d\n", stats->num_valid_tensors);
  if (stats->num_valid_tensors == 0) {
    append("%s", "No valid voxels.\n");
    return used;
  }
  const KubDiffusionTensorStatistics* s = stats;
  append("%s", "Statistics: min. - max. (mean/stdev.)\n");
  append("  So: %3.2f - %3.2f (%3.2f/%3.2f)\n", s->So_min, s->So_max, s->So_mean, s->So_stdev);
  append("  FA:  %3.2f - %3.2f (%3.2f/%3.2f)\n", s->FA_min, s->FA_max, s->FA_mean, s->FA_stdev);
  // Scaled by 1000 because two decimals would hide small values: 0.0007 would print as 0.00 but
  // appears as 0.70. The eigenvalues below are scaled likewise.
  append("  ADC(x1k): %3.2f - %3.2f (%3.2f/%3.2f)\n",
         s->ADC_min * 1000,
         s->ADC_max * 1000,
         s->ADC_mean * 1000,
         s->ADC_stdev * 1000);
  append("  L1(x1k):    %3.2f - %3.2f (%3.2f/%3.2f)\n",
         s->L1_min * 1000,
         s->L1_max * 1000,
         s->L1_mean * 1000,
         s->L1_stdev * 1000);
  append("  L2(x1k):    %3.2f - %3.2f (%3.2f/%3.2f)\n",
         s->L2_min * 1000,
         s->L2_max * 1000,
         s->L2_mean * 1000,
         s->L2_stdev * 1000);
  append("  L3(x1k):    %3.2f - %3.2f (%3.2f/%3.2f)\n",
         s->L3_min * 1000,
         s->L3_max * 1000,
         s->L3_mean * 1000,
         s->L3_stdev * 1000);
  return used;
}

// Fits a tensor at each symbol position, passes those within the limits to the callback, and
// summarises what was shown. Without a callback or a context it returns before touching
// summary_string.
void KUBdti_DiffusionProfileDisplay(KubDtiData* dti_data,
                                    KubDifProfContext* dp_context,
                                    KubAddProfileGraphicsFunc add_graphics_func,
                                    char* summary_string) {
  if (!dti_usable(dti_data)) {
    kub_console("DTI data NOT ready\n");
    return;
  }
  kub::DiffusionTensorPtr dt{KUBdti_NewDiffusionTensorData(dti_data->num_DTI_channels, dti_data->num_So_channels)};
  if (!dt) {
    kub_console("insufficient memory\n");
    return;
  }
  if (!add_graphics_func) {
    kub_console("Func ptr for graphics NULL\n");
    return;
  }
  if (!dp_context)
    return;
  const KubDiffusionTensorLimits& lim = dp_context->limits;
  // A filter works only when both its flags are 1; with just one set, that quantity is not limited
  // at all.
  const bool use_fa = lim.use_FA_min == 1 && lim.use_FA_max == 1;
  const bool use_adc = lim.use_ADC_min == 1 && lim.use_ADC_max == 1;
  const bool use_so = lim.use_So_min == 1 && lim.use_So_max == 1;
  // Without a position array the loop is skipped, but the summary still uses the context's own
  // count, for example 0/5.
  const int32_t num_symbols = dp_context->symbol_positions ? dp_context->num_symbols : 0;
  int32_t displayed = 0;
  float sum_fa = 0.0f;
  float sum_adc = 0.0f;
  for (int32_t i = 0; i < num_symbols; ++i) {
    KubVector3D* p = &dp_context->symbol_positions[i];
    // A fit that returns 0 drops the symbol before any filter; it still counts in the total, so it
    // lowers the percentage.
    if (KUBdti_CalcAndDiagnalizeDiffusionTensor(dti_data, dt.get(), p) == 0)
      continue;
    const float fa = KUBdti_GetFA(dt.get());
    const float adc = KUBdti_GetADC(dt.get());
    const float so = KUBdti_GetSo(dt.get());
    // comparisons are false for NaN, so a NaN value passes
    if (use_fa && (fa < lim.FA_min || fa > lim.FA_max))
      continue;
    if (use_adc && (adc < lim.ADC_min || adc > lim.ADC_max))
      continue;
    if (use_so && (so < lim.So_min || so > lim.So_max))
      continue;
    // The callback gets the shared dt, which the next symbol overwrites, so the tensor's values
    // hold only during the call. The position points into the context's own array.
    add_graphics_func(p, dt.get());
    sum_fa += fa;
    sum_adc += adc;
    ++displayed;
  }
  float mean_fa = 0.0f;
  float mean_adc = 0.0f;
  // The means cover displayed symbols only and stay 0 when there are none. The percentage below
  // drops its fraction, so 2 of 3 gives 66.
  if (displayed > 0) {
    mean_fa = sum_fa * (1.0f / static_cast<float>(displayed));
    mean_adc = sum_adc * (1.0f / static_cast<float>(displayed));
  }
  // no symbols: 0%, the ratio being undefined
  const int percent = dp_context->num_symbols > 0
                          ? static_cast<int>(static_cast<float>(displayed) /
                                             static_cast<float>(dp_context->num_symbols) * 100.0f)
                          : 0;
  // The destination comes without a size, so the caller must provide room for up to 256 bytes.
  // Composing in a local buffer first bounds the copy to that and ensures its terminator.
  if (summary_string) {
    char text[256];
    std::snprintf(text,
                  sizeof text,
                  "Symbols: %d/%d (%d%% displayed)\n    mean FA: %3.4f\n    mean ADC(x1k): %4.4f",
                  displayed,
                  dp_context->num_symbols,
                  percent,
                  static_cast<double>(mean_fa),
                  static_cast<double>(mean_adc * 1000.0f));
    std::memcpy(summary_string, text, std::strlen(text) + 1);
  }
}
