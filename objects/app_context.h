#pragma once
// The application context: one record that lives for the whole run and owns the data source, its
// DTI description, the ROI and study lists, the ROI object group, the seed buffer and the settings.
// Everything reaches it through the process-wide pointer `app`, set by the start-up code (or a test)
// to a record made by new_app_context. GUI fields are opaque so that this header pulls in no GTK.
// GUI thread only; workers see only the buffers handed to them.

#include "volume/raw_volume.h"

#include <cstdint>

struct KubIpcBroadcastInfo;
struct KubDtiData;
struct KubRbfSolution2D;
struct KubObjectGroup;
struct RoiEditorState;
struct StudyPerformerState;

inline constexpr int32_t kub_seed_capacity = 1000000; // seed buffer points; every filler stops there
inline constexpr int32_t kub_memo_text_size = 5120;

enum : int32_t {
  KUB_PAGE_STUDY_PERFORMER = 254,
  KUB_PAGE_ROI_EDITOR = 146,
};

// Widgets of the main window (GtkWidget*, owned by the toolkit); null until built.
struct AppWidgets {
  void *main_window;
  void *main_vbox;
  void *menu_bar_box;
  void *menu_bar;
  void *notebook;
  void *study_performer_frame;
  void *study_list_panel;
  void *fiber_tracking_panel;
  void *fiber_modeling_panel;
  void *diffusion_profile_panel;
  void *voxel_statistics_panel;
  void *analyze_button;
  void *roi_editor_frame;
  void *roi_list_panel;
  void *spherical_roi_panel;
  void *freehand_roi_panel;
  void *voxelgroup_roi_panel;
  void *utility_frame;
  void *memo_frame;
  void *memo_text_widget;
  void *status_bar_frame;
  void *status_bar_box;
  void *status_bar_label;
};

// Drawing resources shared by all slice views (toolkit objects); null until start-up sets them.
struct AppDrawingResources {
  void *visual;
  void *colormap;
  void *gc;
  void *font;
};

struct APP_CONTEXT {
  int32_t board_number;                 // renderer board number from the command line, 0 by default
  KubIpcBroadcastInfo *broadcast_info;  // owned: renderer state last read from its broadcast board
  KubRawVolumeData *volume;             // owned: the data source, null until downloaded
  KubDtiData *dti_data;                 // owned: DTI description of volume, null until created
  KubVector3D *seed_points;             // owned: [kub_seed_capacity] seed candidates, uninitialised
  float profile_glyph_scale;            // base glyph scale, 12.0
  float seed_spacing[3];                // diffusion profile grid steps: 3, 2, 4 units (unit = x-size / 256, at least 0.5)
  KubRbfSolution2D *rbf_check_solution; // owned: envelope-surface glyph cache, null until first used
  float tracking_seed_spacing[4];       // tracking seed steps: 1.5, 1, 1 (freehand), 0.5 (freehand high) units
  float line_opacity_decay;             // 0.98
  int32_t realtime_analysis;            // 1 on, 0 off
  int32_t show_roi_objects;             // ROI 3D objects shown in the renderer
  int32_t max_num_threads;              // workers of the track line node marking, 16
  KubObjectList *study_list;            // owned with its STUDY_OBJECT records
  int16_t current_study_id;             // -1 none
  KubObjectList *roi_list;              // owned with its ROI_OBJECT records
  int16_t current_roi_id;               // -1 none
  KubObjectGroup *roi_object_group;     // owned: ROI 3D objects last built, null
  int32_t roi_object_group_id;          // renderer id of the ROI object group, -1 none
  int32_t initialized;                  // 1 once the main window exists
  int32_t auto_update_roi_objects;      // ROI 3D objects rebuilt and resent automatically
  int32_t page_mode;                    // KUB_PAGE_STUDY_PERFORMER or KUB_PAGE_ROI_EDITOR
  AppWidgets widgets;                   // toolkit widgets, null until built
  AppDrawingResources drawing;          // toolkit drawing resources
  char memo_text[kub_memo_text_size];   // memo text, NUL-terminated
  // Working state of the panels as plain data (objects/panel_state.h); owned.
  RoiEditorState *roi_editor;
  StudyPerformerState *study_performer;
};

// The process-wide context; null before start-up and after tear-down.
extern APP_CONTEXT *app;

// CONSTRUCTOR: a context with the start values (board 0, no volume, no lists, ids -1, page 254),
// its broadcast record, seed buffer and panel states. nullptr when memory is exhausted.
APP_CONTEXT *new_app_context();
// DESTRUCTOR: releases everything the context owns (objects are released without renderer requests);
// clears `app` when it pointed at ctx. Ignores nullptr.
void delete_app_context(APP_CONTEXT *ctx);

// Sets seed_spacing and tracking_seed_spacing from the x-size of app->volume; nothing without one.
void compute_seed_spacings();
// Creates the ROI list, then the study list (those missing), and sets both current ids to -1.
// 1 on success, 0 when a list cannot be created.
int32_t create_object_lists();
