// Fiber modeling: the RBF tensor field over the control voxels, its evaluation, its dump as a synthetic
// volume, and the modeling workers that grow lines through it.

#include "dti/fiber_modeling.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dti/computed_channels.h"
#include "dti/gradient_vectors.h"
#include "base/console.h"
#include "base/parallel_run.h"

namespace {

// Turns tensors measured at sparse control voxels into a continuous field and grows fiber lines
// through it. KUBdti_FiberModeling fits a tensor at each marked lattice voxel, solves one RBF
// system per tensor component on six threads, and can dump the field as a synthetic acquisition.
// Worker threads then step from the seeds in both directions, evaluating the field at each new
// position. During that run the field and the context are only read; each worker has its own
// scratch records and writes its own range of result entries. Ranges whose worker failed are
// repeated on the calling thread before the field is released.
constexpr int32_t max_thread_handles = 512; // thread table of one run, progress monitor included
constexpr int32_t rbf_kernel_code = 364;    // bi-harmonic
constexpr int32_t eval_block = 64;          // distances computed per block in the one-pass evaluation

// Goes beyond the ready flag: the counts are compared with the volume and each acquisition channel
// must be signed 16-bit, since the fit reads them as such.
bool dti_data_is_usable(const KubDtiData* d) {
  if (!d || d->ready != 1 || !d->volume || !d->volume->matrix_size)
    return false;
  const KubRawVolumeData* v = d->volume;
  if (d->num_So_channels < 1 || d->num_DTI_channels <= d->num_So_channels || d->num_DTI_channels > v->matrix_size->c)
    return false;
  for (int32_t ch = 0; ch < d->num_DTI_channels; ++ch)
    if (v->voxel_unit[ch] != KUB_VOXEL_UNIT_SINT16)
      return false;
  return true;
}

// The mask is indexed with the voxel coordinates of the DTI volume, so the three sizes must match
// exactly; only its channel 0 is used.
bool location_volume_fits(const KubRawVolumeData* loc, const KubRawVolumeData* volume) {
  if (!loc || !loc->matrix_size || loc->matrix_size->c < 1 || loc->voxel_unit[0] != KUB_VOXEL_UNIT_UINT8)
    return false;
  const KubIntSize4D* a = loc->matrix_size;
  const KubIntSize4D* b = volume->matrix_size;
  return a->x == b->x && a->y == b->y && a->z == b->z;
}

// Fixes the component order Dxx, Dyy, Dzz, Dxy, Dyz, Dzx. The measured values, the packed weights,
// the evaluation output and the failure labels all go by this index, so a change here has to be
// made in all of them.
KubRbfSolution3D* component(const TensorInterPolator* ip, int k) {
  KubRbfSolution3D* const all[6] = {ip->Dxx, ip->Dyy, ip->Dzz, ip->Dxy, ip->Dyz, ip->Dzx};
  return all[k];
}

// Copies locations and weights for the one-pass evaluation: x[n], y[n], z[n], then per point the six
// weights padded to eight, then the six polynomial blocks. Leaves packed nullptr (per-solution
// evaluation) when a component is not bi-harmonic or memory is short.
void pack_interpolator(TensorInterPolator* ip) {
  const size_t n = static_cast<size_t>(ip->nLoc);
  // The one-pass evaluation hard-codes φ(r) = r, so one component with another kernel rules it out
  // for all six.
  for (int k = 0; k < 6; ++k)
    if (component(ip, k)->kernel_func != bi_harmonic_function || !component(ip, k)->coefficients)
      return;
  // Room for 3n coordinates, 8n weights and 6·4 polynomial terms. With n = 100 that is 1124
  // floats, the weights starting at 300 and the polynomials at 1100. The zero fill also sets the
  // two padding weights of each point.
  float* p = new (std::nothrow) float[n * 11 + 24]();
  if (!p)
    return;
  for (size_t i = 0; i < n; ++i) {
    p[i] = ip->locations[i]->x;
    p[n + i] = ip->locations[i]->y;
    p[2 * n + i] = ip->locations[i]->z;
  }
  float* w = p + 3 * n;
  for (int k = 0; k < 6; ++k) {
    const float* c = component(ip, k)->coefficients->data;
    for (size_t i = 0; i < n; ++i)
      w[8 * i + static_cast<size_t>(k)] = c[i];
    // In each solution the four polynomial terms follow directly after the n weights.
    std::copy(c + n, c + n + 4, p + 11 * n + 4 * static_cast<size_t>(k));
  }
  // Stored last, so a non-null packed always means a complete table.
  ip->packed = p;
}

// Distances from p to points i0 .. i0+m-1: squares summed in float32 from z, then the root. The float
// root of a float equals the double root rounded to float, so both paths match the solutions' own.
inline void block_distances(const float* px, const float* py, const float* pz, const KubVector3D& p, size_t m, float* r) {
  // Both paths add z², then y², then x². Float addition depends on the order, so changing it in
  // one path would make results depend on a point's place in its block.
  size_t j = 0;
#if defined(__SSE2__)
  // Four points per step with unaligned loads, since n can put the coordinate arrays at any
  // offset. The scalar loop finishes the rest: for m = 10, two steps cover 8 points and it does
  // the last 2.
  const __m128 qx = _mm_set1_ps(p.x), qy = _mm_set1_ps(p.y), qz = _mm_set1_ps(p.z);
  for (; j + 4 <= m; j += 4) {
    const __m128 dx = _mm_sub_ps(_mm_loadu_ps(px + j), qx);
    const __m128 dy = _mm_sub_ps(_mm_loadu_ps(py + j), qy);
    const __m128 dz = _mm_sub_ps(_mm_loadu_ps(pz + j), qz);
    const __m128 sq = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dz, dz), _mm_mul_ps(dy, dy)), _mm_mul_ps(dx, dx));
    _mm_storeu_ps(r + j, _mm_sqrt_ps(sq));
  }
