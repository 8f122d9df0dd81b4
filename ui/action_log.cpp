/*
 * Turns the user's input on GTK widgets into one-line text commands and performs such lines again
 * on the live widgets. name_widgets() walks a widget tree, gives each control a path-like name and
 * connects handlers; those handlers drop changes the user did not cause and pass the rest to
 * log_action() or log_setting(), which meet in write_line(). In the other direction,
 * start_replay() loads a script and a timer drives replay_step(), which queues the dialog answers
 * of a line and hands the line to perform_action(). The two directions share g_replay_target,
 * which makes a signal from the replayed widget count as user input. Widgets have to be named
 * before a line can find them, so name_widgets() must run first, and again for widgets built
 * later.
 */
#include "ui/action_log.h"

#include "base/atomic_file.h"
#include "base/console.h"
#include "base/ui_hooks.h"
#include "dti/dti_data.h"
#include "objects/app_context.h"
#include "objects/panel_state.h"
#include "objects/study_object.h"
#include "ui/dialogs.h"
#include "ui/exchange_commands.h"
#include "ui/main_window.h"
#include "ui/panel_widgets.h"
#include "ui/slice_view.h"
#include "ui/viewer_overlay.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>

namespace kub::ui {

namespace {

std::vector<std::string> g_log;
// The one setting line still waiting to be written, and the key it belongs to. An empty key means
// nothing is waiting.
std::string g_pending_key, g_pending_line;
// Source id of the half-second timer that writes the waiting line; 0 while no timer runs, so a
// finished source is not removed twice.
guint g_pending_timer = 0;
// Holds borrowed pointers. The "destroy" handler set in register_name() removes an entry when its
// widget goes, so a lookup does not return a dead widget.
std::map<std::string, GtkWidget*> g_named;
GtkWidget* g_replay_target = nullptr; // the widget a replayed line is acting on
bool g_replaying = false;
std::deque<std::string> g_answers; // "KIND REST" of the line being replayed
// Keeps the chosen path between saves; the initial text is the name used until a file has been
// chosen.
char g_script_path[1024] = "actions.ryx";
gulong g_click_hook = 0;
void (*g_observer)(const std::string& line) = nullptr;

// Key of the object data that stores a widget's name. Its presence also marks the widget as
// already named and watched.
const char* k_name_key = "kub-action-name";

// Makes one path segment from a label. Script lines are split at spaces and path segments at '/',
// so neither may survive: a run of white space becomes one '_' and '/' becomes '-'. Leading and
// trailing white space is dropped, as '_' is written only between two other characters. For
// example " Save / load " gives "Save_-_load". A null or blank label gives "".
std::string sanitize(const char* label) {
  std::string out;
  bool space = false;
  for (const char* p = label ? label : ""; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (std::isspace(c)) {
      space = !out.empty();
      continue;
    }
    if (space)
      out += '_';
    space = false;
    out += c == '/' ? '-' : static_cast<char>(c);
  }
  return out;
}

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a])))
    ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1])))
    --b;
  return s.substr(a, b - a);
}

// The single place where lines enter the log. The observer runs first, so while it runs g_log
// still ends with the previous action.
void write_line(const std::string& line) {
  if (g_observer)
    g_observer(line);
  kub_console("action: %s\n", line.c_str());
  g_log.push_back(line);
}

// Whether a signal on w comes from the user's own input (or from a replayed line acting on w), and
// not from code setting widgets while it handles some other input.
bool user_caused(GtkWidget* w) {
  if (!w)
    return false;
  // While a line is replayed there may be no input event to inspect, so the target alone decides.
  // Other widgets that change as a consequence are not logged, because replaying the line will
  // change them again.
  if (g_replay_target)
    return g_replay_target == w;
  // Returns a copy that must be freed below. Without a current event, as in a timer callback, the
  // change came from code.
  GdkEvent* e = gtk_get_current_event();
  if (!e)
    return false;
  bool yes = false;
  switch (e->type) {
  case GDK_KEY_PRESS:
  case GDK_KEY_RELEASE: {
    // A key event goes to the focused widget, so the change is the user's only if the focus is on
    // w or inside it. A key pressed in one entry that makes code fill another logs just the first.
    GtkWidget* top = gtk_widget_get_toplevel(w);
    GtkWidget* focus = GTK_IS_WINDOW(top) ? gtk_window_get_focus(GTK_WINDOW(top)) : nullptr;
    yes = focus && (focus == w || gtk_widget_is_ancestor(focus, w));
    break;
  }
  case GDK_BUTTON_PRESS:
  case GDK_2BUTTON_PRESS:
  case GDK_3BUTTON_PRESS:
  case GDK_BUTTON_RELEASE:
  case GDK_SCROLL:
  case GDK_MOTION_NOTIFY: {
    GtkWidget* ew = gtk_get_event_widget(e);
    yes = ew && (ew == w || gtk_widget_is_ancestor(ew, w));
    break;
  }
  default:
    break;
  }
  gdk_event_free(e);
  return yes;
}

