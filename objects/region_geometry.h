#pragma once
// Questions asked of a region by the study analysis and the result graphics: is a point inside a
// sphere, does a track-line segment cross a freehand region (planar or on the viewing sphere), is a
// point in a voxel mask; the outline and display sphere of a region; and jittered seed grids inside a
// sphere, a freehand region or a voxel mask. Positions are voxel index coordinates.
//
// The samplers draw their jitter from the minimal-standard generator with a Bays-Durham shuffle
// (ran1 of Numerical Recipes, Press et al. 1992, ch. 7.1) and polar Box-Muller deviates, restarted
// from state word 1 at every call, so the same region always gets the same seeds. Everything here only
// reads its region: the tests may run on the marking workers, and each sampler call has its own generator.

#include "objects/slice_view_state.h"
#include "objects/voxel_mask.h"

#include <cstdint>

// True when |p - c|^2 <= radius^2, c the ball centre (the facing point in a spherical view).
bool is_point_in_spherical_roi(const SliceViewState *g, const KubVector3D *p);
// True when segment p-q meets the drawn freehand region: in a planar view where it crosses the view's
// plane, or where it runs within half a voxel of that plane (the slice the view shows), over a
// non-zero mask pixel; in the spherical view where it crosses the viewing sphere over one.
bool does_segment_cross_freehand_roi(const SliceViewState *g, const KubVector3D *p, const KubVector3D *q);
// Closed outline for display: writes num_points + 1 points (x, y, z floats, first repeated at the end)
// into xyz when they fit `capacity` points; returns the count written, 0 without outline or room.
int32_t get_freehand_outline_3d(const SliceViewState *g, float *xyz, int32_t capacity);
// Display sphere of a spherical region: centre (+0.5 per axis in planar views) and radius.
void get_roi_display_sphere(const SliceViewState *g, KubVector3D *center, float *radius);
// True when p, truncated toward zero, lies inside the mask's box and its voxel is a member.
bool is_voxel_in_voxel_mask(const VoxelMask *mask, const KubVector3D *p);

// Samplers: grid step (voxels, > 0), jitter factor (sigma = step x jitter), capacity (points) and the
// output array; return the number of points written, never more than capacity.
int32_t sample_points_in_spherical_roi(
    const SliceViewState *g, float step, float jitter, int32_t capacity, KubVector3D *points);
int32_t
sample_points_in_freehand_roi(const SliceViewState *g, float step, float jitter, int32_t capacity, KubVector3D *points);
int32_t
sample_points_in_voxel_mask(const VoxelMask *mask, float step, float jitter, int32_t capacity, KubVector3D *points);

namespace kub::objects {

// ran1: uniform deviates in (0, 1), capped at 0.99999988.
class UniformDeviates {
public:
  explicit UniformDeviates(int32_t seed = 1) { reset(seed); }
  void reset(int32_t seed);
  float next();

private:
  static constexpr int32_t table_size = 32;
  int32_t state_ = 1;
  int32_t last_ = 0;
  int32_t table_[table_size] = {};
};

// Polar Box-Muller on top of UniformDeviates; a fresh pair for every deviate.
class GaussianDeviates {
public:
  explicit GaussianDeviates(int32_t seed = 1) : uniform_(seed) {}
  float next();

private:
  UniformDeviates uniform_;
};

} // namespace kub::objects
