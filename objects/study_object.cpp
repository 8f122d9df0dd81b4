/*
 * Creates, copies, stores, restores and frees study records, and runs the menu commands that act
 * on them. A study holds settings for its type plus one region selection, or three for the fiber
 * types, and get_study_selections lets the rest of the code treat them alike. The studies live in
 * app->study_list, and the current one is known by id, not by pointer. The panel views hold a
 * working copy of its geometry, so edits must be stored back before the current id changes and
 * loaded again afterwards. The serialized form is a fixed sequence of fields that the size, write
 * and read functions must agree on.
 */
#include "objects/study_object.h"
#include "objects/object_list_walk.h"

#include "link/ipc.h"
#include "link/object_group.h"
#include "objects/app_context.h"
#include "objects/renderer_objects.h"
#include "objects/roi_object.h"
#include "objects/study_analysis.h"
#include "base/console.h"
#include "base/ui_hooks.h"
#include "volume/volume_ops.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

using kub::objects::SerializedView;
using kub::objects::VoxelMaskPtr;

// The next id to hand out, shared by all study types, while labels count per type. Two tracking
// studies and then a profile get ids 0, 1, 2 and labels ending in 1, 2 and 1.
int16_t g_study_id_counter = 0;
int16_t g_study_label_counter[4] = {0, 0, 0, 0};

// Indexed by study type, so the order must follow the type constants, as must the names in
// get_study_type_short_name. Each entry is used as a format string and must take exactly one int.
constexpr const char *k_study_labels[4] = {
    "Fiber tracking %d", "Diffusion profile %d", "Voxel statistics %d", "Fiber modeling %d"};
// Bytes of label in the serialized form. Labels are copied at this full length in both directions,
// so the label field must be at least this large, and changing the number changes the stored
// layout.
constexpr size_t k_label_bytes = 256;

// The guard in front of each table or panel array indexed by type; a type that passes here may be
// used as an index.
bool valid_type(int32_t type) { return type >= KUB_STUDY_FIBER_TRACKING && type <= KUB_STUDY_FIBER_MODELING; }
bool is_fiber_type(int32_t type) { return type == KUB_STUDY_FIBER_TRACKING || type == KUB_STUDY_FIBER_MODELING; }

// Null while there is no app or no study performer; callers then skip the panel part of their work
// and still change the study itself.
StudyPerformerState *performer() { return app ? app->study_performer : nullptr; }

// Calls f on each study in list order, passing over nodes whose data is still null. The next
// pointer is read after f returns, so f must not remove the node it is called for.
template <class F> void for_each_study(F f) {
  if (!app || !app->study_list)
    return;
  for (KubObjectListNode *n = app->study_list->head; n; n = n->next)
    if (n->data)
      f(static_cast<STUDY_OBJECT *>(n->data));
}

// Starting limits for both fiber types. A limit takes part through its use_ flag, so ADC_max,
// So_max and Angle_max carry a ready value while switched off.
void fiber_limit_defaults(KubDiffusionTensorLimits *l) {
  *l = KubDiffusionTensorLimits{};
  l->use_FA_min = 1;
  l->FA_min = 0.18f;
  l->use_ADC_max = 0;
  l->ADC_max = 0.003f;
  l->use_So_min = 1;
  // A placeholder: add_new_study_object replaces it with a third of the level measured in the
  // volume, when a volume is loaded.
  l->So_min = 0.0f;
  l->use_So_max = 0;
  l->So_max = 900.0f;
  l->use_Angle_max = 0;
  l->Angle_max = 30.0f;
}

// Unlike the fiber defaults, this switches on both ends of the FA, ADC and So ranges and leaves
// the angle limit unset.
void profile_limit_defaults(KubDiffusionTensorLimits *l) {
  *l = KubDiffusionTensorLimits{};
  l->use_FA_min = 1;
  l->FA_min = 0.18f;
  l->use_FA_max = 1;
  l->FA_max = 1.0f;
  l->use_ADC_min = 1;
  l->ADC_min = 0.0f;
  l->use_ADC_max = 1;
  l->ADC_max = 0.003f;
  l->use_So_min = 1;
  l->So_min = 0.0f;
  l->use_So_max = 1;
  l->So_max = 900.0f;
}

// A new selection: its own geometry, optionally a unit box; false when something could not be made.
bool init_selection(RoiSelection *s, int32_t mode, bool with_box) {
  *s = RoiSelection{};
  // The reset above overwrites the pointers without freeing them, so this is for a selection that
  // owns nothing yet. A failed geometry does not stop the box from being tried; the caller gets
  // whatever could be made.
  s->selection_mode = mode;
  bool ok = true;
  s->geometry = new_slice_view_state();
  ok = ok && s->geometry;
  if (with_box) {
    s->box = KUB_NewBox3D(nullptr, nullptr);
    ok = ok && s->box;
  }
  return ok;
}

// Frees what the selection owns and nulls the pointers, so the selection can be filled again
// without pointing at freed memory. The RoiSelection itself belongs to its study and stays.
void release_selection(RoiSelection *s) {
  delete_slice_view_state(s->geometry);
  delete_voxel_mask(s->voxel_mask);
  KUB_DeleteBox3D(s->box);
  s->geometry = nullptr;
  s->voxel_mask = nullptr;
  s->box = nullptr;
}

// Deep copy: afterwards the two selections share no geometry, mask or box, so each can be released
// on its own. Existing geometry and box of the destination are reused, not replaced.
void copy_selection(RoiSelection *dst, const RoiSelection *src) {
  dst->selection_mode = src->selection_mode;
  // The count is clamped here while the ids below are copied as a whole array, so a count out of
  // range cannot make later loops run past it.
  dst->num_ids = std::clamp(src->num_ids, 0, kub_max_listed_ids);
  std::memcpy(dst->ids, src->ids, sizeof dst->ids);
  if (src->geometry) {
    if (dst->geometry)
      copy_slice_view_state(dst->geometry, src->geometry);
    else
      dst->geometry = duplicate_slice_view_state(src->geometry);
  }
  // The copy is made before the old mask is given up. If the source has a mask but copying it
  // fails, the destination keeps its old one; if the source has none, the destination ends up with
  // none.
  VoxelMask *m = copy_voxel_mask(src->voxel_mask);
  if (m || !src->voxel_mask) {
    delete_voxel_mask(dst->voxel_mask);
    dst->voxel_mask = m;
  }
  // A box counts as present only if both its origin and its size exist. selection_size and
  // put_selection use the same test, and they must agree or the written length would differ from
  // the computed one.
  if (src->box && src->box->origin && src->box->size) {
    if (!dst->box)
      dst->box = KUB_NewBox3D(src->box->origin, src->box->size);
    else {
      *dst->box->origin = *src->box->origin;
      *dst->box->size = *src->box->size;
    }
  } else {
    // The source has no usable box, so the destination must lose its own, or the copy would
    // describe a region that the source does not.
    KUB_DeleteBox3D(dst->box);
    dst->box = nullptr;
  }
  // The work values are reset, not copied; apply_selection does the same after a restore.
  dst->work[0] = dst->work[1] = dst->work[2] = 0;
}

// ---- serialized pieces ----

