/*
 * Undo and redo for the ROI and study records, kept as whole snapshots of their serialized bytes,
 * the current ids and the panel views. The action observer marks boundaries; at each one the
 * present records are captured and compared with g_now, and a difference pushes the old g_now onto
 * g_undo. Undo and redo share step(), which moves one snapshot out of one deque, restores the
 * records from it and puts the state it replaced onto the other. Restoring reuses records that
 * still match by id and type, makes the others again, and then reloads the editor and the panels.
 */
#include "ui/undo.h"

#include "base/console.h"
#include "base/ui_hooks.h"
#include "objects/app_context.h"
#include "objects/panel_state.h"
#include "objects/renderer_objects.h"
#include "objects/roi_object.h"
#include "objects/study_object.h"
#include "objects/voxel_mask.h"
#include "ui/action_log.h"
#include "ui/main_window.h"
#include "base/byte_order.h"

#include <algorithm>
#include <deque>
#include <map>

namespace kub::ui {

namespace {

constexpr size_t k_max_steps = 200;                        // oldest steps go first beyond this
constexpr size_t k_max_bytes = size_t{512} * 1024 * 1024; // or beyond this many bytes of snapshots

std::deque<UndoState> g_undo, g_redo;
UndoState g_now;           // the state recorded at the last boundary
bool g_started = false;    // g_now holds a state
bool g_source_new = false; // a data source was installed since the last boundary
// Set by step() around a restore, so that a boundary reached from within it does not record a
// half-restored state as a step.
bool g_restoring = false;

// Copies the pointers out first, so that a caller may remove records from the list while it walks
// the result.
template <class T> std::vector<T*> items_of(const KubObjectList* list) {
  std::vector<T*> out;
  if (list)
    for (KubObjectListNode* n = list->head; n; n = n->next)
      if (n->data)
        out.push_back(static_cast<T*>(n->data));
  return out;
}

size_t total_bytes() {
  size_t n = 0;
  for (const UndoState& s : g_undo)
    n += s.byte_size();
  for (const UndoState& s : g_redo)
    n += s.byte_size();
  return n;
}

// Drops from the front, the oldest step: with 201 steps one goes and 200 stay. The byte limit may
// empty g_undo altogether if a single snapshot exceeds it. Snapshots in g_redo count towards the
// bytes but are not dropped here.
void trim_history() {
  while (!g_undo.empty() && (g_undo.size() > k_max_steps || total_bytes() > k_max_bytes))
    g_undo.pop_front();
}

bool is_analysis(const std::string& line) { return line.find("Analyze") != std::string::npos; }

// Takes the present records as recorded; a change since the last boundary becomes a step unless
// `absorb`.
void record_present(bool absorb) {
  if (!app || g_restoring)
    return;
  // The first state after a reset is only a baseline: there is nothing before it to go back to,
  // and steps from the earlier data source are dropped.
  if (g_source_new || !g_started) {
    g_source_new = false;
    g_undo.clear();
    g_redo.clear();
    g_now = capture_undo_state();
    g_started = true;
    return;
  }
  UndoState present = capture_undo_state();
  if (present == g_now)
    return;
  // An absorbed change replaces g_now without a step. With A in g_undo and B in g_now, an analysis
  // that turns B into C leaves g_undo as it is; the next undo goes to A, and redo then brings back
  // C, results included.
  if (!absorb) {
    g_undo.push_back(std::move(g_now));
    g_redo.clear();
    trim_history();
  }
  g_now = std::move(present);
}

bool g_absorb_next = false; // the action before this boundary was an analysis

// The study panels' views as they were (over what loading the current study put there).
void restore_panel_views(const std::vector<std::vector<uint8_t>>& views) {
  StudyPerformerState* p = app->study_performer;
  if (!p)
    return;
  size_t k = 0;
  for (StudyPanelState& panel : p->panels)
    for (SliceViewState* g : panel.views) {
      if (k >= views.size())
        return;
      // k advances for skipped views too, since views are matched by position alone, in the order
      // capture_undo_state pushed them.
      const std::vector<uint8_t>& bytes = views[k++];
      if (!g || bytes.empty())
        continue;
      kub::ByteReader in(bytes.data(), bytes.size());
      kub::objects::SerializedView v{};
      if (kub::objects::read_serialized_view(in, &v)) {
        kub::objects::apply_serialized_view(v, g);
        rebuild_freehand_mask(g);
      }
    }
}

// The panel views must come after the study is loaded, which would overwrite them, and before the
// refreshes that show them.
void reload_after_restore(const UndoState& state) {
  if (ROI_OBJECT* roi = get_current_roi_object())
    load_roi_object_into_editor(roi);
  if (STUDY_OBJECT* s = get_current_study_object())
    load_study_object_into_panel(s);
  restore_panel_views(state.panel_views);
  kub_ui_refresh(KubRefresh::roi_list);
  kub_ui_refresh(KubRefresh::study_list);
  kub_ui_refresh(KubRefresh::listed_roi_selectors);
  kub_ui_refresh(KubRefresh::roi_editor);
  kub_ui_refresh(KubRefresh::study_panel);
  if (app->auto_update_roi_objects == 1)
    refresh_roi_objects();
}

// Puts the list's records into the order of `order` (every one of them listed, nothing else).
template <class T> void reorder(KubObjectList* list, const std::vector<T*>& order) {
  size_t i = 0;
  for (KubObjectListNode* n = list->head; n && i < order.size(); n = n->next)
    n->data = order[i++];
}

bool restore_rois(const std::vector<UndoRecord>& want) {
  bool ok = true;
  std::map<int16_t, const UndoRecord*> by_id;
  for (const UndoRecord& r : want)
    by_id[r.id] = &r;
  // A record with a wanted id but another type is removed as well; the loop below then makes it
  // again with the right type.
  for (ROI_OBJECT* roi : items_of<ROI_OBJECT>(app->roi_list)) {
    auto it = by_id.find(roi->id);
    if (it == by_id.end() || it->second->type != roi->type)
      remove_roi_object_by_id(roi->id);
  }
  std::vector<ROI_OBJECT*> order;
  // Put back after the loop, so that records made again under their old ids do not shift the id of
  // the next new ROI.
  const int16_t counter = get_roi_object_id_counter();
  for (const UndoRecord& r : want) {
    ROI_OBJECT* roi = find_roi_object_by_id(r.id);
    if (!roi) {
      roi = new_roi_object(r.type); // made again under its old id
      KubObjectListNode* node = roi ? KUB_NewNodeAddedToList(app->roi_list) : nullptr;
      if (!node) {
        delete_roi_object(roi);
        ok = false;
        continue;
      }
      roi->id = r.id;
      node->data = roi;
    } else {
      // A record whose bytes already match is left untouched, with no decoding and no mask
      // rebuilt.
      std::vector<uint8_t> present(quiet_serialized_size_of_roi(roi));
      if (serialize_roi_object(roi, present.data()) == present.size() && present == r.bytes) {
        order.push_back(roi);
        continue;
      }
    }
    // A record that fails to decode still keeps its place in the list; only the result turns
    // false, and the remaining records are restored.
    if (get_roi_object_from_serialized_data(roi, r.bytes.data(), r.bytes.size()) != 0)
      ok = false;
    rebuild_freehand_mask(roi->geometry);
    order.push_back(roi);
  }
  set_roi_object_id_counter(counter);
  reorder(app->roi_list, order);
  return ok;
}

// Works like restore_rois, but a study made again also needs an object group id, and each study
// can hold up to three selections whose masks are rebuilt.
bool restore_studies(const std::vector<UndoRecord>& want) {
  bool ok = true;
  std::map<int16_t, const UndoRecord*> by_id;
  for (const UndoRecord& r : want)
    by_id[r.id] = &r;
  for (STUDY_OBJECT* s : items_of<STUDY_OBJECT>(app->study_list)) {
    auto it = by_id.find(s->id);
    if (it == by_id.end() || it->second->type != s->type)
      remove_study_object_by_id(s->id);
  }
  std::vector<STUDY_OBJECT*> order;
  const int16_t counter = get_study_object_id_counter();
  for (const UndoRecord& r : want) {
    STUDY_OBJECT* s = find_study_object_by_id(r.id);
    if (!s) {
      s = new_study_object(r.type);
      KubObjectListNode* node = s ? KUB_NewNodeAddedToList(app->study_list) : nullptr;
      if (!node) {
        release_study_object(s);
        ok = false;
        continue;
      }
      s->id = r.id;
      s->object_group_id = request_object_group_id();
      node->data = s;
    } else {
      std::vector<uint8_t> present(quiet_serialized_size_of_study(s));
      if (serialize_study_object(s, present.data()) == present.size() && present == r.bytes) {
        order.push_back(s);
        continue;
      }
    }
    if (get_study_object_from_serialized_data(s, r.bytes.data(), r.bytes.size()) != 0)
      ok = false;
    RoiSelection* sel[3] = {};
    const int32_t n = get_study_selections(s, sel);
    for (int32_t i = 0; i < n; ++i)
      if (sel[i] && sel[i]->geometry)
        rebuild_freehand_mask(sel[i]->geometry);
    order.push_back(s);
  }
  set_study_object_id_counter(counter);
  reorder(app->study_list, order);
  return ok;
}

// Moves the top of `from` into the records, the present state onto `to`.
bool step(std::deque<UndoState>& from, std::deque<UndoState>& to, const char* nothing, const char* done) {
  if (!app)
    return false;
  // Records a change that no boundary has seen yet. With A in g_undo, B in g_now and the records
  // at C, undo first pushes B, then restores B and leaves C for redo. For a redo, such a change
  // clears g_redo, so there is nothing to redo.
  record_present(false);
  if (from.empty()) {
    set_status_message(nothing);
    return false;
  }
  UndoState target = std::move(from.back());
  from.pop_back();
  g_restoring = true;
  const bool ok = restore_undo_state(target);
  g_restoring = false;
  to.push_back(std::move(g_now));
  // Captured afresh rather than taken from target: if the restore was not exact, the difference
  // would otherwise become a step at the next boundary.
  g_now = capture_undo_state(); // what the records now hold, exact or not
  set_status_message(ok ? done : " Undo: a record could not be restored.");
  return ok;
}

} // namespace

// The order of records counts, and so do the current ids and panel views: selecting another ROI is
// a change of its own.
bool UndoState::operator==(const UndoState& o) const {
  const auto same = [](const std::vector<UndoRecord>& a, const std::vector<UndoRecord>& b) {
    if (a.size() != b.size())
      return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].id != b[i].id || a[i].type != b[i].type || a[i].bytes != b[i].bytes)
        return false;
    return true;
  };
  return current_roi == o.current_roi && current_study == o.current_study && panel_views == o.panel_views &&
         same(rois, o.rois) && same(studies, o.studies);
}

