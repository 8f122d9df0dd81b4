#pragma once
// The action log and its replay. Every command the user gives in the window (menu commands, entries,
// toggles, radio choices, pages, list selections, drags in a slice view, dialog answers) becomes one
// readable line on the console ("action: menu /File/Save work data"); the lines can be saved as a
// script, and a script is performed in the real window, line by line, through the same widgets and
// handlers as the user's own input. GUI thread only.
//
// Script lines (one action each; '#' starts a comment line):
//   menu PATH                      a menu command (main menu bar, /Study and /ROI menus)
//   click NAME                     a button, a colour patch, a slice view's view-type item
//   toggle NAME on|off             a check button
//   choose NAME                    a radio button
//   entry NAME TEXT                a text entry's whole text (TEXT may be empty)
//   text NAME TEXT                 a text view's whole text (the memo, a summary), "\n" for a new line
//   spin NAME VALUE                a spin button's value
//   page NAME N                    a notebook page
//   select NAME ROWS               a list's selected rows ("0,2" or "none")
//   drag NAME BUTTON P P ... > P   a drag in a slice view: press, motions, release ("x,y", "c" Ctrl, "s" Shift)
//   wheel NAME +1|-1               a wheel step through the slices of a slice view
//   answer question ok|cancel      answers of the dialog the line before opens
//   answer file PATH|cancel
//   answer value TEXT|cancel
//   answer color R G B A|cancel
//   wait MS                        replay only: let the window run for MS milliseconds
//   screenshot PATH                replay only: the main window as a PNG
//   names                          replay only: every widget name on the console
//   report                         replay only: one line of what the window shows (data, MPG, status, study)
// Widget names are paths of the pages, frames and labels around them ("Study_performer/Fiber_tracking/
// Seed/Sphere"); unlabelled widgets are numbered in their frame ("entry", "entry#2").

#include <cstdint>
#include <gtk/gtk.h>
#include <string>
#include <vector>

namespace kub::ui {

// One line to the console and the log. A pending entry line is written first.
void log_action(const std::string& line);
// A line that the next one of the same key replaces (typing into an entry); written once another
// action comes, the widget loses the focus, or half a second passes.
void log_setting(const std::string& key, const std::string& line);
void flush_pending_action();
// Called with every line just before it is written, and with "" before a replayed line acts: the
// boundaries between two actions (undo records its steps there). nullptr for none.
void set_action_observer(void (*observer)(const std::string& line));
const std::vector<std::string>& logged_actions();
void clear_action_log();
// Writes the log as a script (atomic); 0 / -1.
int32_t write_action_script(const char* path);
// "/File/Save actions as script".
void command_save_actions_as_script();

// Names every interactive widget below root (once per widget) and watches it for user actions.
void name_widgets(GtkWidget* root);
GtkWidget* named_widget(const std::string& name); // nullptr when unknown
std::string widget_name(GtkWidget* w);           // "" when unnamed

// ---- replay ----
// While a script is replayed, dialogs take their answers from it and notices close by themselves.
void set_replaying(bool on);
bool replaying();
// The next scripted answer when it is one of kind ("question", "file", "value", "color"); otherwise
// false with a console line naming what was left unanswered (the dialog is then cancelled).
bool take_scripted_answer(const char* kind, const char* what, std::string* answer);
// Performs one script line now (answers must already be queued); false with a reason on failure.
bool perform_action(const std::string& line, std::string* error);
// Loads a script and performs it line by line from the main loop, each line once the one before has
// finished. false when the file cannot be read.
bool start_replay(const char* path);
bool replay_finished();
int32_t replay_errors(); // lines that failed

} // namespace kub::ui
