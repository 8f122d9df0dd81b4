// ryx-batch commands: argument parsing, the console and the user as the batch tool sees them, the
// input readers and the commands themselves.

#include "cli/batch_commands.h"

#include "cli/batch_analysis.h"
#include "cli/batch_replay.h"
#include "cli/batch_console.h"
#include "cli/batch_maps.h"
#include "cli/batch_track.h"
#include "formats/track_formats.h"
#include "dti/computed_channels.h"
#include "dti/tensor.h"
#include "formats/dicom_series.h"
#include "formats/dti_file.h"
#include "formats/mpg_file.h"
#include "formats/raw_volume_file.h"
#include "base/console.h"
#include "base/ui_hooks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <thread>

namespace kub::cli {
namespace {

// The process exit codes: 0 when a command succeeded, 1 when the work itself failed (a missing
// file, a refused format, a failed write) and 2 when the command line was wrong. Scripts can tell
// the last two apart, so a new error path should choose between fail and usage_error accordingly.
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

// Printed for help and after each usage_error message. It is plain text with no link to
// option_table, so an option added there must be described here by hand.
const char* const usage_text =
    "usage: ryx-batch COMMAND ...\n"
    "  info IN|LINES.{tck,trk,trx} [--json]\n"
    "  convert IN OUT [--mpg MPG_FILE] [--voxel-size MM]      OUT: .dti .raw .nii .nii.gz\n"
    "  maps IN OUT_PREFIX [--mask MASK.nii] [--no-gzip] [--raw OUT.raw]\n"
    "  track IN --out LINES.{tck,trk,trx,vtk,txt} [--seed-sphere X,Y,Z,R] [--seed-image MASK.nii]\n"
    "        [--include X,Y,Z,R|MASK] [--exclude X,Y,Z,R|MASK] [--mask MASK] [--fa-min F] [--angle DEG]\n"
    "        [--step MM] [--max-length MM] [--seeds N | --seed-density normal|high]   (regions in world mm)\n"
    "  track IN --study STUDY_FILE --out LINES.{tck,trk,trx,txt}\n"
    "  stats IN --study STUDY_FILE [--box OX OY OZ SX SY SZ] [--csv]\n"
    "  session IN.session --analyze --out DIR\n"
    "  replay SCRIPT --data IN [--out DIR]      (the analysis lines of a workstation action script)\n"
    "IN: DICOM directory, .nii/.nii.gz (+ .bval/.bvec beside it, or --bval F --bvec F, or --grad F),\n"
    "    .dti or .raw. Options for every command: --mpg F, --voxel-size MM, --resample, --threads N,\n"
    "    --quiet (no progress lines), --verbose (all engine messages).\n";

// The size test has to come first: the sizes are unsigned, and for a name shorter than the tail
// s.size() - n would wrap round to a huge offset. The comparison is case sensitive, so "A.DTI"
// does not end with ".dti".
bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The attribute makes the compiler check the arguments of each call against its format string. It
// stands on a separate declaration because GCC does not accept it in this place on a definition.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // The result is cut at 2047 characters, the last byte being the terminator. Text that grows with
  // the number of channels is therefore joined with + from short formatted pieces and not
  // formatted in one call.
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// ---- command line ----

struct Args {
  std::vector<std::string> positional;
  // A repeated single-value option overrides itself: after "--step 1 --step 0.5" this holds only
  // 0.5. A flag is stored with an empty vector, so its presence is seen by has and not by value.
  std::map<std::string, std::vector<std::string>> options; // name -> values of its last use
  // Needed for options that may be given several times. After "--include A --include B" this holds
  // A and B, while options holds B alone; command_track reads its regions from here.
  std::map<std::string, std::vector<std::string>> all;     // name -> values of every use, in order
  bool has(const char* name) const { return options.count(name) != 0; }
  // An absent option and a flag both give an empty string. Where an explicitly given empty value
  // must be told from no option at all, the caller has to ask has as well, as command_maps does
  // for --raw.
  std::string value(const char* name) const {
    auto it = options.find(name);
    return it == options.end() || it->second.empty() ? std::string() : it->second.front();
  }
};

// Options and how many values each takes.
const std::map<std::string, int>& option_table() {
  // One table serves all commands, and parse_args refuses any name that is not in it. The count is
  // the exact number of words taken after the name; code such as the --box loop relies on it and
  // does not check the vector size again.
  static const std::map<std::string, int> table = {{"--json", 0},
                                                   {"--mpg", 1},
                                                   {"--voxel-size", 1},
                                                   {"--threads", 1},
                                                   {"--raw", 1},
                                                   {"--study", 1},
                                                   {"--data", 1},
                                                   {"--out", 1},
                                                   {"--box", 6},
                                                   {"--csv", 0},
                                                   {"--analyze", 0},
                                                   {"--bval", 1},
                                                   {"--bvec", 1},
                                                   {"--grad", 1},
                                                   {"--resample", 0},
                                                   {"--quiet", 0},
                                                   {"--verbose", 0},
                                                   {"--mask", 1},
                                                   {"--no-gzip", 0},
                                                   {"--seed-image", 1},
                                                   {"--seed-sphere", 1},
                                                   {"--include", 1},
                                                   {"--exclude", 1},
                                                   {"--fa-min", 1},
                                                   {"--angle", 1},
                                                   {"--step", 1},
                                                   {"--max-length", 1},
                                                   {"--seeds", 1},
                                                   {"--seed-density", 1}};
  return table;
}

// Splits the words from index first on into options and positionals, which may be mixed in any
// order. On failure error is set and args may already be partly filled, so the caller must not go
// on with it.
bool parse_args(const std::vector<std::string>& in, size_t first, Args& args, std::string& error) {
  for (size_t i = first; i < in.size(); ++i) {
    const std::string& a = in[i];
    // A lone "--" and words with a single dash, such as "-5", count as positionals here. Words
    // taken as option values never reach this test, so "--box -10 0 0 5 5 5" reads its negative
    // origin correctly.
    if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      auto it = option_table().find(a);
      if (it == option_table().end()) {
        error = "unknown option " + a;
        return false;
      }
      // The last value sits at index i + count and must lie inside the vector. With the words
      // track, a.nii, --step the option is at 2 and the size is 3, so 2 + 1 >= 3 reports the
      // missing value; with 0.5 added the size is 4 and it passes. This also keeps the iterator
      // range below in bounds.
      if (i + static_cast<size_t>(it->second) >= in.size()) {
        error = format("%s needs %d value%s", a.c_str(), it->second, it->second > 1 ? "s" : "");
        return false;
      }
      std::vector<std::string> values(in.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                      in.begin() + static_cast<std::ptrdiff_t>(i) + 1 + it->second);
      args.options[a] = values;
      args.all[a].insert(args.all[a].end(), values.begin(), values.end());
      // Skips the values just taken, and the loop's own increment then moves past the option name.
      // Without this the values would be read again as positionals.
      i += static_cast<size_t>(it->second);
    } else {
      args.positional.push_back(a);
    }
  }
  return true;
}

// Accepts the text only if the whole of it is one finite number. v is written even when the result
// is false, so callers must test the result before using it.
bool parse_number(const std::string& s, double& v) {
  char* end = nullptr;
  v = std::strtod(s.c_str(), &end);
  // For an empty string strtod stops at once on the terminator, which would look like a complete
  // parse, hence the separate test. "5mm" fails because end points at the m; "inf", "nan" and an
  // overflowing "1e999" fail the finite test.
  return !s.empty() && end && *end == '\0' && std::isfinite(v);
}

// ---- console and user ----

// The user of the batch tool: boxes become console lines at the level their title names, questions and
// dialogs are declined.
class UserRoute {
public:
  // Installs a handler for each kind of request the engine can make of a user, so that a batch run
  // never waits for input. The lambdas capture nothing, which is what lets them convert to plain
  // function pointers.
  UserRoute() {
    KubUiCallbacks t{};
    t.message_box = [](void*, const char* title, const char* text, int, int) {
      const std::string name = title ? title : "";
      // The level comes from an exact match on the title; any other title, a null one included, is
      // reported as info. The title is still printed in front of the text, so nothing is lost by
      // the default.
      const Level level =
          name == "Warning" ? Level::warning : name == "Important Notice" ? Level::notice : Level::info;
      report(level, "%s: %s\n", name.c_str(), text ? text : "");
    };
    // Questions, file choices, value entries and colour choices all answer cancel. Code that asks
    // must therefore treat cancel as a normal outcome, since it is the only answer it gets here.
    t.question = [](void*, const char*, const char*, int, int) -> int32_t { return KUB_QUESTION_CANCEL; };
    t.file_selection = [](void*, char*, size_t, const char*) -> int32_t { return KUB_FILE_CANCEL; };
    t.value_entry = [](void*, const char*, char*, size_t) -> int32_t { return KUB_VALUE_CANCEL; };
    t.color_selection = [](void*, float*) -> int32_t { return KUB_COLOR_CANCEL; };
    t.status_text = [](void*, const char*) {};
    t.beep = [](void*) {};
    t.refresh = [](void*, KubRefresh) {};
    kub_set_ui_callbacks(&t);
  }
  // Withdraws the callbacks when the command ends, so the object must live as long as engine code
  // may call them. Copying is disabled because a second destructor would withdraw them too early.
  ~UserRoute() { kub_set_ui_callbacks(nullptr); }
  UserRoute(const UserRoute&) = delete;
  UserRoute& operator=(const UserRoute&) = delete;
};

// ---- inputs ----

bool file_starts_with(const std::string& path, const char* magic) {
  std::ifstream in(path, std::ios::binary);
  const size_t n = std::strlen(magic);
  std::string head(n, '\0');
  // A file shorter than the magic makes read fail, so it gives false, as does a file that cannot
  // be opened. Only the first n bytes are compared; whatever follows is left to the real reader.
  return in && in.read(head.data(), static_cast<std::streamsize>(n)) && head == magic;
}

// Copies the reading options shared by the commands into in. Values are checked for form only;
// whether they suit the kind of input is decided in load_input, once that kind is known. Callers
// report a false result as a usage error.
bool options_to_input(const Args& args, InputOptions& in, std::string& error) {
  in.mpg_path = args.value("--mpg");
  if (args.has("--voxel-size")) {
    double v = 0;
    if (!parse_number(args.value("--voxel-size"), v) || !(v > 0) || v > 1000) {
      error = "--voxel-size needs a positive number of millimetres";
      return false;
    }
    in.voxel_size = static_cast<float>(v);
  }
  in.nifti.bval_path = args.value("--bval");
  in.nifti.bvec_path = args.value("--bvec");
  in.nifti.grad_path = args.value("--grad");
  in.nifti.resample = args.has("--resample");
  // The test runs on the values and not on has. It stops two sources of gradients from being given
  // together, so no precedence rule is needed further on.
  if (!in.nifti.grad_path.empty() && (!in.nifti.bval_path.empty() || !in.nifti.bvec_path.empty())) {
    error = "--grad replaces --bval / --bvec; give one or the other";
    return false;
  }
  return true;
}

// Returns 0 only for a bad option and then sets error. That works as a signal because a valid
// count is at least 1, so each caller must test for 0 before passing the number on.
int32_t thread_count(const Args& args, std::string& error) {
  // hardware_concurrency may return 0 when the number is not known; the max turns that into one
  // thread, which also keeps it apart from the error value 0.
  const int32_t all = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  if (!args.has("--threads"))
    return all;
  double v = 0;
  // The comparison with floor rejects fractions: 2.5 differs from 2 and is refused, while "4" and
  // "4.0" both give 4 threads.
  if (!parse_number(args.value("--threads"), v) || v < 1 || v > 511 || v != std::floor(v)) {
    error = "--threads needs a whole number from 1 to 511";
    return 0;
  }
  return static_cast<int32_t>(v);
}

// ---- JSON ----

std::string json_number(double v) {
  // JSON has no notation for NaN or infinity, and printing them would make the whole document
  // unparsable.
  if (!std::isfinite(v))
    return "null";
  // A float 0.1 widened to double is about 0.100000001; seven digits print it as 0.1 again and
  // hide the widening noise.
  return format("%.7g", v); // float32 values, to seven significant digits
}


// ---- commands ----

int fail(std::ostream& err, const std::string& message) {
  err << "Err: " << message << "\n";
  return exit_failure;
}

int usage_error(std::ostream& err, const std::string& message) {
  err << "Err: " << message << "\n" << usage_text;
  return exit_usage;
}

// Written as not greater than zero so that NaN is refused along with zero and negative sizes.
// Expects in.dti to be set, which holds after a successful load_input.
bool check_voxel_size(const LoadedInput& in, const std::string& path, std::string& error) {
  if (!(in.dti->voxel_size > 0)) {
    error = "the voxel size of \"" + path + "\" is unknown (give --voxel-size MM)";
    return false;
  }
  return true;
}

// Describes a streamline file in one pass over its lines, collecting length statistics and the
// bounding box, then prints them as JSON or text. A file without lines is not an error: the
// lengths stay 0 and the bounds are left out.
int track_info(const Args& args, std::ostream& out, std::ostream& err) {
  const std::string& path = args.positional[0];
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    return fail(err, "no such file or directory: \"" + path + "\"");
  TrackFile t;
  std::string error;
  if (!read_track_file(path, t, error))
    return fail(err, error);
  size_t points = 0;
  double total = 0, shortest = 0, longest = 0;
  float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  // Stays true until the first point of the whole file, not of each line, so an empty line at the
  // start does not disturb the bounds. Without it the zeros in lo and hi would pull the box
  // towards the origin.
  bool first = true;
  for (size_t i = 0; i < t.lines.size(); ++i) {
    const auto& line = t.lines[i];
    const double len = track_line_length(line);
    total += len;
    // The first line sets the minimum, since starting from 0 would keep it at 0. For lengths 30,
    // 10 and 50 shortest goes 30, 10, 10, longest ends at 50 and the mean is 90 / 3 = 30.
    shortest = i == 0 ? len : std::min(shortest, len);
    longest = std::max(longest, len);
    points += line.size();
    for (const KubVector3D& p : line) {
      const float c[3] = {p.x, p.y, p.z};
      for (int a = 0; a < 3; ++a) {
        lo[a] = first ? c[a] : std::min(lo[a], c[a]);
        hi[a] = first ? c[a] : std::max(hi[a], c[a]);
      }
      first = false;
    }
  }
  const double mean = t.lines.empty() ? 0.0 : total / static_cast<double>(t.lines.size());
  // The last branch may assume TRX because command_info calls this function for the three formats
  // tck, trk and trx alone. A further format needs its own case here.
  const char* kind = t.format == TrackFormat::tck ? "MRtrix .tck" : t.format == TrackFormat::trk ? "TrackVis .trk" : "TRX";
  if (args.has("--json")) {
    std::string j = "{\"input\": " + json_string(path) + ", \"format\": " + json_string(kind);
    j += format(", \"lines\": %zu, \"points\": %zu", t.lines.size(), points);
    j += ", \"length_mm\": {\"mean\": " + json_number(mean) + ", \"min\": " + json_number(shortest) +
         ", \"max\": " + json_number(longest) + "}";
    if (points > 0)
      j += ", \"bounds_mm\": [[" + json_number(lo[0]) + ", " + json_number(lo[1]) + ", " + json_number(lo[2]) + "], [" +
           json_number(hi[0]) + ", " + json_number(hi[1]) + ", " + json_number(hi[2]) + "]]";
    if (t.has_grid) {
      j += format(", \"dimensions\": [%d, %d, %d]", t.dims[0], t.dims[1], t.dims[2]);
      j += ", \"voxel_size\": [" + json_number(t.voxel_mm[0]) + ", " + json_number(t.voxel_mm[1]) + ", " +
           json_number(t.voxel_mm[2]) + "]";
    }
    out << j << "}\n";
    return 0;
  }
  out << "Input: " << path << " (" << kind << ")\n";
  out << format("Lines: %zu\nPoints: %zu\n", t.lines.size(), points);
  out << format("Length (mm): mean %.2f, min %.2f, max %.2f\n", mean, shortest, longest);
  if (points > 0)
    out << format("Bounds (RAS mm): x %.2f .. %.2f, y %.2f .. %.2f, z %.2f .. %.2f\n",
                  static_cast<double>(lo[0]),
                  static_cast<double>(hi[0]),
                  static_cast<double>(lo[1]),
                  static_cast<double>(hi[1]),
                  static_cast<double>(lo[2]),
                  static_cast<double>(hi[2]));
  if (t.has_grid) {
    out << format("Grid: %d x %d x %d, voxel %g x %g x %g mm\n",
                  t.dims[0],
                  t.dims[1],
                  t.dims[2],
                  static_cast<double>(t.voxel_mm[0]),
                  static_cast<double>(t.voxel_mm[1]),
                  static_cast<double>(t.voxel_mm[2]));
    out << "Affine (voxel -> RAS mm):\n";
    for (int r = 0; r < 3; ++r)
      out << format("  %10.4f %10.4f %10.4f %10.4f\n", t.affine[r][0], t.affine[r][1], t.affine[r][2], t.affine[r][3]);
  }
  return 0;
}

// Track files are recognised by name and go to track_info; anything else goes through load_input.
// An input whose MPG setting is not ready is still described, and the output says so, so this
// command can be used to find out why an analysis would be refused.
int command_info(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.positional.size() != 1)
    return usage_error(err, "info takes one input");
  {
    const TrackFormat f = track_format_of(args.positional[0]);
    if (f == TrackFormat::tck || f == TrackFormat::trk || f == TrackFormat::trx)
      return track_info(args, out, err);
  }
  InputOptions opt;
  std::string error;
  if (!options_to_input(args, opt, error))
    return usage_error(err, error);
  opt.nifti.native_grid = !opt.nifti.resample; // anisotropic voxels are described as they are
  // A NIfTI file is described from its header and gradient tables: no voxel is read.
  opt.nifti.header_only = opt.mpg_path.empty();
  LoadedInput in;
  if (!load_input(args.positional[0], opt, in, error))
    return fail(err, error);
  const KubIntSize4D& m = in.size;
  const KubDtiData& d = *in.dti;
  // in.volume is null after a header-only read. The fallback values match what such a read
  // promises, signed 16-bit grey channels, so these two helpers are the way to ask for a channel's
  // unit and type here.
  auto unit_of = [&](int32_t c) { return in.volume ? in.volume->voxel_unit[c] : KUB_VOXEL_UNIT_SINT16; };
  auto type_of = [&](int32_t c) { return in.volume ? in.volume->voxel_type[c] : KUB_VOXEL_TYPE_GREY; };
  if (args.has("--json")) {
    std::string j = "{";
    j += "\"input\": " + json_string(args.positional[0]) + ", \"format\": " + json_string(in.kind);
    j += format(", \"matrix\": [%d, %d, %d], \"channels\": %d", m.x, m.y, m.z, m.c);
    std::string units, types;
    for (int32_t c = 0; c < m.c; ++c) {
      // The separator is part of the format and is left out for channel 0, so three channels give
      // "a, b, c" with no trailing comma, which JSON would not allow.
      units += format(c ? ", %d" : "%d", unit_of(c));
      types += format(c ? ", %d" : "%d", type_of(c));
    }
    j += ", \"units\": [" + units + "], \"types\": [" + types + "]";
    j += ", \"voxel_size\": " + json_number(d.voxel_size);
    j += ", \"voxel_mm\": [" + json_number(in.geometry.voxel_mm[0]) + ", " + json_number(in.geometry.voxel_mm[1]) +
         ", " + json_number(in.geometry.voxel_mm[2]) + "]";
    j += format(", \"num_DTI_channels\": %d, \"num_So_channels\": %d", d.num_DTI_channels, d.num_So_channels);
    // The count comes from the input, while the gradient arrays are bounded by
    // KUB_DTI_MAX_CHANNELS. Clamping keeps the loop inside them, and a negative count gives empty
    // lists.
    const int32_t n = std::clamp(d.num_DTI_channels, 0, KUB_DTI_MAX_CHANNELS);
    std::string b, g;
    for (int32_t i = 0; i < n; ++i) {
      b += (i ? ", " : "") + json_number(d.b_values[i]);
      g += std::string(i ? ", " : "") + "[" + json_number(d.MPG_vectors[i].x) + ", " + json_number(d.MPG_vectors[i].y) +
           ", " + json_number(d.MPG_vectors[i].z) + "]";
    }
    j += ", \"b_values\": [" + b + "], \"MPG_vectors\": [" + g + "]";
    j += std::string(", \"ready\": ") + (d.ready == 1 ? "true" : "false");
    j += "}\n";
    out << j;
    return 0;
  }
  out << "Input: " << args.positional[0] << " (" << in.kind << ")\n";
  out << format("Matrix: %d x %d x %d\nChannels: %d\n", m.x, m.y, m.z, m.c);
  std::string units, types;
  for (int32_t c = 0; c < m.c; ++c) {
    units += format(" %d", unit_of(c));
    types += format(" %d", type_of(c));
  }
  out << "Units:" << units << "\nTypes:" << types << "\n";
  const float* mm = in.geometry.voxel_mm;
  // The three sizes are shown only when they differ; equal sizes fall through to the single
  // figure. This is the case native_grid leaves possible, as no resampling has made the voxels
  // cubic.
  if (in.kind == "NIfTI" && (mm[0] != mm[1] || mm[1] != mm[2]))
    out << format("Voxel size: %g x %g x %g mm\n",
                  static_cast<double>(mm[0]),
                  static_cast<double>(mm[1]),
                  static_cast<double>(mm[2]));
  else if (d.voxel_size > 0)
    out << format("Voxel size: %g mm\n", static_cast<double>(d.voxel_size));
  else
    out << "Voxel size: unknown\n";
  if (in.geometry.has_affine) {
    out << "Affine (voxel -> RAS mm):\n";
    for (int r = 0; r < 3; ++r)
      out << format("  %10.4f %10.4f %10.4f %10.4f\n",
                    in.geometry.affine[r][0],
                    in.geometry.affine[r][1],
                    in.geometry.affine[r][2],
                    in.geometry.affine[r][3]);
  }
  out << in.notes;
  out << format("DTI channels: %d (b=0: %d, DWI: %d)\n",
                d.num_DTI_channels,
                d.num_So_channels,
                d.num_DTI_channels - d.num_So_channels);
  // The table is printed only for a ready setting. The loop has the same upper bound as the clamp
  // in the JSON branch, and channels are numbered from 1 for the reader.
  if (d.ready == 1) {
    out << "MPG setting: ready\n";
    for (int32_t i = 0; i < d.num_DTI_channels && i < KUB_DTI_MAX_CHANNELS; ++i)
      out << format(" %3d   b=%3.1f, g=(%3.3f, %3.3f, %3.3f)\n",
                    i + 1,
                    static_cast<double>(d.b_values[i]),
                    static_cast<double>(d.MPG_vectors[i].x),
                    static_cast<double>(d.MPG_vectors[i].y),
                    static_cast<double>(d.MPG_vectors[i].z));
  } else {
    out << "MPG setting: NOT ready (analysis not executable)\n";
  }
  return 0;
}

