// Fiber tracking rules: pre-checks, stop rules, direction rules and the stepping loop of one half-line,
// plus the per-thread sampler that fits the tensor at a real position in one pass over the eight
// neighbours with the shared pseudo-inverse (bit-identical to the per-channel fit of dti/tensor.h).

#include "dti/tracking.h"

#include "dti/batch_fit.h"
#include "dti/dti_data.h"
#include "dti/fiber_tracking.h"
#include "dti/tensor.h"
#include "base/console.h"
#include "base/parallel_run.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// ---- pre-checks ----

int32_t check_if_within_volume(const KubVector3D* position, const KubRawVolumeData* volume) {
  // A null position, a null volume or a volume without a size counts as outside, so callers reject
  // such input through the same nonzero result as a position beyond the faces.
  if (!position || !volume || !volume->matrix_size)
    return 1;
  // trunc(v) >= 0 exactly when v > -1, and trunc(v) < n exactly when v < n; NaN is outside.
  const auto outside = [](float v, int32_t n) {
    // The widening to double is exact, so the face tests do not round. With n = 64, -0.5 and 63.9
    // are inside while -1.0 and 64.0 are outside. Positions in the outer rims (-1, 0) and (n - 1,
    // n) pass here and are clamped to the face by axis_cell.
    const double d = v;
    return !(d > -1.0 && d < static_cast<double>(n));
  };
  const KubIntSize4D* s = volume->matrix_size;
  return (outside(position->x, s->x) || outside(position->y, s->y) || outside(position->z, s->z)) ? 1 : 0;
}

// The comparison is strict, so a signal equal to the limit passes; an int16 converts to float
// without loss.
int32_t check_if_stop_by_So_min(int16_t So, const KubDiffusionTensorLimits* dt_limits) {
  return static_cast<float>(So) < dt_limits->So_min ? 1 : 0;
}

int32_t check_if_stop_by_So_max(int16_t So, const KubDiffusionTensorLimits* dt_limits) {
  return static_cast<float>(So) > dt_limits->So_max ? 1 : 0;
}

namespace {

// Each b=0 limit counts only while its flag is set. This is the single test for the signal, shared
// by the pre-check, the seed checks and both stepping loops, so seeds and steps obey the same
// limits.
int32_t so_violates_limits(int16_t So, const KubDiffusionTensorLimits* lim) {
  if (lim->use_So_min && check_if_stop_by_So_min(So, lim))
    return 1;
  if (lim->use_So_max && check_if_stop_by_So_max(So, lim))
    return 1;
  return 0;
}

} // namespace

int32_t
precheck_by_So(const KubVector3D* position, const KubRawVolumeData* volume, const KubDiffusionTensorLimits* dt_limits) {
  // With both limits off the answer is known before the volume is looked at, so even an unusable
  // volume passes here.
  if (!dt_limits->use_So_min && !dt_limits->use_So_max)
    return 0;
  kub::tracking::TensorSampler sampler;
  if (!sampler.bind_channel0(volume))
    return 1; // nothing to sample: treat as failing the b=0 limits
  // locate() must come before sample(), which reads the weights and offsets it leaves behind. It
  // clamps to the faces, so this function does no range check of its own; precheck_by_pos_and_So
  // adds one.
  sampler.locate(*position);
  return so_violates_limits(sampler.sample(0), dt_limits);
}

int32_t precheck_by_pos_and_So(const KubVector3D* position,
                               const KubRawVolumeData* volume,
                               const KubDiffusionTensorLimits* dt_limits) {
  // The range test runs first because the sampler would quietly clamp an outside position and
  // return the signal of the nearest face.
  if (check_if_within_volume(position, volume))
    return 1;
  return precheck_by_So(position, volume, dt_limits) ? 1 : 0;
}

// ---- stop rules ----

int32_t check_if_stop_by_FA_min(KubDiffusionTensorData* DTdata, const KubDiffusionTensorLimits* dt_limits) {
  // Strict comparison: a tensor exactly at FA_min goes on, and a NaN value compares false and does
  // not stop the line.
  return KUBdti_GetFA(DTdata) < dt_limits->FA_min ? 1 : 0;
}

int32_t check_if_stop_by_ADC_max(KubDiffusionTensorData* DTdata, const KubDiffusionTensorLimits* dt_limits) {
  return KUBdti_GetADC(DTdata) > dt_limits->ADC_max ? 1 : 0;
}

int32_t check_if_stop_by_Angle_max(KubDiffusionTensorData* DTdata, const KubDiffusionTensorLimits* dt_limits) {
  return DTdata->direction_cosine < dt_limits->cos_Angle_max ? 1 : 0;
}

int32_t check_if_stop_by_none(KubDiffusionTensorData*, const KubDiffusionTensorLimits*) { return 0; }

// Tests the limits that need a fitted tensor. The b=0 limits are absent because the stepping loops
// check them on the sampled signal before the fit.
int32_t check_if_stop_by_values(KubDiffusionTensorData* DTdata, const KubDiffusionTensorLimits* dt_limits) {
  if (dt_limits->use_FA_min && check_if_stop_by_FA_min(DTdata, dt_limits))
    return 1;
  if (dt_limits->use_ADC_max && check_if_stop_by_ADC_max(DTdata, dt_limits))
    return 1;
  if (dt_limits->use_Angle_max && check_if_stop_by_Angle_max(DTdata, dt_limits))
    return 1;
  return 0;
}

// ---- direction rules ----

void get_tracking_direction_by_e1(KubDiffusionTensorData* DTdata,
                                  float prev_dir_X,
                                  float prev_dir_Y,
                                  float prev_dir_Z,
                                  float* dir_X,
                                  float* dir_Y,
                                  float* dir_Z) {
  // The eigenvector array is indexed from 1: the first index is the axis and the second the
  // eigenvector. Column 3 belongs to eigenvalues[3], which the line buffers store as λ1.
  float ex = DTdata->eigenvectors[1][3];
  float ey = DTdata->eigenvectors[2][3];
  float ez = DTdata->eigenvectors[3][3];
  const float c = ex * prev_dir_X + ey * prev_dir_Y + ez * prev_dir_Z;
  DTdata->direction_cosine = c;
  // An eigenvector has no sign of its own, so it is turned to the side of the previous step;
  // otherwise the line could run back on itself. With e1 = (1, 0, 0) and a previous direction
  // (-0.8, 0.6, 0), c is -0.8, the step becomes (-1, 0, 0) and the recorded cosine 0.8.
  if (c < 0.0f) { // c == 0 keeps the sign
    ex = -ex;
    ey = -ey;
    ez = -ez;
    DTdata->direction_cosine = -c;
  }
  *dir_X = ex;
  *dir_Y = ey;
  *dir_Z = ez;
}

