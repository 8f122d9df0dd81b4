// track, stats and session: studies run headless on an application context of our own.

#include "cli/batch_analysis.h"
#include "cli/headless_app.h"

#include "formats/track_formats.h"
#include "base/atomic_file.h"
#include "formats/mpg_file.h"
#include "files/object_files.h"
#include "files/work_session.h"
#include "link/ipc.h"
#include "objects/app_context.h"
#include "objects/study_analysis.h"
#include "objects/study_object.h"
#include "base/console.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>

namespace kub::cli {
namespace {

// Runs the three study commands, writing results to out and messages to err, and turns each
// outcome into an exit status. run_study_command dispatches by name. track and stats go through
// prepare_study, which loads an input and reads one study file, while session reads a saved work
// session that brings its own data and list of studies. All of them work on the global app, so a
// HeadlessApp must exist before app is used and must outlive the studies. run_study does the
// computing; its text is read from the study's summary_string, and its lines come back as an owned
// buffer.
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

// Returns the failure status so that a caller can report and leave in one statement. prepare_study
// ignores the value, because it hands its status back through a reference.
int fail(std::ostream& err, const std::string& message) {
  err << "Err: " << message << "\n";
  return exit_failure;
}

// Sets the renderer's box VOI as the study analysis reads it (the batch tool has no renderer).
void set_box_voi(const float box[6]) {
  // Origin and size are allocated on first use and reused by later studies. If either is still
  // null after that, the function returns without writing any coordinates.
  KubIntBox3D& b = app->broadcast_info->box_voi;
  if (!b.origin)
    b.origin = KUB_NewIntVector3D(0, 0, 0);
  if (!b.size)
    b.size = KUB_NewIntSize3D(0, 0, 0);
  if (!b.origin || !b.size)
    return;
  // Saturated: 2^31 - 1 as a float is 2^31, which no int32 holds (the analysis clips the box to the volume).
  auto to_int = [](float f) {
    // NaN is tested first because clamp would pass it through and the cast would then be
    // undefined. Fractions are cut toward zero: 12.9 becomes 12, and 3e9 becomes 2147483647. The
    // clamp works in double because that type holds both limits exactly.
    return std::isnan(f) ? 0 : static_cast<int32_t>(std::clamp(static_cast<double>(f), -2147483648.0, 2147483647.0));
  };
  *b.origin = KubIntVector3D{to_int(box[0]), to_int(box[1]), to_int(box[2])};
  *b.size = KubIntSize3D{to_int(box[3]), to_int(box[4]), to_int(box[5])};
}

// A box-VOI region of a profile or statistics study uses its stored box (or the given one).
void box_voi_for_study(const STUDY_OBJECT* s, const float* given) {
  // Only these two study types are looked at; for the others r stays null and the shared box is
  // left alone.
  const RoiSelection* r = s->type == KUB_STUDY_DIFFUSION_PROFILE  ? &s->dp.region
                          : s->type == KUB_STUDY_VOXEL_STATISTICS ? &s->vs.region
                                                                  : nullptr;
  if (!r || r->selection_mode != KUB_SELECTION_BOX_VOI)
    return;
  // With neither a given box nor a complete stored one, the zeros go through, so the study gets an
  // empty box instead of one left in app by an earlier study.
  float box[6] = {0, 0, 0, 0, 0, 0};
  if (given) {
    std::memcpy(box, given, sizeof box);
  } else if (r->box && r->box->origin && r->box->size) {
    box[0] = r->box->origin->x;
    box[1] = r->box->origin->y;
    box[2] = r->box->origin->z;
    box[3] = r->box->size->x;
    box[4] = r->box->size->y;
    box[5] = r->box->size->z;
  }
  set_box_voi(box);
}

// Tracking or modeling of study s through the study analysis, keeping the marked result for the
// caller. nullptr when the engine gave none.
FibeTrakBufferPtr run_fiber_study(STUDY_OBJECT* s, int32_t threads) {
  StudyRun run = run_study(s, app->dti_data, threads);
  if (!run.lines)
    return nullptr;
  s->status = KUB_STUDY_DONE;
  // The move is needed because lines is a member of run, and a return statement moves implicitly
  // only from a whole local variable.
  return std::move(run.lines);
}

// Looks at the selection mode alone, so one listed selection is enough, whatever ids it holds. The
// caller only warns and still runs the study.
bool listed_ids_dropped(const STUDY_OBJECT* s) {
  const RoiSelection* sel[3];
  const int32_t n = get_study_selections(s, sel);
  for (int32_t i = 0; i < n; ++i)
    if (sel[i]->selection_mode == KUB_SELECTION_LISTED)
      return true;
  return false;
}

// Loads IN, installs it and reads the study file; the study, or nullptr after the message.
STUDY_OBJECT*
prepare_study(const BatchRequest& rq, HeadlessApp& headless, NiftiGeometry& geometry, std::ostream& err, int& status) {
  // Failure is the preset, so only the usage errors below overwrite it. It is not reset on
  // success: callers may read status only when the returned pointer is null.
  status = exit_failure;
  if (rq.positional.size() != 1) {
    err << "Err: " << rq.command << " takes one input\n";
    status = exit_usage;
    return nullptr;
  }
  if (rq.study_path.empty()) {
    err << "Err: " << rq.command << " needs --study STUDY_FILE\n";
    status = exit_usage;
    return nullptr;
  }
  // The study path is checked before the input is loaded, so a mistyped name fails without reading
  // a volume.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(rq.study_path, ec)) {
    fail(err, "no such study file: \"" + rq.study_path + "\"");
    return nullptr;
  }
  LoadedInput in;
  std::string error;
  if (!load_input(rq.positional[0], rq.input, in, error)) {
    fail(err, error);
    return nullptr;
  }
  if (!check_input_ready(in, rq.positional[0], error)) {
    fail(err, error);
    return nullptr;
  }
  if (!headless.ok()) {
    fail(err, "out of memory");
    return nullptr;
  }
  geometry = in.geometry;
  err << in.notes;
  // The input is installed before the study file is read, so the study arrives in an app that
  // already has its data. The geometry has been copied out by now, since the caller needs it for
  // writing lines after in is gone.
  headless.install(in);
  if (read_study_object_file(rq.study_path.c_str()) != 0 || !get_current_study_object()) {
    fail(err, "\"" + rq.study_path + "\" is not a readable study object file");
    return nullptr;
  }
  STUDY_OBJECT* s = get_current_study_object();
  if (listed_ids_dropped(s))
    err << "Warning: the study lists ROIs by id, which a study object file does not keep; run it from a "
           "session instead\n";
  return s;
}

int command_track(const BatchRequest& rq, std::ostream& out, std::ostream& err) {
  // The format comes from the output name alone, so an unsuitable --out is refused before anything
  // is loaded.
  const TrackFormat format = track_format_of(rq.out_path);
  if (format == TrackFormat::none) {
    err << "Err: track needs --out LINES.tck, .trk, .trx or .txt\n";
    return exit_usage;
  }
  HeadlessApp headless;
  int status = exit_failure;
  NiftiGeometry geometry;
  STUDY_OBJECT* s = prepare_study(rq, headless, geometry, err, status);
  if (!s)
    return status;
  if (s->type != KUB_STUDY_FIBER_TRACKING && s->type != KUB_STUDY_FIBER_MODELING)
    return fail(err,
                "\"" + rq.study_path + "\" is a " + get_study_type_short_name(s->type) +
                    " study; track runs fiber tracking (Ft) and fiber modeling (Fm) studies");
  // Written as a negated comparison so that NaN is refused along with zero and negative sizes.
  // Text output is exempt: its writer below is given no geometry.
  if (format != TrackFormat::txt && !(app->dti_data->voxel_size > 0))
    return fail(err, "the voxel size of \"" + rq.positional[0] + "\" is unknown (give --voxel-size MM)");
  FibeTrakBufferPtr result = run_fiber_study(s, rq.threads);
  if (!result)
    return fail(err, "the engine gave no result");
  const std::vector<TrackLine> lines = collect_drawn_lines(result.get());
  int32_t written = 0;
  if (format == TrackFormat::txt) {
    written = dump_trakline_buffer(result.get(), rq.out_path.c_str());
    std::error_code ec;
    // A count of zero is an error only if there were lines to write. An empty result passes as
    // long as the file exists.
    if ((written == 0 && !lines.empty()) || !std::filesystem::exists(rq.out_path, ec))
      return fail(err, "cannot write \"" + rq.out_path + "\"");
  } else {
    std::string error;
    if (write_track_lines(rq.out_path, lines, geometry, error) != 0)
      return fail(err, error);
    written = static_cast<int32_t>(lines.size());
  }
  out << s->summary_string;
  out << "Wrote " << written << " lines to " << rq.out_path << "\n";
  return 0;
}

void write_statistics_csv(const KubDiffusionTensorStatistics* st, std::ostream& out) {
  out << "measure,min,max,mean,stdev,tensors,valid_tensors\n";
  struct Row {
    // scale brings the _x1k rows to thousandths: an ADC of 0.0007 is printed as 0.7. So and FA
    // keep a factor of 1.
    const char* name;
    double min, max, mean, stdev, scale;
  };
  const Row rows[] = {{"So", st->So_min, st->So_max, st->So_mean, st->So_stdev, 1.0},
                      {"FA", st->FA_min, st->FA_max, st->FA_mean, st->FA_stdev, 1.0},
                      {"ADC_x1k", st->ADC_min, st->ADC_max, st->ADC_mean, st->ADC_stdev, 1000.0},
                      {"L1_x1k", st->L1_min, st->L1_max, st->L1_mean, st->L1_stdev, 1000.0},
                      {"L2_x1k", st->L2_min, st->L2_max, st->L2_mean, st->L2_stdev, 1000.0},
                      {"L3_x1k", st->L3_min, st->L3_max, st->L3_mean, st->L3_stdev, 1000.0}};
  char line[320];
  for (const Row& r : rows) {
    // Without a valid tensor the four measures stay empty instead of showing numbers, yet the row
    // keeps its seven columns: FA over 120 tensors with none valid gives "FA,,,,,120,0".
    if (st->num_valid_tensors > 0)
      std::snprintf(line,
                    sizeof line,
                    "%s,%.6g,%.6g,%.6g,%.6g,%d,%d\n",
                    r.name,
                    r.min * r.scale,
                    r.max * r.scale,
                    r.mean * r.scale,
                    r.stdev * r.scale,
                    st->num_tensors,
                    st->num_valid_tensors);
    else
      std::snprintf(line, sizeof line, "%s,,,,,%d,%d\n", r.name, st->num_tensors, st->num_valid_tensors);
    out << line;
  }
}

int command_stats(const BatchRequest& rq, std::ostream& out, std::ostream& err) {
  HeadlessApp headless;
  int status = exit_failure;
  NiftiGeometry geometry;
  STUDY_OBJECT* s = prepare_study(rq, headless, geometry, err, status);
  if (!s)
    return status;
  if (s->type != KUB_STUDY_VOXEL_STATISTICS)
    return fail(err,
                "\"" + rq.study_path + "\" is a " + std::string(get_study_type_short_name(s->type)) +
                    " study; stats runs voxel statistics (Vs) studies");
  if (rq.has_box && s->vs.region.selection_mode != KUB_SELECTION_BOX_VOI)
    err << "Warning: --box ignored: the study's region is not a box VOI\n";
  // Must come before run_study, which takes the box from app and not from the request.
  box_voi_for_study(s, rq.has_box ? rq.box : nullptr);
  run_study(s, app->dti_data, rq.threads);
  // The returned StudyRun is not used here; a missing vs.result is what tells that the computation
  // failed.
  if (!s->vs.result)
    return fail(err, "the statistics could not be computed");
  if (rq.csv)
    write_statistics_csv(s->vs.result, out);
  else
    out << s->summary_string;
  return 0;
}

int command_session(const BatchRequest& rq, std::ostream& out, std::ostream& err) {
  if (rq.positional.size() != 1) {
    err << "Err: session takes one session file\n";
    return exit_usage;
  }
  if (!rq.analyze || rq.out_path.empty()) {
    err << "Err: session needs --analyze and --out DIR\n";
    return exit_usage;
  }
  const std::string& path = rq.positional[0];
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return fail(err, "no such session file: \"" + path + "\"");
  // The error code of this call is not examined. The directory test that follows decides, so a
  // directory that already exists is accepted.
  std::filesystem::create_directories(rq.out_path, ec);
  if (!std::filesystem::is_directory(rq.out_path, ec))
    return fail(err, "cannot make the output directory \"" + rq.out_path + "\"");
  HeadlessApp headless;
  if (!headless.ok())
    return fail(err, "out of memory");
  if (read_work_session_file(path.c_str()) != 0 || !app->dti_data || !app->volume)
    return fail(err, "\"" + path + "\" is not a readable work session file");
  // The command line overrides are applied after the session is read, so they replace its stored
  // values, and before the readiness check and the geometry, which depend on them.
  if (!rq.input.mpg_path.empty() && read_mpg_file(app->dti_data, rq.input.mpg_path.c_str()) != 0)
    return fail(err, "the MPG file \"" + rq.input.mpg_path + "\" was refused");
  if (rq.input.voxel_size > 0)
    app->dti_data->voxel_size = rq.input.voxel_size;
  if (app->dti_data->ready != 1)
    return fail(err, "MPG setting is NOT ready for \"" + path + "\" (give --mpg MPG_FILE)");
  std::string error;
  if (!check_dti_layout(app->dti_data, error))
    return fail(err, "\"" + path + "\": " + error);
  compute_seed_spacings();
  const NiftiGeometry geometry = geometry_from_voxel_size(app->volume, app->dti_data->voxel_size);
  // The pointers are gathered first, so the loop below does not walk the list nodes while studies
  // run. The vector does not own the studies.
  std::vector<STUDY_OBJECT*> studies;
  for (KubObjectListNode* n = app->study_list ? app->study_list->head : nullptr; n; n = n->next)
    studies.push_back(static_cast<STUDY_OBJECT*>(n->data));
  // A failed study is counted and the loop goes on, so the others still get their files. One study
  // can add two, for its lines and its text; only zero or non-zero matters at the end.
  int32_t failures = 0;
  for (STUDY_OBJECT* s : studies) {
    // The id in front keeps apart studies whose labels reduce to the same text: id 3 with the
    // label "left CST" gives "3_left_CST".
    const std::string base = rq.out_path + "/" + std::to_string(s->id) + "_" + sanitize_label(s->label);
    app->current_study_id = s->id;
    bool wrote_lines = false;
    if (s->type == KUB_STUDY_FIBER_TRACKING || s->type == KUB_STUDY_FIBER_MODELING) {
      FibeTrakBufferPtr result = run_fiber_study(s, rq.threads);
      if (result) {
        std::string error;
        if (write_tck(base + ".tck", collect_drawn_lines(result.get()), geometry, error) != 0) {
          err << "Err: " << error << "\n";
          ++failures;
        } else {
          wrote_lines = true; // only a file that is there is listed
        }
      } else {
        ++failures;
      }
    } else {
      box_voi_for_study(s, nullptr);
      run_study(s, app->dti_data, rq.threads);
      s->status = KUB_STUDY_DONE;
    }
    const std::string text = s->summary_string;
    // The text is written even when the lines failed. If the text itself cannot be written, the
    // study is left out of the listing on out, although its .tck may exist.
    if (write_file_atomically((base + ".txt").c_str(), text.data(), text.size()) != 0) {
      err << "Err: cannot write \"" << base << ".txt\"\n";
      ++failures;
      continue;
    }
    out << "Study " << s->id << " (" << get_study_type_short_name(s->type) << ") " << s->label << ": " << base << ".txt"
        << (wrote_lines ? ", " + base + ".tck" : std::string()) << "\n";
  }
  out << studies.size() << " studies analysed\n";
  return failures ? exit_failure : 0;
}

} // namespace

