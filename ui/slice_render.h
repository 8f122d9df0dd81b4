#pragma once
// Slice images without any toolkit: one channel of a volume sampled on a view's plane or on its
// viewing sphere into display plane 0 (in the channel's unit, or packed colour), and the grey mapping
// of plane 0 into the bytes of plane 1. The slice view widget draws plane 1 (grey) or plane 0 (colour);
// the benchmark times these functions alone.

#include "objects/slice_view_state.h"
#include "volume/raw_volume.h"

#include <cstdint>

// True for a packed colour channel (type 2 in a 32-bit unit); every other channel is shown as grey.
bool is_color_channel(const KubRawVolumeData* volume, int32_t channel);
// True when the grey window is exactly one wide: every non-zero displayed pixel is white.
bool is_binary_display(const SliceViewState* g);

// Samples the state's channel on its plane (planar types) or its viewing sphere (spherical type) and,
// for a grey channel, maps it into plane 1. Nothing without a volume or with a channel outside it.
void render_slice_view_state(SliceViewState* g, const KubRawVolumeData* volume);
// Plane 0 into plane 1: [window_low, window_high] linearly onto [0, 255], clamped, truncated; a binary
// display turns every non-zero byte into 255.
void map_grey_plane(SliceViewState* g);

// Packed colour at a position, each byte interpolated trilinearly; the position is clamped per axis
// to [0, n - 2] first (an axis of one voxel reads that voxel).
uint32_t sample_packed_color(uint32_t*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z);
