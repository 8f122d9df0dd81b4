#pragma once
// Computed channels: four whole-volume maps from the DTI acquisition (direction-encoded colour, FA×1000,
// mean diffusivity×10⁶, isotropic DWI) computed in z slabs by worker threads and appended to the volume,
// and the split of N objects into consecutive runs for T threads that tracking and modeling use too.

#include "dti/dti_data.h"
#include "dti/tensor.h"
#include "volume/raw_volume.h"

#include <atomic>
#include <cstdint>

constexpr int32_t KUB_MAX_THREAD_TABLE = 512; // thread table incl. the monitor: at most 511 workers

// One worker's job. Each worker writes only its own slab and its own counter; everything else is
// read-only while the threads run. The run's progress is the sum of the counters.
struct KubChannelComputationJob {
  const KubDtiData* dti_data; // source acquisition
  int32_t size_x, size_y, size_z;
  const int16_t* So_buffer;         // channel 0 at the worker's first slice, x fastest
  uint32_t* color_buffer;           // out: (r<<24)|(g<<16)|(b<<8)|a
  int16_t* ADC_buffer;              // out: mean diffusivity × 10⁶
  int16_t* FA_buffer;               // out: FA × 1000
  int16_t* isoDWI_buffer;           // out: So·e^(-b·ADC)
  int32_t first_slice, last_slice;  // inclusive z range
  std::atomic<int32_t> slices_done; // progress, written by the worker only (relaxed)
  std::atomic<int32_t> finished;    // 1 once the worker has returned
  int32_t number_of_workers;        // same in every record
  int32_t total_slices;             // size z, same in every record
  int16_t So_threshold;             // channel-0 values not above it are left 0
  float uniform_b;                  // KUBdti_GetUniformBvalueOfDTI of the data
  const KubDtiPseudoInverse* pinv;  // shared pseudo-inverse of the setting, may be nullptr
  std::atomic<int32_t>* next_slice; // shared by the run: workers claim slices one by one (head voxels
                                    // crowd the central slabs); nullptr: only first..last_slice
};

namespace kub {
// The run as the runner's test seam names it (kub::run_faults).
inline constexpr char channels_run[] = "computed channels";
} // namespace kub

// Splits num_objects into consecutive runs for at most max_threads (>= 1) threads; counts (at least
// max_threads entries) receives each thread's count. Returns the number of threads to start.
int32_t distribute_objects_to_threads_optimally(int32_t num_objects, int32_t max_threads, int32_t* counts);

// Appends four channels to dti_data->volume: colour (uint32 RGBA), FA, ADC, isotropic DWI (int16 grey).
// Returns 4, or 0 when a result volume, or the fitting scratch of every worker and of the caller, cannot
// be made (nothing appended). The caller checks ready.
int32_t KUBdti_AddComputationalChannels(KubDtiData* dti_data, int16_t So_threshold, int32_t number_of_threads);
// Worker body: fills its slab of the four buffers. Progress: "\rAdditional channels computation N% completed".
void threaded_channel_computation(KubChannelComputationJob* job);

// Colour of one diagonalised tensor: |e1| components weighted by w = clamp((FA-0.15)·2, 0, 1), 0..255 each.
void get_directional_color(const KubDiffusionTensorData* DTdata, uint32_t* r, uint32_t* g, uint32_t* b, uint32_t* a);

// The So level the maps' threshold comes from (a third of it): the most frequent channel-0 value in the central box (origin 3/8, size 1/4 of each axis); ties to the
// smallest. 0 for a volume without voxels or whose channel 0 is not signed 16-bit.
int16_t estimate_So_level(const KubRawVolumeData* volume);
