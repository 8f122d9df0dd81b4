#pragma once
// Distance between two voxel groups: the smallest Euclidean distance between a boundary voxel (a member
// with a face neighbour outside the group) of one and a boundary voxel of the other, in voxels. The
// result is that of comparing every pair; a k-d tree over the second group's boundary makes it
// O(n log n), so groups of tens of thousands of voxels take milliseconds.

#include "objects/voxel_mask.h"
#include "volume/raw_volume.h"

// Squared distance in voxels², starting from X² + Y² + Z² of volume_size (kept when a group has no
// boundary voxel). -1 for a missing mask or size, or when memory runs out.
float get_squared_distance_between_voxel_groups(const VoxelMask* a,
                                                const VoxelMask* b,
                                                const KubIntSize3D* volume_size);
