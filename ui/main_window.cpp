/*
 * Builds the single main window and keeps its record in g_window, through which the status, memo
 * and page functions reach their widgets. The menus come from the command table, read in order:
 * each path is split at its last separator, missing parent menus are made on the way, and every
 * branch and command item is filed under its path for find_menu_item. An activated item carries
 * its table row to on_activate, which logs the path and runs the action. Without a window the
 * accessors do nothing or return a neutral value.
 */
#include "ui/main_window.h"

#include "ui/action_log.h"
#include "ui/commands.h"

#include <cstring>
#include <map>
#include <string>

namespace kub::ui {

namespace {

MainWindow* g_window = nullptr;
std::map<std::string, GtkWidget*> g_items; // command path -> menu item
std::map<std::string, GtkWidget*> g_menus; // branch path -> submenu

// A "\\/" in a path is a slash of the label, not a submenu.
size_t last_separator(const std::string& path) {
  // Scans from the end; the test before the decrement lets i reach 0 without wrapping. In
  // "/File/Save\/Load" the slash at 11 follows a backslash and is passed over, so the result is 5.
  for (size_t i = path.size(); i-- > 0;)
    if (path[i] == '/' && (i == 0 || path[i - 1] != '\\'))
      return i;
  return std::string::npos;
}
// "/File/Quit" gives "/File" and "/File" gives "", which stands for the menu bar. A path without a
// separator comes back whole, so paths must begin with a slash for the climb through the parents
// to end.
std::string parent_of(const std::string& path) { return path.substr(0, last_separator(path)); }
std::string leaf_of(const std::string& path) {
  // Drops the backslash of an escaped slash, so the leaf "Save\/Load" is shown as "Save/Load";
  // other backslashes stay.
  std::string leaf = path.substr(last_separator(path) + 1), out;
  for (size_t i = 0; i < leaf.size(); ++i)
    if (!(leaf[i] == '\\' && i + 1 < leaf.size() && leaf[i + 1] == '/'))
      out += leaf[i];
  return out;
}

// Declared ahead because it and make_branch call each other.
GtkWidget* menu_for(const std::string& branch);

// Creates the branch item and its submenu under its parent (the menu bar for top-level branches).
GtkWidget* make_branch(const std::string& path, bool right) {
  const std::string label = leaf_of(path);
  // In a branch label an underscore marks the mnemonic key; command items are made with plain
  // labels, where it is shown as it is.
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label.c_str());
  GtkWidget* sub = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(sub), g_window->accel_group);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
  // Asking menu_for for the parent creates missing levels from the outside in: for "/A/B" with
  // neither known, "/A" is made and put on the bar first, then B is appended to its submenu.
  const std::string parent = parent_of(path);
  if (parent.empty())
    gtk_menu_shell_append(GTK_MENU_SHELL(g_window->menubar), item);
  else
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_for(parent)), item);
  if (right) {
    // The call is deprecated in GTK 3, so its warning is silenced for this one statement.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_item_set_right_justified(GTK_MENU_ITEM(item), TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  g_items[path] = item;
  g_menus[path] = sub;
  return sub;
}

GtkWidget* menu_for(const std::string& branch) {
  auto it = g_menus.find(branch);
  if (it != g_menus.end())
    return it->second;
  return make_branch(branch, false); // implicit branch (the /Setting submenus)
}

void on_activate(GtkMenuItem* item, gpointer data) {
  auto* cmd = static_cast<const MenuCommand*>(data);
  // Choosing a radio item emits "activate" on the item it replaces as well; this test keeps one
  // choice from logging and running two commands.
  if (GTK_IS_RADIO_MENU_ITEM(item) && !gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)))
    return; // the radio item being switched off
  // Logged before the action runs, and also for rows that have no action.
  log_action(std::string("menu ") + cmd->path);
  if (cmd->action)
    cmd->action();
}

void build_menus() {
  int32_t n = 0;
  const MenuCommand* table = main_menu_commands(&n);
  GSList* radio_group = nullptr;
  for (int32_t i = 0; i < n; ++i) {
    const MenuCommand& c = table[i];
    const std::string path = c.path;
    switch (c.kind) {
    case MenuKind::branch:
    case MenuKind::last_branch:
      // Always makes a new item, so a branch row must come before the rows under it. After an
      // implicit creation there would be two menus of the same path, and the maps would keep only
      // the second.
      make_branch(path, c.kind == MenuKind::last_branch);
      continue;
    case MenuKind::separator:
      // Only the parent part of a separator's path counts; its leaf is not shown or filed.
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_for(parent_of(path))), gtk_separator_menu_item_new());
      continue;
    default:
      break;
    }
    GtkWidget* item;
    const std::string label = leaf_of(path);
    if (c.kind == MenuKind::radio_first || c.kind == MenuKind::radio) {
      // Starts a new group. Later radio rows join it until the next radio_first, even with other
      // rows in between.
      if (c.kind == MenuKind::radio_first)
        radio_group = nullptr;
      item = gtk_radio_menu_item_new_with_label(radio_group, label.c_str());
      // Read again after each item, because adding a member changes the head of the group's list.
      radio_group = gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(item));
      // Done before the handler is connected, so the default choice does not run or log its
      // command while the menu is built.
      if (c.kind == MenuKind::radio_first)
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), TRUE);
    } else {
      item = gtk_menu_item_new_with_label(label.c_str());
    }
    if (c.accelerator) {
      // gtk_accelerator_parse leaves key at 0 for text it cannot read, and the item then simply
      // has no shortcut.
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(c.accelerator, &key, &mods);
      if (key)
        gtk_widget_add_accelerator(item, "activate", g_window->accel_group, key, mods, GTK_ACCEL_VISIBLE);
    }
    // The item keeps the address of its table row, so the table must live as long as the menus.
    g_signal_connect(item, "activate", G_CALLBACK(on_activate), const_cast<MenuCommand*>(&c));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_for(parent_of(path))), item);
    g_items[path] = item;
  }
}

