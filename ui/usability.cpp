/*
 * Adds the window-wide services around the panels: recent and dropped files, tooltips, text
 * windows, the quit question and the cutting of user input into undo steps. install_usability sets
 * two hooks: on_event sees GDK events before GTK does and marks undo boundaries, and observe reads
 * the action log to learn which files were opened or saved. A recent or dropped file takes the
 * menu's own route: open_with_command parks the path in g_preset_file and activates the menu item,
 * whose file selection collects it through take_preset_file_answer. The state sits in globals
 * without locks, so calls belong on the GUI thread.
 */
#include "ui/usability.h"

#include "base/atomic_file.h"
#include "base/ui_hooks.h"
#include "dti/dti_data.h"
#include "files/work_session.h"
#include "formats/dti_file.h"
#include "objects/app_context.h"
#include "ui/action_log.h"
#include "ui/commands.h"
#include "ui/live_tracking.h"
#include "ui/main_window.h"
#include "ui/plots.h"
#include "ui/undo.h"
#include "ui/viewer_overlay.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtk/gtk.h>
#include <map>

namespace kub::ui {

namespace {

namespace fs = std::filesystem;

constexpr size_t k_max_recent = 10;

// Borrowed from the caller of install_usability and null again after finalize_usability, so users
// of it test it first.
MainWindow* g_window = nullptr;
std::vector<std::pair<std::string, std::string>> g_recent;
std::string g_preset_file;     // the next file selection's answer
bool g_has_preset = false;
std::string g_last_menu;       // the File command whose file answer comes next
UndoState g_saved;             // the records at the last save or data source
bool g_saved_known = false;
bool g_quitting = false;       // the question was answered: no second one on the way out
// These two are the slots of text_window: null while the window is closed, cleared by the window's
// own destroy handler.
GtkWidget* g_help_window = nullptr;
GtkWidget* g_mpg_window = nullptr;

// The spelling counts: some paths end in a blank, and the backslash before a slash marks a slash
// inside a label instead of a submenu step.
const char* const k_open_commands[] = {
    "/File/Open work data",
    "/File/Import/DICOM (directory) ",
    "/File/Import/DTI file (incl. MPG setting) ",
    "/File/Import/ZENTRAVIEW file ",
    "/File/Import/NIfTI + bval\\/bvec ",
};

bool is_open_command(const std::string& path) {
  for (const char* c : k_open_commands)
    if (path == c || path + " " == c)
      return true;
  return false;
}

// Gives back the table's spelling for a path whose trailing blank was lost, so
// "/File/Import/ZENTRAVIEW file" gets its final blank back. Other paths pass through unchanged.
std::string canonical_command(const std::string& path) {
  for (const char* c : k_open_commands)
    if (path == c || path + " " == c)
      return c;
  return path;
}

// An empty XDG_CONFIG_HOME counts as unset. With HOME=/h and no XDG_CONFIG_HOME the result is
// /h/.config/ryx/recent_files; with neither set it lies under the working directory.
fs::path recent_store() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  fs::path base = xdg && *xdg ? fs::path(xdg) : fs::path(home && *home ? home : ".") / ".config";
  return base / "ryx" / "recent_files";
}

void load_recent() {
  g_recent.clear();
  std::ifstream in(recent_store());
  std::string line;
  while (std::getline(in, line) && g_recent.size() < k_max_recent) {
    // The split is at the first tab, so a tab inside the path survives. Lines without a tab, or
    // whose command is not in k_open_commands, are dropped, which keeps every loaded entry tied to
    // a command that opens files.
    const size_t tab = line.find('\t');
    if (tab != std::string::npos && is_open_command(line.substr(0, tab)))
      g_recent.emplace_back(canonical_command(line.substr(0, tab)), line.substr(tab + 1));
  }
}

void save_recent() {
  std::error_code ec;
  // A failure to create the folder is not reported here; it shows up as an output file that is not
  // ok, and then the list just stays in memory for this run.
  fs::create_directories(recent_store().parent_path(), ec);
  kub::AtomicFile out(recent_store().string().c_str());
  if (!out.ok())
    return;
  for (const auto& [command, path] : g_recent)
    out.print("%s\t%s\n", command.c_str(), path.c_str());
  out.commit();
}

// Turns a menu path into readable text: "/File/Import/NIfTI + bval\\/bvec " becomes "File / Import
// / NIfTI + bval/bvec". Counting from 1 skips the leading slash, an escaping backslash is dropped,
// and the slash after it is copied without blanks around it.
std::string shown_command(const std::string& path) {
  std::string out;
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '\\' && i + 1 < path.size() && path[i + 1] == '/')
      continue;
    out += path[i] == '/' && (i == 0 || path[i - 1] != '\\') ? std::string(" / ") : std::string(1, path[i]);
  }
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

