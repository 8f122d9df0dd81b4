// Seeds and one tracking run through the engine entry of dti/.

#include "cohort/tracking_run.h"

#include "dti/fiber_tracking.h"
#include "dti/tracking.h"

#include <cmath>

namespace kub::cohort {

// Gathers seeds in two passes, first the spheres and then a scan of the voxels, and both append to
// one list. Overlapping spheres, or a sphere over mask voxels, therefore give repeated points,
// which are kept.
std::vector<KubVector3D> seed_points(const TensorMaps& m, const SeedSet& seeds, float fa_min) {
  std::vector<KubVector3D> out;
  for (const auto& s : seeds.spheres) {
    const float r = s[3];
    // Rounding up to a multiple of 0.5 ties the grid to the voxels, not to the sphere centre:
    // centre 10.2 with radius 1 starts at 9.5 and ends at 11. Steps of 0.5 add up without rounding
    // error at such sizes.
    for (float z = std::ceil((s[2] - r) * 2) / 2; z <= s[2] + r; z += 0.5f)
      for (float y = std::ceil((s[1] - r) * 2) / 2; y <= s[1] + r; y += 0.5f)
        for (float x = std::ceil((s[0] - r) * 2) / 2; x <= s[0] + r; x += 0.5f) {
          const float dx = x - s[0], dy = y - s[1], dz = z - s[2];
          if (dx * dx + dy * dy + dz * dz > r * r)
            continue;
          if (x < 0 || y < 0 || z < 0 || x > m.size[0] - 1 || y > m.size[1] - 1 || z > m.size[2] - 1)
            continue;
          out.push_back({x, y, z});
        }
  }
  // A mask that is given but all zero still counts as a mask, so it yields no seeds and no
  // fallback to FA.
  const bool by_fa = seeds.spheres.empty() && !seeds.mask;
  if (seeds.mask || by_fa)
    for (int32_t z = 0; z < m.size[2]; ++z)
      for (int32_t y = 0; y < m.size[1]; ++y)
        for (int32_t x = 0; x < m.size[0]; ++x) {
          const size_t i = m.index(x, y, z);
          // The mask is read with the maps' index, so it needs their size and voxel order; fa_min
          // has no effect on it.
          const bool take = by_fa ? m.mask[i] && m.fa[i] >= fa_min : (*seeds.mask)[i] != 0;
          if (take)
            out.push_back({static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)});
        }
  return out;
}

bool track_lines(KubDtiData* dti,
                 const TensorMaps& maps,
                 std::vector<KubVector3D>& seeds,
                 int32_t threads,
                 std::vector<cli::TrackLine>& lines,
                 std::string& error) {
  lines.clear();
  // No seeds is a success with no lines, and the engine is not called.
  if (seeds.empty())
    return true;
  // The context holds the seed count as int32_t.
  if (seeds.size() > 0x7fffffffu) {
    error = "too many seeds";
    return false;
  }
  KubFibeTrakContext ctx{};
  ctx.limits.use_FA_min = 1;
  ctx.limits.FA_min = 0.18f;
  ctx.limits.use_So_min = 1;
  // The signal floor follows the maps' own threshold, while the other limits are fixed.
  ctx.limits.So_min = static_cast<float>(maps.threshold);
  ctx.limits.use_Angle_max = 1;
  ctx.limits.Angle_max = 45.0f;
  ctx.limits.ADC_max = 0.003f;
  ctx.maxNodesPerLine = 160;
  ctx.pitch = 0.7f;
  ctx.tracking_scheme = FT_SCHEME_E1;
  ctx.nSeedCandidates = static_cast<int32_t>(seeds.size());
  // The context borrows the vector's storage, so seeds must not be resized before the engine
  // returns.
  ctx.seedCandidates = seeds.data();
  char summary[4096] = "";
  FibeTrakBufferPtr result(KUBdti_FiberTracking(dti, &ctx, threads, summary));
  if (!result) {
    error = "the tracking engine gave no result";
    return false;
  }
  // Entries of pairs can be null; the flags are set before the lines are collected.
  for (int32_t i = 0; i < result->nPairs; ++i)
    if (result->pairs[i])
      result->pairs[i]->visible = 1;
  for (auto& l : cli::collect_drawn_lines(result.get()))
    if (l.size() >= 3)
      lines.push_back(std::move(l));
  // Reached even when every line was too short, so true can come with empty lines.
  return true;
}

} // namespace kub::cohort
