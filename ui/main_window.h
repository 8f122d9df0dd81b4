#pragma once
// The narrow main window: menu bar from the command table, the notebook with its three pages, the
// status bar and the memo. Panels are placed into the page boxes by the panel code. GUI thread only.

#include <gtk/gtk.h>

namespace kub::ui {

struct MainWindow {
  GtkWidget* window = nullptr;
  GtkWidget* vbox = nullptr;
  GtkWidget* menubar_box = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accel_group = nullptr;
  GtkWidget* notebook = nullptr;
  GtkWidget* study_frame = nullptr;
  GtkWidget* study_list_box = nullptr;  // rows 0..12 of the study performer page
  GtkWidget* study_panel_box = nullptr; // rows 12..38: the four study panels
  GtkWidget* analyze_button = nullptr;  // " Analyze and Display "
  GtkWidget* roi_frame = nullptr;
  GtkWidget* roi_list_box = nullptr;  // rows 0..30 of the ROI editor page
  GtkWidget* roi_panel_box = nullptr; // rows 30..80: the three ROI panels
  GtkWidget* utility_frame = nullptr;
  GtkWidget* memo_frame = nullptr;
  GtkWidget* memo_text = nullptr; // GtkTextView
  GtkWidget* status_frame = nullptr;
  GtkWidget* status_box = nullptr;
  GtkWidget* status_label = nullptr;
};

// Builds the window once; `analyze` is the " Analyze and Display " handler. Returns the window record.
MainWindow* build_main_window(const char* title, void (*analyze)());
MainWindow* main_window(); // nullptr until built

// The menu item of a command path ("/File/Quit"), for tests; nullptr if unknown.
GtkWidget* find_menu_item(const char* path);

void set_status_text(const char* text); // the status bar label
const char* status_text();

// Memo: the text widget <-> buffer of `capacity` bytes (the stored text is cut to capacity - 1).
void store_memo_text(char* buffer, size_t capacity);
void load_memo_text(const char* text);

int current_page(); // notebook page index, -1 without window
void select_page(int page);

} // namespace kub::ui