// The action log's lines, seen after undo has recorded its step: files opened and sessions saved.
std::string g_pending_save;

// Follows a File command over several log lines. "menu /File/Save work data" sets g_last_menu,
// "answer file /d/a" then sets g_pending_save, and the line after that takes the new saved state.
// For an open command the file answer goes to the recent list at once.
void observe(const std::string& line) {
  undo_action_boundary(line);
  if (!g_pending_save.empty()) { // the save ran between its answer and this line
    std::error_code ec;
    if (fs::exists(g_pending_save, ec)) {
      g_saved = capture_undo_state();
      g_saved_known = true;
    }
    g_pending_save.clear();
  }
  if (line.empty())
    return;
  if (line.rfind("menu ", 0) == 0) {
    g_last_menu = line.substr(5);
    return;
  }
  if (line.rfind("answer file ", 0) == 0 && !g_last_menu.empty()) {
    const std::string path = line.substr(12);
    if (path != "cancel") {
      if (is_open_command(g_last_menu))
        remember_recent_file(canonical_command(g_last_menu), path);
      else if (g_last_menu == "/File/Save work data")
        g_pending_save = path;
    }
  }
  // Another kind of answer may come between the menu line and its file answer, so answers keep
  // g_last_menu. Any other line ends the command, and a later file answer is then not credited to
  // it.
  if (line.rfind("answer ", 0) != 0)
    g_last_menu.clear();
}

// In GTK, TRUE from a delete-event handler keeps the window and FALSE lets it be destroyed, hence
// the inversion.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) { return confirm_quit() ? FALSE : TRUE; }

// Every press of a button or a key starts a user action: the state before it is a boundary (a drag
// changes the views before its line is logged at the release).
// Keys typed into one entry after another are one action.
void on_event(GdkEvent* e, gpointer) {
  // Holds the entry being typed into. The pointer is compared but not followed, so it does no harm
  // if that widget has since been destroyed.
  static GtkWidget* typing = nullptr;
  if (e->type == GDK_BUTTON_PRESS || e->type == GDK_SCROLL) {
    typing = nullptr;
    undo_action_boundary("");
  } else if (e->type == GDK_KEY_PRESS) {
    GtkWidget* focus = nullptr;
    if (g_window && g_window->window)
      focus = gtk_window_get_focus(GTK_WINDOW(g_window->window));
    // A key with Ctrl or Alt held is a shortcut even inside an entry, so it gets a boundary of its
    // own and ends the typing run.
    const bool text = focus && GTK_IS_EDITABLE(focus) && !(e->key.state & (GDK_CONTROL_MASK | GDK_MOD1_MASK));
    if (!text || focus != typing)
      undo_action_boundary("");
    typing = text ? focus : nullptr;
  }
  // This handler replaces GTK's own, so without this call no widget would receive events. It comes
  // last because the boundary must capture the state before the event changes it.
  gtk_main_do_event(e);
}

bool has_tooltip(GtkWidget* w) {
  gchar* t = gtk_widget_get_tooltip_text(w);
  const bool yes = t && *t;
  g_free(t);
  return yes;
}