void get_tracking_direction_by_anisotropic_composition(KubDiffusionTensorData* DTdata,
                                                       float prev_dir_X,
                                                       float prev_dir_Y,
                                                       float prev_dir_Z,
                                                       float* dir_X,
                                                       float* dir_Y,
                                                       float* dir_Z) {
  // The other two eigenvalues are used below as ratios to this one, so a zero or non-finite value
  // has to be caught before the division.
  const float l1 = DTdata->eigenvalues[3];
  if (l1 == 0.0f || !std::isfinite(l1)) { // ratios undefined: plain e1
    get_tracking_direction_by_e1(DTdata, prev_dir_X, prev_dir_Y, prev_dir_Z, dir_X, dir_Y, dir_Z);
    return;
  }
  const float inv = 1.0f / l1;
  const float r3 = DTdata->eigenvalues[1] * inv;
  const float r2 = DTdata->eigenvalues[2] * inv;
  // The exponent falls linearly from 51 at r2 = 0.2 to 1 at r2 = 0.8, and is constant outside. At
  // r2 = 0.5 it is 51 - 0.3 · 83.33 = 26, giving e2 a weight near 1.5e-8, so the step is
  // practically e1; at r2 = 0.9 the weight is 0.9 and e2 counts fully.
  double p;
  if (static_cast<double>(r2) > 0.8) {
    p = 1.0;
  } else if (static_cast<double>(r2) < 0.2) {
    p = 51.0;
  } else {
    constexpr float k = 250.0f / 3.0f; // 83.33332824707031
    p = 51.0f - (r2 - 0.2f) * k;
  }
  const KubVector3D prev{prev_dir_X, prev_dir_Y, prev_dir_Z};
  KubVector3D v[4];
  float c[4];
  for (int i = 1; i <= 3; ++i) { // e3, e2, e1
    v[i] = KubVector3D{DTdata->eigenvectors[1][i], DTdata->eigenvectors[2][i], DTdata->eigenvectors[3][i]};
    c[i] = KUB_InnerProduct3D(&v[i], &prev);
    // All three eigenvectors are brought to the side of the previous direction so that their
    // contributions do not cancel. A zero cosine flips too, which does not matter because the
    // cosine is also the vector's factor in the sum.
    if (c[i] <= 0.0f) {
      v[i] = KubVector3D{-v[i].x, -v[i].y, -v[i].z};
      c[i] = -c[i];
    }
    KUB_NormalizeVector3D(&v[i]);
  }
  const auto w2 = static_cast<float>(std::pow(static_cast<double>(r2), p));
  const auto w3 = static_cast<float>(std::pow(static_cast<double>(r3), p));
  const float a2 = w2 * c[2];
  const float a3 = w3 * c[1];
  // Each eigenvector is weighted by its cosine with the previous direction times (λ/λ1)^p, which
  // is 1 for e1. With r2 = 0.9 and cosines 0.8 to e1, 0.6 to e2 and 0 to e3, d = 0.8·e1 + 0.54·e2,
  // whose cosine with the previous direction is about 0.999 against 0.8 for e1 alone.
  KubVector3D d{a2 * v[2].x + a3 * v[1].x + c[3] * v[3].x,
                a2 * v[2].y + a3 * v[1].y + c[3] * v[3].y,
                a2 * v[2].z + a3 * v[1].z + c[3] * v[3].z};
  if (KUB_NormalizeVector3D(&d) == 0.0f) { // only for a zero previous direction
    get_tracking_direction_by_e1(DTdata, prev_dir_X, prev_dir_Y, prev_dir_Z, dir_X, dir_Y, dir_Z);
    return;
  }
  // Taken after normalization and against the composed step, so the angle limit judges the turn
  // the line really makes, not the turn towards e1.
  DTdata->direction_cosine = KUB_InnerProduct3D(&d, &prev);
  *dir_X = d.x;
  *dir_Y = d.y;
  *dir_Z = d.z;
}

// ---- run preparation ----

void prepare_diffusion_tensor_limits(KubDiffusionTensorLimits* dt_limits) {
  // The cosine is computed once here because the angle rule runs at every node. A later change of
  // Angle_max has no effect until this is called again.
  dt_limits->cos_Angle_max =
      static_cast<float>(std::cos(static_cast<double>(dt_limits->Angle_max) * kub_degree_factor));
}

// Setting just a b=0 flag still selects the full check, which then returns 0; the signal itself is
// tested elsewhere.
KubStopCheckFunc select_stop_check_func(const KubDiffusionTensorLimits* l) {
  if (!l->use_FA_min && !l->use_ADC_max && !l->use_So_min && !l->use_So_max && !l->use_Angle_max)
    return check_if_stop_by_none;
  return check_if_stop_by_values;
}

// Call this after the limits, their flags and the tracking scheme are final: it derives the cosine
// and both function pointers from them, and later changes to those settings are not picked up by
// the pointers or the cosine.
void prepare_fibetrak_context(KubFibeTrakContext* ft_context) {
  prepare_diffusion_tensor_limits(&ft_context->limits);
  ft_context->stop_check_func = select_stop_check_func(&ft_context->limits);
  switch (ft_context->tracking_scheme) {
  case FT_SCHEME_E1:
    ft_context->tracking_direction_func = get_tracking_direction_by_e1;
    break;
  case FT_SCHEME_ANISOTROPIC_COMPOSITION:
    ft_context->tracking_direction_func = get_tracking_direction_by_anisotropic_composition;
    break;
  default:
    kub_console("Invalid tracking scheme. Set to e1 track\n");
    ft_context->tracking_direction_func = get_tracking_direction_by_e1;
    break;
  }
}

// ---- per-thread sampler and fit ----

