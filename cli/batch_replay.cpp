// replay: the analysis lines of an action script on a headless application context.

#include "cli/batch_replay.h"
#include "cli/headless_app.h"

#include "files/work_session.h"
#include "formats/track_formats.h"
#include "link/ipc.h"
#include "objects/app_context.h"
#include "objects/panel_state.h"
#include "objects/study_analysis.h"
#include "objects/study_object.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <vector>

namespace kub::cli {
namespace {

constexpr int exit_failure = 1;

// What a script line can ask for without the window. replay tests for these one after another, and
// export_lines has no test of its own: it is what remains at the end of the loop, so a new value
// needs its branch before that point.
enum class Step { new_study, mode, use, box, density, analyze, export_lines, save_session };

// One line that will run. step has no default, so every path of parse_line that returns true
// without skip has to set it; type, region and on are filled as far as the step uses them. line
// and text serve the error messages of the run, and path comes later, from the answer line that
// parse_script reads next.
struct Action {
  Step step;
  int line = 0;
  std::string text;
  int32_t type = 0;   // study type (new study; the panel of mode, use, box)
  int32_t region = 0; // 0 seed / the region, 1 target, 2 avoidance
  bool on = false;
  std::string path;
};

// Strips white space at both ends; a blank string comes out empty. The cast matters, because
// std::isspace is undefined for a negative char, which a UTF-8 byte can be. A carriage return is
// white space too, so scripts with CRLF line ends parse the same.
std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a])))
    ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1])))
    --b;
  return s.substr(a, b - a);
}

bool starts_with(const std::string& s, const char* head) { return s.rfind(head, 0) == 0; }

// Needs the whole menu label, with its spaces; study_type_of_panel does the same for the
// underscore names in panel paths. Both answer -1 for an unknown name, which parse_line tests with
// < 0.
int32_t study_type_of_menu(const std::string& label) {
  static const std::pair<const char*, int32_t> types[] = {{"Fiber tracking", KUB_STUDY_FIBER_TRACKING},
                                                          {"Fiber modeling", KUB_STUDY_FIBER_MODELING},
                                                          {"Diffusion profile", KUB_STUDY_DIFFUSION_PROFILE},
                                                          {"Voxel statistics", KUB_STUDY_VOXEL_STATISTICS}};
  for (const auto& t : types)
    if (label == t.first)
      return t.second;
  return -1;
}

int32_t study_type_of_panel(const std::string& name) {
  static const std::pair<const char*, int32_t> panels[] = {{"Fiber_tracking", KUB_STUDY_FIBER_TRACKING},
                                                           {"Fiber_modeling", KUB_STUDY_FIBER_MODELING},
                                                           {"Diffusion_profile", KUB_STUDY_DIFFUSION_PROFILE},
                                                           {"Voxel_statistics", KUB_STUDY_VOXEL_STATISTICS}};
  for (const auto& p : panels)
    if (name == p.first)
      return p.second;
  return -1;
}

bool is_fiber(int32_t type) { return type == KUB_STUDY_FIBER_TRACKING || type == KUB_STUDY_FIBER_MODELING; }

// The number is an index into the array that get_study_selections fills in replay. Which tabs
// exist depends on the study: "Target" is 1 for a fiber study and -1 for voxel statistics, where
// only "ROI" counts.
int32_t region_of(int32_t type, const std::string& tab) {
  if (is_fiber(type))
    return tab == "Seed" ? 0 : tab == "Target" ? 1 : tab == "Avoidance" ? 2 : -1;
  return tab == "ROI" ? 0 : -1;
}

// Gives one part more than there are separators and keeps empty parts: "a//b" gives "a", "" and
// "b". A region path with an extra slash therefore has five parts instead of four and is refused.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

