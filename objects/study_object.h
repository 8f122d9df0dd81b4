#pragma once
// Study objects: fiber tracking, diffusion profile, voxel statistics and fiber modeling studies, kept
// in app->study_list with one current study. Each holds the setting block of its type with its region
// selections, its status, summary text, result graphics and the renderer id they are shown under.
// Ids and labels come from process-wide counters reset by clean_up_objects. GUI thread only.
//
// Serialized study (little-endian, no padding): int32 type; the type's block; int32 status;
// int32 visible; 256 bytes label; 10240 bytes summary_string. Blocks:
//   fiber tracking (fixed 100): 15 limit words, int32 maxNodesPerLine, float pitch, int32
//     tracking_scheme, int32 seed_density, seed selection, int32 primitive_type, int32 coloring,
//     4 floats uniform_color, target selection, avoidance selection
//   fiber modeling (fixed 96): the same without tracking_scheme
//   diffusion profile (fixed 76): 15 limit words, int32 symbol_density, symbol, coloring,
//     anisotropy_emphasis, region selection
//   voxel statistics (fixed 20): int32 coloring, 4 floats uniform_color, region selection
// Serialized RoiSelection (16 + 2 n + geometry + mask + box): int32 selection_mode; int32 num_ids n
//   (0..128); n int16 ids; serialized SliceViewState; int32 mask flag [+ serialized VoxelMask];
//   int32 box flag [+ 6 floats origin x, y, z, size x, y, z].

#include "base/owner.h"
#include "dti/fiber_modeling.h"
#include "dti/fiber_tracking.h"
#include "dti/statistics.h"
#include "dti/tracking.h"
#include "objects/panel_state.h"
#include "objects/slice_view_state.h"
#include "objects/voxel_mask.h"

#include <cstddef>
#include <cstdint>

struct KubObjectGroup;

enum : int32_t {
  KUB_STUDY_FIBER_TRACKING = 0,
  KUB_STUDY_DIFFUSION_PROFILE = 1,
  KUB_STUDY_VOXEL_STATISTICS = 2,
  KUB_STUDY_FIBER_MODELING = 3,
};

// Region selection modes.
enum : int32_t {
  KUB_SELECTION_SPHERE = 435,
  KUB_SELECTION_FREEHAND = 981,
  KUB_SELECTION_FREEHAND_SPHERICAL = 21,
  KUB_SELECTION_LISTED = 54,
  KUB_SELECTION_BOX_VOI = -456,
  KUB_SELECTION_NOT_USED = -12,
};

// Setting codes.
enum : int32_t {
  KUB_SEED_DENSITY_NORMAL = 542,
  KUB_SEED_DENSITY_HIGH = 723,
  KUB_PRIMITIVE_HAIRLINE = 432,
  KUB_PRIMITIVE_TUBULAR = 915,
  KUB_COLORING_ANISOTROPY = 253,
  KUB_COLORING_DIRECTIONAL = 3564,
  KUB_COLORING_UNIQUE = 431,
  KUB_COLORING_UNIFORM = 13,
  KUB_COLORING_DISTANCE = 65757,
  KUB_SYMBOL_DENSITY_NORMAL = 347,
  KUB_SYMBOL_DENSITY_HIGH = 836,
  KUB_SYMBOL_DENSITY_LOW = 734,
  KUB_SYMBOL_ELLIPSOID = 978,
  KUB_SYMBOL_ENVELOPE = 354,
  KUB_SYMBOL_STAR = 1234,
  KUB_PROFILE_COLORING_ANISOTROPY = 651,
  KUB_PROFILE_COLORING_DIRECTIONAL = 824,
};

enum : int32_t {
  KUB_STUDY_NOT_ANALYZED = 0,
  KUB_STUDY_DONE = 1,
  KUB_STUDY_RESTORED = 2,
};

inline constexpr int32_t kub_max_listed_ids = 128;