#endif
  for (; j < m; ++j) {
    const float dx = px[j] - p.x, dy = py[j] - p.y, dz = pz[j] - p.z;
    r[j] = static_cast<float>(std::sqrt(static_cast<double>(dz * dz + dy * dy + dx * dx)));
  }
}

// The six sums in one pass over the control points: one distance per point for all components. Every
// component's operations and their order are those of KUBrbf_RbfInterpolation3D with φ(r) = r.
void evaluate_packed(const TensorInterPolator* ip, const KubVector3D& p, float out[6]) {
  // Offsets follow the layout written by pack_interpolator: coordinates up to 3n, weights up to
  // 11n, then the polynomials.
  const size_t n = static_cast<size_t>(ip->nLoc);
  const float* px = ip->packed;
  const float* w = px + 3 * n;
  const float* poly = px + 11 * n;
  // Eight entries rather than six, so the sums fill two SSE registers; the 16-byte alignment is
  // required by the aligned load and store below.
  alignas(16) float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int k = 0; k < 6; ++k) {
    const float* c = poly + 4 * k; // w[n], w[n+1], w[n+2], w[n+3]
    // The linear part comes first and the kernel terms are added onto it. Keep the brackets: they
    // fix the rounding.
    s[k] = ((c[3] * p.z + c[2] * p.y) + c[1] * p.x) + c[0];
  }
  float r[eval_block];
#if defined(__SSE2__)
  // lo carries components 0 to 3; hi carries 4 and 5 plus two padding lanes that stay unused.
  __m128 lo = _mm_load_ps(s), hi = _mm_load_ps(s + 4);
#endif
  for (size_t i0 = 0; i0 < n; i0 += eval_block) {
    // The last block may be short: n = 150 is done as 64, 64 and 22.
    const size_t m = std::min<size_t>(eval_block, n - i0);
    block_distances(px + i0, px + n + i0, px + 2 * n + i0, p, m, r);
    const float* wi = w + 8 * i0;
#if defined(__SSE2__)
    // One distance scales all eight weights of its point, so the square root is taken once per
    // point and not once per component.
    for (size_t j = 0; j < m; ++j, wi += 8) {
      const __m128 rj = _mm_set1_ps(r[j]);
      lo = _mm_add_ps(_mm_mul_ps(rj, _mm_loadu_ps(wi)), lo);
      hi = _mm_add_ps(_mm_mul_ps(rj, _mm_loadu_ps(wi + 4)), hi);
    }
#else
    for (size_t j = 0; j < m; ++j, wi += 8)
      for (int k = 0; k < 6; ++k)
        s[k] = r[j] * wi[k] + s[k];
#endif
  }
#if defined(__SSE2__)
  _mm_store_ps(s, lo);
  _mm_store_ps(s + 4, hi);
#endif
  for (int k = 0; k < 6; ++k)
    out[k] = s[k];
}

// Six reconstructions at once, one thread each; a thread that cannot start has its component solved
// here. 1 when all six produced coefficients.
bool reconstruct_all(TensorInterPolator* ip) {
  // 0 is the success code, so starting from -1 makes a component without a result count as failed.
  int32_t results[6] = {-1, -1, -1, -1, -1, -1};
  kub::RunOptions options;
  options.name = kub::modeling::reconstruction_run;
  // Each job writes only its own result slot and its own solution. The control points are shared
  // by all six, so they must be filled in before this call.
  kub::run_parallel(
      6, [ip, &results](int32_t k) { results[k] = threaded_reconstruction_of_interpolator(component(ip, k)); }, options);
  static const char* const labels[6] = {"Dxx", "Dyy", "Dzz", "Dxy", "Dyz", "Dzx"};
  bool ok = true;
  // Does not stop at the first failure, so the console names every component that failed.
  for (int k = 0; k < 6; ++k) {
    if (results[k] != 0) {
      kub_console("Reconstruction of %s interpolator failed\n", labels[k]);
      ok = false;
    }
  }
  return ok;
}

// A lattice voxel with its measured tensor components.
struct ControlTensor {
  // Voxel coordinates, kept as floats because the field is built and evaluated in them.
  float x, y, z;
  float d[6]; // Dxx, Dyy, Dzz, Dxy, Dyz, Dzx
};

