#pragma once
// Undo and redo over the ROI and study records. The state is every ROI and study in list order as its
// serialized bytes, with the current ids and the study panels' views. A step is recorded at the start
// of each user action (a button or key press, a replayed line): when the state differs from the one
// last recorded, that one goes on the undo stack. Undo first records what the last action did, then
// puts the records back as they were: changed records are refilled from their bytes, deleted ones
// made again under their old ids, new ones removed, and the lists put in their old order; the editor
// and the panel are reloaded from the current records. A new data source empties both stacks. GUI
// thread only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ROI_OBJECT;
struct STUDY_OBJECT;

namespace kub::ui {

// One ROI or study as it was.
struct UndoRecord {
  int16_t id = -1;
  int32_t type = -1;
  std::vector<uint8_t> bytes; // serialized record
};

struct UndoState {
  std::vector<UndoRecord> rois;    // app->roi_list order
  std::vector<UndoRecord> studies; // app->study_list order
  std::vector<std::vector<uint8_t>> panel_views; // study panel views by type and region (drawn, not stored yet)
  int16_t current_roi = -1;
  int16_t current_study = -1;
  bool operator==(const UndoState&) const;
  size_t byte_size() const;
};

// The records as they are now, with the study panels' views (a region drawn there reaches the study
// only when it is analysed or left).
UndoState capture_undo_state();
// Puts the records back to state; false when a record could not be made or filled (the rest is kept).
bool restore_undo_state(const UndoState& state);

// Serialized sizes without the console lines of the objects' own size functions.
size_t quiet_serialized_size_of_roi(const ROI_OBJECT* roi);
size_t quiet_serialized_size_of_study(const STUDY_OBJECT* study);

// "" at the start of an action: records a step when the state changed since the last one. A logged
// line only marks an analysis, which does not become a step of its own (its status and lock changes
// join the state, not the stack).
void undo_action_boundary(const std::string& line);
// Both stacks emptied and the present state taken as the start (a new data source).
void reset_undo_history();
bool can_undo();
bool can_redo();
size_t undo_depth();
size_t redo_depth();
// "/Edit/Undo", "/Edit/Redo": false when there was nothing to undo / redo (status bar says so).
bool undo_last_action();
bool redo_last_action();
void command_undo();
void command_redo();

// Installs the observer on the action log and the data-source watch; called once at start-up.
void install_undo();

} // namespace kub::ui
