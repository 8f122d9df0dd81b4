#pragma once
// Voxelization of the track lines drawn by the visible fiber tracking and fiber modeling studies: from
// each study's object group (hairlines and tubes, points + 0.5, per-point RGBA) back into voxels, as a
// new signed 16-bit grey channel, a new packed RGBA channel (both appended to app->volume and sent to the
// renderer) or a new voxelgroup ROI "Voxelized tracklines". Each segment is sampled at its two ends, its
// midpoint and its two thirds. GUI thread only.

#include "volume/raw_volume.h"

#include <cstdint>

// "/Special/Voxelize visible tracklines as/..." commands.
void voxelize_tracklines_as_grey();
void voxelize_tracklines_as_color();
void voxelize_tracklines_as_roi();

// ---- the pieces, for the commands and their tests ----
// Background of the grey and colour channels: the channel shown in the current slice view (the view of
// the shown study panel's visible region tab on the study performer page, the shown editor view on the
// ROI editor page; channel 0 and the channel's value range when there is none) and its grey window.
struct KubVoxelizeBackground {
  int32_t channel;
  float window_low;
  float window_high;
};
KubVoxelizeBackground get_voxelization_background();

// New single-channel volume of size: grey (signed 16-bit, trilinear splats of 16 v, v = X/128 x alpha),
// colour (packed RGBA, each byte saturating at 255) or binary (unsigned 8-bit, 1 at the voxel of each
// sample). Sources are the visible studies' groups in list order; nullptr when the volume cannot be made.
KubRawVolumeData* make_voxelized_grey_volume(const KubIntSize3D* size);
KubRawVolumeData* make_voxelized_color_volume(const KubIntSize3D* size);
KubRawVolumeData* make_voxelized_binary_volume(const KubIntSize3D* size);

// Adds the background channel of app->volume inside the renderer's box VOI (clipped to the volume):
// grey as a 16-bit sum, colour as the windowed grey level added to each byte (saturating).
void add_voxelization_background_grey(KubRawVolumeData* target, const KubVoxelizeBackground& bg);
void add_voxelization_background_color(KubRawVolumeData* target, const KubVoxelizeBackground& bg);