// Steps of one half-line through the field from node 0 of tmp (see do_fiber_modeling); the nodes stay
// in tmp.
void grow_modeled_half_line(KubTrakLineBuffer* tmp,
                            KubVector3D dir,
                            float pitch,
                            const KubDtiData* dti,
                            const TensorInterPolator* ip,
                            KubDiffusionTensorData* dt,
                            const KubFibeModelContext* ctx) {
  // Expects node 0 to be filled in by the caller and dir to be the starting direction. Each pass
  // writes the next node, tests it, and counts it only if both tests let it through.
  const KubDiffusionTensorLimits* lim = &ctx->limits;
  const KubStopCheckFunc stop = ctx->stop_check_func ? ctx->stop_check_func : select_stop_check_func(lim);
  const KubRawVolumeData* vol = dti->volume;
  const int32_t max_nodes = tmp->maxNodes;
  float* const x = tmp->X();
  float* const y = tmp->Y();
  float* const z = tmp->Z();
  float* const l1 = tmp->L1();
  float* const l2 = tmp->L2();
  float* const l3 = tmp->L3();
  KubVector3D pos{x[0], y[0], z[0]};
  int32_t n = 1;
  while (n < max_nodes) {
    // A plain forward step of pitch along the current direction, in voxel units: from x = 10 with
    // dir.x = 1 and pitch 0.5 the next x is 10.5.
    const KubVector3D p{dir.x * pitch + pos.x, dir.y * pitch + pos.y, dir.z * pitch + pos.z};
    x[n] = p.x;
    y[n] = p.y;
    z[n] = p.z;
    // Done before the field is evaluated, which costs a pass over all control points. The rejected
    // position remains in the arrays but lies beyond nNodes.
    if (precheck_by_pos_and_So(&p, vol, lim)) // the measured channel 0: border and So limits as in tracking
      break;
    get_interpolated_diffusion_tensor(ip, &p, dt);
    // Eigenvalues are indexed from 1, and index 3 belongs to e1, the direction that is followed.
    l1[n] = dt->eigenvalues[3];
    l2[n] = dt->eigenvalues[2];
    l3[n] = dt->eigenvalues[1];
    pos = p;
    // Takes the direction of the last step and overwrites it with the one for the next. It stands
    // before the stop check, which judges the same dt.
    get_tracking_direction_by_e1(dt, dir.x, dir.y, dir.z, &dir.x, &dir.y, &dir.z);
    if (stop(dt, lim))
      break;
    ++n;
  }
  // The cast loses nothing as long as the buffer holds at most 32767 nodes, which run_seed_range
  // ensures. A line stopped at its first step keeps just the seed, n = 1.
  tmp->nNodes = static_cast<int16_t>(n);
}

// Tracks both half-lines of one seed through the field (the per-seed procedure of tracking): forward
// grows in forward_tmp, backward in backward_tmp, then both go into the pair's block.
KubTrakLinePair* model_seed(KubDtiData* dti,
                            const TensorInterPolator* ip,
                            KubTrakLineBuffer* forward_tmp,
                            KubTrakLineBuffer* backward_tmp,
                            KubDiffusionTensorData* dt,
                            const KubFibeModelContext* ctx,
                            const KubVector3D* seed) {
  const KubDiffusionTensorLimits* lim = &ctx->limits;
  const KubStopCheckFunc stop = ctx->stop_check_func ? ctx->stop_check_func : select_stop_check_func(lim);
  // The measured signal is tested first, so seeds outside the So limits cost no field evaluation.
  // A null result means the seed has no line.
  if (precheck_by_So(seed, dti->volume, lim))
    return nullptr;
  get_interpolated_diffusion_tensor(ip, seed, dt);
  // The seed has no previous step to turn away from, so the cosine is set to that of a straight
  // course before the stop check.
  dt->direction_cosine = 1.0f;
  if (stop(dt, lim))
    return nullptr;
  // Copied out now because growing the forward half overwrites dt, and the backward half needs the
  // seed's values as well.
  const float l1 = dt->eigenvalues[3], l2 = dt->eigenvalues[2], l3 = dt->eigenvalues[1];
  const auto set_seed = [&](KubTrakLineBuffer* tmp) {
    tmp->X()[0] = seed->x;
    tmp->Y()[0] = seed->y;
    tmp->Z()[0] = seed->z;
    tmp->L1()[0] = l1;
    tmp->L2()[0] = l2;
    tmp->L3()[0] = l3;
    tmp->nNodes = 1;
  };
  // The e1 column of the 1-based eigenvector matrix, copied for the same reason. The backward half
  // starts from its negative at the seed, not from where the forward half ended.
  KubVector3D init{dt->eigenvectors[1][3], dt->eigenvectors[2][3], dt->eigenvectors[3][3]};
  set_seed(forward_tmp);
  grow_modeled_half_line(forward_tmp, init, ctx->pitch, dti, ip, dt, ctx);
  init = KubVector3D{init.x * -1.0f, init.y * -1.0f, init.z * -1.0f};
  set_seed(backward_tmp);
  grow_modeled_half_line(backward_tmp, init, ctx->pitch, dti, ip, dt, ctx);
  // The pair gets its own storage, so both buffers can be used again for the next seed. If that
  // fails, only this seed is without a line and the loop goes on.
  KubTrakLinePair* pair = new_packed_trakline_pair(seed, forward_tmp, backward_tmp);
  if (!pair)
    kub_console("Insufficient memory: threaded_fiber_tracking()\n");
  return pair;
}

