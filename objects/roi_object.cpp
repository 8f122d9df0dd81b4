/*
 * Implements the life of a region of interest: creation, listing, editing, copying, visibility,
 * serialization and the /ROI menu. The list in app->roi_list owns the records, while the ROI
 * editor works on its own copy of the current one, which app->current_roi_id names by id. Edits
 * reach a record only when store_editor_state_to_roi_object runs, so whatever changes the current
 * ROI must store first, then switch the id, then load the new record into the editor. Menu
 * commands are thin wrappers over these steps and end by asking the UI or the 3D objects to
 * refresh. Deserialization parses everything into locals before it touches the record.
 */
#include "objects/roi_object.h"
#include "objects/object_list_walk.h"

#include "link/ipc.h"
#include "objects/app_context.h"
#include "objects/panel_state.h"
#include "objects/renderer_objects.h"
#include "base/console.h"
#include "base/ui_hooks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

using kub::objects::VoxelMaskPtr;

int16_t g_roi_id_counter = 0;
int16_t g_roi_label_counter[3] = {0, 0, 0};

constexpr const char *k_label_formats[3] = {"Spherical %d", "Freehand %d", "Voxelgroup %d"};
// Byte length of the region-growing block. The size computation, the writer and the reader all
// step by this constant, not by a returned length, so the three agree only while it matches what
// the core serializer writes.
constexpr size_t k_growing_bytes = 80;

bool valid_type(int32_t type) { return type >= KUB_ROI_SPHERICAL && type <= KUB_ROI_VOXELGROUP; }

RoiEditorState *editor() { return app ? app->roi_editor : nullptr; }

// Visits the ROIs in list order and skips nodes without data. The next pointer is read after f
// returns, so f must not unlink or delete the node it is given.
template <class F> void for_each_roi(F f) {
  if (!app || !app->roi_list)
    return;
  for (KubObjectListNode *n = app->roi_list->head; n; n = n->next)
    if (n->data)
      f(static_cast<ROI_OBJECT *>(n->data));
}

// Resets the whole context first, so a field not named below holds its default and not a leftover
// from earlier use.
void set_default_growing(KubDtiRegionGrowingContext *g) {
  *g = KubDtiRegionGrowingContext{};
  g->growing_scheme = RG_SCHEME_TENSOR_PROPERTY;
  g->limits.FA_min = 0.2f;
  g->limits.Angle_max = 5.0f;
  g->max_steps = 10;
  g->signal_min = 1.0f;
  g->signal_max = 10000.0f;
}

// Copies just the six user settings. The other members of dst stay as they are, so the editor and
// the ROI each keep their own mask_volume.
void copy_growing_settings(KubDtiRegionGrowingContext *dst, const KubDtiRegionGrowingContext *src) {
  dst->growing_scheme = src->growing_scheme;
  dst->limits.FA_min = src->limits.FA_min;
  dst->limits.Angle_max = src->limits.Angle_max;
  dst->max_steps = src->max_steps;
  dst->signal_min = src->signal_min;
  dst->signal_max = src->signal_max;
}

// The voxelgroup editor's working volume for roi: the loaded volume's size (the mask's own volume
// size without a loaded volume), members 1.
KubRawVolumeData *make_working_volume(const ROI_OBJECT *roi) {
  // The loaded volume decides the size even when the mask was drawn on another one; the mask's own
  // size counts only when no volume is loaded. With neither, the size stays zero and the result is
  // nullptr.
  KubIntSize3D size{0, 0, 0};
  if (app && app->volume)
    size = {app->volume->matrix_size->x, app->volume->matrix_size->y, app->volume->matrix_size->z};
  else if (roi->voxel_mask)
    size = roi->voxel_mask->volume_size;
  if (size.x <= 0 || size.y <= 0 || size.z <= 0)
    return nullptr;
  // With equal sizes on all three axes the mask can be expanded directly. Otherwise an empty
  // volume is made and the mask is painted into it.
  const VoxelMask *m = roi->voxel_mask;
  if (m && m->volume_size.x == size.x && m->volume_size.y == size.y && m->volume_size.z == size.z)
    return make_volume_from_voxel_mask(m);
  KubRawVolumeData *v = KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_UINT8, KUB_VOXEL_TYPE_GREY);
  if (!v || !m)
    return v;
  // A mask drawn on a volume of another size keeps its voxel coordinates, clipped to this volume;
  // the mask's own volume size (outside input) is never allocated.
  paint_voxel_mask_into_volume(m, v);
  return v;
}