struct RoiSelection {
  int32_t selection_mode;          // KUB_SELECTION_*
  int32_t num_ids;                 // listed ROI ids in use, 0..128
  int16_t ids[kub_max_listed_ids]; // listed ROI ids
  SliceViewState *geometry;        // owned: sphere or freehand region drawn in the panel (null: no memory)
  VoxelMask *voxel_mask;           // owned, may be null
  KubBox3D *box;                   // owned, may be null: box VOI in voxel coordinates
  int32_t work[3];                 // analysis scratch; 0 at creation and in copies, not serialized
};

// Display settings of tracking and modeling results.
struct FiberDisplaySettings {
  int32_t primitive_type; // KUB_PRIMITIVE_*
  int32_t coloring;       // KUB_COLORING_*
  float uniform_color[4]; // red, green, blue, alpha
};

struct FiberTrackingSettings {
  KubFibeTrakContext ft_context;
  int32_t seed_density; // KUB_SEED_DENSITY_*
  RoiSelection seed;
  FiberDisplaySettings display;
  RoiSelection target;
  RoiSelection avoidance;
  KubFibeTrakBuffer *result; // owned, only while an analysis writes its summary; null otherwise
};

struct FiberModelingSettings {
  KubFibeModelContext fm_context;
  int32_t seed_density;
  RoiSelection seed;
  FiberDisplaySettings display;
  RoiSelection target;
  RoiSelection avoidance;
  KubFibeTrakBuffer *result; // owned, as for tracking
};

struct DiffusionProfileSettings {
  KubDifProfContext dp_context; // limits are the "Show if" ranges; points set before each run
  int32_t symbol_density;       // KUB_SYMBOL_DENSITY_*
  int32_t symbol;               // KUB_SYMBOL_*
  int32_t coloring;             // KUB_PROFILE_COLORING_*
  int32_t anisotropy_emphasis;  // 0 off, 1 on
  RoiSelection region;
};

struct VoxelStatisticsSettings {
  int32_t coloring; // 3564, 253, 65757 or 13
  float uniform_color[4];
  RoiSelection region;
  KubDiffusionTensorStatistics *result; // owned, may be null (freed with std::free)
};

struct STUDY_OBJECT {
  int16_t id;   // unique, from the study id counter
  int32_t type; // KUB_STUDY_*
  // The setting block of `type`; the other three stay zero.
  FiberTrackingSettings ft;
  DiffusionProfileSettings dp;
  VoxelStatisticsSettings vs;
  FiberModelingSettings fm;
  int32_t status;                               // KUB_STUDY_NOT_ANALYZED, _DONE, _RESTORED
  int32_t visible;                              // 1 its graphics are shown
  char label[256];                              // NUL-terminated
  char summary_string[kub_summary_string_size]; // NUL-terminated
  KubObjectGroup *object_group;                 // owned, may be null: graphics of the last analysis
  int32_t object_group_id;                      // renderer id, -1 none
};

// ---- records ----
// CONSTRUCTOR: a study of type 0..3 with the next id and label and its defaults; nullptr
// ("Err: Invalid study object type\n" for a bad type). "memory FULL ?\n" when a selection's geometry
// or box cannot be made (the study is still returned).
STUDY_OBJECT *new_study_object(int32_t type);
// Releases the record and everything it owns without telling the renderer; ignores nullptr.
void release_study_object(STUDY_OBJECT *study);
// DESTRUCTOR: asks the renderer to remove the study's group ("Requesting removal of Object %d\n"),
// then release_study_object. Ignores nullptr. Does not unlink it from the list.
void delete_study_object(STUDY_OBJECT *study);
namespace kub::objects {
// Owns a study record not (yet) in the list; its renderer group is removed with it (delete_study_object).
using StudyObjectPtr = Owner<STUDY_OBJECT, &delete_study_object>;
// Owns a study record that the renderer never heard of, released without a word to it: one being made,
// a probe (release_study_object).
using StudyRecordPtr = Owner<STUDY_OBJECT, &release_study_object>;
} // namespace kub::objects
// Copies label ("copy of ..."), the setting block and the selections of src into dst (same type).
void copy_study_object(STUDY_OBJECT *dst, const STUDY_OBJECT *src);
void reset_study_object_counters();
// The id the next new study gets; raising it keeps new ids clear of ids loaded from a file.
int16_t get_study_object_id_counter();
void set_study_object_id_counter(int16_t next);
const char *get_study_type_short_name(int32_t type); // "Ft", "Dp", "Vs", "Fm"
const char *get_study_status_name(int32_t status);   // "----", "done", "++++"
// The selections of a study in panel order (seed, target, avoidance; or the region); returns the count.
int32_t get_study_selections(STUDY_OBJECT *study, RoiSelection *out[3]);
int32_t get_study_selections(const STUDY_OBJECT *study, const RoiSelection *out[3]);
// Most frequent value of channel 0 over the central box (origin 3N/8, size N/4 per axis); 0 without one.
int16_t get_so_reference_level(const KubRawVolumeData *volume);
// Selection geometries of a new study for a volume: channel 0, scale 512 / X, grey window, radius 5X/256,
// centre and viewing sphere centre (X/2, Y/2, Z/2), axes (-1,0,0), (0,1,0), ratio 0.4.
void init_study_geometry_for_volume(STUDY_OBJECT *study, const KubRawVolumeData *volume);

