/*
 * Builds the study list and the settings panels of the four study types, and keeps both in step
 * with the current study and with the panel states held by the application context. Data runs both
 * ways: reload_study_panel shows the fitting panel and load_panel copies the study into its
 * widgets, while signal handlers write user changes into the current study when its type matches
 * the panel. GTK emits the same signals for changes made from code, so the loading, filling and
 * rebuilding flags mark those. build_study_panels comes first; until then the other functions find
 * null panels and do nothing to them.
 */
#include "ui/study_panels.h"

#include "objects/app_context.h"
#include "objects/panel_state.h"
#include "objects/renderer_objects.h"
#include "objects/roi_object.h"
#include "objects/study_object.h"
#include "ui/long_work.h"
#include "ui/panel_entries.h"
#include "ui/panel_widgets.h"
#include "base/console.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace kub::ui {

namespace {

// Null until build_study_panels has run and again once the list's frame is destroyed, so handlers
// test it before use.
StudyListPanel* g_list = nullptr;
// Indexed directly by study type, so the four type codes have to be distinct values from 0 to 3. A
// slot is null before its panel is built and after its frame is destroyed.
StudyPanelWidgets* g_panels[4] = {};

// Codes written by the radio rows, in button order; the first is the default for unknown codes.
constexpr int32_t k_density_codes[2] = {KUB_SEED_DENSITY_NORMAL, KUB_SEED_DENSITY_HIGH};
// Position 0 belongs to the "basic" button and position 1 to "advanced". Only fiber tracking
// studies receive these codes.
constexpr int32_t k_scheme_codes[2] = {123, 345};
constexpr int32_t k_primitive_codes[2] = {KUB_PRIMITIVE_HAIRLINE, KUB_PRIMITIVE_TUBULAR};
// The order has to match the coloring labels in build_panel. Uniform is at position 4 here but at
// position 3 in k_stats_colorings, so a button index has a meaning only together with the table of
// its own panel.
constexpr int32_t k_fiber_colorings[5] = {KUB_COLORING_ANISOTROPY,
                                          KUB_COLORING_DISTANCE,
                                          KUB_COLORING_DIRECTIONAL,
                                          KUB_COLORING_UNIQUE,
                                          KUB_COLORING_UNIFORM};
constexpr int32_t k_symbol_codes[3] = {KUB_SYMBOL_ELLIPSOID, KUB_SYMBOL_ENVELOPE, KUB_SYMBOL_STAR};
constexpr int32_t k_symbol_density_codes[2] = {KUB_SYMBOL_DENSITY_NORMAL, KUB_SYMBOL_DENSITY_HIGH};
constexpr int32_t k_profile_colorings[2] = {KUB_PROFILE_COLORING_ANISOTROPY, KUB_PROFILE_COLORING_DIRECTIONAL};
constexpr int32_t k_emphasis_codes[2] = {0, 1};
constexpr int32_t k_stats_colorings[4] = {
    KUB_COLORING_DIRECTIONAL, KUB_COLORING_ANISOTROPY, KUB_COLORING_DISTANCE, KUB_COLORING_UNIFORM};

// The positions are the k of apply_region_radio and the result of region_index_of_mode: 0 and 1
// show the slice view, 2 shows the selector. Reordering the labels means changing both functions.
const char* const k_region_labels[3] = {"Sphere", "Freehand", "Listed"};

// Which field a radio row writes.
enum RadioKind : int { radio_density, radio_scheme, radio_primitive, radio_coloring, radio_symbol, radio_emphasis };

// The two fiber types share one panel layout and the same settings code; where their data lives is
// decided by limits_of, max_nodes_of and display_of.
bool is_fiber(int32_t type) { return type == KUB_STUDY_FIBER_TRACKING || type == KUB_STUDY_FIBER_MODELING; }

// Gives null both for a type outside 0 to 3 and for a panel that does not exist, so callers need
// one test only.
StudyPanelWidgets* panel_of(int32_t type) { return type >= 0 && type < 4 ? g_panels[type] : nullptr; }

// The current study when it is of the panel's type: the block the panel edits.
STUDY_OBJECT* study_of(const StudyPanelWidgets* p) {
  STUDY_OBJECT* s = get_current_study_object();
  // The type test keeps a handler of one panel from writing into another type's block of the
  // study. With null, handlers may still update their widgets but store nothing.
  return s && p && s->type == p->type ? s : nullptr;
}

// Voxel statistics have no limits and give null. The callers here belong to the "Stop if" rows,
// which exist on fiber panels only, so they use the result without a test.
KubDiffusionTensorLimits* limits_of(STUDY_OBJECT* s) {
  switch (s->type) {
  case KUB_STUDY_FIBER_TRACKING:
    return &s->ft.ft_context.limits;
  case KUB_STUDY_FIBER_MODELING:
    return &s->fm.fm_context.limits;
  case KUB_STUDY_DIFFUSION_PROFILE:
    return &s->dp.dp_context.limits;
  default:
    return nullptr;
  }
}

// Precondition: a fiber study. Every type other than fiber tracking is taken for fiber modeling
// here, so a diffusion profile or voxel statistics study must not be passed.
int32_t* max_nodes_of(STUDY_OBJECT* s) {
  return s->type == KUB_STUDY_FIBER_TRACKING ? &s->ft.ft_context.maxNodesPerLine : &s->fm.fm_context.maxNodesPerLine;
}

// The same precondition as max_nodes_of: callers establish that the study is a fiber study before
// they ask for its display block.
FiberDisplaySettings* display_of(STUDY_OBJECT* s) {
  return s->type == KUB_STUDY_FIBER_TRACKING ? &s->ft.display : &s->fm.display;
}

// Turns a stored code into a button position, for example 345 in k_scheme_codes gives 1. A code
// not in the table gives 0, and since loading never writes radios back, the study keeps its
// unknown code until the user picks a button.
int index_of(const int32_t* codes, int n, int32_t code) {
  for (int i = 0; i < n; ++i)
    if (codes[i] == code)
      return i;
  return 0;
}

// GTK emits "toggled" only if the button was not active yet, so a caller that needs the handler's
// side effects has to apply them itself.
void set_active(GtkWidget* radio) {
  if (radio)
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(radio), TRUE);
}

// The two freehand modes share one button. The modes "not used" and "box VOI" also fall through to
// 0, so load_regions checks for them before it trusts the index.
int region_index_of_mode(int32_t mode) {
  if (mode == KUB_SELECTION_LISTED)
    return 2;
  if (mode == KUB_SELECTION_FREEHAND || mode == KUB_SELECTION_FREEHAND_SPHERICAL)
    return 1;
  return 0;
}

// ---- region pages ----

