#pragma once
// ryx-batch maps: one tensor fit per voxel (the batch fitter of dti/), every map derived from that fit
// in the same pass, and all images written side by side.
//
//   PREFIX_fa   FA                          PREFIX_md   mean diffusivity, mm²/s
//   PREFIX_ad   axial diffusivity λ1        PREFIX_rd   radial diffusivity (λ2 + λ3) / 2
//   PREFIX_l1, _l2, _l3  eigenvalues, largest first
//   PREFIX_v1   principal eigenvector (3 volumes x y z, the frame of the tensor below)
//   PREFIX_s0   mean b=0 signal the fit used (So)
//   PREFIX_rgb  directional colour          PREFIX_iso  isotropic DWI (16-bit)
//   PREFIX_tensor  Dxx Dxy Dxz Dyy Dyz Dzz (6 volumes; FSL's bvec frame: x negated for a positive
//                  affine determinant, as is v1)
// Voxels fitted: channel 0 above a third of the So level, or the voxels of --mask. Where the fit is
// undefined (a signal not above 0 makes a logarithm infinite) every map is 0 and the voxels are counted.

#include "cli/batch_commands.h"
#include "cli/batch_console.h"

#include <ostream>
#include <string>

namespace kub::cli {

struct MapsOptions {
  std::string input;     // IN
  std::string prefix;    // OUT_PREFIX
  InputOptions read;     // how IN is read
  std::string mask_path; // --mask: a NIfTI on IN's grid, voxels > 0 fitted; empty: the So threshold
  std::string raw_path;  // --raw: the volume with the workstation's four computed channels appended
  int32_t threads = 0;   // 0: all cores
  bool gzip = true;      // .nii.gz (false: .nii)
  bool quiet = false;
  bool verbose = false;
};

// What a run did, for callers that go on with the maps (cohort tables, QC).
struct MapsResult {
  int64_t fitted = 0;    // voxels fitted
  int64_t undefined = 0; // of them, voxels whose fit was undefined (all maps 0 there)
  int32_t so_threshold = 0;
  std::vector<std::string> written; // paths, in the order above
};

// The whole command: 0, 1 (failure, one "Err:" line on err) or 2 (usage). Results and notes on out.
int run_maps(const MapsOptions& options, std::ostream& out, std::ostream& err, MapsResult* result = nullptr);

} // namespace kub::cli
