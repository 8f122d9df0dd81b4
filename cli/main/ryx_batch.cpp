// ryx-batch: the command-line face of the engine; everything happens in run_ryx_batch, the cohort
// commands (bids, profile, phantom) in run_cohort_command.

#include "cli/batch_commands.h"
#include "cohort/cohort_commands.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc > 1 && kub::cohort::is_cohort_command(argv[1]))
    return kub::cohort::run_cohort_command(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  const int status = kub::cli::run_ryx_batch(argc, argv, std::cout, std::cerr);
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h" || std::string(argv[1]) == "help"))
    std::cout << "cohort commands:\n" << kub::cohort::cohort_usage();
  return status;
}