// ---- watching named widgets ----

gboolean on_button_clicked_hook(GSignalInvocationHint*, guint n, const GValue* values, gpointer) {
  if (n < 1)
    return TRUE;
  GObject* obj = static_cast<GObject*>(g_value_get_object(&values[0]));
  if (!obj || !GTK_IS_WIDGET(obj))
    return TRUE;
  GtkWidget* w = GTK_WIDGET(obj);
  const std::string name = widget_name(w);
  if (name.empty() || !user_caused(w))
    return TRUE;
  // Hooks run after the class handler (a toggle has its new state) and before the connected ones
  // (a command has not yet opened its dialogs).
  if (GTK_IS_RADIO_BUTTON(w)) {
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)))
      log_action("choose " + name);
  } else if (GTK_IS_TOGGLE_BUTTON(w)) {
    log_action("toggle " + name + (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)) ? " on" : " off"));
  } else {
    log_action("click " + name);
  }
  return TRUE;
}

// Uses the widget name as the key, so a burst of typing collapses into one line that holds the
// final text.
void on_entry_changed(GtkEditable* e, gpointer) {
  GtkWidget* w = GTK_WIDGET(e);
  if (!user_caused(w))
    return;
  const std::string name = widget_name(w);
  log_setting(name, "entry " + name + " " + gtk_entry_get_text(GTK_ENTRY(w)));
}

void on_spin_changed(GtkSpinButton* s, gpointer) {
  GtkWidget* w = GTK_WIDGET(s);
  if (!user_caused(w))
    return;
  const std::string name = widget_name(w);
  char v[64];
  // %g writes up to six significant digits without trailing zeros: 2.50 becomes "2.5" and 3.0
  // becomes "3".
  std::snprintf(v, sizeof v, "%g", gtk_spin_button_get_value(s));
  log_setting(name, "spin " + name + " " + v);
}

// Writes the waiting line when the user leaves the widget. FALSE lets GTK go on with its own focus
// handling.
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer) {
  flush_pending_action();
  return FALSE;
}

// A multi-line text on one line: backslash and newline escaped.
std::string escape_text(const char* text) {
  std::string out;
  for (const char* c = text ? text : ""; *c; ++c) {
    if (*c == '\\')
      out += "\\\\";
    else if (*c == '\n')
      out += "\\n";
    else
      out += *c;
  }
  return out;
}

// Inverse of escape_text(). A backslash takes the next character with it: 'n' gives a newline,
// another character stands for itself. A lone backslash at the end is kept as it is.
std::string unescape_text(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      out += text[i] == 'n' ? '\n' : text[i];
    } else {
      out += text[i];
    }
  }
  return out;
}

// The signal comes from the buffer, which is not a widget, so the view that carries the name and
// the focus arrives through data.
void on_text_changed(GtkTextBuffer* tb, gpointer data) {
  GtkWidget* view = GTK_WIDGET(data);
  if (!user_caused(view))
    return;
  GtkTextIter a, b;
  gtk_text_buffer_get_bounds(tb, &a, &b);
  gchar* text = gtk_text_buffer_get_text(tb, &a, &b, FALSE);
  const std::string name = widget_name(view);
  log_setting(name, "text " + name + " " + escape_text(text));
  g_free(text);
}

// Takes the page number from the signal argument, since "switch-page" handlers connected normally
// run before the notebook updates its current page.
void on_page(GtkNotebook* nb, GtkWidget*, guint page, gpointer) {
  GtkWidget* w = GTK_WIDGET(nb);
  if (!user_caused(w))
    return;
  const std::string name = widget_name(w);
  log_setting(name, "page " + name + " " + std::to_string(page));
}

