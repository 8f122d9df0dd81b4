// The BIDS App levels: discovery of the DWI runs, one participant run per DWI run, and the group
// gathering of the runs' figures and profiles.

#include "cohort/bids.h"

#include "base/atomic_file.h"
#include "cli/batch_commands.h"
#include "cohort/profile.h"
#include "cohort/qc.h"
#include "cohort/tensor_maps.h"
#include "formats/nifti_io.h"
#include "formats/track_formats.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace kub::cohort {
namespace fs = std::filesystem;
using cli::json_string;
namespace {

constexpr const char* ryx_version = "0.1.0";

// The format attribute lets the compiler check each call's arguments against its format string. It
// sits on a separate declaration because a trailing attribute is not accepted on a function
// definition.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // vsnprintf cuts the text at 4095 characters plus the terminator and never writes past the
  // buffer, so this helper suits short fragments such as the one line of model parameters in
  // sidecar_json, not whole documents.
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

std::string in_quotes(const fs::path& p) { return "\"" + p.string() + "\""; }

// The size test comes first because the subtraction is unsigned: for a name shorter than the tail
// it would wrap to a huge offset and compare would throw.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Sorted names of the entries of dir that are directories starting with prefix.
std::vector<std::string> folders(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that is missing or cannot be read sets ec and ends the loop at once, so callers get
  // an empty list instead of an exception and decide for themselves whether that is a problem.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && it->path().filename().string().rfind(prefix, 0) == 0)
      out.push_back(it->path().filename().string());
  // Directory iteration has no defined order; sorting keeps the order of runs, messages and table
  // rows the same from one call to the next.
  std::sort(out.begin(), out.end());
  return out;
}

// Sorted names of the regular files in dir whose name ends in tail, empty when dir does not exist.
// The tail must match to the last character, so "_dwi.nii" does not pick up "x_dwi.nii.gz".
std::vector<std::string> files_ending(const fs::path& dir, const std::string& tail) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && ends_with(it->path().filename().string(), tail))
      out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool write_text(const fs::path& path, const std::string& text, std::string& error) {
  std::error_code ec;
  // The result of making the folder is not looked at here: if it failed, the write below fails too
  // and gives the one message the caller sees. error is set only on failure.
  fs::create_directories(path.parent_path(), ec);
  if (write_file_atomically(path.c_str(), text.data(), text.size()) != 0) {
    error = "cannot write " + in_quotes(path);
    return false;
  }
  return true;
}

// The inherited sidecar of a run: beside it, else at the dataset's top level under the run's name
// without its subject and session entities (BIDS inheritance), else "dwi<ext>" at the top.
std::string
find_sidecar(const fs::path& root, const fs::path& dwi_dir, const std::string& stem, const std::string& ext) {
  std::error_code ec;
  const fs::path beside = dwi_dir / (stem + "_dwi" + ext);
  if (fs::is_regular_file(beside, ec))
    return beside.string();
  std::string rest;
  // For the stem "sub-01_ses-2_dir-AP" the loop drops the first two parts and leaves rest as
  // "dir-AP_", so the top level is searched for "dir-AP_dwi.bval" and then "dwi.bval". With no
  // other entities rest stays empty and both candidates are the same path.
  std::istringstream parts(stem);
  for (std::string e; std::getline(parts, e, '_');)
    if (e.rfind("sub-", 0) != 0 && e.rfind("ses-", 0) != 0)
      rest += e + "_";
  for (const fs::path& p : {root / (rest + "dwi" + ext), root / ("dwi" + ext)})
    if (fs::is_regular_file(p, ec))
      return p.string();
  // An empty string means that no sidecar was found; find_dwi_runs turns it into a problem
  // message.
  return std::string();
}