size_t UndoState::byte_size() const {
  size_t n = sizeof *this;
  for (const UndoRecord& r : rois)
    n += r.bytes.size() + sizeof r;
  for (const UndoRecord& r : studies)
    n += r.bytes.size() + sizeof r;
  for (const auto& v : panel_views)
    n += v.size();
  return n;
}

size_t quiet_serialized_size_of_roi(const ROI_OBJECT* roi) { return serialized_size_of_roi_object(roi); }

size_t quiet_serialized_size_of_study(const STUDY_OBJECT* s) { return serialized_size_of_study_object(s); }

UndoState capture_undo_state() {
  UndoState st;
  if (!app)
    return st;
  if (StudyPerformerState* p = app->study_performer)
    for (const StudyPanelState& panel : p->panels)
      for (int32_t i = 0; i < 3; ++i) {
        // A view that follows the renderer shows its cursor, not the user's drawing.
        const SliceViewState* g = panel.view_sync[i] == 1 ? nullptr : panel.views[i];
        // Stays empty for a missing view or one that follows the renderer, but is still pushed to
        // keep the positions; restore_panel_views leaves such a view alone.
        std::vector<uint8_t> bytes;
        if (g) {
          // Sized for the announced length, then cut to what was really written, so that
          // comparisons see no unused tail.
          bytes.resize(get_serialized_size_of_slice_view_state(g));
          bytes.resize(serialize_slice_view_state(g, bytes.data()));
        }
        st.panel_views.push_back(std::move(bytes));
      }
  for (const ROI_OBJECT* roi : items_of<ROI_OBJECT>(app->roi_list)) {
    UndoRecord r{roi->id, roi->type, std::vector<uint8_t>(quiet_serialized_size_of_roi(roi))};
    r.bytes.resize(serialize_roi_object(roi, r.bytes.data()));
    st.rois.push_back(std::move(r));
  }
  for (const STUDY_OBJECT* s : items_of<STUDY_OBJECT>(app->study_list)) {
    UndoRecord r{s->id, s->type, std::vector<uint8_t>(quiet_serialized_size_of_study(s))};
    if (!r.bytes.empty())
      r.bytes.resize(serialize_study_object(s, r.bytes.data()));
    st.studies.push_back(std::move(r));
  }
  st.current_roi = app->current_roi_id;
  st.current_study = app->current_study_id;
  return st;
}

