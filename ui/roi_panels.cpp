/*
 * Builds the ROI list and the three ROI editors and carries edits between their widgets, the
 * editor state and the current ROI object. An edit in a panel changes the view's geometry or the
 * working volume, then roi_editor_changed stores it in the ROI and may refresh the ROI objects.
 * Selecting a row goes the other way through select_roi_row. Four file-level pointers hold the
 * panel records; each record is freed when its frame is destroyed. Flags such as loading, filling
 * and setting_entry stop widget signals from writing back values that the code itself puts in.
 */
#include "ui/roi_panels.h"

#include "dti/region_growing.h"
#include "objects/app_context.h"
#include "objects/panel_state.h"
#include "objects/renderer_objects.h"
#include "objects/roi_object.h"
#include "objects/study_analysis.h"
#include "ui/freehand_region.h"
#include "ui/panel_entries.h"
#include "ui/panel_widgets.h"
#include "ui/study_panels.h"
#include "volume/volume_ops.h"

#include <cmath>
#include <cstdio>

namespace kub::ui {

namespace {

// Each is set at the start of its build function and cleared when its frame is destroyed, so
// nullptr means the panel does not exist.
RoiListPanel* g_list = nullptr;
SphericalRoiPanel* g_sphere = nullptr;
FreehandRoiPanel* g_freehand = nullptr;
VoxelGrowingPanel* g_growing = nullptr;

// Null both without an app and without an editor, so a caller that gets a pointer may also use
// app.
RoiEditorState* editor() { return app ? app->roi_editor : nullptr; }

GtkWidget* panel_frame(int32_t kind) {
  switch (kind) {
  case KUB_ROI_SPHERICAL:
    return g_sphere ? g_sphere->frame : nullptr;
  case KUB_ROI_FREEHAND:
    return g_freehand ? g_freehand->frame : nullptr;
  case KUB_ROI_VOXELGROUP:
    return g_growing ? g_growing->frame : nullptr;
  default:
    return nullptr;
  }
}

GtkWidget* editor_frame(const char* title, guint border) {
  GtkWidget* f = gtk_frame_new(title);
  gtk_frame_set_shadow_type(GTK_FRAME(f), GTK_SHADOW_ETCHED_IN);
  gtk_container_set_border_width(GTK_CONTAINER(f), border);
  return f;
}

SliceView* editor_view(GtkWidget* owner, int32_t kind) {
  RoiEditorState* e = editor();
  // A view built before there is an editor state starts without geometry and sync pointer;
  // bind_views in the panels code supplies them later. roi_editor_changed is handed to the view as
  // its callback.
  SliceView* v =
      new_slice_view(owner, roi_editor_changed, e ? e->views[kind] : nullptr, e ? &e->view_sync[kind] : nullptr);
  gtk_widget_set_size_request(v->frame, 320, 306);
  if (e)
    set_view_region_color(v, e->color);
  return v;
}

GtkWidget* sized_button(const char* label, GCallback cb) {
  GtkWidget* b = gtk_button_new_with_label(label);
  gtk_widget_set_size_request(b, 80, 25);
  g_signal_connect(b, "clicked", cb, nullptr);
  return b;
}

// ---- spherical ----

void on_spin_changed(GtkSpinButton*, gpointer) {
  SphericalRoiPanel* p = g_sphere;
  // loading is set while load_spherical_spins fills the fields; without the test each value set by
  // code would come back as an edit.
  if (!p || p->loading || !p->view->geometry)
    return;
  SliceViewState* g = p->view->geometry;
  // An edit in the fields switches the view's sync flag off before the position changes.
  set_view_sync(p->view, 0);
  const KubVector3D point{static_cast<float>(gtk_spin_button_get_value(GTK_SPIN_BUTTON(p->spins[0]))),
                          static_cast<float>(gtk_spin_button_get_value(GTK_SPIN_BUTTON(p->spins[1]))),
                          static_cast<float>(gtk_spin_button_get_value(GTK_SPIN_BUTTON(p->spins[2])))};
  // In the spherical view type the three fields hold the facing point, otherwise the centre.
  // load_spherical_spins makes the same choice, so both must change together.
  if (g->view_type == KUB_VIEW_SPHERICAL)
    set_sphere_facing_point(g, point);
  else
    g->center = point;
  g->radius = static_cast<float>(gtk_spin_button_get_value(GTK_SPIN_BUTTON(p->spins[3])));
  // The view state is updated before rendering. The ROI object is not touched here; the button
  // release handler of the spin buttons stores it.
  update_slice_view_state(g);
  render_view(p->view);
  redraw_view(p->view);
}

void build_spherical(GtkWidget* owner, GtkWidget* box) {
  auto* p = new SphericalRoiPanel{};
  g_sphere = p;
  p->frame = editor_frame(" Spherical ROI ", 2);
  // The record lives as long as the frame, whose destroy signal frees it. The comparison keeps an
  // old frame's destruction from clearing the pointer of a newer panel.
  g_signal_connect(p->frame,
                   "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     if (g_sphere == d)
                       g_sphere = nullptr;
                     delete static_cast<SphericalRoiPanel*>(d);
                   }),
                   p);
  GtkWidget* vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(p->frame), vbox);
  GtkWidget* rows[2] = {gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0)};
  static const char* const labels[4] = {" x: ", " y: ", " z: ", "radius: "};
  for (int i = 0; i < 4; ++i) {
    const bool radius = i == 3;
    // Coordinates run from 0 to 512 and the radius from 1 to 256, in steps of 0.1; the page size
    // of 0 lets the full upper bound be reached.
    GtkAdjustment* adj = gtk_adjustment_new(1.0, radius ? 1.0 : 0.0, radius ? 256.0 : 512.0, 0.1, 1.0, 0.0);
    p->spins[i] = gtk_spin_button_new(adj, radius ? 1.0 : 0.1, 1);
    gtk_widget_set_size_request(p->spins[i], 56, 24);
    // Connected after the adjustment has its start value, as on_spin_changed reads p->view, which
    // is made only after this loop.
    g_signal_connect(p->spins[i], "value-changed", G_CALLBACK(on_spin_changed), nullptr);
    g_signal_connect(p->spins[i],
                     "button-release-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                       // Holding a spin arrow fires many value changes; the ROI is stored when the
                       // button is let go. FALSE lets the spin button handle the release itself
                       // and stop its repeat.
                       roi_editor_changed();
                       return FALSE;
                     }),
                     nullptr);
    GtkWidget* row = rows[radius ? 1 : 0];
    gtk_box_pack_start(GTK_BOX(row), gtk_label_new(labels[i]), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), p->spins[i], FALSE, FALSE, 0);
  }
  for (GtkWidget* row : rows) {
    gtk_widget_set_halign(row, GTK_ALIGN_END);
    gtk_box_pack_start(GTK_BOX(vbox), row, FALSE, FALSE, 1);
  }
  p->view = editor_view(owner, KUB_ROI_SPHERICAL);
  gtk_box_pack_start(GTK_BOX(vbox), p->view->frame, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), p->frame, TRUE, TRUE, 0);
}