// A file every participant job writes with the same text (the derivative's dataset description):
// writers take turns under a lock on the folder, and one that finds the text there leaves the file alone.
// Without the lock (a file system that has none) each writes in turn of its own.
bool write_shared_text(const fs::path& path, const std::string& text, std::string& error) {
  // The lock is taken on the folder's descriptor, so it works before the file exists. LOCK_EX
  // blocks until the job holding it is done.
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool locked = dir >= 0 && ::flock(dir, LOCK_EX) == 0;
  // The comparison has to happen under the lock, otherwise two jobs could both see the old text
  // and both write. A file that does not exist yet reads as empty, differs from the text and so
  // gets written.
  std::ifstream in(path, std::ios::binary);
  const std::string there((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const bool ok = there == text || write_text(path, text, error);
  if (locked)
    ::flock(dir, LOCK_UN);
  if (dir >= 0)
    ::close(dir);
  return ok;
}

// ---- participant ----

struct MapFile {
  const char* param;
  const char* description;
  const char* units;
  int32_t volumes;
  const float* data;
};

// threshold: the b=0 threshold of the mask in the input file's signal units.
std::string sidecar_json(const MapFile& m, const BidsRun& run, const std::string& bids_dir, double threshold) {
  std::string j = "{\n";
  j += "  \"Description\": " + json_string(m.description) + ",\n";
  j += "  \"Units\": " + json_string(m.units) + ",\n";
  j += "  \"Model\": {\n";
  j += "    \"Description\": \"Diffusion tensor, ordinary least squares on the logarithm of the signal\",\n";
  j += "    \"URL\": \"https://doi.org/10.1016/S0006-3495(94)80775-1\",\n";
  j += "    \"Parameters\": {\"FitMethod\": \"ols\", \"Outputs\": [\"fa\", \"md\", \"ad\", \"rd\", \"s0\", "
       "\"diffusivity\"], ";
  // The only numeric field goes through format for its six significant digits; the remaining
  // strings are joined directly, with the ones that vary passing through json_string for escaping.
  j += format("\"B0Threshold\": %.6g, \"MaskRule\": \"first b=0 volume above B0Threshold\"}\n", threshold);
  j += "  },\n";
  // Six volumes mark the full tensor, and the component names follow the order in which the
  // volumes are stored. Every other map is described as a scalar.
  if (m.volumes == 6)
    j += "  \"OrientationEncoding\": {\"Type\": \"tensor\", \"Reference\": \"ijk\", \"TensorRank\": 2, "
         "\"EncodingAxis\": 3, \"Components\": [\"D11\", \"D12\", \"D13\", \"D22\", \"D23\", \"D33\"]},\n";
  else
    j += "  \"OrientationEncoding\": {\"Type\": \"scalar\"},\n";
  std::error_code ec;
  // The source is named relative to the dataset, for example
  // "bids:raw:sub-01/dwi/sub-01_dwi.nii.gz", where "raw" is the link that dataset_description
  // defines under DatasetLinks. If no relative path can be formed, the run's path is used as it
  // was given.
  const std::string rel = fs::relative(run.dwi, bids_dir, ec).generic_string();
  j += "  \"Sources\": [" + json_string("bids:raw:" + (ec || rel.empty() ? run.dwi : rel)) + "]\n";
  j += "}\n";
  return j;
}

// The text depends only on the request's dataset folder and constants, with no time or run name in
// it. Jobs for different participants therefore produce identical text, which is what lets
// write_shared_text skip the write.
std::string dataset_description(const BidsRequest& rq) {
  std::error_code ec;
  const fs::path raw = fs::absolute(rq.bids_dir, ec);
  std::string j = "{\n";
  j += "  \"Name\": \"Ryx diffusion tensor maps\",\n";
  j += "  \"BIDSVersion\": \"1.9.0\",\n";
  j += "  \"DatasetType\": \"derivative\",\n";
  j +=
      "  \"GeneratedBy\": [\n    {\n      \"Name\": \"Ryx\",\n      \"Version\": " + json_string(ryx_version) +
      ",\n      \"Description\": \"ryx-batch bids: tensor maps, tracking, along-tract profiles and QC\"\n    }\n  ],\n";
  j += "  \"DatasetLinks\": {\"raw\": " + json_string("file://" + raw.lexically_normal().string()) + "}\n";
  j += "}\n";
  return j;
}

// The first line of a command's error text, without its "Err: ".
std::string first_line(const std::string& text) {
  // Without a newline find returns npos and substr keeps the whole text. Since failed in
  // participant_run puts its own "Err: " in front, a prefix left here would show up twice.
  std::string l = text.substr(0, text.find('\n'));
  if (l.rfind("Err: ", 0) == 0)
    l = l.substr(5);
  return l.empty() ? "no reason given" : l;
}

// ok becomes true only at the very end of participant_run. On a failure the report may be partly
// filled, and participant_level drops it.
struct RunResult {
  bool ok = false;
  QcRunReport report;
};

// Takes one run from reading to its summary line. The steps build on each other: maps need a
// checked layout and a usable gradient table, the QC figures and the profiles need the maps, and
// the QC table comes last because tracking adds the line count and mean length to the figures.
RunResult participant_run(const BidsRequest& rq, const BidsRun& run, std::ostream& out, std::ostream& err) {
  RunResult result;
  // Every early return goes through this lambda, which prints the message and hands back a result
  // whose ok is still false, so a bad run ends alone and the next one still starts.
  auto failed = [&](const std::string& message) {
    err << "Err: " << message << "\n";
    return result;
  };
  cli::NiftiDwiOptions options;
  options.bval_path = run.bval;
  options.bvec_path = run.bvec;
  options.threads = rq.threads;
  options.native_grid = true; // maps on the acquired grid, anisotropic voxels included
  cli::NiftiDwi dwi;
  std::string error;
  // Messages name the run's file once.
  auto named = [&](const std::string& e) {
    // Errors from the reader may already contain the path; only those that do not get it put in
    // front.
    return e.find(run.dwi) != std::string::npos ? e : in_quotes(run.dwi) + ": " + e;
  };
  if (!cli::read_nifti_dwi(run.dwi, options, dwi, error))
    return failed(named(error));
  if (!cli::check_dti_layout(dwi.dti.get(), error))
    return failed(named(error));
  // A readable image can still come with a table that yields no diffusion scheme. Stopping here
  // keeps the tensor fit from running on it, and the message names both sidecars, which may be
  // inherited ones from the dataset's top level.
  if (dwi.dti->ready != 1)
    return failed(in_quotes(run.dwi) + ": the gradient table in " + in_quotes(run.bval) + " / " + in_quotes(run.bvec) +
                  " gives no usable diffusion scheme" +
                  (dwi.not_ready_reason.empty() ? std::string() : " (" + dwi.not_ready_reason + ")"));
  TensorMaps maps;
  if (!compute_tensor_maps(dwi.dti.get(), -1, rq.threads, maps, error))
    return failed(named(error));

  const fs::path dir = run.out_dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir, ec))
    return failed("cannot make the output folder " + in_quotes(dir));
  const size_t n = maps.voxels();
  std::vector<float> s0(n);
  // The loaded signal carries the factor grey_scale. Dividing by it brings the b=0 map back to the
  // input file's units: with a factor of 10, a stored 5000 is written as 500. A factor of zero or
  // less counts as 1, which also avoids a division by zero. The threshold in the sidecars is
  // divided by the same value.
  const float scale = dwi.grey_scale > 0 ? dwi.grey_scale : 1.0f;
  for (size_t i = 0; i < n; ++i)
    s0[i] = maps.s0[i] / scale;
  // The first column becomes the "param-" part of the file names. The images below are built in
  // this order, and the sidecar loop pairs images[k] with files[k], so the two lists must stay in
  // step.
  const MapFile files[] = {
      {"fa", "Fractional anisotropy", "1", 1, maps.fa.data()},
      {"md", "Mean diffusivity", "mm^2/s", 1, maps.md.data()},
      {"ad", "Axial diffusivity (largest eigenvalue)", "mm^2/s", 1, maps.ad.data()},
      {"rd", "Radial diffusivity (mean of the two smaller eigenvalues)", "mm^2/s", 1, maps.rd.data()},
      {"s0", "Mean b=0 signal", "arbitrary", 1, s0.data()},
      {"diffusivity", "Diffusion tensor D11 D12 D13 D22 D23 D33", "mm^2/s", 6, maps.tensor.data()},
  };
  const std::string base = run.stem + "_space-dwi_model-tensor";
  const fs::path subject_dir = fs::path(rq.out_dir) / ("sub-" + run.participant);
  // Paths in the report are relative to the output folder, where the subject pages lie, so the
  // links keep working when the whole folder is moved.
  auto rel = [&](const fs::path& p) { return fs::relative(p, rq.out_dir, ec).generic_string(); };
  std::vector<cli::NiftiOutputFile> images;
  for (const MapFile& m : files) {
    cli::NiftiOutputFile f;
    f.path = (dir / (base + "_param-" + m.param + "_dwimap.nii.gz")).string();
    f.output.geometry = dwi.geometry;
    f.output.volumes = m.volumes;
    f.output.type = cli::NiftiType::float32;
    f.output.data = m.data;
    f.output.description = std::string("Ryx tensor ") + m.param;
    f.output.intent_code = m.volumes == 6 ? 1005 : 0; // NIFTI_INTENT_SYMMATRIX
    images.push_back(std::move(f));
  }
  // All six images go out in one call, and their sidecars and report entries follow only once it
  // has succeeded.
  if (cli::write_nifti_images(images, rq.threads, error) != 0)
    return failed(error);
  for (size_t k = 0; k < images.size(); ++k) {
    const MapFile& m = files[k];
    const fs::path path = images[k].path;
    const fs::path json = dir / (base + "_param-" + m.param + "_dwimap.json");
    if (!write_text(json, sidecar_json(m, run, rq.bids_dir, maps.threshold / scale), error))
      return failed(error);
    result.report.outputs.push_back({std::string("param-") + m.param + " map", rel(path)});
  }

  QcFigures figures = compute_qc(dwi.dti.get(), maps, dwi.geometry.voxel_mm, rq.threads);
  // The figures folder belongs to the subject, not to the session. File names stay apart because
  // the stem carries the session entity. group_level rebuilds this same path from the run name, so
  // a change here must be made there too.
  const fs::path mosaic = subject_dir / "figures" / (run.stem + "_desc-fa_mosaic.png");
  fs::create_directories(mosaic.parent_path(), ec);
  if (write_png(mosaic.string(), qc_mosaic(maps, dwi.geometry.voxel_mm), error) != 0)
    return failed(error);

  if (rq.track) {
    // The request's options are copied, then the input, sidecars, output path and thread count are
    // replaced for this run. The caller's settings stay untouched for the next run.
    cli::TrackOptions o = rq.track_options;
    o.input = run.dwi;
    o.read.nifti.bval_path = run.bval;
    o.read.nifti.bvec_path = run.bvec;
    o.read.nifti.threads = rq.threads;
    const fs::path trx = dir / (base + "_tractogram.trx");
    o.out_path = trx.string();
    o.threads = rq.threads;
    o.quiet = true;
    // Tracking writes into its own streams: the summary is dropped, a failure is cut down to its
    // first line, and on success whatever it reported is passed on to err.
    std::ostringstream summary, track_err;
    cli::TrackResult tracked;
    if (cli::run_track(o, summary, track_err, &tracked) != 0)
      return failed(named("tracking failed: " + first_line(track_err.str())));
    err << track_err.str(); // warnings of the tracking
    // The tractogram is read back from the file just written, so the count, the lengths and the
    // profiles describe what is on disk.
    cli::TrackFile lines_mm;
    if (!cli::read_track_file(trx.string(), lines_mm, error))
      return failed(error);
    result.report.outputs.push_back({"tractogram", rel(trx)});
    figures.lines = static_cast<int32_t>(lines_mm.lines.size());
    double total = 0;
    for (const auto& l : lines_mm.lines)
      total += cli::track_line_length(l);
    // The mean is 0 when tracking gave no lines, which avoids dividing by zero; three lines with a
    // total of 120 mm give 40 mm.
    figures.mean_length_mm = lines_mm.lines.empty() ? 0.0 : total / static_cast<double>(lines_mm.lines.size());
    // The lines are converted to voxel coordinates because the maps are sampled on the voxel grid.
    // The frame is computed once and serves both maps, so the nodes of the FA and MD profiles
    // correspond.
    const ProfileFrame frame = profile_frame(lines_to_voxels(lines_mm.lines, dwi.geometry), rq.nodes, rq.threads);
    std::vector<ScalarMap> scalars(2);
    for (ScalarMap& m : scalars)
      std::copy(maps.size, maps.size + 3, m.size);
    scalars[0].values = maps.fa.data();
    scalars[1].values = maps.md.data();
    const std::vector<Profile> profiles = profile_on(frame, scalars, rq.threads);
    // The names pair by index with scalars and profiles: 0 is FA and 1 is MD.
    const char* const params[2] = {"fa", "md"};
    for (size_t j = 0; j < 2; ++j) {
      const fs::path tsv = dir / (base + "_param-" + params[j] + "_profile.tsv");
      if (!write_text(tsv, profile_tsv(profiles[j], dwi.geometry), error))
        return failed(error);
      result.report.outputs.push_back({std::string("param-") + params[j] + " profile", rel(tsv)});
      result.report.profiles.push_back({params[j], profiles[j]});
    }
  }
  // This table is how group_level recognizes a run, so it is written after the other files of the
  // run. It holds exactly one header line and one row, and the reader there insists on two lines.
  const fs::path qc = dir / (run.stem + "_qc.tsv");
  if (!write_text(
          qc, qc_tsv_header() + "\n" + qc_tsv_row(run.participant, run.session, run.stem, figures) + "\n", error))
    return failed(error);
  result.report.outputs.push_back({"QC figures", rel(qc)});
  result.report.run = run.stem;
  result.report.mosaic_href = rel(mosaic);
  result.report.figures = figures;
  result.ok = true;
  out << run.stem << ": FA " << qc_number(figures.fa_mean) << ", b=0 SNR " << qc_number(figures.snr_b0)
      << ", gradient table "
      << (figures.flip_flagged ? std::string("suspicious (flip ") + kub_flip_names[figures.best_flip] + " fits better)"
                               : std::string("ok"));
  // A negative line count stands for a run without tracking, whereas 0 means that tracking ran and
  // found nothing; only the second is printed.
  if (figures.lines >= 0)
    out << ", " << figures.lines << " lines";
  out << " -> " << dir.string() << "\n";
  return result;
}

