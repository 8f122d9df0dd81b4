#pragma once
// The study commands of ryx-batch (track, stats, session): a headless application context holds the
// data and the objects, the studies run through the study analysis of objects/ with no renderer
// (the client is never initialised, so every renderer request fails at once and changes nothing).

#include "cli/batch_commands.h"

#include <ostream>
#include <string>
#include <vector>

namespace kub::cli {

struct BatchRequest {
  std::string command;                 // "track", "stats" or "session"
  std::vector<std::string> positional; // IN
  std::string study_path;              // --study
  std::string out_path;                // --out
  bool csv = false;                    // --csv
  bool analyze = false;                // --analyze
  bool has_box = false;                // --box given
  float box[6] = {0, 0, 0, 0, 0, 0};   // origin x y z, size x y z (voxels)
  int32_t threads = 1;                 // engine workers
  InputOptions input;
};

// Runs one study command; the exit status (0, 1 failure, 2 usage).
int run_study_command(const BatchRequest& request, std::ostream& out, std::ostream& err);

// A label as a file name part: letters, digits, '.', '-' and '_' kept, runs of anything else become
// one '_', no leading '.', at most 100 characters, "study" when nothing is left.
std::string sanitize_label(const std::string& label);

} // namespace kub::cli