// One script line into an action; false with why when it cannot run headless. *skip for lines that
// only concern the window.
bool parse_line(const std::string& line, Action& a, bool& skip, std::string& why) {
  skip = false;
  const size_t sp = line.find(' ');
  const std::string verb = line.substr(0, sp);
  const std::string rest = sp == std::string::npos ? std::string() : trim(line.substr(sp + 1));
  static const char* const view_only[] = {"page", "wait", "wheel", "names", "report", "screenshot"};
  for (const char* v : view_only)
    if (verb == v) {
      skip = true;
      return true;
    }
  if (verb == "menu") {
    if (starts_with(rest, "/Study/New/")) {
      a.type = study_type_of_menu(rest.substr(std::strlen("/Study/New/")));
      if (a.type < 0) {
        why = "unknown study type";
        return false;
      }
      a.step = Step::new_study;
      return true;
    }
    if (starts_with(rest, "/File/Export/Track lines")) {
      a.step = Step::export_lines;
      return true;
    }
    if (rest == "/File/Save work data") {
      a.step = Step::save_session;
      return true;
    }
    why = "this menu command needs the window";
    return false;
  }
  if (verb == "click") {
    if (rest == "Study_performer/Analyze_and_Display") {
      a.step = Step::analyze;
      return true;
    }
    why = "this button needs the window";
    return false;
  }
  if (verb != "choose" && verb != "toggle") {
    why = "\"" + verb + "\" lines need the window";
    return false;
  }
  std::string name = rest, value;
  if (verb == "toggle") {
    // The state is split off at the last space, so the path before it may hold spaces itself: "A/B
    // c on" gives the name "A/B c" and the value "on".
    const size_t s2 = rest.rfind(' ');
    if (s2 == std::string::npos) {
      why = "a toggle needs on or off";
      return false;
    }
    name = rest.substr(0, s2);
    value = rest.substr(s2 + 1);
    if (value != "on" && value != "off") {
      why = "a toggle needs on or off";
      return false;
    }
  }
  const std::vector<std::string> parts = split(name, '/');
  // Seed density (tracking, modeling) and symbol density (profile) radios, wherever their frame sits.
  if (verb == "choose" && parts.size() >= 4 && parts[0] == "Study_performer" && study_type_of_panel(parts[1]) >= 0) {
    const int32_t type = study_type_of_panel(parts[1]);
    const std::string& frame = parts[parts.size() - 2];
    const std::string& choice = parts.back();
    // The frame is the part before the last: Study_performer/Fiber_tracking/Seed/Seed_density/high
    // has the frame Seed_density and the choice high. A frame that does not belong to the study
    // type, such as Symbol_density on a fiber panel, falls through to the region checks below and
    // is refused there.
    const bool fits = is_fiber(type) ? frame == "Seed_density" : type == KUB_STUDY_DIFFUSION_PROFILE && frame == "Symbol_density";
    if (fits && (choice == "normal" || choice == "high")) {
      a.step = Step::density;
      a.type = type;
      a.on = choice == "high";
      return true;
    }
  }
  if (parts.size() != 4 || parts[0] != "Study_performer" || study_type_of_panel(parts[1]) < 0 ||
      region_of(study_type_of_panel(parts[1]), parts[2]) < 0) {
    why = "only the region modes of the study panels run headless";
    return false;
  }
  a.type = study_type_of_panel(parts[1]);
  a.region = region_of(a.type, parts[2]);
  a.on = value == "on";
  if (verb == "choose") {
    if (parts[3] == "Sphere") {
      a.step = Step::mode;
      return true;
    }
    why = parts[3] == "Freehand" ? "a freehand region is drawn in the window"
          : parts[3] == "Listed" ? "listed ROIs come from the window's ROI list"
                                 : "unknown region mode";
    return false;
  }
  // Region 0 is left out: the seed has no switch that turns it off, only target and avoidance do.
  if (parts[3] == "Use" && a.region > 0 && is_fiber(a.type)) {
    a.step = Step::use;
    return true;
  }
  if (parts[3] == "Box_VOI" && !is_fiber(a.type)) {
    a.step = Step::box;
    return true;
  }
  why = "unknown toggle";
  return false;
}

// The whole script as actions; false after naming every line that cannot run.
bool parse_script(const std::string& path, std::vector<Action>& actions, std::ostream& err) {
  std::ifstream in(path);
  if (!in) {
    err << "Err: cannot read the script \"" << path << "\"\n";
    return false;
  }
  std::string raw;
  int n = 0;
  bool ok = true;
  bool want_file = false; // the line before opened the export dialog
  while (std::getline(in, raw)) {
    ++n;
    const std::string line = trim(raw);
    // Skipped before the want_file test, so blank lines and comments may stand between an export
    // and its answer, while a view-only line may not.
    if (line.empty() || line[0] == '#')
      continue;
    // The action waiting for its file is still the last one in actions, because nothing is pushed
    // in between. "cancel" takes it out again, so it leaves no trace in the run. If another line
    // comes instead, the waiting action is dropped and that line is still parsed below, so that
    // its own errors show too.
    if (want_file) {
      want_file = false;
      if (starts_with(line, "answer file ")) {
        const std::string p = trim(line.substr(std::strlen("answer file ")));
        if (p == "cancel")
          actions.pop_back();
        else
          actions.back().path = p;
        continue;
      }
      err << "Err: line " << n << ": \"" << line << "\": the line before it needs \"answer file PATH\"\n";
      ok = false;
      actions.pop_back();
    }
    Action a;
    a.line = n;
    a.text = line;
    bool skip = false;
    std::string why;
    if (!parse_line(line, a, skip, why)) {
      err << "Err: line " << n << ": \"" << line << "\" cannot run headless: " << why << "\n";
      ok = false;
      continue;
    }
    if (skip)
      continue;
    actions.push_back(a);
    want_file = a.step == Step::export_lines || a.step == Step::save_session;
  }
  if (want_file) {
    err << "Err: the last line needs \"answer file PATH\"\n";
    ok = false;
  }
  return ok;
}

