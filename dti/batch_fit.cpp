// Batch tensor fits for the maps and the tracking workers: the logarithms of a batch of signal
// ratios (ln signal from a table plus ln 1/So, or a four-lane double logarithm, each with an exact
// std::log fallback), and the pseudo-inverse products with one running sum per voxel and component,
// in the order of the one-voxel fit.

#include "dti/batch_fit.h"

#include "volume/raw_volume.h"

#include <atomic>
#include <cmath>
#include <cstring>

// On x86-64 the two kernels are built twice, for AVX2 and for the baseline, and picked at run time.
// Neither may contract into fused multiply-adds: AVX2 does not enable FMA here.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KUB_AVX2_KERNELS 1
#define KUB_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define KUB_AVX2_KERNELS 0
#define KUB_TARGET_AVX2
#endif

// Every helper taking or returning a vector is always inlined (at every optimisation level), so no
// vector crosses a call between code built for different instruction sets.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kub::dti {
namespace {

using d4 = double __attribute__((vector_size(32)));
using u4 = uint64_t __attribute__((vector_size(32)));
using i4 = int64_t __attribute__((vector_size(32)));
using f4 = float __attribute__((vector_size(16)));

template <class To, class From> __attribute__((always_inline)) inline To bits_as(const From& v) {
  static_assert(sizeof(To) == sizeof(From));
  To t;
  std::memcpy(&t, &v, sizeof t);
  return t;
}
template <class V, class T> __attribute__((always_inline)) inline V load(const T* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V, class T> __attribute__((always_inline)) inline void store(T* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// Natural logarithm of four positive normal doubles (reduction to [√2/2, √2), then
// log(1+f) = 2·atanh(f/(2+f)) with a degree-14 odd series), within about one unit in the last place.
__attribute__((always_inline)) inline d4 log4(d4 x) {
  constexpr double ln2_hi = 6.93147180369123816490e-01; // ln 2 with its last 32 bits zero
  constexpr double ln2_lo = 1.90821492927058770002e-10; // ln 2 − ln2_hi
  constexpr double c1 = 6.666666666666735130e-01, c2 = 3.999999999940941908e-01, c3 = 2.857142874366239149e-01,
                   c4 = 2.222219843214978396e-01, c5 = 1.818357216161805012e-01, c6 = 1.531383769920937332e-01,
                   c7 = 1.479819860511658591e-01;
  const u4 ux = bits_as<u4>(x);
  const u4 high = ux >> 32;
  const u4 mant = high & 0x000fffffu;
  // Mantissas above √2 move to the next binade down so that the reduced argument stays near 1.
  const u4 over = (mant + 0x95f64u) & 0x100000u;
  const u4 reduced = ((mant | (over ^ 0x3ff00000u)) << 32) | (ux & 0xffffffffu);
  const i4 k = bits_as<i4>(high >> 20) - 1023 + bits_as<i4>(over >> 20);
  // |k| < 2^51: k + 1.5·2^52 as the bits of a double, minus 1.5·2^52, is k exactly.
  const d4 dk = bits_as<d4>(k + 0x4338000000000000LL) - 6755399441055744.0;

  const d4 f = bits_as<d4>(reduced) - 1.0;
  const d4 s = f / (2.0 + f);
  const d4 z = s * s;
  const d4 w = z * z;
  const d4 t1 = w * (c2 + w * (c4 + w * c6));
  const d4 t2 = z * (c1 + w * (c3 + w * (c5 + w * c7)));
  const d4 r = t2 + t1;
  const d4 hfsq = 0.5 * f * f;
  const d4 near_sqrt2 = dk * ln2_hi - ((hfsq - (s * (hfsq + r) + dk * ln2_lo)) - f);
  const d4 elsewhere = dk * ln2_hi - ((s * (f - r) - dk * ln2_lo) - f);
  const i4 use_first = (bits_as<i4>(mant) >= 0x6147a) & (bits_as<i4>(mant) <= 0x6b851);
  return bits_as<d4>((bits_as<i4>(near_sqrt2) & use_first) | (bits_as<i4>(elsewhere) & ~use_first));
}

using i4s = int32_t __attribute__((vector_size(16)));

// Four lanes of log_lanes.
__attribute__((always_inline)) inline void log_four(const double* p, float* o, int32_t* u) {
  const d4 v = load<d4>(p);
  // Positive, normal and finite: the bits minus the smallest normal's stay below the finite span.
  const i4 above_min = bits_as<i4>(bits_as<u4>(v) - 0x0010000000000000ULL);
  const i4 normal = (above_min >= 0) & (above_min < 0x7fe0000000000000LL);
  const d4 y = log4(v);
  // 2^-44 of |y| is far more than the error of log4 and of std::log together: when both ends round
  // to the same float, std::log's result rounds to it too.
  const d4 eps = bits_as<d4>(bits_as<u4>(y) & 0x7fffffffffffffffULL) * 0x1p-44;
  const f4 lo = __builtin_convertvector(y - eps, f4);
  const f4 hi = __builtin_convertvector(y + eps, f4);
  store(o, lo);
  const i4s same = bits_as<i4s>(lo) == bits_as<i4s>(hi);
  store(u, ~same | ~__builtin_convertvector(normal, i4s));
}

// Eight lanes at a time (n a multiple of 8): out = the float of the lane's logarithm where that float
// is certain; undecided[i] != 0 where it is not (the caller asks std::log).
__attribute__((always_inline)) inline void
log_lanes_body(const double* __restrict x, float* __restrict out, int32_t* __restrict undecided, int32_t n) {
  for (int32_t i = 0; i < n; i += 8) {
    log_four(x + i, out + i, undecided + i);
    log_four(x + i + 4, out + i + 4, undecided + i + 4);
  }
}
void log_lanes_base(const double* x, float* out, int32_t* undecided, int32_t n) {
  log_lanes_body(x, out, undecided, n);
}
KUB_TARGET_AVX2 void log_lanes_avx2(const double* x, float* out, int32_t* undecided, int32_t n) {
  log_lanes_body(x, out, undecided, n);
}

// out[j·stride + v] = Σ_k pinv[6k + j] · adc[k·stride + v] for v < lanes (a multiple of 8), each term
// in double and the running sum rounded to float after every term, k ascending.
__attribute__((always_inline)) inline void
solve_lanes_body(const float* adc, int32_t stride, const float* pinv, int32_t num_dwi, int32_t lanes, float* out) {
  for (int32_t g = 0; g < lanes; g += 8) {
    f4 acc[6][2] = {};
    for (int32_t k = 0; k < num_dwi; ++k) {
      const float* a = adc + static_cast<int64_t>(k) * stride + g;
      const d4 a0 = __builtin_convertvector(load<f4>(a), d4);
      const d4 a1 = __builtin_convertvector(load<f4>(a + 4), d4);
      const float* w = pinv + 6 * k;
      for (int j = 0; j < 6; ++j) {
        const double wj = w[j];
        acc[j][0] = __builtin_convertvector(__builtin_convertvector(acc[j][0], d4) + wj * a0, f4);
        acc[j][1] = __builtin_convertvector(__builtin_convertvector(acc[j][1], d4) + wj * a1, f4);
      }
    }
    for (int j = 0; j < 6; ++j) {
      store(out + static_cast<int64_t>(j) * stride + g, acc[j][0]);
      store(out + static_cast<int64_t>(j) * stride + g + 4, acc[j][1]);
    }
  }
}

void solve_lanes_base(const float* adc, int32_t stride, const float* pinv, int32_t num_dwi, int32_t lanes, float* out) {
  solve_lanes_body(adc, stride, pinv, num_dwi, lanes, out);
}
KUB_TARGET_AVX2 void
solve_lanes_avx2(const float* adc, int32_t stride, const float* pinv, int32_t num_dwi, int32_t lanes, float* out) {
  solve_lanes_body(adc, stride, pinv, num_dwi, lanes, out);
}

// ln v for every positive 16-bit signal, v = 1 .. 32767 (entry 0 unused).
const double* log_of_signal_table() {
  static const std::vector<double> table = [] {
    std::vector<double> t(32768, 0.0);
    for (int32_t v = 1; v < 32768; ++v)
      t[static_cast<size_t>(v)] = std::log(static_cast<double>(v));
    return t;
  }();
  return table.data();
}

// out[v] = the float of ln(signal[v] · r[v]) as ln signal + ln r (log_r[v]), for v < n (a multiple of 8),
// where that float is certain; undecided[v] != 0 where it is not (a signal not above 0, a non-finite
// ln r, or a sum too near a float rounding boundary). Each of the two logarithms, their sum and the
// product it stands for are within 2^-53 of their size, so 2^-44 of the sizes together bounds the
// distance between the sum and std::log of the product by a wide margin.
__attribute__((always_inline)) inline void log_ratio_lanes_body(const int16_t* __restrict signal,
                                                                const double* __restrict log_r,
                                                                const double* __restrict table,
                                                                float* __restrict out,
                                                                int32_t* __restrict undecided,
                                                                int32_t n) {
  for (int32_t v = 0; v < n; ++v) {
    const int32_t s = signal[v] > 0 ? signal[v] : 1;
    const double t = table[s];
    const double l = log_r[v];
    const double y = t + l;
    const double eps = (std::fabs(t) + std::fabs(l) + std::fabs(y) + 1.0) * 0x1p-44;
    const float lo = static_cast<float>(y - eps);
    const float hi = static_cast<float>(y + eps);
    out[v] = lo;
    // A NaN or infinite ln r makes lo and hi unequal or non-finite; both end up undecided.
    undecided[v] = !(lo == hi) | (signal[v] <= 0) | !(std::fabs(l) < 1e300);
  }
}
void log_ratio_lanes_base(
    const int16_t* signal, const double* log_r, const double* table, float* out, int32_t* undecided, int32_t n) {
  log_ratio_lanes_body(signal, log_r, table, out, undecided, n);
}
KUB_TARGET_AVX2 void log_ratio_lanes_avx2(
    const int16_t* signal, const double* log_r, const double* table, float* out, int32_t* undecided, int32_t n) {
  log_ratio_lanes_body(signal, log_r, table, out, undecided, n);
}

bool cpu_has_avx2() {
#if KUB_AVX2_KERNELS
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

std::atomic<bool> g_use_avx2{cpu_has_avx2()};

void log_lanes(const double* x, float* out, int32_t* undecided, int32_t n) {
  if (g_use_avx2.load(std::memory_order_relaxed))
    log_lanes_avx2(x, out, undecided, n);
  else
    log_lanes_base(x, out, undecided, n);
}

void log_ratio_lanes(const int16_t* signal, const double* log_r, float* out, int32_t* undecided, int32_t n) {
  const double* table = log_of_signal_table();
  if (g_use_avx2.load(std::memory_order_relaxed))
    log_ratio_lanes_avx2(signal, log_r, table, out, undecided, n);
  else
    log_ratio_lanes_base(signal, log_r, table, out, undecided, n);
}

void solve_lanes(const float* adc, int32_t stride, const float* pinv, int32_t num_dwi, int32_t lanes, float* out) {
  if (g_use_avx2.load(std::memory_order_relaxed))
    solve_lanes_avx2(adc, stride, pinv, num_dwi, lanes, out);
  else
    solve_lanes_base(adc, stride, pinv, num_dwi, lanes, out);
}

} // namespace

bool use_wide_vector_kernels(bool wanted) {
  const bool on = wanted && cpu_has_avx2();
  g_use_avx2.store(on, std::memory_order_relaxed);
  return on;
}

void log_to_float(const double* x, float* out, int32_t n) {
  constexpr int32_t chunk = 256;
  int32_t undecided[chunk];
  for (int32_t at = 0; at < n; at += chunk) {
    const int32_t m = n - at < chunk ? n - at : chunk;
    const int32_t whole = m & ~7;
    log_lanes(x + at, out + at, undecided, whole);
    if (whole < m) { // the last few lanes, padded with ones
      double xs[8] = {1, 1, 1, 1, 1, 1, 1, 1};
      float ys[8];
      std::memcpy(xs, x + at + whole, sizeof(double) * static_cast<size_t>(m - whole));
      log_lanes(xs, ys, undecided + whole, 8);
      std::memcpy(out + at + whole, ys, sizeof(float) * static_cast<size_t>(m - whole));
    }
    for (int32_t i = 0; i < m; ++i)
      if (undecided[i])
        out[at + i] = static_cast<float>(std::log(x[at + i]));
  }
}

void log_ratios_to_float(const int16_t* signal, const double* r, float* out, int32_t n) {
  constexpr int32_t chunk = 64;
  int16_t s[chunk];
  double log_r[chunk];
  int32_t undecided[chunk];
  for (int32_t at = 0; at < n; at += chunk) {
    const int32_t m = n - at < chunk ? n - at : chunk;
    const int32_t lanes = (m + 7) & ~7;
    for (int32_t i = 0; i < lanes; ++i) {
      s[i] = i < m ? signal[at + i] : int16_t{1};
      log_r[i] = i < m ? std::log(r[at + i]) : 0.0;
    }
    float ys[chunk];
    log_ratio_lanes(s, log_r, ys, undecided, lanes);
    for (int32_t i = 0; i < m; ++i)
      out[at + i] = undecided[i] ? static_cast<float>(std::log(static_cast<double>(s[i]) * r[at + i])) : ys[i];
  }
}

int32_t VoxelBatchFitter::bind(const KubDtiData* dti_data, const KubDtiPseudoInverse* pinv) {
  pinv_ = nullptr;
  if (!dti_data || !pinv || !KUBdti_CheckPseudoInverseMatchesSetting(pinv, dti_data))
    return 0;
  const KubRawVolumeData* v = dti_data->volume;
  const int32_t s = dti_data->num_So_channels;
  if (!v || !v->matrix_size || !v->data || s < 1 || dti_data->num_DTI_channels > v->matrix_size->c ||
      dti_data->num_DTI_channels - s != pinv->num_DWI)
    return 0;
  num_so_ = s;
  num_dwi_ = pinv->num_DWI;
  for (int32_t c = 0; c < s; ++c)
    so_channels_[c] = static_cast<const int16_t*>(v->data[c]);
  for (int32_t k = 0; k < num_dwi_; ++k) {
    dwi_channels_[k] = static_cast<const int16_t*>(v->data[s + k]);
    b_[k] = dti_data->b_values[s + k];
  }
  pinv_ = pinv->pinv;
  samples_.assign(static_cast<size_t>(num_dwi_) * width, 1);
  log_of_signal_table(); // built once, before any worker needs it
  adc_.assign(static_cast<size_t>(num_dwi_) * width + 6 * width, 0.0f);
  undecided_.assign(static_cast<size_t>(num_dwi_) * width, 0);
  return 1;
}

void VoxelBatchFitter::fit(const int64_t* index, int32_t n, float (*components)[6], float* So) {
  if (!pinv_ || n < 1)
    return;
  if (n > width)
    n = width;
  for (int32_t v = 0; v < n; ++v) {
    float sum = 0.0f;
    for (int32_t c = 0; c < num_so_; ++c)
      sum += static_cast<float>(so_channels_[c][index[v]]);
    So[v] = sum / static_cast<float>(num_so_);
  }
  int16_t* samples = samples_.data();
  for (int32_t k = 0; k < num_dwi_; ++k) {
    const int16_t* ch = dwi_channels_[k];
    int16_t* row = samples + static_cast<int64_t>(k) * width;
    for (int32_t v = 0; v < n; ++v)
      row[v] = ch[index[v]];
  }
  solve_samples(n, So, components);
}

void VoxelBatchFitter::fit_samples(const int16_t* const* values, int32_t n, float (*components)[6], float* So) {
  if (!pinv_ || n < 1)
    return;
  if (n > width)
    n = width;
  for (int32_t v = 0; v < n; ++v) {
    const int16_t* s = values[v];
    float sum = 0.0f;
    for (int32_t c = 0; c < num_so_; ++c)
      sum += static_cast<float>(s[c]);
    So[v] = sum / static_cast<float>(num_so_);
  }
  int16_t* samples = samples_.data();
  for (int32_t k = 0; k < num_dwi_; ++k) {
    int16_t* row = samples + static_cast<int64_t>(k) * width;
    const int32_t ch = num_so_ + k;
    for (int32_t v = 0; v < n; ++v)
      row[v] = values[v][ch];
  }
  solve_samples(n, So, components);
}

void VoxelBatchFitter::solve_samples(int32_t n, const float* So, float (*components)[6]) {
  const int32_t lanes = (n + 7) & ~7;
  // The one-voxel fit takes ln(signal · r) with r = 1/So in double; here ln signal comes from a table
  // and ln r once per voxel, and a lane the sum cannot settle takes the one-voxel expression.
  double r[width], log_r[width];
  for (int32_t v = 0; v < n; ++v) {
    r[v] = 1.0 / static_cast<double>(So[v]);
    log_r[v] = std::log(r[v]);
  }
  for (int32_t v = n; v < lanes; ++v)
    r[v] = log_r[v] = 0.0;
  int16_t* samples = samples_.data();
  float* adc = adc_.data();
  int32_t* undecided = undecided_.data();
  for (int32_t k = 0; k < num_dwi_; ++k) {
    const int64_t at = static_cast<int64_t>(k) * width;
    int16_t* s = samples + at;
    for (int32_t v = n; v < lanes; ++v)
      s[v] = 1;
    float* row = adc + at;
    log_ratio_lanes(s, log_r, row, undecided + at, lanes);
    for (int32_t v = 0; v < n; ++v)
      if (undecided[at + v])
        row[v] = static_cast<float>(std::log(static_cast<double>(s[v]) * r[v]));
    const float b = b_[k];
    for (int32_t v = 0; v < lanes; ++v)
      row[v] = -row[v] / b;
  }
  float* out = adc + static_cast<int64_t>(num_dwi_) * width;
  solve_lanes(adc, width, pinv_, num_dwi_, lanes, out);
  for (int32_t v = 0; v < n; ++v)
    for (int j = 0; j < 6; ++j)
      components[v][j] = out[j * width + v];
}

} // namespace kub::dti