// The ending of the output name alone chooses the format, and it is checked before the input is
// read, so a wrong name fails at once. The .dti and .raw branches write the loaded objects
// directly; NIfTI needs its channels gathered into one block and its gradients written beside it.
int command_convert(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.positional.size() != 2)
    return usage_error(err, "convert takes an input and an output");
  const std::string& src = args.positional[0];
  const std::string& dst = args.positional[1];
  const bool to_dti = ends_with(dst, ".dti"), to_raw = ends_with(dst, ".raw"), to_nii = is_nifti_name(dst);
  if (!to_dti && !to_raw && !to_nii)
    return usage_error(err, "the output must end in .dti, .raw, .nii or .nii.gz: " + dst);
  InputOptions opt;
  std::string error;
  if (!options_to_input(args, opt, error))
    return usage_error(err, error);
  // For .dti and .raw outputs this stays false, as those are given a single voxel size and cannot
  // describe an anisotropic grid.
  opt.nifti.native_grid = to_nii && !opt.nifti.resample; // a NIfTI keeps any voxel shape
  LoadedInput in;
  if (!load_input(src, opt, in, error))
    return fail(err, error);
  out << in.notes;
  if (to_dti) {
    if (write_dti_file(in.dti.get(), dst.c_str()) != 0)
      return fail(err, "cannot write \"" + dst + "\"");
  } else if (to_raw) {
    if (write_raw_volume_file(in.volume.get(), dst.c_str()) != 0)
      return fail(err, "cannot write \"" + dst + "\"");
  }
  if ((to_dti || to_raw) && in.kind == "DICOM directory") {
    // These files carry no affine: it is given here, with the grid it belongs to.
    const NiftiGeometry& g = in.geometry;
    out << format("Voxel size %g mm (grid %g x %g x %g mm); affine, voxel index -> RAS mm:\n",
                  static_cast<double>(in.dti->voxel_size),
                  static_cast<double>(g.voxel_mm[0]),
                  static_cast<double>(g.voxel_mm[1]),
                  static_cast<double>(g.voxel_mm[2]));
    for (int r = 0; r < 3; ++r)
      out << format("  %11.6f %11.6f %11.6f %11.6f\n", g.affine[r][0], g.affine[r][1], g.affine[r][2], g.affine[r][3]);
  }
  if (to_nii) {
    // Only the NIfTI output demands a ready setting and a known voxel size, because it writes
    // gradient files and a real grid. The ready test also protects the copy below: for a ready
    // setting load_input has checked that there are no more DTI channels than volume channels and
    // that each is signed 16-bit.
    if (!check_input_ready(in, src, error) || !check_voxel_size(in, src, error))
      return fail(err, error);
    const KubIntSize4D& m = *in.volume->matrix_size;
    const int32_t n = in.dti->num_DTI_channels;
    // The cast on the first factor makes the whole product size_t. A 128 x 128 x 60 grid has
    // 983040 voxels, and 31 channels of it need 30474240 values, or about 61 MB.
    const size_t voxels = static_cast<size_t>(m.x) * m.y * m.z;
    std::vector<int16_t> data;
    try {
      // The whole series is held a second time here, which is the largest allocation of the
      // command. Catching the failure locally gives a readable message in place of the exception's
      // own text.
      data.resize(voxels * static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
      return fail(err, "out of memory");
    }
    // Each channel is a separate array in the volume, while the image wants them one after
    // another: channel c starts at voxels * c. Volume channels beyond the DTI channels are not
    // copied.
    for (int32_t c = 0; c < n; ++c)
      std::memcpy(data.data() + voxels * static_cast<size_t>(c), in.volume->data[c], voxels * sizeof(int16_t));
    NiftiOutput output;
    output.geometry = in.geometry;
    output.volumes = n;
    output.type = NiftiType::int16;
    output.data = data.data();
    output.description = "Ryx DWI, b=0 first";
    // The gradients are written only if the image was, since the second call is skipped after a
    // failure. Either call fills error.
    if (write_nifti_image(dst, output, error) != 0 ||
        write_fsl_gradients(nifti_base_name(dst), in.dti.get(), in.geometry, error) != 0)
      return fail(err, error);
    // Only chooses the wording of the message. It tells the user that the x components in the
    // .bvec file differ in sign from those in the voxel frame.
    const bool flip = affine_determinant(in.geometry) > 0;
    out << format("Wrote %s with %d volumes (b=0 first) and %s.bval / .bvec%s\n",
                  dst.c_str(),
                  n,
                  nifti_base_name(dst).c_str(),
                  flip ? " (bvec x negated out of the voxel frame: affine determinant > 0, FSL convention)" : "");
    return 0;
  }
  out << "Wrote " << dst << "\n";
  return 0;
}

