#pragma once
// Fiber modeling: lines tracked along e1 like fiber tracking, but through a smooth tensor field. The
// tensors measured at the control voxels (value 1 on a coarse lattice of the location volume) are
// interpolated by six bi-harmonic RBF solutions, one per tensor element, and every step takes its tensor
// from that field. The result is the tracking result record, so marking, graphics and summaries are
// shared. The field can also be written as a synthetic seven-channel b = 1000 volume.
//
// Dump file ("fibemodel_dump.raw"): the seven signed 16-bit channel blocks of the DTI volume's x, y, z,
// one after another, x fastest, no header; channel 0 repeats So, channels 1-6 are the signals along the
// built-in six directions. Its reader must know x, y, z.

#include <atomic>
#include <cstdint>

#include "dti/dti_data.h"
#include "base/owner.h"
#include "dti/fiber_tracking.h"
#include "dti/rbf.h"
#include "dti/tensor.h"
#include "dti/tracking.h"
#include "volume/raw_volume.h"

// Settings of one modeling run. Read-only while workers run. There is no scheme: steps follow e1.
struct KubFibeModelContext {
  KubDiffusionTensorLimits limits;  // stop limits, as in tracking
  int32_t maxNodesPerLine;          // capacity of one half-line, seed included
  float pitch;                      // step length, voxels
  int32_t nSeedCandidates;          // number of seeds
  KubVector3D* seedCandidates;      // [nSeedCandidates] voxel coordinates; owned by the caller
  KubStopCheckFunc stop_check_func; // chosen by the engine at run start
};

// The interpolated tensor field. Owns its six solutions; the locations belong to Dxx and the other five
// only refer to them. Read-only once built: any number of threads may evaluate it.
struct TensorInterPolator {
  int32_t nLoc;               // number of control tensors
  KubVector3D** locations;    // [nLoc] control positions (voxel coordinates): Dxx->control_points
  KubRbfSolution3D* Dxx;      // one bi-harmonic solution (code 364) per tensor element
  KubRbfSolution3D* Dyy;
  KubRbfSolution3D* Dzz;
  KubRbfSolution3D* Dxy;
  KubRbfSolution3D* Dyz;
  KubRbfSolution3D* Dzx;
  float* packed; // owned copy for the one-pass evaluation: x[nLoc], y[nLoc], z[nLoc], then per control point
                 // the six weights padded to 8, then the six polynomial blocks (w0, wx, wy, wz); nullptr:
                 // evaluate the six solutions one by one
};

// One modeling worker of a run; the run's progress is the sum of its workers' counts.
struct KubFibeModelWorker {
  KubDtiData* dti_data;
  const TensorInterPolator* interpolator;
  KubFibeTrakBuffer* result;        // the worker writes slots first..last only
  const KubFibeModelContext* fm_context;
  int32_t first;                    // first seed index
  int32_t last;                     // last seed index, inclusive
  std::atomic<int32_t> progress;    // seeds finished (relaxed)
  bool needs_rerun;                 // scratch failed: the calling thread runs the range after the run
};

// Lattice step of the control voxels by volume width: ≤ 64 → 1, ≤ 128 → 2, ≤ 256 → 4, else 6.
int32_t get_control_lattice_step(int32_t width);

// Models both half-lines of every seed on up to max_num_threads workers (at most 511 beside the progress
// monitor). New result (delete with KUBdti_DeleteFibeTrakBuffer), or nullptr: "DTI data NOT ready\n",
// "insufficient memory\n", or "WARNING: Tensor field is NOT created\n" when no control voxel lies on the
// lattice, an allocation fails or a reconstruction fails. With dump_volumedata_filename the field is also
// written there. summary_string is accepted and not written. Blocks until every thread has ended.
KubFibeTrakBuffer* KUBdti_FiberModeling(KubDtiData* dti_data,
                                        KubFibeModelContext* fm_context,
                                        KubRawVolumeData* control_tensor_location_volume,
                                        int32_t max_num_threads,
                                        const char* dump_volumedata_filename,
                                        char* summary_string);

// CONSTRUCTOR: the field over the voxels of value 1 in channel 0 of V (uint8, the DTI volume's size)
// whose x, y, z are multiples of sampling_step; reconstructed in six threads. Control voxels whose fit
// is not finite are skipped (they would make the whole field NaN). nullptr after its console line.
TensorInterPolator* new_tensor_interpolator(KubDtiData* dti_data, KubRawVolumeData* V, int32_t sampling_step);
// DESTRUCTOR: ignores nullptr.
void delete_tensor_interpolator(TensorInterPolator* interpolator);
// A new bi-harmonic solution of nLoc points whose control point array is forDxx's (not owned: clear
// control_points before deleting it). nullptr after "Can NOT allocate memory for %s interpolator ...".
KubRbfSolution3D* make_location_clone_interpolator(int32_t nLoc, KubRbfSolution3D* forDxx, const char* label);
// Thread body of one component: KUBrbf_RbfReconstruction3D, 0 or -1.
int32_t threaded_reconstruction_of_interpolator(KubRbfSolution3D* solution) noexcept;

// Fills DTdata with the interpolated components at position and diagonalises; So and the fit fields
// are not touched. Bit-identical to the six KUBrbf_RbfInterpolation3D calls. Thread-safe per DTdata.
void get_interpolated_diffusion_tensor(const TensorInterPolator* interpolator,
                                       const KubVector3D* position,
                                       KubDiffusionTensorData* DTdata);
// dᵀ T d with T = Mᵀ Λ M rebuilt from the eigen-system (rows of M: e1, e2, e3); d is not normalised.
float get_ADC_value_of_rotated_tensor(const KubDiffusionTensorData* tensor, const KubVector3D* direction);
// Writes the synthetic seven-channel volume of the field (see the file comment); the file is replaced
// only when complete. 1, or 0 after a console line.
int32_t dump_interpolator_as_volumedata(KubDtiData* dti_volume,
                                        const TensorInterPolator* interpolator,
                                        const char* filename);

// One half-line through the field, as do_fiber_tracking: node 0 (the seed) is in tmpTLB with count 1;
// steps along e1 until the position or So pre-check, the stop rule or the capacity ends it.
// *destination_buffer receives a packed copy (nullptr when memory runs out).
void do_fiber_modeling(KubTrakLineBuffer* tmpTLB,
                       const KubVector3D* init_dir,
                       float pitch,
                       KubTrakLineBuffer** destination_buffer,
                       KubDtiData* DTIdata,
                       const TensorInterPolator* TensorInterpolator,
                       KubDiffusionTensorData* DTdata,
                       const KubFibeModelContext* fm_context);
// Worker body: models seeds first..last; a worker without scratch marks its range for the re-run.
void threaded_fiber_modeling(KubFibeModelWorker* worker) noexcept;

namespace kub::modeling {
// The runs as the runner's test seam names them (kub::run_faults).
inline constexpr char modeling_run[] = "fiber modeling";
inline constexpr char reconstruction_run[] = "interpolator reconstruction";
} // namespace kub::modeling

namespace kub {
using TensorInterpolatorPtr = Owner<TensorInterPolator, &delete_tensor_interpolator>;
} // namespace kub