void put_limits(uint8_t *&p, const KubDiffusionTensorLimits &l) {
  // Writes 60 bytes: seven pairs of flag and value at 8 bytes each, then the cosine at 4. The
  // order of these two arrays is the stored order and must match the arrays in get_limits.
  const int32_t flags[7] = {
      l.use_FA_min, l.use_FA_max, l.use_ADC_min, l.use_ADC_max, l.use_So_min, l.use_So_max, l.use_Angle_max};
  const float values[7] = {l.FA_min, l.FA_max, l.ADC_min, l.ADC_max, l.So_min, l.So_max, l.Angle_max};
  for (int i = 0; i < 7; ++i) {
    kub::put_le_i32(p, flags[i]);
    kub::put_le_f32(p + 4, values[i]);
    p += 8;
  }
  kub::put_le_f32(p, l.cos_Angle_max);
  p += 4;
}

// Reads back what put_limits wrote. Nothing is checked here; the caller tests in.failed() before
// it uses the result.
KubDiffusionTensorLimits get_limits(kub::ByteReader &in) {
  KubDiffusionTensorLimits l{};
  int32_t *flags[7] = {
      &l.use_FA_min, &l.use_FA_max, &l.use_ADC_min, &l.use_ADC_max, &l.use_So_min, &l.use_So_max, &l.use_Angle_max};
  float *values[7] = {&l.FA_min, &l.FA_max, &l.ADC_min, &l.ADC_max, &l.So_min, &l.So_max, &l.Angle_max};
  for (int i = 0; i < 7; ++i) {
    *flags[i] = in.i32();
    *values[i] = in.f32();
  }
  l.cos_Angle_max = in.f32();
  return l;
}

// This and put_f32 advance the caller's pointer through the reference, so consecutive calls lay
// fields out back to back. Neither knows where the buffer ends.
void put_i32(uint8_t *&p, int32_t v) {
  kub::put_le_i32(p, v);
  p += 4;
}
void put_f32(uint8_t *&p, float v) {
  kub::put_le_f32(p, v);
  p += 4;
}

size_t selection_size(const RoiSelection &s) {
  // The 16 bytes are four int32 fields: mode, id count, mask flag and box flag. Each listed id
  // adds 2, so three ids without mask or box give 16 + 6 = 22 bytes plus the view.
  size_t n = 16 + 2u * static_cast<size_t>(std::clamp(s.num_ids, 0, kub_max_listed_ids));
  n += get_serialized_size_of_slice_view_state(s.geometry);
  if (s.voxel_mask)
    n += get_serialized_size_of_voxel_mask(s.voxel_mask);
  // Six floats: origin and size, three each.
  if (s.box && s.box->origin && s.box->size)
    n += 24;
  return n;
}

bool put_selection(uint8_t *&p, const RoiSelection &s) {
  const int32_t n = std::clamp(s.num_ids, 0, kub_max_listed_ids);
  put_i32(p, s.selection_mode);
  put_i32(p, n);
  for (int32_t i = 0; i < n; ++i, p += 2)
    kub::put_le16(p, static_cast<uint16_t>(s.ids[i]));
  if (s.geometry) {
    p += serialize_slice_view_state(s.geometry, p);
  } else {
    // The view has no presence flag in the stored form, unlike mask and box, so one must be
    // written even when the selection has no geometry. A fresh view fills the place and is freed
    // at the end of this block.
    std::unique_ptr<SliceViewState, kub::objects::SliceViewStateDeleter> blank(new_slice_view_state());
    if (!blank)
      return false;
    p += serialize_slice_view_state(blank.get(), p);
  }
  put_i32(p, s.voxel_mask ? 1 : 0);
  if (s.voxel_mask)
    p += serialize_voxel_mask(s.voxel_mask, p);
  const bool box = s.box && s.box->origin && s.box->size;
  put_i32(p, box ? 1 : 0);
  if (box) {
    const float v[6] = {
        s.box->origin->x, s.box->origin->y, s.box->origin->z, s.box->size->x, s.box->size->y, s.box->size->z};
    for (float f : v)
      put_f32(p, f);
  }
  return true;
}

// Holds one selection between reading and applying, so that bad input can be turned down while the
// study is still unchanged. The mask is owned here until apply_selection takes it; if parsing
// fails later, it is freed with this struct.
struct ParsedSelection {
  int32_t mode = 0;
  int32_t num_ids = 0;
  int16_t ids[kub_max_listed_ids] = {};
  SerializedView view{};
  VoxelMaskPtr mask;
  bool has_box = false;
  float box[6] = {};
};

// Reads the bytes of put_selection into a ParsedSelection. It returns false on short data, an id
// count out of range, or a view or mask that cannot be read.
bool read_selection(kub::ByteReader &in, ParsedSelection *s) {
  s->mode = in.i32();
  s->num_ids = in.i32();
  if (in.failed()) {
    kub::report(kub::Level::error, "Err: region selection truncated\n");
    return false;
  }
  // This must come before the loop below, which writes into an array of kub_max_listed_ids
  // entries.
  if (s->num_ids < 0 || s->num_ids > kub_max_listed_ids) {
    kub::report(kub::Level::error, "Err: %d listed ROI ids (at most %d)\n", s->num_ids, kub_max_listed_ids);
    return false;
  }
  for (int32_t i = 0; i < s->num_ids; ++i)
    s->ids[i] = in.i16();
  if (in.failed()) {
    kub::report(kub::Level::error, "Err: listed ROI ids truncated\n");
    return false;
  }
  if (!kub::objects::read_serialized_view(in, &s->view))
    return false;
  // The flag is tested for failure before it is used, so that a short buffer is reported as
  // truncated and does not pass for a selection without a mask.
  const int32_t has_mask = in.i32();
  if (in.failed()) {
    kub::report(kub::Level::error, "Err: region selection truncated\n");
    return false;
  }
  if (has_mask) {
    s->mask.reset(read_serialized_voxel_mask(in));
    if (!s->mask)
      return false;
  }
  // Any nonzero flag means a box. The six floats are read without a check in between, since the
  // test below covers the flag and the floats together.
  s->has_box = in.i32() != 0;
  if (s->has_box)
    for (float &f : s->box)
      f = in.f32();
  if (in.failed()) {
    kub::report(kub::Level::error, "Err: region selection truncated\n");
    return false;
  }
  return true;
}

// Applies a parsed selection; false only when a geometry or box cannot be allocated (nothing half-set
// that matters: the caller has already checked every byte).
bool apply_selection(ParsedSelection &p, RoiSelection *s) {
  // Both allocations that can fail come first, so a failure returns before mode, ids, view or mask
  // of this selection have been changed.
  if (!s->geometry) {
    s->geometry = new_slice_view_state();
    if (!s->geometry)
      return false;
  }
  if (p.has_box && !s->box) {
    s->box = KUB_NewBox3D(nullptr, nullptr);
    if (!s->box)
      return false;
  }
  s->selection_mode = p.mode;
  s->num_ids = p.num_ids;
  std::memcpy(s->ids, p.ids, sizeof s->ids);
  kub::objects::apply_serialized_view(p.view, s->geometry);
  // The old mask goes even when the stored selection has none. release() then hands the parsed
  // mask to the selection, so the ParsedSelection no longer frees it.
  delete_voxel_mask(s->voxel_mask);
  s->voxel_mask = p.mask.release();
  if (p.has_box) {
    *s->box->origin = {p.box[0], p.box[1], p.box[2]};
    *s->box->size = {p.box[3], p.box[4], p.box[5]};
  } else {
    // No box was stored, so one left from the defaults is dropped; a new profile or statistics
    // study, for example, starts with a unit box.
    KUB_DeleteBox3D(s->box);
    s->box = nullptr;
  }
  s->work[0] = s->work[1] = s->work[2] = 0;
  return true;
}