// Runs seeds first..last of w; 0 when the scratch records cannot be made (nothing done then).
int32_t run_seed_range(KubFibeModelWorker& w, bool report_progress) {
  const KubDtiData* dti = w.dti_data;
  if (kub::scratch_allocation_refused()) {
    kub_console("insufficient memory\n");
    return 0;
  }
  // Node counts are stored in 16 bits and node 0 must exist, so the capacity is kept in 1..32767:
  // 0 becomes 1 and 40000 becomes 32767.
  const int32_t capacity = std::clamp<int32_t>(w.fm_context->maxNodesPerLine, 1, INT16_MAX);
  // One set of scratch records serves the whole range; their owners free them on return, including
  // when an exception passes through.
  kub::TrakLineBufferPtr forward{new_trakline_buffer(capacity)};
  kub::TrakLineBufferPtr backward{new_trakline_buffer(capacity)};
  kub::DiffusionTensorPtr dt{KUBdti_NewDiffusionTensorData(dti->num_DTI_channels, dti->num_So_channels)};
  if (!forward || !backward || !dt) {
    kub_console("insufficient memory\n");
    return 0;
  }
  for (int32_t i = w.first; i <= w.last; ++i) {
    // The entry has the seed's own index and ranges do not overlap, so workers need no lock and
    // the results keep the seed order whatever the thread count.
    w.result->pairs[i] = model_seed(w.dti_data,
                                    w.interpolator,
                                    forward.get(),
                                    backward.get(),
                                    dt.get(),
                                    w.fm_context,
                                    &w.fm_context->seedCandidates[i]);
    // Counts seeds done within this range: for first = 10, finishing seed 10 stores 1.
    if (report_progress)
      w.progress.store(i - w.first + 1, std::memory_order_relaxed);
  }
  return 1;
}

// Truncated toward zero and kept in 16 bits; beyond the range it saturates instead of being undefined.
int16_t to_sint16(float v) {
  // Written as a negated comparison so that NaN lands here too and becomes 0.
  if (!(v > -32768.0f))
    return std::isnan(v) ? 0 : -32768;
  if (v >= 32767.0f)
    return 32767;
  // In range by now, so the cast is defined: 12.9 gives 12 and -3.7 gives -3, while 40000 was
  // already held at 32767 above.
  return static_cast<int16_t>(static_cast<int32_t>(v));
}

} // namespace

// Coarser steps for wider volumes limit the number of control points, and with it the size of the
// systems to solve. Widths 64, 128 and 256 all give 64 lattice positions along x; 512 with step 6
// gives 86.
int32_t get_control_lattice_step(int32_t width) {
  if (width <= 64)
    return 1;
  if (width <= 128)
    return 2;
  if (width <= 256)
    return 4;
  return 6;
}

int32_t threaded_reconstruction_of_interpolator(KubRbfSolution3D* solution) noexcept {
  return KUBrbf_RbfReconstruction3D(solution);
}

// Gives a component its own values and coefficients but the control points of Dxx. Such a solution
// must be freed through delete_tensor_interpolator, which detaches the shared points first.
KubRbfSolution3D* make_location_clone_interpolator(int32_t nLoc, KubRbfSolution3D* forDxx, const char* label) {
  KubRbfSolution3D* sol = forDxx ? KUBrbf_NewRbfSolution3D(nLoc, rbf_kernel_code) : nullptr;
  if (!sol) {
    kub_console("Can NOT allocate memory for %s interpolator (nLoc=%d).\n", label ? label : "", nLoc);
    return nullptr;
  }
  // The points the new solution was made with are released before the pointer is replaced, or they
  // would be lost.
  kub::rbf::release_control_points(sol);
  sol->control_points = forDxx->control_points;
  return sol;
}

void delete_tensor_interpolator(TensorInterPolator* interpolator) {
  if (!interpolator)
    return;
  // Dxx is the one owner of the control points, so they are freed once, here.
  KUBrbf_DeleteRbfSolution3D(interpolator->Dxx); // releases the shared locations
  KubRbfSolution3D* clones[5] = {
      interpolator->Dyy, interpolator->Dzz, interpolator->Dxy, interpolator->Dyz, interpolator->Dzx};
  for (KubRbfSolution3D* s : clones) {
    // Detached before deletion, or each clone would free the points again. The null test lets a
    // partly built interpolator be deleted too.
    if (s)
      s->control_points = nullptr;
    KUBrbf_DeleteRbfSolution3D(s);
  }
  delete[] interpolator->packed;
  delete interpolator;
}

