#pragma once
// Tracking of one run for the cohort: seeds from spheres, a mask image or, without either, every
// anisotropic voxel of the maps; the engine's e1 tracking with the study defaults; every pair drawn.

#include "cohort/tensor_maps.h"
#include "formats/track_formats.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kub::cohort {

struct SeedSet {
  std::vector<std::array<float, 4>> spheres; // centre x y z, radius; voxel coordinates
  const std::vector<uint8_t>* mask = nullptr; // [voxels] non-zero voxels seed; nullptr: none
};

// Seed points: sphere points on a half-voxel grid, mask voxel centres; without spheres and mask the
// voxels whose FA is at least fa_min.
std::vector<KubVector3D> seed_points(const TensorMaps& maps, const SeedSet& seeds, float fa_min = 0.3f);

// Lines (voxel coordinates, tip to tip through the seed) of at least three nodes. false with error set.
bool track_lines(KubDtiData* dti,
                 const TensorMaps& maps,
                 std::vector<KubVector3D>& seeds,
                 int32_t threads,
                 std::vector<cli::TrackLine>& lines,
                 std::string& error);

} // namespace kub::cohort
