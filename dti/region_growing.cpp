// Region growing by tensor properties or by one channel's signal, and the 80-byte settings core.
//
// The growth keeps the current shell as a list instead of generation labels in the mask: a voxel added in
// step L is expanded in step L + 1 only, exactly as labels L + 1 would make it, but with no 8-bit limit
// on the number of steps and no scan of the whole volume per step. Values other than 0 and 1 already in
// the mask keep their label meaning (a voxel of value k is expanded in step k).

#include "dti/region_growing.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "dti/tensor.h"
#include "base/byte_order.h"
#include "base/console.h"

namespace {

// A voxel of the shell being expanded; e1 only for the tensor scheme.
struct ShellVoxel {
  int32_t x, y, z;
  KubVector3D e1;
};

// Neighbour order of every scan: +x, +y, +z, -x, -y, -z.
constexpr int32_t neighbour_offsets[6][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}};

// A view of the mask's first channel that owns nothing. Its methods are const, yet callers write
// through mask, so a copy of the Grid still refers to the same voxels.
struct Grid {
  int32_t nx, ny, nz;
  uint8_t* mask;
  // x runs fastest, then y, then z, the same order as the running index of the scans. With nx = 4
  // and ny = 3, voxel (1, 2, 1) is (1 * 3 + 2) * 4 + 1 = 21. Widening to size_t before multiplying
  // keeps large volumes from overflowing 32 bits.
  size_t index(int32_t x, int32_t y, int32_t z) const {
    return (static_cast<size_t>(z) * static_cast<size_t>(ny) + static_cast<size_t>(y)) * static_cast<size_t>(nx) +
           static_cast<size_t>(x);
  }
  // Strictly inside on every axis (the outermost layer is never added) and still empty.
  bool eligible(int32_t x, int32_t y, int32_t z) const {
    // The bounds come first because a seed may lie on the outermost layer, so its neighbour can be
    // outside the volume; the short circuit then keeps the mask from being read there. An axis
    // with fewer than three voxels leaves nothing eligible.
    return x >= 1 && y >= 1 && z >= 1 && x <= nx - 2 && y <= ny - 2 && z <= nz - 2 && mask[index(x, y, z)] == 0;
  }
};

// Both volumes are tested for null here, so callers may read their matrix sizes after a true
// result. Only channel 0 of the mask has its type checked, and only that channel is used.
bool mask_fits(const KubRawVolumeData* mask, const KubRawVolumeData* volume) {
  if (!mask || !mask->matrix_size || mask->matrix_size->c < 1 || mask->voxel_unit[0] != KUB_VOXEL_UNIT_UINT8)
    return false;
  if (!volume || !volume->matrix_size)
    return false;
  const KubIntSize4D* m = mask->matrix_size;
  const KubIntSize4D* v = volume->matrix_size;
  return m->x == v->x && m->y == v->y && m->z == v->z;
}