// Works in stages whose order matters: count the marked lattice voxels, fit them, size the six
// systems by the fits that worked, fill in points and values, solve, then pack. Null means no
// field was made, and whatever had been built is freed.
TensorInterPolator* new_tensor_interpolator(KubDtiData* dti_data, KubRawVolumeData* V, int32_t sampling_step) {
  if (!dti_data_is_usable(dti_data)) {
    kub_console("DTI data NOT ready\n");
    return nullptr;
  }
  if (!location_volume_fits(V, dti_data->volume)) {
    kub::report(kub::Level::error, "Err: control tensor location volume does not match the DTI volume\n");
    return nullptr;
  }
  // A step of 0 would keep the loops below from advancing.
  if (sampling_step < 1)
    sampling_step = 1;
  kub_console("Originally %d places\n", static_cast<int>(KUB_CountForegroundVoxelsOfBinaryVolume(V, 0)));
  const KubIntSize4D* size = V->matrix_size;
  uint8_t*** loc = kub_array3d<uint8_t>(V, 0);
  // Counted first so that the list can be reserved in one go. Only the mask value 1 marks a
  // control voxel; other nonzero values are passed over.
  int32_t nLoc = 0;
  for (int32_t z = 0; z < size->z; z += sampling_step)
    for (int32_t y = 0; y < size->y; y += sampling_step)
      for (int32_t x = 0; x < size->x; x += sampling_step)
        if (loc[z][y][x] == 1)
          ++nLoc;
  kub_console("Control tensor loc. volume: %d x %d x %d (x %d)\n", size->x, size->y, size->z, size->c);
  kub_console(">>>>>>>>>>>> %d control tensors (pitch:%d)<<<<<<<<<<<<<\n", nLoc, sampling_step);
  if (nLoc == 0) {
    kub_console("Control voxel NOT found\n");
    return nullptr;
  }

  kub::DiffusionTensorPtr dt{KUBdti_NewDiffusionTensorData(dti_data->num_DTI_channels, dti_data->num_So_channels)};
  std::vector<ControlTensor> controls;
  // A failed reservation drops dt as well, so the single test below covers both allocations.
  try {
    controls.reserve(static_cast<size_t>(nLoc));
  } catch (...) {
    dt.reset();
  }
  if (!dt) {
    kub_console("insufficient memory\n");
    return nullptr;
  }
  // Fit the lattice voxels first: a voxel without a finite tensor (no signal) would make every
  // component of the field NaN, so it is left out.
  int32_t skipped = 0;
  // Visits the voxels exactly as the count did, so the pushes stay within the reserved size and
  // cannot reallocate.
  for (int32_t z = 0; z < size->z; z += sampling_step) {
    for (int32_t y = 0; y < size->y; y += sampling_step) {
      for (int32_t x = 0; x < size->x; x += sampling_step) {
        if (loc[z][y][x] != 1)
          continue;
        const KubIntVector3D pos{x, y, z};
        KUBdti_CalcDiffusionTensorAtVoxel(dti_data, dt.get(), &pos);
        const ControlTensor c{static_cast<float>(x),
                              static_cast<float>(y),
                              static_cast<float>(z),
                              {dt->Dxx, dt->Dyy, dt->Dzz, dt->Dxy, dt->Dyz, dt->Dzx}};
        if (!std::all_of(c.d, c.d + 6, [](float v) { return std::isfinite(v); })) {
          ++skipped;
          continue;
        }
        controls.push_back(c);
      }
    }
  }
  if (skipped > 0)
    kub::report(kub::Level::warning, "Warning: %d control voxels without a finite tensor skipped\n", skipped);
  // The solutions are sized by the fits that worked, not by the marks: 500 marked voxels with 20
  // skipped give systems of 480 points. It can drop to 0 only now, hence the second test.
  nLoc = static_cast<int32_t>(controls.size());
  if (nLoc == 0) {
    kub_console("Control voxel NOT found\n");
    return nullptr;
  }

  // The braces set all pointers to null, which lets the owner's delete function clean up after a
  // failure at any later step.
  kub::TensorInterpolatorPtr ip{new (std::nothrow) TensorInterPolator{}};
  if (!ip) {
    kub_console("insufficient memory\n");
    return nullptr;
  }
  ip->nLoc = nLoc;
  ip->Dxx = KUBrbf_NewRbfSolution3D(nLoc, rbf_kernel_code);
  if (!ip->Dxx) {
    kub_console("Can NOT allocate memory for Dxx interpolator (nLoc=%d).\n", nLoc);
    return nullptr;
  }
  // An alias of the points in Dxx, not a copy; it is valid as long as Dxx is.
  ip->locations = ip->Dxx->control_points;
  // The chain stops at the first clone that fails, and the owner frees Dxx and the clones made
  // before it.
  if (!(ip->Dyy = make_location_clone_interpolator(nLoc, ip->Dxx, "Dyy")) ||
      !(ip->Dzz = make_location_clone_interpolator(nLoc, ip->Dxx, "Dzz")) ||
      !(ip->Dxy = make_location_clone_interpolator(nLoc, ip->Dxx, "Dxy")) ||
      !(ip->Dyz = make_location_clone_interpolator(nLoc, ip->Dxx, "Dyz")) ||
      !(ip->Dzx = make_location_clone_interpolator(nLoc, ip->Dxx, "Dzx")))
    return nullptr;
  kub_console("Component-wise Interpolators OK\n");
  kub_console("tmpDT data OK\n");
  // Writing each location once reaches all six solutions, since they share the points; only the
  // values differ per component.
  for (int32_t i = 0; i < nLoc; ++i) {
    const ControlTensor& c = controls[static_cast<size_t>(i)];
    *ip->locations[i] = KubVector3D{c.x, c.y, c.z};
    for (int k = 0; k < 6; ++k)
      component(ip.get(), k)->values->data[i] = c.d[k];
  }
  kub_console("Control loc & val OK\n");
  if (!reconstruct_all(ip.get()))
    return nullptr;
  kub_console("Reconstruction OK\n");
  // Has to follow the reconstruction, which produces the coefficients it copies. Without the
  // packed form the field still works, only through six separate evaluations.
  pack_interpolator(ip.get());
  return ip.release();
}