// Shows the view or the selector for radio k, sets the view's draw mode and, when write, the mode.
void apply_region_radio(StudyPanelWidgets* p, int r, int k, bool write) {
  // A negative k means that no radio is active, and then nothing changes. The widget part runs in
  // both cases of write; loading passes false, so that showing a study does not alter its
  // selection mode.
  RegionPage& page = p->regions[r];
  if (k < 0)
    return;
  // "Listed" leaves the draw mode as it was, so the view still has its earlier sphere or freehand
  // mode when the user comes back to it.
  if (k < 2 && page.view && page.view->geometry)
    page.view->geometry->draw_mode = k == 0 ? KUB_DRAW_SPHERE : KUB_DRAW_FREEHAND;
  gtk_widget_set_visible(page.view->frame, k < 2);
  gtk_widget_set_visible(page.selector->frame, k == 2);
  redraw_view(page.view);
  if (!write)
    return;
  STUDY_OBJECT* s = study_of(p);
  RoiSelection* sel[3] = {};
  // get_study_selections fills sel and returns how many entries are valid; an r at or beyond that
  // count has no selection to write to.
  if (!s || r >= get_study_selections(s, sel))
    return;
  // For freehand the mode also depends on the view type at this moment: a spherical view gives the
  // spherical variant, the four planar types give the plain one.
  if (k == 0)
    sel[r]->selection_mode = KUB_SELECTION_SPHERE;
  else if (k == 1)
    sel[r]->selection_mode = page.view->geometry->view_type == KUB_VIEW_SPHERICAL ? KUB_SELECTION_FREEHAND_SPHERICAL
                                                                                  : KUB_SELECTION_FREEHAND;
  else
    sel[r]->selection_mode = KUB_SELECTION_LISTED;
}

// The two kinds of check box have opposite senses. " Use" switched on enables the region, while
// "Box VOI" switched on replaces the region by the box and so disables it. A page without a check,
// such as the seed page, is always enabled.
bool region_enabled(const RegionPage& page) {
  if (!page.use_check)
    return true;
  const bool on = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(page.use_check));
  return page.use_is_box ? !on : on;
}

// The check box itself is left out on purpose of its role: if it were greyed with the rest, the
// user could not switch the region on again.
void set_region_sensitivity(RegionPage& page, bool enabled) {
  for (GtkWidget* b : page.radios)
    gtk_widget_set_sensitive(b, enabled);
  gtk_widget_set_sensitive(page.view->frame, enabled);
  gtk_widget_set_sensitive(page.selector->frame, enabled);
}

// Changing a radio group emits "toggled" for the button that goes off as well as for the one that
// comes on. The first is ignored, so one click is applied once and with the new index.
void on_region_radio(GtkToggleButton* b, gpointer data) {
  auto* p = static_cast<StudyPanelWidgets*>(data);
  if (!gtk_toggle_button_get_active(b))
    return;
  const int r = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "kub-region"));
  const int k = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "kub-index"));
  apply_region_radio(p, r, k, !p->loading);
}

// Sensitivity follows the check even while a panel loads; only the writing into the study is held
// back then.
void on_use_toggled(GtkToggleButton* b, gpointer data) {
  auto* p = static_cast<StudyPanelWidgets*>(data);
  const int r = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "kub-region"));
  RegionPage& page = p->regions[r];
  const bool enabled = region_enabled(page);
  set_region_sensitivity(page, enabled);
  if (p->loading)
    return;
  if (enabled) {
    // Switching the region off replaced the selection mode in the study, so the radio group is
    // what remembers the earlier choice. It is applied again with write set, which restores the
    // mode.
    apply_region_radio(p, r, active_radio(page.radios, 3), true);
    return;
  }
  // Only the mode changes here. The listed ids and the view's geometry stay, and are in place
  // again when the region is switched back on.
  STUDY_OBJECT* s = study_of(p);
  RoiSelection* sel[3] = {};
  if (s && r < get_study_selections(s, sel))
    sel[r]->selection_mode = page.use_is_box ? KUB_SELECTION_BOX_VOI : KUB_SELECTION_NOT_USED;
}

// ---- listed-ROI selectors ----

void on_selector_changed(GtkTreeSelection* selection, gpointer data) {
  // While filling is set, rows are being added or selected from code and row_ids may not match the
  // store yet. Handling the signal then would record half of a selection and write it into the
  // study.
  auto* sel = static_cast<ListedRoiSelector*>(data);
  if (sel->filling)
    return;
  GtkTreeModel* model = GTK_TREE_MODEL(sel->store);
  GtkTreeIter it;
  int row = 0;
  for (gboolean ok = gtk_tree_model_get_iter_first(model, &it); ok && row < kub_selector_rows;
       ok = gtk_tree_model_iter_next(model, &it), ++row) {
    // The selection is kept by ROI id, not by row, so it does not depend on the order of the list.
    // With row_ids = {4, 9}, a selected second row sets selected[9]. An id of -1 marks a row
    // without an object.
    const int16_t id = sel->row_ids[row];
    if (id >= 0 && id < kub_selector_rows)
      sel->selected[id] = gtk_tree_selection_iter_is_selected(selection, &it) ? 1 : 0;
  }
  if (sel->changed)
    sel->changed();
}