// Shared body of the show, hide and invert commands: rule returns the new visibility of one study.
// A study is sent only if its value changed, unless send_all is set. The rules are lambdas without
// captures, which convert to a plain function pointer, so a type has to be passed in through arg.
void set_visibility(int (*rule)(const STUDY_OBJECT *, const STUDY_OBJECT *current, int32_t arg),
                    int32_t arg,
                    bool send_all) {
  // Looked up once, before the walk. It may be null, in which case no study equals it: showing
  // only the selected one then hides all studies, and hiding only the selected one shows them all.
  const STUDY_OBJECT *current = get_current_study_object();
  for_each_study([&](STUDY_OBJECT *s) {
    const int32_t v = rule(s, current, arg);
    const bool changed = v != s->visible;
    s->visible = v;
    if (changed || send_all)
      send_study_objects(s);
  });
  kub_ui_refresh(KubRefresh::study_list);
}

void show_notice(const char *text, int width) {
  kub_beep();
  show_message_box("Important Notice", text, width, 100);
}

} // namespace

// ---- records ----

STUDY_OBJECT *new_study_object(int32_t type) {
  if (!valid_type(type)) {
    kub::report(kub::Level::error, "Err: Invalid study object type\n");
    return nullptr;
  }
  // Owned by a smart pointer until the final release(), so an early return cannot leak the record.
  kub::objects::StudyRecordPtr s(new (std::nothrow) STUDY_OBJECT{});
  if (!s)
    return nullptr;
  s->id = g_study_id_counter;
  g_study_id_counter = static_cast<int16_t>(g_study_id_counter + 1);
  s->type = type;
  // The label number is the count plus one, so the first study of a type ends in 1. The counter
  // rises here and not on adding to the list, so a study that is made and then discarded leaves a
  // gap in the numbers.
  std::snprintf(s->label, sizeof s->label, k_study_labels[type], g_study_label_counter[type] + 1);
  g_study_label_counter[type] = static_cast<int16_t>(g_study_label_counter[type] + 1);
  bool ok = true;
  switch (type) {
  case KUB_STUDY_FIBER_TRACKING: {
    FiberTrackingSettings &ft = s->ft;
    fiber_limit_defaults(&ft.ft_context.limits);
    ft.ft_context.maxNodesPerLine = 160;
    ft.ft_context.pitch = 0.7f;
    ft.ft_context.tracking_scheme = FT_SCHEME_E1;
    ft.seed_density = KUB_SEED_DENSITY_NORMAL;
    ft.display = {KUB_PRIMITIVE_HAIRLINE, KUB_COLORING_ANISOTROPY, {1.0f, 0.0f, 0.0f, 0.0f}};
    // A fiber study starts with a sphere as seed, while target and avoidance exist but are marked
    // as not used. They still get a geometry, so switching their mode later needs no allocation.
    ok &= init_selection(&ft.seed, KUB_SELECTION_SPHERE, false);
    ok &= init_selection(&ft.target, KUB_SELECTION_NOT_USED, false);
    ok &= init_selection(&ft.avoidance, KUB_SELECTION_NOT_USED, false);
    break;
  }
  case KUB_STUDY_FIBER_MODELING: {
    FiberModelingSettings &fm = s->fm;
    fiber_limit_defaults(&fm.fm_context.limits);
    fm.fm_context.maxNodesPerLine = 160;
    fm.fm_context.pitch = 0.7f;
    fm.seed_density = KUB_SEED_DENSITY_NORMAL;
    fm.display = {KUB_PRIMITIVE_HAIRLINE, KUB_COLORING_ANISOTROPY, {1.0f, 0.0f, 0.0f, 0.0f}};
    ok &= init_selection(&fm.seed, KUB_SELECTION_SPHERE, false);
    ok &= init_selection(&fm.target, KUB_SELECTION_NOT_USED, false);
    ok &= init_selection(&fm.avoidance, KUB_SELECTION_NOT_USED, false);
    break;
  }
  case KUB_STUDY_DIFFUSION_PROFILE: {
    DiffusionProfileSettings &dp = s->dp;
    profile_limit_defaults(&dp.dp_context.limits);
    dp.symbol_density = KUB_SYMBOL_DENSITY_NORMAL;
    dp.symbol = KUB_SYMBOL_ELLIPSOID;
    dp.coloring = KUB_PROFILE_COLORING_ANISOTROPY;
    dp.anisotropy_emphasis = 0;
    // A region given as a box needs the box from the start, hence the true here and for voxel
    // statistics below.
    ok &= init_selection(&dp.region, KUB_SELECTION_BOX_VOI, true);
    break;
  }
  // valid_type has already run, so this branch can only be voxel statistics. The same holds for
  // the default branches in the size and serialize functions.
  default: {
    VoxelStatisticsSettings &vs = s->vs;
    vs.coloring = KUB_COLORING_DIRECTIONAL;
    vs.uniform_color[0] = 1.0f;
    vs.uniform_color[1] = 0.5f;
    vs.uniform_color[2] = 0.25f;
    vs.uniform_color[3] = 0.0f;
    ok &= init_selection(&vs.region, KUB_SELECTION_BOX_VOI, true);
    break;
  }
  }
  // Running short of memory is logged, but the study is still returned, possibly without a
  // geometry or box. This is why users of a selection test those pointers first.
  if (!ok)
    kub_console("memory FULL ?\n");
  s->status = KUB_STUDY_NOT_ANALYZED;
  s->visible = 1;
  std::snprintf(s->summary_string, sizeof s->summary_string, "%s", "(not analyzed yet)");
  s->object_group = nullptr;
  // Minus one means that no group id has been assigned; add_new_study_object requests one, and
  // delete_study_object sends no removal while it is still -1.
  s->object_group_id = -1;
  return s.release();
}

// Frees the memory of a study and tells nobody. Use delete_study_object when the study's group
// should also be removed over ipc.
void release_study_object(STUDY_OBJECT *s) {
  if (!s)
    return;
  RoiSelection *sel[3] = {};
  const int32_t n = get_study_selections(s, sel);
  for (int32_t i = 0; i < n; ++i)
    release_selection(sel[i]);
  // Results are freed without looking at the type, so a study must own its results. Sharing one
  // between two studies would free it twice, and copy_study_object accordingly leaves results
  // alone.
  KUBdti_DeleteFibeTrakBuffer(s->ft.result);
  KUBdti_DeleteFibeTrakBuffer(s->fm.result);
  std::free(s->vs.result);
  KUB_DeleteObjectGroup(s->object_group);
  delete s;
}

void delete_study_object(STUDY_OBJECT *s) {
  if (!s)
    return;
  // The local group is freed and nulled here because release_study_object deletes object_group
  // again; without the null it would be handed a freed pointer.
  KUB_DeleteObjectGroup(s->object_group);
  s->object_group = nullptr;
  kub_console("Requesting removal of Object %d\n", s->object_group_id);
  if (s->object_group_id != -1)
    KUBipc_RemoveObjectGroup(s->object_group_id);
  release_study_object(s);
}