// ---- freehand ----

void build_freehand(GtkWidget* owner, GtkWidget* box) {
  auto* p = new FreehandRoiPanel{};
  g_freehand = p;
  p->frame = editor_frame(" Freehand ROI ", 2);
  g_signal_connect(p->frame,
                   "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     if (g_freehand == d)
                       g_freehand = nullptr;
                     delete static_cast<FreehandRoiPanel*>(d);
                   }),
                   p);
  GtkWidget* vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(p->frame), vbox);
  GtkWidget* row1 = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  GtkWidget* row2 = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  // The region is changed in the view's geometry, drawn, and then handed to roi_editor_changed,
  // which stores it in the current ROI. The two buttons below follow the same order.
  p->dilate_button = sized_button(" 2D Dilation ", G_CALLBACK(+[](GtkButton*, gpointer) {
                                    if (!g_freehand)
                                      return;
                                    dilate_freehand_region(g_freehand->view->geometry);
                                    redraw_view(g_freehand->view);
                                    roi_editor_changed();
                                  }));
  p->erode_button = sized_button(" 2D Erosion ", G_CALLBACK(+[](GtkButton*, gpointer) {
                                   if (!g_freehand)
                                     return;
                                   erode_freehand_region(g_freehand->view->geometry);
                                   redraw_view(g_freehand->view);
                                   roi_editor_changed();
                                 }));
  p->clear_button = sized_button(" Clear ", G_CALLBACK(+[](GtkButton*, gpointer) {
                                   if (!g_freehand)
                                     return;
                                   clear_freehand_region(g_freehand->view->geometry);
                                   redraw_view(g_freehand->view);
                                   roi_editor_changed();
                                 }));
  gtk_box_pack_end(GTK_BOX(row1), p->erode_button, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(row1), p->dilate_button, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(row2), p->clear_button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(vbox), row1, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(vbox), row2, FALSE, FALSE, 0);
  p->view = editor_view(owner, KUB_ROI_FREEHAND);
  gtk_box_pack_start(GTK_BOX(vbox), p->view->frame, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), p->frame, TRUE, TRUE, 0);
}

