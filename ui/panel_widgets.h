#pragma once
// Small widget helpers shared by the study and ROI panels: widgets shown or hidden from code only,
// radio rows, labelled entries, item-factory style menus built from a path table, and list columns.

#include <cstdint>
#include <gtk/gtk.h>
#include <string>

namespace kub::ui {

// Shows w with its children once, then leaves its visibility to code (show_all passes it by).
void keep_visibility(GtkWidget* w, bool visible);

// A row of radio buttons packed into box; out[i] receives each; toggled(button, data) on each.
void radio_row(GtkWidget* box, const char* const* labels, int count, GtkWidget** out, GCallback toggled, gpointer data);
// The index of the active button of a radio row, -1 when none.
int active_radio(GtkWidget* const* buttons, int count);

// One entry of a menu table: a separator, a branch item or a command item.
enum class PanelMenuKind { item, separator, branch };
struct PanelMenuEntry {
  const char* path; // "/Study/New/Fiber tracking"; a separator names the branch it belongs to
  PanelMenuKind kind;
};
// A menu bar with one top-level branch, built from the table in order; branches missing from the
// table are created by their first item. activate(path) runs for every command item.
GtkWidget* build_path_menu_bar(const PanelMenuEntry* entries, int count, void (*activate)(const char* path));
// The command item of path in a bar built above (tests), nullptr when unknown.
GtkWidget* find_panel_menu_item(const char* path);

// A text column of a list view (model column `column`), centred or left-aligned, rows 20 pixels high.
void add_text_column(GtkWidget* tree, const char* title, int column, bool centred);
// The ROI and study list views: a scrolled single-selection tree of five text columns (the last
// left-aligned) over a new list store, at least `height` pixels tall; on_row gets "changed".
// Returns the scrolled window; *tree and *store receive the view and its model (owned by the view).
GtkWidget* new_object_list_view(const char* const titles[5],
                                int height,
                                GCallback on_row,
                                GtkWidget** tree,
                                GtkListStore** store);

// Sets entry text without running its "changed" handlers' writes: the caller's guard flag is set meanwhile.
void set_entry_text(GtkWidget* entry, const std::string& text, bool* guard);

} // namespace kub::ui
