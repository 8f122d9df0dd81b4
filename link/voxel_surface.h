#pragma once
// Voxel-surface graphics of a binary mask, for the 3D display of voxelgroup regions: one object per
// boundary voxel (a 1-voxel with fewer than 6 face neighbours of value 1), z outermost and x innermost,
// each with the given colour and flag 1. Exposed faces are listed in the order -z, +z, -y, +y, -x, +x.
// Corners lie at (index ± 0.5)·scale + origin, index counting voxels of the mask, so origin (0.5, 0.5,
// 0.5) and scale 1.0 put voxel (x, y, z) on the cube [x, x+1] × [y, y+1] × [z, z+1].

#include "link/object_group.h"
#include "volume/raw_volume.h"

// CONSTRUCTOR: one KUB_OBJECT_TRIANGLE_MESH per boundary voxel of channel 0 (a voxel counts as set when
// its value is exactly 1): 4 vertices and 2 triangles (0,1,2), (2,3,0) per exposed face with the face's
// outward axis normal. origin nullptr: (0, 0, 0); rgba four floats, nullptr: opaque white.
// nullptr for a missing mask; "Warning: not entire shape (count = %d)\n" and nullptr when an object
// cannot be made.
KubObjectGroup *
KUB_GetVoxelSurfaceMeshes(const KubRawVolumeData *mask, const KubVector3D *origin, float scale, const float *rgba);
// CONSTRUCTOR: the same with one KUB_OBJECT_SEGMENTS per boundary voxel: the four edges of every
// exposed face (4 segments per face).
KubObjectGroup *
KUB_GetVoxelSurfaceOutlines(const KubRawVolumeData *mask, const KubVector3D *origin, float scale, const float *rgba);