int participant_level(const BidsRequest& rq, std::ostream& out, std::ostream& err) {
  std::vector<std::string> problems;
  const std::vector<BidsRun> runs = find_dwi_runs(rq, problems);
  // Discovery problems are reported but do not stop the runs that were found. They do count as
  // failures, so one run without its b-values gives exit code 1 even if all the others succeed.
  for (const std::string& p : problems)
    err << "Err: " << p << "\n";
  std::error_code ec;
  fs::create_directories(rq.out_dir, ec);
  std::string error;
  if (!fs::is_directory(rq.out_dir, ec))
    return err << "Err: cannot make the output folder " << in_quotes(rq.out_dir) << "\n", 1;
  if (!write_shared_text(fs::path(rq.out_dir) / "dataset_description.json", dataset_description(rq), error))
    return err << "Err: " << error << "\n", 1;
  int failures = static_cast<int>(problems.size());
  // Reports are gathered per participant and the pages written after the loop, since a subject
  // with several sessions or runs has a single page. A participant whose runs all failed gets no
  // entry and no page is written.
  std::map<std::string, std::vector<QcRunReport>> pages;
  for (const BidsRun& run : runs) {
    RunResult r = participant_run(rq, run, out, err);
    if (r.ok)
      pages[run.participant].push_back(std::move(r.report));
    else
      ++failures;
  }
  for (const auto& [participant, reports] : pages) {
    const fs::path page = fs::path(rq.out_dir) / ("sub-" + participant + ".html");
    if (!write_text(page, qc_subject_page("sub-" + participant, reports), error)) {
      err << "Err: " << error << "\n";
      ++failures;
    } else {
      out << "QC page: " << page.string() << "\n";
    }
  }
  // The general message appears only when discovery gave neither runs nor a more specific problem.
  if (runs.empty() && problems.empty()) {
    err << "Err: no DWI run found in " << in_quotes(rq.bids_dir) << "\n";
    return 1;
  }
  return failures ? 1 : 0;
}