// Shared body of the show, hide and invert commands. The rule is a plain function pointer, so the
// lambdas passed in cannot capture; a ROI type travels through arg instead. current may be
// nullptr: "show only selected" then hides every ROI and "hide only selected" shows every one.
void set_visibility(int (*rule)(const ROI_OBJECT *, const ROI_OBJECT *current, int32_t arg), int32_t arg) {
  const ROI_OBJECT *current = get_current_roi_object();
  for_each_roi([&](ROI_OBJECT *r) { r->visible = rule(r, current, arg); });
  kub_ui_refresh(KubRefresh::roi_list);
  refresh_roi_objects();
}

// Zeroes voxels in the editor's working volume, not in the ROI's mask; the mask follows when the
// editor is stored at the end. Locked ROIs and other ROI types are refused with a console line.
void erase_box_voi(bool inside) {
  ROI_OBJECT *roi = get_current_roi_object();
  RoiEditorState *e = editor();
  if (!roi || !e)
    return;
  if (roi->lock) {
    kub_console("Uneditable ROI refered by study(ies)\n");
    return;
  }
  if (roi->type != KUB_ROI_VOXELGROUP) {
    kub_console("Thi function is only for voxelgroup ROIs\n");
    return;
  }
  const KubIpcBroadcastInfo *b = app->broadcast_info;
  if (!b || !b->box_voi.origin || !b->box_voi.size)
    return;
  // Both corners are inclusive: origin 10 with size 5 covers 10 to 14. The 64-bit type keeps the
  // sum from overflowing for large values.
  const int64_t x0 = b->box_voi.origin->x, y0 = b->box_voi.origin->y, z0 = b->box_voi.origin->z;
  const int64_t x1 = x0 + b->box_voi.size->x - 1, y1 = y0 + b->box_voi.size->y - 1, z1 = z0 + b->box_voi.size->z - 1;
  if (x0 == x1 || y0 == y1 || z0 == z1)
    return;
  KubRawVolumeData *wv = e->working_volume;
  // The voxels are cleared through a uint8_t pointer, so only one-byte units are accepted. Zero
  // has the same byte pattern in the signed and the unsigned one.
  if (!wv || (wv->voxel_unit[0] != KUB_VOXEL_UNIT_UINT8 && wv->voxel_unit[0] != KUB_VOXEL_UNIT_SINT8))
    return;
  const KubIntSize4D &s = *wv->matrix_size;
  uint8_t *v = kub_channel<uint8_t>(wv, 0);
  for (int64_t z = 0; z < s.z; ++z)
    for (int64_t y = 0; y < s.y; ++y)
      for (int64_t x = 0; x < s.x; ++x) {
        // One test serves both commands: with inside true the voxels in the box are cleared, with
        // false all the others. Only coordinates of the volume are visited, so a box reaching past
        // its edge causes no access outside it.
        const bool in = x >= x0 && x <= x1 && y >= y0 && y <= y1 && z >= z0 && z <= z1;
        if (in == inside)
          v[(z * s.y + y) * s.x + x] = 0;
      }
  // Rebuilds the ROI's mask from the changed working volume. This has to come before the refresh,
  // or the 3D objects would be rebuilt from the old mask.
  store_editor_state_to_roi_object();
  refresh_roi_objects();
}

} // namespace