// The selector starts empty with -1 in all row ids, because 0 counts as a valid id.
// refill_selector adds the rows and load_selector the selection, in that order. changed is called
// after each user change of the selection and may be null.
ListedRoiSelector* new_selector(void (*changed)()) {
  auto* sel = new ListedRoiSelector{};
  for (int16_t& id : sel->row_ids)
    id = -1;
  sel->changed = changed;
  sel->frame = gtk_frame_new(nullptr);
  gtk_widget_set_size_request(sel->frame, 300, 300);
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  sel->store = gtk_list_store_new(3, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
  sel->tree = gtk_tree_view_new_with_model(GTK_TREE_MODEL(sel->store));
  // The tree view holds its own reference to the store. Dropping the one from creation leaves the
  // tree as its owner, and sel->store stays usable as long as the tree exists.
  g_object_unref(sel->store);
  add_text_column(sel->tree, "  #  ", 0, true);
  add_text_column(sel->tree, "  type  ", 1, true);
  add_text_column(sel->tree, "  label     ", 2, false);
  GtkTreeSelection* ts = gtk_tree_view_get_selection(GTK_TREE_VIEW(sel->tree));
  gtk_tree_selection_set_mode(ts, GTK_SELECTION_MULTIPLE);
  g_signal_connect(ts, "changed", G_CALLBACK(on_selector_changed), sel);
  gtk_container_add(GTK_CONTAINER(scroll), sel->tree);
  gtk_container_add(GTK_CONTAINER(sel->frame), scroll);
  // The record belongs to the frame and is deleted on its "destroy" signal, so nothing else may
  // free it.
  g_signal_connect(sel->frame,
                   "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer d) { delete static_cast<ListedRoiSelector*>(d); }),
                   sel);
  return sel;
}

// Rows come from the ROI list in display order and end at the first row without an object, or at
// kub_selector_rows. Clearing the store drops the tree's selection but not the selected array, so
// load_selector has to follow before the selector is read again.
void refill_selector(ListedRoiSelector* sel) {
  sel->filling = true;
  gtk_list_store_clear(sel->store);
  for (int16_t& id : sel->row_ids)
    id = -1;
  for (int32_t row = 0; row < kub_selector_rows; ++row) {
    const ROI_OBJECT* roi = get_roi_object_at_row(row);
    if (!roi)
      break;
    char num[16];
    // Numbers shown to the user count from 1: row 0 appears as "  1". The ROI's id is kept in
    // row_ids and can differ from this number.
    std::snprintf(num, sizeof num, "%3d", row + 1);
    GtkTreeIter it;
    gtk_list_store_append(sel->store, &it);
    gtk_list_store_set(sel->store, &it, 0, num, 1, get_roi_type_short_name(roi->type), 2, roi->label, -1);
    sel->row_ids[row] = roi->id;
  }
  sel->filling = false;
}

// Unselects everything, then selects the rows of the listed ids.
void load_selector(ListedRoiSelector* sel, const RoiSelection* rs) {
  sel->filling = true;
  GtkTreeSelection* ts = gtk_tree_view_get_selection(GTK_TREE_VIEW(sel->tree));
  gtk_tree_selection_unselect_all(ts);
  std::memset(sel->selected, 0, sizeof sel->selected);
  // The stored count is clamped before it is used as a loop bound: a negative one gives 0 and one
  // above kub_max_listed_ids gives that maximum. A null selection counts as empty and only clears
  // the rows.
  const int32_t n = rs ? std::min(std::max(rs->num_ids, 0), kub_max_listed_ids) : 0;
  for (int32_t k = 0; k < n; ++k) {
    const int16_t id = rs->ids[k];
    int row = -1;
    for (int r = 0; r < kub_selector_rows; ++r)
      if (sel->row_ids[r] == id && id >= 0) {
        row = r;
        break;
      }
    // An id whose ROI is no longer in the list is reported and skipped. It stays in the study's
    // list until the next study_listed_changed, which builds the list anew from selected and so
    // drops it.
    if (row < 0) {
      kub_console("row NOT found ?\n");
      continue;
    }
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    gtk_tree_selection_select_path(ts, path);
    gtk_tree_path_free(path);
    // Set by hand because filling keeps on_selector_changed from doing it.
    sel->selected[id] = 1;
  }
  sel->filling = false;
}

// ---- settings ----

void on_settings_radio(GtkToggleButton* b, gpointer data) {
  // One handler serves the settings radios of all panels. The button carries kub-kind, which names
  // the field, and kub-index, its position in the group, and the tables at the top turn that
  // position into the stored code.
  auto* p = static_cast<StudyPanelWidgets*>(data);
  if (!gtk_toggle_button_get_active(b))
    return;
  const int kind = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "kub-kind"));
  const int k = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "kub-index"));
  if (kind == radio_coloring && p->patch) {
    // This runs before the loading test, so the colour patch follows the coloring during a load
    // too. A fiber panel hides the patch for other colorings, the statistics panel keeps it in
    // place and greys it. The profile panel has no patch and skips the block.
    const bool uniform = (is_fiber(p->type) ? k_fiber_colorings[k] : k_stats_colorings[k]) == KUB_COLORING_UNIFORM;
    if (is_fiber(p->type))
      gtk_widget_set_visible(p->patch->frame, uniform);
    else
      gtk_widget_set_sensitive(p->patch->frame, uniform);
  }
  // study_of guarantees that the study has the panel's type, which is why the cases below may
  // reach into ft, fm, dp or vs without further checks.
  STUDY_OBJECT* s = study_of(p);
  if (p->loading || !s)
    return;
  switch (kind) {
  // Fiber panels and the profile panel share this kind and the density buttons but use different
  // code tables, so the panel type has to pick both the field and the table.
  case radio_density:
    if (is_fiber(p->type))
      (s->type == KUB_STUDY_FIBER_TRACKING ? s->ft.seed_density : s->fm.seed_density) = k_density_codes[k];
    else
      s->dp.symbol_density = k_symbol_density_codes[k];
    break;
  case radio_scheme:
    if (s->type == KUB_STUDY_FIBER_TRACKING)
      s->ft.ft_context.tracking_scheme = k_scheme_codes[k];
    break; // the modeling scheme is stored nowhere
  case radio_primitive:
    display_of(s)->primitive_type = k_primitive_codes[k];
    break;
  case radio_coloring:
    if (is_fiber(s->type))
      display_of(s)->coloring = k_fiber_colorings[k];
    else if (s->type == KUB_STUDY_DIFFUSION_PROFILE)
      s->dp.coloring = k_profile_colorings[k];
    else
      s->vs.coloring = k_stats_colorings[k];
    break;
  case radio_symbol:
    s->dp.symbol = k_symbol_codes[k];
    break;
  case radio_emphasis:
    s->dp.anisotropy_emphasis = k_emphasis_codes[k];
    break;
  default:
    break;
  }
}

GtkWidget* settings_frame(GtkWidget* box, const char* title) {
  GtkWidget* f = gtk_frame_new(title);
  gtk_box_pack_start(GTK_BOX(box), f, FALSE, FALSE, 2);
  return f;
}

// Builds one titled group and tags each button with its kind. out receives the n buttons, so it
// must have room for them; the load functions later use it to find a button by its position.
void settings_radios(StudyPanelWidgets* p,
                     GtkWidget* box,
                     const char* title,
                     const char* const* labels,
                     int n,
                     GtkWidget** out,
                     int kind,
                     bool vertical = false) {
  GtkWidget* f = settings_frame(box, title);
  GtkWidget* row = gtk_box_new(vertical ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_container_add(GTK_CONTAINER(f), row);
  radio_row(row, labels, n, out, G_CALLBACK(on_settings_radio), p);
  for (int i = 0; i < n; ++i)
    g_object_set_data(G_OBJECT(out[i]), "kub-kind", GINT_TO_POINTER(kind));
}

// Connected with its arguments swapped, so the panel arrives first and the entry is not needed. An
// edit in one field reads all six. During a load that would parse entries which still hold the
// previous study's text and store them, hence the loading test.
void read_stop_if(StudyPanelWidgets* p) {
  STUDY_OBJECT* s = study_of(p);
  if (p->loading || !s)
    return;
  // The pointers lead into the entries' own buffers and hold only until an entry changes, so they
  // are parsed at once and not kept. The field order has to match the rows of build_stop_if.
  StopIfTexts t{};
  const char** fields[6] = {&t.length, &t.fa_min, &t.adc_max, &t.so_min, &t.so_max, &t.angle_max};
  for (int i = 0; i < 6; ++i)
    *fields[i] = gtk_entry_get_text(GTK_ENTRY(p->stop_entries[i]));
  read_stop_if_entries(t, limits_of(s), max_nodes_of(s));
}

// Rows are those of the "Stop if" grid. Row 0, the length, has no flag because that limit has no
// check box; it must not be passed, as it would end in the default case of row 5, the angle.
int32_t* stop_flag(KubDiffusionTensorLimits* l, int row) {
  switch (row) {
  case 1:
    return &l->use_FA_min;
  case 2:
    return &l->use_ADC_max;
  case 3:
    return &l->use_So_min;
  case 4:
    return &l->use_So_max;
  default:
    return &l->use_Angle_max;
  }
}

// Switching a limit off clears only its flag and greys the row. The number stays in the entry and
// in the study, and applies again when the limit is switched back on.
void on_stop_check(GtkToggleButton* b, gpointer data) {
  auto* p = static_cast<StudyPanelWidgets*>(data);
  const int row = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "kub-row"));
  const bool on = gtk_toggle_button_get_active(b);
  gtk_widget_set_sensitive(p->stop_entries[row], on);
  gtk_widget_set_sensitive(p->stop_labels[row], on);
  STUDY_OBJECT* s = study_of(p);
  if (!p->loading && s)
    *stop_flag(limits_of(s), row) = on ? 1 : 0;
}