// ---- voxel growing ----

enum GrowEntry : int { entry_max_step, entry_min_fa, entry_max_angle, entry_min_signal, entry_max_signal };

// Every parsable entry into the editor's growing settings; the others keep their fields.
void read_growing_entries() {
  RoiEditorState* e = editor();
  VoxelGrowingPanel* p = g_growing;
  if (!e || !p)
    return;
  // All five entries are read on each call, whichever one changed; an entry emptied while typing
  // leaves its setting at the last number read.
  const auto text = [&](int i) { return gtk_entry_get_text(GTK_ENTRY(p->entries[i])); };
  read_int_entry(text(entry_max_step), &e->growing.max_steps);
  read_float_entry(text(entry_min_fa), &e->growing.limits.FA_min);
  read_float_entry(text(entry_max_angle), &e->growing.limits.Angle_max);
  read_float_entry(text(entry_min_signal), &e->growing.signal_min);
  read_float_entry(text(entry_max_signal), &e->growing.signal_max);
}

void set_scheme_sensitivity(bool tensor) {
  VoxelGrowingPanel* p = g_growing;
  // The loop starts past entry_max_step, which both schemes use and which stays enabled. The
  // tensor scheme enables min FA and max angle, the single signal scheme the two signal bounds.
  for (int i = entry_min_fa; i <= entry_max_signal; ++i) {
    const bool on = (i == entry_min_fa || i == entry_max_angle) ? tensor : !tensor;
    gtk_widget_set_sensitive(p->entries[i], on);
    gtk_widget_set_sensitive(p->labels[i], on);
  }
}

void on_scheme(GtkToggleButton* b, gpointer) {
  // A radio change sends toggled to the button going off and to the one going on; only the latter
  // counts.
  if (!g_growing || !gtk_toggle_button_get_active(b))
    return;
  const bool tensor = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "kub-index")) == 0;
  set_scheme_sensitivity(tensor);
  if (RoiEditorState* e = editor())
    e->growing.growing_scheme = tensor ? RG_SCHEME_TENSOR_PROPERTY : RG_SCHEME_SINGLE_SIGNAL;
}

void show_growing_settings() {
  RoiEditorState* e = editor();
  VoxelGrowingPanel* p = g_growing;
  if (!e || !p)
    return;
  // While loading is set the entries' changed handler reads nothing; otherwise the first entry
  // filled would pull the old texts of the others into the settings.
  p->loading = true;
  const KubDtiRegionGrowingContext g = e->growing; // the radio handler writes the scheme back
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(p->scheme[g.growing_scheme == RG_SCHEME_SINGLE_SIGNAL ? 1 : 0]), TRUE);
  // Called outright, because setting a radio button that is already active sends no signal and the
  // handler would not run.
  set_scheme_sensitivity(g.growing_scheme != RG_SCHEME_SINGLE_SIGNAL);
  // The texts follow the GrowEntry order, as do the labels and entries. Shown values are
  // shortened: FA 0.256 appears as 0.26 and a signal of 150.7 as 150.
  const std::string texts[5] = {format_entry_int(g.max_steps),
                                format_entry_float(g.limits.FA_min),
                                format_entry_float(g.limits.Angle_max),
                                format_entry_int(static_cast<int32_t>(std::trunc(g.signal_min))),
                                format_entry_int(static_cast<int32_t>(std::trunc(g.signal_max)))};
  for (int i = 0; i < 5; ++i)
    gtk_entry_set_text(GTK_ENTRY(p->entries[i]), texts[i].c_str());
  // Restores the whole copy, so a scheme other than the single signal one, shown as Tensor
  // Property, keeps its exact value.
  e->growing = g;
  p->loading = false;
}