namespace kub::tracking {

// Binds just enough for locate() and sample(0): no gradient table or pseudo-inverse is needed.
// Returns 0 when the first channel is missing or not int16, and the sampler must not be used then.
int32_t TensorSampler::bind_channel0(const KubRawVolumeData* volume) {
  if (!volume || !volume->matrix_size || volume->matrix_size->c < 1 || !volume->data ||
      volume->voxel_unit[0] != KUB_VOXEL_UNIT_SINT16)
    return 0;
  nx_ = volume->matrix_size->x;
  ny_ = volume->matrix_size->y;
  nz_ = volume->matrix_size->z;
  // axis_cell and the offsets in locate() rely on at least one voxel along each axis.
  if (nx_ < 1 || ny_ < 1 || nz_ < 1)
    return 0;
  channels_[0] = static_cast<const int16_t*>(volume->data[0]);
  num_channels_ = 1;
  return channels_[0] ? 1 : 0;
}

// The sampler keeps plain pointers to the data set, the pseudo-inverse and the interleaved copy,
// so these must outlive it. A failure returns 0; an unsuitable pseudo-inverse or interleaved copy
// is not a failure and merely selects a slower path.
int32_t TensorSampler::bind(const KubDtiData* dti_data,
                            const KubDtiPseudoInverse* pinv,
                            const InterleavedChannels* interleaved) {
  dti_ = dti_data;
  pinv_ = nullptr;
  interleaved_ = nullptr;
  num_channels_ = 0;
  if (!dti_data || !bind_channel0(dti_data->volume))
    return 0;
  const KubRawVolumeData* vol = dti_data->volume;
  const int32_t n = dti_data->num_DTI_channels;
  const int32_t s = dti_data->num_So_channels;
  // At least one b=0 and one diffusion-weighted channel are required, since the fit divides by the
  // b=0 mean. The upper bound matters because the channel arrays and the stack arrays in
  // sample_all() and fit() hold KUB_DTI_MAX_CHANNELS entries. Volume channels beyond n are
  // ignored.
  if (n < 1 || n > KUB_DTI_MAX_CHANNELS || n > vol->matrix_size->c || s < 1 || s >= n)
    return 0;
  // The b=0 channels come first, at 0 to s - 1; fit() relies on this when it skips num_so_ entries
  // to reach the diffusion-weighted ones.
  for (int32_t ch = 0; ch < n; ++ch) {
    if (vol->voxel_unit[ch] != KUB_VOXEL_UNIT_SINT16 || !vol->data[ch])
      return 0;
    channels_[ch] = static_cast<const int16_t*>(vol->data[ch]);
    b_[ch] = dti_data->b_values[ch];
  }
  num_channels_ = n;
  num_so_ = s;
  // When the pseudo-inverse does not match this acquisition, pinv_ stays null and fit() takes the
  // per-channel route.
  if (pinv && pinv->pinv && KUBdti_CheckPseudoInverseMatchesSetting(pinv, dti_data))
    pinv_ = pinv;
  // A copy made for another channel count is left out, and sample_all() then reads the planar
  // channels with the same arithmetic.
  if (interleaved && interleaved->data && interleaved->num_channels == n && interleaved->stride % 4 == 0)
    interleaved_ = interleaved;
  return 1;
}

namespace {
// Holds one request at a time; the pointer serves as an identity to compare and is not
// dereferenced through this variable.
std::atomic<const KubDtiData*> g_channel_release{nullptr};

// Gives back the whole pages inside [begin, end) (the bytes read as zeros afterwards).
void release_pages(const void* begin, const void* end) {
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // sysconf reports failure as -1, which becomes a huge unsigned number and is rejected here along
  // with zero, so the rounding below has a usable divisor.
  if (page == 0 || page > (uintptr_t{1} << 24))
    return;
  // The start is rounded up and the end down, so bytes that share a page with something outside
  // the range survive. With 4096-byte pages, 5000 to 13000 becomes 8192 to 12288: one page. A
  // range holding no whole page releases nothing.
  const uintptr_t a = (reinterpret_cast<uintptr_t>(begin) + page - 1) / page * page;
  const uintptr_t b = reinterpret_cast<uintptr_t>(end) / page * page;
  if (b > a)
    ::madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED);
}
} // namespace

// A new request replaces one that has not been taken yet, and a null pointer clears it.
void release_channels_in_next_run(const KubDtiData* dti_data) {
  g_channel_release.store(dti_data, std::memory_order_relaxed);
}

// The exchange lets exactly one caller take a request, and a request for a different data set
// stays in place. The null test is needed because an empty slot is null too and would otherwise
// match.
bool take_channel_release(const KubDtiData* dti_data) {
  const KubDtiData* expected = dti_data;
  return dti_data && g_channel_release.compare_exchange_strong(expected, nullptr, std::memory_order_relaxed);
}

