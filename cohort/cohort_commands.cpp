// Argument parsing and the console for the cohort commands.

#include "cohort/cohort_commands.h"

#include "base/atomic_file.h"
#include "cli/batch_console.h"
#include "cli/batch_track.h"
#include "cohort/bids.h"
#include "cohort/profile.h"
#include "formats/nifti_io.h"
#include "phantom/phantom.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

namespace kub::cohort {
namespace {

// Turns the words after ryx-batch into checked settings for one of three commands and runs it.
// run_cohort_command calls parse, which sorts the words into positional arguments and options by
// the table's value counts, then hands the resulting Args to one command function. Those functions
// check ranges through number and whole, and a bad argument goes to usage, which prints the text
// below and gives status 2. The bids command fills a BidsRequest for run_bids, while profile and
// phantom do their own reading, computing and writing and give 1 when that fails.
const char* const usage_text =
    "  bids BIDS_DIR OUT_DIR participant|group [--participant-label L ...] [--threads N] [--nodes N]\n"
    "       [--track [--seed-sphere X,Y,Z,R] [--seed-image MASK] [--include R] [--exclude R] ...]\n"
    "       (the tracking options of track; profiles of FA and MD along the lines, --nodes each)\n"
    "  profile LINES.{tck,trk,trx} MAP.nii[.gz] --out PROFILE.tsv [--nodes N]\n"
    "  phantom OUT_dwi.nii.gz [--size X Y Z] [--directions N] [--noise SIGMA] [--seed N] [--flip-axis x|y|z]\n";

// The engine's console as the cohort commands show it: errors and warnings always, the rest with
// --verbose, progress never.
cli::ConsoleStyle console_style(bool verbose) {
  cli::ConsoleStyle style;
  style.verbose = verbose;
  style.progress = false;
  style.read_noise = true;
  return style;
}

// Positional words keep their order. The multimap keeps each occurrence of a repeated option, so
// two --include regions both survive and equal_range walks them in the order given.
struct Args {
  std::vector<std::string> positional;
  std::multimap<std::string, std::vector<std::string>> options;
  bool has(const char* k) const { return options.count(k) != 0; }
  std::string value(const char* k) const {
    auto it = options.find(k);
    return it == options.end() || it->second.empty() ? std::string() : it->second.front();
  }
};

// Values each option takes; -1: every following word up to the next option.
const std::map<std::string, int>& option_table() {
  // One table serves all three commands, so parse takes an option of any of them. Command code
  // relies on the counts: command_phantom reads v[0] to v[2] of --size without asking for the
  // length.
  static const std::map<std::string, int> t = {{"--participant-label", -1},
                                               {"--threads", 1},
                                               {"--track", 0},
                                               {"--seed-sphere", 1},
                                               {"--seed-image", 1},
                                               {"--include", 1},
                                               {"--exclude", 1},
                                               {"--mask", 1},
                                               {"--fa-min", 1},
                                               {"--angle", 1},
                                               {"--step", 1},
                                               {"--max-length", 1},
                                               {"--seeds", 1},
                                               {"--seed-density", 1},
                                               {"--nodes", 1},
                                               {"--verbose", 0},
                                               {"--quiet", 0},
                                               {"--out", 1},
                                               {"--size", 3},
                                               {"--directions", 1},
                                               {"--noise", 1},
                                               {"--seed", 1},
                                               {"--flip-axis", 1}};
  return t;
}

bool parse(const std::vector<std::string>& in, Args& args, std::string& error) {
  for (size_t i = 1; i < in.size(); ++i) {
    // The BIDS Apps' own spelling of the label option is taken as well.
    const std::string& a = in[i] == "--participant_label" ? std::string("--participant-label") : in[i];
    if (a.size() <= 2 || a.compare(0, 2, "--") != 0) {
      args.positional.push_back(a);
      continue;
    }
    auto it = option_table().find(a);
    if (it == option_table().end()) {
      error = "unknown option " + a;
      return false;
    }
    std::vector<std::string> values;
    if (it->second < 0) {
      // Takes words up to the next one that starts with "--": --participant-label 01 02 --threads
      // 4 gives 01 and 02. Positional words right after the labels would be taken as labels too,
      // so they belong before this option or after another one.
      while (i + 1 < in.size() && in[i + 1].compare(0, 2, "--") != 0)
        values.push_back(in[++i]);
      if (values.empty()) {
        error = a + " needs at least one value";
        return false;
      }
    } else {
      // The last value sits at i + count, which must be a valid index: with 6 words and i = 5, a
      // one-value option fails as 5 + 1 >= 6. A count of 0 passes.
      if (i + static_cast<size_t>(it->second) >= in.size()) {
        error = a + " needs " + std::to_string(it->second) + " value" + (it->second > 1 ? "s" : "");
        return false;
      }
      for (int k = 0; k < it->second; ++k)
        values.push_back(in[++i]);
    }
    args.options.insert({a, values});
  }
  return true;
}

// Accepts a string only when strtod consumes it to the end: 1e3 passes, 12mm does not. The empty
// test is needed because there *end is already the terminator; isfinite turns away inf, nan and
// overflow. v is overwritten even on failure.
bool number(const std::string& s, double& v) {
  char* end = nullptr;
  v = std::strtod(s.c_str(), &end);
  return !s.empty() && end && *end == '\0' && std::isfinite(v);
}

// Goes through double, so 1e2 is taken as 100 and 2.5 is refused. lo and hi must lie within
// int32_t, as they are what makes the cast valid. On failure v keeps its earlier value.
bool whole(const std::string& s, double lo, double hi, int32_t& v) {
  double d = 0;
  if (!number(s, d) || d < lo || d > hi || d != std::floor(d))
    return false;
  v = static_cast<int32_t>(d);
  return true;
}

int usage(std::ostream& err, const std::string& message) {
  err << "Err: " << message << "\nusage:\n" << usage_text;
  return 2;
}

// The settings of ryx-batch track, read as that command reads them.
const char* const track_setting_options[] = {"--seed-image",
                                             "--seed-sphere",
                                             "--include",
                                             "--exclude",
                                             "--mask",
                                             "--fa-min",
                                             "--angle",
                                             "--step",
                                             "--max-length",
                                             "--seeds",
                                             "--seed-density"};

// Stops at the first bad option, with the message in error. Absent options leave the numeric
// limits of o as they came in, while mask_path and seed_density become empty and seed_count 0.
bool track_settings(const Args& args, cli::TrackOptions& o, std::string& error) {
  // Appends each occurrence of one option to a list. --seed-sphere and --seed-image share o.seeds,
  // so both kinds can be combined; spheres come first whatever the order on the command line.
  auto regions = [&](const char* name, bool sphere_only, std::vector<cli::TrackRegion>& into) {
    for (auto [it, end] = args.options.equal_range(name); it != end; ++it) {
      cli::TrackRegion r;
      if (!cli::parse_track_region(it->second.front(), sphere_only, r, error)) {
        error = std::string(name) + ": " + error;
        return false;
      }
      if (std::string(name) == "--seed-image" && r.is_sphere) {
        error = "--seed-image needs a mask image; a sphere is --seed-sphere X,Y,Z,R";
        return false;
      }
      into.push_back(r);
    }
    return true;
  };
  if (!regions("--seed-sphere", true, o.seeds) || !regions("--seed-image", false, o.seeds) ||
      !regions("--include", false, o.include) || !regions("--exclude", false, o.exclude))
    return false;
  o.mask_path = args.value("--mask");
  // An absent option returns true without touching value. Both ends of the range are allowed, so
  // --angle 180 passes.
  auto limit = [&](const char* name, double low, double high, float& value) {
    if (!args.has(name))
      return true;
    double v = 0;
    if (!number(args.value(name), v) || v < low || v > high) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "%s needs a number from %g to %g", name, low, high);
      error = buf;
      return false;
    }
    value = static_cast<float>(v);
    return true;
  };
  // Stays 0 without --seeds. The option itself starts at 1, so a seed_count of 0 means that no
  // count was given, which the test against --seed-density below relies on.
  float seeds = 0;
  if (!limit("--fa-min", 0, 1, o.fa_min) || !limit("--angle", 0, 180, o.angle) ||
      !limit("--step", 1e-3, 1e3, o.step_mm) || !limit("--max-length", 1e-3, 1e6, o.max_length_mm) ||
      !limit("--seeds", 1, 1e9, seeds))
    return false;
  if (seeds != std::floor(seeds)) {
    error = "--seeds needs a whole number";
    return false;
  }
  o.seed_count = static_cast<int32_t>(std::min(seeds, 2e9f));
  o.seed_density = args.value("--seed-density");
  if (!o.seed_density.empty() && o.seed_density != "normal" && o.seed_density != "high") {
    error = "--seed-density is normal or high";
    return false;
  }
  if (o.seed_count > 0 && !o.seed_density.empty()) {
    error = "--seeds and --seed-density: give one or the other";
    return false;
  }
  return true;
}

