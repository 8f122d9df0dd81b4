#pragma once
// ROI objects: spherical, freehand and voxelgroup regions of interest, kept in app->roi_list in
// creation order with one current ROI, edited through the ROI editor state, referred to by studies,
// and serialized for the object files and the work session file. Ids come from one counter, labels
// from one counter per kind; both are process-wide and reset by clean_up_objects. GUI thread only.
//
// Serialized ROI (little-endian, no padding; total 278 + (112 + 4 n) + (40 + d if a mask) + 80):
//   OFFSET SIZE        DESCRIPTION
//        0    4        int32 type
//        4    112 + 4n serialized SliceViewState (objects/slice_view_state.h)
//       +0    4        int32 voxel-mask flag (writers 1, readers test non-zero)
//       +4    40 + d   serialized VoxelMask, only with the flag (objects/voxel_mask.h)
//     next    80       region-growing core (KUBdti_SerializeRegionGrowingContextCore)
//     next    4        int32 lock
//     next    4        int32 visible
//     next    256      label
//     next    6        uint16 colour red, green, blue
// The id is not stored.

#include "base/owner.h"
#include "dti/region_growing.h"
#include "objects/slice_view_state.h"
#include "objects/voxel_mask.h"

#include <cstddef>
#include <cstdint>

struct STUDY_OBJECT;

enum : int32_t {
  KUB_ROI_SPHERICAL = 0,
  KUB_ROI_FREEHAND = 1,
  KUB_ROI_VOXELGROUP = 2,
};

inline constexpr int32_t kub_label_size = 256;

struct ROI_OBJECT {
  int16_t id;                         // unique, from the ROI id counter
  int32_t type;                       // KUB_ROI_*
  SliceViewState *geometry;           // owned, always present: sphere or freehand drawing and its plane
  VoxelMask *voxel_mask;              // owned, may be null: the voxels of a voxelgroup
  KubDtiRegionGrowingContext growing; // region-growing settings last used (mask_volume unused)
  int32_t lock;                       // 1 locked (a study lists it), 0 free
  int32_t visible;                    // 1 visible, 0 hidden
  char label[kub_label_size];         // NUL-terminated
  uint16_t color[3];                  // red, green, blue, 0..65535
};

// ---- records ----
// CONSTRUCTOR: a ROI of type 0..2 with the next id and label, free, visible, default growing settings,
// a new geometry and the colour of its id; nullptr ("Err: Invalid ROI object type\n" for a bad type).
ROI_OBJECT *new_roi_object(int32_t type);
// DESTRUCTOR: geometry, mask and record; ignores nullptr. Does not unlink it from the list.
void delete_roi_object(ROI_OBJECT *roi);
namespace kub::objects {
// Owns a ROI record not (yet) in the list.
using RoiObjectPtr = Owner<ROI_OBJECT, &delete_roi_object>;
} // namespace kub::objects
// dst gets a copy of src's geometry (and mask, when src is a voxelgroup) and the label "copy of ...".
void copy_roi_object(ROI_OBJECT *dst, const ROI_OBJECT *src);
// Colour of the ROI with this id: (id + 1) mod 256 decides the bits.
void get_roi_object_color(int16_t id, uint16_t rgb[3]);
// Restarts the id counter and the three label counters.
void reset_roi_object_counters();
// The id the next new ROI gets; raising it keeps new ids clear of ids loaded from a file.
int16_t get_roi_object_id_counter();
void set_roi_object_id_counter(int16_t next);
const char *get_roi_type_short_name(int32_t type); // "Sp", "Fh", "Vg", "" otherwise
const char *get_roi_lock_name(int32_t lock);       // "free", "locked"
const char *get_visibility_mark(int32_t visible);  // "+" for 1, "-" otherwise (ROI and study lists)
// Geometry of a new ROI for a volume of size (X, Y, Z): channel 0, radius trunc(5 X / 256), centre and
// viewing sphere centre (X/2, Y/2, Z/2), sphere axes (-1,0,0) and (0,1,0), ratio 0.4, attached to it.
void init_roi_geometry_for_volume(ROI_OBJECT *roi, const KubRawVolumeData *volume);

// ---- the list (app->roi_list) ----
// Stores the editor into the current ROI, creates, appends and selects a new ROI of type; nullptr when
// there is no list or creation fails (console line).
ROI_OBJECT *add_new_roi_object(int32_t type);
ROI_OBJECT *find_roi_object_by_id(int16_t id);
ROI_OBJECT *get_current_roi_object();
ROI_OBJECT *get_roi_object_at_row(int32_t row); // row 0 = first in the list; nullptr out of range
int32_t get_roi_object_row(int16_t id);         // -1 when not listed
// Unlinks the ROI with this id from the list and deletes it; 0, or -1 when it is not listed.
int32_t remove_roi_object_by_id(int16_t id);
// Locks every listed ROI of every listed-mode selection of the study; rebuilds the ROI list view.
void lock_rois_listed_by_study(const STUDY_OBJECT *study);

// ---- the editor (app->roi_editor) ----
// Copies the editor's working state into the current ROI (skipped while the list view is rebuilt);
// then refills the listed-ROI selectors and, on the study performer page, reloads the study panel.
void store_editor_state_to_roi_object();
// Loads roi into the editor of its kind.
void load_roi_object_into_editor(ROI_OBJECT *roi);
// A ROI row was selected: store the editor into the current ROI, make roi current, load it.
void select_roi_object(ROI_OBJECT *roi);

// ---- serialized form ----
// Byte size; prints "ROI_OBJECT: size = %ld bytes\n". 0 for nullptr.
size_t get_serialized_size_of_roi_object(const ROI_OBJECT *roi);
// The same size without the console line.
size_t serialized_size_of_roi_object(const ROI_OBJECT *roi);
// Writes the serialized ROI (get_serialized_size_of_roi_object bytes); returns the bytes written.
size_t serialize_roi_object(const ROI_OBJECT *roi, void *buffer);
// Replaces type, geometry fields, mask, growing settings, lock, visible, label and colour of roi by
// those stored in buffer[0, length); the id stays. 0, or -1 with one console line and roi unchanged.
int32_t get_roi_object_from_serialized_data(ROI_OBJECT *roi, const void *buffer, size_t length);

// ---- /ROI menu ----
void roi_menu_new(int32_t type);
void roi_menu_duplicate();
void roi_menu_delete();
void roi_menu_show_all();
void roi_menu_show_only_type(int32_t type);
void roi_menu_show_only_selected();
void roi_menu_hide_all();
void roi_menu_hide_only_type(int32_t type);
void roi_menu_hide_only_selected();
void roi_menu_invert_visibility();
void roi_menu_force_locked();
void roi_menu_force_unlocked();
// Erase the current voxelgroup's voxels inside / outside the renderer's last box VOI.
void erase_voxelgroup_inside_box_voi();
void erase_voxelgroup_outside_box_voi();
// Runs the /ROI menu entry with this path ("/ROI/New/Spherical" ...); 0, or -1 for an unknown path.
int32_t run_roi_menu_command(const char *path);

namespace kub::objects {
// label = prefix + source, cut to 255 characters (both 256-byte label areas).
void set_prefixed_label(char *label, const char *prefix, const char *source);
} // namespace kub::objects

// ---- whole sets ----
// Studies of types 0, 1, 2, then ROIs of types 0, 1, 2, each made current with its editor view synced.
void create_default_objects();
// Deletes every study (renderer groups removed) and every ROI, resets all counters,
// prints "Clean-up old objects OK\n".
void clean_up_objects();