// Walks the widget tree and gives a tip to each button that has none, so tips set elsewhere are
// kept. The label is looked up with its blanks, because they tell buttons apart: "  Clear  "
// resets a grown voxel group while " Clear " empties the drawn region.
void set_tooltips(GtkWidget* w) {
  static const std::map<std::string, const char*> known = {
      {" Analyze and Display ", "Run the current study and show its result in the renderer"},
      {" < ", "Previous channel"},
      {" > ", "Next channel"},
      {" G ", "Grey window from the channel's value range"},
      {" T ", "Threshold display (binary), sync. off"},
      {"sync.", "Follow the renderer's cursor"},
      {" 3D Grow ", "Grow the voxel group from the drawn region"},
      {"  Dilate  ", "Dilate the voxel group by one voxel"},
      {"  Erode  ", "Erode the voxel group by one voxel"},
      {"  Clear  ", "Back to the drawn region alone"},
      {" 2D Dilation ", "Dilate the drawn region by one pixel"},
      {" 2D Erosion ", "Erode the drawn region by one pixel"},
      {" Clear ", "Clear the drawn region"},
      {" visible ", "Show this object's graphics in the renderer"},
      {" visible", "Show this object's graphics in the renderer"},
  };
  if (!w)
    return;
  if (GTK_IS_BUTTON(w) && !has_tooltip(w)) {
    const char* label = gtk_button_get_label(GTK_BUTTON(w));
    std::string tip;
    if (label) {
      auto it = known.find(label);
      if (it != known.end()) {
        tip = it->second;
      } else {
        std::string t = label;
        while (!t.empty() && t.front() == ' ')
          t.erase(t.begin());
        while (!t.empty() && t.back() == ' ')
          t.pop_back();
        // A radio button is also a toggle button in GTK's class tree, so it has to be tested
        // first. An unknown toggle labelled " Fit " gets "Switch on or off: Fit", a plain button
        // just "Fit".
        tip = GTK_IS_RADIO_BUTTON(w)    ? "Choose: " + t
              : GTK_IS_TOGGLE_BUTTON(w) ? "Switch on or off: " + t
                                        : t;
      }
    } else {
      // A button without a label, such as one holding a picture, is recognised by parts of its
      // widget name.
      const std::string name = widget_name(w);
      tip = name.find("zoom_in") != std::string::npos    ? "Zoom in (Ctrl+wheel)"
            : name.find("zoom_out") != std::string::npos ? "Zoom out (Ctrl+wheel)"
            : name.find("/color") != std::string::npos   ? "Choose the colour"
                                                         : "Button";
    }
    gtk_widget_set_tooltip_text(w, tip.c_str());
  }
  if (GTK_IS_FRAME(w) && widget_name(w).find("/color") != std::string::npos && !has_tooltip(w))
    gtk_widget_set_tooltip_text(w, "Click to choose the colour");
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* k = kids; k; k = k->next)
      set_tooltips(GTK_WIDGET(k->data));
    // Frees the list cells alone; the children still belong to their container.
    g_list_free(kids);
  }
}

// Files dropped on the window: each opened by the import that fits it.
void on_drop(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time, gpointer) {
  gchar** uris = gtk_selection_data_get_uris(data);
  std::vector<std::string> list;
  for (gchar** u = uris; u && *u; ++u)
    list.emplace_back(*u);
  g_strfreev(uris);
  gtk_drag_finish(ctx, open_dropped_uris(list) > 0, FALSE, time);
}

// Opens a read-only window and stores it in *slot, replacing the one already there, so a repeated
// command shows fresh lines. The slot is also handed to the destroy handler, so it must outlive
// the window; the callers pass globals.
GtkWidget* text_window(const char* title, const std::vector<std::string>& lines, GtkWidget** slot, int w, int h) {
  if (*slot) {
    gtk_widget_destroy(*slot);
    *slot = nullptr;
  }
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), title);
  gtk_window_set_default_size(GTK_WINDOW(win), w, h);
  if (g_window && g_window->window)
    gtk_window_set_transient_for(GTK_WINDOW(win), GTK_WINDOW(g_window->window));
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  GtkWidget* view = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(view), TRUE);
  std::string text;
  for (const std::string& l : lines)
    text += l + "\n";
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), text.c_str(), -1);
  gtk_container_add(GTK_CONTAINER(scroll), view);
  gtk_container_add(GTK_CONTAINER(win), scroll);
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer s) {
                     auto** p = static_cast<GtkWidget**>(s);
                     if (*p == gone)
                       *p = nullptr;
                   }),
                   slot);
  gtk_widget_show_all(win);
  *slot = win;
  return win;
}