void build_growing(GtkWidget* owner, GtkWidget* box) {
  auto* p = new VoxelGrowingPanel{};
  g_growing = p;
  p->frame = editor_frame(" Voxel growing ", 1);
  g_signal_connect(p->frame,
                   "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     if (g_growing == d)
                       g_growing = nullptr;
                     delete static_cast<VoxelGrowingPanel*>(d);
                   }),
                   p);
  p->notebook = gtk_notebook_new();
  gtk_notebook_set_tab_pos(GTK_NOTEBOOK(p->notebook), GTK_POS_TOP);
  gtk_container_add(GTK_CONTAINER(p->frame), p->notebook);

  GtkWidget* roi = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  p->grow_button = gtk_button_new_with_label(" 3D Grow ");
  // When the current ROI is a voxelgroup, roi_editor_changed resets the working volume to the
  // region drawn in the view, so each growth starts from the drawn seed and not from the last
  // result.
  g_signal_connect(p->grow_button,
                   "clicked",
                   G_CALLBACK(+[](GtkButton*, gpointer) {
                     roi_editor_changed();
                     grow_voxelgroup_roi();
                   }),
                   nullptr);
  p->clear_button = gtk_button_new_with_label("  Clear  ");
  // Clearing is the same reset without growing: grown voxels go, the drawn region stays.
  g_signal_connect(
      p->clear_button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) { roi_editor_changed(); }), nullptr);
  p->erode_button = gtk_button_new_with_label("  Erode  ");
  // Erode and dilate work on the grown mask itself and skip the reset, which would undo earlier
  // steps.
  g_signal_connect(
      p->erode_button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) { erode_voxelgroup_roi(); }), nullptr);
  p->dilate_button = gtk_button_new_with_label("  Dilate  ");
  g_signal_connect(
      p->dilate_button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) { dilate_voxelgroup_roi(); }), nullptr);
  gtk_box_pack_start(GTK_BOX(row), p->grow_button, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(row), p->clear_button, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(row), p->erode_button, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(row), p->dilate_button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(roi), row, FALSE, FALSE, 0);
  p->view = editor_view(owner, KUB_ROI_VOXELGROUP);
  gtk_box_pack_start(GTK_BOX(roi), p->view->frame, FALSE, FALSE, 0);
  gtk_notebook_append_page(GTK_NOTEBOOK(p->notebook), roi, gtk_label_new(" ROI "));

  GtkWidget* grow_if = gtk_frame_new("Grow if");
  GtkWidget* set = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(grow_if), set);
  GtkWidget* radios = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  static const char* const schemes[2] = {"Tensor Property", "Single Signal"};
  radio_row(radios, schemes, 2, p->scheme, G_CALLBACK(on_scheme), nullptr);
  gtk_box_pack_start(GTK_BOX(set), radios, FALSE, FALSE, 0);
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_homogeneous(GTK_GRID(grid), TRUE);
  gtk_grid_set_column_homogeneous(GTK_GRID(grid), TRUE);
  // Each entry takes three rows and one blank row follows: entry i starts at row 1 + 4 * i, so the
  // last covers rows 17 to 19 of the 21, with row 20 left empty.
  for (int r = 0; r < 21; ++r)
    gtk_grid_insert_row(GTK_GRID(grid), r);
  for (int c = 0; c < 3; ++c)
    gtk_grid_insert_column(GTK_GRID(grid), c);
  static const char* const labels[5] = {"max step", " min FA ", "max angle", " min signal ", "max signal"};
  for (int i = 0; i < 5; ++i) {
    p->labels[i] = gtk_label_new(labels[i]);
    p->entries[i] = gtk_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(p->entries[i]), 8);
    g_signal_connect(p->entries[i],
                     "changed",
                     G_CALLBACK(+[](GtkEditable*, gpointer) {
                       if (g_growing && !g_growing->loading)
                         read_growing_entries();
                     }),
                     nullptr);
    gtk_grid_attach(GTK_GRID(grid), p->labels[i], 0, 1 + 4 * i, 1, 3);
    gtk_grid_attach(GTK_GRID(grid), p->entries[i], 1, 1 + 4 * i, 1, 3);
  }
  gtk_box_pack_start(GTK_BOX(set), grid, TRUE, TRUE, 0);
  gtk_notebook_append_page(GTK_NOTEBOOK(p->notebook), grow_if, gtk_label_new("Setting"));
  gtk_box_pack_start(GTK_BOX(box), p->frame, TRUE, TRUE, 0);
}

// ---- the ROI list ----

void on_roi_row(GtkTreeSelection* ts, gpointer) {
  RoiListPanel* l = g_list;
  GtkTreeModel* model = nullptr;
  GtkTreeIter it;
  // Clearing and filling the store can also change the selection, so filling makes those signals
  // pass by. A change to no selection is ignored too.
  if (!l || l->filling || !gtk_tree_selection_get_selected(ts, &model, &it))
    return;
  GtkTreePath* path = gtk_tree_model_get_path(model, &it);
  const int row = gtk_tree_path_get_indices(path)[0];
  gtk_tree_path_free(path);
  select_roi_row(row);
  l->selected_row = row;
  const ROI_OBJECT* roi = get_roi_object_at_row(row);
  if (!roi)
    return;
  set_entry_text(l->label_entry, roi->label, &l->setting_entry);
  // During a rebuild started by the check button itself, the button already shows the user's
  // choice and is left alone.
  if (!l->rebuilding) {
    const bool was = l->setting_entry;
    l->setting_entry = true; // no visibility write from setting the button
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(l->visible_check), roi->visible == 1);
    l->setting_entry = was;
  }
}

