#pragma once
// ryx-batch replay SCRIPT --data IN [--out DIR]: the analysis lines of a workstation action script,
// run headless on IN. Lines performed:
//   menu /Study/New/Fiber tracking | Fiber modeling | Diffusion profile | Voxel statistics
//   choose Study_performer/PANEL/Seed|Target|Avoidance/Sphere     (a region's mode: the sphere)
//   toggle Study_performer/PANEL/Target|Avoidance/Use on|off
//   toggle Study_performer/PANEL/ROI/Box_VOI on|off
//   choose Study_performer/PANEL/.../Seed_density/normal|high         (Symbol_density for profiles)
//   click Study_performer/Analyze_and_Display                      (the study's summary on out)
//   menu /File/Export/Track lines ...  followed by  answer file PATH (PATH's name inside DIR with --out)
//   menu /File/Save work data          followed by  answer file PATH (the same)
// Lines that only move the view (page, wait, wheel, names, report, screenshot) and comments are passed
// over. Every other line (drawn regions, listed ROIs, entries, other menus) is refused by name before
// anything runs: the script runs whole or not at all.

#include "cli/batch_commands.h"

#include <ostream>
#include <string>

namespace kub::cli {

struct ReplayRequest {
  std::string script;  // SCRIPT
  std::string data;    // --data IN
  std::string out_dir; // --out DIR, may be empty
  int32_t threads = 1;
  InputOptions input;
};

// The exit status: 0, 1 (a refused line, unreadable input, failed analysis or export), 2 usage.
int run_replay_command(const ReplayRequest& request, std::ostream& out, std::ostream& err);

} // namespace kub::cli
