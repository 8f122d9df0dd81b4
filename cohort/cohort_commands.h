#pragma once
// The cohort commands of ryx-batch, each a function of its arguments and two streams:
//
//   ryx-batch bids BIDS_DIR OUT_DIR participant|group [--participant-label L ...] [--threads N]
//                  [--track [TRACK OPTIONS]] [--nodes N] [--verbose]        (see cohort/bids.h)
//   ryx-batch profile LINES.{tck,trk,trx} MAP.nii[.gz] --out PROFILE.tsv [--nodes N]
//   ryx-batch phantom OUT_dwi.nii.gz [--size X Y Z] [--directions N] [--noise SIGMA] [--seed N]
//                  [--flip-axis x|y|z]
//
// phantom writes the built-in phantom as a BIDS-style DWI (int16 NIfTI, 2 mm voxels, .bval / .bvec
// beside it, FSL convention), its gradient table optionally mirrored on one axis, and prints a seed
// sphere on each bundle (world mm).

#include <ostream>
#include <string>
#include <vector>

namespace kub::cohort {

bool is_cohort_command(const std::string& name);
// args[0] is the command name. Exit status: 0, 1 failure, 2 usage.
int run_cohort_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// Lines for ryx-batch --help.
const char* cohort_usage();

} // namespace kub::cohort