// Lists the top-level row index of each selected path, as in "0,2", or "none" for an empty
// selection so that the script line still has an argument. The returned list and its paths belong
// to the caller and are freed here.
std::string selected_rows(GtkTreeView* tree) {
  GtkTreeSelection* ts = gtk_tree_view_get_selection(tree);
  GList* rows = gtk_tree_selection_get_selected_rows(ts, nullptr);
  std::string out;
  for (GList* r = rows; r; r = r->next) {
    const int* idx = gtk_tree_path_get_indices(static_cast<GtkTreePath*>(r->data));
    if (!idx)
      continue;
    if (!out.empty())
      out += ',';
    out += std::to_string(idx[0]);
  }
  g_list_free_full(rows, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
  return out.empty() ? "none" : out;
}

void on_selection(GtkTreeSelection*, gpointer data) {
  GtkWidget* tree = GTK_WIDGET(data);
  if (!user_caused(tree))
    return;
  const std::string name = widget_name(tree);
  log_setting(name, "select " + name + " " + selected_rows(GTK_TREE_VIEW(tree)));
}

// data: the named item of the same type.
void on_view_item(GtkMenuItem* item, gpointer data) {
  GtkWidget* w = GTK_WIDGET(item);
  if (g_replay_target && g_replay_target != w)
    return;
  log_action("click " + widget_name(GTK_WIDGET(data)));
}

// Writes press and motions in order, then the release after ">". A press at 10,20 with button 1, a
// Ctrl motion to 15,20 and a release at 30,20 give "drag NAME 1 10,20 15,20c > 30,20".
// parse_point() reads the same format, so the two must change together. An empty gesture writes
// nothing.
void log_gesture(SliceView* v, int32_t button) {
  if (!v || v->gesture.empty())
    return;
  std::string line = "drag " + widget_name(v->drawing_area) + " " + std::to_string(button);
  const auto point = [](const SliceViewGesturePoint& p) {
    std::string s = std::to_string(p.x) + "," + std::to_string(p.y);
    if (p.mods & 1)
      s += 'c';
    if (p.mods & 2)
      s += 's';
    return s;
  };
  for (const SliceViewGesturePoint& p : v->gesture)
    line += " " + point(p);
  line += " > " + point(v->gesture_release);
  log_action(line);
}

void log_patch_click(KubColorPatch* p) {
  if (p && p->frame)
    log_action("click " + widget_name(p->frame));
}

// Gives w a unique name once; a widget that already has one keeps it. Duplicates are numbered from
// 2 in the order they are met: "/Seed/entry", then "/Seed/entry#2". Scripts depend on these names,
// so changing the order of the walk, or adding an equal label earlier, can shift the numbers.
void register_name(GtkWidget* w, const std::string& wanted) {
  if (g_object_get_data(G_OBJECT(w), k_name_key))
    return;
  std::string name = wanted;
  for (int k = 2; g_named.count(name); ++k)
    name = wanted + "#" + std::to_string(k);
  g_named[name] = w;
  g_object_set_data_full(G_OBJECT(w), k_name_key, g_strdup(name.c_str()), g_free);
  g_signal_connect(w, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer) {
                     const char* n = static_cast<const char*>(g_object_get_data(G_OBJECT(gone), k_name_key));
                     auto it = n ? g_named.find(n) : g_named.end();
                     // The map entry is erased only if it still points to this widget. The name is
                     // then free again, so a rebuilt panel can get the same names as before.
                     if (it != g_named.end() && it->second == gone)
                       g_named.erase(it);
                   }),
                   nullptr);
}

// Names the controls of one slice view below its drawing area's name. walk() calls it only while
// the drawing area is unnamed, which keeps the "activate" handlers from being connected twice.
void name_view(SliceView* v, const std::string& path) {
  register_name(v->drawing_area, path);
  const std::string base = widget_name(v->drawing_area);
  static const char* const buttons[6] = {"zoom_in", "zoom_out", "<", ">", "G", "T"};
  for (int i = 0; i < 6; ++i)
    register_name(v->buttons[i], base + "/" + buttons[i]);
  register_name(v->sync_toggle, base + "/sync");
  // Every bar holds the five types; the items of the first bar carry the names.
  static const char* const types[kub_view_type_count] = {"Axial", "Sagittal", "Coronal", "Oblique", "Spherical"};
  for (int t = 0; t < kub_view_type_count; ++t)
    register_name(v->type_items[0][t], base + "/" + types[t]);
  for (int bar = 0; bar < kub_view_type_count; ++bar)
    for (int t = 0; t < kub_view_type_count; ++t)
      g_signal_connect(v->type_items[bar][t], "activate", G_CALLBACK(on_view_item), v->type_items[0][t]);
  v->gesture_done = log_gesture;
}

