#pragma once
// The built-in phantom: a synthetic DTI acquisition for the renderer's default volume, the demo and the
// tests. A head-like ellipsoid of isotropic tissue holds three fiber bundles with known centrelines: a
// straight one along x, a curved one (a half circle in the axial plane) and a straight one along y that
// crosses the first. Channel 0 is b = 0, channels 1..n are diffusion-weighted along the built-in
// direction set for n (gradient_vectors[n - 6]), all signed 16-bit grey. S = S0·exp(−b gᵀDg) per
// compartment; crossing voxels hold the mean of the two bundles' signals.
//
// Positions are voxel index coordinates: the centre of voxel (i, j, k) is (i, j, k).

#include "volume/raw_volume.h"

#include <cstdint>
#include <vector>

struct PhantomOptions {
  int32_t x = 128; // matrix size, each at least 8
  int32_t y = 128;
  int32_t z = 60;
  int32_t num_directions = 30; // DWI channels, any n of the direction table, 6..129
  float b_value = 1000.0f;     // s/mm² of every DWI channel
  float s0 = 1000.0f;          // b = 0 signal inside the head
  float noise_sigma = 0.0f;    // Rician noise sigma relative to s0; 0: noise-free
  uint64_t seed = 1;           // noise generator seed; equal options give equal volumes
  int32_t num_threads = 0;     // workers for the noise; 0: hardware threads, at most 8
};

// Diffusivities of the phantom's compartments, mm²/s.
constexpr float kub_phantom_tissue_md = 0.8e-3f;
constexpr float kub_phantom_fiber_axial = 1.7e-3f;
constexpr float kub_phantom_fiber_radial = 0.3e-3f;

enum : uint8_t {
  KUB_PHANTOM_NONE = 0,     // outside every bundle
  KUB_PHANTOM_STRAIGHT = 1, // along x
  KUB_PHANTOM_CURVED = 2,   // half circle in the axial plane
  KUB_PHANTOM_CROSSING = 3, // along y, crossing the straight bundle
};

struct PhantomBundle {
  uint8_t label;                       // KUB_PHANTOM_*
  std::vector<KubVector3D> centreline; // polyline, voxel coordinates, about one point per voxel
  float radius;                        // voxels; a voxel belongs when its centre is within it
};

struct PhantomTruth {
  KubIntSize3D size{0, 0, 0};
  float b_value = 0.0f;
  std::vector<KubVector3D> directions; // [num_directions] MPG direction of DWI channel 1 + i
  std::vector<uint8_t> head;           // [x·y·z] 1 inside the head ellipsoid
  std::vector<uint8_t> label;          // [x·y·z] bundle label; in crossing voxels the nearer bundle's
  std::vector<uint8_t> crossing;       // [x·y·z] 1 where two bundles overlap (two compartments)
  std::vector<float> direction;        // [3·x·y·z] unit principal direction of the labelled bundle, else 0
  std::vector<PhantomBundle> bundles;  // straight, curved, crossing

  int64_t index(int32_t i, int32_t j, int32_t k) const { return (int64_t{k} * size.y + j) * size.x + i; }
};

// CONSTRUCTOR: a new 1 + num_directions channel volume (release with KUB_DeleteRawVolumeData), and its
// ground truth when truth is not nullptr. nullptr and one console line for options out of range.
KubRawVolumeData *kub_make_phantom(const PhantomOptions &options, PhantomTruth *truth);

// The direction set the phantom uses for n DWI channels (n × x y z); empty when the table has no
// usable row for n.
std::vector<KubVector3D> kub_phantom_directions(int32_t n);

// The noise-free signal of one diffusion weighting for a prolate tensor along unit t (forward model).
float kub_phantom_fiber_signal(float s0, float b, const KubVector3D &g, const KubVector3D &t);