// ---- group ----

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::string cell;
  std::istringstream in(line);
  while (std::getline(in, cell, '\t'))
    out.push_back(cell);
  // getline yields no cell after a final tab, so an empty last column would be lost: "a\t" gives
  // one cell from the loop and the second from here. This keeps cells lined up with the header
  // names.
  if (!line.empty() && line.back() == '\t')
    out.emplace_back();
  return out;
}

double to_number(const std::string& s) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // The whole cell must be a number. "n/a" and "12x" leave text unread and an empty cell reads
  // nothing, so all three become NaN.
  return end && *end == '\0' && !s.empty() ? v : NAN;
}

// A run's figures back from its TSV row.
QcFigures figures_from_row(const std::map<std::string, std::string>& row) {
  QcFigures f;
  auto num = [&](const char* key) {
    auto it = row.find(key);
    return it == row.end() ? NAN : to_number(it->second);
  };
  // The finite test comes before the cast because converting NaN to an integer is undefined. A
  // missing or unreadable count becomes 0.
  f.mask_voxels = static_cast<int64_t>(std::isfinite(num("mask_voxels")) ? num("mask_voxels") : 0);
  f.fa_mean = num("fa_mean");
  f.md_mean = num("md_mean");
  f.ad_mean = num("ad_mean");
  f.rd_mean = num("rd_mean");
  f.snr_b0 = num("snr_b0");
  f.negative_share = num("negative_eigenvalue_share");
  const char* keys[4] = {"coherence_none_mm", "coherence_x_mm", "coherence_y_mm", "coherence_z_mm"};
  for (size_t i = 0; i < 4; ++i)
    f.coherence[i] = num(keys[i]);
  auto check = row.find("gradient_check");
  if (check != row.end() && check->second.rfind("flip-", 0) == 0) {
    f.flip_flagged = true;
    // Turns a cell such as "flip-" plus a name back into its index by comparing with names 1 to 3.
    // Any other name still flags the run but leaves best_flip at its default.
    for (int i = 1; i < 4; ++i)
      if (check->second == std::string("flip-") + kub_flip_names[i])
        f.best_flip = i;
  }
  const double lines = num("lines");
  // A missing or non-numeric count becomes -1, the sign for a run without tracking, and so stays
  // distinct from a count of 0.
  f.lines = std::isfinite(lines) ? static_cast<int32_t>(lines) : -1;
  f.mean_length_mm = num("mean_length_mm");
  return f;
}