void build_stop_if(StudyPanelWidgets* p, GtkWidget* box) {
  // This row order is shared by read_stop_if, stop_flag and the texts and flags arrays of
  // load_fiber_settings. A new or moved row has to change in all of them, or values land in the
  // wrong limit.
  static const char* const labels[6] = {
      " Length (steps) =   ", "     FA   < ", " ADC (x1k) >   ", "     So   < ", "     So   > ", "  Angle (deg.) >  "};
  GtkWidget* f = settings_frame(box, "Stop if");
  GtkWidget* grid = gtk_grid_new();
  gtk_container_add(GTK_CONTAINER(f), grid);
  for (int i = 0; i < 6; ++i) {
    p->stop_labels[i] = gtk_label_new(labels[i]);
    p->stop_entries[i] = gtk_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(p->stop_entries[i]), 8);
    g_signal_connect_swapped(p->stop_entries[i], "changed", G_CALLBACK(read_stop_if), p);
    gtk_grid_attach(GTK_GRID(grid), p->stop_labels[i], 0, i, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), p->stop_entries[i], 1, i, 1, 1);
    // Row 0 gets no check box, so stop_checks[0] stays null and load_fiber_settings tests for
    // that.
    if (i > 0) {
      p->stop_checks[i] = gtk_check_button_new();
      g_object_set_data(G_OBJECT(p->stop_checks[i]), "kub-row", GINT_TO_POINTER(i));
      g_signal_connect(p->stop_checks[i], "toggled", G_CALLBACK(on_stop_check), p);
      gtk_grid_attach(GTK_GRID(grid), p->stop_checks[i], 2, i, 1, 1);
    }
  }
}

// Like read_stop_if, but the entries are pairs of lower and upper bounds, and the limits are those
// of the diffusion profile, the only panel with these rows.
void read_show_if(StudyPanelWidgets* p) {
  STUDY_OBJECT* s = study_of(p);
  if (p->loading || !s)
    return;
  ShowIfTexts t{};
  const char** fields[6] = {&t.fa_min, &t.fa_max, &t.adc_min, &t.adc_max, &t.so_min, &t.so_max};
  for (int i = 0; i < 6; ++i)
    *fields[i] = gtk_entry_get_text(GTK_ENTRY(p->show_entries[i]));
  read_show_if_entries(t, &s->dp.dp_context.limits);
}

// One check box stands for both bounds of its row. Checking row 1, for example, sets use_ADC_min
// and use_ADC_max together, so this panel cannot switch on a single bound.
void on_show_check(GtkToggleButton* b, gpointer data) {
  auto* p = static_cast<StudyPanelWidgets*>(data);
  const int row = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "kub-row"));
  const int32_t on = gtk_toggle_button_get_active(b) ? 1 : 0;
  STUDY_OBJECT* s = study_of(p);
  if (p->loading || !s)
    return;
  KubDiffusionTensorLimits& l = s->dp.dp_context.limits;
  int32_t* pair[3][2] = {
      {&l.use_FA_min, &l.use_FA_max}, {&l.use_ADC_min, &l.use_ADC_max}, {&l.use_So_min, &l.use_So_max}};
  *pair[row][0] = on;
  *pair[row][1] = on;
}

void build_show_if(StudyPanelWidgets* p, GtkWidget* box) {
  static const char* const labels[3] = {"  <  FA   < ", " < ADC (x1k) < ", "  <  So   < "};
  GtkWidget* f = settings_frame(box, "Show if");
  GtkWidget* grid = gtk_grid_new();
  gtk_container_add(GTK_CONTAINER(f), grid);
  for (int i = 0; i < 3; ++i) {
    p->show_checks[i] = gtk_check_button_new();
    g_object_set_data(G_OBJECT(p->show_checks[i]), "kub-row", GINT_TO_POINTER(i));
    g_signal_connect(p->show_checks[i], "toggled", G_CALLBACK(on_show_check), p);
    gtk_grid_attach(GTK_GRID(grid), p->show_checks[i], 0, i, 1, 1);
    for (int k = 0; k < 2; ++k) {
      GtkWidget* e = gtk_entry_new();
      gtk_entry_set_width_chars(GTK_ENTRY(e), 7);
      g_signal_connect_swapped(e, "changed", G_CALLBACK(read_show_if), p);
      // Entries are stored as lower, upper, row after row: the upper ADC bound has i = 1 and k = 1
      // and goes to index 3, where read_show_if and load_profile_settings expect it. On screen the
      // label stands between the two, in column 2.
      p->show_entries[2 * i + k] = e;
      gtk_grid_attach(GTK_GRID(grid), e, k == 0 ? 1 : 3, i, 1, 1);
    }
    gtk_grid_attach(GTK_GRID(grid), gtk_label_new(labels[i]), 2, i, 1, 1);
  }
}

// Edits go to the panel state of this type, not to the study. The loading test matters because
// gtk_text_buffer_set_text deletes the old text first, and that signal would empty summary_text
// while load_panel is still copying from it.
void on_summary_changed(GtkTextBuffer* tb, gpointer data) {
  auto* p = static_cast<StudyPanelWidgets*>(data);
  if (p->loading || !app || !app->study_performer)
    return;
  GtkTextIter a, b;
  gtk_text_buffer_get_bounds(tb, &a, &b);
  gchar* text = gtk_text_buffer_get_text(tb, &a, &b, FALSE);
  // A longer text is cut to kub_summary_string_size - 1 bytes plus the terminating zero. The
  // format "%s" keeps percent signs typed by the user as plain text.
  std::snprintf(app->study_performer->panels[p->type].summary_text, kub_summary_string_size, "%s", text);
  g_free(text);
}

GtkWidget* summary_page(StudyPanelWidgets* p) {
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  p->summary_view = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(p->summary_view), TRUE);
  // The placeholder is set before the signal is connected, so it is not written over the summary
  // text in the panel state.
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(p->summary_view)), "(not analyzed yet)", -1);
  g_signal_connect(
      gtk_text_view_get_buffer(GTK_TEXT_VIEW(p->summary_view)), "changed", G_CALLBACK(on_summary_changed), p);
  gtk_container_add(GTK_CONTAINER(scroll), p->summary_view);
  return scroll;
}

// The patch edits p->patch_color in place and calls this afterwards. The colour goes to the
// display block of a fiber study or to the statistics block; profile panels have no patch, so that
// type does not arrive here.
void on_patch_changed(void* user) {
  auto* p = static_cast<StudyPanelWidgets*>(user);
  STUDY_OBJECT* s = study_of(p);
  if (!s)
    return;
  float* dst = is_fiber(s->type) ? display_of(s)->uniform_color : s->vs.uniform_color;
  std::memcpy(dst, p->patch_color, sizeof p->patch_color);
}

// A region page: optional " Use" / "Box VOI", the mode radios, the view and the selector.
GtkWidget* region_page(GtkWidget* owner, StudyPanelWidgets* p, int r, const char* use_label, bool use_is_box) {
  // r is both the page's place in p->regions and the index of its selection in the study, so pages
  // have to be built with the numbers get_study_selections uses. Without use_label, use_check
  // stays null, which region_enabled takes as always on.
  RegionPage& page = p->regions[r];
  page.page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_box_pack_start(GTK_BOX(page.page), row, FALSE, FALSE, 0);
  if (use_label) {
    page.use_check = gtk_check_button_new_with_label(use_label);
    page.use_is_box = use_is_box;
    g_object_set_data(G_OBJECT(page.use_check), "kub-region", GINT_TO_POINTER(r));
    gtk_box_pack_start(GTK_BOX(row), page.use_check, FALSE, FALSE, 2);
  } else {
    gtk_box_pack_start(GTK_BOX(row), gtk_label_new(" "), FALSE, FALSE, 2);
  }
  radio_row(row, k_region_labels, 3, page.radios, nullptr, nullptr);
  for (GtkWidget* b : page.radios) {
    g_object_set_data(G_OBJECT(b), "kub-region", GINT_TO_POINTER(r));
    g_signal_connect(b, "toggled", G_CALLBACK(on_region_radio), p);
  }
  // With a performer, the view works directly on the geometry and sync flag of the panel state, so
  // what is drawn in it is already in that state. Without one, the view gets null for both and
  // uses its own.
  StudyPanelState* ps = app && app->study_performer ? &app->study_performer->panels[p->type] : nullptr;
  page.view =
      new_slice_view(owner, study_listed_changed, ps ? ps->views[r] : nullptr, ps ? &ps->view_sync[r] : nullptr);
  if (ps)
    set_view_region_color(page.view, ps->view_colors[r]);
  page.selector = new_selector(study_listed_changed);
  gtk_box_pack_start(GTK_BOX(page.page), page.view->frame, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(page.page), page.selector->frame, FALSE, FALSE, 0);
  // Connected once the view and the selector exist, since the handler changes the sensitivity of
  // both.
  if (page.use_check)
    g_signal_connect(page.use_check, "toggled", G_CALLBACK(on_use_toggled), p);
  return page.page;
}

