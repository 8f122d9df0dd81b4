#pragma once
// The "Study performer" page: the study list panel with its Study menu, and one setting panel per
// study type (fiber tracking, fiber modeling, diffusion profile, voxel statistics) with their region
// pages, listed-ROI selectors, settings and summary. The panels edit the current study's setting block
// in place: a widget writes its field the moment it changes, and reloading sets every widget from the
// study. Their slice views draw the geometries of app->study_performer. GUI thread only.

#include "ui/dialogs.h"
#include "ui/slice_view.h"

#include <cstdint>
#include <gtk/gtk.h>

inline constexpr int32_t kub_selector_rows = 512;

// One scrolled list of the ROIs, for picking the listed ROIs of a region selection.
struct ListedRoiSelector {
  GtkWidget* frame; // 300 x 300
  GtkWidget* tree;  // "  #  ", "  type  ", "  label     "
  GtkListStore* store;
  int16_t row_ids[kub_selector_rows];  // ROI id of each row, -1 without
  uint8_t selected[kub_selector_rows]; // selected flag per ROI id 0..511
  void (*changed)();                   // the panel's listed-change handler
  bool filling;                        // rows or selection set from code: no handler
};

// The region page of one selection: mode radio buttons, the view or the selector.
struct RegionPage {
  GtkWidget* page;
  GtkWidget* use_check; // " Use" (target, avoidance) or "Box VOI" (profile, statistics); null for the seed
  bool use_is_box;      // "Box VOI": on means -456; " Use": off means -12
  GtkWidget* radios[3]; // "Sphere", "Freehand", "Listed"
  SliceView* view;
  ListedRoiSelector* selector;
};

struct StudyPanelWidgets {
  int32_t type; // KUB_STUDY_*
  GtkWidget* frame;
  GtkWidget* notebook; // region pages first, then "Setting" / "Summary"
  RegionPage regions[3];
  int32_t num_regions;
  // "Stop if" (tracking, modeling): length, FA, ADC, So <, So >, Angle
  GtkWidget* stop_entries[6];
  GtkWidget* stop_checks[6]; // [0] null: the length has no rule switch
  GtkWidget* stop_labels[6];
  GtkWidget* density[2];   // "normal", "high"
  GtkWidget* scheme[2];    // "basic", "advanced"
  GtkWidget* primitive[2]; // "hairline", "tubular"
  GtkWidget* coloring[5];  // tracking/modeling 5, profile 2, statistics 4
  int32_t num_colorings;
  KubColorPatch* patch; // uniform colour (tracking, modeling, statistics)
  float patch_color[4];
  // "Show if" (profile): FA, ADC, So rows
  GtkWidget* show_checks[3];
  GtkWidget* show_entries[6]; // low, high per row
  GtkWidget* symbol[3];       // "tensor ellipsoid", "envelope surface", "star"
  GtkWidget* emphasis[2];     // "Off", "On"
  GtkWidget* summary_view;
  bool loading; // widgets set from the study: no handler writes
};

struct StudyListPanel {
  GtkWidget* frame;
  GtkWidget* tree; // "  #  ", " type ", " vis.", "status", " label     "
  GtkListStore* store;
  GtkWidget* visible_check; // " visible "
  GtkWidget* label_entry;
  GtkWidget* menu_bar;
  int32_t selected_row;
  bool rebuilding;
  bool setting_entry;
};

namespace kub::ui {

// Builds the list panel into list_box and the four setting panels into panel_box (once).
void build_study_panels(GtkWidget* owner, GtkWidget* list_box, GtkWidget* panel_box);
StudyListPanel* study_list_panel();
StudyPanelWidgets* study_panel_widgets(int32_t type); // nullptr before build
ListedRoiSelector* listed_roi_selector(int32_t type, int32_t region);

// Refresh requests: the list, the current study into its panel, the eight selectors.
void rebuild_study_list();
void reload_study_panel();
void refill_listed_roi_selectors();
// Repaint every study panel view (re-rendered).
void redraw_study_views();
// The listed-change handler of the panel of the current study's type.
void study_listed_changed();
// Runs the /Study menu entry (the menu bar's items call this).
void activate_study_menu(const char* path);

} // namespace kub::ui