// Descends depth first and extends path with notebook tab labels and non-empty frame labels; other
// containers add nothing. The order of the tests matters: buttons, text views and tree views are
// themselves GTK containers, so the generic container branch must come last. Repeated walks are
// allowed and pick up only what is new.
void walk(GtkWidget* w, const std::string& path) {
  if (!w || GTK_IS_MENU_BAR(w))
    return;
  // Slice views and colour patches are recognised by attached data and handled as a unit;
  // returning here keeps their inner widgets from being named a second time by the generic
  // branches.
  if (auto* v = static_cast<SliceView*>(g_object_get_data(G_OBJECT(w), "kub-slice-view"))) {
    if (!g_object_get_data(G_OBJECT(v->drawing_area), k_name_key))
      name_view(v, path + "/view");
    return;
  }
  if (auto* p = static_cast<KubColorPatch*>(g_object_get_data(G_OBJECT(w), "kub-color-patch"))) {
    register_name(p->frame, path + "/color");
    p->clicked = log_patch_click;
    return;
  }
  if (GTK_IS_NOTEBOOK(w)) {
    register_name(w, path + "/pages");
    // A notebook is entered on each walk because its pages may have gained widgets, so this
    // separate flag is what keeps on_page() from being connected again.
    if (!g_object_get_data(G_OBJECT(w), "kub-watched")) {
      g_object_set_data(G_OBJECT(w), "kub-watched", GINT_TO_POINTER(1));
      g_signal_connect(w, "switch-page", G_CALLBACK(on_page), nullptr);
    }
    const int n = gtk_notebook_get_n_pages(GTK_NOTEBOOK(w));
    for (int i = 0; i < n; ++i) {
      GtkWidget* child = gtk_notebook_get_nth_page(GTK_NOTEBOOK(w), i);
      const char* tab = gtk_notebook_get_tab_label_text(GTK_NOTEBOOK(w), child);
      const std::string seg = sanitize(tab);
      // A tab without a text label is named by its position, such as "page0", so its contents
      // still have a path.
      walk(child, path + "/" + (seg.empty() ? "page" + std::to_string(i) : seg));
    }
    return;
  }
  std::string here = path;
  if (GTK_IS_FRAME(w)) {
    const std::string seg = sanitize(gtk_frame_get_label(GTK_FRAME(w)));
    if (!seg.empty())
      here = path + "/" + seg;
  }
  // Must be read before register_name() stores the name. Read afterwards it would be false for new
  // widgets too, and no handler would be connected.
  const bool fresh = !g_object_get_data(G_OBJECT(w), k_name_key);
  if (GTK_IS_BUTTON(w)) {
    const std::string label = sanitize(gtk_button_get_label(GTK_BUTTON(w)));
    register_name(w, here + "/" + (label.empty() ? (GTK_IS_TOGGLE_BUTTON(w) ? "check" : "button") : label));
    return;
  }
  // GtkSpinButton derives from GtkEntry, so it is tested before the entry branch; otherwise it
  // would be logged as text instead of as a value.
  if (GTK_IS_SPIN_BUTTON(w)) {
    register_name(w, here + "/spin");
    if (fresh) {
      g_signal_connect(w, "value-changed", G_CALLBACK(on_spin_changed), nullptr);
      g_signal_connect(w, "focus-out-event", G_CALLBACK(on_focus_out), nullptr);
    }
    return;
  }
  if (GTK_IS_ENTRY(w)) {
    register_name(w, here + "/entry");
    if (fresh) {
      g_signal_connect(w, "changed", G_CALLBACK(on_entry_changed), nullptr);
      g_signal_connect(w, "focus-out-event", G_CALLBACK(on_focus_out), nullptr);
    }
    return;
  }
  if (GTK_IS_TEXT_VIEW(w)) {
    register_name(w, here + "/text");
    if (fresh) {
      g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w)), "changed", G_CALLBACK(on_text_changed), w);
      g_signal_connect(w, "focus-out-event", G_CALLBACK(on_focus_out), nullptr);
    }
    return;
  }
  if (GTK_IS_TREE_VIEW(w)) {
    register_name(w, here + "/list");
    if (fresh)
      g_signal_connect(gtk_tree_view_get_selection(GTK_TREE_VIEW(w)), "changed", G_CALLBACK(on_selection), w);
    return;
  }
  if (GTK_IS_CONTAINER(w)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    std::vector<GtkWidget*> list;
    for (GList* c = children; c; c = c->next)
      list.push_back(GTK_WIDGET(c->data));
    g_list_free(children);
    if (GTK_IS_GRID(w)) // numbered as read: row by row, left to right
      std::stable_sort(list.begin(), list.end(), [w](GtkWidget* a, GtkWidget* b) {
        gint at = 0, al = 0, bt = 0, bl = 0;
        gtk_container_child_get(GTK_CONTAINER(w), a, "top-attach", &at, "left-attach", &al, nullptr);
        gtk_container_child_get(GTK_CONTAINER(w), b, "top-attach", &bt, "left-attach", &bl, nullptr);
        return at != bt ? at < bt : al < bl;
      });
    for (GtkWidget* c : list)
      walk(c, here);
  }
}

} // namespace

void set_action_observer(void (*observer)(const std::string& line)) { g_observer = observer; }