// Lays out one panel as a notebook whose first pages are the regions, followed by settings and
// summary. The type is used as an index into titles, so the titles stand in the order of the type
// codes. The panel holds no study data yet; load_panel fills it in.
StudyPanelWidgets* build_panel(GtkWidget* owner, int32_t type) {
  static const char* const titles[4] = {
      " Fiber tracking ", " Diffusion profile ", " Voxel statistics ", " Fiber modeling "};
  auto* p = new StudyPanelWidgets{};
  p->type = type;
  p->frame = gtk_frame_new(titles[type]);
  g_signal_connect(
      p->frame, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) { delete static_cast<StudyPanelWidgets*>(d); }), p);
  p->notebook = gtk_notebook_new();
  gtk_notebook_set_tab_pos(GTK_NOTEBOOK(p->notebook), GTK_POS_TOP);
  gtk_container_add(GTK_CONTAINER(p->frame), p->notebook);
  GtkNotebook* nb = GTK_NOTEBOOK(p->notebook);
  if (is_fiber(type)) {
    // Regions 0, 1 and 2 are seed, target and avoidance. Only the last two are optional and get a
    // " Use" check; the seed region cannot be switched off.
    p->num_regions = 3;
    gtk_notebook_append_page(nb, region_page(owner, p, 0, nullptr, false), gtk_label_new("Seed"));
    gtk_notebook_append_page(nb, region_page(owner, p, 1, " Use", false), gtk_label_new("Target"));
    gtk_notebook_append_page(nb, region_page(owner, p, 2, " Use", false), gtk_label_new("Avoidance"));
    GtkWidget* inner = gtk_notebook_new();
    GtkWidget* run = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    static const char* const density[2] = {"normal", "high"};
    static const char* const scheme[2] = {"basic", "advanced"};
    settings_radios(p, run, "Seed density", density, 2, p->density, radio_density);
    settings_radios(p,
                    run,
                    type == KUB_STUDY_FIBER_TRACKING ? "Tracking scheme" : "Modeling scheme",
                    scheme,
                    2,
                    p->scheme,
                    radio_scheme);
    build_stop_if(p, run);
    GtkWidget* disp = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    static const char* const primitive[2] = {"hairline", "tubular"};
    static const char* const coloring[5] = {
        "anisotropy coding", "distance coding", "directional coding", "unique color", "uniform color"};
    settings_radios(p, disp, "Primitive type", primitive, 2, p->primitive, radio_primitive);
    settings_radios(p, disp, "Coloring", coloring, 5, p->coloring, radio_coloring, true);
    p->num_colorings = 5;
    p->patch = new_color_patch_with_callback(p->patch_color, on_patch_changed, p);
    gtk_widget_set_size_request(p->patch->frame, 22, 22);
    gtk_box_pack_start(GTK_BOX(disp), p->patch->frame, FALSE, FALSE, 2);
    gtk_notebook_append_page(
        GTK_NOTEBOOK(inner), run, gtk_label_new(type == KUB_STUDY_FIBER_TRACKING ? "Tracking" : "Modeling"));
    gtk_notebook_append_page(GTK_NOTEBOOK(inner), disp, gtk_label_new("Display"));
    gtk_notebook_append_page(nb, inner, gtk_label_new("Setting"));
    gtk_notebook_append_page(nb, summary_page(p), gtk_label_new("Summary"));
  } else if (type == KUB_STUDY_DIFFUSION_PROFILE) {
    p->num_regions = 1;
    gtk_notebook_append_page(nb, region_page(owner, p, 0, "Box VOI", true), gtk_label_new(" ROI "));
    GtkWidget* set = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    build_show_if(p, set);
    static const char* const symbol[3] = {"tensor ellipsoid", "envelope surface", "star"};
    static const char* const density[2] = {"normal", "high"};
    static const char* const coloring[2] = {"anisotropy coding", "directional coding"};
    static const char* const emphasis[2] = {"Off", "On"};
    settings_radios(p, set, "ADC profile primitive", symbol, 3, p->symbol, radio_symbol);
    settings_radios(p, set, "Symbol density", density, 2, p->density, radio_density);
    settings_radios(p, set, "Coloring", coloring, 2, p->coloring, radio_coloring);
    p->num_colorings = 2;
    settings_radios(p, set, "Anisotropy emphasis", emphasis, 2, p->emphasis, radio_emphasis);
    gtk_notebook_append_page(nb, set, gtk_label_new("Setting"));
    gtk_notebook_append_page(nb, summary_page(p), gtk_label_new("Summary"));
  } else {
    p->num_regions = 1;
    gtk_notebook_append_page(nb, region_page(owner, p, 0, "Box VOI", true), gtk_label_new(" ROI "));
    GtkWidget* sum = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    static const char* const coloring[4] = {"direction coding", "anisotropy coding", "distance coding", "uniform"};
    GtkWidget* f = settings_frame(sum, "Coloring");
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(f), row);
    radio_row(row, coloring, 4, p->coloring, G_CALLBACK(on_settings_radio), p);
    // The coloring array is sized for the five buttons of a fiber panel. Four are filled here, so
    // the unused slot is null and has to be skipped.
    for (GtkWidget* b : p->coloring)
      if (b)
        g_object_set_data(G_OBJECT(b), "kub-kind", GINT_TO_POINTER(radio_coloring));
    p->num_colorings = 4;
    p->patch = new_color_patch_with_callback(p->patch_color, on_patch_changed, p);
    gtk_widget_set_size_request(p->patch->frame, 22, 22);
    gtk_box_pack_start(GTK_BOX(row), p->patch->frame, FALSE, FALSE, 2);
    gtk_widget_set_sensitive(p->patch->frame, FALSE);
    gtk_box_pack_start(GTK_BOX(sum), summary_page(p), TRUE, TRUE, 0);
    gtk_notebook_append_page(nb, sum, gtk_label_new("Summary"));
  }
  // The stored number counts all pages of the outer notebook, not only regions: on a fiber panel 0
  // to 2 are regions, 3 is "Setting" and 4 is "Summary". Connecting after the pages are in place
  // matters, because adding the first page also switches to it and would store 0 over the
  // remembered page.
  g_signal_connect(p->notebook,
                   "switch-page",
                   G_CALLBACK(+[](GtkNotebook*, GtkWidget*, guint page, gpointer d) {
                     auto* panel = static_cast<StudyPanelWidgets*>(d);
                     if (app && app->study_performer && !panel->loading)
                       app->study_performer->panels[panel->type].region_page = static_cast<int32_t>(page);
                   }),
                   p);
  // This makes every widget of the panel visible, including those which should start hidden. The
  // selectors and the fiber colour patch are therefore hidden after it, matching the state where a
  // view is shown and the coloring is not uniform.
  gtk_widget_show_all(p->frame);
  for (int r = 0; r < p->num_regions; ++r) {
    keep_visibility(p->regions[r].view->frame, true);
    keep_visibility(p->regions[r].selector->frame, false);
  }
  if (p->patch && is_fiber(type))
    keep_visibility(p->patch->frame, false);
  return p;
}

