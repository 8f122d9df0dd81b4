#pragma once
// Rules that grow one fiber line through the tensor field: the limits block shared by tracking,
// modeling and the profile display filter, the tracking settings record, the position and b=0
// pre-checks, the stop rules, the two direction rules and the stepping loop of one half-line.
// All positions are voxel index coordinates (voxel (i, j, k) sampled at the integer point).
// The rules are reentrant: they touch only the tensor record they are given (its direction_cosine).

#include "volume/raw_volume.h"

#include <atomic>
#include <cstdint>
#include <memory>

struct KubDtiData;             // dti/dti_data.h
struct KubDiffusionTensorData; // dti/tensor.h
struct KubTrakLineBuffer;      // dti/fiber_tracking.h

// Tracking scheme codes, stored as they are in study files and sessions.
enum : int32_t {
  FT_SCHEME_E1 = 123,                      // panel "basic"
  FT_SCHEME_ANISOTROPIC_COMPOSITION = 345, // panel "advanced"
};

// Fifteen 32-bit fields, in this order (the block is copied and saved as it is). Flags are 1 on, 0 off.
struct KubDiffusionTensorLimits {
  int32_t use_FA_min;
  float FA_min;
  int32_t use_FA_max; // profile display filter only; tracking leaves it alone
  float FA_max;
  int32_t use_ADC_min; // profile display filter only
  float ADC_min;
  int32_t use_ADC_max;
  float ADC_max; // mm²/s, units of KUBdti_GetADC
  int32_t use_So_min;
  float So_min; // raw 16-bit b=0 signal units
  int32_t use_So_max;
  float So_max;
  int32_t use_Angle_max;
  float Angle_max;     // degrees, largest bend between two successive steps
  float cos_Angle_max; // derived at the start of every run, never entered
};
static_assert(sizeof(KubDiffusionTensorLimits) == 60, "limits block is fifteen 32-bit fields");

// Stop rule: 1 to stop, 0 to go on.
using KubStopCheckFunc = int32_t (*)(KubDiffusionTensorData* DTdata, const KubDiffusionTensorLimits* dt_limits);
// Direction rule: previous step direction in, next one out; also writes DTdata->direction_cosine.
using KubTrackingDirectionFunc = void (*)(KubDiffusionTensorData* DTdata,
                                          float prev_dir_X,
                                          float prev_dir_Y,
                                          float prev_dir_Z,
                                          float* dir_X,
                                          float* dir_Y,
                                          float* dir_Z);

// Settings of one fiber tracking run. Read-only while workers run.
struct KubFibeTrakContext {
  KubDiffusionTensorLimits limits;
  int32_t maxNodesPerLine;                          // capacity of one half-line, seed included (panel clamps to 256)
  float pitch;                                      // step length, voxels
  int32_t tracking_scheme;                          // FT_SCHEME_E1 or FT_SCHEME_ANISOTROPIC_COMPOSITION
  int32_t nSeedCandidates;                          // number of seed points
  KubVector3D* seedCandidates;                      // [nSeedCandidates] voxel coordinates; owned by the caller
  KubStopCheckFunc stop_check_func;                 // chosen at run start
  KubTrackingDirectionFunc tracking_direction_func; // chosen at run start
};

// Degrees to radians as the system has always converted them (π to six decimals).
inline constexpr double kub_degree_factor = 0.01745328888888889;

// ---- position and b=0 pre-checks (volume: the DTI volume; channel 0 is the So channel) ----
// 1 if the position lies OUTSIDE the volume (coordinates truncated toward zero), 0 if inside.
int32_t check_if_within_volume(const KubVector3D* position, const KubRawVolumeData* volume);
int32_t check_if_stop_by_So_min(int16_t So, const KubDiffusionTensorLimits* dt_limits); // 1 if So < So_min
int32_t check_if_stop_by_So_max(int16_t So, const KubDiffusionTensorLimits* dt_limits); // 1 if So > So_max
// 1 if the trilinear b=0 signal violates an enabled So limit; samples nothing when both are off.
int32_t
precheck_by_So(const KubVector3D* position, const KubRawVolumeData* volume, const KubDiffusionTensorLimits* dt_limits);
// 1 if outside the volume or precheck_by_So says 1.
int32_t precheck_by_pos_and_So(const KubVector3D* position,
                               const KubRawVolumeData* volume,
                               const KubDiffusionTensorLimits* dt_limits);