// Bits 0 to 2 choose a bright base for red, green and blue, and the higher bits brighten them
// further. The base values are assigned and the rest are ORed in, so the base steps must come
// first. Id 0 gives c = 1 and the colour 9f00, 1f00, 3f00; id 8 gives c = 9 and red df00. Ids 256
// apart share a colour.
void get_roi_object_color(int16_t id, uint16_t rgb[3]) {
  // The second modulo brings negative ids into 0..255: id -3 gives -2, then 254.
  const int32_t c = ((static_cast<int32_t>(id) + 1) % 256 + 256) % 256;
  uint32_t r = 0x1f, g = 0x1f, b = 0x3f;
  if (c & 1)
    r = 0x9f;
  if (c & 2)
    g = 0x9f;
  if (c & 4)
    b = 0xbf;
  if (c & 8)
    r |= 0x40;
  if (c & 16)
    g |= 0x40;
  if (c & 32)
    b |= 0x40;
  if (c & 64)
    r |= 0x20;
  if (c & 128)
    g |= 0x20;
  // Moves the 8-bit level into the high byte of the 16-bit channel, so 0x9f becomes 0x9f00.
  rgb[0] = static_cast<uint16_t>(r << 8);
  rgb[1] = static_cast<uint16_t>(g << 8);
  rgb[2] = static_cast<uint16_t>(b << 8);
}

ROI_OBJECT *new_roi_object(int32_t type) {
  if (!valid_type(type)) {
    kub::report(kub::Level::error, "Err: Invalid ROI object type\n");
    return nullptr;
  }
  std::unique_ptr<ROI_OBJECT> roi(new (std::nothrow) ROI_OBJECT{});
  if (!roi)
    return nullptr;
  roi->geometry = new_slice_view_state();
  if (!roi->geometry)
    return nullptr;
  // The counters advance only after both allocations have succeeded, so a failed call uses up
  // neither an id nor a label number.
  roi->id = g_roi_id_counter;
  g_roi_id_counter = static_cast<int16_t>(g_roi_id_counter + 1);
  roi->type = type;
  // The label shows the counter plus one, so the first spherical ROI is "Spherical 1". Numbering
  // runs per type and is independent of the id.
  std::snprintf(roi->label, sizeof roi->label, k_label_formats[type], g_roi_label_counter[type] + 1);
  g_roi_label_counter[type] = static_cast<int16_t>(g_roi_label_counter[type] + 1);
  roi->lock = 0;
  roi->visible = 1;
  set_default_growing(&roi->growing);
  roi->voxel_mask = nullptr;
  get_roi_object_color(roi->id, roi->color);
  return roi.release();
}

void delete_roi_object(ROI_OBJECT *roi) {
  if (!roi)
    return;
  delete_slice_view_state(roi->geometry);
  delete_voxel_mask(roi->voxel_mask);
  delete roi;
}

// The id, type, colour, lock, visibility and growing settings of dst stay as they are, so a
// duplicate keeps the colour derived from its own id.
void copy_roi_object(ROI_OBJECT *dst, const ROI_OBJECT *src) {
  if (!dst || !src || dst == src)
    return;
  if (src->geometry) {
    if (!dst->geometry)
      dst->geometry = duplicate_slice_view_state(src->geometry);
    else
      copy_slice_view_state(dst->geometry, src->geometry);
  }
  if (src->type == KUB_ROI_VOXELGROUP) {
    VoxelMask *m = copy_voxel_mask(src->voxel_mask);
    // A null copy means failure only if the source has a mask; dst then keeps its old one. If the
    // source has none, the mask of dst is removed as well.
    if (m || !src->voxel_mask) {
      delete_voxel_mask(dst->voxel_mask);
      dst->voxel_mask = m;
    }
  }
  kub::objects::set_prefixed_label(dst->label, "copy of ", src->label);
}

namespace kub::objects {
// The text is assembled in a zeroed temporary, so source may be the label itself. At most 255
// characters are filled, which leaves the final NUL in place; "copy of " takes 8 and leaves room
// for 247 of the source. strnlen also bounds a source without a terminator.
void set_prefixed_label(char *label, const char *prefix, const char *source) {
  constexpr size_t cap = kub_label_size - 1;
  char tmp[kub_label_size] = {};
  const size_t np = std::min(std::strlen(prefix), cap);
  std::memcpy(tmp, prefix, np);
  const size_t ns = std::min(strnlen(source, cap), cap - np);
  std::memcpy(tmp + np, source, ns);
  std::memcpy(label, tmp, kub_label_size);
}
} // namespace kub::objects