int command_bids(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.positional.size() != 3)
    return usage(err, "bids takes BIDS_DIR OUT_DIR and the level (participant or group)");
  BidsRequest rq;
  rq.bids_dir = args.positional[0];
  rq.out_dir = args.positional[1];
  rq.level = args.positional[2];
  if (rq.level != "participant" && rq.level != "group")
    return usage(err, "the analysis level is \"participant\" or \"group\", not \"" + rq.level + "\"");
  for (auto [it, end] = args.options.equal_range("--participant-label"); it != end; ++it)
    for (std::string l : it->second) {
      if (l.rfind("sub-", 0) == 0)
        l = l.substr(4);
      // Labels end up in directory names such as sub-01, so a slash or a dot name is refused. A
      // bare "sub-" is empty by now and is refused as well.
      if (l.empty() || l.find('/') != std::string::npos || l == "." || l == "..")
        return usage(err, "\"" + l + "\" is not a participant label");
      rq.labels.push_back(l);
    }
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  rq.threads = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  if (args.has("--threads") && !whole(args.value("--threads"), 1, 511, rq.threads))
    return usage(err, "--threads needs a whole number from 1 to 511");
  if (args.has("--nodes") && !whole(args.value("--nodes"), 2, 100000, rq.nodes))
    return usage(err, "--nodes needs a whole number from 2 to 100000");
  rq.track = args.has("--track");
  std::string error;
  if (!track_settings(args, rq.track_options, error))
    return usage(err, error);
  // A tracking setting without --track is an error instead of being ignored. --nodes is not in the
  // list, so it is accepted on its own.
  bool any_setting = false;
  for (const char* k : track_setting_options)
    any_setting = any_setting || args.has(k);
  if (any_setting && !rq.track)
    return usage(err, "the tracking options go with --track");
  cli::ConsoleRoute console(err, console_style(args.has("--verbose")));
  return run_bids(rq, out, err);
}

