#pragma once
// Study analysis: runs the current study on the loaded DTI data and records what came out. Seeds,
// profile grids and control / statistics voxels are placed in the study's regions; the engine runs
// (tracking and modeling on 4 workers); lines are marked by the target and avoidance regions and the
// visible pairs selected; the result graphics go to the renderer under the study's id; the summary,
// status and locks are written. Also the tracking dump file, the voxel-group distance and the
// one-voxel tensor readout of the realtime mode.
//
// Settings come from the study record (the panels edit it in place; the Analyze command first copies
// their views' regions into it); the location volumes of the modeling and statistics panels are made
// here on demand at the size of app->volume. run_study is the one run of a study, shared by the
// workstation's commands below and ryx-batch. GUI thread only; blocks for the whole analysis.
//
// Tracking dump ("fibetrak_dump.txt", text): thirteen fixed header lines, then "%d\n" with the number
// of drawn lines N, then per line "%d\n" with its node count M and M node lines
// "%3.2f\t%3.2f\t%3.2f\t%3.2f\t%3.2f\t%3.2f\n" (x, y, z in mm, lambda1..3 x 1000), from the forward tip
// through the seed to the backward tip.

#include "dti/fiber_tracking.h"
#include "objects/slice_view_state.h"
#include "objects/study_object.h"
#include "volume/raw_volume.h"

#include <cstddef>
#include <cstdint>
#include <string>

// ---- one run, headless ----
// What a run leaves beside the study record.
struct StudyRun {
  bool ran = false;             // the engine step gave a result (lines, glyphs, statistics)
  kub::FibeTrakBufferPtr lines; // tracking and modeling: the marked result, visible pairs selected
  std::string report;           // the short text the workstation shows in its status bar
};
// Runs study (one of app's study list; it becomes the current study) on dti with `threads` engine
// workers: seeds, control voxels, profile grid or voxel set in its regions (the box VOI from
// app->broadcast_info as it stands), the engine, line marking and selection, the study's object group
// and summary_string. No dialog, no renderer request, no status change. model_dump: the file the
// modeling engine writes its interpolated field to, or nullptr.
StudyRun run_study(STUDY_OBJECT* study, KubDtiData* dti, int32_t threads, const char* model_dump = nullptr);

// ---- commands (the workstation: run_study with the renderer's state, dialogs and status bar) ----
// The Analyze command: MPG check, realtime off, the regions the panel's views show stored into the
// study, ROI 3D objects, box VOI back to the renderer, perform_current_study, the study's graphics to
// the renderer, the study list rebuilt.
void analyze_current_study(int32_t dump);
// Runs the current study by type, puts "Analysis completed in %3.2f sec." in the status bar, sends the
// renderer its cursor back, sets status 1 and locks the listed ROIs.
void perform_current_study(int32_t dump);
void analyze_fiber_tracking_study(int32_t dump);
void analyze_fiber_modeling_study(int32_t dump);
void analyze_diffusion_profile_study();
void analyze_voxel_statistics_study();
// "/Special/Start realtime analysis": 1 becomes 0, anything else 1.
void toggle_realtime_analysis();
// Poll tick of the realtime mode: the readout at the renderer's cursor voxel into the status bar.
void show_realtime_tensor_readout();
// Request 464 with app->broadcast_info's cursor; 0 / -1.
int32_t send_cursor_position();

// ---- seeds, grids and voxels ----
// Seeds of a tracking or modeling study into app->seed_points (at most kub_seed_capacity); the count.
int32_t pick_tracking_seeds(const STUDY_OBJECT* study);
// Grid of a diffusion profile study into app->seed_points (box VOI from the renderer, else the region's
// sampler without jitter); the count. Deletes the study's object group.
int32_t build_profile_grid(STUDY_OBJECT* study, float step);
// Sets 1 in channel 0 (uint8) of volume at the voxels of a sphere / freehand region; returns the writes.
// A freehand region is sampled every 0.8 voxel; one too small for that lattice (a click) marks the
// voxels under its drawn pixels instead.
int32_t paint_spherical_region_into_volume(const SliceViewState* geometry, KubRawVolumeData* volume);
int32_t paint_freehand_region_into_volume(const SliceViewState* geometry, KubRawVolumeData* volume);
// The region voxels of a selection (sphere, freehand or listed ROIs) into volume; returns the writes.
int32_t pickup_region_voxels(const RoiSelection* selection, KubRawVolumeData* volume);
// The location volume of a study panel (one uint8 channel of app->volume's size), made or remade when
// missing or of another size; nullptr without a volume or memory.
KubRawVolumeData* prepare_study_location_volume(int32_t study_type);

// ---- marking and selection (the current study's target and avoidance selections) ----
// Marks mark id 0 by the target regions; returns how many regions marked (bits 0, 1, ...).
int32_t mark_target_lines(KubFibeTrakBuffer* result);
// Marks mark id 1, bit 0, by every avoidance region; returns how many regions marked.
int32_t mark_avoidance_lines(KubFibeTrakBuffer* result);
// visible = 1 when the pair touches exactly the lowest min(t, 16) target bits (none for mode -12) and
// neither half touches an avoidance region.
void select_visible_pairs(KubFibeTrakBuffer* result, int32_t num_targets);

// ---- texts and files ----
// The tracking summary of a result into text (capacity bytes).
void compose_tracking_summary(const KubFibeTrakBuffer* result, const STUDY_OBJECT* study, char* text, size_t capacity);
// Writes the drawn pairs as the tracking dump; the file is replaced only when complete. Returns the
// number of lines written, 0 when the file cannot be written.
int32_t dump_trakline_buffer(const KubFibeTrakBuffer* result, const char* filename);
// " FA: %3.2f, ADC(x1k): %4.3f\ne1=(%f,%f,%f)" at a voxel, or the not-ready / memory text; text holds at
// least 160 bytes.
void get_tensor_readout_text(const KubIntVector3D* voxel, char* text);