// While an editable widget has the focus, keys go to it first: plain letters are text there, and
// only keys it does not take (Ctrl+Q, F11) reach the menu accelerators.
gboolean on_window_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
  GtkWindow* window = GTK_WINDOW(widget);
  GtkWidget* focus = gtk_window_get_focus(window);
  const bool editable = focus && ((GTK_IS_EDITABLE(focus) && gtk_editable_get_editable(GTK_EDITABLE(focus))) ||
                                  (GTK_IS_TEXT_VIEW(focus) && gtk_text_view_get_editable(GTK_TEXT_VIEW(focus))));
  if (!editable)
    return FALSE; // the default order: accelerators and mnemonics, then the focus widget
  // TRUE ends the handling here: a letter typed into an entry is not offered to the accelerators
  // as well.
  if (gtk_window_propagate_key_event(window, event))
    return TRUE;
  return gtk_window_activate_key(window, event);
}

GtkWidget* framed_grid(int rows, int cols, int border, GtkWidget** frame_out) {
  GtkWidget* frame = gtk_frame_new(nullptr);
  gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_NONE);
  gtk_container_set_border_width(GTK_CONTAINER(frame), static_cast<guint>(border));
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_homogeneous(GTK_GRID(grid), TRUE);
  gtk_grid_set_column_homogeneous(GTK_GRID(grid), TRUE);
  // Empty cells keep the rows and columns of the homogeneous table.
  for (int r = 0; r < rows; ++r)
    gtk_grid_insert_row(GTK_GRID(grid), r);
  for (int c = 0; c < cols; ++c)
    gtk_grid_insert_column(GTK_GRID(grid), c);
  gtk_container_add(GTK_CONTAINER(frame), grid);
  *frame_out = frame;
  return grid;
}

// The box spans four columns, so this fits only the four-column page grids.
GtkWidget* vbox_at(GtkWidget* grid, int top, int height, bool homogeneous) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_set_homogeneous(GTK_BOX(box), homogeneous);
  gtk_widget_set_hexpand(box, TRUE);
  gtk_widget_set_vexpand(box, TRUE);
  gtk_grid_attach(GTK_GRID(grid), box, 0, top, 4, height);
  return box;
}

} // namespace

