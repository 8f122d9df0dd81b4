#pragma once
// The BIDS App face of ryx-batch:
//
//   ryx-batch bids BIDS_DIR OUT_DIR participant|group [--participant-label L ...] [--threads N]
//                  [--track [TRACK OPTIONS]] [--nodes N]
//
// TRACK OPTIONS are those of ryx-batch track (--seed-sphere X,Y,Z,R, --seed-image, --include, --exclude,
// --mask, --fa-min, --angle, --step, --max-length, --seeds, --seed-density; regions in world mm), and the
// tracking is that command's, run on each DWI run.
//
// Participant level, for every DWI run (sub-L[/ses-S]/dwi/*_dwi.nii[.gz] with its .bval / .bvec beside
// it or inherited from the dataset's top level), into OUT_DIR/sub-L[/ses-S]/dwi/:
//   <run>_space-dwi_model-tensor_param-{fa,md,ad,rd,s0,diffusivity}_dwimap.nii.gz and a .json each
//   <run>_qc.tsv                                   the run's figures (one header line, one row)
//   <run>_space-dwi_model-tensor_tractogram.trx    with --track
//   <run>_space-dwi_model-tensor_param-{fa,md}_profile.tsv   with --track: along-tract profiles
// and OUT_DIR/sub-L/figures/<run>_desc-fa_mosaic.png, OUT_DIR/sub-L.html, OUT_DIR/dataset_description.json.
// <run> is the DWI file's name without "_dwi.nii[.gz]" (sub-L[_ses-S][_acq-..][_run-..]).
// Group level: OUT_DIR/group_qc.tsv (one row per run), OUT_DIR/group_profiles.tsv (one row per run,
// map and node) and OUT_DIR/group.html linking the subject pages.
//
// Labels are given without "sub-" (a leading "sub-" is taken off). A subject or run that cannot be
// processed gets one "Err: " line naming the file; the others still run, and the exit status is 1.

#include "cli/batch_track.h"

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace kub::cohort {

struct BidsRequest {
  std::string bids_dir, out_dir, level; // level: "participant" or "group"
  std::vector<std::string> labels;      // without "sub-"; empty: every subject
  int32_t threads = 1;
  int32_t nodes = 100; // profile nodes
  bool track = false;
  cli::TrackOptions track_options; // seeds, regions and limits; input, output and threads set per run
};

// One DWI run found in the dataset.
struct BidsRun {
  std::string participant; // label without "sub-"
  std::string session;     // label without "ses-", empty without sessions
  std::string stem;        // sub-01_ses-A_acq-x
  std::string dwi, bval, bvec;
  std::string out_dir; // OUT_DIR/sub-01[/ses-A]/dwi
};

// The runs of the requested subjects; every problem (no such subject, no DWI run, a missing .bval or
// .bvec) as one line in problems.
std::vector<BidsRun> find_dwi_runs(const BidsRequest& request, std::vector<std::string>& problems);

int run_bids(const BidsRequest& request, std::ostream& out, std::ostream& err);

} // namespace kub::cohort
