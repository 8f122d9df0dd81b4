#pragma once
// What makes the window pleasant to work in, beside the panels: undo and live re-tracking armed at
// start-up, a resizable window, tooltips on every button, recent files and dropped files, the quit
// question on every route (with a word on unsaved work), the keyboard help and the MPG table
// windows. GUI thread only.

#include <cstdint>
#include <string>
#include <vector>

namespace kub::ui {

struct MainWindow;

// Once the panels are built and named.
void install_usability(MainWindow* w);
// Tear-down: the live-tracking worker joined, the windows closed.
void finalize_usability();
// A data source was installed: undo history emptied, live tracking restarted, nothing unsaved.
void note_new_data_source();

// True when the ROIs or studies changed since the last session save or the last data source.
bool has_unsaved_work();
// The quit question (when the MPG setting is ready or work is unsaved); true to quit.
bool confirm_quit();
// "/File/Quit": confirm_quit, then the main loop ends.
void command_quit_asking();

// "/_Help/Keyboard shortcuts": a window listing every accelerator of the command table.
void command_keyboard_help();
// Lines of that window: "Ctrl+Z    Edit / Undo".
std::vector<std::string> keyboard_help_lines();
// "/Setting/MPG/Show MPG table": channel, b value and direction of every DTI channel.
void command_show_mpg_table();
std::vector<std::string> mpg_table_lines();

// ---- recent files ----
// A file opened by a File command (kind: the command path), newest first, at most 10, kept in
// $XDG_CONFIG_HOME/ryx/recent_files (or ~/.config/...).
void remember_recent_file(const std::string& command, const std::string& path);
const std::vector<std::pair<std::string, std::string>>& recent_files(); // (command, path)
void rebuild_recent_menu();
// Opens path through the command (its file selection answered with path).
bool open_with_command(const std::string& command, const std::string& path);
// Dropped files (file:// URIs): each opened by its import (a DICOM file by its folder); the number
// opened. A file no import fits is named in the status bar.
int32_t open_dropped_uris(const std::vector<std::string>& uris);
// The import command for a file by its name and content ("" when none fits).
std::string import_command_for(const std::string& path);
// The next file selection returns this path without showing (used by the two above).
bool take_preset_file_answer(std::string* path);

} // namespace kub::ui
