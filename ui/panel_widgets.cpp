/*
 * Builds the widgets that panels share: radio rows, menu bars from path tables, five-column lists
 * and entries that are updated under a guard. Radio buttons and menu items carry their index or
 * path as object data, so one handler can serve a whole row or bar. The menu items of every bar
 * also go into one common map, which find_panel_menu_item searches.
 */
#include "ui/panel_widgets.h"

#include "ui/action_log.h"

#include <functional>
#include <map>

namespace kub::ui {

namespace {
// Shared by all bars: when two of them use the same path, the one built later is found.
std::map<std::string, GtkWidget*> g_panel_items; // command path -> menu item
}

void keep_visibility(GtkWidget* w, bool visible) {
  // The order matters: show_all first reveals the children, then no_show_all makes later show_all
  // calls skip this widget, so showing the whole window cannot bring back a hidden panel.
  gtk_widget_show_all(w);
  gtk_widget_set_no_show_all(w, TRUE);
  gtk_widget_set_visible(w, visible);
}

void radio_row(
    GtkWidget* box, const char* const* labels, int count, GtkWidget** out, GCallback toggled, gpointer data) {
  GtkWidget* first = nullptr;
  for (int i = 0; i < count; ++i) {
    // Every later button joins the group of the first, which is the active one at the start.
    GtkWidget* b = first ? gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(first), labels[i])
                         : gtk_radio_button_new_with_label(nullptr, labels[i]);
    if (!first)
      first = b;
    g_object_set_data(G_OBJECT(b), "kub-index", GINT_TO_POINTER(i));
    // A change of choice emits "toggled" twice, for the button going off and for the one coming
    // on, so the handler has to check which it got.
    if (toggled)
      g_signal_connect(b, "toggled", toggled, data);
    gtk_box_pack_start(GTK_BOX(box), b, FALSE, FALSE, 2);
    out[i] = b;
  }
}

int active_radio(GtkWidget* const* buttons, int count) {
  // Null places in the array are skipped; -1 means that no button is active.
  for (int i = 0; i < count; ++i)
    if (buttons[i] && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(buttons[i])))
      return i;
  return -1;
}

GtkWidget* build_path_menu_bar(const PanelMenuEntry* entries, int count, void (*activate)(const char* path)) {
  GtkWidget* bar = gtk_menu_bar_new();
  std::map<std::string, GtkWidget*> menus; // branch path -> submenu
  // Splits at the last slash and knows no escape, so a label in these tables cannot contain a
  // slash.
  const auto leaf = [](const std::string& p) { return p.substr(p.rfind('/') + 1); };
  const auto parent = [](const std::string& p) { return p.substr(0, p.rfind('/')); };
  // Returns the submenu of a branch, creating its item under its parent when missing.
  std::function<GtkWidget*(const std::string&)> menu_of = [&](const std::string& branch) -> GtkWidget* {
    auto it = menus.find(branch);
    if (it != menus.end())
      return it->second;
    GtkWidget* item = gtk_menu_item_new_with_label(leaf(branch).c_str());
    GtkWidget* sub = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    const std::string up = parent(branch);
    // The recursion makes missing parents first and ends at the empty path, the bar itself; paths
    // must therefore begin with a slash.
    gtk_menu_shell_append(GTK_MENU_SHELL(up.empty() ? bar : menu_of(up)), item);
    menus[branch] = sub;
    return sub;
  };
  for (int i = 0; i < count; ++i) {
    const PanelMenuEntry& e = entries[i];
    const std::string path = e.path;
    switch (e.kind) {
    case PanelMenuKind::branch:
      // A branch that an earlier row already created is left as it is.
      menu_of(path);
      break;
    case PanelMenuKind::separator:
      // Here the separator's path names the submenu it goes into, not a place below it.
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_of(path)), gtk_separator_menu_item_new());
      break;
    case PanelMenuKind::item: {
      GtkWidget* item = gtk_menu_item_new_with_label(leaf(path).c_str());
      // Only the pointer is stored, so the path strings must live as long as the menu.
      g_object_set_data(G_OBJECT(item), "kub-path", const_cast<char*>(e.path));
      g_signal_connect(item,
                       "activate",
                       G_CALLBACK(+[](GtkMenuItem* mi, gpointer fn) {
                         const char* path = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "kub-path"));
                         log_action(std::string("menu ") + path);
                         // The callback travels as the signal's data and is called without a test,
                         // so activate must not be null.
                         reinterpret_cast<void (*)(const char*)>(fn)(path);
                       }),
                       reinterpret_cast<gpointer>(activate));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_of(parent(path))), item);
      g_panel_items[path] = item;
      break;
    }
    }
  }
  return bar;
}

GtkWidget* find_panel_menu_item(const char* path) {
  auto it = g_panel_items.find(path ? path : "");
  // A second try with a trailing blank finds labels that end in one.
  if (it == g_panel_items.end() && path)
    it = g_panel_items.find(std::string(path) + " ");
  return it == g_panel_items.end() ? nullptr : it->second;
}

GtkWidget* new_object_list_view(const char* const titles[5],
                                int height,
                                GCallback on_row,
                                GtkWidget** tree,
                                GtkListStore** store) {
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_size_request(scroll, -1, height);
  *store = gtk_list_store_new(5, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
  *tree = gtk_tree_view_new_with_model(GTK_TREE_MODEL(*store));
  // The view holds its own reference; with this one dropped, *store is valid only as long as the
  // tree lives.
  g_object_unref(*store);
  for (int c = 0; c < 5; ++c)
    add_text_column(*tree, titles[c], c, c < 4);
  GtkTreeSelection* ts = gtk_tree_view_get_selection(GTK_TREE_VIEW(*tree));
  gtk_tree_selection_set_mode(ts, GTK_SELECTION_SINGLE);
  // GTK may emit "changed" when no row is selected, for instance as rows are removed, so on_row
  // must cope with an empty selection.
  g_signal_connect(ts, "changed", on_row, nullptr);
  gtk_container_add(GTK_CONTAINER(scroll), *tree);
  return scroll;
}

void add_text_column(GtkWidget* tree, const char* title, int column, bool centred) {
  GtkCellRenderer* r = gtk_cell_renderer_text_new();
  g_object_set(r, "height", 20, "xalign", centred ? 0.5f : 0.0f, nullptr);
  GtkTreeViewColumn* c = gtk_tree_view_column_new_with_attributes(title, r, "text", column, nullptr);
  gtk_tree_view_column_set_alignment(c, centred ? 0.5f : 0.0f);
  gtk_tree_view_append_column(GTK_TREE_VIEW(tree), c);
}

void set_entry_text(GtkWidget* entry, const std::string& text, bool* guard) {
  // The entry emits "changed" while its text is being set, and a handler can tell this from typing
  // by the guard. The old value is put back, not false, so a caller that had already raised the
  // guard keeps it. Equal text is not set again, which leaves the cursor where it is.
  const bool was = *guard;
  *guard = true;
  if (text != gtk_entry_get_text(GTK_ENTRY(entry)))
    gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
  *guard = was;
}

} // namespace kub::ui