void get_interpolated_diffusion_tensor(const TensorInterPolator* interpolator,
                                       const KubVector3D* position,
                                       KubDiffusionTensorData* DTdata) {
  if (!interpolator || !position || !DTdata)
    return;
  float d[6];
  // Both branches fill d in the component order, which is also the argument order of the setter
  // below.
  if (interpolator->packed) {
    evaluate_packed(interpolator, *position, d);
  } else {
    for (int k = 0; k < 6; ++k)
      d[k] = KUBrbf_RbfInterpolation3D(component(interpolator, k), position);
  }
  KUBdti_SetDiffusionTensorData(DTdata, d[0], d[1], d[2], d[3], d[4], d[5]);
  // Callers read eigenvalues and eigenvectors straight after this call, so the tensor is
  // diagonalised each time.
  KUBdti_DiagonalizeDiffusionTensorData(DTdata);
}

// Rebuilds the tensor from its eigenvalues and eigenvectors and returns the quadratic form gᵀDg.
// The direction is used as given: one of length 2 gives four times the ADC, and a zero vector
// gives 0.
float get_ADC_value_of_rotated_tensor(const KubDiffusionTensorData* tensor, const KubVector3D* direction) {
  if (!tensor || !direction)
    return 0.0f;
  // M: rows e1, e2, e3 (columns 3, 2, 1 of the eigenvector matrix); Λ = diag(λ1, λ2, λ3).
  float m[3][3];
  // Eigenvectors are stored from index 1 with e1 in column 3, so row r comes from column 3 - r.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      m[r][c] = tensor->eigenvectors[c + 1][3 - r];
  const float lambda[3] = {tensor->eigenvalues[3], tensor->eigenvalues[2], tensor->eigenvalues[1]};
  // (Mᵀ Λ) M with the matrix library's products: each term in double, the running sum stored as float.
  float p[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      float acc = 0.0f;
      for (int k = 0; k < 3; ++k) {
        // Λ is diagonal, so only k = j contributes and p[i][j] becomes m[j][i]·λj.
        const float diag = k == j ? lambda[j] : 0.0f;
        acc = static_cast<float>(static_cast<double>(acc) + static_cast<double>(m[k][i]) * static_cast<double>(diag));
      }
      p[i][j] = acc;
    }
  }
  float t[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      float acc = 0.0f;
      for (int k = 0; k < 3; ++k)
        acc = static_cast<float>(static_cast<double>(acc) + static_cast<double>(p[i][k]) * static_cast<double>(m[k][j]));
      t[i][j] = acc;
    }
  }
  const float d[3] = {direction->x, direction->y, direction->z};
  float adc = 0.0f;
  for (int i = 0; i < 3; ++i) {
    float td = 0.0f;
    // With eigenvectors along the axes and λ1 = 0.002 on x, the direction (1, 0, 0) returns 0.002.
    for (int j = 0; j < 3; ++j)
      td += t[i][j] * d[j];
    adc += d[i] * td;
  }
  return adc;
}