void rebuild_list(bool after_visibility) {
  RoiListPanel* l = g_list;
  if (!l || !app)
    return;
  RoiEditorState* e = editor();
  if (e)
    e->rebuilding = 1;
  // after_visibility is kept in the panel because on_roi_row, called through the selection signal
  // below, needs it; hence it is reset only at the end.
  l->rebuilding = after_visibility;
  l->filling = true;
  gtk_list_store_clear(l->store);
  int32_t rows = 0;
  for (;; ++rows) {
    const ROI_OBJECT* r = get_roi_object_at_row(rows);
    if (!r)
      break;
    char num[16];
    std::snprintf(num, sizeof num, "%3d", rows + 1);
    GtkTreeIter it;
    gtk_list_store_append(l->store, &it);
    gtk_list_store_set(l->store,
                       &it,
                       0,
                       num,
                       1,
                       get_roi_type_short_name(r->type),
                       2,
                       get_visibility_mark(r->visible),
                       3,
                       get_roi_lock_name(r->lock),
                       4,
                       r->label,
                       -1);
  }
  // filling ends before the row is selected below, since on_roi_row must run then to select the
  // ROI and load its label.
  l->filling = false;
  // The current ROI's row (a new ROI is the last), else the recorded row clamped to the list.
  const int32_t current = app->current_roi_id >= 0 ? get_roi_object_row(app->current_roi_id) : -1;
  // With the last of four ROIs deleted and none current, selected_row 3 becomes min(3, 2) = 2; an
  // empty list gives at most -1 and selects nothing.
  const int32_t row = current >= 0 ? current : std::min(l->selected_row, rows - 1);
  if (rows > 0 && row >= 0) {
    l->selected_row = row;
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    gtk_tree_selection_select_path(gtk_tree_view_get_selection(GTK_TREE_VIEW(l->tree)), path);
    gtk_tree_view_scroll_to_cell(GTK_TREE_VIEW(l->tree), path, nullptr, FALSE, 0, 0);
    gtk_tree_path_free(path);
  } else if (rows == 0) {
    set_entry_text(l->label_entry, "", &l->setting_entry);
  }
  l->rebuilding = false;
  if (e)
    e->rebuilding = 0;
}

// Order here is display order. Branches such as Show, Only and Status have no entry of their own
// and come into being with their first item. The path strings are also what activate_roi_menu
// receives, so renaming one changes the command.
const PanelMenuEntry k_roi_menu[] = {
    {"/ROI", PanelMenuKind::branch},
    {"/ROI/New", PanelMenuKind::branch},
    {"/ROI/New/Spherical", PanelMenuKind::item},
    {"/ROI/New", PanelMenuKind::separator},
    {"/ROI/New/Freehand", PanelMenuKind::item},
    {"/ROI/New", PanelMenuKind::separator},
    {"/ROI/New/Voxelgroup", PanelMenuKind::item},
    {"/ROI/Duplicate", PanelMenuKind::item},
    {"/ROI/Delete", PanelMenuKind::item},
    {"/ROI", PanelMenuKind::separator},
    {"/ROI/Visibility", PanelMenuKind::branch},
    {"/ROI/Visibility/Show/All", PanelMenuKind::item},
    {"/ROI/Visibility/Show", PanelMenuKind::separator},
    {"/ROI/Visibility/Show/Only/Spherical", PanelMenuKind::item},
    {"/ROI/Visibility/Show/Only/Freehand", PanelMenuKind::item},
    {"/ROI/Visibility/Show/Only/Voxelgroup", PanelMenuKind::item},
    {"/ROI/Visibility/Show/Only", PanelMenuKind::separator},
    {"/ROI/Visibility/Show/Only/Selected", PanelMenuKind::item},
    {"/ROI/Visibility", PanelMenuKind::separator},
    {"/ROI/Visibility/Hide/All", PanelMenuKind::item},
    {"/ROI/Visibility/Hide", PanelMenuKind::separator},
    {"/ROI/Visibility/Hide/Only/Spherical", PanelMenuKind::item},
    {"/ROI/Visibility/Hide/Only/Freehand", PanelMenuKind::item},
    {"/ROI/Visibility/Hide/Only/Voxelgroup", PanelMenuKind::item},
    {"/ROI/Visibility/Hide/Only", PanelMenuKind::separator},
    {"/ROI/Visibility/Hide/Only/Selected", PanelMenuKind::item},
    {"/ROI/Visibility", PanelMenuKind::separator},
    {"/ROI/Visibility/Invert", PanelMenuKind::item},
    {"/ROI", PanelMenuKind::separator},
    {"/ROI/Status/Force locked", PanelMenuKind::item},
    {"/ROI/Status/Force unlocked", PanelMenuKind::item},
    {"/ROI", PanelMenuKind::separator},
    {"/ROI/Masking voxelgroup/Erase inside box VOI", PanelMenuKind::item},
    {"/ROI/Masking voxelgroup/Erase outside box VOI", PanelMenuKind::item},
};