// Voxels already labelled k >= 2 on entry, in scan order per label; expanded in step k.
std::vector<std::pair<int32_t, ShellVoxel>> collect_labelled(const Grid& g) {
  std::vector<std::pair<int32_t, ShellVoxel>> out;
  size_t i = 0;
  for (int32_t z = 0; z < g.nz; ++z)
    for (int32_t y = 0; y < g.ny; ++y)
      for (int32_t x = 0; x < g.nx; ++x, ++i)
        if (g.mask[i] >= 2)
          out.push_back({g.mask[i], ShellVoxel{x, y, z, {0, 0, 0}}});
  // grow_shells walks this list once with a forward cursor, so labels must ascend. A stable sort
  // keeps the scan order within a label, which keeps the result repeatable when two parents
  // compete for a voxel.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Turns every non-zero label into 1, including labels that were never expanded because max_steps
// was smaller.
void binarise(const Grid& g) {
  const size_t n = static_cast<size_t>(g.nx) * static_cast<size_t>(g.ny) * static_cast<size_t>(g.nz);
  for (size_t i = 0; i < n; ++i)
    g.mask[i] = g.mask[i] != 0 ? 1 : 0;
}

// Truncated toward zero and kept as 16 bits; values beyond the 16-bit range saturate instead of wrapping,
// so a "max signal" of 40000 still means "every signal".
int16_t signal_limit(float v) {
  // NaN has to be caught before the range tests: it fails both comparisons and would reach the
  // cast, which is undefined for it.
  if (std::isnan(v))
    return 0;
  // Truncation moves a limit toward zero: 99.9 becomes 99 and -0.5 becomes 0, so a minimum of 99.9
  // admits a signal of 99.
  const float t = std::trunc(v);
  if (t <= -32768.0f)
    return -32768;
  if (t >= 32767.0f)
    return 32767;
  return static_cast<int16_t>(t);
}

// The eigenvector array is addressed from 1 here: column 3 of rows 1 to 3 gives x, y and z.
KubVector3D e1_of(const KubDiffusionTensorData* dt) {
  return {dt->eigenvectors[1][3], dt->eigenvectors[2][3], dt->eigenvectors[3][3]};
}

// Runs steps 1 .. max_steps over the shells; accept(parent, x, y, z, out) decides one eligible
// neighbour and fills its shell entry. Expanding voxels that carry a label are prepared by prepare.
template <class Accept, class Prepare>
void grow_shells(const Grid& g,
                 std::vector<ShellVoxel> shell,
                 std::vector<std::pair<int32_t, ShellVoxel>> labelled,
                 int32_t max_steps,
                 Accept accept,
                 Prepare prepare) {
  std::vector<ShellVoxel> next;
  size_t next_labelled = 0;
  for (int32_t step = 1; step <= max_steps; ++step) {
    while (next_labelled < labelled.size() && labelled[next_labelled].first < step)
      ++next_labelled;
    // Labelled voxels join behind the voxels grown in the previous step, so the grown ones get the
    // first claim on a shared neighbour. They are prepared only when their step comes, which saves
    // that work for labels beyond the last step.
    while (next_labelled < labelled.size() && labelled[next_labelled].first == step) {
      ShellVoxel v = labelled[next_labelled++].second;
      prepare(v);
      shell.push_back(v);
    }
    next.clear();
    // A refused neighbour stays 0 in the mask, so another parent can test it again in this step or
    // a later one. This matters for the tensor scheme, where the answer depends on the parent's
    // e1.
    for (const ShellVoxel& parent : shell) {
      for (const auto& d : neighbour_offsets) {
        const int32_t x = parent.x + d[0], y = parent.y + d[1], z = parent.z + d[2];
        if (!g.eligible(x, y, z))
          continue;
        ShellVoxel child{x, y, z, {0, 0, 0}};
        if (!accept(parent, child))
          continue;
        // Marking at once makes the voxel ineligible for the remaining parents, so it enters next
        // only once and keeps the e1 found for its first accepting parent.
        g.mask[g.index(x, y, z)] = 1;
        next.push_back(child);
      }
    }
    // A step that adds nothing ends the whole run, whatever labels are still waiting in the list.
    if (next.empty()) {
      kub_console("Growing stopped %d/%d\n", step, max_steps);
      return;
    }
    // The new voxels become the parents of the next step. The old shell's storage moves to next,
    // where it is cleared and reused.
    shell.swap(next);
  }
}

} // namespace

