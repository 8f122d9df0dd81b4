#pragma once
// The working state of the ROI editor panels and the study performer panels as plain data, so that
// storing a panel into an object and loading an object into a panel work without a display. ui/
// builds its widgets around these records: each slice view of a panel draws and edits the
// SliceViewState held here (borrowed, not copied), and reads the sync flags and colours after a
// refresh request. The application context owns one RoiEditorState and one StudyPerformerState.

#include "dti/region_growing.h"
#include "objects/slice_view_state.h"
#include "volume/raw_volume.h"

#include <cstdint>

inline constexpr int32_t kub_summary_string_size = 10240;

// ROI editor page: one editor panel per ROI kind (0 spherical, 1 freehand, 2 voxelgroup).
struct RoiEditorState {
  SliceViewState *views[3];           // owned: the geometry edited in each kind's view
  int32_t view_sync[3];               // "sync." toggle of each view: 1 on
  uint16_t color[3];                  // colour patch and region colour of the loaded ROI, 0..65535
  int32_t sensitive;                  // 0 while a locked ROI is loaded: the editor controls are insensitive
  int32_t shown_kind;                 // kind of the editor panel shown, -1 none
  KubRawVolumeData *working_volume;   // owned, may be null: voxelgroup working mask (one uint8 channel)
  KubDtiRegionGrowingContext growing; // voxel growing settings shown (mask_volume unused here)
  int32_t rebuilding;                 // 1 while the ROI list view is rebuilt: stores are skipped
};

// One setting panel of the study performer page (index = study type).
struct StudyPanelState {
  SliceViewState *views[3];                   // owned: region views (seed, target, avoidance; or the region in [0])
  int32_t num_views;                          // 3 for fiber tracking and modeling, 1 otherwise
  int32_t view_sync[3];                       // "sync." toggle of each view
  uint16_t view_colors[3][3];                 // region colour of each view
  int32_t region_page;                        // page shown in the panel's region notebook (0 first)
  KubRawVolumeData *location_volume;          // owned, may be null: control or statistics voxel set of the analysis
  char summary_text[kub_summary_string_size]; // text of the panel's "Summary" view
};

struct StudyPerformerState {
  StudyPanelState panels[4]; // by study type: 0 tracking, 1 profile, 2 statistics, 3 modeling
  int32_t shown_type;        // type whose panel is in front, -1 none
  int32_t rebuilding;        // 1 while the study list view is rebuilt: stores are skipped
};

// A new data source: every editor and panel view is attached to it (matrix size, scale, grey window)
// and the voxelgroup working volume becomes an empty volume of its size. Acts on app.
void attach_panel_states_to_volume(const KubRawVolumeData *volume);

// CONSTRUCTOR / DESTRUCTOR pairs; the destructors ignore nullptr.
RoiEditorState *new_roi_editor_state();
void delete_roi_editor_state(RoiEditorState *s);
StudyPerformerState *new_study_performer_state();
void delete_study_performer_state(StudyPerformerState *s);
