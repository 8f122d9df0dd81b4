#pragma once
// The user as seen from below ui/: a small table of callbacks for the five modal dialogs, the status
// bar, the beep and "refresh this panel / list / selector". ui/ fills it at start-up with GTK
// versions; tests and ryx-batch fill it with scripted answers and console output. Without a table
// (the default) dialogs print their text to the console and return the "otherwise" code.
// GUI thread only.

#include <cstddef>
#include <cstdint>

// Result codes of the dialogs, the same everywhere.
enum : int32_t {
  KUB_QUESTION_OK = 661,
  KUB_QUESTION_CANCEL = 398,
  KUB_FILE_OK = 789,
  KUB_FILE_CANCEL = 321,
  KUB_VALUE_OK = 789,
  KUB_VALUE_CANCEL = 423,
  KUB_COLOR_OK = 654,
  KUB_COLOR_CANCEL = 456,
};

// What a refresh request names; the handler decides what it means for its widgets.
enum class KubRefresh : int32_t {
  roi_list = 1,          // rebuild the ROI list view
  study_list = 2,        // rebuild the study list view
  roi_editor = 3,        // reload the current ROI into its editor panel
  study_panel = 4,       // reload the current study into its panel
  listed_roi_selectors = 5, // refill the listed-ROI selectors of the study panels
  slice_views = 6,       // repaint the slice views
  memo = 7,              // reload the memo text into its widget
  editor_sync_on = 8,    // switch the ROI editor view's "sync." toggle on
  page_study = 9,        // bring the "Study performer" page to the front
  page_roi = 10,         // bring the "ROI editor" page to the front
};

struct KubUiCallbacks {
  void* user; // handed back to every callback
  void (*message_box)(void* user, const char* title, const char* text, int width, int height);
  int32_t (*question)(void* user, const char* title, const char* text, int width, int height); // 661 / 398
  // buffer holds the remembered path (capacity bytes); on 789 it receives the chosen path.
  int32_t (*file_selection)(void* user, char* buffer, size_t capacity, const char* initial_name); // 789 / 321
  int32_t (*value_entry)(void* user, const char* label, char* buffer, size_t capacity);          // 789 / 423
  int32_t (*color_selection)(void* user, float rgba[4]);                                          // 654 / 456
  void (*status_text)(void* user, const char* text);
  void (*beep)(void* user);
  void (*refresh)(void* user, KubRefresh what);
};

// Installs the table (copied); nullptr restores the console defaults.
void kub_set_ui_callbacks(const KubUiCallbacks* table);

void show_message_box(const char* title, const char* text, int width, int height);
int32_t ask_question(const char* title, const char* text, int width, int height);
int32_t select_file(char* buffer, size_t capacity, const char* initial_name);
int32_t enter_value(const char* label, char* buffer, size_t capacity);
int32_t select_color(float rgba[4]);
void set_status_message(const char* text);
void kub_beep();
void kub_ui_refresh(KubRefresh what);