void open_recent_item(GtkMenuItem* item, gpointer) {
  // The first entry's index 0 is stored as a null pointer and reads back as 0, so it needs no
  // special case.
  const auto index = static_cast<size_t>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "kub-recent")));
  if (index >= g_recent.size())
    return;
  // Copied, not referenced: opening the file leads through the log to remember_recent_file, which
  // moves the entries of g_recent while these strings are still in use.
  const auto [command, path] = g_recent[index];
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    kub_beep();
    char text[1200];
    std::snprintf(text, sizeof text, "The file is gone:\n%s", path.c_str());
    show_message_box("Important Notice", text, 320, 120);
    return;
  }
  open_with_command(command, path);
}

} // namespace

// Expects the panels to exist already, since overlay and tooltips are applied to the widgets found
// now. observe is set after install_undo and passes each line on to undo_action_boundary itself,
// so steps are still recorded with it in place.
void install_usability(MainWindow* w) {
  g_window = w;
  install_undo();
  set_action_observer(observe); // undo's boundary first, then the file bookkeeping
  install_live_tracking();
  gdk_event_handler_set(on_event, nullptr, nullptr);
  load_recent();
  rebuild_recent_menu();
  if (w && w->window) {
    gtk_window_set_resizable(GTK_WINDOW(w->window), TRUE);
    // Without this mark a second call on the same window would connect the handlers twice, and one
    // drop would open its files twice.
    if (!g_object_get_data(G_OBJECT(w->window), "kub-usability")) { // once per window (tests reuse it)
      g_object_set_data(G_OBJECT(w->window), "kub-usability", GINT_TO_POINTER(1));
      g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), nullptr);
      gtk_drag_dest_set(w->window, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
      gtk_drag_dest_add_uri_targets(w->window);
      g_signal_connect(w->window, "drag-data-received", G_CALLBACK(on_drop), nullptr);
    }
    install_viewer_overlay(w->window);
    install_result_plots();
    set_tooltips(w->window);
  }
  g_saved_known = false;
}

void finalize_usability() {
  reset_live_tracking();
  for (GtkWidget** slot : {&g_help_window, &g_mpg_window})
    if (*slot) {
      gtk_widget_destroy(*slot);
      *slot = nullptr;
    }
  // The GDK event handler stays installed, so from here on on_event finds no window and skips the
  // focus lookup.
  g_window = nullptr;
  g_quitting = false;
}

void note_new_data_source() {
  reset_undo_history();
  reset_live_tracking();
  reset_result_plots();
  g_saved_known = false; // taken at the next look, once the source's objects are in
}

bool has_unsaved_work() {
  if (!app)
    return false;
  if (!g_saved_known) {
    g_saved = capture_undo_state();
    g_saved_known = true;
    return can_undo();
  }
  // The contents are compared, not the number of steps: a change that is undone back to the saved
  // state no longer counts as unsaved.
  return !(capture_undo_state() == g_saved);
}

// Both the Quit command and the window's close button come through here. Once the answer is yes,
// g_quitting makes later calls return true without asking, until finalize_usability clears it.
// With nothing changed and no MPG setting ready, the program quits without a question.
bool confirm_quit() {
  if (g_quitting)
    return true;
  const bool unsaved = has_unsaved_work();
  const bool ready = app && app->dti_data && app->dti_data->ready == 1;
  if (unsaved || ready) {
    kub_beep();
    const char* text = unsaved ? "ROIs or studies changed since the last save.\nDo you REALLY quit the program?"
                               : "Do you REALLY quit the program?";
    if (ask_question("Important Notice", text, unsaved ? 320 : 240, unsaved ? 120 : 100) != KUB_QUESTION_OK)
      return false;
  }
  g_quitting = true;
  return true;
}

void command_quit_asking() {
  if (confirm_quit())
    gtk_main_quit();
}