void build_list(GtkWidget* box) {
  auto* l = new RoiListPanel{};
  g_list = l;
  l->frame = gtk_frame_new(nullptr);
  gtk_frame_set_shadow_type(GTK_FRAME(l->frame), GTK_SHADOW_NONE);
  g_signal_connect(l->frame,
                   "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     if (g_list == d)
                       g_list = nullptr;
                     delete static_cast<RoiListPanel*>(d);
                   }),
                   l);
  GtkWidget* vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_set_border_width(GTK_CONTAINER(vbox), 1);
  gtk_container_add(GTK_CONTAINER(l->frame), vbox);
  static const char* const titles[5] = {" # ", " type ", " vis.", " status ", " label     "};
  GtkWidget* scroll = new_object_list_view(titles, 140, G_CALLBACK(on_roi_row), &l->tree, &l->store);
  gtk_box_pack_start(GTK_BOX(vbox), scroll, TRUE, TRUE, 0);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_box_pack_start(GTK_BOX(vbox), row, FALSE, FALSE, 0);
  l->visible_check = gtk_check_button_new_with_label(" visible");
  // Set before the handler is connected, so building the panel changes no ROI's visibility.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(l->visible_check), TRUE);
  g_signal_connect(l->visible_check,
                   "clicked",
                   G_CALLBACK(+[](GtkButton* b, gpointer) {
                     RoiListPanel* lp = g_list;
                     if (!lp || lp->setting_entry || lp->filling)
                       return;
                     if (ROI_OBJECT* r = get_roi_object_at_row(lp->selected_row))
                       r->visible = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(b)) ? 1 : 0;
                     refresh_roi_objects();
                     rebuild_list(true);
                   }),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(row), l->visible_check, FALSE, FALSE, 0);
  l->color[3] = 1.0f;
  // The patch gets the record's own colour array, and its callback reads the new colour from
  // there.
  l->patch = new_color_patch_with_callback(
      l->color, [](void*) { roi_color_changed(); }, nullptr);
  gtk_widget_set_size_request(l->patch->drawing_area, 22, 22);
  gtk_container_set_border_width(GTK_CONTAINER(l->patch->frame), 1);
  gtk_box_pack_start(GTK_BOX(row), l->patch->frame, FALSE, FALSE, 0);
  l->label_entry = gtk_entry_new();
  gtk_entry_set_width_chars(GTK_ENTRY(l->label_entry), 12);
  g_signal_connect(l->label_entry,
                   "changed",
                   G_CALLBACK(+[](GtkEditable* ed, gpointer) {
                     RoiListPanel* lp = g_list;
                     if (!lp || lp->setting_entry)
                       return;
                     ROI_OBJECT* r = get_roi_object_at_row(lp->selected_row);
                     if (!r)
                       return;
                     // The list cell is set from r->label rather than from the entry, so it shows
                     // what was really stored. Updating one cell avoids a rebuild, which would
                     // reselect the row during typing.
                     kub::objects::set_prefixed_label(r->label, "", gtk_entry_get_text(GTK_ENTRY(ed)));
                     GtkTreeIter it;
                     if (gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(lp->store), &it, nullptr, lp->selected_row))
                       gtk_list_store_set(lp->store, &it, 4, r->label, -1);
                   }),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(row), l->label_entry, TRUE, TRUE, 0);
  l->menu_bar = build_path_menu_bar(k_roi_menu, static_cast<int>(std::size(k_roi_menu)), activate_roi_menu);
  gtk_box_pack_end(GTK_BOX(row), l->menu_bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), l->frame, TRUE, TRUE, 0);
  gtk_widget_show_all(l->frame);
}

} // namespace

