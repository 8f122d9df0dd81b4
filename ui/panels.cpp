/*
 * Ties the slice views of the study and ROI panels to the state kept in app. bound_views pairs
 * each existing view with its geometry and sync slot afresh on every call, and binding, preparing
 * and following the renderer all walk that list. build_panels creates the widgets, binds the
 * views, records the frames, installs the prepare hook, and fills the panels if a volume is
 * loaded. destroy_panels undoes this, starting with the hook. The remaining functions pass the
 * shell's requests on to the panel modules.
 */
#include "ui/panels.h"

#include "files/data_source.h"
#include "link/ipc.h"
#include "objects/app_context.h"
#include "objects/panel_state.h"
#include "objects/study_object.h"
#include "ui/application.h"
#include "ui/main_window.h"
#include "ui/roi_panels.h"
#include "ui/study_panels.h"
#include "base/ui_hooks.h"

#include <vector>

namespace kub::ui {

namespace {

MainWindow* g_window = nullptr; // the window the panels were built into

// Borrowed pointers: the view belongs to a panel, geometry and sync to app. Pairs are rebuilt for
// each use and not kept, so a replaced app or panel leaves none behind.
struct BoundView {
  SliceView* view;
  SliceViewState* geometry;
  int32_t* sync;
};

// Every slice view with the panel state it draws.
std::vector<BoundView> bound_views() {
  std::vector<BoundView> out;
  if (!app)
    return out;
  for (int32_t t = 0; t < 4; ++t) {
    StudyPanelWidgets* p = study_panel_widgets(t);
    if (!p || !app->study_performer)
      continue;
    StudyPanelState& ps = app->study_performer->panels[t];
    // Both limits count: a panel with 3 regions whose state has 1 view gives one pair, so views
    // and view_sync are not read past num_views.
    for (int32_t r = 0; r < p->num_regions && r < ps.num_views; ++r)
      out.push_back({p->regions[r].view, ps.views[r], &ps.view_sync[r]});
  }
  if (RoiEditorState* e = app->roi_editor)
    for (int32_t k = 0; k < 3; ++k)
      if (SliceView* v = roi_editor_view(k))
        out.push_back({v, e->views[k], &e->view_sync[k]});
  return out;
}

void bind_views() {
  for (const BoundView& b : bound_views()) {
    // A state without a geometry leaves the view's present one in place; the sync slot is bound
    // either way.
    if (b.geometry)
      set_view_geometry(b.view, b.geometry);
    b.view->sync = b.sync;
    // The value stored in app is pushed to the view, so on a rebind the state decides the setting,
    // not the view.
    set_view_sync(b.view, *b.sync);
  }
}

// Asks the panel getters anew on each call, which lets the same function serve after building and
// after destroying. A panel that is not there is recorded as nullptr.
void record_widgets(MainWindow* w) {
  if (!app)
    return;
  AppWidgets& aw = app->widgets;
  aw.study_list_panel = study_list_panel() ? study_list_panel()->frame : nullptr;
  const auto frame_of = [](int32_t t) -> void* {
    return study_panel_widgets(t) ? study_panel_widgets(t)->frame : nullptr;
  };
  aw.fiber_tracking_panel = frame_of(KUB_STUDY_FIBER_TRACKING);
  aw.fiber_modeling_panel = frame_of(KUB_STUDY_FIBER_MODELING);
  aw.diffusion_profile_panel = frame_of(KUB_STUDY_DIFFUSION_PROFILE);
  aw.voxel_statistics_panel = frame_of(KUB_STUDY_VOXEL_STATISTICS);
  aw.roi_list_panel = roi_list_panel() ? roi_list_panel()->frame : nullptr;
  aw.spherical_roi_panel = spherical_roi_panel() ? spherical_roi_panel()->frame : nullptr;
  aw.freehand_roi_panel = freehand_roi_panel() ? freehand_roi_panel()->frame : nullptr;
  aw.voxelgroup_roi_panel = voxel_growing_panel() ? voxel_growing_panel()->frame : nullptr;
  (void)w;
}

} // namespace

bool panels_built() { return g_window != nullptr; }

// The result 0 also stands for a missing view or geometry, so it does not prove that channel 0 is
// shown.
int32_t slice_view_channel(const SliceView* view) { return view && view->geometry ? view->geometry->channel : 0; }

void show_slice_view_channel(SliceView* view, int32_t ch) {
  if (!view)
    return;
  // The channel is switched before the grey window is computed, and both precede rendering;
  // another order would draw the new channel with the old window.
  set_view_channel(view, ch);
  set_grey_window(view->geometry, view->volume);
  render_view(view);
  redraw_view(view);
}

void adjust_slice_view_greyscale(SliceView* view) {
  if (!view)
    return;
  set_grey_window(view->geometry, view->volume);
  render_view(view);
  redraw_view(view);
}

void build_panels(MainWindow* w) {
  if (!w)
    return;
  // A second call for the same window skips the building but still rebinds below, because a new
  // app brings new state objects.
  if (g_window != w || !study_list_panel()) {
    build_study_panels(w->window, w->study_list_box, w->study_panel_box);
    build_roi_panels(w->window, w->roi_list_box, w->roi_panel_box);
    g_window = w;
  }
  bind_views();
  record_widgets(w);
  set_prepare_views_hook(&prepare_views_for_volume);
  // Without a volume the lists and editor are left alone; the hook set above prepares the views
  // when one arrives.
  if (app && app->volume) {
    prepare_panel_views(1);
    rebuild_study_list();
    rebuild_roi_list();
    refill_listed_roi_selectors();
    reload_roi_editor();
  }
}

void destroy_panels() {
  // Cleared first, so that no new data source can reach views that are being destroyed.
  set_prepare_views_hook(nullptr);
  // All frames are collected before the first is destroyed, so the getters are not asked while the
  // panels are half gone.
  GtkWidget* frames[] = {
      study_list_panel() ? study_list_panel()->frame : nullptr,
      study_panel_widgets(0) ? study_panel_widgets(0)->frame : nullptr,
      study_panel_widgets(1) ? study_panel_widgets(1)->frame : nullptr,
      study_panel_widgets(2) ? study_panel_widgets(2)->frame : nullptr,
      study_panel_widgets(3) ? study_panel_widgets(3)->frame : nullptr,
      roi_list_panel() ? roi_list_panel()->frame : nullptr,
      spherical_roi_panel() ? spherical_roi_panel()->frame : nullptr,
      freehand_roi_panel() ? freehand_roi_panel()->frame : nullptr,
      voxel_growing_panel() ? voxel_growing_panel()->frame : nullptr,
  };
  for (GtkWidget* f : frames)
    if (f)
      gtk_widget_destroy(f);
  g_window = nullptr;
  if (app)
    record_widgets(nullptr);
}

void prepare_panel_views(int32_t enable) {
  if (!app)
    return;
  if (RoiEditorState* e = app->roi_editor; e && app->volume) {
    const KubRawVolumeData* wv = e->working_volume;
    const KubIntSize4D& s = *app->volume->matrix_size;
    // Only x, y and z are compared: going from 60 to 70 slices attaches the states again, a
    // different fourth size alone does not. This comes before the views are rendered, so they draw
    // from states of the right size.
    if (!wv || wv->matrix_size->x != s.x || wv->matrix_size->y != s.y || wv->matrix_size->z != s.z)
      attach_panel_states_to_volume(app->volume);
  }
  for (const BoundView& b : bound_views()) {
    set_view_drawing_resources(b.view, app->drawing.visual, app->drawing.colormap, app->drawing.gc, app->drawing.font);
    attach_volume_to_view(b.view, app->volume);
    if (enable)
      enable_view(b.view);
    else
      disable_view(b.view);
    render_view(b.view);
    redraw_view(b.view);
  }
}

void follow_renderer_views() {
  if (!app || !app->broadcast_info)
    return;
  const KubIpcBroadcastInfo& b = *app->broadcast_info;
  // Entries 3 to 5 and 6 to 8 are built into vectors once, and every view gets the same pair.
  const KubVector3D u{b.view_values[3], b.view_values[4], b.view_values[5]};
  const KubVector3D v{b.view_values[6], b.view_values[7], b.view_values[8]};
  for (const BoundView& bv : bound_views())
    follow_renderer(bv.view, b.cursor_position, u, v);
  // Comes after the loop because the spin buttons are read from the spherical view's geometry,
  // which following may just have moved.
  load_spherical_spins();
}

void refresh_panels(int32_t what) {
  switch (static_cast<KubRefresh>(what)) {
  case KubRefresh::roi_list:
    rebuild_roi_list();
    break;
  case KubRefresh::study_list:
    rebuild_study_list();
    break;
  case KubRefresh::roi_editor:
    reload_roi_editor();
    break;
  case KubRefresh::study_panel:
    reload_study_panel();
    break;
  case KubRefresh::listed_roi_selectors:
    refill_listed_roi_selectors();
    break;
  case KubRefresh::slice_views:
    redraw_study_views();
    redraw_roi_views();
    break;
  case KubRefresh::editor_sync_on:
    sync_roi_editor_views();
    break;
  default:
    break;
  }
}

SliceView* shown_slice_view() {
  if (!app)
    return nullptr;
  const int page = current_page();
  if (page == 0) {
    const STUDY_OBJECT* s = get_current_study_object();
    StudyPanelWidgets* p = s ? study_panel_widgets(s->type) : nullptr;
    if (!p)
      return nullptr;
    const int tab = gtk_notebook_get_current_page(GTK_NOTEBOOK(p->notebook));
    // GTK gives -1 for a notebook without pages, and pages behind the regions hold no slice view:
    // with 3 regions, tab 3 gives nullptr.
    return tab >= 0 && tab < p->num_regions ? p->regions[tab].view : nullptr;
  }
  if (page == 1 && app->roi_editor)
    return roi_editor_view(app->roi_editor->shown_kind);
  return nullptr;
}

} // namespace kub::ui