int16_t get_roi_object_id_counter() { return g_roi_id_counter; }
void set_roi_object_id_counter(int16_t next) { g_roi_id_counter = next; }

void reset_roi_object_counters() {
  g_roi_id_counter = 0;
  for (int16_t &c : g_roi_label_counter)
    c = 0;
}

const char *get_roi_type_short_name(int32_t type) {
  static const char *const names[3] = {"Sp", "Fh", "Vg"};
  return valid_type(type) ? names[type] : "";
}

const char *get_roi_lock_name(int32_t lock) { return lock == 1 ? "locked" : "free"; }

const char *get_visibility_mark(int32_t visible) { return visible == 1 ? "+" : "-"; }

void init_roi_geometry_for_volume(ROI_OBJECT *roi, const KubRawVolumeData *volume) {
  // The width check also protects the division by x in the scale below.
  if (!roi || !roi->geometry || !volume || volume->matrix_size->x <= 0)
    return;
  SliceViewState *g = roi->geometry;
  const int32_t x = volume->matrix_size->x, y = volume->matrix_size->y, z = volume->matrix_size->z;
  g->channel = 0;
  // Equals 512 / x, so the scaled image width is the same for any matrix: 128 gives 4, 256 gives
  // 2, 512 gives 1.
  g->scale = 2.0f / (static_cast<float>(x) / 256.0f);
  set_grey_window(g, volume);
  // Integer division: width 256 gives radius 5, width 128 gives 2, and widths below 52 give 0.
  g->radius = static_cast<float>(5 * x / 256);
  g->center = {static_cast<float>(x / 2), static_cast<float>(y / 2), static_cast<float>(z / 2)};
  g->sphere_center = g->center;
  g->sphere_axis_u = {-1.0f, 0.0f, 0.0f};
  g->sphere_axis_v = {0.0f, 1.0f, 0.0f};
  g->sphere_radius_ratio = 0.4f;
  g->matrix_size = {x, y, z};
  attach_slice_view_state_to_volume(g, volume);
}

// The first match in list order wins if an id occurs twice.
ROI_OBJECT *find_roi_object_by_id(int16_t id) {
  ROI_OBJECT *found = nullptr;
  for_each_roi([&](ROI_OBJECT *r) {
    if (!found && r->id == id)
      found = r;
  });
  return found;
}

// The current ROI is looked up by id on each call, so after its deletion callers get nullptr and
// not a stale pointer.
ROI_OBJECT *get_current_roi_object() { return app ? find_roi_object_by_id(app->current_roi_id) : nullptr; }

ROI_OBJECT *get_roi_object_at_row(int32_t row) {
  return kub::objects::list_item_at_row<ROI_OBJECT>(app ? app->roi_list : nullptr, row);
}

int32_t get_roi_object_row(int16_t id) {
  return kub::objects::list_row_of_id<ROI_OBJECT>(app ? app->roi_list : nullptr, id);
}

int32_t remove_roi_object_by_id(int16_t id) {
  return kub::objects::list_remove_id<ROI_OBJECT>(app ? app->roi_list : nullptr, id, delete_roi_object);
}

ROI_OBJECT *add_new_roi_object(int32_t type) {
  if (!app || !app->roi_list)
    return nullptr;
  // Must run while the previous ROI is still current. After current_roi_id changes, the same call
  // would write the previous ROI's edits into the new one.
  store_editor_state_to_roi_object();
  // Holds the record until a list node exists, so a failure to add the node frees it. Its id and
  // label number are used up all the same.
  kub::objects::RoiObjectPtr made{new_roi_object(type)};
  if (!made) {
    kub::report(kub::Level::error, "Err: new_roi_object\n");
    return nullptr;
  }
  KubObjectListNode *node = KUB_NewNodeAddedToList(app->roi_list);
  if (!node) {
    kub::report(kub::Level::error, "Err: KUB_NewNodeAddedToList\n");
    return nullptr;
  }
  ROI_OBJECT *roi = made.release(); // the list's from here on
  node->data = roi;
  app->current_roi_id = roi->id;
  // Does nothing without a loaded volume; the ROI then keeps the geometry it was created with.
  init_roi_geometry_for_volume(roi, app->volume);
  load_roi_object_into_editor(roi);
  kub_ui_refresh(KubRefresh::roi_list);
  return roi;
}