std::unique_ptr<InterleavedChannels>
make_interleaved_channels(const KubDtiData* dti_data, int32_t max_threads, bool release_planar) {
  // Binding a probe checks everything the copy relies on: sizes, channel count, int16 units and
  // non-null channel pointers.
  TensorSampler probe;
  if (!probe.bind(dti_data, nullptr))
    return nullptr;
  const KubRawVolumeData* vol = dti_data->volume;
  const int32_t n = dti_data->num_DTI_channels;
  const int32_t nx = vol->matrix_size->x, ny = vol->matrix_size->y, nz = vol->matrix_size->z;
  const int32_t stride = interleaved_stride(n);
  const size_t plane = static_cast<size_t>(nx) * static_cast<size_t>(ny);
  const size_t voxels = plane * static_cast<size_t>(nz);
  constexpr size_t k_max_bytes = size_t{1} << 31; // beyond 2 GiB the copy costs more than it saves
  // Written as a division so that the byte count cannot overflow before it is compared. At a
  // stride of 32 the limit is 2^30 / 32 = 33,554,432 voxels, which a 256 x 256 x 512 volume just
  // meets.
  if (voxels == 0 || voxels > k_max_bytes / sizeof(int16_t) / static_cast<size_t>(stride))
    return nullptr;
  auto out = std::unique_ptr<InterleavedChannels>(new (std::nothrow) InterleavedChannels);
  if (!out)
    return nullptr;
  out->data.reset(new (std::nothrow) int16_t[voxels * static_cast<size_t>(stride)]);
  if (!out->data)
    return nullptr;
  out->stride = stride;
  out->num_channels = n;
  int16_t* dst = out->data.get();
  // Blocks of 64 voxels, channel by channel: one stream read at a time, the block's rows (4 KiB at 32
  // channels) staying in the first-level cache while they fill.
  const auto copy = [&](size_t v0, size_t v1) noexcept {
    constexpr size_t k_block = 64;
    const auto s = static_cast<size_t>(stride);
    for (size_t b0 = v0; b0 < v1; b0 += k_block) {
      const size_t b1 = std::min(v1, b0 + k_block);
      for (int32_t ch = 0; ch < n; ++ch) {
        const int16_t* src = static_cast<const int16_t*>(vol->data[ch]);
        // The destination starts at this channel's slot in the block's first row and moves one
        // whole row per voxel, while the source runs straight through the planar channel.
        int16_t* d = dst + b0 * s + static_cast<size_t>(ch);
        for (size_t v = b0; v < b1; ++v, d += s)
          *d = src[v];
      }
      // The slots past the last channel are zeroed because sample_all() walks whole rows of stride
      // entries; it computes sums for them but does not pass them on.
      for (size_t v = b0; v < b1; ++v)
        for (int32_t ch = n; ch < stride; ++ch)
          dst[v * s + static_cast<size_t>(ch)] = 0;
    }
  };
  const auto fill = [&](int32_t z0, int32_t z1) noexcept {
    const size_t v_begin = plane * static_cast<size_t>(z0);
    const size_t v_end = plane * static_cast<size_t>(z1);
    if (!release_planar) {
      copy(v_begin, v_end);
      return;
    }
    // Runs of about 64k voxels: each run's planar pages go as soon as it is copied (the page that a
    // run shares with the next goes with the next one), so the two layouts overlap by one run only.
    constexpr size_t k_run = size_t{1} << 16;
    for (size_t v0 = v_begin; v0 < v_end; v0 += k_run) {
      const size_t v1 = std::min(v_end, v0 + k_run);
      copy(v0, v1);
      // Rounding the end down left the last partial page of the previous run in place. Starting
      // one run earlier makes that page lie wholly inside the range, and everything before v0 in
      // it has already been copied.
      const size_t from = v0 > v_begin ? v0 - k_run : v0; // from the previous run: the page they share
      // Channel 0 keeps its pages, since sample(0) reads the planar layout for the b=0 limits. The
      // other planar channels no longer hold their data afterwards.
      for (int32_t ch = 1; ch < n; ++ch) {
        const auto* c = static_cast<const int16_t*>(vol->data[ch]);
        release_pages(c + from, c + v1);
      }
    }
  };
  // No more threads than slices, so each gets at least one plane. The probe has ensured nz >= 1,
  // which keeps the clamp's upper bound from falling below its lower one.
  const int32_t threads = std::clamp<int32_t>(max_threads, 1, std::min<int32_t>(8, nz));
  kub::RunOptions options;
  options.name = "interleaved channels";
  options.warn_failed_start = false;
  options.caller_runs_last = true; // the last slab is done here
  kub::run_parallel(
      threads,
      [&](int32_t t) {
        // Neighbouring slabs share their boundary expression, so they meet without gap or overlap:
        // 10 slices on 4 threads split at 0, 2, 5, 7 and 10. The 64-bit product cannot overflow.
        fill(static_cast<int32_t>(static_cast<int64_t>(nz) * t / threads),
             static_cast<int32_t>(static_cast<int64_t>(nz) * (t + 1) / threads));
      },
      options);
  return out;
}

namespace {
// One axis of the trilinear cell, exactly as the volume library's sampler clamps it.
struct Cell {
  // The two voxel indices around the position, both within 0 to n - 1; f is the weight of i1, and
  // i0 gets 1 - f.
  int32_t i0, i1;
  float f;
};
// With n = 5, p = 2.25 gives voxels 2 and 3 with f = 0.25, p = -0.5 gives 0 and 1 with f = 0, and
// p = 4.3 gives 3 and 4 with f = 1.
inline Cell axis_cell(float p, int32_t n) {
  Cell c{0, n > 1 ? 1 : 0, 0.0f};
  // The negated comparison also catches NaN, which must not reach the integer conversion below,
  // where the result would be undefined.
  if (n <= 1 || !(p > 0.0f))
    return c; // below the first face, NaN, or a single-voxel axis
  const auto last = static_cast<float>(n - 1);
  // At or beyond the last voxel the cell is the last full one with all weight on its upper side,
  // so i1 does not run past the volume.
  if (p >= last)
    return Cell{n - 2, n - 1, 1.0f};
  c.i0 = static_cast<int32_t>(p);
  c.i1 = c.i0 + 1;
  c.f = p - static_cast<float>(c.i0);
  return c;
}
} // namespace

// Corners are numbered by bits: 1 for the upper x, 2 for the upper y, 4 for the upper z, so corner
// 5 is upper x, lower y, upper z. weights_ and offsets_ must keep this same order.
void TensorSampler::locate(const KubVector3D& p) {
  const Cell cx = axis_cell(p.x, nx_);
  const Cell cy = axis_cell(p.y, ny_);
  const Cell cz = axis_cell(p.z, nz_);
  const float gx = 1.0f - cx.f;
  const float gy = 1.0f - cy.f;
  const float gz = 1.0f - cz.f;
  // Same products, same order as the per-channel sampler: ((wx·wy)·wz)·value, summed corner by corner.
  weights_[0] = gx * gy * gz;
  weights_[1] = cx.f * gy * gz;
  weights_[2] = gx * cy.f * gz;
  weights_[3] = cx.f * cy.f * gz;
  weights_[4] = gx * gy * cz.f;
  weights_[5] = cx.f * gy * cz.f;
  weights_[6] = gx * cy.f * cz.f;
  weights_[7] = cx.f * cy.f * cz.f;
  // Offsets count voxels, not bytes, and are built in 64 bits because plane and row products can
  // exceed an int32.
  const int64_t nx = nx_;
  const int64_t plane = nx * ny_;
  const int64_t r00 = cz.i0 * plane + cy.i0 * nx;
  const int64_t r10 = cz.i0 * plane + cy.i1 * nx;
  const int64_t r01 = cz.i1 * plane + cy.i0 * nx;
  const int64_t r11 = cz.i1 * plane + cy.i1 * nx;
  offsets_[0] = r00 + cx.i0;
  offsets_[1] = r00 + cx.i1;
  offsets_[2] = r10 + cx.i0;
  offsets_[3] = r10 + cx.i1;
  offsets_[4] = r01 + cx.i0;
  offsets_[5] = r01 + cx.i1;
  offsets_[6] = r11 + cx.i0;
  offsets_[7] = r11 + cx.i1;
  // Kept for the fallback in fit(), which hands the position itself to the per-channel fit instead
  // of the weights.
  position_ = p;
}

