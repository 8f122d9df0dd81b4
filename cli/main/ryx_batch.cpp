// ryx-batch: the command-line face of the engine; everything happens in run_ryx_batch.

#include "cli/batch_commands.h"

#include <iostream>

int main(int argc, char** argv) { return kub::cli::run_ryx_batch(argc, argv, std::cout, std::cerr); }