std::string sanitize_label(const std::string& label) {
  std::string o;
  // Read as unsigned so that bytes of 128 and above fail the ASCII ranges whatever the sign of
  // char. A two-byte UTF-8 letter therefore becomes a single '_', and "a / b" becomes "a_b".
  for (unsigned char c : label) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (keep)
      o += static_cast<char>(c);
    else if (o.empty() || o.back() != '_')
      o += '_';
  }
  // Leading dots and underscores go together, in any mix: "../left" first becomes ".._left" and
  // then "left". A label with nothing else in it ends up empty and takes the fallback name.
  while (!o.empty() && (o.front() == '.' || o.front() == '_'))
    o.erase(o.begin());
  while (!o.empty() && o.back() == '_')
    o.pop_back();
  // Only ASCII is left at this point, so the cut cannot split a multi-byte character.
  if (o.size() > 100)
    o.resize(100);
  return o.empty() ? "study" : o;
}

int run_study_command(const BatchRequest& request, std::ostream& out, std::ostream& err) {
  // An allocation failure anywhere in a command ends up here. By then unwinding has destroyed the
  // command's HeadlessApp and buffers, and the caller gets an ordinary failure status.
  try {
    if (request.command == "track")
      return command_track(request, out, err);
    if (request.command == "stats")
      return command_stats(request, out, err);
    if (request.command == "session")
      return command_session(request, out, err);
    err << "Err: unknown command " << request.command << "\n";
    return exit_usage;
  } catch (const std::bad_alloc&) {
    err << "Err: out of memory\n";
    return exit_failure;
  }
}

} // namespace kub::cli