// ---- loading a study ----

void load_fiber_settings(StudyPanelWidgets* p, STUDY_OBJECT* s) {
  // Called with p->loading set, so the signals raised by filling the widgets change only their
  // appearance.
  const KubDiffusionTensorLimits& l = *limits_of(s);
  // ADC is shown in thousandths: a stored ADC_max of 0.0015 is passed on as 1.5, in line with the
  // "(x1k)" in the label.
  const std::string texts[6] = {format_entry_int(*max_nodes_of(s)),
                                format_entry_float(l.FA_min),
                                format_entry_float(l.ADC_max * 1000.0f),
                                format_entry_float(l.So_min),
                                format_entry_float(l.So_max),
                                format_entry_float(l.Angle_max)};
  // The leading 1 stands for the length row, which is always in force. It only keeps the indexes
  // aligned with the entries.
  const int32_t flags[6] = {1, l.use_FA_min, l.use_ADC_max, l.use_So_min, l.use_So_max, l.use_Angle_max};
  for (int i = 0; i < 6; ++i) {
    gtk_entry_set_text(GTK_ENTRY(p->stop_entries[i]), texts[i].c_str());
    if (p->stop_checks[i]) {
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(p->stop_checks[i]), flags[i] != 0);
      // Repeated here although on_stop_check does the same, because "toggled" is not emitted when
      // the check already has the wanted state.
      gtk_widget_set_sensitive(p->stop_entries[i], flags[i] != 0);
      gtk_widget_set_sensitive(p->stop_labels[i], flags[i] != 0);
    }
  }
  const bool tracking = s->type == KUB_STUDY_FIBER_TRACKING;
  set_active(p->density[index_of(k_density_codes, 2, tracking ? s->ft.seed_density : s->fm.seed_density)]);
  // A modeling study stores no scheme, so its radio is left as the user last set it.
  if (tracking)
    set_active(p->scheme[index_of(k_scheme_codes, 2, s->ft.ft_context.tracking_scheme)]);
  const FiberDisplaySettings& d = *display_of(s);
  set_active(p->primitive[index_of(k_primitive_codes, 2, d.primitive_type)]);
  const int c = index_of(k_fiber_colorings, 5, d.coloring);
  set_active(p->coloring[c]);
  // Set directly, since the radio's handler does not run if the same coloring was active before.
  // The index is used instead of the stored code so that the patch agrees with the button shown,
  // even for an unknown code.
  gtk_widget_set_visible(p->patch->frame, k_fiber_colorings[c] == KUB_COLORING_UNIFORM);
  std::memcpy(p->patch_color, d.uniform_color, sizeof p->patch_color);
  redraw_color_patch(p->patch);
}

void load_profile_settings(StudyPanelWidgets* p, STUDY_OBJECT* s) {
  // The entries use the order lower, upper for FA, ADC and So, with ADC scaled by 1000 as on the
  // fiber panels.
  const KubDiffusionTensorLimits& l = s->dp.dp_context.limits;
  const float values[6] = {l.FA_min, l.FA_max, l.ADC_min * 1000.0f, l.ADC_max * 1000.0f, l.So_min, l.So_max};
  for (int i = 0; i < 6; ++i)
    gtk_entry_set_text(GTK_ENTRY(p->show_entries[i]), format_entry_float(values[i]).c_str());
  // The check box of a row shows the flag of the lower bound alone. Loading does not write it
  // back, so a study whose two flags differ keeps them until the user clicks the check.
  const int32_t flags[3] = {l.use_FA_min, l.use_ADC_min, l.use_So_min};
  for (int i = 0; i < 3; ++i)
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(p->show_checks[i]), flags[i] != 0);
  set_active(p->density[index_of(k_symbol_density_codes, 2, s->dp.symbol_density)]);
  set_active(p->symbol[index_of(k_symbol_codes, 3, s->dp.symbol)]);
  set_active(p->coloring[index_of(k_profile_colorings, 2, s->dp.coloring)]);
  set_active(p->emphasis[index_of(k_emphasis_codes, 2, s->dp.anisotropy_emphasis)]);
}

void load_statistics_settings(StudyPanelWidgets* p, STUDY_OBJECT* s) {
  // The patch stays visible on this panel and is only greyed for other colorings. Its colour is
  // copied into patch_color first, because that is what the redraw shows.
  const int c = index_of(k_stats_colorings, 4, s->vs.coloring);
  set_active(p->coloring[c]);
  gtk_widget_set_sensitive(p->patch->frame, k_stats_colorings[c] == KUB_COLORING_UNIFORM);
  std::memcpy(p->patch_color, s->vs.uniform_color, sizeof p->patch_color);
  redraw_color_patch(p->patch);
}

void load_regions(StudyPanelWidgets* p, STUDY_OBJECT* s) {
  RoiSelection* sel[3] = {};
  // The smaller of the two counts is used, so neither the study's selections nor the panel's pages
  // are exceeded.
  const int32_t n = std::min(get_study_selections(s, sel), p->num_regions);
  for (int32_t r = 0; r < n; ++r) {
    RegionPage& page = p->regions[r];
    const int32_t mode = sel[r]->selection_mode;
    const int k = region_index_of_mode(mode);
    // "Not used" and "box VOI" say nothing about sphere, freehand or listed, so the radio stays
    // where it was. It is then the choice that on_use_toggled applies when the region is switched
    // on.
    if (mode != KUB_SELECTION_NOT_USED && mode != KUB_SELECTION_BOX_VOI)
      set_active(page.radios[k]);
    // Applied explicitly because a radio that was already active raises no signal, while the
    // view's draw mode or the visible widget may still be those of the previous study.
    apply_region_radio(p, r, active_radio(page.radios, 3), false);
    if (page.use_check)
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(page.use_check),
                                   page.use_is_box ? mode == KUB_SELECTION_BOX_VOI : mode != KUB_SELECTION_NOT_USED);
    // For a "box VOI" study the check has just been set, region_enabled gives false, and the
    // radios, view and selector are greyed. The explicit call covers the case where the check did
    // not change and its handler stayed silent.
    set_region_sensitivity(page, region_enabled(page));
    load_selector(page.selector, sel[r]);
    SliceView* v = page.view;
    if (app && app->study_performer)
      set_view_region_color(v, app->study_performer->panels[p->type].view_colors[r]);
    set_view_sync(v, get_view_sync(v));
    apply_view_type(v);
  }
}

void load_panel(StudyPanelWidgets* p, STUDY_OBJECT* s) {
  // Has to be set before the first widget is touched and cleared after the last. GTK runs handlers
  // inside the setter calls, so in between they would write a mixture of the old and the new study
  // back.
  p->loading = true;
  if (is_fiber(p->type))
    load_fiber_settings(p, s);
  else if (p->type == KUB_STUDY_DIFFUSION_PROFILE)
    load_profile_settings(p, s);
  else
    load_statistics_settings(p, s);
  load_regions(p, s);
  if (app && app->study_performer) {
    const StudyPanelState& ps = app->study_performer->panels[p->type];
    GtkTextBuffer* tb = gtk_text_view_get_buffer(GTK_TEXT_VIEW(p->summary_view));
    gtk_text_buffer_set_text(tb, ps.summary_text, -1);
    // Comes after the regions are loaded and still under the loading flag, so the page change is
    // not stored as a choice of the user.
    gtk_notebook_set_current_page(GTK_NOTEBOOK(p->notebook), ps.region_page);
  }
  p->loading = false;
}