void store_editor_state_to_roi_object() {
  RoiEditorState *e = editor();
  if (!e || e->rebuilding)
    return;
  ROI_OBJECT *roi = get_current_roi_object();
  if (!roi || !valid_type(roi->type))
    return;
  // The editor has one view per ROI type, so the type serves as index here; it was range-checked
  // above.
  if (roi->geometry)
    copy_slice_view_state(roi->geometry, e->views[roi->type]);
  std::memcpy(roi->color, e->color, sizeof roi->color);
  if (roi->type == KUB_ROI_VOXELGROUP) {
    // Without a working volume there is nothing to rebuild the mask from: it stays.
    if (e->working_volume) {
      // The old mask is freed here, so a pointer to a voxelgroup's mask must not be kept across a
      // store.
      delete_voxel_mask(roi->voxel_mask);
      roi->voxel_mask = make_voxel_mask_from_volume(e->working_volume, 0);
    }
    copy_growing_settings(&roi->growing, &e->growing);
  }
  if (app->initialized) {
    kub_ui_refresh(KubRefresh::listed_roi_selectors);
    if (app->page_mode == KUB_PAGE_STUDY_PERFORMER)
      kub_ui_refresh(KubRefresh::study_panel);
  }
}

void load_roi_object_into_editor(ROI_OBJECT *roi) {
  RoiEditorState *e = editor();
  if (!e || !roi || !valid_type(roi->type))
    return;
  SliceViewState *view = e->views[roi->type];
  if (roi->geometry)
    copy_slice_view_state(view, roi->geometry);
  // Set after the copy, so the ROI type decides the draw mode whatever the copied geometry held.
  view->draw_mode = roi->type == KUB_ROI_SPHERICAL ? KUB_DRAW_SPHERE : KUB_DRAW_FREEHAND;
  std::memcpy(e->color, roi->color, sizeof e->color);
  e->sensitive = roi->lock ? 0 : 1;
  e->shown_kind = roi->type;
  if (roi->type == KUB_ROI_VOXELGROUP) {
    KubRawVolumeData *wv = make_working_volume(roi);
    // If no new volume can be made, the old one stays but is emptied. Otherwise the previous ROI's
    // voxels would appear under this one and be saved into its mask at the next store.
    if (wv || !e->working_volume) {
      KUB_DeleteRawVolumeData(e->working_volume);
      e->working_volume = wv;
    } else {
      KUB_ClearChannelOfRawVolumeData(e->working_volume, 0);
    }
    copy_growing_settings(&e->growing, &roi->growing);
  }
  kub_ui_refresh(KubRefresh::roi_editor);
}

void select_roi_object(ROI_OBJECT *roi) {
  if (!app || !roi)
    return;
  // Storing comes first because it writes to whichever ROI is current; only then may the id
  // change.
  store_editor_state_to_roi_object();
  app->current_roi_id = roi->id;
  load_roi_object_into_editor(roi);
}

// The fixed fields add up to 358 bytes. A view without points adds 112, so a ROI without a mask
// takes 470 bytes; a mask adds its own serialized size. Must change together with the writer and
// the reader.
size_t serialized_size_of_roi_object(const ROI_OBJECT *roi) {
  if (!roi)
    return 0;
  size_t n = 4 + get_serialized_size_of_slice_view_state(roi->geometry) + 4;
  if (roi->voxel_mask)
    n += get_serialized_size_of_voxel_mask(roi->voxel_mask);
  return n + k_growing_bytes + 4 + 4 + kub_label_size + 6;
}

