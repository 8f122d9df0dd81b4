#pragma once
// Along-tract profiles: every line resampled to the same number of nodes by arc length, all lines
// oriented the same way, and at each node the weighted mean and spread of a map over the lines. A line's
// weight at a node falls with its Mahalanobis distance from the bundle's core there (a Gaussian of the
// distance under the nodes' covariance), so stray lines count less. Orientation: each line runs the way
// that keeps it nearer the mean line; the mean line itself starts at its end lower along its longest
// axis, so two subjects' profiles of one bundle start at the same end.

#include "formats/track_formats.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kub::cohort {

// A scalar volume sampled trilinearly at voxel-index positions (clamped at the faces).
struct ScalarMap {
  int32_t size[3] = {0, 0, 0};
  const float* values = nullptr; // x fastest
  float sample(const KubVector3D& p) const;
};

// Where a position falls on a grid: the eight corner indices and their trilinear weights.
struct GridPoint {
  size_t index[8];
  float weight[8];
};
GridPoint locate_on_grid(const int32_t size[3], const KubVector3D& p);

struct ProfileNode {
  double mean = 0;               // weighted mean of the map
  double sd = 0;                 // weighted standard deviation
  KubVector3D position{0, 0, 0}; // weighted mean position, the lines' coordinates
};

struct Profile {
  int32_t lines = 0;              // lines that took part
  std::vector<ProfileNode> nodes; // empty when no line had a length
};

// n nodes (n >= 2) equally spaced by arc length from the first to the last point; empty for a line
// with fewer than two points or no length.
cli::TrackLine resample_line(const cli::TrackLine& line, int32_t n);
// The lines resampled and oriented as above (lines without length dropped), on up to threads threads.
std::vector<cli::TrackLine> oriented_lines(const std::vector<cli::TrackLine>& lines, int32_t n, int32_t threads = 1);

// What every map's profile along one set of lines shares: the oriented lines and each line's weight at
// each node. Made once, then any number of maps are profiled on it.
struct ProfileFrame {
  int32_t nodes = 0;
  std::vector<cli::TrackLine> lines; // oriented, nodes points each
  std::vector<double> weights;       // [node · lines + line], summing to 1 at each node
  std::vector<KubVector3D> centre;   // [node] weighted mean position
};
// Both steps share their nodes or lines among up to threads workers, run as profile_run; the figures
// are the same for any thread count.
inline constexpr const char* profile_run = "profile";
ProfileFrame profile_frame(const std::vector<cli::TrackLine>& lines, int32_t n, int32_t threads = 1);
Profile profile_on(const ProfileFrame& frame, const ScalarMap& map, int32_t threads = 1);
// Several maps on one grid at once (each point located once): one profile per map, in order.
std::vector<Profile> profile_on(const ProfileFrame& frame, const std::vector<ScalarMap>& maps, int32_t threads = 1);
// Both steps for one map; lines in the map's voxel-index frame.
Profile along_tract_profile(const std::vector<cli::TrackLine>& lines, const ScalarMap& map, int32_t n);

// TSV: node, mean, sd, lines, x_mm, y_mm, z_mm (positions mapped through the affine).
std::string profile_tsv(const Profile& profile, const cli::NiftiGeometry& geometry);
inline constexpr const char* kub_profile_tsv_header = "node\tmean\tsd\tlines\tx_mm\ty_mm\tz_mm";

// RAS mm -> voxel index through the inverse of the affine.
std::vector<cli::TrackLine> lines_to_voxels(const std::vector<cli::TrackLine>& lines_mm,
                                            const cli::NiftiGeometry& geometry);

} // namespace kub::cohort