// Checks the command line completely before run_maps starts, so a mistyped option costs no
// computing time. The input itself is first looked at there.
int command_maps(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.positional.size() != 2)
    return usage_error(err, "maps takes an input and an output prefix");
  MapsOptions o;
  o.input = args.positional[0];
  o.prefix = args.positional[1];
  std::string error;
  if (!options_to_input(args, o.read, error))
    return usage_error(err, error);
  o.threads = thread_count(args, error);
  if (o.threads == 0)
    return usage_error(err, error);
  o.raw_path = args.value("--raw");
  // Asking has as well catches an empty name given explicitly: it does not end in .raw and is
  // refused, where the path alone would look like no option.
  if (args.has("--raw") && !ends_with(o.raw_path, ".raw"))
    return usage_error(err, "--raw needs a file name ending in .raw");
  o.mask_path = args.value("--mask");
  o.gzip = !args.has("--no-gzip");
  o.quiet = args.has("--quiet");
  o.verbose = args.has("--verbose");
  return run_maps(o, out, err);
}

// The settings that a study file holds itself. run_ryx_batch refuses them together with --study; a
// tracking option that is added to command_track but not here would be dropped without a word in a
// study run.
const char* const track_setting_options[] = {"--seed-image", "--seed-sphere", "--include", "--exclude", "--mask",
                                             "--fa-min",     "--angle",       "--step",    "--max-length", "--seeds",
                                             "--seed-density"};