// Copies label, settings and selections between two studies of the same type and does nothing if
// the types differ. Id, status, visibility, summary, results and object group stay those of dst,
// so a copy of an analyzed study still counts as not analyzed.
void copy_study_object(STUDY_OBJECT *dst, const STUDY_OBJECT *src) {
  if (!dst || !src || dst == src || dst->type != src->type)
    return;
  kub::objects::set_prefixed_label(dst->label, "copy of ", src->label);
  switch (src->type) {
  case KUB_STUDY_FIBER_TRACKING:
    dst->ft.ft_context = src->ft.ft_context;
    dst->ft.seed_density = src->ft.seed_density;
    dst->ft.display = src->ft.display;
    break;
  case KUB_STUDY_FIBER_MODELING:
    dst->fm.fm_context = src->fm.fm_context;
    dst->fm.seed_density = src->fm.seed_density;
    dst->fm.display = src->fm.display;
    break;
  case KUB_STUDY_DIFFUSION_PROFILE:
    dst->dp.dp_context = src->dp.dp_context;
    dst->dp.symbol_density = src->dp.symbol_density;
    dst->dp.symbol = src->dp.symbol;
    dst->dp.coloring = src->dp.coloring;
    dst->dp.anisotropy_emphasis = src->dp.anisotropy_emphasis;
    break;
  default:
    dst->vs.coloring = src->vs.coloring;
    std::memcpy(dst->vs.uniform_color, src->vs.uniform_color, sizeof dst->vs.uniform_color);
    break;
  }
  RoiSelection *d[3] = {};
  const RoiSelection *s[3] = {};
  // Both calls return the same count because the types were compared at the top, so n is valid for
  // d and s alike.
  const int32_t n = get_study_selections(dst, d);
  get_study_selections(src, s);
  for (int32_t i = 0; i < n; ++i)
    copy_selection(d[i], s[i]);
}

// Reading and setting the counter lets a caller carry the numbering over. The value is the next id
// to be used, not the last one given out.
int16_t get_study_object_id_counter() { return g_study_id_counter; }
void set_study_object_id_counter(int16_t next) { g_study_id_counter = next; }

void reset_study_object_counters() {
  g_study_id_counter = 0;
  for (int16_t &c : g_study_label_counter)
    c = 0;
}

const char *get_study_type_short_name(int32_t type) {
  static const char *const names[4] = {"Ft", "Dp", "Vs", "Fm"};
  return valid_type(type) ? names[type] : "";
}

const char *get_study_status_name(int32_t status) {
  // Statuses other than done and restored, including values that are not known, show as dashes.
  switch (status) {
  case KUB_STUDY_DONE:
    return "done";
  case KUB_STUDY_RESTORED:
    return "++++";
  default:
    return "----";
  }
}

// Fills out with pointers into the study and returns how many there are. The order seed, target,
// avoidance is relied on by the panel views, the parsed selections and the export prefixes.
// Entries past the count are left untouched, so callers start from a zeroed array. The pointers
// last only as long as the study.
int32_t get_study_selections(STUDY_OBJECT *s, RoiSelection *out[3]) {
  if (!s)
    return 0;
  switch (s->type) {
  case KUB_STUDY_FIBER_TRACKING:
    out[0] = &s->ft.seed;
    out[1] = &s->ft.target;
    out[2] = &s->ft.avoidance;
    return 3;
  case KUB_STUDY_FIBER_MODELING:
    out[0] = &s->fm.seed;
    out[1] = &s->fm.target;
    out[2] = &s->fm.avoidance;
    return 3;
  case KUB_STUDY_DIFFUSION_PROFILE:
    out[0] = &s->dp.region;
    return 1;
  case KUB_STUDY_VOXEL_STATISTICS:
    out[0] = &s->vs.region;
    return 1;
  default:
    return 0;
  }
}

int32_t get_study_selections(const STUDY_OBJECT *s, const RoiSelection *out[3]) {
  RoiSelection *tmp[3] = {};
  // The cast is harmless because the other overload only takes addresses and writes nothing to the
  // study; constness comes back when the pointers are stored in out.
  const int32_t n = get_study_selections(const_cast<STUDY_OBJECT *>(s), tmp);
  for (int32_t i = 0; i < n; ++i)
    out[i] = tmp[i];
  return n;
}

// Estimates a typical signal level as the most frequent value of channel 0 in the middle of the
// volume. Returns 0 when there is no volume, no channel or no usable histogram.
int16_t get_so_reference_level(const KubRawVolumeData *volume) {
  if (!volume || volume->matrix_size->c < 1)
    return 0;
  const KubIntSize4D &m = *volume->matrix_size;
  // The box covers the central quarter of each axis. With 256 voxels it starts at 96 and is 64
  // long, so it ends at 160, as far from the end as 96 is from the start.
  KubIntVector3D origin{3 * m.x / 8, 3 * m.y / 8, 3 * m.z / 8};
  KubIntSize3D size{m.x / 4, m.y / 4, m.z / 4};
  // Integer division makes the size 0 on an axis with fewer than 4 voxels, and there is then
  // nothing to count.
  if (size.x <= 0 || size.y <= 0 || size.z <= 0)
    return 0;
  KubIntBox3D box{&origin, &size};
  std::unique_ptr<KubHistogram, kub::HistogramDeleter> h(KUB_GetHistogramOfChannel(volume, 0, &box));
  if (!h || h->num_bins <= 0)
    return 0;
  // Bins are numbered from the lowest value, so the minimum is added back: a minimum of 10 with
  // the peak in bin 190 gives 200.
  return static_cast<int16_t>(h->minimum + h->mode_bin);
}

// Places each selection of a study in the middle of the given volume. It overwrites position,
// scale and sphere, so it suits new studies and not ones whose region should be kept.
void init_study_geometry_for_volume(STUDY_OBJECT *s, const KubRawVolumeData *volume) {
  if (!s || !volume || volume->matrix_size->x <= 0)
    return;
  const int32_t x = volume->matrix_size->x, y = volume->matrix_size->y, z = volume->matrix_size->z;
  RoiSelection *sel[3] = {};
  const int32_t n = get_study_selections(s, sel);
  for (int32_t i = 0; i < n; ++i) {
    SliceViewState *g = sel[i]->geometry;
    if (!g)
      continue;
    g->channel = 0;
    // Scales the volume's width to 512: 256 voxels give 2.0 and 128 give 4.0. The radius below
    // grows with the width instead, being 5.0 at 256 voxels and 2.5 at 128.
    g->scale = 512.0f / static_cast<float>(x);
    set_grey_window(g, volume);
    g->radius = 5.0f * static_cast<float>(x) / 256.0f;
    // The view shows the sphere at its centre: a new region starts where the renderer's cursor
    // starts, in the middle of the volume, as a new ROI does.
    g->center = {static_cast<float>(x / 2), static_cast<float>(y / 2), static_cast<float>(z / 2)};
    g->sphere_center = g->center;
    g->sphere_axis_u = {-1.0f, 0.0f, 0.0f};
    g->sphere_axis_v = {0.0f, 1.0f, 0.0f};
    g->sphere_radius_ratio = 0.4f;
    // Has to come last, after the fields above have been set, since it works on the finished
    // state.
    update_slice_view_state(g);
  }
}

// ---- the list ----

STUDY_OBJECT *find_study_object_by_id(int16_t id) {
  STUDY_OBJECT *found = nullptr;
  for_each_study([&](STUDY_OBJECT *s) {
    if (!found && s->id == id)
      found = s;
  });
  return found;
}