// Reads the non-empty lines of a text file, so a trailing blank line does not upset the caller's
// line count. Returns false only if the file cannot be opened; an empty file gives true and no
// lines.
bool read_lines(const fs::path& path, std::vector<std::string>& lines) {
  std::ifstream in(path);
  if (!in)
    return false;
  lines.clear();
  for (std::string l; std::getline(in, l);)
    if (!l.empty())
      lines.push_back(l);
  return true;
}

// Works from the files in the output folder alone and computes no maps. The raw dataset is
// consulted just to learn which subjects should be there, and may be absent.
int group_level(const BidsRequest& rq, std::ostream& out, std::ostream& err) {
  std::error_code ec;
  if (!fs::is_directory(rq.out_dir, ec))
    return err << "Err: no participant output at " << in_quotes(rq.out_dir) << " (run the participant level first)\n",
           1;
  std::set<std::string> wanted;
  for (const std::string& l : rq.labels)
    wanted.insert(l);
  std::vector<std::string> subjects;
  for (const std::string& s : folders(rq.out_dir, "sub-"))
    if (wanted.empty() || wanted.count(s.substr(4)))
      subjects.push_back(s);
  // Subjects of the dataset (or asked for) without output are named on the page.
  std::vector<std::string> missing;
  // With labels given, exactly those are expected; otherwise every subject folder of the dataset
  // is, provided the dataset can be reached. If it cannot, nothing is reported as missing.
  std::set<std::string> expected(wanted.begin(), wanted.end());
  if (expected.empty() && fs::is_directory(rq.bids_dir, ec))
    for (const std::string& s : folders(rq.bids_dir, "sub-"))
      expected.insert(s.substr(4));

  std::string qc_table = qc_tsv_header() + "\n";
  std::string profiles = "participant_id\tsession_id\trun\tparam\tnode\tmean\tsd\tlines\n";
  std::vector<QcGroupRow> rows;
  std::set<std::string> seen;
  int failures = 0;
  for (const std::string& sub : subjects) {
    std::vector<std::pair<std::string, fs::path>> dirs; // session, dwi folder
    const fs::path sdir = fs::path(rq.out_dir) / sub;
    for (const std::string& ses : folders(sdir, "ses-"))
      dirs.push_back({ses.substr(4), sdir / ses / "dwi"});
    // The folder without a session is looked at for every subject, alongside the session folders.
    // If it does not exist, files_ending returns nothing and it adds no rows.
    dirs.push_back({"", sdir / "dwi"});
    for (const auto& [session, dwi_dir] : dirs) {
      for (const std::string& name : files_ending(dwi_dir, "_qc.tsv")) {
        std::vector<std::string> lines;
        // The header must match exactly, because rows are copied into the group table as they
        // stand under the current header. A row with other columns would shift its values without
        // notice.
        if (!read_lines(dwi_dir / name, lines) || lines.size() != 2 || lines[0] != qc_tsv_header()) {
          err << "Err: " << in_quotes(dwi_dir / name) << " is not a QC table of this version; run its participant "
              << "level again\n";
          ++failures;
          continue;
        }
        qc_table += lines[1] + "\n";
        const std::vector<std::string> head = split_tabs(lines[0]), cells = split_tabs(lines[1]);
        std::map<std::string, std::string> row;
        // Cells are looked up by column name afterwards. If the row is shorter than the header,
        // the missing columns get no entry and read as NaN in figures_from_row.
        for (size_t i = 0; i < head.size() && i < cells.size(); ++i)
          row[head[i]] = cells[i];
        QcGroupRow g;
        g.participant = row["participant_id"];
        g.session = session;
        g.run = row["run"];
        g.page_href = sub + ".html";
        g.mosaic_href = sub + "/figures/" + g.run + "_desc-fa_mosaic.png";
        g.figures = figures_from_row(row);
        rows.push_back(g);
        // Entered only after a table has passed the check, so a subject whose tables were all
        // rejected is also listed as missing below.
        seen.insert(sub.substr(4));
        for (const std::string& p : files_ending(dwi_dir, "_profile.tsv")) {
          if (p.rfind(g.run + "_", 0) != 0)
            continue;
          const size_t at = p.find("_param-");
          // The 7 is the length of "_param-" and the 12 that of "_profile.tsv". In
          // "sub-01_space-dwi_model-tensor_param-fa_profile.tsv", 50 characters long, at is 29, so
          // 50 - 29 - 7 - 12 leaves the two characters "fa".
          const std::string param = at == std::string::npos ? "" : p.substr(at + 7, p.size() - at - 7 - 12);
          std::vector<std::string> plines;
          if (!read_lines(dwi_dir / p, plines) || plines.empty() || plines[0] != kub_profile_tsv_header) {
            err << "Err: " << in_quotes(dwi_dir / p) << " is not a profile table\n";
            ++failures;
            continue;
          }
          for (size_t i = 1; i < plines.size(); ++i) {
            const std::vector<std::string> c = split_tabs(plines[i]);
            if (c.size() < 4)
              continue;
            // Each node row gets the run's identity in front, which makes the table long: one line
            // per run, map and node. An empty session is written as "n/a", the BIDS mark for a
            // missing value.
            profiles += g.participant + "\t" + (session.empty() ? "n/a" : session) + "\t" + g.run + "\t" + param +
                        "\t" + c[0] + "\t" + c[1] + "\t" + c[2] + "\t" + c[3] + "\n";
          }
        }
      }
    }
  }
  for (const std::string& e : expected)
    if (!seen.count(e)) {
      missing.push_back("sub-" + e + ": no participant output under " + in_quotes(fs::path(rq.out_dir) / ("sub-" + e)));
      // A missing subject is only a warning and does not raise failures, so the group level can
      // succeed on a partly processed dataset.
      err << "Warning: " << missing.back() << "\n";
    }
  // Returning before the writes leaves group files from an earlier call as they are when there is
  // nothing to gather.
  if (rows.empty())
    return err << "Err: no participant output found in " << in_quotes(rq.out_dir) << "\n", 1;
  std::string error;
  const fs::path table = fs::path(rq.out_dir) / "group_qc.tsv";
  const fs::path prof = fs::path(rq.out_dir) / "group_profiles.tsv";
  const fs::path page = fs::path(rq.out_dir) / "group.html";
  if (!write_text(table, qc_table, error) || !write_text(prof, profiles, error) ||
      !write_text(page, qc_group_page(rows, missing), error))
    return err << "Err: " << error << "\n", 1;
  int flagged = 0;
  for (const QcGroupRow& r : rows)
    flagged += r.figures.flip_flagged;
  out << rows.size() << " runs of " << seen.size() << " subjects, " << flagged << " with a suspicious gradient table\n";
  out << "Group table: " << table.string() << "\nGroup profiles: " << prof.string() << "\nGroup page: " << page.string()
      << "\n";
  return failures ? 1 : 0;
}

} // namespace

