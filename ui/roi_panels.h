#pragma once
// The "ROI editor" page: the ROI list panel with its ROI menu and colour patch, and the " Spherical
// ROI ", " Freehand ROI " and " Voxel growing " editor panels, each around one slice view drawing the
// geometry of app->roi_editor. Edits end in roi_editor_changed, which stores the editor into the
// current ROI. GUI thread only.

#include "ui/dialogs.h"
#include "ui/slice_view.h"

#include <cstdint>
#include <gtk/gtk.h>

struct RoiListPanel {
  GtkWidget* frame;
  GtkWidget* tree; // " # ", " type ", " vis.", " status ", " label     "
  GtkListStore* store;
  int32_t selected_row;
  GtkWidget* visible_check; // " visible"
  KubColorPatch* patch;
  float color[4];
  GtkWidget* label_entry;
  GtkWidget* menu_bar;
  bool rebuilding;    // after a visibility toggle: the row handler leaves " visible" alone
  bool filling;       // rows being replaced: no row handler at all
  bool setting_entry; // the entry or the " visible" button is set from code
};

struct SphericalRoiPanel {
  GtkWidget* frame;
  GtkWidget* spins[4]; // x, y, z, radius
  SliceView* view;
  bool loading;
};

struct FreehandRoiPanel {
  GtkWidget* frame;
  GtkWidget* dilate_button; // " 2D Dilation "
  GtkWidget* erode_button;  // " 2D Erosion "
  GtkWidget* clear_button;  // " Clear "
  SliceView* view;
};

struct VoxelGrowingPanel {
  GtkWidget* frame;
  GtkWidget* notebook;
  GtkWidget* grow_button;   // " 3D Grow "
  GtkWidget* dilate_button; // "  Dilate  "
  GtkWidget* erode_button;  // "  Erode  "
  GtkWidget* clear_button;  // "  Clear  "
  SliceView* view;
  GtkWidget* scheme[2];  // "Tensor Property", "Single Signal"
  GtkWidget* entries[5]; // max step, min FA, max angle, min signal, max signal
  GtkWidget* labels[5];
  bool loading;
};

namespace kub::ui {

void build_roi_panels(GtkWidget* owner, GtkWidget* list_box, GtkWidget* panel_box);
RoiListPanel* roi_list_panel();
SphericalRoiPanel* spherical_roi_panel();
FreehandRoiPanel* freehand_roi_panel();
VoxelGrowingPanel* voxel_growing_panel();
SliceView* roi_editor_view(int32_t kind); // 0 spherical, 1 freehand, 2 voxelgroup

// Refresh requests.
void rebuild_roi_list();
void reload_roi_editor();     // the current ROI's panel shown and set from app->roi_editor
void sync_roi_editor_views(); // "sync." toggles from app->roi_editor
void redraw_roi_views();

// The operations of the panels.
void select_roi_row(int32_t row);
void roi_editor_changed();
void roi_color_changed();
void grow_voxelgroup_roi();
void dilate_voxelgroup_roi();
void erode_voxelgroup_roi();
// Spin buttons from the spherical view's geometry (facing point on the spherical view, else centre).
void load_spherical_spins();
void activate_roi_menu(const char* path);

} // namespace kub::ui