// Filters the seeds by FA, grows from the survivors, then reduces the mask to 0 and 1. One tensor
// buffer, dt, serves the seed scan and both lambdas, and each fit overwrites it, so the growth
// cannot be split over threads as it stands. FA_min and Angle_max apply whatever their use_ flags
// say. With max_steps below 1 the seeds are still filtered.
void regionGrowingBasedOnTensorParams(KubDtiData* dti_data, KubDtiRegionGrowingContext* rg_context) {
  if (!dti_data || dti_data->ready != 1 || !dti_data->volume) {
    kub_console("DTI data NOT ready\n");
    return;
  }
  if (!rg_context || !mask_fits(rg_context->mask_volume, dti_data->volume)) {
    kub::report(kub::Level::error, "Err: region growing mask does not match the DTI volume\n");
    return;
  }
  kub::DiffusionTensorPtr dt{KUBdti_NewDiffusionTensorData(dti_data->num_DTI_channels, dti_data->num_So_channels)};
  if (!dt) {
    kub_console("insufficient memory\n");
    return;
  }
  const float fa_min = rg_context->limits.FA_min;
  // Comparing cosines avoids an arc cosine per voxel. A limit of 60 degrees gives about 0.5, and a
  // smaller angle raises the bar. Above 90 degrees the value is negative, so |cos| passes for any
  // direction. The cosine is derived here from Angle_max; the stored cos_Angle_max is not read.
  const float cosmax = static_cast<float>(std::cos(rg_context->limits.Angle_max * kub_degree_factor));
  const KubIntSize4D* size = rg_context->mask_volume->matrix_size;
  const Grid g{size->x, size->y, size->z, kub_channel<uint8_t>(rg_context->mask_volume, 0)};
  // Must run before binarise, which erases the labels. These voxels are not seeds: the scan below
  // passes over them and their FA is never tested.
  auto labelled = collect_labelled(g);

  std::vector<ShellVoxel> seeds;
  int32_t count = 0;
  size_t i = 0;
  for (int32_t z = 0; z < g.nz; ++z) {
    for (int32_t y = 0; y < g.ny; ++y) {
      for (int32_t x = 0; x < g.nx; ++x, ++i) {
        if (g.mask[i] != 1)
          continue;
        ++count;
        const KubIntVector3D pos{x, y, z};
        KUBdti_CalcAndDiagnalizeDiffusionTensorAtVoxel(dti_data, dt.get(), &pos);
        if (KUBdti_GetFA(dt.get()) < fa_min) { // a NaN FA keeps the seed
          // A rejected seed becomes an empty voxel, but growth cannot bring it back, since accept
          // applies the same FA limit.
          g.mask[i] = 0;
          continue;
        }
        seeds.push_back(ShellVoxel{x, y, z, e1_of(dt.get())});
      }
    }
  }
  kub_console("seed voxel count (tensor) = %d\n", count);

  // Labelled voxels were listed without a direction; without this fit their e1 would be zero and
  // every inner product with a child would be 0.
  auto fit_e1 = [&](ShellVoxel& v) {
    const KubIntVector3D pos{v.x, v.y, v.z};
    KUBdti_CalcAndDiagnalizeDiffusionTensorAtVoxel(dti_data, dt.get(), &pos);
    v.e1 = e1_of(dt.get());
  };
  // The child is compared with its own parent, not with the seed, so a path may bend gradually:
  // with a 30 degree limit, three steps can turn it by up to 90 degrees. The parent's e1 is a copy
  // in its shell entry and survives the refit of dt. The inner product acts as a cosine as long as
  // both vectors have unit length.
  auto accept = [&](const ShellVoxel& parent, ShellVoxel& child) {
    const KubIntVector3D pos{child.x, child.y, child.z};
    KUBdti_CalcAndDiagnalizeDiffusionTensorAtVoxel(dti_data, dt.get(), &pos);
    const float fa = KUBdti_GetFA(dt.get());
    if (!(fa >= fa_min)) // below the limit or NaN
      return false;
    child.e1 = e1_of(dt.get());
    // |cos|: eigenvector signs are arbitrary
    const float c = std::fabs(KUB_InnerProduct3D(&parent.e1, &child.e1));
    return c >= cosmax;
  };
  grow_shells(g, std::move(seeds), std::move(labelled), rg_context->max_steps, accept, fit_e1);
  binarise(g);
}