// Reads the planar channel even when an interleaved copy is bound. The sum is cut towards zero,
// not rounded: 100 and 103 at a fraction of 0.25 give 100.75 and return 100. Values beyond the
// int16 range saturate.
int16_t TensorSampler::sample(int32_t ch) const {
  const int16_t* d = channels_[ch];
  float s = weights_[0] * static_cast<float>(d[offsets_[0]]);
  s += weights_[1] * static_cast<float>(d[offsets_[1]]);
  s += weights_[2] * static_cast<float>(d[offsets_[2]]);
  s += weights_[3] * static_cast<float>(d[offsets_[3]]);
  s += weights_[4] * static_cast<float>(d[offsets_[4]]);
  s += weights_[5] * static_cast<float>(d[offsets_[5]]);
  s += weights_[6] * static_cast<float>(d[offsets_[6]]);
  s += weights_[7] * static_cast<float>(d[offsets_[7]]);
  // True for NaN alone. This and the two range tests come before the conversion because casting
  // such floats to an integer is undefined.
  if (!(s == s))
    return 0;
  if (s <= -32768.0f)
    return INT16_MIN;
  if (s >= 32767.0f)
    return INT16_MAX;
  return static_cast<int16_t>(static_cast<int32_t>(s));
}

void TensorSampler::sample_all() {
  // Corner by corner over all channels: per channel the same products and the same sum, in the same
  // order, as sample(), but without its serial chain.
  alignas(16) float acc[KUB_DTI_MAX_CHANNELS];
  const int32_t n = num_channels_;
  if (interleaved_) {
    // Eight channels at a time, the accumulator in registers across the eight corners. Single-precision
    // multiplies and adds lane by lane: the same rounding as the scalar sum.
    const int32_t stride = interleaved_->stride;
    const int16_t* base = interleaved_->data.get();
    const int16_t* corner[8];
    for (int c = 0; c < 8; ++c)
      corner[c] = base + offsets_[c] * stride;
#if defined(__SSE2__)
    __m128 w[8];
    for (int c = 0; c < 8; ++c)
      w[c] = _mm_set1_ps(weights_[c]);
    // SSE2 has no direct sign extension from 16 to 32 bits. Unpacking a value with itself puts a
    // copy in the upper half, and the arithmetic shift brings it down with its sign: -2 is 0xFFFE,
    // becomes 0xFFFEFFFE and shifts to -2.
    const auto widen = [](const int16_t* q, __m128& lo, __m128& hi) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      lo = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16));
      hi = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16));
    };
    for (int32_t j = 0; j < stride; j += 8) {
      __m128 lo, hi;
      widen(corner[0] + j, lo, hi);
      __m128 a_lo = _mm_mul_ps(w[0], lo);
      __m128 a_hi = _mm_mul_ps(w[0], hi);
      // Corners are added in the order 0 to 7 as in sample(). Another order, or fused
      // multiply-adds, could change the last bits and push a sum across an integer, which the
      // truncation below would turn into a different sample.
      for (int c = 1; c < 8; ++c) {
        widen(corner[c] + j, lo, hi);
        a_lo = _mm_add_ps(a_lo, _mm_mul_ps(w[c], lo));
        a_hi = _mm_add_ps(a_hi, _mm_mul_ps(w[c], hi));
      }
      _mm_store_ps(acc + j, a_lo);
      _mm_store_ps(acc + j + 4, a_hi);
    }
#else
    for (int32_t j = 0; j < stride; ++j) {
      float a = weights_[0] * static_cast<float>(corner[0][j]);
      for (int c = 1; c < 8; ++c)
        a += weights_[c] * static_cast<float>(corner[c][j]);
      acc[j] = a;
    }
#endif
  } else {
    for (int32_t ch = 0; ch < n; ++ch)
      acc[ch] = weights_[0] * static_cast<float>(channels_[ch][offsets_[0]]);
    for (int c = 1; c < 8; ++c) {
      const float w = weights_[c];
      const int64_t o = offsets_[c];
      for (int32_t ch = 0; ch < n; ++ch)
        acc[ch] += w * static_cast<float>(channels_[ch][o]);
    }
  }
  // The same conversion as in sample(), limited to the n real channels, so the padding lanes are
  // dropped here.
  for (int32_t ch = 0; ch < n; ++ch) {
    const float s = acc[ch];
    int16_t v;
    if (!(s == s))
      v = 0;
    else if (s <= -32768.0f)
      v = INT16_MIN;
    else if (s >= 32767.0f)
      v = INT16_MAX;
    else
      v = static_cast<int16_t>(static_cast<int32_t>(s));
    values_[ch] = v;
  }
}