std::vector<std::string> keyboard_help_lines() {
  std::vector<std::string> out;
  int32_t n = 0;
  const MenuCommand* table = main_menu_commands(&n);
  for (int32_t i = 0; i < n; ++i) {
    // Commands without a shortcut or without an action have nothing to show here.
    if (!table[i].accelerator || !table[i].action)
      continue;
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(table[i].accelerator, &key, &mods);
    gchar* label = gtk_accelerator_get_label(key, mods);
    char line[512];
    // The key column is 16 wide plus one blank, which is the column where the descriptions of the
    // fixed lines below begin.
    std::snprintf(line, sizeof line, "%-16s %s", label ? label : table[i].accelerator, shown_command(table[i].path).c_str());
    g_free(label);
    out.emplace_back(line);
  }
  out.emplace_back("");
  out.emplace_back("In a slice view:");
  out.emplace_back("Wheel            next / previous slice");
  out.emplace_back("Ctrl+Wheel       zoom in / out");
  out.emplace_back("Ctrl+Left drag   pan");
  out.emplace_back("Ctrl+Middle drag move through slices (sphere size in the spherical view)");
  out.emplace_back("Ctrl+Right drag  grey window (level up/down, width left/right)");
  out.emplace_back("Left drag        draw the outline, or the sphere's radius");
  return out;
}

void command_keyboard_help() { text_window("Keyboard shortcuts", keyboard_help_lines(), &g_help_window, 520, 560); }

std::vector<std::string> mpg_table_lines() {
  std::vector<std::string> out;
  const KubDtiData* d = app ? app->dti_data : nullptr;
  if (!d) {
    out.emplace_back("No DTI data.");
    return out;
  }
  char line[160];
  std::snprintf(line,
                sizeof line,
                "%d DTI channels, %d So (b=0); MPG setting %s",
                d->num_DTI_channels,
                d->num_So_channels,
                d->ready == 1 ? "ready" : "NOT ready");
  out.emplace_back(line);
  out.emplace_back(" ch  kind     b (s/mm2)      x         y         z");
  // The heading shows the count as stored, but the loop is held to the size of the per-channel
  // arrays, and a negative count gives no rows.
  const int32_t n = std::clamp(d->num_DTI_channels, 0, static_cast<int32_t>(KUB_DTI_MAX_CHANNELS));
  for (int32_t c = 0; c < n; ++c) {
    const KubVector3D& v = d->MPG_vectors[c];
    // The b=0 channels come first and are part of the total: with 7 channels and 1 So, row 0 is
    // "So" and rows 1 to 6 are "DWI".
    std::snprintf(line,
                  sizeof line,
                  "%3d  %-6s %10.1f  %8.4f  %8.4f  %8.4f",
                  c,
                  c < d->num_So_channels ? "So" : "DWI",
                  static_cast<double>(d->b_values[c]),
                  static_cast<double>(v.x),
                  static_cast<double>(v.y),
                  static_cast<double>(v.z));
    out.emplace_back(line);
  }
  return out;
}

void command_show_mpg_table() { text_window("MPG table", mpg_table_lines(), &g_mpg_window, 460, 520); }