// Looks the id up on each call, so a study that has been deleted yields null and not a stale
// pointer.
STUDY_OBJECT *get_current_study_object() { return app ? find_study_object_by_id(app->current_study_id) : nullptr; }

STUDY_OBJECT *get_study_object_at_row(int32_t row) {
  return kub::objects::list_item_at_row<STUDY_OBJECT>(app ? app->study_list : nullptr, row);
}

int32_t get_study_object_row(int16_t id) {
  return kub::objects::list_row_of_id<STUDY_OBJECT>(app ? app->study_list : nullptr, id);
}

// Passes delete_study_object as the deleter, so the group is removed over ipc too.
// app->current_study_id is not touched; the caller has to choose a new current study, as
// study_menu_delete does.
int32_t remove_study_object_by_id(int16_t id) {
  return kub::objects::list_remove_id<STUDY_OBJECT>(app ? app->study_list : nullptr, id, delete_study_object);
}

// Makes a study, adds it to the list and makes it current. Returns null if there is no list, the
// type is invalid or memory runs out.
STUDY_OBJECT *add_new_study_object(int32_t type) {
  if (!app || !app->study_list)
    return nullptr;
  // Must run while the previous study is still current; once the id changes below, edits in its
  // panel views would have no study to go to.
  store_panel_state_to_study_object();
  kub::objects::StudyObjectPtr made{new_study_object(type)};
  if (!made) {
    kub::report(kub::Level::error, "Err: new_study_object\n");
    return nullptr;
  }
  // Requested before the node is added. If the node cannot be made, the smart pointer still owns
  // the study and disposes of it.
  made->object_group_id = request_object_group_id();
  KubObjectListNode *node = KUB_NewNodeAddedToList(app->study_list);
  if (!node) {
    kub::report(kub::Level::error, "Err: KUB_NewNodeAddedToList\n");
    return nullptr;
  }
  STUDY_OBJECT *s = made.release(); // the list's from here on
  node->data = s;
  init_study_geometry_for_volume(s, app->volume);
  if (is_fiber_type(type) && app->volume) {
    // The division is done on integers before the conversion, so a level of 200 gives 66.0. It
    // stands as the lower So limit in place of the default 0.
    const float so_min = static_cast<float>(get_so_reference_level(app->volume) / 3);
    (type == KUB_STUDY_FIBER_TRACKING ? s->ft.ft_context.limits : s->fm.fm_context.limits).So_min = so_min;
  }
  RoiSelection *sel[3] = {};
  const int32_t n = get_study_selections(s, sel);
  for (int32_t i = 0; i < n; ++i)
    attach_slice_view_state_to_volume(sel[i]->geometry, app->volume);
  app->current_study_id = s->id;
  if (StudyPerformerState *p = performer()) {
    StudyPanelState &panel = p->panels[type];
    // Sync is switched on for a new study, and the load below leaves it on because the status is
    // still not analyzed.
    for (int32_t i = 0; i < panel.num_views; ++i)
      panel.view_sync[i] = 1;
    panel.region_page = 0;
  }
  load_study_object_into_panel(s);
  kub_ui_refresh(KubRefresh::study_list);
  return s;
}

// ---- the panels ----

void store_panel_state_to_study_object() {
  StudyPerformerState *p = performer();
  if (!p || p->rebuilding)
    return;
  STUDY_OBJECT *s = get_current_study_object();
  if (!s || !valid_type(s->type))
    return;
  StudyPanelState &panel = p->panels[s->type];
  RoiSelection *sel[3] = {};
  const int32_t n = std::min(get_study_selections(s, sel), panel.num_views);
  for (int32_t i = 0; i < n; ++i) {
    if (!panel.views[i])
      continue;
    if (sel[i]->geometry)
      copy_slice_view_state(sel[i]->geometry, panel.views[i]);
    else
      sel[i]->geometry = duplicate_slice_view_state(panel.views[i]);
  }
}

// The reverse of store_panel_state_to_study_object: geometry and summary go from the study to its
// panel. It does not change the current id, so callers set that first; otherwise a later store
// would write these views into another study.
void load_study_object_into_panel(STUDY_OBJECT *s) {
  StudyPerformerState *p = performer();
  if (!p || !s || !valid_type(s->type))
    return;
  StudyPanelState &panel = p->panels[s->type];
  RoiSelection *sel[3] = {};
  const int32_t n = std::min(get_study_selections(s, sel), panel.num_views);
  for (int32_t i = 0; i < n; ++i)
    if (panel.views[i] && sel[i]->geometry)
      copy_slice_view_state(panel.views[i], sel[i]->geometry);
  std::snprintf(panel.summary_text, sizeof panel.summary_text, "%s", s->summary_string);
  // A study that has been analyzed or restored has a region that matters, so its views stop
  // following along.
  if (s->status != KUB_STUDY_NOT_ANALYZED)
    for (int32_t i = 0; i < panel.num_views; ++i)
      panel.view_sync[i] = 0;
  p->shown_type = s->type;
  kub_ui_refresh(KubRefresh::study_panel);
}

void select_study_object(STUDY_OBJECT *s) {
  if (!app || !s)
    return;
  // The order is store, switch, load. Loading first would overwrite edits not yet stored, and
  // switching first would store them into the newly chosen study.
  store_panel_state_to_study_object();
  app->current_study_id = s->id;
  load_study_object_into_panel(s);
  if (app->auto_update_roi_objects)
    refresh_roi_objects();
}

// ---- serialized form ----

size_t serialized_size_of_study_object(const STUDY_OBJECT *s) {
  if (!s || !valid_type(s->type))
    return 0;
  // The leading type field.
  size_t n = 4;
  switch (s->type) {
  case KUB_STUDY_FIBER_TRACKING:
    // 100 is 60 for the limits, 16 for node count, pitch, scheme and density, and 24 for the
    // display settings. Fiber modeling stores no scheme, hence 96.
    n += 100 + selection_size(s->ft.seed) + selection_size(s->ft.target) + selection_size(s->ft.avoidance);
    break;
  case KUB_STUDY_FIBER_MODELING:
    n += 96 + selection_size(s->fm.seed) + selection_size(s->fm.target) + selection_size(s->fm.avoidance);
    break;
  case KUB_STUDY_DIFFUSION_PROFILE:
    // 60 for the limits and 16 for four int32 settings. Voxel statistics below needs 20: the
    // coloring and four floats of color.
    n += 76 + selection_size(s->dp.region);
    break;
  default:
    n += 20 + selection_size(s->vs.region);
    break;
  }
  // The 8 bytes are status and visibility.
  return n + 8 + k_label_bytes + kub_summary_string_size;
}

// Same value as serialized_size_of_study_object, with a console line added.
size_t get_serialized_size_of_study_object(const STUDY_OBJECT *s) {
  if (!s || !valid_type(s->type))
    return 0;
  const size_t n = serialized_size_of_study_object(s);
  kub_console("STUDY_OBJECT: size = %ld bytes\n", static_cast<long>(n));
  return n;
}

