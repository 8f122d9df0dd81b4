// The cohort's map pass: batch fits (dti/batch_fit) in groups of up to 32 voxels of a slice row run,
// then one diagonalisation per voxel.

#include "cohort/tensor_maps.h"

#include "base/parallel_run.h"
#include "dti/batch_fit.h"
#include "dti/computed_channels.h"
#include "dti/tensor.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>

namespace kub::cohort {
namespace {

// One call's state, shared by its workers. A slice goes to one worker only, so writes into maps
// never meet on the same voxel and only the two atomics are contended.
struct Pass {
  const KubDtiData* dti;
  const KubDtiPseudoInverse* pinv;
  TensorMaps* maps;
  int16_t threshold;
  std::atomic<int32_t> next_slice{0};
  std::atomic<int32_t> failed{0};
};

// Tests every value before writing any, so a voxel with a non-finite fit keeps the zeros that
// compute_tensor_maps put in all maps, mask included.
void store(Pass& p, size_t i, KubDiffusionTensorData* t, float so) {
  TensorMaps& m = *p.maps;
  const float l1 = KUBdti_GetLambda1(t), l2 = KUBdti_GetLambda2(t), l3 = KUBdti_GetLambda3(t);
  const float fa = KUBdti_GetFA(t);
  // This order gives D11 D12 D13 D22 D23 D33; the tensor is symmetric, so Dzx serves as D13.
  const float c[6] = {t->Dxx, t->Dxy, t->Dzx, t->Dyy, t->Dyz, t->Dzz};
  bool finite = std::isfinite(l1) && std::isfinite(l2) && std::isfinite(l3);
  for (float v : c)
    finite = finite && std::isfinite(v);
  if (!finite)
    return;
  const size_t n = m.voxels();
  // A non-finite FA alone does not reject the voxel: it is stored as 0 and the voxel stays in the
  // mask.
  m.fa[i] = std::isfinite(fa) ? fa : 0.0f;
  m.md[i] = KUBdti_GetADC(t);
  m.ad[i] = l1;
  m.rd[i] = 0.5f * (l2 + l3);
  m.s0[i] = so;
  for (int k = 0; k < 6; ++k)
    m.tensor[static_cast<size_t>(k) * n + i] = c[k];
  // The component index starts at 1 in eigenvectors, and column 3 holds the principal direction,
  // the one belonging to l1.
  for (int k = 0; k < 3; ++k)
    m.e1[static_cast<size_t>(k) * n + i] = t->eigenvectors[k + 1][3];
  m.mask[i] = 1;
  m.negative[i] = l3 < 0.0f ? 1 : 0;
}

// Each worker owns its tensor and fitter, so fitting needs no lock. It leaves when next_slice has
// run past the last slice.
void worker(Pass& p) {
  const KubDtiData* dti = p.dti;
  TensorMaps& m = *p.maps;
  DiffusionTensorPtr t(KUBdti_NewDiffusionTensorData(dti->num_DTI_channels, dti->num_So_channels));
  if (!t) {
    p.failed.store(1);
    return;
  }
  KUBdti_AttachPseudoInverse(t.get(), p.pinv);
  kub::dti::VoxelBatchFitter fitter;
  // Without a pseudo-inverse, or when the fitter cannot bind, the loop below fits voxel by voxel
  // instead.
  const bool batch = p.pinv && fitter.bind(dti, p.pinv) == 1;
  const int16_t* so = kub_channel<int16_t>(dti->volume, 0);
  int64_t index[kub::dti::VoxelBatchFitter::width];
  float comp[kub::dti::VoxelBatchFitter::width][6];
  float s0[kub::dti::VoxelBatchFitter::width];
  auto flush = [&](int32_t n) {
    fitter.fit(index, n, comp, s0);
    for (int32_t v = 0; v < n; ++v) {
      const float* c = comp[v];
      KUBdti_SetDiffusionTensorData(t.get(), c[0], c[1], c[2], c[3], c[4], c[5]);
      KUBdti_DiagonalizeDiffusionTensorData(t.get());
      store(p, static_cast<size_t>(index[v]), t.get(), s0[v]);
    }
  };
  for (int32_t z = p.next_slice.fetch_add(1); z < m.size[2]; z = p.next_slice.fetch_add(1)) {
    int32_t n = 0;
    for (int32_t y = 0; y < m.size[1]; ++y)
      for (int32_t x = 0; x < m.size[0]; ++x) {
        const size_t i = m.index(x, y, z);
        if (so[i] <= p.threshold)
          continue;
        if (batch) {
          // A group may span rows but not slices: with a width of 32, a slice with 40 voxels above
          // the threshold is fitted as 32 and then 8.
          index[n++] = static_cast<int64_t>(i);
          if (n == kub::dti::VoxelBatchFitter::width) {
            flush(n);
            n = 0;
          }
          continue;
        }
        const KubIntVector3D pos{x, y, z};
        if (KUBdti_CalcAndDiagnalizeDiffusionTensorAtVoxel(dti, t.get(), &pos))
          store(p, i, t.get(), KUBdti_GetSo(t.get()));
      }
    // The rest must go out here, because n restarts at 0 for the next slice.
    if (n > 0)
      flush(n);
  }
}

} // namespace

// Works on a local TensorMaps and moves it out at the end, so the caller's maps stay untouched on
// failure.
bool compute_tensor_maps(
    const KubDtiData* dti, int32_t threshold, int32_t threads, TensorMaps& maps, std::string& error) {
  if (!dti || !dti->volume || dti->ready != 1) {
    error = "the MPG setting is not ready";
    return false;
  }
  const KubIntSize4D& s = *dti->volume->matrix_size;
  TensorMaps m;
  m.size[0] = s.x;
  m.size[1] = s.y;
  m.size[2] = s.z;
  const size_t n = m.voxels();
  try {
    m.fa.assign(n, 0.0f);
    m.md.assign(n, 0.0f);
    m.ad.assign(n, 0.0f);
    m.rd.assign(n, 0.0f);
    m.s0.assign(n, 0.0f);
    m.tensor.assign(6 * n, 0.0f);
    m.e1.assign(3 * n, 0.0f);
    m.mask.assign(n, 0);
    m.negative.assign(n, 0);
  } catch (const std::bad_alloc&) {
    error = "out of memory for the tensor maps";
    return false;
  }
  // The cap keeps a large request within int16_t. A threshold of 0 is taken as given and keeps
  // voxels with a signal of 1 or more.
  m.threshold =
      static_cast<int16_t>(threshold >= 0 ? std::min<int32_t>(threshold, 32767) : estimate_So_level(dti->volume) / 3);
  PseudoInversePtr pinv(KUBdti_NewPseudoInverseOfDesignMatrix(dti));
  Pass pass;
  pass.dti = dti;
  pass.pinv = pinv.get();
  pass.maps = &m;
  pass.threshold = m.threshold;
  const int32_t k = std::clamp(threads, 1, std::max(1, s.z));
  // Slices are taken in turn: a share whose thread cannot start finds the ones the others left.
  RunOptions options;
  options.name = maps_run;
  options.warn_failed_start = false;
  options.caller_runs_last = true;
  run_parallel(k, [&pass](int32_t) { worker(pass); }, options);
  // One worker without memory fails the whole call, even if the others finished every slice.
  if (pass.failed.load()) {
    error = "out of memory for the tensor fit";
    return false;
  }
  maps = std::move(m);
  return true;
}

} // namespace kub::cohort