// ---- the study list ----

void on_study_row(GtkTreeSelection* ts, gpointer) {
  StudyListPanel* l = g_list;
  GtkTreeModel* model = nullptr;
  GtkTreeIter it;
  // Clearing the list raises this signal with nothing selected, which is ignored. Reading a single
  // selected row like this requires a tree that does not allow multiple selection.
  if (!l || !gtk_tree_selection_get_selected(ts, &model, &it))
    return;
  GtkTreePath* path = gtk_tree_model_get_path(model, &it);
  const int row = gtk_tree_path_get_indices(path)[0];
  gtk_tree_path_free(path);
  // Remembered even during a rebuild, where the signal comes from rebuild_study_list highlighting
  // a row. Only a click by the user goes on to change the current study.
  l->selected_row = row;
  if (l->rebuilding)
    return;
  STUDY_OBJECT* s = get_study_object_at_row(row);
  if (!s)
    return;
  // The study becomes current before the widgets are filled. Changing the check box from code
  // emits "clicked", and its handler writes to the current study; in the reverse order the new
  // study's visibility would end up in the previous one.
  select_study_object(s);
  set_entry_text(l->label_entry, s->label, &l->setting_entry);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(l->visible_check), s->visible == 1);
}

// The path of an item is also the command that activate_study_menu receives, so rewording an entry
// changes the command. A separator carries the path of the menu it stands in. "Show", "Hide" and
// "Only" occur just as parts of longer paths, without a branch entry of their own.
const PanelMenuEntry k_study_menu[] = {
    {"/Study", PanelMenuKind::branch},
    {"/Study/New", PanelMenuKind::branch},
    {"/Study/New/Fiber tracking", PanelMenuKind::item},
    {"/Study/New", PanelMenuKind::separator},
    {"/Study/New/Diffusion profile", PanelMenuKind::item},
    {"/Study/New", PanelMenuKind::separator},
    {"/Study/New/Voxel statistics", PanelMenuKind::item},
    {"/Study/New", PanelMenuKind::separator},
    {"/Study/New/Fiber modeling", PanelMenuKind::item},
    {"/Study/Duplicate", PanelMenuKind::item},
    {"/Study/Delete", PanelMenuKind::item},
    {"/Study", PanelMenuKind::separator},
    {"/Study/Special", PanelMenuKind::branch},
    {"/Study/Special/Analyze and dump result", PanelMenuKind::item},
    {"/Study/Special", PanelMenuKind::separator},
    {"/Study/Special/Analyze all studies", PanelMenuKind::item},
    {"/Study/Special/Analyze all studies but done", PanelMenuKind::item},
    {"/Study", PanelMenuKind::separator},
    {"/Study/Visibility", PanelMenuKind::branch},
    {"/Study/Visibility/Show/All", PanelMenuKind::item},
    {"/Study/Visibility/Show", PanelMenuKind::separator},
    {"/Study/Visibility/Show/Only/Fiber tracking", PanelMenuKind::item},
    {"/Study/Visibility/Show/Only/Diffusion profile", PanelMenuKind::item},
    {"/Study/Visibility/Show/Only/Voxel statistics", PanelMenuKind::item},
    {"/Study/Visibility/Show/Only", PanelMenuKind::separator},
    {"/Study/Visibility/Show/Only/Selected", PanelMenuKind::item},
    {"/Study/Visibility", PanelMenuKind::separator},
    {"/Study/Visibility/Hide/All", PanelMenuKind::item},
    {"/Study/Visibility/Hide", PanelMenuKind::separator},
    {"/Study/Visibility/Hide/Only/Fiber tracking", PanelMenuKind::item},
    {"/Study/Visibility/Hide/Only/Diffusion profile", PanelMenuKind::item},
    {"/Study/Visibility/Hide/Only/Voxel statistics", PanelMenuKind::item},
    {"/Study/Visibility/Hide/Only", PanelMenuKind::separator},
    {"/Study/Visibility/Hide/Only/Selected", PanelMenuKind::item},
    {"/Study/Visibility", PanelMenuKind::separator},
    {"/Study/Visibility/Invert", PanelMenuKind::item},
    {"/Study", PanelMenuKind::separator},
    {"/Study/Preset labels", PanelMenuKind::branch},
    {"/Study/Preset labels/L. Pyramidal Tract", PanelMenuKind::item},
    {"/Study/Preset labels/R. Pyramidal Tract", PanelMenuKind::item},
    {"/Study/Preset labels", PanelMenuKind::separator},
    {"/Study/Preset labels/Corpse Callosum", PanelMenuKind::item},
    {"/Study", PanelMenuKind::separator},
    {"/Study/Summary string", PanelMenuKind::branch},
    {"/Study/Summary string/Record current", PanelMenuKind::item},
    {"/Study/Summary string/Restore", PanelMenuKind::item},
};

void build_study_list(GtkWidget* box) {
  auto* l = new StudyListPanel{};
  // Published before the widgets are built, because the handlers below find the list through
  // g_list and not through their data argument.
  g_list = l;
  l->frame = gtk_frame_new(nullptr);
  gtk_frame_set_shadow_type(GTK_FRAME(l->frame), GTK_SHADOW_NONE);
  // Clearing g_list along with the record lets later calls see that the list is gone, and allows
  // build_study_panels to build a new one.
  g_signal_connect(l->frame,
                   "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     if (g_list == d)
                       g_list = nullptr;
                     delete static_cast<StudyListPanel*>(d);
                   }),
                   l);
  GtkWidget* vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(l->frame), vbox);
  // The column order is the one in which rebuild_study_list writes the store: number, type,
  // visibility, status, label.
  static const char* const titles[5] = {"  #  ", " type ", " vis.", "status", " label     "};
  GtkWidget* scroll = new_object_list_view(titles, 120, G_CALLBACK(on_study_row), &l->tree, &l->store);
  gtk_box_pack_start(GTK_BOX(vbox), scroll, TRUE, TRUE, 0);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_box_pack_start(GTK_BOX(vbox), row, FALSE, FALSE, 0);
  l->visible_check = gtk_check_button_new_with_label(" visible ");
  // Done before the handler is connected, so the initial tick does not reach a study.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(l->visible_check), TRUE);
  g_signal_connect(l->visible_check,
                   "clicked",
                   G_CALLBACK(+[](GtkButton* b, gpointer) {
                     if (g_list && !g_list->rebuilding)
                       set_current_study_visible(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(b)) ? 1 : 0);
                   }),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(row), l->visible_check, FALSE, FALSE, 0);
  l->label_entry = gtk_entry_new();
  gtk_entry_set_width_chars(GTK_ENTRY(l->label_entry), 12);
  g_signal_connect(l->label_entry,
                   "changed",
                   G_CALLBACK(+[](GtkEditable* e, gpointer) {
                     if (g_list && !g_list->setting_entry)
                       set_current_study_label(gtk_entry_get_text(GTK_ENTRY(e)));
                   }),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(row), l->label_entry, TRUE, TRUE, 0);
  l->menu_bar = build_path_menu_bar(k_study_menu, static_cast<int>(std::size(k_study_menu)), activate_study_menu);
  gtk_box_pack_end(GTK_BOX(row), l->menu_bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), l->frame, TRUE, TRUE, 0);
  gtk_widget_show_all(l->frame);
}

} // namespace