// ---- stop rules (strict comparisons; NaN never stops) ----
int32_t check_if_stop_by_FA_min(KubDiffusionTensorData* DTdata, const KubDiffusionTensorLimits* dt_limits);
int32_t check_if_stop_by_ADC_max(KubDiffusionTensorData* DTdata, const KubDiffusionTensorLimits* dt_limits);
int32_t check_if_stop_by_Angle_max(KubDiffusionTensorData* DTdata, const KubDiffusionTensorLimits* dt_limits);
int32_t check_if_stop_by_none(KubDiffusionTensorData* DTdata, const KubDiffusionTensorLimits* dt_limits);
// FA_min, ADC_max, Angle_max in that order, each only when its flag is on.
int32_t check_if_stop_by_values(KubDiffusionTensorData* DTdata, const KubDiffusionTensorLimits* dt_limits);

// ---- direction rules ----
// Sign-aligned e1; direction_cosine = |e1 · prev|.
void get_tracking_direction_by_e1(KubDiffusionTensorData* DTdata,
                                  float prev_dir_X,
                                  float prev_dir_Y,
                                  float prev_dir_Z,
                                  float* dir_X,
                                  float* dir_Y,
                                  float* dir_Z);
// e1 bent toward the previous direction where the tensor is not clearly linear; direction_cosine is the
// cosine between the normalised composed direction and prev. λ1 zero or not finite: sign-aligned e1.
void get_tracking_direction_by_anisotropic_composition(KubDiffusionTensorData* DTdata,
                                                       float prev_dir_X,
                                                       float prev_dir_Y,
                                                       float prev_dir_Z,
                                                       float* dir_X,
                                                       float* dir_Y,
                                                       float* dir_Z);

// ---- run preparation ----
// cos_Angle_max = cos(Angle_max × kub_degree_factor), in double, stored as float.
void prepare_diffusion_tensor_limits(KubDiffusionTensorLimits* dt_limits);
// check_if_stop_by_none when use_FA_min, use_ADC_max, use_So_min, use_So_max, use_Angle_max are all 0,
// else check_if_stop_by_values.
KubStopCheckFunc select_stop_check_func(const KubDiffusionTensorLimits* dt_limits);
// Both of the above plus the direction rule of tracking_scheme; an unknown scheme prints
// "Invalid tracking scheme. Set to e1 track\n" and uses the e1 rule (the stored code is kept).
void prepare_fibetrak_context(KubFibeTrakContext* ft_context);

// Grows one half-line: node 0 (the seed, with its λ values) is in tmpTLB with count 1; steps along
// init_dir until a pre-check or the stop rule fires or tmpTLB is full. *destination_buffer receives a
// packed copy (nullptr when memory runs out). DTdata is this thread's tensor record.
void do_fiber_tracking(KubTrakLineBuffer* tmpTLB,
                       const KubVector3D* init_dir,
                       float pitch,
                       KubTrakLineBuffer** destination_buffer,
                       KubDtiData* DTIdata,
                       KubDiffusionTensorData* DTdata,
                       const KubFibeTrakContext* ft_context);

// ---- engine internals shared by the tracking workers ----
struct KubDtiPseudoInverse; // dti/tensor.h
struct KubTrakLinePair;     // dti/fiber_tracking.h