namespace {

// ---- performing lines ----

bool fail(std::string* error, const std::string& why) {
  if (error)
    *error = why;
  return false;
}

// The first word and the rest of a line.
std::pair<std::string, std::string> split_word(const std::string& s) {
  const std::string t = trim(s);
  const size_t sp = t.find(' ');
  if (sp == std::string::npos)
    return {t, ""};
  return {t.substr(0, sp), trim(t.substr(sp + 1))};
}

// Runs the main loop for ms milliseconds (the window draws, timers fire).
void run_loop_for(unsigned ms) {
  bool done = false;
  const guint t = g_timeout_add(ms, +[](gpointer d) -> gboolean {
    *static_cast<bool*>(d) = true;
    return G_SOURCE_REMOVE;
  }, &done);
  while (!done)
    gtk_main_iteration_do(TRUE);
  (void)t;
}

// Reads "x,y" and optional letters: "15,20cs" leaves used at 5, then 'c' adds 1 and 's' adds 2, so
// mods is 3. Other trailing characters are ignored.
bool parse_point(const std::string& s, SliceViewGesturePoint* p) {
  int x = 0, y = 0, used = 0;
  if (std::sscanf(s.c_str(), "%d,%d%n", &x, &y, &used) != 2)
    return false;
  p->x = x;
  p->y = y;
  p->mods = 0;
  for (size_t i = static_cast<size_t>(used); i < s.size(); ++i)
    p->mods |= s[i] == 'c' ? 1 : s[i] == 's' ? 2 : 0;
  return true;
}

// Parses the whole line before sending anything to the view, so a malformed point leaves the view
// untouched. The first point becomes the press and the others motions; "10,20 > 30,20" is a press
// and a release with no motion between.
bool perform_drag(const std::string& rest, std::string* error) {
  std::istringstream in(rest);
  std::string name, word;
  int button = 0;
  if (!(in >> name >> button))
    return fail(error, "drag needs a view and a button");
  GtkWidget* area = named_widget(name);
  SliceView* v = nullptr;
  // The name belongs to the drawing area, while the SliceView pointer may be attached to a
  // container around it, so the search climbs through the parents.
  for (GtkWidget* w = area; w && !v; w = gtk_widget_get_parent(w))
    v = static_cast<SliceView*>(g_object_get_data(G_OBJECT(w), "kub-slice-view"));
  if (!v)
    return fail(error, "no slice view named " + name);
  std::vector<SliceViewGesturePoint> points;
  SliceViewGesturePoint release{};
  bool have_release = false;
  while (in >> word) {
    if (word == ">") {
      if (!(in >> word) || !parse_point(word, &release))
        return fail(error, "bad release point");
      have_release = true;
      break;
    }
    SliceViewGesturePoint p{};
    if (!parse_point(word, &p))
      return fail(error, "bad point " + word);
    points.push_back(p);
  }
  if (points.empty() || !have_release)
    return fail(error, "a drag needs a press and a release");
  slice_view_press(v, button, points[0].x, points[0].y);
  for (size_t i = 1; i < points.size(); ++i)
    slice_view_motion(v, points[i].x, points[i].y, points[i].mods & 1, points[i].mods & 2);
  slice_view_release(v, button, release.x, release.y);
  return true;
}

bool save_screenshot(const std::string& path, std::string* error) {
  MainWindow* mw = main_window();
  if (!mw || !mw->window)
    return fail(error, "no main window");
  // Lets waiting redraws and layout changes from the previous action take place before the window
  // is drawn into the image.
  run_loop_for(50);
  GtkWidget* w = mw->window;
  const int width = gtk_widget_get_allocated_width(w), height = gtk_widget_get_allocated_height(w);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(s);
  gtk_widget_draw(w, cr);
  cairo_destroy(cr);
  const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok ? true : fail(error, "cannot write " + path);
}

// One line of what the window shows: the data source, the MPG state, the status bar and the current
// study with its drawn lines and summary.
void report_state() {
  std::string line = "report:";
  char buf[512];
  if (app && app->volume) {
    const KubIntSize4D& m = *app->volume->matrix_size;
    std::snprintf(buf, sizeof buf, " volume %dx%dx%d x %d(ch);", m.x, m.y, m.z, m.c);
    line += buf;
  }
  line += std::string(" MPG ") + (app && app->dti_data && app->dti_data->ready == 1 ? "ready" : "not ready") + ";";
  line += std::string(" status \"") + status_text() + "\";";
  if (const STUDY_OBJECT* s = get_current_study_object()) {
    const size_t lines = collect_group_lines(s->object_group).size();
    std::snprintf(buf, sizeof buf, " study \"%s\" type %d status %d, %d objects, %zu lines;", s->label, s->type, s->status,
                  s->object_group ? s->object_group->num_objects : 0, lines);
    line += buf;
    // Only types 0 to 3 are used as an index into panels. Line breaks in the summary become '|' so
    // that the report stays on one line.
    if (app->study_performer && s->type >= 0 && s->type < 4) {
      std::string summary = app->study_performer->panels[s->type].summary_text;
      for (char& c : summary)
        if (c == '\n')
          c = '|';
      line += " summary: " + summary;
    }
  }
  kub_console("%s\n", line.c_str());
}

// Marks w as the replayed widget until the scope ends, on each return path, and then restores the
// outer target. The mark also holds while the action runs a nested main loop, for instance for a
// dialog.
struct TargetScope {
  explicit TargetScope(GtkWidget* w) : outer(g_replay_target) { g_replay_target = w; }
  ~TargetScope() { g_replay_target = outer; }
  GtkWidget* outer;
};

std::vector<std::string> g_script;
// Zero-based index of the next script line. replay_step() increments it on reading, which also
// gives the one-based number printed in messages.
size_t g_next_line = 0;
bool g_in_step = false;
// True until the first script is loaded, so replay_finished() does not report a replay that was
// never started.
bool g_finished = true;
// Counts failures rather than lines: a failed action, a missing answer and an unused answer each
// add one, so a single line can add several.
int32_t g_errors = 0;

// Timer callback that performs at most one action per call, skipping blank and comment lines. It
// keeps its timer until the script is used up.
gboolean replay_step(gpointer) {
  // An action may run the main loop itself (a wait, a dialog), and this timer then fires inside
  // it. Without the guard the next line would start before the current one has finished.
  if (g_in_step)
    return G_SOURCE_CONTINUE;
  while (g_next_line < g_script.size()) {
    const std::string line = trim(g_script[g_next_line]);
    const size_t number = ++g_next_line;
    if (line.empty() || line[0] == '#')
      continue;
    if (split_word(line).first == "answer") {
      kub_console("replay: line %zu: no dialog was open for \"%s\"\n", number, line.c_str());
      ++g_errors;
      continue;
    }
    // Gathers the answer lines that directly follow, before the action runs, because its dialogs
    // ask for them while perform_action() is still active. For "answer file cancel" the queue
    // receives "file cancel". A blank line or comment ends the group.
    g_answers.clear();
    while (g_next_line < g_script.size()) {
      const std::string next = trim(g_script[g_next_line]);
      const auto [verb, rest] = split_word(next);
      if (verb != "answer")
        break;
      g_answers.push_back(rest);
      ++g_next_line;
    }
    g_in_step = true;
    std::string error;
    if (!perform_action(line, &error)) {
      kub_console("replay: line %zu: %s (%s)\n", number, error.c_str(), line.c_str());
      ++g_errors;
    }
    // Answers still queued mean that the expected dialog did not ask for them. They count as
    // errors and are dropped so that they cannot answer a dialog of a later line.
    for (const std::string& a : g_answers) {
      kub_console("replay: line %zu: answer not asked for: %s\n", number, a.c_str());
      ++g_errors;
    }
    g_answers.clear();
    g_in_step = false;
    // The last line may have ended the main loop (Quit): the replay is done with it.
    size_t rest = g_next_line;
    while (rest < g_script.size() && (trim(g_script[rest]).empty() || trim(g_script[rest])[0] == '#'))
      ++rest;
    if (rest < g_script.size())
      return G_SOURCE_CONTINUE; // one action per pass: the window draws in between
    break;
  }
  // The last action may have left a setting line waiting for its timer; writing it now puts it in
  // the log before the replay reports its end.
  flush_pending_action();
  kub_console("replay: done, %zu lines, %d failed\n", g_script.size(), g_errors);
  g_finished = true;
  return G_SOURCE_REMOVE;
}

} // namespace