// Writes type, settings with their selections, status, visibility, label and summary, and returns
// the number of bytes. Id, object group and results are not stored. Returns 0 on bad arguments or
// if a selection could not be written.
size_t serialize_study_object(const STUDY_OBJECT *s, void *buffer) {
  if (!s || !buffer || !valid_type(s->type))
    return 0;
  uint8_t *const start = static_cast<uint8_t *>(buffer);
  uint8_t *p = start;
  put_i32(p, s->type);
  bool ok = true;
  const auto put_display = [&](const FiberDisplaySettings &d) {
    put_i32(p, d.primitive_type);
    put_i32(p, d.coloring);
    for (float f : d.uniform_color)
      put_f32(p, f);
  };
  switch (s->type) {
  case KUB_STUDY_FIBER_TRACKING: {
    const FiberTrackingSettings &ft = s->ft;
    put_limits(p, ft.ft_context.limits);
    put_i32(p, ft.ft_context.maxNodesPerLine);
    put_f32(p, ft.ft_context.pitch);
    put_i32(p, ft.ft_context.tracking_scheme);
    put_i32(p, ft.seed_density);
    ok &= put_selection(p, ft.seed);
    // The display settings sit between seed and target, and the reader follows the same order;
    // moving them would break data already stored.
    put_display(ft.display);
    ok &= put_selection(p, ft.target);
    ok &= put_selection(p, ft.avoidance);
    break;
  }
  case KUB_STUDY_FIBER_MODELING: {
    const FiberModelingSettings &fm = s->fm;
    put_limits(p, fm.fm_context.limits);
    put_i32(p, fm.fm_context.maxNodesPerLine);
    put_f32(p, fm.fm_context.pitch);
    put_i32(p, fm.seed_density);
    ok &= put_selection(p, fm.seed);
    put_display(fm.display);
    ok &= put_selection(p, fm.target);
    ok &= put_selection(p, fm.avoidance);
    break;
  }
  case KUB_STUDY_DIFFUSION_PROFILE: {
    const DiffusionProfileSettings &dp = s->dp;
    put_limits(p, dp.dp_context.limits);
    put_i32(p, dp.symbol_density);
    put_i32(p, dp.symbol);
    put_i32(p, dp.coloring);
    put_i32(p, dp.anisotropy_emphasis);
    ok &= put_selection(p, dp.region);
    break;
  }
  default: {
    const VoxelStatisticsSettings &vs = s->vs;
    put_i32(p, vs.coloring);
    for (float f : vs.uniform_color)
      put_f32(p, f);
    ok &= put_selection(p, vs.region);
    break;
  }
  }
  if (!ok)
    return 0;
  put_i32(p, s->status);
  put_i32(p, s->visible);
  // The whole field is written, including whatever follows the terminator, which keeps the offsets
  // fixed.
  std::memcpy(p, s->label, k_label_bytes);
  p += k_label_bytes;
  std::memcpy(p, s->summary_string, kub_summary_string_size);
  p += kub_summary_string_size;
  return static_cast<size_t>(p - start);
}

// Fills an existing study from stored bytes and returns 0, or -1 after logging. The study must
// already have the stored type, which a caller can learn from the first four bytes. It keeps its
// own id and object group.
int32_t get_study_object_from_serialized_data(STUDY_OBJECT *s, const void *buffer, size_t length) {
  if (!s || !buffer) {
    kub::report(kub::Level::error, "Err: no study object data\n");
    return -1;
  }
  kub::ByteReader in(buffer, length);
  const int32_t type = in.i32();
  if (in.failed()) {
    kub::report(kub::Level::error, "Err: study object data truncated (%zu bytes)\n", length);
    return -1;
  }
  if (!valid_type(type)) {
    kub::report(kub::Level::error, "Err: Invalid study object type\n");
    return -1;
  }
  if (type != s->type) {
    kub::report(kub::Level::error, "Err: stored study type %d into a study of type %d\n", type, s->type);
    return -1;
  }
  // Everything is parsed and checked before the record is touched.
  KubDiffusionTensorLimits limits{};
  int32_t max_nodes = 0, scheme = 0, density = 0, w[4] = {};
  float pitch = 0.0f, color[4] = {};
  FiberDisplaySettings display{};
  ParsedSelection sel[3];
  int32_t nsel = 1;
  const auto get_display = [&] {
    display.primitive_type = in.i32();
    display.coloring = in.i32();
    for (float &f : display.uniform_color)
      f = in.f32();
  };
  const auto truncated = [&] {
    kub::report(kub::Level::error, "Err: study object data truncated (%zu bytes)\n", length);
    return false;
  };
  // A selection read only once the fields before it were all there.
  const auto selection = [&](ParsedSelection *out) { return in.failed() ? truncated() : read_selection(in, out); };
  // Turns false at the first selection that cannot be read. The && chain then skips the remaining
  // ones, so one error is logged and not a series of them.
  bool ok = true;
  switch (type) {
  case KUB_STUDY_FIBER_TRACKING:
  case KUB_STUDY_FIBER_MODELING:
    limits = get_limits(in);
    max_nodes = in.i32();
    pitch = in.f32();
    // The single field by which the two fiber layouts differ.
    if (type == KUB_STUDY_FIBER_TRACKING)
      scheme = in.i32();
    density = in.i32();
    ok = selection(&sel[0]);
    if (ok)
      get_display();
    ok = ok && selection(&sel[1]) && selection(&sel[2]);
    nsel = 3;
    break;
  case KUB_STUDY_DIFFUSION_PROFILE:
    limits = get_limits(in);
    for (int32_t &v : w)
      v = in.i32();
    ok = selection(&sel[0]);
    break;
  default:
    w[0] = in.i32();
    for (float &f : color)
      f = in.f32();
    ok = selection(&sel[0]);
    break;
  }
  if (!ok)
    return -1;
  const int32_t status = in.i32();
  const int32_t visible = in.i32();
  // These pointers may be used only after the failed() test below, since the data may end before
  // either block.
  const uint8_t *label = in.take(k_label_bytes);
  const uint8_t *summary = in.take(kub_summary_string_size);
  if (in.failed()) {
    truncated();
    return -1;
  }
  // Input errors are behind us; from here on only an allocation can fail. The types match, so the
  // study has at least nsel selections and each dst entry used is set.
  RoiSelection *dst[3] = {};
  get_study_selections(s, dst);
  for (int32_t i = 0; i < nsel; ++i)
    if (!apply_selection(sel[i], dst[i])) {
      kub_console("memory FULL ?\n");
      return -1;
    }
  switch (type) {
  case KUB_STUDY_FIBER_TRACKING:
    s->ft.ft_context.limits = limits;
    s->ft.ft_context.maxNodesPerLine = max_nodes;
    s->ft.ft_context.pitch = pitch;
    s->ft.ft_context.tracking_scheme = scheme;
    s->ft.seed_density = density;
    s->ft.display = display;
    break;
  case KUB_STUDY_FIBER_MODELING:
    s->fm.fm_context.limits = limits;
    s->fm.fm_context.maxNodesPerLine = max_nodes;
    s->fm.fm_context.pitch = pitch;
    s->fm.seed_density = density;
    s->fm.display = display;
    break;
  case KUB_STUDY_DIFFUSION_PROFILE:
    s->dp.dp_context.limits = limits;
    s->dp.symbol_density = w[0];
    s->dp.symbol = w[1];
    s->dp.coloring = w[2];
    s->dp.anisotropy_emphasis = w[3];
    break;
  default:
    s->vs.coloring = w[0];
    std::memcpy(s->vs.uniform_color, color, sizeof color);
    break;
  }
  s->status = status;
  s->visible = visible;
  std::memcpy(s->label, label, k_label_bytes);
  // The stored bytes need not contain a terminator, so the last byte is forced to zero here and
  // for the summary.
  s->label[k_label_bytes - 1] = '\0';
  std::memcpy(s->summary_string, summary, kub_summary_string_size);
  s->summary_string[kub_summary_string_size - 1] = '\0';
  return 0;
}