// Leaves value alone and succeeds when the option is absent, so the default already in the options
// struct stands. Both limits are allowed: --fa-min accepts 0 and 1 but not 1.01.
bool number_option(const Args& args, const char* name, double low, double high, float& value, std::string& error) {
  if (!args.has(name))
    return true;
  double v = 0;
  if (!parse_number(args.value(name), v) || v < low || v > high) {
    error = format("%s needs a number from %g to %g", name, low, high);
    return false;
  }
  value = static_cast<float>(v);
  return true;
}

// Handles tracking with settings from the command line; with --study the command goes to
// run_study_command instead. Everything is parsed into TrackOptions first, and run_track gets a
// complete request.
int command_track(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.positional.size() != 1)
    return usage_error(err, "track takes one input");
  TrackOptions o;
  o.input = args.positional[0];
  o.out_path = args.value("--out");
  if (o.out_path.empty())
    return usage_error(err, "track needs --out LINES.{tck,trk,trx,vtk,txt} (and seeds, or --study STUDY_FILE)");
  std::string error;
  if (!options_to_input(args, o.read, error))
    return usage_error(err, error);
  o.threads = thread_count(args, error);
  if (o.threads == 0)
    return usage_error(err, error);
  // Reads each use of a repeatable region option and appends it to into in the order given. The
  // text of the parser is prefixed with the option name, because the same parser serves four
  // options and its message alone would not say which was wrong.
  auto regions = [&](const char* name, bool sphere_only, std::vector<TrackRegion>& into) {
    auto it = args.all.find(name);
    if (it == args.all.end())
      return true;
    for (const std::string& v : it->second) {
      TrackRegion r;
      if (!parse_track_region(v, sphere_only, r, error)) {
        error = std::string(name) + ": " + error;
        return false;
      }
      into.push_back(r);
    }
    return true;
  };
  // Image seeds are collected apart from the spheres so that a sphere given to --seed-image can be
  // refused. In o.seeds the spheres then come first and the images after them, whatever their
  // order on the command line.
  std::vector<TrackRegion> images;
  if (!regions("--seed-sphere", true, o.seeds) || !regions("--seed-image", false, images) ||
      !regions("--include", false, o.include) || !regions("--exclude", false, o.exclude))
    return usage_error(err, error);
  for (const TrackRegion& r : images)
    if (r.is_sphere)
      return usage_error(err, "--seed-image needs a mask image; a sphere is --seed-sphere X,Y,Z,R");
  o.seeds.insert(o.seeds.end(), images.begin(), images.end());
  o.mask_path = args.value("--mask");
  // Starts at 0, so seed_count is 0 when --seeds is absent. A user cannot give that value, as the
  // accepted range starts at 1.
  float seeds = 0;
  if (!number_option(args, "--fa-min", 0, 1, o.fa_min, error) ||
      !number_option(args, "--angle", 0, 180, o.angle, error) ||
      !number_option(args, "--step", 1e-3, 1e3, o.step_mm, error) ||
      !number_option(args, "--max-length", 1e-3, 1e6, o.max_length_mm, error) ||
      !number_option(args, "--seeds", 1, 1e9, seeds, error))
    return usage_error(err, error);
  if (args.has("--seeds") && seeds != std::floor(seeds))
    return usage_error(err, "--seeds needs a whole number");
  o.seed_count = static_cast<int32_t>(std::min(seeds, 2e9f));
  o.seed_density = args.value("--seed-density");
  o.quiet = args.has("--quiet");
  o.verbose = args.has("--verbose");
  return run_track(o, out, err);
}

} // namespace