size_t get_serialized_size_of_roi_object(const ROI_OBJECT *roi) {
  if (!roi)
    return 0;
  const size_t n = serialized_size_of_roi_object(roi);
  kub_console("ROI_OBJECT: size = %ld bytes\n", static_cast<long>(n));
  return n;
}

// No buffer length is passed, so the caller must provide the full size computed for this same,
// unchanged ROI.
size_t serialize_roi_object(const ROI_OBJECT *roi, void *buffer) {
  if (!roi || !buffer)
    return 0;
  uint8_t *p = static_cast<uint8_t *>(buffer);
  kub::put_le_i32(p, roi->type);
  p += 4;
  if (roi->geometry) {
    p += serialize_slice_view_state(roi->geometry, p);
  } else {
    // The reader expects a view in every record, so a ROI without geometry is written with a blank
    // one to keep the later fields in place. If that allocation fails the result is 0, although
    // the type has already been written to the buffer.
    std::unique_ptr<SliceViewState, kub::objects::SliceViewStateDeleter> blank(new_slice_view_state());
    if (!blank)
      return 0;
    p += serialize_slice_view_state(blank.get(), p);
  }
  kub::put_le_i32(p, roi->voxel_mask ? 1 : 0);
  p += 4;
  if (roi->voxel_mask)
    p += serialize_voxel_mask(roi->voxel_mask, p);
  KUBdti_SerializeRegionGrowingContextCore(&roi->growing, p);
  p += k_growing_bytes;
  kub::put_le_i32(p, roi->lock);
  kub::put_le_i32(p + 4, roi->visible);
  p += 8;
  std::memcpy(p, roi->label, kub_label_size);
  p += kub_label_size;
  for (int c = 0; c < 3; ++c, p += 2)
    kub::put_le16(p, roi->color[c]);
  return static_cast<size_t>(p - static_cast<uint8_t *>(buffer));
}

// Works in two phases: everything is read and checked first, and roi is changed only when nothing
// can fail any more. An early return therefore leaves the caller's ROI as it was.
int32_t get_roi_object_from_serialized_data(ROI_OBJECT *roi, const void *buffer, size_t length) {
  if (!roi || !buffer) {
    kub::report(kub::Level::error, "Err: no ROI object data\n");
    return -1;
  }
  kub::ByteReader in(buffer, length);
  const int32_t type = in.i32();
  // Tested before the type itself, so data that ends too early is reported as truncated and not as
  // an invalid type.
  if (in.failed()) {
    kub::report(kub::Level::error, "Err: ROI object data truncated (%zu bytes)\n", length);
    return -1;
  }
  if (!valid_type(type)) {
    kub::report(kub::Level::error, "Err: Invalid ROI object type\n");
    return -1;
  }
  kub::objects::SerializedView view{};
  if (!kub::objects::read_serialized_view(in, &view))
    return -1;
  const int32_t has_mask = in.i32();
  if (in.failed()) {
    kub::report(kub::Level::error, "Err: ROI object data truncated (%zu bytes)\n", length);
    return -1;
  }
  // Owns the parsed mask until it is handed to roi, so each later error return frees it.
  VoxelMaskPtr mask;
  if (has_mask) {
    mask.reset(read_serialized_voxel_mask(in));
    if (!mask)
      return -1;
  }
  const uint8_t *growing = in.take(k_growing_bytes);
  const int32_t lock = in.i32();
  const int32_t visible = in.i32();
  const uint8_t *label = in.take(kub_label_size);
  const uint8_t *color = in.take(6);
  // One check covers the five reads above; none of their results may be used before it.
  if (in.failed()) {
    kub::report(kub::Level::error, "Err: ROI object data truncated (%zu bytes)\n", length);
    return -1;
  }
  // The last step that can fail, which is why it comes before the first change to an existing
  // field.
  if (!roi->geometry) {
    roi->geometry = new_slice_view_state();
    if (!roi->geometry) {
      kub::report(kub::Level::error, "Err: ROI geometry allocation\n");
      return -1;
    }
  }
  roi->type = type;
  kub::objects::apply_serialized_view(view, roi->geometry);
  delete_voxel_mask(roi->voxel_mask);
  roi->voxel_mask = mask.release();
  KUBdti_GetRegionGrowingContextCoreFromSerializedData(&roi->growing, growing, k_growing_bytes);
  roi->lock = lock;
  roi->visible = visible;
  std::memcpy(roi->label, label, kub_label_size);
  // The stored label may fill all 256 bytes without a NUL, so the terminator is forced here.
  roi->label[kub_label_size - 1] = '\0';
  for (int c = 0; c < 3; ++c)
    roi->color[c] = kub::get_le16(color + 2 * c);
  return 0;
}