void remember_recent_file(const std::string& command, const std::string& path) {
  std::error_code ec;
  // Made absolute so that one file opened by a relative and by a full path gives one entry, and
  // the entry still works from another working directory. If that fails, the path is kept as
  // given.
  std::string full = fs::absolute(path, ec).string();
  if (ec)
    full = path;
  // Matching is by path alone, so a file reopened by another command moves to the front under the
  // new command. With ten entries, a new path makes eleven and the oldest is cut off.
  for (size_t i = 0; i < g_recent.size(); ++i)
    if (g_recent[i].second == full) {
      g_recent.erase(g_recent.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  g_recent.insert(g_recent.begin(), {canonical_command(command), full});
  if (g_recent.size() > k_max_recent)
    g_recent.resize(k_max_recent);
  save_recent();
  rebuild_recent_menu();
}

const std::vector<std::pair<std::string, std::string>>& recent_files() { return g_recent; }

// Each item carries its index into g_recent, so the menu has to be rebuilt whenever the list
// changes. Before the menu exists this does nothing and the list is kept.
void rebuild_recent_menu() {
  GtkWidget* branch = find_menu_item("/File/Recent files");
  GtkWidget* menu = branch ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(branch)) : nullptr;
  if (!menu)
    return;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* k = kids; k; k = k->next)
    gtk_widget_destroy(GTK_WIDGET(k->data));
  g_list_free(kids);
  if (g_recent.empty()) {
    GtkWidget* none = gtk_menu_item_new_with_label("(none)");
    gtk_widget_set_sensitive(none, FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), none);
  }
  for (size_t i = 0; i < g_recent.size(); ++i) {
    const std::string label = fs::path(g_recent[i].second).filename().string() + "   (" +
                              shown_command(g_recent[i].first) + ")";
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    gtk_widget_set_tooltip_text(item, g_recent[i].second.c_str());
    g_object_set_data(G_OBJECT(item), "kub-recent", GINT_TO_POINTER(static_cast<int>(i)));
    g_signal_connect(item, "activate", G_CALLBACK(open_recent_item), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
}

// Runs the menu command with its file question already answered. The result says whether the
// command asked for a file and took this one, not whether loading succeeded.
bool open_with_command(const std::string& command, const std::string& path) {
  GtkWidget* item = find_menu_item(command.c_str());
  if (!item)
    return false;
  g_preset_file = path;
  g_has_preset = true;
  gtk_menu_item_activate(GTK_MENU_ITEM(item)); // logged as the menu line and its file answer
  // take_preset_file_answer lowers the flag when it hands the path over. If the command ended
  // without asking, the flag is still up and must be lowered here, or the next unrelated file
  // selection would be answered with this path.
  const bool used = !g_has_preset;
  g_has_preset = false;
  return used;
}

bool take_preset_file_answer(std::string* path) {
  if (!g_has_preset)
    return false;
  g_has_preset = false;
  if (path)
    *path = g_preset_file;
  return true;
}

int32_t open_dropped_uris(const std::vector<std::string>& uris) {
  int32_t opened = 0;
  for (const std::string& uri : uris) {
    // Null for a URI that is not a local file; such a drop is passed over without a message.
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (!path)
      continue;
    const std::string command = import_command_for(path);
    if (command.empty()) {
      char text[512];
      std::snprintf(text, sizeof text, " Not a file Ryx can open: %s", path);
      set_status_message(text);
    } else {
      std::error_code ec;
      // The DICOM import takes a folder, so a dropped /d/s1/a.dcm is opened as /d/s1, while a
      // dropped folder is passed as it is.
      const bool folder = command.find("DICOM") != std::string::npos && !fs::is_directory(path, ec);
      if (open_with_command(command, folder ? fs::path(path).parent_path().string() : std::string(path)))
        ++opened;
    }
    g_free(path);
  }
  return opened;
}

std::string import_command_for(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec))
    return "/File/Import/DICOM (directory) ";
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return "";
  char head[64] = {};
  in.read(head, sizeof head - 1);
  // A file shorter than 63 bytes ends the read early, so the string is cut to the bytes really
  // read.
  const std::string h(head, static_cast<size_t>(in.gcount()));
  // Content is tested before the name: a session file called x.raw still opens as work data. The
  // extensions below are compared with case, so "a.NII" fits none of them.
  if (h.rfind(KUB_SESSION_FILE_HEADER, 0) == 0)
    return "/File/Open work data";
  if (h.rfind(KUB_DTI_FILE_HEADER, 0) == 0)
    return "/File/Import/DTI file (incl. MPG setting) ";
  const std::string name = fs::path(path).filename().string();
  const auto ends = [&](const char* s) {
    const size_t n = std::strlen(s);
    return name.size() >= n && name.compare(name.size() - n, n, s) == 0;
  };
  if (ends(".nii") || ends(".nii.gz"))
    return "/File/Import/NIfTI + bval\\/bvec ";
  if (ends(".dcm") || ends(".DCM")) // a DICOM file: its folder is the series
    return "/File/Import/DICOM (directory) ";
  if (ends(".raw"))
    return "/File/Import/ZENTRAVIEW file ";
  return "";
}

} // namespace kub::ui