// Follows the same sequence as the tensor scheme, but needs only the volume and no fitted tensors.
// If the lower limit exceeds the upper one, all seeds are cleared and nothing grows.
void regionGrowingBasedOnSingleSignal(KubRawVolumeData* volume, KubDtiRegionGrowingContext* rg_context) {
  if (!rg_context || !mask_fits(rg_context->mask_volume, volume)) {
    kub::report(kub::Level::error, "Err: region growing mask does not match the DTI volume\n");
    return;
  }
  const int32_t ch = rg_context->signal_channel;
  // The channel range is tested first because ch indexes voxel_unit in the same condition.
  if (ch < 0 || ch >= volume->matrix_size->c ||
      (volume->voxel_unit[ch] != KUB_VOXEL_UNIT_SINT16 && volume->voxel_unit[ch] != KUB_VOXEL_UNIT_UINT16)) {
    kub::report(kub::Level::error, "Err: signal channel %d is not a 16-bit channel\n", ch);
    return;
  }
  const int16_t lo = signal_limit(rg_context->signal_min);
  const int16_t hi = signal_limit(rg_context->signal_max);
  kub_console("Range: %d - %d\n", lo, hi);
  const int16_t* signal = kub_channel<int16_t>(volume, ch);
  const KubIntSize4D* size = rg_context->mask_volume->matrix_size;
  const Grid g{size->x, size->y, size->z, kub_channel<uint8_t>(rg_context->mask_volume, 0)};
  auto labelled = collect_labelled(g);

  std::vector<ShellVoxel> seeds;
  int32_t count = 0;
  size_t i = 0;
  for (int32_t z = 0; z < g.nz; ++z) {
    for (int32_t y = 0; y < g.ny; ++y) {
      for (int32_t x = 0; x < g.nx; ++x, ++i) {
        if (g.mask[i] != 1)
          continue;
        // Counted before the range test, so the number printed includes seeds that are then
        // cleared.
        ++count;
        if (signal[i] < lo || signal[i] > hi) {
          g.mask[i] = 0;
          continue;
        }
        seeds.push_back(ShellVoxel{x, y, z, {0, 0, 0}});
      }
    }
  }
  kub_console("seed voxel count (grey) = %d\n", count);

  // The parent plays no part, so a voxel refused once is refused for every parent. Both limits are
  // inclusive.
  auto accept = [&](const ShellVoxel&, ShellVoxel& child) {
    const int16_t v = signal[g.index(child.x, child.y, child.z)];
    return lo <= v && v <= hi;
  };
  grow_shells(g, std::move(seeds), std::move(labelled), rg_context->max_steps, accept, [](ShellVoxel&) {});
  binarise(g);
}

void KUBdti_RegionGrowing(KubDtiData* dti_data, KubDtiRegionGrowingContext* rg_context) {
  if (!rg_context)
    return;
  if (rg_context->growing_scheme == RG_SCHEME_TENSOR_PROPERTY) {
    regionGrowingBasedOnTensorParams(dti_data, rg_context);
  } else if (rg_context->growing_scheme == RG_SCHEME_SINGLE_SIGNAL) {
    // The volume is taken out of dti_data for the call below, so both pointers are tested here;
    // ready is not required for this scheme.
    if (!dti_data || !dti_data->volume) {
      kub_console("DTI data NOT ready\n");
      return;
    }
    regionGrowingBasedOnSingleSignal(dti_data->volume, rg_context);
  }
}

// A null context returns 0 without a notice. A missing volume brings the notice for either scheme,
// while ready matters for the tensor scheme alone.
int32_t check_mpg_for_region_growing(const KubDtiData* dti_data, const KubDtiRegionGrowingContext* rg_context) {
  if (!rg_context)
    return 0;
  const bool have_volume = dti_data && dti_data->volume;
  const bool tensor = rg_context->growing_scheme == RG_SCHEME_TENSOR_PROPERTY;
  if (!have_volume || (tensor && dti_data->ready != 1)) {
    notify_mpg_not_ready();
    return 0;
  }
  return 1;
}

int32_t KUBdti_GetSerializedSizeOfRegionGrowingContextCore(const KubDtiRegionGrowingContext*) {
  return static_cast<int32_t>(KUB_RG_CONTEXT_CORE_SIZE);
}