void activate_study_menu(const char* path) {
  // Fiber modeling is made here: the study menu of the records knows the three other types.
  if (path && std::strcmp(path, "/Study/New/Fiber modeling") == 0) {
    add_new_study_object(KUB_STUDY_FIBER_MODELING);
    return;
  }
  // The 22 characters cover "/Study/Special/Analyze" and so catch all three analysis items, which
  // may take long. The text after the last slash becomes the title: "/Study/Special/Analyze all
  // studies" gives "Analyze all studies".
  if (path && std::strncmp(path, "/Study/Special/Analyze", 22) == 0) {
    const std::string command = path;
    // The work refers to the local command string, so run_long_work has to finish it before
    // returning; it must not be deferred beyond this call.
    run_long_work(command.c_str() + command.rfind('/') + 1, false, [&](LongWork&) {
      run_study_menu_command(command.c_str());
    });
    return;
  }
  run_study_menu_command(path);
}

void build_study_panels(GtkWidget* owner, GtkWidget* list_box, GtkWidget* panel_box) {
  // The list stands for the whole set: while it exists, a second call builds nothing.
  if (g_list)
    return;
  build_study_list(list_box);
  for (int32_t t :
       {KUB_STUDY_FIBER_TRACKING, KUB_STUDY_FIBER_MODELING, KUB_STUDY_DIFFUSION_PROFILE, KUB_STUDY_VOXEL_STATISTICS}) {
    g_panels[t] = build_panel(owner, t);
    // Empties the slot when the panel's frame goes, so panel_of and the loops over g_panels skip
    // it. The type travels in the pointer argument itself, without an allocation.
    g_signal_connect(g_panels[t]->frame,
                     "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer d) { g_panels[GPOINTER_TO_INT(d)] = nullptr; }),
                     GINT_TO_POINTER(t));
    gtk_box_pack_start(GTK_BOX(panel_box), g_panels[t]->frame, TRUE, TRUE, 0);
    keep_visibility(g_panels[t]->frame, t == KUB_STUDY_FIBER_TRACKING);
  }
}

StudyListPanel* study_list_panel() { return g_list; }
StudyPanelWidgets* study_panel_widgets(int32_t type) { return panel_of(type); }
// The region is checked against the panel's own count: a fiber panel accepts 0 to 2, the other two
// only 0. Otherwise the result is null.
ListedRoiSelector* listed_roi_selector(int32_t type, int32_t region) {
  StudyPanelWidgets* p = panel_of(type);
  return p && region >= 0 && region < p->num_regions ? p->regions[region].selector : nullptr;
}

void rebuild_study_list() {
  StudyListPanel* l = g_list;
  if (!l || !app)
    return;
  // Both flags stay set over the whole rebuild, as the store, the highlighted row and the check
  // box all raise signals. With them set, neither the current study nor its visibility is changed
  // by refreshing the list.
  l->rebuilding = true;
  if (app->study_performer)
    app->study_performer->rebuilding = 1;
  gtk_list_store_clear(l->store);
  int32_t rows = 0;
  // Rows are numbered without gaps, so the first missing object ends the list and rows holds the
  // count.
  for (;; ++rows) {
    const STUDY_OBJECT* s = get_study_object_at_row(rows);
    if (!s)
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
                       get_study_type_short_name(s->type),
                       2,
                       get_visibility_mark(s->visible),
                       3,
                       get_study_status_name(s->status),
                       4,
                       s->label,
                       -1);
  }
  // The current study's row (a new study is the last), else the previous row clamped to the list.
  const int32_t current = app->current_study_id >= 0 ? get_study_object_row(app->current_study_id) : -1;
  // If row 4 was selected and three studies remain, min(4, 2) highlights row 2. This is a
  // highlight only: on_study_row stops at the rebuilding flag, so that study does not become
  // current. For an empty list nothing is selected.
  int32_t row = current >= 0 ? current : std::min(l->selected_row, rows - 1);
  if (rows > 0 && row >= 0) {
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    gtk_tree_selection_select_path(gtk_tree_view_get_selection(GTK_TREE_VIEW(l->tree)), path);
    gtk_tree_view_scroll_to_cell(GTK_TREE_VIEW(l->tree), path, nullptr, FALSE, 0, 0);
    gtk_tree_path_free(path);
    l->selected_row = row;
  }
  // The label and the check box follow the current study, which need not be the highlighted row.
  // If there is none, both keep their last content.
  if (const STUDY_OBJECT* s = get_current_study_object()) {
    set_entry_text(l->label_entry, s->label, &l->setting_entry);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(l->visible_check), s->visible == 1);
  }
  if (app->study_performer)
    app->study_performer->rebuilding = 0;
  l->rebuilding = false;
}

void reload_study_panel() {
  if (!app)
    return;
  STUDY_OBJECT* s = get_current_study_object();
  // Without a current study the panel last recorded in the performer is shown, and if that is
  // negative or there is no performer, fiber tracking. In these cases the panel is only made
  // visible and not loaded.
  const int32_t shown = s ? s->type : (app->study_performer ? app->study_performer->shown_type : -1);
  for (int32_t t = 0; t < 4; ++t)
    if (g_panels[t])
      gtk_widget_set_visible(g_panels[t]->frame, t == shown || (shown < 0 && t == KUB_STUDY_FIBER_TRACKING));
  if (s && panel_of(s->type))
    load_panel(panel_of(s->type), s);
}

// Refilling removes the highlighted rows in all selectors, so the current study is loaded again to
// select its listed ROIs by id. Selectors of the other panels get their selection when a study of
// their type is loaded.
void refill_listed_roi_selectors() {
  for (StudyPanelWidgets* p : g_panels)
    if (p)
      for (int r = 0; r < p->num_regions; ++r)
        refill_selector(p->regions[r].selector);
  reload_study_panel();
}

// Covers hidden panels as well. The image is sampled before the repaint is queued, so that the
// repaint shows the new samples.
void redraw_study_views() {
  for (StudyPanelWidgets* p : g_panels)
    if (p)
      for (int r = 0; r < p->num_regions; ++r) {
        render_view(p->regions[r].view);
        redraw_view(p->regions[r].view);
      }
}

// Change callback of both the slice views and the selectors. It is not told which one changed, so
// it writes the listed ids of all regions of the current study and then stores the panel state.
void study_listed_changed() {
  STUDY_OBJECT* s = get_current_study_object();
  StudyPanelWidgets* p = s ? panel_of(s->type) : nullptr;
  if (!s || !p)
    return;
  RoiSelection* sel[3] = {};
  const int32_t n = std::min(get_study_selections(s, sel), p->num_regions);
  for (int32_t r = 0; r < n; ++r) {
    const ListedRoiSelector* ls = p->regions[r].selector;
    int32_t k = 0;
    // The ids come out in ascending order whatever the order of clicks: choosing 7 and then 2
    // gives ids {2, 7} and num_ids 2. Once kub_max_listed_ids are collected, further selected ids
    // are left out of the study, though their rows remain highlighted.
    for (int32_t id = 0; id < kub_selector_rows && k < kub_max_listed_ids; ++id)
      if (ls->selected[id])
        sel[r]->ids[k++] = static_cast<int16_t>(id);
    sel[r]->num_ids = k;
  }
  store_panel_state_to_study_object();
  if (app->auto_update_roi_objects == 1)
    refresh_roi_objects();
}

} // namespace kub::ui