// ---- the list (app->study_list) ----
// Stores the panel into the current study, creates a study with a renderer group id, appends and
// selects it; nullptr when there is no list or creation fails (console line).
STUDY_OBJECT *add_new_study_object(int32_t type);
STUDY_OBJECT *find_study_object_by_id(int16_t id);
STUDY_OBJECT *get_current_study_object();
STUDY_OBJECT *get_study_object_at_row(int32_t row);
int32_t get_study_object_row(int16_t id);
// Unlinks the study with this id and deletes it (its renderer group removed); 0 / -1 when not listed.
int32_t remove_study_object_by_id(int16_t id);

// ---- the panels (app->study_performer) ----
// Copies the panel views' geometries into the current study's selections (skipped while rebuilding).
void store_panel_state_to_study_object();
// Loads study into the panel of its type (views, summary text, sync off when analysed).
void load_study_object_into_panel(STUDY_OBJECT *study);
// A study row was selected: store the panel into the current study, make study current, load it.
void select_study_object(STUDY_OBJECT *study);

// ---- serialized form ----
// Byte size; prints "STUDY_OBJECT: size = %ld bytes\n". 0 for nullptr or an unknown type.
size_t get_serialized_size_of_study_object(const STUDY_OBJECT *study);
// The same size without the console line.
size_t serialized_size_of_study_object(const STUDY_OBJECT *study);
size_t serialize_study_object(const STUDY_OBJECT *study, void *buffer); // returns the bytes written
// Fills study (made by new_study_object of the stored type) from buffer[0, length); id, object group
// and group id stay. 0, or -1 with one console line and the study unchanged.
int32_t get_study_object_from_serialized_data(STUDY_OBJECT *study, const void *buffer, size_t length);

// ---- /Study menu ----
void study_menu_new(int32_t type);
void study_menu_duplicate();
void study_menu_delete();
// Runs `analyze` (the analysis command, dump 0) on every study in list order, skipping status 1 when
// skip_done; the current study is restored afterwards.
void analyze_all_studies(int32_t skip_done, void (*analyze)(int32_t dump));
void study_menu_show_all();
void study_menu_show_only_type(int32_t type);
void study_menu_show_only_selected();
void study_menu_hide_all();
void study_menu_hide_only_type(int32_t type);
void study_menu_hide_only_selected();
void study_menu_invert_visibility();
// The study list's " visible " button: the current study's visible, sent to the renderer.
void set_current_study_visible(int32_t visible);
// Relabels the current study (at most 255 characters).
void set_current_study_label(const char *label);
// Summary string: the current study's panel summary text into the study, and back.
void study_menu_record_summary();
void study_menu_restore_summary();
// Runs the /Study menu entry with this path; 0, or -1 for an unknown path.
int32_t run_study_menu_command(const char *path);

// "/Special/ROI palette frame/Export ROI to editor": the region shown in the current study's panel
// becomes a new ROI.
void export_study_region_to_roi();