std::string json_string(const std::string& s) {
  std::string o = "\"";
  // The type must be unsigned: with a signed char the bytes of a UTF-8 name above 127 would be
  // negative, pass the test for control characters and be mangled. As it is they are copied
  // unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\')
      o += '\\', o += static_cast<char>(c);
    else if (c < 0x20)
      o += format("\\u%04x", c);
    else
      o += static_cast<char>(c);
  }
  return o + "\"";
}

// Brings every kind of input into one LoadedInput: find the kind, read it, apply --mpg and
// --voxel-size, then check the layout. The result is built in a local object and moved out at the
// end, so a failure leaves the caller's input as it was. A setting that is not ready does not fail
// here; check_input_ready is for commands that need one.
bool load_input(const std::string& path, const InputOptions& options, LoadedInput& input, std::string& error) {
  try {
    std::error_code ec;
    const bool is_dir = std::filesystem::is_directory(path, ec);
    if (!is_dir && !std::filesystem::exists(path, ec)) {
      error = "no such file or directory: \"" + path + "\"";
      return false;
    }
    // Anything else than a file or a directory (a FIFO would block the first read for ever).
    if (!is_dir && !std::filesystem::is_regular_file(path, ec)) {
      error = "\"" + path + "\" is not a regular file";
      return false;
    }
    LoadedInput in;
    // NIfTI is chosen by name, whereas DTI and raw volume files are recognised further down by
    // their first bytes and may have any ending.
    if (is_nifti_name(path)) {
      NiftiDwi dwi;
      if (!read_nifti_dwi(path, options.nifti, dwi, error))
        return false;
      in.volume = std::move(dwi.volume);
      in.dti = std::move(dwi.dti);
      in.size = dwi.size;
      in.geometry = dwi.geometry;
      in.kind = "NIfTI";
      in.notes = dwi.notes;
      in.not_ready_reason = dwi.not_ready_reason;
    } else if (is_dir) {
      // The acquired grid with the scanner's affine; the MPG setting only from the files' encoding.
      if (!options.nifti.bval_path.empty() || !options.nifti.bvec_path.empty() || !options.nifti.grad_path.empty()) {
        error = "--bval / --bvec / --grad are read with NIfTI inputs; a DICOM directory gives its own diffusion "
                "encoding (or give --mpg MPG_FILE)";
        return false;
      }
      kub::dicom::DicomDwi dwi;
      // The reader's own text in error is wrapped in the message below, which is why the same
      // variable is both read and assigned there.
      if (!kub::dicom::read_dicom_dwi(path, options.nifti.resample, dwi, error)) {
        error = "no DICOM series could be read from \"" + path + "\": " + error;
        return false;
      }
      in.volume = std::move(dwi.volume);
      in.dti = std::move(dwi.dti);
      in.geometry = dwi.geometry;
      in.kind = "DICOM directory";
      in.notes = dwi.notes;
      in.not_ready_reason = dwi.not_ready_reason;
    } else if (file_starts_with(path, KUB_DTI_FILE_HEADER)) {
      char description[2048] = "";
      KubDtiData* d = read_dti_file(path.c_str(), description, sizeof description);
      if (!d) {
        error = "\"" + path + "\" was not read (the line above says why)";
        return false;
      }
      // The volume and the DTI data get separate owners here, while the DTI data goes on pointing
      // at the volume. The two must stay together, which moving the whole LoadedInput does.
      in.volume.reset(d->volume);
      in.dti.reset(d);
      if (!in.volume) {
        error = "\"" + path + "\" holds no volume";
        return false;
      }
      in.kind = "DTI file";
    } else if (file_starts_with(path, KUB_RAW_VOLUME_FILE_HEADER)) {
      float voxel_size = 0;
      int32_t result = 0;
      in.volume.reset(read_raw_volume_file(path.c_str(), &voxel_size, nullptr, 0, &result));
      if (!in.volume) {
        error = "\"" + path + "\" is not a complete raw volume file";
        return false;
      }
      KubDtiData* d = nullptr;
      // The DTI data is created around the volume just read and refers to it, so the volume stays
      // owned by in.volume and must not be replaced afterwards.
      if (!create_dti_data(in.volume.get(), &d)) {
        error = "failed to create DTI data";
        return false;
      }
      in.dti.reset(d);
      in.kind = "raw volume file";
    } else {
      error =
          "\"" + path + "\" is not a readable input (a DICOM directory, .nii, .nii.gz, DTI file or raw volume file)";
      return false;
    }
    // Applied after any kind of input and before the layout check, so a table from the file is
    // tested against the volume just like a setting that came with the data.
    if (!options.mpg_path.empty()) {
      if (!std::filesystem::exists(options.mpg_path, ec)) {
        error = "no such MPG file: \"" + options.mpg_path + "\"";
        return false;
      }
      if (read_mpg_file(in.dti.get(), options.mpg_path.c_str()) != 0) {
        error = "the MPG file \"" + options.mpg_path + "\" was refused; setting unchanged";
        return false;
      }
    }
    if (in.kind == "raw volume file" && options.mpg_path.empty() && in.dti->ready == 1) {
      // The file carries no gradients: say which table the channel layout was given.
      const int32_t so = in.dti->num_So_channels, dwi = in.dti->num_DTI_channels - so;
      in.notes += format("MPG setting: the built-in %d-direction table at b = %g for %d So + %d DWI channels "
                         "(a raw volume file carries no gradients; --mpg MPG_FILE gives the real ones)\n",
                         dwi, static_cast<double>(KUBdti_GetUniformBvalueOfDTI(in.dti.get())), so, dwi);
    }
    // NIfTI and DICOM inputs state their own voxel size along with an affine; overriding the size
    // alone would make the two disagree. The option is therefore an error for them and applies to
    // DTI and raw volume files.
    if (options.voxel_size > 0 && in.kind == "NIfTI") {
      error = "--voxel-size: the NIfTI header of \"" + path + "\" gives the voxel size";
      return false;
    }
    if (options.voxel_size > 0 && in.kind == "DICOM directory") {
      error = "--voxel-size: the DICOM files of \"" + path + "\" give the voxel size";
      return false;
    }
    // Must come before the geometry is built below, which takes its grid spacing from this field.
    // With the order reversed, --voxel-size 2 would change the DTI data but leave the old spacing
    // in the geometry.
    if (options.voxel_size > 0)
      in.dti->voxel_size = options.voxel_size;
    if (in.kind != "NIfTI" && in.kind != "DICOM directory")
      in.geometry = geometry_from_voxel_size(in.volume.get(), in.dti->voxel_size);
    // The volume has the last word on the size. After a header-only read there is none, and the
    // size reported by the NIfTI reader stays.
    if (in.volume)
      in.size = *in.volume->matrix_size;
    // Has to return before the layout check, which treats a missing volume as an error.
    if (!in.volume) { // the header alone: the reader made every channel a 16-bit grey DTI channel
      input = std::move(in);
      return true;
    }
    if (!check_dti_layout(in.dti.get(), error)) {
      error = "\"" + path + "\": " + error;
      return false;
    }
    input = std::move(in);
    // The assignment above is the only write to the caller's object. Running out of memory is
    // turned into an ordinary error here; other exceptions travel on to run_ryx_batch.
    return true;
  } catch (const std::bad_alloc&) {
    error = "out of memory";
    return false;
  }
}

