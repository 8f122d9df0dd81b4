#pragma once
// ryx-batch track without a study file: the settings of a fiber tracking study given as options, made
// into a study record on a headless application context and run through the engine's own seeding,
// tracking, marking, selection and summary. Defaults are those of a new study.
//
// Regions are spheres "X,Y,Z,R" in world millimetres (the input's affine) or mask images (voxels > 0,
// any grid in the same world space, taken at the nearest voxel). Seeds come from --seed-image and
// --seed-sphere (several allowed, sampled in turn), else the whole data (every voxel whose b=0 signal
// passes the study's So limit).
// --include regions must each be crossed (at most 16), --exclude regions never; --mask ends a line
// where it leaves the mask. Steps and lengths are in millimetres. Anisotropic voxels are resampled to
// isotropic ones of the smallest edge; the lines are in the input's world space either way.

#include "cli/batch_commands.h"
#include "cli/batch_console.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace kub::cli {

struct TrackRegion {
  bool is_sphere = false;
  float sphere[4] = {0, 0, 0, 0}; // centre x, y, z and radius, world mm
  std::string path;               // mask image
};
// "X,Y,Z,R" as a sphere, anything else as a mask path; false with error set for a malformed sphere.
bool parse_track_region(const std::string& text, bool sphere_only, TrackRegion& region, std::string& error);

struct TrackOptions {
  std::string input;
  std::string out_path; // .tck .trk .trx .txt .vtk
  InputOptions read;
  std::vector<TrackRegion> seeds;
  std::vector<TrackRegion> include, exclude;
  std::string mask_path;
  float fa_min = -1;        // < 0: the study default
  float angle = -1;         // degrees, < 0: the study default (off)
  float step_mm = -1;       // < 0: the study default (0.7 voxels)
  float max_length_mm = -1; // whole line, < 0: the study default (160 nodes per half)
  int32_t seed_count = 0;   // > 0: the seed spacing that gives at least about this many seeds
  std::string seed_density; // "", "normal" or "high"
  int32_t threads = 0;      // 0: all cores
  bool quiet = false;
  bool verbose = false;
};

struct TrackResult {
  int32_t seeds = 0;     // seed points tracked
  int32_t tracked = 0;   // line pairs the engine made
  int32_t written = 0;   // lines written (the selected ones)
  bool seeds_cut = false; // the seed buffer limit stopped the sampling
  std::string summary;   // the study summary
};

// The whole command: 0, 1 (one "Err:" line) or 2 (usage). Summary and the written file on out.
int run_track(const TrackOptions& options, std::ostream& out, std::ostream& err, TrackResult* result = nullptr);

} // namespace kub::cli