void roi_menu_new(int32_t type) {
  ROI_OBJECT *roi = add_new_roi_object(type);
  if (!roi)
    return;
  editor()->view_sync[type] = 1;
  kub_ui_refresh(KubRefresh::editor_sync_on);
  kub_ui_refresh(KubRefresh::roi_editor);
  refresh_roi_objects();
}

void roi_menu_duplicate() {
  ROI_OBJECT *old = get_current_roi_object();
  if (!old)
    return;
  // The id is kept so that the source can be looked up again after the list has grown.
  // add_new_roi_object also stores the editor into the source first, so the duplicate includes
  // edits not yet saved.
  const int16_t old_id = old->id;
  ROI_OBJECT *copy = add_new_roi_object(old->type);
  if (!copy)
    return;
  old = find_roi_object_by_id(old_id);
  editor()->view_sync[copy->type] = 0;
  copy_roi_object(copy, old);
  // add_new_roi_object loaded the ROI while it was still blank. Without this second load the next
  // store would write that blank state over the copied geometry and mask.
  load_roi_object_into_editor(copy);
  kub_ui_refresh(KubRefresh::roi_list);
  refresh_roi_objects();
}

void roi_menu_delete() {
  ROI_OBJECT *roi = get_current_roi_object();
  RoiEditorState *e = editor();
  if (!roi || !e)
    return;
  if (roi->lock) {
    kub_console("Undeletable ROI refered by study(ies)\n");
    return;
  }
  // Read before the removal, since the row can no longer be found afterwards. Deleting row 2 of
  // three selects min(2, 1) = 1; deleting row 0 selects the ROI that moves up to row 0.
  const int32_t row = get_roi_object_row(roi->id);
  // From here current_roi_id names no listed ROI, so the store inside select_roi_object finds
  // nothing and returns. The deleted ROI's editor state is thus not written into its neighbour.
  remove_roi_object_by_id(roi->id);
  if (app->roi_list->count == 0) {
    // With the list empty, -1 marks that no ROI is current and no editor kind is shown.
    app->current_roi_id = -1;
    e->shown_kind = -1;
    e->color[0] = e->color[1] = e->color[2] = 0;
    kub_ui_refresh(KubRefresh::roi_editor);
  } else {
    // The row at the deleted ROI's position, or the last row, becomes current.
    select_roi_object(get_roi_object_at_row(std::min(row, app->roi_list->count - 1)));
  }
  kub_ui_refresh(KubRefresh::roi_list);
  if (app->initialized)
    kub_ui_refresh(KubRefresh::listed_roi_selectors);
  refresh_roi_objects();
}

void roi_menu_show_all() {
  set_visibility([](const ROI_OBJECT *, const ROI_OBJECT *, int32_t) { return 1; }, 0);
}
void roi_menu_show_only_type(int32_t type) {
  set_visibility([](const ROI_OBJECT *r, const ROI_OBJECT *, int32_t t) { return r->type == t ? 1 : 0; }, type);
}
void roi_menu_show_only_selected() {
  set_visibility([](const ROI_OBJECT *r, const ROI_OBJECT *c, int32_t) { return r == c ? 1 : 0; }, 0);
}
void roi_menu_hide_all() {
  set_visibility([](const ROI_OBJECT *, const ROI_OBJECT *, int32_t) { return 0; }, 0);
}
void roi_menu_hide_only_type(int32_t type) {
  set_visibility([](const ROI_OBJECT *r, const ROI_OBJECT *, int32_t t) { return r->type == t ? 0 : 1; }, type);
}
void roi_menu_hide_only_selected() {
  set_visibility([](const ROI_OBJECT *r, const ROI_OBJECT *c, int32_t) { return r == c ? 0 : 1; }, 0);
}
void roi_menu_invert_visibility() {
  // Relies on visible being 0 or 1, the values that the other visibility commands set.
  set_visibility([](const ROI_OBJECT *r, const ROI_OBJECT *, int32_t) { return 1 - r->visible; }, 0);
}