// Each field has an explicit offset, so the stored bytes do not depend on the struct's layout. Any
// change here must be mirrored in the reader: the scheme takes 4 bytes and the limits 15 * 4 = 60,
// which puts max_steps at 64. The mask pointer is not stored.
void KUBdti_SerializeRegionGrowingContextCore(const KubDtiRegionGrowingContext* rg_context, void* data) {
  if (!rg_context || !data)
    return;
  auto* p = static_cast<uint8_t*>(data);
  const KubDiffusionTensorLimits& l = rg_context->limits;
  kub::put_le_i32(p + 0, rg_context->growing_scheme);
  kub::put_le_i32(p + 4, l.use_FA_min);
  kub::put_le_f32(p + 8, l.FA_min);
  kub::put_le_i32(p + 12, l.use_FA_max);
  kub::put_le_f32(p + 16, l.FA_max);
  kub::put_le_i32(p + 20, l.use_ADC_min);
  kub::put_le_f32(p + 24, l.ADC_min);
  kub::put_le_i32(p + 28, l.use_ADC_max);
  kub::put_le_f32(p + 32, l.ADC_max);
  kub::put_le_i32(p + 36, l.use_So_min);
  kub::put_le_f32(p + 40, l.So_min);
  kub::put_le_i32(p + 44, l.use_So_max);
  kub::put_le_f32(p + 48, l.So_max);
  kub::put_le_i32(p + 52, l.use_Angle_max);
  kub::put_le_f32(p + 56, l.Angle_max);
  kub::put_le_f32(p + 60, l.cos_Angle_max);
  kub::put_le_i32(p + 64, rg_context->max_steps);
  kub::put_le_i32(p + 68, rg_context->signal_channel);
  kub::put_le_f32(p + 72, rg_context->signal_min);
  kub::put_le_f32(p + 76, rg_context->signal_max);
}

int32_t KUBdti_GetRegionGrowingContextCoreFromSerializedData(KubDtiRegionGrowingContext* rg_context,
                                                             const void* data,
                                                             size_t length) {
  // Tested before the first assignment, so a short block cannot leave the context half filled.
  // Null data is reported as 0 bytes given, whatever length says.
  if (!rg_context || !data || length < KUB_RG_CONTEXT_CORE_SIZE) {
    kub::report(kub::Level::error, "Err: region growing settings need %d bytes, %zu given\n",
                static_cast<int>(KUB_RG_CONTEXT_CORE_SIZE),
                data ? length : static_cast<size_t>(0));
    return 0;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  KubDiffusionTensorLimits& l = rg_context->limits;
  rg_context->growing_scheme = kub::get_le_i32(p + 0);
  l.use_FA_min = kub::get_le_i32(p + 4);
  l.FA_min = kub::get_le_f32(p + 8);
  l.use_FA_max = kub::get_le_i32(p + 12);
  l.FA_max = kub::get_le_f32(p + 16);
  l.use_ADC_min = kub::get_le_i32(p + 20);
  l.ADC_min = kub::get_le_f32(p + 24);
  l.use_ADC_max = kub::get_le_i32(p + 28);
  l.ADC_max = kub::get_le_f32(p + 32);
  l.use_So_min = kub::get_le_i32(p + 36);
  l.So_min = kub::get_le_f32(p + 40);
  l.use_So_max = kub::get_le_i32(p + 44);
  l.So_max = kub::get_le_f32(p + 48);
  l.use_Angle_max = kub::get_le_i32(p + 52);
  l.Angle_max = kub::get_le_f32(p + 56);
  l.cos_Angle_max = kub::get_le_f32(p + 60);
  rg_context->max_steps = kub::get_le_i32(p + 64);
  rg_context->signal_channel = kub::get_le_i32(p + 68);
  rg_context->signal_min = kub::get_le_f32(p + 72);
  rg_context->signal_max = kub::get_le_f32(p + 76);
  return 1;
}

// Has no length to check and relies on the caller for the full 80 bytes; only null arguments are
// still caught, and the result is dropped.
void KUBdti_GetRegionGrowingContextCoreFromSerializedData(KubDtiRegionGrowingContext* rg_context, const void* data) {
  KUBdti_GetRegionGrowingContextCoreFromSerializedData(rg_context, data, KUB_RG_CONTEXT_CORE_SIZE);
}