MainWindow* build_main_window(const char* title, void (*analyze)()) {
  // A later call returns the existing record and ignores its title and analyze arguments.
  if (g_window)
    return g_window;
  g_window = new MainWindow{};
  MainWindow& w = *g_window;
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), title);
  gtk_widget_set_size_request(w.window, 320, 712);
  gtk_window_set_resizable(GTK_WINDOW(w.window), FALSE);
  // The record outlives its window; the cleared pointer is what tells progress_window that there
  // is no parent to attach to.
  g_signal_connect(w.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     g_window->window = nullptr;
                     gtk_main_quit();
                   }),
                   nullptr);

  g_signal_connect(w.window, "key-press-event", G_CALLBACK(on_window_key), nullptr);

  w.vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 1);
  gtk_container_set_border_width(GTK_CONTAINER(w.vbox), 2);
  gtk_container_add(GTK_CONTAINER(w.window), w.vbox);

  w.menubar_box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_box_pack_start(GTK_BOX(w.vbox), w.menubar_box, FALSE, FALSE, 0);
  w.accel_group = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(w.window), w.accel_group);
  w.menubar = gtk_menu_bar_new();
  gtk_box_pack_start(GTK_BOX(w.menubar_box), w.menubar, TRUE, TRUE, 0);
  // build_menus reaches the menu bar and the accelerator group through g_window, so all three must
  // be set by now.
  build_menus();

  w.notebook = gtk_notebook_new();
  gtk_notebook_set_tab_pos(GTK_NOTEBOOK(w.notebook), GTK_POS_TOP);
  gtk_box_pack_start(GTK_BOX(w.vbox), w.notebook, TRUE, TRUE, 2);

  // The rows are equally high and the spans act as shares: 12 for the list, 26 for the panels and
  // 2 for the button make up the 40, or 30, 65 and 5 percent.
  GtkWidget* study_grid = framed_grid(40, 4, 1, &w.study_frame);
  w.study_list_box = vbox_at(study_grid, 0, 12, false);
  w.study_panel_box = vbox_at(study_grid, 12, 26, true);
  w.analyze_button = gtk_button_new_with_label(" Analyze and Display ");
  gtk_widget_set_size_request(w.analyze_button, 200, 36);
  gtk_widget_set_halign(w.analyze_button, GTK_ALIGN_CENTER);
  gtk_grid_attach(GTK_GRID(study_grid), w.analyze_button, 0, 38, 4, 2);
  if (analyze)
    g_signal_connect_swapped(w.analyze_button, "clicked", G_CALLBACK(analyze), nullptr);
  gtk_notebook_append_page(GTK_NOTEBOOK(w.notebook), w.study_frame, gtk_label_new(" Study performer "));

  GtkWidget* roi_grid = framed_grid(80, 4, 1, &w.roi_frame);
  w.roi_list_box = vbox_at(roi_grid, 0, 30, false);
  w.roi_panel_box = vbox_at(roi_grid, 30, 50, true);
  gtk_notebook_append_page(GTK_NOTEBOOK(w.notebook), w.roi_frame, gtk_label_new(" ROI editor "));

  GtkWidget* util_grid = framed_grid(2, 2, 0, &w.utility_frame);
  w.memo_frame = gtk_frame_new(" - Editable Memo - ");
  gtk_container_set_border_width(GTK_CONTAINER(w.memo_frame), 4);
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  w.memo_text = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(w.memo_text), TRUE);
  gtk_container_add(GTK_CONTAINER(scroll), w.memo_text);
  gtk_container_add(GTK_CONTAINER(w.memo_frame), scroll);
  gtk_grid_attach(GTK_GRID(util_grid), w.memo_frame, 0, 0, 2, 1);
  gtk_notebook_append_page(GTK_NOTEBOOK(w.notebook), w.utility_frame, gtk_label_new(" Utility "));

  w.status_frame = gtk_frame_new(nullptr);
  gtk_frame_set_shadow_type(GTK_FRAME(w.status_frame), GTK_SHADOW_ETCHED_IN);
  gtk_widget_set_size_request(w.status_frame, 200, 28);
  w.status_box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
  gtk_container_add(GTK_CONTAINER(w.status_frame), w.status_box);
  w.status_label = gtk_label_new("(no message)");
  gtk_box_pack_start(GTK_BOX(w.status_box), w.status_label, FALSE, FALSE, 4);
  gtk_box_pack_start(GTK_BOX(w.vbox), w.status_frame, FALSE, FALSE, 0);

  // Shows what exists by now; widgets put into the page boxes later must be shown by the code that
  // adds them.
  gtk_widget_show_all(w.window);
  return g_window;
}

MainWindow* main_window() { return g_window; }

GtkWidget* find_menu_item(const char* path) {
  if (!path)
    return nullptr;
  // Branch items are found too, since make_branch files them in the same map.
  auto it = g_items.find(path);
  if (it == g_items.end())
    it = g_items.find(std::string(path) + " "); // a script line loses the label's trailing blank
  return it == g_items.end() ? nullptr : it->second;
}

void set_status_text(const char* text) {
  if (g_window && g_window->status_label)
    gtk_label_set_text(GTK_LABEL(g_window->status_label), text);
}

// The text belongs to the label and is valid only until the label is changed, so copy it to keep
// it.
const char* status_text() {
  return (g_window && g_window->status_label) ? gtk_label_get_text(GTK_LABEL(g_window->status_label)) : "";
}

void store_memo_text(char* buffer, size_t capacity) {
  // buffer is left untouched when there is no window.
  if (!g_window || !buffer || capacity == 0)
    return;
  GtkTextBuffer* tb = gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_window->memo_text));
  GtkTextIter a, b;
  gtk_text_buffer_get_bounds(tb, &a, &b);
  gchar* text = gtk_text_buffer_get_text(tb, &a, &b, FALSE);
  size_t n = std::strlen(text);
  if (n > capacity - 1) {
    n = capacity - 1;
    // text[n] is the first byte left out; while it is a continuation byte the cut moves back. With
    // capacity 5 and "abc" followed by a two-byte letter, n goes from 4 to 3 and "abc" is stored.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
      --n; // never cut inside a UTF-8 sequence
  }
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  g_free(text);
}

void load_memo_text(const char* text) {
  if (!g_window)
    return;
  GtkTextBuffer* tb = gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_window->memo_text));
  // A null text empties the memo; GTK expects the text to be UTF-8.
  gtk_text_buffer_set_text(tb, text ? text : "", -1);
}

int current_page() { return g_window ? gtk_notebook_get_current_page(GTK_NOTEBOOK(g_window->notebook)) : -1; }

void select_page(int page) {
  // GTK takes a negative index as the last page, so handing back the -1 of current_page would open
  // the Utility page.
  if (g_window)
    gtk_notebook_set_current_page(GTK_NOTEBOOK(g_window->notebook), page);
}

} // namespace kub::ui