// Needs a successful bind() and a locate() for the position wanted. It overwrites the record's
// tensor, So and eigen-system, so callers copy what they need before the next fit.
int32_t TensorSampler::fit(KubDiffusionTensorData* DTdata) {
  if (!pinv_ || DTdata->num_DWI != num_channels_ - num_so_) {
    // No shared pseudo-inverse for this setting: the per-channel fit builds and keeps its own.
    return KUBdti_CalcAndDiagnalizeDiffusionTensor(dti_, DTdata, &position_);
  }
  sample_all();
  // So is the mean of the b=0 samples after their truncation to int16, matching what the
  // per-channel fit works with.
  float so_sum = 0.0f;
  for (int32_t ch = 0; ch < num_so_; ++ch)
    so_sum += static_cast<float>(values_[ch]);
  const float So = so_sum / static_cast<float>(num_so_);
  const double inv_so = 1.0 / static_cast<double>(So);
  const int32_t ndwi = num_channels_ - num_so_;
  // The measured coefficients go straight into the record if it has room for them, otherwise into
  // the sampler's own scratch array.
  float* adc = DTdata->measured_ADC ? DTdata->measured_ADC->data : adc_;
  // Three passes: products, logarithms (four lanes at a time), quotients.
  double arg[KUB_DTI_MAX_CHANNELS];
  float ln[KUB_DTI_MAX_CHANNELS];
  const int16_t* dwi = values_ + num_so_;
  const float* b = b_ + num_so_;
  for (int32_t k = 0; k < ndwi; ++k)
    arg[k] = static_cast<double>(dwi[k]) * inv_so;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized" // arg[0 .. ndwi-1] is filled just above
#endif
  kub::dti::log_to_float(arg, ln, ndwi);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  // The log form of S = So · exp(-b · ADC). With So = 1000, a signal of 500 and b = 1000, ln 0.5 =
  // -0.693 gives 0.000693; a signal above So gives a negative coefficient.
  for (int32_t k = 0; k < ndwi; ++k)
    adc[k] = -ln[k] / b[k];
  // x = pinv·adc, each term in double, the running sum rounded to float after every term; the six
  // rows are independent chains, so run them side by side.
  float x[6] = {0, 0, 0, 0, 0, 0};
  const float* w = pinv_->pinv; // stored DWI-major: entry 6·k + r weighs ADC k into component r
  // Row k holds the weights of one diffusion channel for all six components, so w advances by 6:
  // channel 2 adds to component 3 through entry 15. Keeping the sum in double or regrouping it
  // would alter the result bits.
  for (int32_t k = 0; k < ndwi; ++k, w += 6) {
    const auto a = static_cast<double>(adc[k]);
    for (int32_t r = 0; r < 6; ++r)
      x[r] = static_cast<float>(static_cast<double>(x[r]) + static_cast<double>(w[r]) * a);
  }
  DTdata->So = So;
  KUBdti_SetDiffusionTensorData(DTdata, x[0], x[1], x[2], x[3], x[4], x[5]);
  KUBdti_DiagonalizeDiffusionTensorData(DTdata);
  return 1;
}

} // namespace kub::tracking

// ---- growing lines ----

namespace {

using kub::tracking::TensorSampler;

// Steps of one half-line from node 0 of tmp (see do_fiber_tracking); the nodes stay in tmp.
void grow_half_line(KubTrakLineBuffer* tmp,
                    KubVector3D dir,
                    float pitch,
                    TensorSampler& sampler,
                    KubDiffusionTensorData* DTdata,
                    const KubFibeTrakContext* ctx,
                    KubStopCheckFunc stop,
                    KubTrackingDirectionFunc direction) {
  const KubDiffusionTensorLimits* lim = &ctx->limits;
  const KubRawVolumeData* vol = sampler.dti()->volume;
  const bool check_so = lim->use_So_min || lim->use_So_max;
  const int32_t max_nodes = tmp->maxNodes;
  float* const x = tmp->X();
  float* const y = tmp->Y();
  float* const z = tmp->Z();
  float* const l1 = tmp->L1();
  float* const l2 = tmp->L2();
  float* const l3 = tmp->L3();
  KubVector3D pos{x[0], y[0], z[0]};
  // Node 0 is the seed, already set by the caller. n counts accepted nodes, and index n is the
  // candidate being tried.
  int32_t n = 1;
  while (n < max_nodes) {
    const KubVector3D p{dir.x * pitch + pos.x, dir.y * pitch + pos.y, dir.z * pitch + pos.z};
    x[n] = p.x;
    y[n] = p.y;
    z[n] = p.z;
    // Breaking out without raising n discards the candidate: its coordinates remain in the buffer
    // but lie past nNodes.
    if (check_if_within_volume(&p, vol))
      break;
    sampler.locate(p);
    // Tested before the fit to save its cost on a rejected position, and because the stop function
    // does not look at the signal.
    if (check_so && so_violates_limits(sampler.sample(0), lim))
      break;
    sampler.fit(DTdata);
    l1[n] = DTdata->eigenvalues[3];
    l2[n] = DTdata->eigenvalues[2];
    l3[n] = DTdata->eigenvalues[1];
    pos = p;
    // The direction rule must run before stop(), which reads the cosine it records. The previous
    // direction is passed by value, so writing the new one into the same vector is fine.
    direction(DTdata, dir.x, dir.y, dir.z, &dir.x, &dir.y, &dir.z);
    if (stop(DTdata, lim))
      break;
    ++n;
  }
  tmp->nNodes = static_cast<int16_t>(n);
}

// Covers contexts whose pointers were not filled in. It does not compute cos_Angle_max, which
// still needs prepare_diffusion_tensor_limits.
KubStopCheckFunc stop_rule_of(const KubFibeTrakContext* ctx) {
  return ctx->stop_check_func ? ctx->stop_check_func : select_stop_check_func(&ctx->limits);
}
KubTrackingDirectionFunc direction_rule_of(const KubFibeTrakContext* ctx) {
  return ctx->tracking_direction_func ? ctx->tracking_direction_func : get_tracking_direction_by_e1;
}

void set_seed_node(KubTrakLineBuffer* tmp, const KubVector3D& seed, const float* lambda) {
  tmp->X()[0] = seed.x;
  tmp->Y()[0] = seed.y;
  tmp->Z()[0] = seed.z;
  tmp->L1()[0] = lambda[0];
  tmp->L2()[0] = lambda[1];
  tmp->L3()[0] = lambda[2];
  tmp->nNodes = 1;
}

} // namespace

void do_fiber_tracking(KubTrakLineBuffer* tmpTLB,
                       const KubVector3D* init_dir,
                       float pitch,
                       KubTrakLineBuffer** destination_buffer,
                       KubDtiData* DTIdata,
                       KubDiffusionTensorData* DTdata,
                       const KubFibeTrakContext* ft_context) {
  // The result pointer is cleared before the other checks, so a caller sees null after an early
  // return. Node 0 of tmpTLB must already hold the start position; this function does not set it.
  if (!destination_buffer)
    return;
  *destination_buffer = nullptr;
  if (!tmpTLB || !init_dir || !DTdata || !ft_context || tmpTLB->maxNodes < 1)
    return;
  TensorSampler sampler;
  // The record's shared pseudo-inverse is preferred over its own; if neither fits the data, the
  // sampler still binds and the fit goes per channel.
  if (!sampler.bind(DTIdata, DTdata->shared_pinv ? DTdata->shared_pinv : DTdata->own_pinv))
    return;
  grow_half_line(
      tmpTLB, *init_dir, pitch, sampler, DTdata, ft_context, stop_rule_of(ft_context), direction_rule_of(ft_context));
  *destination_buffer = get_packed_trakline_buffer_of(tmpTLB);
}