int command_profile(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.positional.size() != 2 || !args.has("--out"))
    return usage(err, "profile takes LINES and MAP and --out PROFILE.tsv");
  int32_t nodes = 100;
  if (args.has("--nodes") && !whole(args.value("--nodes"), 2, 100000, nodes))
    return usage(err, "--nodes needs a whole number from 2 to 100000");
  const std::string& lines_path = args.positional[0];
  const std::string& map_path = args.positional[1];
  std::string error;
  cli::TrackFile file;
  if (!cli::read_track_file(lines_path, file, error))
    return err << "Err: " << error << "\n", 1;
  cli::NiftiImage map;
  if (!cli::read_nifti_image(map_path, map, error))
    return err << "Err: " << error << "\n", 1;
  // In NIfTI dims[0] is the number of dimensions and dims[4] the number of volumes, so a 4D file
  // with a single volume gives no warning. The command goes on, with the values pointer below at
  // the first volume.
  if (map.dims[0] > 3 && map.dims[4] > 1)
    err << "Warning: \"" << map_path << "\" has " << map.dims[4] << " volumes; the first is profiled\n";
  ScalarMap scalar;
  for (int a = 0; a < 3; ++a)
    scalar.size[a] = std::max(1, map.dims[a + 1]);
  // Points into map.voxels without copying, so map must outlive every use of scalar.
  scalar.values = map.voxels.data();
  const std::vector<cli::TrackLine> lines = lines_to_voxels(file.lines, map.geometry);
  const Profile p = along_tract_profile(lines, scalar, nodes);
  if (p.lines == 0)
    return err << "Err: \"" << lines_path << "\" holds no line with a length\n", 1;
  const std::string text = profile_tsv(p, map.geometry);
  const std::string target = args.value("--out");
  if (write_file_atomically(target.c_str(), text.data(), text.size()) != 0)
    return err << "Err: cannot write \"" << target << "\"\n", 1;
  out << "Profile of " << p.lines << " lines at " << nodes << " nodes: " << target << "\n";
  return 0;
}