int32_t dump_interpolator_as_volumedata(KubDtiData* dti_volume,
                                        const TensorInterPolator* interpolator,
                                        const char* filename) {
  if (!dti_volume || !dti_volume->volume || !dti_volume->volume->matrix_size || !interpolator || !filename) {
    kub::report(kub::Level::error, "Err: nothing to dump\n");
    return 0;
  }
  const KubRawVolumeData* src = dti_volume->volume;
  // Channel 0 is read as int16 below, and it provides the signal that is attenuated.
  if (src->voxel_unit[0] != KUB_VOXEL_UNIT_SINT16) {
    kub::report(kub::Level::error, "Err: So channel is not signed 16-bit\n");
    return 0;
  }
  // Entry 0 stays the zero vector. Its ADC is 0 and e⁰ = 1, so output channel 0 repeats the So
  // channel without a special case.
  KubVector3D dirs[7] = {{0, 0, 0}};
  // Row 0 of the table holds the six-direction scheme, so the dump has the layout of the default
  // setting for seven channels with one So channel.
  for (int k = 0; k < 6; ++k)
    dirs[k + 1] = KubVector3D{gradient_vectors[0][k][0], gradient_vectors[0][k][1], gradient_vectors[0][k][2]};
  kub::DiffusionTensorPtr dt{KUBdti_NewDiffusionTensorData(7, 1)};
  if (!dt) {
    kub_console("insufficient memory\n");
    return 0;
  }
  const KubIntSize4D size{src->matrix_size->x, src->matrix_size->y, src->matrix_size->z, 7};
  const int32_t units[7] = {KUB_VOXEL_UNIT_SINT16, KUB_VOXEL_UNIT_SINT16, KUB_VOXEL_UNIT_SINT16, KUB_VOXEL_UNIT_SINT16,
                            KUB_VOXEL_UNIT_SINT16, KUB_VOXEL_UNIT_SINT16, KUB_VOXEL_UNIT_SINT16};
  const int32_t types[7] = {KUB_VOXEL_TYPE_GREY, KUB_VOXEL_TYPE_GREY, KUB_VOXEL_TYPE_GREY, KUB_VOXEL_TYPE_GREY,
                            KUB_VOXEL_TYPE_GREY, KUB_VOXEL_TYPE_GREY, KUB_VOXEL_TYPE_GREY};
  kub::RawVolumePtr out{KUB_NewRawVolumeData(&size, units, types)};
  if (!out) {
    kub_console("insufficient memory\n");
    return 0;
  }
  const int16_t* so = kub_channel<int16_t>(src, 0);
  int16_t* ch[7];
  for (int k = 0; k < 7; ++k)
    ch[k] = kub_channel<int16_t>(out.get(), k);
  // One running index serves the source and all seven outputs, because x varies fastest in the
  // loops as in the buffers.
  size_t i = 0;
  for (int32_t z = 0; z < size.z; ++z) {
    for (int32_t y = 0; y < size.y; ++y) {
      for (int32_t x = 0; x < size.x; ++x, ++i) {
        const float s0 = static_cast<float>(so[i]);
        const KubVector3D pos{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
        get_interpolated_diffusion_tensor(interpolator, &pos, dt.get());
        for (int k = 0; k < 7; ++k) {
          const float adc = get_ADC_value_of_rotated_tensor(dt.get(), &dirs[k]);
          // Uses b = 1000 whatever the acquisition had. With So = 1000 and ADC = 0.0007 the factor
          // is 0.4966 and 496 is stored. A negative ADC from the interpolated field raises the
          // value above So, which is where saturation can matter.
          ch[k][i] = to_sint16(static_cast<float>(std::exp(-1000.0f * adc)) * s0);
        }
      }
    }
    kub_console("\r %f %% done.", static_cast<double>(static_cast<float>(z + 1) / static_cast<float>(size.z) * 100.0f));
  }
  kub_console("\n");
  // Voxels times 7 channels times 2 bytes: 64 x 64 x 30 gives 1720320. Any other count from the
  // export is treated as a failed write.
  const int64_t expected = static_cast<int64_t>(i) * 7 * 2;
  if (KUB_ExportRawVolumeData(filename, out.get()) != expected) {
    kub::report(kub::Level::error, "Err: cannot write %s\n", filename);
    return 0;
  }
  return 1;
}

void do_fiber_modeling(KubTrakLineBuffer* tmpTLB,
                       const KubVector3D* init_dir,
                       float pitch,
                       KubTrakLineBuffer** destination_buffer,
                       KubDtiData* DTIdata,
                       const TensorInterPolator* TensorInterpolator,
                       KubDiffusionTensorData* DTdata,
                       const KubFibeModelContext* fm_context) {
  // The result is set to null before the other arguments are checked, so after a refusal the
  // caller finds null and not an old pointer.
  if (!destination_buffer)
    return;
  *destination_buffer = nullptr;
  // Node 0 of tmpTLB must already hold the starting point, so a buffer without room for one node
  // is refused.
  if (!tmpTLB || !init_dir || !DTIdata || !TensorInterpolator || !DTdata || !fm_context || tmpTLB->maxNodes < 1)
    return;
  grow_modeled_half_line(tmpTLB, *init_dir, pitch, DTIdata, TensorInterpolator, DTdata, fm_context);
  *destination_buffer = get_packed_trakline_buffer_of(tmpTLB);
}

void threaded_fiber_modeling(KubFibeModelWorker* worker) noexcept {
  // Nothing may leave a noexcept function, so a refused allocation and an exception both end in
  // the flag below. The calling thread then repeats the range once the other workers have given
  // back their scratch memory.
  try {
    if (run_seed_range(*worker, true))
      return;
  } catch (...) {
  }
  worker->needs_rerun = true;
  worker->progress.store(worker->last - worker->first + 1, std::memory_order_relaxed); // the monitor must not wait
}

KubFibeTrakBuffer* KUBdti_FiberModeling(KubDtiData* dti_data,
                                        KubFibeModelContext* fm_context,
                                        KubRawVolumeData* control_tensor_location_volume,
                                        int32_t max_num_threads,
                                        const char* dump_volumedata_filename,
                                        char* /*summary_string*/) {
  try {
    kub_console("Modeling start\n");
    if (!dti_data_is_usable(dti_data) || !fm_context) {
      kub_console("DTI data NOT ready\n");
      return nullptr;
    }
    // A missing list or a negative count becomes 0 seeds; the run then builds the field, starts no
    // worker and returns an empty result.
    const int32_t nseeds = fm_context->seedCandidates ? std::max(fm_context->nSeedCandidates, 0) : 0;
    kub::FibeTrakBufferPtr result{
        new_fibetrak_buffer(nseeds, fm_context->seedCandidates, fm_context->maxNodesPerLine)};
    if (!result) {
      kub_console("insufficient memory\n");
      return nullptr;
    }
    kub_console("Buffer OK (%d seeds)\n", nseeds);
    // The thread table includes the progress monitor, which leaves 511 workers at most; requests
    // below 1 become 1.
    const int32_t max_workers = std::clamp<int32_t>(max_num_threads, 1, max_thread_handles - 1);
    // The limits are prepared first because the stop function is chosen from them. Both are
    // written to the caller's context before any thread starts; the workers only read it.
    prepare_diffusion_tensor_limits(&fm_context->limits);
    fm_context->stop_check_func = select_stop_check_func(&fm_context->limits);

    kub_console("Interpolator Initializing\n");
    const int32_t step = get_control_lattice_step(dti_data->volume->matrix_size->x);
    kub::TensorInterpolatorPtr ip{new_tensor_interpolator(dti_data, control_tensor_location_volume, step)};
    if (!ip) {
      kub_console("WARNING: Tensor field is NOT created\n");
      return nullptr;
    }
    kub_console("Interpolator OK\n");
    // The dump is a side product: if it fails, that is reported and the modeling continues.
    if (dump_volumedata_filename) {
      kub_console("volume data dumping...");
      dump_interpolator_as_volumedata(dti_data, ip.get(), dump_volumedata_filename);
      kub_console("done\n");
    }

    kub_console("Tracking start\n");
    // The split may fill in up to max_workers counts, so the table has that size even if fewer
    // threads are started.
    std::vector<int32_t> counts(static_cast<size_t>(max_workers), 0);
    const int32_t n_workers =
        nseeds > 0 ? distribute_objects_to_threads_optimally(nseeds, max_workers, counts.data()) : 0;
    // Given its final size here, since the threads hold pointers to its elements and it must not
    // move while they run.
    std::vector<KubFibeModelWorker> workers(static_cast<size_t>(n_workers));
    int32_t next = 0;
    for (int32_t t = 0; t < n_workers; ++t) {
      KubFibeModelWorker& w = workers[static_cast<size_t>(t)];
      w.dti_data = dti_data;
      w.interpolator = ip.get();
      w.result = result.get();
      w.fm_context = fm_context;
      w.first = next;
      // Ranges are inclusive and follow one another: counts 4, 3 and 3 give seeds 0..3, 4..6 and
      // 7..9.
      w.last = next + counts[static_cast<size_t>(t)] - 1;
      w.progress.store(0, std::memory_order_relaxed);
      w.needs_rerun = false;
      next += counts[static_cast<size_t>(t)];
    }
    kub::RunProgress progress;
    progress.text = "\rFiber tracking %d%% completed";
    progress.total = nseeds;
    // Adds up the workers' own counters. Relaxed loads are enough, as the sum is only displayed
    // and no data is read on the strength of it.
    progress.done = [&workers] {
      int32_t sum = 0;
      for (const KubFibeModelWorker& w : workers)
        sum += w.progress.load(std::memory_order_relaxed);
      return sum;
    };
    kub::RunOptions options;
    options.name = kub::modeling::modeling_run;
    options.progress = &progress;
    kub::run_parallel(
        n_workers, [&workers](int32_t t) { threaded_fiber_modeling(&workers[static_cast<size_t>(t)]); }, options);
    // Runs after the parallel part has ended, so the flags can be read without synchronisation.
    // Progress is no longer reported, as its monitor has finished.
    for (KubFibeModelWorker& w : workers)
      if (w.needs_rerun)
        run_seed_range(w, false);
    kub_console("\n");
    kub_console("Tracking OK\n");
    // No thread uses the field any more, so its memory is returned before the lines are marked and
    // packed.
    ip.reset();
    kub_console("Interpolator deleted\n");
    add_marks_to_fibetrak_buffer(result.get());
    pack_fibetrak_buffer(result.get());
    return result.release();
  } catch (...) {
    // Reached by an exception from any step above; the owners have already released the result and
    // the field by then.
    kub_console("insufficient memory\n");
    return nullptr;
  }
}