void activate_roi_menu(const char* path) { run_roi_menu_command(path); }

void build_roi_panels(GtkWidget* owner, GtkWidget* list_box, GtkWidget* panel_box) {
  // An existing list panel stands for all four, so a second call builds nothing.
  if (g_list)
    return;
  build_list(list_box);
  build_spherical(owner, panel_box);
  build_freehand(owner, panel_box);
  build_growing(owner, panel_box);
  // The three editors share one box, and one is shown at a time: the spherical one until
  // reload_roi_editor picks by shown_kind. keep_visibility also stops a later show_all of the
  // window from revealing the hidden two.
  keep_visibility(g_sphere->frame, true);
  keep_visibility(g_freehand->frame, false);
  keep_visibility(g_growing->frame, false);
}

RoiListPanel* roi_list_panel() { return g_list; }
SphericalRoiPanel* spherical_roi_panel() { return g_sphere; }
FreehandRoiPanel* freehand_roi_panel() { return g_freehand; }
VoxelGrowingPanel* voxel_growing_panel() { return g_growing; }

SliceView* roi_editor_view(int32_t kind) {
  switch (kind) {
  case KUB_ROI_SPHERICAL:
    return g_sphere ? g_sphere->view : nullptr;
  case KUB_ROI_FREEHAND:
    return g_freehand ? g_freehand->view : nullptr;
  case KUB_ROI_VOXELGROUP:
    return g_growing ? g_growing->view : nullptr;
  default:
    return nullptr;
  }
}

void rebuild_roi_list() {
  rebuild_list(false);
  // Whenever the ROI list changes, the study panels' selectors follow it.
  if (app && app->initialized)
    refill_listed_roi_selectors();
}

void load_spherical_spins() {
  SphericalRoiPanel* p = g_sphere;
  if (!p || !p->view->geometry)
    return;
  const SliceViewState* g = p->view->geometry;
  const KubVector3D c = g->view_type == KUB_VIEW_SPHERICAL ? get_sphere_facing_point(g) : g->center;
  // Without this flag the first field set would fire on_spin_changed, which would store the new x
  // with the old y, z and radius and switch sync off.
  p->loading = true;
  const float values[4] = {c.x, c.y, c.z, g->radius};
  for (int i = 0; i < 4; ++i)
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(p->spins[i]), values[i]);
  p->loading = false;
}

void sync_roi_editor_views() {
  for (int32_t k = 0; k < 3; ++k)
    if (SliceView* v = roi_editor_view(k))
      set_view_sync(v, get_view_sync(v));
}

void reload_roi_editor() {
  RoiEditorState* e = editor();
  if (!e)
    return;
  for (int32_t k = 0; k < 3; ++k) {
    if (GtkWidget* f = panel_frame(k)) {
      gtk_widget_set_visible(f, k == e->shown_kind);
      // Only the shown frame follows e->sensitive; hidden ones stay enabled, and the next reload
      // sets the state of whichever is shown then.
      gtk_widget_set_sensitive(f, k != e->shown_kind || e->sensitive);
    }
    if (SliceView* v = roi_editor_view(k)) {
      set_view_region_color(v, e->color);
      set_view_sync(v, get_view_sync(v));
      apply_view_type(v);
    }
  }
  if (g_list) {
    // ROI colours have 16 bits per component and the patch array runs from 0 to 1: 65535 becomes
    // 1.0, 0 stays 0.
    for (int c = 0; c < 3; ++c)
      g_list->color[c] = static_cast<float>(e->color[c]) / 65535.0f;
    g_list->color[3] = 1.0f;
    redraw_color_patch(g_list->patch);
  }
  load_spherical_spins();
  show_growing_settings();
}

void redraw_roi_views() {
  for (int32_t k = 0; k < 3; ++k)
    if (SliceView* v = roi_editor_view(k)) {
      render_view(v);
      redraw_view(v);
    }
}

void select_roi_row(int32_t row) {
  ROI_OBJECT* roi = get_roi_object_at_row(row);
  if (!roi)
    return;
  select_roi_object(roi);
  if (g_list)
    g_list->selected_row = row;
}