// Writes the image, then its gradient tables, then prints a seed sphere per bundle. truth, filled
// along with the volume, ties these together: the tables use its directions and the spheres its
// centrelines.
int command_phantom(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.positional.size() != 1 || !cli::is_nifti_name(args.positional[0]))
    return usage(err, "phantom takes one output name ending in .nii or .nii.gz");
  PhantomOptions o;
  o.x = 48, o.y = 48, o.z = 16;
  o.noise_sigma = 0.02f;
  if (args.has("--size")) {
    auto v = args.options.find("--size")->second;
    if (!whole(v[0], 8, 512, o.x) || !whole(v[1], 8, 512, o.y) || !whole(v[2], 8, 512, o.z))
      return usage(err, "--size needs three whole numbers from 8 to 512");
  }
  if (args.has("--directions") && !whole(args.value("--directions"), 6, 129, o.num_directions))
    return usage(err, "--directions needs a whole number from 6 to 129");
  double d = 0;
  if (args.has("--noise")) {
    if (!number(args.value("--noise"), d) || d < 0 || d > 1)
      return usage(err, "--noise needs a sigma from 0 to 1 (relative to the b=0 signal)");
    o.noise_sigma = static_cast<float>(d);
  }
  if (args.has("--seed")) {
    if (!number(args.value("--seed"), d) || d < 0 || d != std::floor(d))
      return usage(err, "--seed needs a whole number");
    o.seed = static_cast<uint64_t>(d);
  }
  // -1 stands for no flip and -2 for an unknown axis. The test below runs only when the option is
  // given, so it sees 0 to 2 or -2.
  int flip = -1;
  if (args.has("--flip-axis")) {
    const std::string a = args.value("--flip-axis");
    flip = a == "x" ? 0 : a == "y" ? 1 : a == "z" ? 2 : -2;
    if (flip < 0)
      return usage(err, "--flip-axis is x, y or z");
  }
  cli::ConsoleRoute console(err, console_style(false));
  PhantomTruth truth;
  RawVolumePtr volume(kub_make_phantom(o, &truth));
  if (!volume)
    return err << "Err: the phantom could not be made\n", 1;
  const KubIntSize4D& m = *volume->matrix_size;
  const size_t voxels = static_cast<size_t>(m.x) * m.y * m.z;
  std::vector<int16_t> data(voxels * static_cast<size_t>(m.c));
  // NIfTI stores whole volumes one after another, so channel c starts at voxels * c: the default
  // 48 x 48 x 16 has 36864 voxels, and volume 2 starts at 73728.
  for (int32_t c = 0; c < m.c; ++c)
    std::copy_n(kub_channel<int16_t>(volume.get(), c), voxels, data.data() + voxels * static_cast<size_t>(c));
  cli::NiftiOutput nii;
  nii.geometry.size[0] = m.x;
  nii.geometry.size[1] = m.y;
  nii.geometry.size[2] = m.z;
  for (int a = 0; a < 3; ++a) {
    nii.geometry.voxel_mm[a] = 2.0f;
    nii.geometry.affine[a][a] = 2.0;
  }
  // Puts world zero at voxel size / 2: with 48 voxels along x, voxel i lies at 2i - 48 mm, so
  // voxel 0 is at -48 and voxel 24 at 0. The seed spheres printed at the end repeat this formula
  // and must change with it.
  nii.geometry.affine[0][3] = -m.x;
  nii.geometry.affine[1][3] = -m.y;
  nii.geometry.affine[2][3] = -m.z;
  nii.geometry.affine[3][3] = 1.0;
  nii.geometry.has_affine = 1;
  nii.geometry.sform_code = nii.geometry.qform_code = 1;
  nii.volumes = m.c;
  nii.type = cli::NiftiType::int16;
  nii.data = data.data();
  nii.description = "Ryx phantom";
  const std::string path = args.positional[0];
  std::error_code ec;
  if (std::filesystem::path(path).has_parent_path())
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::string error;
  if (cli::write_nifti_image(path, nii, error) != 0)
    return err << "Err: " << error << "\n", 1;
  // FSL: voxel frame, x negated for this affine's positive determinant.
  std::string bval, rows[3];
  for (int32_t c = 0; c < m.c; ++c) {
    // Volume 0 has b = 0 and a zero direction, so volume c uses directions[c - 1].
    const KubVector3D g = c == 0 ? KubVector3D{0, 0, 0} : truth.directions[static_cast<size_t>(c - 1)];
    float v[3] = {-g.x, g.y, g.z};
    // Applied on top of the x negation above, so --flip-axis x writes +g.x. Only the table
    // changes; the voxel data stay as made.
    if (flip >= 0)
      v[flip] = -v[flip];
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%g", c ? " " : "", c == 0 ? 0.0 : static_cast<double>(o.b_value));
    bval += buf;
    for (int a = 0; a < 3; ++a) {
      // Negating a zero component gives -0.0, which would print as -0.0000000; the comparison
      // catches it and prints plain zero.
      std::snprintf(buf, sizeof buf, "%s%.7f", c ? " " : "", static_cast<double>(v[a] == 0.0f ? 0.0f : v[a]));
      rows[a] += buf;
    }
  }
  const std::string base = cli::nifti_base_name(path);
  const std::string bvec = rows[0] + "\n" + rows[1] + "\n" + rows[2] + "\n";
  bval += "\n";
  if (write_file_atomically((base + ".bval").c_str(), bval.data(), bval.size()) != 0 ||
      write_file_atomically((base + ".bvec").c_str(), bvec.data(), bvec.size()) != 0)
    return err << "Err: cannot write \"" << base << ".bval\" / .bvec\n", 1;
  out << "Wrote " << path << " (" << m.x << " x " << m.y << " x " << m.z << ", " << m.c << " volumes) and " << base
      << ".bval / .bvec" << (flip >= 0 ? std::string(" with the ") + "xyz"[flip] + " axis of the table mirrored" : "")
      << "\n";
  const char* names[4] = {"", "straight", "curved", "crossing"};
  for (const PhantomBundle& b : truth.bundles) {
    // Off the crossing for the straight bundles, the top of the arch for the curved one.
    const size_t at = b.label == KUB_PHANTOM_CURVED ? b.centreline.size() / 2 : b.centreline.size() * 3 / 10;
    // The index is a share of the point count: of 100 points, 50 for the curved bundle and 30 for
    // the others. The centreline needs at least one point.
    const KubVector3D& c = b.centreline[at];
    // Centreline and radius are in voxels: on the default grid c.x = 24 gives 2 * 24 - 48 = 0 mm,
    // and a radius of 3 gives 6 mm.
    char buf[200];
    // World mm through the affine written above (2 mm voxels, centred).
    std::snprintf(buf,
                  sizeof buf,
                  "Bundle %s: --seed-sphere %.1f,%.1f,%.1f,%.1f\n",
                  names[b.label & 3],
                  2.0 * c.x - m.x,
                  2.0 * c.y - m.y,
                  2.0 * c.z - m.z,
                  2.0 * b.radius);
    out << buf;
  }
  return 0;
}

} // namespace

// These names repeat those tested in run_cohort_command; a new command has to be added in both
// places.
bool is_cohort_command(const std::string& name) { return name == "bids" || name == "profile" || name == "phantom"; }

const char* cohort_usage() { return usage_text; }

// parse runs before the name is looked at, so a bad option is reported ahead of an unknown
// command. A std::exception from parsing or from a command ends as one Err line with status 1.
int run_cohort_command(const std::vector<std::string>& all, std::ostream& out, std::ostream& err) {
  try {
    Args args;
    std::string error;
    if (all.empty())
      return usage(err, "no command");
    if (!parse(all, args, error))
      return usage(err, error);
    if (all[0] == "bids")
      return command_bids(args, out, err);
    if (all[0] == "profile")
      return command_profile(args, out, err);
    if (all[0] == "phantom")
      return command_phantom(args, out, err);
    return usage(err, "unknown command " + all[0]);
  } catch (const std::exception& e) {
    err << "Err: " << e.what() << "\n";
    return 1;
  }
}

} // namespace kub::cohort
