#pragma once
// Region growing of a voxelgroup ROI: from the seed voxels of a byte mask into 6-connected neighbours,
// one shell per step (breadth first), either while the neighbour's tensor is anisotropic enough and its
// e1 stays close to the e1 of the voxel it grows from ("Tensor Property"), or while one channel's signal
// stays in a range ("Single Signal"). The outermost voxel layer is never added.
//
// Serialized core (fields 1 to 6), 80 bytes, little-endian, no padding:
//   OFFSET  SIZE  CONTENT
//   0       4     int32 growing_scheme
//   4       60    limits: fifteen 32-bit fields in order (int32 flags, float32 values)
//   64      4     int32 max_steps
//   68      4     int32 signal_channel
//   72      4     float32 signal_min
//   76      4     float32 signal_max

#include <cstddef>
#include <cstdint>

#include "dti/dti_data.h"
#include "dti/tracking.h"
#include "volume/raw_volume.h"

// Growing scheme codes, stored as they are in ROI files and sessions.
enum : int32_t {
  RG_SCHEME_TENSOR_PROPERTY = 654, // "Tensor Property"
  RG_SCHEME_SINGLE_SIGNAL = 345,   // "Single Signal"
};

constexpr size_t KUB_RG_CONTEXT_CORE_SIZE = 80;

struct KubDtiRegionGrowingContext {
  int32_t growing_scheme;          // RG_SCHEME_TENSOR_PROPERTY or RG_SCHEME_SINGLE_SIGNAL
  KubDiffusionTensorLimits limits; // tensor scheme reads FA_min (" min FA ") and Angle_max (degrees) only
  int32_t max_steps;               // "max step": largest number of growth steps
  int32_t signal_channel;          // channel of the DTI volume tested by the single-signal scheme
  float signal_min;                // " min signal "
  float signal_max;                // "max signal"
  KubRawVolumeData* mask_volume;   // run-time only, not owned: uint8 single channel of the DTI volume's
                                   // x, y, z; 1 = seed on entry, 1 = grown region on return
};

// Grows rg_context->mask_volume by its scheme (any other code does nothing). The mask stays one byte
// per voxel, 1 = member; growth is not limited to 254 steps. A mask that does not fit the DTI volume,
// a signal channel that is not a 16-bit channel of it, or (tensor scheme) DTI data that is not ready
// gets one console line and leaves the mask unchanged.
void KUBdti_RegionGrowing(KubDtiData* dti_data, KubDtiRegionGrowingContext* rg_context);
void regionGrowingBasedOnTensorParams(KubDtiData* dti_data, KubDtiRegionGrowingContext* rg_context);
void regionGrowingBasedOnSingleSignal(KubRawVolumeData* volume, KubDtiRegionGrowingContext* rg_context);

// For the " 3D Grow " action: 1 when the run may start; 0 after the MPG notice (notify_mpg_not_ready)
// when the tensor scheme is asked for and the MPG setting is not ready. GUI thread.
int32_t check_mpg_for_region_growing(const KubDtiData* dti_data, const KubDtiRegionGrowingContext* rg_context);

// ---- serialized core ----
int32_t KUBdti_GetSerializedSizeOfRegionGrowingContextCore(const KubDtiRegionGrowingContext* rg_context); // 80
// Writes the 80 bytes into data (room for 80 bytes). nullptr arguments write nothing.
void KUBdti_SerializeRegionGrowingContextCore(const KubDtiRegionGrowingContext* rg_context, void* data);
// Reads 80 bytes into fields 1 to 6; mask_volume is untouched. data must hold 80 bytes.
void KUBdti_GetRegionGrowingContextCoreFromSerializedData(KubDtiRegionGrowingContext* rg_context, const void* data);
// The same for a reader that knows how many bytes it has: 1, or 0 with one console line (and the
// context unchanged) when fewer than 80 bytes are given.
int32_t KUBdti_GetRegionGrowingContextCoreFromSerializedData(KubDtiRegionGrowingContext* rg_context,
                                                             const void* data,
                                                             size_t length);