// Finds the runs and resolves their sidecars without opening an image. Whatever is unusable goes
// into problems as a full sentence without "Err: ", and the runs returned have both sidecar paths
// filled in.
std::vector<BidsRun> find_dwi_runs(const BidsRequest& rq, std::vector<std::string>& problems) {
  std::vector<BidsRun> runs;
  std::error_code ec;
  const fs::path root = rq.bids_dir;
  if (!fs::is_directory(root, ec)) {
    problems.push_back("no BIDS dataset at " + in_quotes(root));
    return runs;
  }
  std::vector<std::string> subjects;
  if (rq.labels.empty()) {
    subjects = folders(root, "sub-");
    if (subjects.empty())
      problems.push_back("no subject folder (sub-*) in " + in_quotes(root));
  } else {
    for (const std::string& label : rq.labels) {
      const fs::path p = root / ("sub-" + label);
      if (fs::is_directory(p, ec))
        subjects.push_back("sub-" + label);
      else
        problems.push_back("participant label \"" + label + "\": no subject folder " + in_quotes(p));
    }
  }
  for (const std::string& sub : subjects) {
    std::vector<std::pair<std::string, fs::path>> dirs;
    for (const std::string& ses : folders(root / sub, "ses-"))
      dirs.push_back({ses.substr(4), root / sub / ses / "dwi"});
    // Once a subject has session folders, a dwi folder directly under the subject is not searched.
    if (dirs.empty())
      dirs.push_back({"", root / sub / "dwi"});
    size_t found = 0;
    for (const auto& [session, dwi_dir] : dirs) {
      std::vector<std::string> names = files_ending(dwi_dir, "_dwi.nii.gz");
      for (const std::string& n : files_ending(dwi_dir, "_dwi.nii"))
        names.push_back(n);
      for (const std::string& name : names) {
        // Counted before the sidecars are checked, so an image that lacks its b-values is reported
        // for that alone and not also as a subject without runs.
        ++found;
        BidsRun r;
        r.participant = sub.substr(4);
        r.session = session;
        // Cuts "_dwi.nii.gz" (11 characters) or "_dwi.nii" (8): "sub-01_dir-AP_dwi.nii.gz" gives
        // "sub-01_dir-AP". The stem names all outputs of the run and is the run column of the
        // tables.
        r.stem = name.substr(0, name.size() - (ends_with(name, ".gz") ? 11 : 8));
        r.dwi = (dwi_dir / name).string();
        r.bval = find_sidecar(root, dwi_dir, r.stem, ".bval");
        r.bvec = find_sidecar(root, dwi_dir, r.stem, ".bvec");
        // The output mirrors the raw layout, sub-X/ses-Y/dwi or sub-X/dwi, which is where
        // group_level searches later.
        fs::path out = fs::path(rq.out_dir) / sub;
        if (!session.empty())
          out /= "ses-" + session;
        r.out_dir = (out / "dwi").string();
        bool ok = true;
        // Both sidecars are checked before the run is given up, so a run lacking both yields two
        // messages in one go.
        for (const auto& [path, ext] : {std::pair{r.bval, ".bval"}, std::pair{r.bvec, ".bvec"}})
          if (path.empty()) {
            problems.push_back(in_quotes(dwi_dir / (r.stem + "_dwi" + ext)) + " is missing (the " +
                               (std::string(ext) == ".bval" ? "b-values" : "gradient directions") + " of " +
                               in_quotes(r.dwi) + ")");
            ok = false;
          }
        if (ok)
          runs.push_back(r);
      }
    }
    if (found == 0) {
      std::string where;
      for (const auto& d : dirs)
        where += (where.empty() ? "" : ", ") + in_quotes(d.second);
      problems.push_back(sub + ": no DWI run (no *_dwi.nii or *_dwi.nii.gz in " + where + ")");
    }
  }
  return runs;
}

// Returns 0 when everything succeeded, 1 when any part of the work failed and 2 for an unknown
// level. Running out of memory is caught here for both levels and ends the call with a message and
// 1.
int run_bids(const BidsRequest& request, std::ostream& out, std::ostream& err) {
  try {
    if (request.level == "participant")
      return participant_level(request, out, err);
    if (request.level == "group")
      return group_level(request, out, err);
    err << "Err: the analysis level is \"participant\" or \"group\", not \"" << request.level << "\"\n";
    return 2;
  } catch (const std::bad_alloc&) {
    err << "Err: out of memory\n";
    return 1;
  }
}

} // namespace kub::cohort