bool restore_undo_state(const UndoState& state) {
  if (!app || !app->roi_list || !app->study_list)
    return false;
  // Both results are stored before they are combined, so a failed ROI does not keep the studies
  // from being restored.
  const bool rois_ok = restore_rois(state.rois);
  const bool studies_ok = restore_studies(state.studies);
  // The current id becomes -1 when its record is not there after the restore.
  app->current_roi_id = find_roi_object_by_id(state.current_roi) ? state.current_roi : -1;
  app->current_study_id = find_study_object_by_id(state.current_study) ? state.current_study : -1;
  reload_after_restore(state);
  return rois_ok && studies_ok;
}

// A non-empty line only notes whether it was an analysis; the empty line is the boundary that
// records. One analysis line, such as "click Study_performer/Analyze_and_Display", makes the whole
// next boundary absorbed, whatever other lines came before it.
void undo_action_boundary(const std::string& line) {
  if (!line.empty()) { // a logged line: its action may have begun already (a drag logs at its release)
    g_absorb_next = g_absorb_next || is_analysis(line);
    return;
  }
  const bool absorb = g_absorb_next;
  g_absorb_next = false;
  record_present(absorb);
}

// Takes no snapshot itself: the baseline is captured at the next boundary, or by an undo or redo
// that comes first and then finds nothing to do.
void reset_undo_history() {
  g_undo.clear();
  g_redo.clear();
  g_started = false;
  g_source_new = true;
  g_absorb_next = false;
}

bool can_undo() { return !g_undo.empty(); }
bool can_redo() { return !g_redo.empty(); }
size_t undo_depth() { return g_undo.size(); }
size_t redo_depth() { return g_redo.size(); }

bool undo_last_action() { return step(g_undo, g_redo, " Nothing to undo.", " Undone."); }
bool redo_last_action() { return step(g_redo, g_undo, " Nothing to redo.", " Redone."); }
void command_undo() { undo_last_action(); }
void command_redo() { redo_last_action(); }

void install_undo() {
  set_action_observer(undo_action_boundary);
  reset_undo_history();
}

} // namespace kub::ui