namespace kub::tracking {

// The DTI channels voxel by voxel (channel fastest, padded with zeros to a multiple of 8), built once
// per run and shared read-only by its workers: the eight corners of a step become eight short
// contiguous reads instead of eight reads in every channel block.
struct InterleavedChannels {
  std::unique_ptr<int16_t[]> data; // [voxels · stride]
  int32_t stride = 0;              // int16 entries per voxel
  int32_t num_channels = 0;        // DTI channels held
};
// int16 entries per voxel of the copy for num_channels channels.
inline int32_t interleaved_stride(int32_t num_channels) { return (num_channels + 7) / 8 * 8; }
// Whether a tracking run of nseeds seeds over voxels voxels makes the copy: it pays for itself once the
// seeds are more than a few per 2048 voxels; below that the workers read the channels in place.
inline bool uses_interleaved_channels(int64_t nseeds, int64_t voxels) { return nseeds > 0 && nseeds * 2048 >= voxels; }
// New copy of dti_data's DTI channels on up to max_threads threads; nullptr when the data cannot be
// sampled or memory is short (the sampler then reads channel by channel, with the same results).
// With release_planar, the pages of channels 1.. are given back to the system slab by slab as the copy
// takes them, so that the data are never held twice; those channels then read as zeros (channel 0, which
// the b=0 pre-check and seed masks read, stays).
std::unique_ptr<InterleavedChannels>
make_interleaved_channels(const KubDtiData* dti_data, int32_t max_threads, bool release_planar = false);
// Lets the next tracking run on dti_data give back its channels 1.. as it builds the interleaved copy (a
// caller that reads them no more, such as the batch tool). nullptr withdraws the leave. The run takes it
// only when its fits go wholly through the copy and the shared pseudo-inverse.
void release_channels_in_next_run(const KubDtiData* dti_data);
// The leave for dti_data, taken (true once); any other leave stays.
bool take_channel_release(const KubDtiData* dti_data);

// One thread's sampler: trilinear weights and offsets of one position computed once, then applied to
// every DTI channel (the volume library's SINT16 sampler, value for value), and the tensor fit through a
// shared pseudo-inverse (falls back to the record's own fit when none matches the setting).
class TensorSampler {
public:
  // Binds the DTI channels (all signed 16-bit) and, when it matches the setting, pinv. 1, or 0 when the
  // data cannot be sampled.
  int32_t
  bind(const KubDtiData* dti_data, const KubDtiPseudoInverse* pinv, const InterleavedChannels* interleaved = nullptr);
  // Binds channel 0 of volume only (for the b=0 pre-check). 1 / 0.
  int32_t bind_channel0(const KubRawVolumeData* volume);
  void locate(const KubVector3D& p);                      // sets the cell of p
  int16_t sample(int32_t ch) const;                       // channel ch at the located position
  int32_t fit(KubDiffusionTensorData* DTdata);            // fit + diagonalise at the located position; 1 / 0
  void sample_all();                                      // all channels at the located position into values_
  int16_t value(int32_t ch) const { return values_[ch]; } // channel ch after sample_all()
  const int16_t* values() const { return values_; }       // every channel after sample_all()
  const KubDtiData* dti() const { return dti_; }
  bool has_shared_pinv() const { return pinv_ != nullptr; }

private:
  const KubDtiData* dti_ = nullptr;
  const KubDtiPseudoInverse* pinv_ = nullptr;
  const InterleavedChannels* interleaved_ = nullptr;
  int32_t nx_ = 0, ny_ = 0, nz_ = 0;
  int32_t num_channels_ = 0, num_so_ = 1;
  const int16_t* channels_[256];
  float b_[256];
  float adc_[256];
  int16_t values_[256]; // every channel at the located position, after sample_all()
  float weights_[8];
  int64_t offsets_[8];
  KubVector3D position_{};
};

// The per-seed procedure: b=0 pre-check and stop rule at the seed, then the forward (+e1) half-line
// grown in forward_tmp and the backward (−e1) one in backward_tmp. Returns the new pair, one block with
// both half-lines packed, or nullptr when the seed yields none (a block that cannot be made prints
// "Insufficient memory: threaded_fiber_tracking()\n"). ctx must be prepared.
KubTrakLinePair* track_seed(TensorSampler& sampler,
                            KubTrakLineBuffer* forward_tmp,
                            KubTrakLineBuffer* backward_tmp,
                            KubDiffusionTensorData* DTdata,
                            const KubFibeTrakContext* ctx,
                            const KubVector3D* seed);

// Half-lines a worker grows side by side in track_seed_range.
inline constexpr int32_t tracking_lanes = 8;

// Seeds first..last of ctx (prepared) into pairs[first..last], each pair the same bits as track_seed
// makes: up to tracking_lanes half-lines step side by side so that their fits at each step go through
// the batch fitter together. progress (may be nullptr) counts the seeds finished. 1, or 0 when pinv
// does not serve the data or the scratch cannot be made (then nothing is done).
int32_t track_seed_range(const KubDtiData* dti_data,
                         const KubDtiPseudoInverse* pinv,
                         const InterleavedChannels* interleaved,
                         const KubFibeTrakContext* ctx,
                         int32_t first,
                         int32_t last,
                         KubTrakLinePair** pairs,
                         std::atomic<int32_t>* progress);

} // namespace kub::tracking