// ---- /Study menu ----

void study_menu_new(int32_t type) { add_new_study_object(type); }

// Adds a new study of the same type and copies the current one into it. The new study has already
// used up a label number: duplicating "Fiber tracking 1" gives "copy of Fiber tracking 1", and the
// next new one is number 3.
void study_menu_duplicate() {
  STUDY_OBJECT *old = get_current_study_object();
  if (!old)
    return;
  const int16_t old_id = old->id;
  STUDY_OBJECT *copy = add_new_study_object(old->type);
  if (!copy)
    return;
  // Adding a study also stored the panel views into the old one, so the copy made below includes
  // edits not stored before.
  old = find_study_object_by_id(old_id);
  if (StudyPerformerState *p = performer()) {
    StudyPanelState &panel = p->panels[copy->type];
    // Adding switched sync on for a fresh region. It goes off again because the copied region must
    // stay where it is.
    for (int32_t i = 0; i < panel.num_views; ++i)
      panel.view_sync[i] = 0;
  }
  copy_study_object(copy, old);
  load_study_object_into_panel(copy);
  kub_ui_refresh(KubRefresh::study_list);
}

void study_menu_delete() {
  if (!app || !app->study_list || app->study_list->count == 0)
    return;
  STUDY_OBJECT *s = get_current_study_object();
  if (!s)
    return;
  // The row has to be read before the removal, while the study is still in the list.
  const int32_t row = get_study_object_row(s->id);
  remove_study_object_by_id(s->id);
  if (app->study_list->count == 0) {
    app->current_study_id = -1;
    if (StudyPerformerState *p = performer())
      p->shown_type = -1;
    kub_ui_refresh(KubRefresh::page_study);
  } else {
    // Picks the study that moved into the freed row, or the last one: deleting row 2 of three
    // selects min(2, 1) = 1. The current id still names the removed study, so the store inside
    // select_study_object finds nothing and the old views are not written into the neighbour.
    select_study_object(get_study_object_at_row(std::min(row, app->study_list->count - 1)));
  }
  kub_ui_refresh(KubRefresh::study_list);
}

// Makes each study current in turn and calls analyze, which is given no study and so has to work
// on the current one. With skip_done set, finished studies are passed over, but restored ones are
// analyzed again.
void analyze_all_studies(int32_t skip_done, void (*analyze)(int32_t dump)) {
  if (!app || !app->study_list || !analyze)
    return;
  const int16_t saved = app->current_study_id;
  // Ids are collected first and looked up again in the loop, so analyze may change the list
  // without upsetting the walk; a study that has gone is skipped.
  std::vector<int16_t> ids;
  for_each_study([&](STUDY_OBJECT *s) { ids.push_back(s->id); });
  for (int16_t id : ids) {
    STUDY_OBJECT *s = find_study_object_by_id(id);
    if (!s || (skip_done && s->status == KUB_STUDY_DONE))
      continue;
    select_study_object(s);
    analyze(0);
  }
  // Goes back to the study that was current at the start, including its panel. If it no longer
  // exists, only the id is put back.
  if (STUDY_OBJECT *s = find_study_object_by_id(saved))
    select_study_object(s);
  else
    app->current_study_id = saved;
}

void study_menu_show_all() {
  set_visibility([](const STUDY_OBJECT *, const STUDY_OBJECT *, int32_t) { return 1; }, 0, false);
}
void study_menu_show_only_type(int32_t type) {
  set_visibility(
      [](const STUDY_OBJECT *s, const STUDY_OBJECT *, int32_t t) { return s->type == t ? 1 : 0; }, type, false);
}
void study_menu_show_only_selected() {
  set_visibility([](const STUDY_OBJECT *s, const STUDY_OBJECT *c, int32_t) { return s == c ? 1 : 0; }, 0, false);
}
void study_menu_hide_all() {
  set_visibility([](const STUDY_OBJECT *, const STUDY_OBJECT *, int32_t) { return 0; }, 0, false);
}
void study_menu_hide_only_type(int32_t type) {
  set_visibility(
      [](const STUDY_OBJECT *s, const STUDY_OBJECT *, int32_t t) { return s->type == t ? 0 : 1; }, type, false);
}
void study_menu_hide_only_selected() {
  set_visibility([](const STUDY_OBJECT *s, const STUDY_OBJECT *c, int32_t) { return s == c ? 0 : 1; }, 0, false);
}
// Inverting maps 1 to 0 and 0 to 1. It is the one command that sends all studies, changed or not.
void study_menu_invert_visibility() {
  set_visibility([](const STUDY_OBJECT *s, const STUDY_OBJECT *, int32_t) { return 1 - s->visible; }, 0, true);
}

void set_current_study_visible(int32_t visible) {
  STUDY_OBJECT *s = get_current_study_object();
  if (!s)
    return;
  s->visible = visible ? 1 : 0;
  send_study_objects(s);
  kub_ui_refresh(KubRefresh::study_list);
}

void set_current_study_label(const char *label) {
  STUDY_OBJECT *s = get_current_study_object();
  if (!s || !label)
    return;
  kub::objects::set_prefixed_label(s->label, "", label);
  kub_ui_refresh(KubRefresh::study_list);
}

// Both summary string commands work on the fiber tracking panel's summary view, whatever the
// current study's type.
void study_menu_record_summary() {
  STUDY_OBJECT *s = get_current_study_object();
  StudyPerformerState *p = performer();
  if (!s || !p)
    return;
  const char *text = p->panels[KUB_STUDY_FIBER_TRACKING].summary_text;
  // The length is capped one below the field size, which leaves room for the terminator written
  // after the copy.
  const size_t n = strnlen(text, kub_summary_string_size - 1);
  std::memcpy(s->summary_string, text, n);
  s->summary_string[n] = '\0';
}

void study_menu_restore_summary() {
  STUDY_OBJECT *s = get_current_study_object();
  StudyPerformerState *p = performer();
  if (!s || !p)
    return;
  std::snprintf(p->panels[KUB_STUDY_FIBER_TRACKING].summary_text, kub_summary_string_size, "%s", s->summary_string);
  kub_ui_refresh(KubRefresh::study_panel);
}