// While the lock is set, roi_menu_delete and the box VOI erasing refuse this ROI.
void roi_menu_force_locked() {
  if (ROI_OBJECT *roi = get_current_roi_object())
    roi->lock = 1;
  kub_ui_refresh(KubRefresh::roi_list);
}

void roi_menu_force_unlocked() {
  if (ROI_OBJECT *roi = get_current_roi_object())
    roi->lock = 0;
  kub_ui_refresh(KubRefresh::roi_list);
}

void erase_voxelgroup_inside_box_voi() { erase_box_voi(true); }
void erase_voxelgroup_outside_box_voi() { erase_box_voi(false); }

// Paths are compared exactly, including case. The result 0 means that the entry was found and run,
// not that it had an effect: deleting a locked ROI also returns 0.
int32_t run_roi_menu_command(const char *path) {
  if (!path)
    return -1;
  struct Entry {
    const char *path;
    // A plain function pointer without arguments, so commands that need a ROI type are wrapped in
    // lambdas without captures.
    void (*run)();
  };
  static const Entry entries[] = {
      {"/ROI/New/Spherical", [] { roi_menu_new(KUB_ROI_SPHERICAL); }},
      {"/ROI/New/Freehand", [] { roi_menu_new(KUB_ROI_FREEHAND); }},
      {"/ROI/New/Voxelgroup", [] { roi_menu_new(KUB_ROI_VOXELGROUP); }},
      {"/ROI/Duplicate", roi_menu_duplicate},
      {"/ROI/Delete", roi_menu_delete},
      {"/ROI/Visibility/Show/All", roi_menu_show_all},
      {"/ROI/Visibility/Show/Only/Spherical", [] { roi_menu_show_only_type(KUB_ROI_SPHERICAL); }},
      {"/ROI/Visibility/Show/Only/Freehand", [] { roi_menu_show_only_type(KUB_ROI_FREEHAND); }},
      {"/ROI/Visibility/Show/Only/Voxelgroup", [] { roi_menu_show_only_type(KUB_ROI_VOXELGROUP); }},
      {"/ROI/Visibility/Show/Only/Selected", roi_menu_show_only_selected},
      {"/ROI/Visibility/Hide/All", roi_menu_hide_all},
      {"/ROI/Visibility/Hide/Only/Spherical", [] { roi_menu_hide_only_type(KUB_ROI_SPHERICAL); }},
      {"/ROI/Visibility/Hide/Only/Freehand", [] { roi_menu_hide_only_type(KUB_ROI_FREEHAND); }},
      {"/ROI/Visibility/Hide/Only/Voxelgroup", [] { roi_menu_hide_only_type(KUB_ROI_VOXELGROUP); }},
      {"/ROI/Visibility/Hide/Only/Selected", roi_menu_hide_only_selected},
      {"/ROI/Visibility/Invert", roi_menu_invert_visibility},
      {"/ROI/Status/Force locked", roi_menu_force_locked},
      {"/ROI/Status/Force unlocked", roi_menu_force_unlocked},
      {"/ROI/Masking voxelgroup/Erase inside box VOI", erase_voxelgroup_inside_box_voi},
      {"/ROI/Masking voxelgroup/Erase outside box VOI", erase_voxelgroup_outside_box_voi},
  };
  for (const Entry &e : entries)
    if (std::strcmp(e.path, path) == 0) {
      e.run();
      return 0;
    }
  return -1;
}