// To be called by commands that cannot work without gradients. A reason recorded by the reader is
// preferred, as it names the actual cause; the general text with the hint at --mpg is used when
// there is none.
bool check_input_ready(const LoadedInput& in, const std::string& path, std::string& error) {
  if (in.dti && in.dti->ready == 1)
    return true;
  if (!in.not_ready_reason.empty())
    error = "\"" + path + "\": " + in.not_ready_reason;
  else
    error = "MPG setting is NOT ready for \"" + path + "\" (give --mpg MPG_FILE)";
  return false;
}

// Reads a mask image as one byte per voxel, 1 inside and 0 outside, for a grid of the same size.
// mask is replaced only on success. An image that selects nothing is an error, so callers can rely
// on at least one voxel being set.
bool read_mask(const std::string& path, const NiftiGeometry& grid, std::vector<uint8_t>& mask, std::string& error) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    error = "no such mask: \"" + path + "\"";
    return false;
  }
  if (!is_nifti_name(path)) {
    error = "the mask \"" + path + "\" must be a .nii or .nii.gz image";
    return false;
  }
  NiftiImage image;
  if (!read_nifti_image(path, image, error))
    return false;
  const int32_t* s = image.geometry.size;
  // dims[0] is the number of dimensions in use, so dims[4] is looked at only when there is a
  // fourth. A 128x128x60x1 mask passes, while 128x128x60x2 is refused because it would be unclear
  // which volume to use.
  if (s[0] != grid.size[0] || s[1] != grid.size[1] || s[2] != grid.size[2] || (image.dims[0] > 3 && image.dims[4] > 1)) {
    // The inner format returns a temporary string whose c_str is passed on. It lives until the end
    // of the full expression, so the pointer is valid during the outer call; it could not be
    // stored and used in a later statement.
    error = format("the mask \"%s\" is %dx%dx%d%s; the data grid is %dx%dx%d",
                   path.c_str(),
                   s[0],
                   s[1],
                   s[2],
                   image.dims[0] > 3 && image.dims[4] > 1 ? format("x%d", image.dims[4]).c_str() : "",
                   grid.size[0],
                   grid.size[1],
                   grid.size[2]);
    return false;
  }
  std::vector<uint8_t> m(image.voxels.size());
  size_t inside = 0;
  for (size_t i = 0; i < m.size(); ++i) {
    // Any value above zero is inside, so 0.5 and label 7 both give 1. Zero, negative values and
    // NaN give 0.
    m[i] = image.voxels[i] > 0.0f ? 1 : 0;
    inside += m[i];
  }
  if (inside == 0) {
    error = "the mask \"" + path + "\" selects no voxel";
    return false;
  }
  mask = std::move(m);
  return true;
}

