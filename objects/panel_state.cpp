/*
 * Creates and releases the plain-data states behind the ROI editor and study performer panels, and
 * ties them to a new data source. Each constructor returns a complete record or releases the views
 * made so far and returns nullptr. Attaching works through `app`, so it reaches the states only
 * once the context holds them.
 */
#include "objects/panel_state.h"

#include "objects/app_context.h"

#include <cstdio>
#include <memory>
#include <new>

namespace {

// Region colours of the study panel views, by study type and view.
constexpr uint16_t k_panel_colors[4][3][3] = {
    {{0, 0xbfff, 0xbfff}, {0xbfff, 0, 0xbfff}, {0xbfff, 0xbfff, 0}}, // fiber tracking: seed, target, avoidance
    {{0x8fff, 0x8fff, 0xffff}, {0, 0, 0}, {0, 0, 0}},                // diffusion profile region
    {{0xffff, 0x8fff, 0x0fff}, {0, 0, 0}, {0, 0, 0}},                // voxel statistics region
    {{0, 0xbfff, 0xbfff}, {0xbfff, 0, 0xbfff}, {0xbfff, 0xbfff, 0}}, // fiber modeling
};

// Slots may be null, since callers pass arrays that were only partly filled. Each slot is nulled
// after its view is deleted, so no stale pointer remains.
void release_views(SliceViewState *views[3]) {
  for (int i = 0; i < 3; ++i) {
    delete_slice_view_state(views[i]);
    views[i] = nullptr;
  }
}

} // namespace

RoiEditorState *new_roi_editor_state() {
  std::unique_ptr<RoiEditorState> s(new (std::nothrow) RoiEditorState{});
  if (!s)
    return nullptr;
  for (int k = 0; k < 3; ++k) {
    s->views[k] = new_slice_view_state();
    if (!s->views[k]) {
      // The unique_ptr frees only the record itself; the views behind its raw pointers must be
      // released by hand.
      release_views(s->views);
      return nullptr;
    }
    s->views[k]->draw_mode = k == 0 ? KUB_DRAW_SPHERE : KUB_DRAW_FREEHAND;
  }
  // The spherical and freehand editor views start unsynced, the voxel growing view synced.
  s->view_sync[0] = 0;
  s->view_sync[1] = 0;
  s->view_sync[2] = 1;
  s->color[0] = 0xffff;
  s->color[1] = 0x8fff;
  s->color[2] = 0x0fff;
  s->sensitive = 1;
  s->shown_kind = -1;
  s->growing.growing_scheme = RG_SCHEME_TENSOR_PROPERTY;
  return s.release();
}

void delete_roi_editor_state(RoiEditorState *s) {
  if (!s)
    return;
  release_views(s->views);
  KUB_DeleteRawVolumeData(s->working_volume);
  delete s;
}

StudyPerformerState *new_study_performer_state() {
  std::unique_ptr<StudyPerformerState> s(new (std::nothrow) StudyPerformerState{});
  if (!s)
    return nullptr;
  for (int t = 0; t < 4; ++t) {
    StudyPanelState &p = s->panels[t];
    // Single-view types fill slot 0 only; slots 1 and 2 stay null, and loops over views must stop
    // at num_views.
    p.num_views = (t == 0 || t == 3) ? 3 : 1;
    for (int i = 0; i < p.num_views; ++i) {
      p.views[i] = new_slice_view_state();
      if (!p.views[i]) {
        // Panels after t still hold only nulls, so releasing up to and including t covers the
        // partly filled one.
        for (int u = 0; u <= t; ++u)
          release_views(s->panels[u].views);
        return nullptr;
      }
      p.view_sync[i] = 1;
      for (int c = 0; c < 3; ++c)
        p.view_colors[i][c] = k_panel_colors[t][i][c];
    }
    snprintf(p.summary_text, sizeof p.summary_text, "%s", "(not analyzed yet)");
  }
  s->shown_type = -1;
  return s.release();
}

void delete_study_performer_state(StudyPerformerState *s) {
  if (!s)
    return;
  for (StudyPanelState &p : s->panels) {
    release_views(p.views);
    KUB_DeleteRawVolumeData(p.location_volume);
  }
  delete s;
}

void attach_panel_states_to_volume(const KubRawVolumeData *volume) {
  if (!app || !volume)
    return;
  if (RoiEditorState *e = app->roi_editor) {
    for (SliceViewState *v : e->views)
      attach_slice_view_state_to_volume(v, volume);
    const KubIntSize3D size{volume->matrix_size->x, volume->matrix_size->y, volume->matrix_size->z};
    KubRawVolumeData *wv = KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_UINT8, KUB_VOXEL_TYPE_GREY);
    // The old mask is deleted only once its replacement exists, so a failed allocation leaves
    // working_volume pointing at a live volume.
    if (wv) {
      KUB_DeleteRawVolumeData(e->working_volume);
      e->working_volume = wv;
    }
  }
  if (StudyPerformerState *p = app->study_performer)
    for (StudyPanelState &panel : p->panels)
      for (int32_t i = 0; i < panel.num_views; ++i)
        attach_slice_view_state_to_volume(panel.views[i], volume);
}