// The renderer's box VOI as the analysis reads it. As in the window, a study analysed before brings
// its stored box; a new one takes the renderer's box, which headless is the whole volume.
void set_box_for(const STUDY_OBJECT* s) {
  const RoiSelection& r = s->type == KUB_STUDY_DIFFUSION_PROFILE ? s->dp.region : s->vs.region;
  KubIntBox3D& b = app->broadcast_info->box_voi;
  if (!b.origin)
    b.origin = KUB_NewIntVector3D(0, 0, 0);
  if (!b.size)
    b.size = KUB_NewIntSize3D(0, 0, 0);
  if (!b.origin || !b.size)
    return;
  const KubIntSize4D& m = *app->volume->matrix_size;
  KubIntVector3D o{0, 0, 0};
  KubIntSize3D size{m.x, m.y, m.z};
  if (s->status != KUB_STUDY_NOT_ANALYZED && r.box && r.box->origin && r.box->size && r.box->size->x > 0 && r.box->size->y > 0 && r.box->size->z > 0) {
    // The bounds are applied before the cast, as converting a float too large for int32_t is
    // undefined; the cast then cuts the fraction. In a volume 128 wide a stored 12.7 becomes 12,
    // -3 becomes 0 and 140 becomes 128.
    auto clip = [](float f, int32_t hi) { return static_cast<int32_t>(std::clamp(static_cast<double>(f), 0.0, double(hi))); };
    o = {clip(r.box->origin->x, m.x), clip(r.box->origin->y, m.y), clip(r.box->origin->z, m.z)};
    size = {clip(r.box->size->x, m.x), clip(r.box->size->y, m.y), clip(r.box->size->z, m.z)};
  }
  *b.origin = o;
  *b.size = size;
}

std::string where(const Action& a) { return "line " + std::to_string(a.line) + ": \"" + a.text + "\": "; }

int fail(std::ostream& err, const Action& a, const std::string& message) {
  err << "Err: " << where(a) << message << "\n";
  return exit_failure;
}