// Verifies that a ready MPG setting fits the volume, so that later code may index channels 0 to
// num_DTI_channels - 1 and read them as int16. command_convert depends on this for its copy.
bool check_dti_layout(const KubDtiData* dti, std::string& error) {
  if (!dti || !dti->volume || !dti->volume->matrix_size) {
    error = "no volume";
    return false;
  }
  // Without a ready setting the channel counts mean nothing yet, so there is nothing to compare.
  // Returning true lets such an input be described or converted to .dti or .raw.
  if (dti->ready != 1)
    return true;
  const int32_t c = dti->volume->matrix_size->c;
  const int32_t n = dti->num_DTI_channels, so = dti->num_So_channels;
  // Needs at least one b=0 channel and enough diffusion-weighted ones. A setting may use fewer
  // channels than the volume has, but not more: 14 channels on a volume with 13 are refused. This
  // must precede the loop below, which indexes the volume's unit array up to n.
  if (so < 1 || n - so < KUB_DTI_MIN_DWI || n > c || n > KUB_DTI_MAX_CHANNELS) {
    error = format("the MPG setting (%d channels, %d b=0) does not fit the volume's %d channels", n, so, c);
    return false;
  }
  for (int32_t ch = 0; ch < n; ++ch)
    if (dti->volume->voxel_unit[ch] != KUB_VOXEL_UNIT_SINT16) {
      error = format("DTI channel %d is not signed 16-bit (unit %d)", ch + 1, dti->volume->voxel_unit[ch]);
      return false;
    }
  return true;
}