// The common end of panel edits: the editor state goes into the current ROI in the way its type
// needs. The type of the ROI decides, not the editor shown.
void roi_editor_changed() {
  ROI_OBJECT* roi = get_current_roi_object();
  RoiEditorState* e = editor();
  if (!roi || !e)
    return;
  switch (roi->type) {
  case KUB_ROI_SPHERICAL:
    // Stored first; the spin buttons are then loaded from the geometry, so a change made in the
    // view itself reaches them too.
    store_editor_state_to_roi_object();
    load_spherical_spins();
    break;
  case KUB_ROI_FREEHAND:
    store_editor_state_to_roi_object();
    if (SliceView* v = roi_editor_view(KUB_ROI_FREEHAND)) {
      render_view(v);
      redraw_view(v);
    }
    break;
  case KUB_ROI_VOXELGROUP:
    if (e->working_volume) {
      // Channel 0 is emptied and painted anew, so voxels added by growing or dilation are lost
      // here and only the drawn region remains. The store follows, so that it comes after the new
      // mask is complete.
      KUB_ClearChannelOfRawVolumeData(e->working_volume, 0);
      paint_freehand_region_into_volume(e->views[KUB_ROI_VOXELGROUP], e->working_volume);
    }
    store_editor_state_to_roi_object();
    break;
  default:
    return;
  }
  // Refreshing is optional here; growing, erosion and dilation do it in any case. app needs no
  // test, since editor() returned a state.
  if (app->auto_update_roi_objects == 1)
    refresh_roi_objects();
}

void roi_color_changed() {
  ROI_OBJECT* roi = get_current_roi_object();
  RoiEditorState* e = editor();
  if (!roi || !e || !g_list)
    return;
  for (int c = 0; c < 3; ++c) {
    // Truncation, not rounding: 0.5 * 65535 = 32767.5 is stored as 32767. Components must lie in 0
    // to 1 to fit 16 bits.
    const auto v = static_cast<uint16_t>(std::trunc(g_list->color[c] * 65535.0f));
    e->color[c] = v;
    roi->color[c] = v;
  }
  if (SliceView* v = roi_editor_view(roi->type)) {
    set_view_region_color(v, e->color);
    redraw_view(v);
  }
}

void grow_voxelgroup_roi() {
  ROI_OBJECT* roi = get_current_roi_object();
  RoiEditorState* e = editor();
  if (!roi || !e || roi->type != KUB_ROI_VOXELGROUP || !e->working_volume)
    return;
  read_growing_entries();
  // A fresh zeroed context carries only the fields of the chosen scheme, so limits typed for the
  // other scheme have no part in the call.
  KubDtiRegionGrowingContext ctx{};
  ctx.max_steps = e->growing.max_steps;
  // The growing works on the editor's own volume, which must already hold the seed; the 3D Grow
  // button prepares it through roi_editor_changed.
  ctx.mask_volume = e->working_volume;
  if (e->growing.growing_scheme == RG_SCHEME_SINGLE_SIGNAL) {
    ctx.growing_scheme = RG_SCHEME_SINGLE_SIGNAL;
    ctx.signal_channel = e->views[KUB_ROI_VOXELGROUP]->channel; // the channel shown, not a stored one
    ctx.signal_min = e->growing.signal_min;
    ctx.signal_max = e->growing.signal_max;
  } else {
    ctx.growing_scheme = RG_SCHEME_TENSOR_PROPERTY;
    ctx.limits.FA_min = e->growing.limits.FA_min;
    ctx.limits.Angle_max = e->growing.limits.Angle_max;
  }
  if (!check_mpg_for_region_growing(app->dti_data, &ctx) || !app->dti_data)
    return;
  KUBdti_RegionGrowing(app->dti_data, &ctx);
  // The grown mask is stored directly; going through roi_editor_changed would repaint the volume
  // from the drawn region and lose it.
  store_editor_state_to_roi_object();
  refresh_roi_objects();
}

namespace {
// Both operations change channel 0 of the working volume in place and store the result. Repeated
// calls add up, as the volume is not repainted in between.
void morph_voxelgroup(bool dilate) {
  ROI_OBJECT* roi = get_current_roi_object();
  RoiEditorState* e = editor();
  if (!roi || !e || roi->type != KUB_ROI_VOXELGROUP || !e->working_volume)
    return;
  if (dilate)
    KUB_DilateBinaryChannel(e->working_volume, 0, 1.0f);
  else
    KUB_ErodeBinaryChannel(e->working_volume, 0, 1.0f);
  store_editor_state_to_roi_object();
  refresh_roi_objects();
}
} // namespace

void dilate_voxelgroup_roi() { morph_voxelgroup(true); }
void erode_voxelgroup_roi() { morph_voxelgroup(false); }

} // namespace kub::ui