// Runs the command whose path matches exactly, including case. Returns 0 if the path was found,
// even if the command then had nothing to do, and -1 for an unknown or null path.
int32_t run_study_menu_command(const char *path) {
  if (!path)
    return -1;
  struct Entry {
    const char *path;
    void (*run)();
  };
  // Lambdas without captures convert to plain function pointers, so commands that need an argument
  // fit in the same table as those without.
  static const Entry entries[] = {
      {"/Study/New/Fiber tracking", [] { study_menu_new(KUB_STUDY_FIBER_TRACKING); }},
      {"/Study/New/Diffusion profile", [] { study_menu_new(KUB_STUDY_DIFFUSION_PROFILE); }},
      {"/Study/New/Voxel statistics", [] { study_menu_new(KUB_STUDY_VOXEL_STATISTICS); }},
      {"/Study/Duplicate", study_menu_duplicate},
      {"/Study/Delete", study_menu_delete},
      {"/Study/Special/Analyze and dump result", [] { analyze_current_study(1); }},
      {"/Study/Special/Analyze all studies", [] { analyze_all_studies(0, analyze_current_study); }},
      {"/Study/Special/Analyze all studies but done", [] { analyze_all_studies(1, analyze_current_study); }},
      {"/Study/Visibility/Show/All", study_menu_show_all},
      {"/Study/Visibility/Show/Only/Fiber tracking", [] { study_menu_show_only_type(KUB_STUDY_FIBER_TRACKING); }},
      {"/Study/Visibility/Show/Only/Diffusion profile", [] { study_menu_show_only_type(KUB_STUDY_DIFFUSION_PROFILE); }},
      {"/Study/Visibility/Show/Only/Voxel statistics", [] { study_menu_show_only_type(KUB_STUDY_VOXEL_STATISTICS); }},
      {"/Study/Visibility/Show/Only/Selected", study_menu_show_only_selected},
      {"/Study/Visibility/Hide/All", study_menu_hide_all},
      {"/Study/Visibility/Hide/Only/Fiber tracking", [] { study_menu_hide_only_type(KUB_STUDY_FIBER_TRACKING); }},
      {"/Study/Visibility/Hide/Only/Diffusion profile", [] { study_menu_hide_only_type(KUB_STUDY_DIFFUSION_PROFILE); }},
      {"/Study/Visibility/Hide/Only/Voxel statistics", [] { study_menu_hide_only_type(KUB_STUDY_VOXEL_STATISTICS); }},
      {"/Study/Visibility/Hide/Only/Selected", study_menu_hide_only_selected},
      {"/Study/Visibility/Invert", study_menu_invert_visibility},
      {"/Study/Preset labels/L. Pyramidal Tract", [] { set_current_study_label("L. Pyramidal Tract"); }},
      {"/Study/Preset labels/R. Pyramidal Tract", [] { set_current_study_label("R. Pyramidal Tract"); }},
      {"/Study/Preset labels/Corpse Callosum", [] { set_current_study_label("Corpse Callosum"); }},
      {"/Study/Summary string/Record current", study_menu_record_summary},
      {"/Study/Summary string/Restore", study_menu_restore_summary},
  };
  for (const Entry &e : entries)
    if (std::strcmp(e.path, path) == 0) {
      e.run();
      return 0;
    }
  return -1;
}

// Makes a new ROI from the region page shown in the study panel and opens it in the ROI editor. It
// works only while the study page is showing; other cases end in a notice and change nothing.
void export_study_region_to_roi() {
  STUDY_OBJECT *s = get_current_study_object();
  StudyPerformerState *p = performer();
  if (!s || !p || !app || app->page_mode != KUB_PAGE_STUDY_PERFORMER || !valid_type(s->type)) {
    show_notice("No ROI palette frame is exposed.", 240);
    return;
  }
  const int32_t page = p->panels[s->type].region_page;
  RoiSelection *sel[3] = {};
  const int32_t n = get_study_selections(s, sel);
  static const char *const fiber_prefixes[3] = {"Imported seed of ", "Imported target of ", "Imported avoidance of "};
  // The page number comes from the panel and the count from the study type, so page 2 is valid for
  // a fiber study and refused for the one region of the other types.
  if (page < 0 || page >= n) {
    show_notice("No ROI palette frame is exposed.", 240);
    return;
  }
  const char *prefix = n == 3 ? fiber_prefixes[page] : "Imported ROI of ";
  RoiSelection *chosen = sel[page];
  // Stays -1 for modes without a matching ROI type, such as a box or a list of ids. Both freehand
  // modes map to the freehand type.
  int32_t roi_type = -1;
  if (chosen->selection_mode == KUB_SELECTION_SPHERE)
    roi_type = KUB_ROI_SPHERICAL;
  else if (chosen->selection_mode == KUB_SELECTION_FREEHAND ||
           chosen->selection_mode == KUB_SELECTION_FREEHAND_SPHERICAL)
    roi_type = KUB_ROI_FREEHAND;
  if (roi_type < 0) {
    show_notice("This type of ROI palette is not exportable.", 260);
    return;
  }
  const int16_t study_id = s->id;
  ROI_OBJECT *roi = add_new_roi_object(roi_type);
  if (!roi)
    return;
  if (app->roi_editor)
    app->roi_editor->view_sync[roi_type] = 0;
  s = find_study_object_by_id(study_id);
  kub::objects::set_prefixed_label(roi->label, prefix, s->label);
  // Stores first, so that the geometry copied next includes what the user has just changed in the
  // view.
  store_panel_state_to_study_object();
  if (chosen->geometry)
    copy_slice_view_state(roi->geometry, chosen->geometry);
  load_roi_object_into_editor(roi);
  kub_ui_refresh(KubRefresh::roi_list);
  // The page is switched after the editor has been loaded, so it opens with the new ROI already in
  // place.
  app->page_mode = KUB_PAGE_ROI_EDITOR;
  kub_ui_refresh(KubRefresh::page_roi);
  refresh_roi_objects();
}

// ---- across both lists ----

void lock_rois_listed_by_study(const STUDY_OBJECT *study) {
  const RoiSelection *sel[3] = {};
  const int32_t n = get_study_selections(study, sel);
  for (int32_t i = 0; i < n; ++i) {
    if (sel[i]->selection_mode != KUB_SELECTION_LISTED)
      continue;
    const int32_t k = std::clamp(sel[i]->num_ids, 0, kub_max_listed_ids);
    for (int32_t j = 0; j < k; ++j)
      if (ROI_OBJECT *r = find_roi_object_by_id(sel[i]->ids[j]))
        r->lock = 1;
  }
  kub_ui_refresh(KubRefresh::roi_list);
}

// Each study added becomes the current one, so voxel statistics is left selected at the end. A ROI
// type that cannot be made is skipped and the others still follow.
void create_default_objects() {
  add_new_study_object(KUB_STUDY_FIBER_TRACKING);
  add_new_study_object(KUB_STUDY_DIFFUSION_PROFILE);
  add_new_study_object(KUB_STUDY_VOXEL_STATISTICS);
  for (int32_t t = KUB_ROI_SPHERICAL; t <= KUB_ROI_VOXELGROUP; ++t) {
    if (!add_new_roi_object(t))
      continue;
    if (app->roi_editor)
      app->roi_editor->view_sync[t] = 1;
    kub_ui_refresh(KubRefresh::editor_sync_on);
  }
}

// Empties both lists and starts the numbering over, so the next study again gets id 0 and a label
// ending in 1.
void clean_up_objects() {
  if (app && app->study_list)
    while (app->study_list->head) {
      KubObjectListNode *n = app->study_list->head;
      // The object is held until the end of the loop body, so it goes only after its node has left
      // the list. The loop ends because each pass takes off the head.
      kub::objects::StudyObjectPtr gone{static_cast<STUDY_OBJECT *>(n->data)};
      KUB_RemoveNodeFromList(n, app->study_list);
    }
  if (app && app->roi_list)
    while (app->roi_list->head) {
      KubObjectListNode *n = app->roi_list->head;
      kub::objects::RoiObjectPtr gone{static_cast<ROI_OBJECT *>(n->data)};
      KUB_RemoveNodeFromList(n, app->roi_list);
    }
  if (app) {
    // Ids start again at 0, so an old current id left in place could match an unrelated new
    // object.
    app->current_study_id = -1;
    app->current_roi_id = -1;
  }
  reset_study_object_counters();
  reset_roi_object_counters();
  kub_console("Clean-up old objects OK\n");
}