namespace kub::tracking {

// Returns null when the seed is rejected by a limit, when a buffer has no room for one node, or
// when the pair cannot be allocated; the last case alone prints a message.
KubTrakLinePair* track_seed(TensorSampler& sampler,
                            KubTrakLineBuffer* forward_tmp,
                            KubTrakLineBuffer* backward_tmp,
                            KubDiffusionTensorData* DTdata,
                            const KubFibeTrakContext* ctx,
                            const KubVector3D* seed) {
  const KubDiffusionTensorLimits* lim = &ctx->limits;
  const KubStopCheckFunc stop = stop_rule_of(ctx);
  const KubTrackingDirectionFunc direction = direction_rule_of(ctx);
  if (forward_tmp->maxNodes < 1 || backward_tmp->maxNodes < 1)
    return nullptr;
  sampler.locate(*seed); // the seed itself is not checked against the volume
  if ((lim->use_So_min || lim->use_So_max) && so_violates_limits(sampler.sample(0), lim))
    return nullptr;
  sampler.fit(DTdata);
  // A seed has no previous step, so it is given the cosine of going straight on and the angle
  // limit does not reject it for a value left by an earlier line.
  DTdata->direction_cosine = 1.0f;
  if (stop(DTdata, lim))
    return nullptr;
  // Copied out now because growing the forward half reuses DTdata at each step, while the backward
  // half needs the seed's values again.
  const float lambda[3] = {DTdata->eigenvalues[3], DTdata->eigenvalues[2], DTdata->eigenvalues[1]};
  KubVector3D init{DTdata->eigenvectors[1][3], DTdata->eigenvectors[2][3], DTdata->eigenvectors[3][3]};
  set_seed_node(forward_tmp, *seed, lambda);
  grow_half_line(forward_tmp, init, ctx->pitch, sampler, DTdata, ctx, stop, direction);
  // The backward half leaves along the opposite of the same eigenvector, so both halves begin with
  // the seed as their node 0.
  init = KubVector3D{init.x * -1.0f, init.y * -1.0f, init.z * -1.0f};
  set_seed_node(backward_tmp, *seed, lambda);
  grow_half_line(backward_tmp, init, ctx->pitch, sampler, DTdata, ctx, stop, direction);
  KubTrakLinePair* pair = new_packed_trakline_pair(seed, forward_tmp, backward_tmp);
  if (!pair)
    kub_console("Insufficient memory: threaded_fiber_tracking()\n");
  return pair;
}

namespace {

// One half-line in growth; the seed's pair is made once its backward half has ended.
struct Lane {
  TrakLineBufferPtr line[2];  // forward and backward scratch
  kub::DiffusionTensorPtr dt; // this lane's tensor record
  TensorSampler sampler;      // this lane's located cell and samples
  int32_t seed = -1;          // seed index; -1: idle
  int32_t half = 0;           // 0 forward, 1 backward
  int32_t n = 0;              // nodes so far in line[half]
  KubVector3D seed_pos{};
  KubVector3D init{};   // e1 of the seed tensor
  KubVector3D pos{};    // last recorded node
  KubVector3D dir{};    // previous step direction
  KubVector3D next{};   // position being fitted
  float lambda[3] = {}; // λ1, λ2, λ3 at the seed
};

// Needs seed_pos and lambda to be set already. It resets position and count, so nothing of a
// finished forward half leaks into the backward one.
void begin_half(Lane& l, int32_t half, const KubVector3D& dir) {
  l.half = half;
  set_seed_node(l.line[half].get(), l.seed_pos, l.lambda);
  l.n = 1;
  l.pos = l.seed_pos;
  l.dir = dir;
}

} // namespace

// Grows several seeds side by side so that their tensors can be fitted and diagonalized in
// batches. last is inclusive, and pairs is indexed by the seed index itself, not relative to
// first. Returns 0 if setup fails, before any entry of pairs is written.
int32_t track_seed_range(const KubDtiData* dti_data,
                         const KubDtiPseudoInverse* pinv,
                         const InterleavedChannels* interleaved,
                         const KubFibeTrakContext* ctx,
                         int32_t first,
                         int32_t last,
                         KubTrakLinePair** pairs,
                         std::atomic<int32_t>* progress) {
  if (!dti_data || !pinv || !ctx || !pairs || !ctx->seedCandidates)
    return 0;
  auto fitter = std::unique_ptr<kub::dti::VoxelBatchFitter>(new (std::nothrow) kub::dti::VoxelBatchFitter);
  if (!fitter || !fitter->bind(dti_data, pinv))
    return 0;
  // The node count is stored as an int16, so a longer buffer could not be reported correctly.
  const int32_t capacity = std::clamp<int32_t>(ctx->maxNodesPerLine, 1, INT16_MAX);
  std::vector<Lane> lanes(static_cast<size_t>(tracking_lanes));
  for (Lane& l : lanes) {
    l.line[0].reset(new_trakline_buffer(capacity));
    l.line[1].reset(new_trakline_buffer(capacity));
    l.dt.reset(KUBdti_NewDiffusionTensorData(dti_data->num_DTI_channels, dti_data->num_So_channels));
    // A lane without the shared pseudo-inverse would fit its seed by the per-channel route while
    // its steps go through the batch fitter, so the run is refused instead.
    if (!l.line[0] || !l.line[1] || !l.dt || !l.sampler.bind(dti_data, pinv, interleaved) ||
        !l.sampler.has_shared_pinv())
      return 0;
    KUBdti_AttachPseudoInverse(l.dt.get(), pinv);
  }

  const KubDiffusionTensorLimits* lim = &ctx->limits;
  const KubStopCheckFunc stop = stop_rule_of(ctx);
  const KubTrackingDirectionFunc direction = direction_rule_of(ctx);
  const KubRawVolumeData* vol = dti_data->volume;
  const bool check_so = lim->use_So_min || lim->use_So_max;
  const float pitch = ctx->pitch;
  int32_t finished = 0;
  // Rejected seeds count as progress too. The counter is overwritten with this call's own total,
  // so concurrent ranges need separate counters. The relaxed store conveys a number and does not
  // order the writes to pairs.
  const auto seed_done = [&](int32_t i, KubTrakLinePair* pair) {
    pairs[i] = pair;
    if (progress)
      progress->store(++finished, std::memory_order_relaxed);
  };
  // The seed procedure of track_seed; false when the seed yields no pair.
  const auto start_seed = [&](Lane& l, int32_t i) {
    const KubVector3D& seed = ctx->seedCandidates[i];
    l.sampler.locate(seed);
    if (check_so && so_violates_limits(l.sampler.sample(0), lim))
      return false;
    KubDiffusionTensorData* dt = l.dt.get();
    l.sampler.fit(dt);
    dt->direction_cosine = 1.0f;
    if (stop(dt, lim))
      return false;
    l.lambda[0] = dt->eigenvalues[3];
    l.lambda[1] = dt->eigenvalues[2];
    l.lambda[2] = dt->eigenvalues[1];
    l.init = KubVector3D{dt->eigenvectors[1][3], dt->eigenvectors[2][3], dt->eigenvectors[3][3]};
    // The lane is marked busy after all checks have passed, so a rejected seed leaves it idle and
    // the refill loop can try the next one.
    l.seed = i;
    l.seed_pos = seed;
    begin_half(l, 0, l.init);
    return true;
  };
  // Ending the forward half restarts the same lane backwards; ending the backward half packs both
  // into a pair and frees the lane. A failed allocation still reports the seed as done, with a
  // null pair.
  const auto end_half = [&](Lane& l) {
    l.line[l.half]->nNodes = static_cast<int16_t>(l.n);
    if (l.half == 0) {
      begin_half(l, 1, KubVector3D{l.init.x * -1.0f, l.init.y * -1.0f, l.init.z * -1.0f});
      return;
    }
    KubTrakLinePair* pair = new_packed_trakline_pair(&l.seed_pos, l.line[0].get(), l.line[1].get());
    if (!pair)
      kub_console("Insufficient memory: threaded_fiber_tracking()\n");
    seed_done(l.seed, pair);
    l.seed = -1;
  };

  Lane* batch[tracking_lanes];
  const int16_t* values[tracking_lanes];
  float components[tracking_lanes][6];
  float so[tracking_lanes];
  int32_t next = first;
  for (;;) {
    // Idle lanes take the next seeds that yield pairs.
    bool any = false;
    for (Lane& l : lanes) {
      // One lane may use up several seeds here, since rejected ones are reported with a null pair
      // at once and the loop moves on.
      while (l.seed < 0 && next <= last) {
        const int32_t i = next++;
        if (!start_seed(l, i))
          seed_done(i, nullptr);
      }
      any = any || l.seed >= 0;
    }
    // Lanes still idle after the refill mean that no seeds are left, so this is the normal end of
    // the run.
    if (!any)
      break;
    // Each lane steps to its next position to fit, ending halves on the way as grow_half_line does.
    int32_t m = 0;
    for (Lane& l : lanes) {
      // Loops because a half can end without needing a fit: a forward half leaving the volume
      // turns into a backward half, which may leave at once as well. It exits with a position
      // ready to fit or with the lane idle.
      while (l.seed >= 0) {
        KubTrakLineBuffer* t = l.line[l.half].get();
        if (l.n >= t->maxNodes) {
          end_half(l);
          continue;
        }
        const KubVector3D p{l.dir.x * pitch + l.pos.x, l.dir.y * pitch + l.pos.y, l.dir.z * pitch + l.pos.z};
        t->X()[l.n] = p.x;
        t->Y()[l.n] = p.y;
        t->Z()[l.n] = p.z;
        if (check_if_within_volume(&p, vol)) {
          end_half(l);
          continue;
        }
        l.sampler.locate(p);
        if (check_so && so_violates_limits(l.sampler.sample(0), lim)) {
          end_half(l);
          continue;
        }
        l.sampler.sample_all();
        l.next = p;
        batch[m] = &l;
        // Points into the lane's own sampler, so the samples stay unchanged until that lane
        // samples again, which happens after the batch has been fitted.
        values[m] = l.sampler.values();
        ++m;
        break;
      }
    }
    // Every busy lane finished its seed without needing a fit. Seeds may remain, so the loop goes
    // back to the refill instead of ending.
    if (m == 0)
      continue;
    fitter->fit_samples(values, m, components, so);
    KubDiffusionTensorData* records[tracking_lanes];
    // Index j ties together batch, values, components, so and records; lanes that finished in this
    // round are absent, so j is not a lane number.
    for (int32_t j = 0; j < m; ++j) {
      KubDiffusionTensorData* dt = batch[j]->dt.get();
      const float* c = components[j];
      dt->So = so[j];
      KUBdti_SetDiffusionTensorData(dt, c[0], c[1], c[2], c[3], c[4], c[5]);
      records[j] = dt;
    }
    kub::dti::diagonalize_records(records, m);
    for (int32_t j = 0; j < m; ++j) {
      Lane& l = *batch[j];
      KubDiffusionTensorData* dt = l.dt.get();
      KubTrakLineBuffer* t = l.line[l.half].get();
      t->L1()[l.n] = dt->eigenvalues[3];
      t->L2()[l.n] = dt->eigenvalues[2];
      t->L3()[l.n] = dt->eigenvalues[1];
      l.pos = l.next;
      direction(dt, l.dir.x, l.dir.y, l.dir.z, &l.dir.x, &l.dir.y, &l.dir.z);
      // As in grow_half_line, the direction rule has just set the cosine. A node that fails keeps
      // its values in the buffer but is not counted, because n is raised for passing nodes alone.
      if (stop(dt, lim))
        end_half(l);
      else
        ++l.n;
    }
  }
  // Success means that each seed of the range was handled; individual entries of pairs can still
  // be null.
  return 1;
}

} // namespace kub::tracking
