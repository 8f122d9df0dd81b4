/*
 * Passes each request for the user to the installed callback table, or falls back when there is
 * none. kub_set_ui_callbacks fills the shared g_table, and the other functions each test the flag
 * and their own entry before calling it, so a table may leave entries null and only those requests
 * fall back.
 */
#include "base/ui_hooks.h"

#include "base/console.h"

namespace {
KubUiCallbacks g_table{};
bool g_installed = false;
} // namespace

void kub_set_ui_callbacks(const KubUiCallbacks* table) {
  g_installed = table != nullptr;
  // The struct is copied, so the caller's table may go away after the call; what its user pointer
  // refers to must outlive the callbacks' use of it.
  g_table = table ? *table : KubUiCallbacks{};
}

void show_message_box(const char* title, const char* text, int width, int height) {
  if (g_installed && g_table.message_box)
    g_table.message_box(g_table.user, title, text, width, height);
  else
    kub_console("[%s] %s\n", title, text);
}

int32_t ask_question(const char* title, const char* text, int width, int height) {
  if (g_installed && g_table.question)
    return g_table.question(g_table.user, title, text, width, height);
  kub_console("[%s] %s\n", title, text);
  return KUB_QUESTION_CANCEL;
}

int32_t select_file(char* buffer, size_t capacity, const char* initial_name) {
  if (g_installed && g_table.file_selection)
    return g_table.file_selection(g_table.user, buffer, capacity, initial_name);
  // Without a handler the buffer keeps its contents.
  return KUB_FILE_CANCEL;
}

int32_t enter_value(const char* label, char* buffer, size_t capacity) {
  if (g_installed && g_table.value_entry)
    return g_table.value_entry(g_table.user, label, buffer, capacity);
  return KUB_VALUE_CANCEL;
}

int32_t select_color(float rgba[4]) {
  if (g_installed && g_table.color_selection)
    return g_table.color_selection(g_table.user, rgba);
  return KUB_COLOR_CANCEL;
}

void set_status_message(const char* text) {
  if (g_installed && g_table.status_text)
    g_table.status_text(g_table.user, text);
}

void kub_beep() {
  if (g_installed && g_table.beep)
    g_table.beep(g_table.user);
}

void kub_ui_refresh(KubRefresh what) {
  if (g_installed && g_table.refresh)
    g_table.refresh(g_table.user, what);
}
