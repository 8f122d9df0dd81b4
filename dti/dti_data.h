#pragma once
// KubDtiData: binds a multi-channel volume to its diffusion acquisition scheme (which leading channels
// are b=0 "So" channels, which are diffusion-weighted, and the b value and MPG direction of each),
// with the voxel size and the readiness flag every analysis checks. Also its console dump, its
// serialized byte form, and the application-side operations behind the Setting/MPG menu.
//
// Serialized form (little-endian, no padding; V = serialized volume length, N = num_DTI_channels):
//   OFFSET        SIZE  CONTENT
//   0             V     volume, serialized raw-volume form
//   V             4     int32 num_DTI_channels (N)
//   V+4           4     int32 num_So_channels
//   V+8           4N    float32 b_values[0..N-1]
//   V+8+4N        12N   MPG_vectors[0..N-1], x y z float32 each
//   V+8+16N       4     float32 voxel_size
//   V+12+16N      4     int32 ready
//   total V + 16 + 16N

#include "volume/raw_volume.h"
#include "base/owner.h"

#include <cstddef>
#include <cstdint>

constexpr int32_t KUB_DTI_MAX_CHANNELS = 256;    // capacity of b_values / MPG_vectors
constexpr int32_t KUB_DTI_MIN_DWI = 6;           // six unknowns of the tensor
constexpr int32_t KUB_DTI_MAX_DEFAULT_DWI = 129; // largest row of the built-in direction table

struct KubDtiData {
  KubRawVolumeData* volume;                      // not owned: the application context owns the volume
  int32_t num_DTI_channels;                      // leading channels of the acquisition (b=0 + DWI)
  int32_t num_So_channels;                       // leading b=0 channels
  float b_values[KUB_DTI_MAX_CHANNELS];          // s/mm², per channel; 0 for So channels
  KubVector3D MPG_vectors[KUB_DTI_MAX_CHANNELS]; // direction per channel; (0,0,0) for So channels
  float voxel_size;                              // isotropic edge length, mm; 0 until a source sets it
  int32_t ready;                                 // 1: setting complete and usable for analysis
};

// ---- record ----
// CONSTRUCTOR: new zero-filled record bound to volume (not owned); voxel_size 0, ready 0. Prints the
// warnings about the volume and channel count but creates the record anyway; nullptr only when out of
// memory. The record is one calloc block: KUBdti_DeleteDiffusionTensorImageData or free() releases it.
KubDtiData* KUBdti_NewDiffusionTensorImageData(KubRawVolumeData* volume, int32_t num_DTI_channels);
// DESTRUCTOR: releases the record (not its volume); ignores nullptr.
void KUBdti_DeleteDiffusionTensorImageData(KubDtiData* dti_data);

// ---- setters: each sets ready to 1 and returns 1 when accepted; on rejection only ready = 0 (returns 0) ----
// Default scheme with several So channels: So channels b 0, DWI channel k b 1000 and gradient_vectors[nDWI-6][k].
int32_t KUBdti_SetPropertiesOfDiffusionTensorImageDataAsMultiSoDefault(KubDtiData* dti_data,
                                                                       int32_t num_DTI_channels,
                                                                       int32_t num_So_channels);
// The same with exactly one So channel.
int32_t KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(KubDtiData* dti_data, int32_t num_DTI_channels);
// Explicit scheme: copies the first num_DTI_channels b values and directions as given (not normalised).
int32_t KUBdti_SetPropertiesOfDiffusionTensorImageData(KubDtiData* dti_data,
                                                       int32_t num_DTI_channels,
                                                       int32_t num_So_channels,
                                                       const float* b_values,
                                                       const KubVector3D* MPG_vectors);

// Prints the MPG setting to the console (the ready or NOT ready block). nullptr prints nothing.
void KUBdti_DumpMPGvectorSetting(const KubDtiData* dti_data);

// ---- signals ----
// ADC along channel ch_id's direction at a real position (voxel units): ln(S/S0)·(-1/b); no guard,
// a zero signal gives inf or NaN. Thread-safe (reads only).
float KUBdti_GetADCofSingleDWI(const KubDtiData* dti_data, const KubVector3D* position, int32_t ch_id);
// b value of the first DWI channel, taken as the b value of the whole acquisition.
float KUBdti_GetUniformBvalueOfDTI(const KubDtiData* dti_data);

// ---- serialized form ----
// V + 16 + 16·N; 0 for nullptr.
uint32_t KUBdti_GetSerializedSizeOfDiffusionTensorImageData(const KubDtiData* dti_data);
// Writes the serialized form into data (at least the size above). 1, or 0 for nullptr / a volume that
// cannot be serialized.
int32_t KUBdti_SerializeDiffusionTensorImageData(const KubDtiData* dti_data, void* data);
// Rebuilds the record from the length bytes at data: a new volume (owned by the caller afterwards,
// stored in dti_data->volume) and every field. Returns 1; on malformed or truncated input prints one
// console line, releases what it built, leaves dti_data unchanged and returns 0.
int32_t KUBdti_GetDiffusionTensorImageDataFromSerializedData(KubDtiData* dti_data, const void* data, size_t length);

// ---- application side (GUI thread) ----
// Leading channels of volume that are signed 16-bit grey; 0 for nullptr.
int count_dti_channels(const KubRawVolumeData* volume);
// Replaces *dti_data (the previous record is released) with a new one for volume, applies the single-So
// default and dumps it. Returns 1, or 0 after "Err: failed to create DTI data\n" (*dti_data is then nullptr).
int32_t create_dti_data(KubRawVolumeData* volume, KubDtiData** dti_data);
// "Important Notice" box describing the recognized layout (the caller shows it only when ready is 1).
void notify_recognized_dti_data(const KubDtiData* dti_data);
// "Important Notice": the MPG setting is not ready.
void notify_mpg_not_ready();

// Setting/MPG menu actions on the application's record; each but the Jones preset and a cancelled
// dialog ends with the dump. nullptr is ignored.
void mpg_preset_single_so_ge6(KubDtiData* dti_data);   // Presets/Single So/GE 6 dir b=1000
void mpg_preset_single_so_ge13(KubDtiData* dti_data);  // Presets/Single So/GE 13 dir b=1000
void mpg_preset_jones30(KubDtiData* dti_data);         // Presets/Jones 30 dir: "Not implemented yet."
void mpg_set_total_dti_channels(KubDtiData* dti_data); // Manual set/Total DTI channels (value dialog)
void mpg_set_so_channels(KubDtiData* dti_data);        // Manual set/So (b=0) channels (value dialog)
void mpg_set_uniform_b_value(KubDtiData* dti_data);    // Manual set/uniform b value (value dialog)

#include <memory>
namespace kub {
using DtiDataPtr = Owner<KubDtiData, &KUBdti_DeleteDiffusionTensorImageData>;
} // namespace kub