void log_action(const std::string& line) {
  // The waiting setting happened earlier, so it has to be written first to keep the log in the
  // order of the input.
  flush_pending_action();
  write_line(line);
}

// Holds the line back and restarts the half second on each change. Typing "a", "ab", "abc" quickly
// into one entry leaves a single line ending in "abc". A different key writes the waiting line
// first.
void log_setting(const std::string& key, const std::string& line) {
  if (!g_pending_key.empty() && g_pending_key != key)
    flush_pending_action();
  g_pending_key = key;
  g_pending_line = line;
  if (g_pending_timer)
    g_source_remove(g_pending_timer);
  g_pending_timer = g_timeout_add(500, +[](gpointer) -> gboolean {
    // Cleared before the flush so that flush_pending_action() does not try to remove the source
    // that is running right now; the return value ends it.
    g_pending_timer = 0;
    flush_pending_action();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void flush_pending_action() {
  if (g_pending_timer) {
    g_source_remove(g_pending_timer);
    g_pending_timer = 0;
  }
  if (g_pending_key.empty())
    return;
  // The key is cleared before the line is written, so a flush requested by the observer finds
  // nothing waiting and the line is not written twice.
  g_pending_key.clear();
  write_line(g_pending_line);
  g_pending_line.clear();
}

// Returns a reference to the live log, which later actions extend; a caller that keeps lines
// across further input needs a copy.
const std::vector<std::string>& logged_actions() {
  flush_pending_action();
  return g_log;
}

void clear_action_log() {
  // Moves the waiting line into the log so that it is cleared with the rest, instead of turning up
  // later as the first line of the new log.
  flush_pending_action();
  g_log.clear();
}

int32_t write_action_script(const char* path) {
  if (!path || !*path)
    return -1;
  // Starts with '#', so replay_step() skips it as a comment.
  std::string text = "# Ryx action script: replay with  ryx --replay FILE [BOARD]\n";
  for (const std::string& line : logged_actions())
    text += line + "\n";
  return write_file_atomically(path, text.data(), text.size()) == 0 ? 0 : -1;
}

void command_save_actions_as_script() {
  if (select_file(g_script_path, sizeof g_script_path, nullptr) != KUB_FILE_OK)
    return;
  if (write_action_script(g_script_path) != 0) {
    kub_console("Err: cannot write %s\n", g_script_path);
    return;
  }
  // Large enough for the fixed text and the longest path: 15 characters plus 1023 and the
  // terminator make 1039.
  char text[1200];
  std::snprintf(text, sizeof text, "Actions saved: %s", g_script_path);
  set_status_message(text);
}

void name_widgets(GtkWidget* root) {
  // One hook covers present and future buttons, so it is installed once, while the walk below is
  // repeated for each root.
  if (!g_click_hook)
    g_click_hook = g_signal_add_emission_hook(
        g_signal_lookup("clicked", GTK_TYPE_BUTTON), 0, on_button_clicked_hook, nullptr, nullptr);
  walk(root, "");
}

// A name without a leading slash gets one before the search, so "A/entry" and "/A/entry" find the
// same widget. The match is otherwise exact, and the pointer returned is borrowed.
GtkWidget* named_widget(const std::string& name) {
  std::string key = name;
  if (!key.empty() && key[0] != '/')
    key = "/" + key;
  auto it = g_named.find(key);
  return it == g_named.end() ? nullptr : it->second;
}

std::string widget_name(GtkWidget* w) {
  const char* n = w ? static_cast<const char*>(g_object_get_data(G_OBJECT(w), k_name_key)) : nullptr;
  return n ? std::string(n).substr(n[0] == '/' ? 1 : 0) : std::string();
}

void set_replaying(bool on) { g_replaying = on; }
bool replaying() { return g_replaying; }

// Looks only at the front of the queue. If a question is asked while "file a.txt" is in front, the
// call fails and counts an error, and the file answer stays queued for a later dialog of the same
// action. The answer text is empty when the line gave none.
bool take_scripted_answer(const char* kind, const char* what, std::string* answer) {
  if (!g_answers.empty()) {
    const auto [k, rest] = split_word(g_answers.front());
    if (k == kind) {
      if (answer)
        *answer = rest;
      g_answers.pop_front();
      return true;
    }
  }
  kub_console("replay: no answer for the %s \"%s\"; cancelled\n", kind, what ? what : "");
  ++g_errors;
  return false;
}

// Handles first the verbs that do their own parsing or need no widget, then treats the rest as a
// name and an argument. Since the widget is the target of a TargetScope, its own signal handlers
// log the replayed change as they would the user's.
bool perform_action(const std::string& line, std::string* error) {
  if (g_observer)
    g_observer(""); // the state before a replayed line acts, as before the user's own input
  const auto [verb, rest] = split_word(line);
  if (verb == "menu") {
    // The whole rest is the path, as menu labels may contain spaces. The main menu is searched
    // before the panel menus.
    GtkWidget* item = find_menu_item(rest.c_str());
    if (!item)
      item = find_panel_menu_item(rest.c_str());
    if (!item)
      return fail(error, "no menu item " + rest);
    TargetScope scope(item);
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    return true;
  }
  if (verb == "wait") {
    // A missing or negative number becomes 0, which still runs the main loop until the timer has
    // fired.
    run_loop_for(static_cast<unsigned>(std::max(0, std::atoi(rest.c_str()))));
    return true;
  }
  if (verb == "screenshot")
    return save_screenshot(rest, error);
  if (verb == "report") {
    report_state();
    return true;
  }
  if (verb == "names") {
    for (const auto& [n, w] : g_named)
      kub_console("name: %s\n", n.c_str() + (n[0] == '/' ? 1 : 0));
    return true;
  }
  if (verb == "drag")
    return perform_drag(rest, error);
  if (verb == "wheel") { // "wheel NAME +1|-1": one wheel step through the slices of a view
    const auto [area_name, step] = split_word(rest);
    SliceView* v = nullptr;
    for (GtkWidget* a = named_widget(area_name); a && !v; a = gtk_widget_get_parent(a))
      v = static_cast<SliceView*>(g_object_get_data(G_OBJECT(a), "kub-slice-view"));
    if (!v)
      return fail(error, "no slice view named " + area_name);
    if (step != "+1" && step != "-1")
      return fail(error, "a wheel step is +1 or -1");
    TargetScope scope(v->drawing_area);
    view_wheel(v, step == "+1" ? 1 : -1, false);
    return true;
  }
  const auto [name, arg] = split_word(rest);
  GtkWidget* w = named_widget(name);
  if (!w)
    return fail(error, "no widget named " + name);
  TargetScope scope(w);
  if (verb == "click") {
    if (auto* p = static_cast<KubColorPatch*>(g_object_get_data(G_OBJECT(w), "kub-color-patch")))
      click_color_patch(p);
    else if (GTK_IS_MENU_ITEM(w))
      gtk_menu_item_activate(GTK_MENU_ITEM(w));
    else if (GTK_IS_BUTTON(w))
      gtk_button_clicked(GTK_BUTTON(w));
    else
      return fail(error, name + " cannot be clicked");
    return true;
  }
  if (verb == "toggle" || verb == "choose") {
    if (!GTK_IS_TOGGLE_BUTTON(w))
      return fail(error, name + " is not a toggle");
    // "choose" can only switch on. The button is clicked only when its state differs, so "toggle
    // NAME on" for a box that is already on changes nothing and still succeeds.
    const bool want = verb == "choose" || arg == "on";
    if (verb == "toggle" && arg != "on" && arg != "off")
      return fail(error, "toggle wants on or off");
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)) != want)
      gtk_button_clicked(GTK_BUTTON(w));
    return true;
  }
  if (verb == "entry") {
    if (!GTK_IS_ENTRY(w))
      return fail(error, name + " is not an entry");
    gtk_entry_set_text(GTK_ENTRY(w), arg.c_str());
    return true;
  }
  if (verb == "text") {
    if (!GTK_IS_TEXT_VIEW(w))
      return fail(error, name + " is not a text");
    const std::string text = unescape_text(arg);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w)), text.c_str(), -1);
    return true;
  }
  if (verb == "spin") {
    if (!GTK_IS_SPIN_BUTTON(w))
      return fail(error, name + " is not a spin button");
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(w), std::strtod(arg.c_str(), nullptr));
    return true;
  }
  if (verb == "page") {
    if (!GTK_IS_NOTEBOOK(w))
      return fail(error, name + " is not a notebook");
    const int page = std::atoi(arg.c_str());
    if (page < 0 || page >= gtk_notebook_get_n_pages(GTK_NOTEBOOK(w)))
      return fail(error, "no page " + arg);
    gtk_notebook_set_current_page(GTK_NOTEBOOK(w), page);
    return true;
  }
  if (verb == "select") {
    if (!GTK_IS_TREE_VIEW(w))
      return fail(error, name + " is not a list");
    GtkTreeSelection* ts = gtk_tree_view_get_selection(GTK_TREE_VIEW(w));
    // Counts top-level rows, matching the indices written by selected_rows(). All rows are checked
    // before the selection is touched, so a bad one leaves it unchanged.
    const int rows = gtk_tree_model_iter_n_children(gtk_tree_view_get_model(GTK_TREE_VIEW(w)), nullptr);
    std::vector<int> wanted;
    if (arg != "none") {
      std::stringstream in(arg);
      std::string item;
      while (std::getline(in, item, ',')) {
        const int r = std::atoi(item.c_str());
        if (r < 0 || r >= rows)
          return fail(error, "no row " + item);
        wanted.push_back(r);
      }
    }
    // Selecting a path in multiple mode adds to what is selected, so the old rows must go first.
    // In the other modes a new row replaces the old one, and clearing is needed only for "none".
    if (gtk_tree_selection_get_mode(ts) == GTK_SELECTION_MULTIPLE || wanted.empty())
      gtk_tree_selection_unselect_all(ts);
    for (int r : wanted) {
      GtkTreePath* p = gtk_tree_path_new_from_indices(r, -1);
      gtk_tree_selection_select_path(ts, p);
      gtk_tree_path_free(p);
    }
    return true;
  }
  return fail(error, "unknown action " + verb);
}

// Reads the whole script and returns at once; the actions run later from the main loop. An
// unreadable file leaves the previous replay state as it was. g_replaying is not changed here,
// only by set_replaying().
bool start_replay(const char* path) {
  std::ifstream in(path ? path : "");
  if (!in)
    return false;
  g_script.clear();
  for (std::string line; std::getline(in, line);)
    g_script.push_back(line);
  g_next_line = 0;
  g_errors = 0;
  g_finished = false;
  g_timeout_add(20, replay_step, nullptr);
  return true;
}

bool replay_finished() { return g_finished; }
int32_t replay_errors() { return g_errors; }

} // namespace kub::ui