// Runs one command and returns the process exit code. The first word is the command; the rest is
// parsed the same way for all of them. Both streams are passed in, so the function can be run
// without touching the process's own output.
int run_ryx_batch(const std::vector<std::string>& all, std::ostream& out, std::ostream& err) {
  try {
    // Asking for help prints to out and returns 0. An empty command line gets the same text, but
    // on err and with the usage exit code, so a script that passes nothing does not see success.
    if (all.empty() || all[0] == "--help" || all[0] == "-h" || all[0] == "help") {
      (all.empty() ? err : out) << usage_text;
      return all.empty() ? exit_usage : 0;
    }
    Args args;
    std::string error;
    if (!parse_args(all, 1, args, error))
      return usage_error(err, error);
    // The order of these two matters at the end: objects are destroyed in reverse, so the user
    // callbacks are withdrawn while the console route still exists. Both last until the command
    // has returned.
    ConsoleRoute console(err, args.has("--quiet"), args.has("--verbose"));
    UserRoute user;
    const std::string& cmd = all[0];
    if (cmd == "info")
      return command_info(args, out, err);
    if (cmd == "convert")
      return command_convert(args, out, err);
    if (cmd == "maps")
      return command_maps(args, out, err);
    // replay is assembled here and has no command function of its own. The data comes from --data
    // because the one positional is the script.
    if (cmd == "replay") {
      ReplayRequest request;
      if (args.positional.size() != 1 || !args.has("--data"))
        return usage_error(err, "replay takes a script and --data IN");
      request.script = args.positional[0];
      request.data = args.value("--data");
      request.out_dir = args.value("--out");
      request.threads = thread_count(args, error);
      if (request.threads == 0)
        return usage_error(err, error);
      if (!options_to_input(args, request.input, error))
        return usage_error(err, error);
      return run_replay_command(request, out, err);
    }
    // The same command name has two paths: without --study the settings come from the command
    // line, with it the request goes to the study code below.
    if (cmd == "track" && !args.has("--study"))
      return command_track(args, out, err);
    if (cmd == "track" || cmd == "stats" || cmd == "session") {
      // The check concerns track alone. Refusing the options tells the user that they would have
      // no effect, as the study path does not read them.
      if (cmd == "track")
        for (const char* o : track_setting_options)
          if (args.has(o))
            return usage_error(err, std::string(o) + " cannot be combined with --study (the study file holds the "
                                                     "settings); give one or the other");
      BatchRequest request;
      request.command = cmd;
      request.positional = args.positional;
      request.study_path = args.value("--study");
      request.out_path = args.value("--out");
      request.csv = args.has("--csv");
      request.analyze = args.has("--analyze");
      if (args.has("--box")) {
        const auto& v = args.options.at("--box");
        // Indexing up to 5 is in range because parse_args accepts --box only with exactly six
        // values. The order is the origin in x, y, z followed by the size in x, y, z.
        for (size_t i = 0; i < 6; ++i) {
          double d = 0;
          if (!parse_number(v[i], d))
            return usage_error(err, "--box needs six numbers: OX OY OZ SX SY SZ");
          request.box[i] = static_cast<float>(d);
        }
        request.has_box = true;
      }
      request.threads = thread_count(args, error);
      if (request.threads == 0)
        return usage_error(err, error);
      if (!options_to_input(args, request.input, error))
        return usage_error(err, error);
      return run_study_command(request, out, err);
    }
    // The name is checked only after the options were parsed, so a wrong option is reported before
    // an unknown command.
    return usage_error(err, "unknown command " + cmd);
  } catch (const std::exception& e) {
    err << "Err: " << e.what() << "\n";
    return exit_failure;
  }
}

int run_ryx_batch(int argc, char** argv, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args;
  // Starts at 1 because argv[0] is the program name; the other overload expects the command itself
  // at index 0.
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);
  return run_ryx_batch(args, out, err);
}

} // namespace kub::cli
