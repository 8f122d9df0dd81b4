#pragma once
// ryx-batch: the engine without the GUI, for scripts and cohorts. Every command is a function of its
// arguments and two streams, so tests run them in-process; the executable is a thin wrapper.
//
//   ryx-batch info IN [--json]
//   ryx-batch convert IN OUT [--mpg MPG_FILE] [--voxel-size MM]        OUT: .dti .raw .nii .nii.gz
//   ryx-batch maps IN OUT_PREFIX [--mask MASK.nii] [--no-gzip] [--threads N] [--raw OUT.raw]
//   ryx-batch track IN --study STUDY_FILE --out LINES.{tck,trk,trx,txt}
//   ryx-batch stats IN --study STUDY_FILE [--box OX OY OZ SX SY SZ] [--csv]
//   ryx-batch session IN.session --analyze --out DIR
// IN: a DICOM directory, .nii / .nii.gz (with .bval / .bvec beside it, or --bval / --bvec / --grad),
// a DTI file (.dti) or a raw volume file (.raw). Common options: --mpg, --voxel-size (inputs without
// one: DICOM gives it, .dti may, .raw never; refused for NIfTI), --resample, --threads (default: all
// cores), --quiet (no progress lines), --verbose (the engine's whole console).
// Results go to out; errors to err, with exit status 1 (2 for a command line that does not parse). The
// engine's console goes to err on each line's level: progress lines unless --quiet, errors always,
// warnings and notices unless --quiet, the rest only with --verbose.

#include "formats/nifti_io.h"
#include "dti/dti_data.h"
#include "volume/raw_volume.h"

#include <ostream>
#include <string>
#include <vector>

namespace kub::cli {

// The whole tool: args[0] is the command name (not the program name).
int run_ryx_batch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// main's form: argv[0] is the program.
int run_ryx_batch(int argc, char** argv, std::ostream& out, std::ostream& err);

// How an input is read.
struct InputOptions {
  std::string mpg_path;  // MPG description file applied after reading
  float voxel_size = 0;  // > 0 replaces the voxel size of the input
  NiftiDwiOptions nifti; // bval / bvec / grad / resample
};

// A data set in memory: the volume, its DTI description and where it sits.
struct LoadedInput {
  RawVolumePtr volume;    // nullptr when only the header was read (NIfTI with header_only)
  KubIntSize4D size{0, 0, 0, 0}; // the volume's matrix and channels, also without a volume
  DtiDataPtr dti;         // dti->volume is volume.get()
  NiftiGeometry geometry; // from NIfTI, else the voxel size on the diagonal
  std::string kind;       // "NIfTI", "DTI file", "raw volume file", "DICOM directory"
  std::string notes;      // what the reader did, one line each
  std::string not_ready_reason; // why the reader could make no MPG setting, when it knows
};

// Reads any input format; false with error set.
bool load_input(const std::string& path, const InputOptions& options, LoadedInput& input, std::string& error);

// Whether the MPG setting of a loaded input is ready; false with the real reason in error (the shell
// split, b=0 only, zero vectors, else the missing MPG file).
bool check_input_ready(const LoadedInput& input, const std::string& path, std::string& error);

// A mask image on the grid of geometry: 1 where the image is above 0. false with error set when it is
// missing, on another grid, or empty.
bool read_mask(const std::string& path, const NiftiGeometry& grid, std::vector<uint8_t>& mask, std::string& error);

// s as a JSON string literal: quotes, backslashes and control characters escaped.
std::string json_string(const std::string& s);

// A ready setting must also fit its volume before the engine reads it: 1 <= So channels < DTI channels
// <= channel count (and 256), at least 6 DWI channels, every DTI channel signed 16-bit. A file can claim
// anything; false with error set when it does not fit. A setting that is not ready passes.
bool check_dti_layout(const KubDtiData* dti, std::string& error);

} // namespace kub::cli