// Parses the script in full, loads and checks the data, and only then runs the actions in order.
// Each action works on the study that is current at that moment, so the loop reads it anew every
// time. What carries over between actions is app, shown_mode and results. The first action that
// fails ends the run with status 1, and files written by earlier actions stay.
int replay(const ReplayRequest& rq, std::ostream& out, std::ostream& err) {
  std::vector<Action> actions;
  if (!parse_script(rq.script, actions, err))
    return exit_failure;
  LoadedInput in;
  std::string error;
  if (!load_input(rq.data, rq.input, in, error)) {
    err << "Err: " << error << "\n";
    return exit_failure;
  }
  if (!check_input_ready(in, rq.data, error)) {
    err << "Err: " << error << "\n";
    return exit_failure;
  }
  if (!check_dti_layout(in.dti.get(), error)) {
    err << "Err: \"" << rq.data << "\": " << error << "\n";
    return exit_failure;
  }
  if (!rq.out_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(rq.out_dir, ec);
    // The error code of create_directories is not looked at; what counts is whether the directory
    // is there afterwards, newly made or not.
    if (!std::filesystem::is_directory(rq.out_dir, ec)) {
      err << "Err: cannot make the output directory \"" << rq.out_dir << "\"\n";
      return exit_failure;
    }
  }
  HeadlessApp headless;
  if (!headless.ok()) {
    err << "Err: out of memory\n";
    return exit_failure;
  }
  // Copied before in is handed to install, because the exports later in the script write their
  // lines with this geometry.
  const NiftiGeometry geometry = in.geometry;
  err << in.notes;
  headless.install(in, true);
  // The radio each region page shows (the mode that "Use on" / "Box VOI off" brings back).
  std::map<std::pair<int32_t, int32_t>, int32_t> shown_mode;
  // The lines of each analyzed fiber study's latest run, by study id, so an export can come long
  // after its analysis. Declared after headless and therefore destroyed before it.
  std::map<int16_t, FibeTrakBufferPtr> results;
  auto out_path = [&](const Action& a) {
    // With an output directory only the file name of the script's path is used: runs/a/lines.trk
    // with --out res goes to res/lines.trk.
    return rq.out_dir.empty() ? a.path
                              : (std::filesystem::path(rq.out_dir) / std::filesystem::path(a.path).filename()).string();
  };
  for (const Action& a : actions) {
    STUDY_OBJECT* s = get_current_study_object();
    // Handled before the test for a current study, because this step does not need one.
    if (a.step == Step::save_session) {
      store_panel_state_to_study_object();
      const std::string path = out_path(a);
      if (write_work_session_file(path.c_str()) != 0)
        return fail(err, a, "cannot write the work session \"" + path + "\"");
      out << "Work session saved to " << path << "\n";
      continue;
    }
    if (a.step == Step::new_study) {
      study_menu_new(a.type);
      s = get_current_study_object();
      if (!s || s->type != a.type)
        return fail(err, a, "the study could not be created");
      out << "New study " << s->id << " (" << get_study_type_short_name(s->type) << ") " << s->label << "\n";
      continue;
    }
    if (!s)
      return fail(err, a, "there is no study (create one with menu /Study/New/...)");
    if (a.step == Step::density) {
      if (s->type != a.type)
        return fail(err, a, std::string("the current study is a ") + get_study_type_short_name(s->type) + " study");
      if (s->type == KUB_STUDY_DIFFUSION_PROFILE)
        s->dp.symbol_density = a.on ? KUB_SYMBOL_DENSITY_HIGH : KUB_SYMBOL_DENSITY_NORMAL;
      else
        (s->type == KUB_STUDY_FIBER_TRACKING ? s->ft.seed_density : s->fm.seed_density) =
            a.on ? KUB_SEED_DENSITY_HIGH : KUB_SEED_DENSITY_NORMAL;
      continue;
    }
    if (a.step == Step::mode || a.step == Step::use || a.step == Step::box) {
      if (s->type != a.type)
        return fail(err, a, std::string("the current study is a ") + get_study_type_short_name(s->type) + " study");
      RoiSelection* sel[3] = {};
      // The result is the number of regions the study has, so region 2 needs at least 3. The test
      // guards the dereference of sel below.
      if (a.region >= get_study_selections(s, sel))
        return fail(err, a, "the study has no such region");
      RoiSelection& r = *sel[a.region];
      const auto key = std::make_pair(a.type, a.region);
      // A page whose radio was not touched counts as sphere. parse_line lets no other mode
      // through, so sphere is what comes back in either case.
      const int32_t radio = shown_mode.count(key) ? shown_mode[key] : KUB_SELECTION_SPHERE;
      if (a.step == Step::mode) {
        shown_mode[key] = KUB_SELECTION_SPHERE;
        // While a region is switched off or set to the box, choosing the sphere only records the
        // radio. Example: with Target unused, "Sphere" leaves it unused, and a later "Use on"
        // makes it a sphere.
        if (r.selection_mode != KUB_SELECTION_NOT_USED && r.selection_mode != KUB_SELECTION_BOX_VOI)
          r.selection_mode = KUB_SELECTION_SPHERE;
      } else if (a.step == Step::use) {
        r.selection_mode = a.on ? radio : KUB_SELECTION_NOT_USED;
      } else {
        r.selection_mode = a.on ? KUB_SELECTION_BOX_VOI : radio;
      }
      continue;
    }
    if (a.step == Step::analyze) {
      store_panel_state_to_study_object();
      s = get_current_study_object();
      // run_study is given no box, so the shared one has to be in place before the call. Fiber
      // studies do not need this step.
      if (s->type == KUB_STUDY_DIFFUSION_PROFILE || s->type == KUB_STUDY_VOXEL_STATISTICS)
        set_box_for(s);
      StudyRun run = run_study(s, app->dti_data, rq.threads);
      s->status = KUB_STUDY_DONE;
      if (is_fiber(s->type)) {
        if (!run.lines)
          return fail(err, a, "the engine gave no result");
        results[s->id] = std::move(run.lines);
      }
      out << s->summary_string;
      // Adds a line break only where the summary lacks one. The test for an empty string comes
      // first, since strlen - 1 would wrap around on it.
      if (!s->summary_string[0] || s->summary_string[std::strlen(s->summary_string) - 1] != '\n')
        out << "\n";
      continue;
    }
    // export
    auto it = results.find(s->id);
    if (it == results.end() || !it->second)
      return fail(err, a, "the current study has no track lines (analyze a tracking or modeling study first)");
    const std::string path = out_path(a);
    const std::vector<TrackLine> lines = collect_drawn_lines(it->second.get());
    if (write_track_lines(path, lines, geometry, error) != 0)
      return fail(err, a, error);
    out << lines.size() << " track lines exported to " << path << "\n";
  }
  return 0;
}

} // namespace

// Running out of memory anywhere in the run becomes the usual message and status. The locals of
// replay, the headless context among them, are already destroyed when the handler runs.
int run_replay_command(const ReplayRequest& request, std::ostream& out, std::ostream& err) {
  try {
    return replay(request, out, err);
  } catch (const std::bad_alloc&) {
    err << "Err: out of memory\n";
    return exit_failure;
  }
}

} // namespace kub::cli
