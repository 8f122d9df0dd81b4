/*
 * Runs the analysis of a study and turns its outcome into line marks, graphics, summary text and
 * dump files. analyze_current_study stores the panel state, then perform_current_study times the
 * run and dispatches on the study type to a function that calls run_study and refreshes the panel.
 * run_study itself opens no dialog and makes the given study current, because the marking code
 * finds its regions through the current study. Runs share app->seed_points and the mark globals,
 * and each panel has one location volume, so one run has to end before the next begins.
 */
#include "objects/study_analysis.h"

#include "base/atomic_file.h"

#include "dti/dti_data.h"
#include "dti/fiber_modeling.h"
#include "dti/statistics.h"
#include "dti/tensor.h"
#include "link/ipc.h"
#include "link/object_group.h"
#include "objects/app_context.h"
#include "objects/panel_state.h"
#include "objects/region_distance.h"
#include "objects/region_geometry.h"
#include "objects/renderer_objects.h"
#include "objects/result_graphics.h"
#include "objects/roi_object.h"
#include "base/console.h"
#include "base/ui_hooks.h"
#include "volume/volume_ops.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int32_t k_engine_threads = 4; // tracking and modeling workers of an analysis
// Buffers handed to get_tensor_readout_text must have this size, since that function receives no
// capacity.
constexpr size_t k_readout_size = 160;

// ---- region tests handed to the marking workers (read-only while they run) ----

const SliceViewState* g_mark_geometry = nullptr;
// The check callbacks take only points, so the region under test reaches them through these two
// globals. They are set just before a marking call and cleared after it, which allows one marking
// call at a time.
const VoxelMask* g_mark_mask = nullptr;

int32_t check_sphere(KubVector3D* p, KubVector3D*) { return is_point_in_spherical_roi(g_mark_geometry, p) ? 1 : 0; }
// Tests the segment between two nodes rather than the node alone, because a line can pass through
// a flat outline without a node lying on it.
int32_t check_freehand(KubVector3D* p, KubVector3D* prev) {
  return does_segment_cross_freehand_roi(g_mark_geometry, prev, p) ? 1 : 0;
}
int32_t check_voxels(KubVector3D* p, KubVector3D*) { return is_voxel_in_voxel_mask(g_mark_mask, p) ? 1 : 0; }

// Falls back to one worker when no positive thread count is configured.
int32_t marking_threads() { return app && app->max_num_threads > 0 ? app->max_num_threads : 1; }

// Null geometry marks nothing, but mark_by_selection still counts the region's bit.
void mark_with_geometry(
    KubFibeTrakBuffer* r, int32_t id, int32_t bit, const SliceViewState* g, KubTrakLineCheckFunc f) {
  if (!g)
    return;
  g_mark_geometry = g;
  KUBdti_TrakLineNodeMarking(r, id, bit, marking_threads(), f);
  g_mark_geometry = nullptr;
}

// Marks mark id `id` by one selection; bit_per_region gives each listed ROI its own bit.
int32_t mark_by_selection(KubFibeTrakBuffer* r, int32_t id, const RoiSelection* sel, bool bit_per_region) {
  // Returns the number of regions that were given a place, which select_visible_pairs turns into
  // the set of required bits. A mode without a case here returns 0 and marks nothing.
  switch (sel->selection_mode) {
  case KUB_SELECTION_SPHERE:
    mark_with_geometry(r, id, 0, sel->geometry, check_sphere);
    return 1;
  case KUB_SELECTION_FREEHAND:
  case KUB_SELECTION_FREEHAND_SPHERICAL:
    mark_with_geometry(r, id, 0, sel->geometry, check_freehand);
    return 1;
  case KUB_SELECTION_LISTED: {
    int32_t b = 0;
    for (int32_t i = 0; i < std::clamp(sel->num_ids, 0, kub_max_listed_ids); ++i) {
      // An id that no longer resolves takes no bit, so the bits stay contiguous: with ids 5, 9, 7
      // and no ROI 9, ROI 5 gets bit 0, ROI 7 gets bit 1 and the result is 2.
      const ROI_OBJECT* roi = find_roi_object_by_id(sel->ids[i]);
      if (!roi)
        continue;
      // Targets need a bit each so that a line can be required to meet every one of them.
      // Avoidance regions share bit 0, because meeting one is enough to reject a line.
      const int32_t bit = bit_per_region ? b : 0;
      if (roi->type == KUB_ROI_SPHERICAL) {
        mark_with_geometry(r, id, bit, roi->geometry, check_sphere);
      } else if (roi->type == KUB_ROI_FREEHAND) {
        mark_with_geometry(r, id, bit, roi->geometry, check_freehand);
      } else if (roi->type == KUB_ROI_VOXELGROUP && roi->voxel_mask) {
        g_mark_mask = roi->voxel_mask;
        KUBdti_TrakLineNodeMarking(r, id, bit, marking_threads(), check_voxels);
        g_mark_mask = nullptr;
      }
      // Counted even when the ROI had nothing to mark with, such as a voxel group without a mask.
      ++b;
    }
    return b;
  }
  default:
    return 0;
  }
}

// Target and avoidance selections of the current tracking or modeling study.
bool fiber_selections(const RoiSelection** target, const RoiSelection** avoidance) {
  // Reads the current study, not one passed in, so current_study_id must be set before marking.
  // The pointers returned refer into that study, and both are left untouched when the result is
  // false.
  const STUDY_OBJECT* s = get_current_study_object();
  if (!s)
    return false;
  if (s->type == KUB_STUDY_FIBER_TRACKING) {
    *target = &s->ft.target;
    *avoidance = &s->ft.avoidance;
    return true;
  }
  if (s->type == KUB_STUDY_FIBER_MODELING) {
    *target = &s->fm.target;
    *avoidance = &s->fm.avoidance;
    return true;
  }
  return false;
}

// ---- small helpers ----

void refresh_broadcast_info() {
  // A failure is only logged, and the analysis goes on with the broadcast data it had before.
  if (!app->broadcast_info || KUBipc_GetBroadcastInfo(app->broadcast_info) != 0)
    kub_console("broadcasted info acquisition error\n");
}

bool dti_ready() { return app && app->dti_data && app->dti_data->ready == 1; }

StudyPanelState* panel_of(int32_t type) {
  // The study type doubles as the index into panels, hence the range test.
  if (!app || !app->study_performer || type < 0 || type > 3)
    return nullptr;
  return &app->study_performer->panels[type];
}

// The panel shows the new summary; ui/ reloads it on the refresh request.
void refresh_panel(const STUDY_OBJECT* s) {
  if (StudyPanelState* p = panel_of(s->type))
    std::snprintf(p->summary_text, sizeof p->summary_text, "%s", s->summary_string);
  kub_ui_refresh(KubRefresh::study_panel);
}

// Appends printf output to a NUL-terminated text of capacity bytes.
void append_text(char* text, size_t capacity, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void append_text(char* text, size_t capacity, const char* fmt, ...) {
  // strnlen keeps the scan inside the buffer even without a terminator. A full text is left
  // unchanged, and output that does not fit is cut off by vsnprintf.
  const size_t used = strnlen(text, capacity);
  if (used + 1 >= capacity)
    return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text + used, capacity - used, fmt, ap);
  va_end(ap);
}

// The file selection dialog in the working directory with a default name; true with the path in buf.
bool ask_dump_file(char* buf, size_t capacity, const char* name) {
  buf[0] = '\0';
  // Two bytes are held back for the slash and the terminator added below. A root directory already
  // ends in a slash and gets no second one.
  if (getcwd(buf, capacity - 2)) {
    const size_t n = std::strlen(buf);
    if (n > 0 && buf[n - 1] != '/' && n + 1 < capacity) {
      buf[n] = '/';
      buf[n + 1] = '\0';
    }
  } else {
    // The buffer's contents are undefined after a failed getcwd, so the dialog is given an empty
    // start path.
    buf[0] = '\0';
  }
  return select_file(buf, capacity, name) == KUB_FILE_OK && buf[0] != '\0';
}

// Converts the renderer's integer box into the study's own float box, overwriting an existing one
// in place. Without an origin or size from the renderer the stored box stays as it is.
void copy_box_voi_into(KubBox3D** box) {
  const KubIntBox3D& b = app->broadcast_info->box_voi;
  if (!b.origin || !b.size)
    return;
  const KubVector3D o{
      static_cast<float>(b.origin->x), static_cast<float>(b.origin->y), static_cast<float>(b.origin->z)};
  const KubVector3D s{static_cast<float>(b.size->x), static_cast<float>(b.size->y), static_cast<float>(b.size->z)};
  if (!*box) {
    *box = KUB_NewBox3D(&o, &s);
  } else {
    *(*box)->origin = o;
    *(*box)->size = s;
  }
}

int32_t sample_roi(const ROI_OBJECT* roi, float step, float jitter, int32_t capacity, KubVector3D* out) {
  switch (roi->type) {
  case KUB_ROI_SPHERICAL:
    return sample_points_in_spherical_roi(roi->geometry, step, jitter, capacity, out);
  case KUB_ROI_FREEHAND:
    return sample_points_in_freehand_roi(roi->geometry, step, jitter, capacity, out);
  case KUB_ROI_VOXELGROUP:
    return roi->voxel_mask ? sample_points_in_voxel_mask(roi->voxel_mask, step, jitter, capacity, out) : 0;
  default:
    return 0;
  }
}

// Samples of a selection by its mode: freehand, listed ROIs appended in order, else the sphere.
int32_t sample_selection(const RoiSelection* sel, float step, float jitter, bool sphere_by_default) {
  KubVector3D* out = app->seed_points;
  // Written as a negated comparison so that a NaN spacing is turned away too.
  if (!out || !(step > 0.0f)) // no spacing yet: no volume was ever bound
    return 0;
  switch (sel->selection_mode) {
  case KUB_SELECTION_FREEHAND:
  case KUB_SELECTION_FREEHAND_SPHERICAL:
    return sel->geometry ? sample_points_in_freehand_roi(sel->geometry, step, jitter, kub_seed_capacity, out) : 0;
  case KUB_SELECTION_LISTED: {
    // Each ROI writes behind the samples of the one before and is told only the room left, so the
    // list as a whole stays within kub_seed_capacity.
    int32_t count = 0;
    for (int32_t i = 0; i < std::clamp(sel->num_ids, 0, kub_max_listed_ids) && count < kub_seed_capacity; ++i)
      if (const ROI_OBJECT* roi = find_roi_object_by_id(sel->ids[i]))
        count += sample_roi(roi, step, jitter, kub_seed_capacity - count, out + count);
    return count;
  }
  case KUB_SELECTION_SPHERE:
    return sel->geometry ? sample_points_in_spherical_roi(sel->geometry, step, jitter, kub_seed_capacity, out) : 0;
  default:
    // Only seed picking asks for this fallback; the profile grid passes false and gets no points
    // for an unused region.
    if (sphere_by_default && sel->geometry)
      return sample_points_in_spherical_roi(sel->geometry, step, jitter, kub_seed_capacity, out);
    return 0;
  }
}

// Does no bounds check of its own, so callers clip or test the indices first. The offset is
// computed in 64 bits because the product can exceed int32 in a large volume.
void set_voxel(KubRawVolumeData* v, int32_t x, int32_t y, int32_t z) {
  static_cast<uint8_t*>(v->data[0])[(static_cast<int64_t>(z) * v->matrix_size->y + y) * v->matrix_size->x + x] = 1;
}

bool inside(const KubRawVolumeData* v, int32_t x, int32_t y, int32_t z) {
  return x >= 0 && y >= 0 && z >= 0 && x < v->matrix_size->x && y < v->matrix_size->y && z < v->matrix_size->z;
}

// The voxel (index into channel 0) under view pixel (px, py); false outside the volume.
bool voxel_under(const SliceViewState* g, const KubRawVolumeData* v, float px, float py, int64_t* at) {
  const KubVector3D p = view_pixel_to_volume(g, px, py);
  // Converting NaN, infinity or a value beyond int32 to an integer is undefined, so such points
  // are dropped first. They can arise from the division by scale in view_pixel_to_volume.
  if (!(std::fabs(p.x) < 1.0e9f && std::fabs(p.y) < 1.0e9f && std::fabs(p.z) < 1.0e9f))
    return false;
  const int32_t x = static_cast<int32_t>(p.x), y = static_cast<int32_t>(p.y), z = static_cast<int32_t>(p.z);
  if (!inside(v, x, y, z))
    return false;
  *at = (static_cast<int64_t>(z) * v->matrix_size->y + y) * v->matrix_size->x + x;
  return true;
}

// The painting functions store one byte per voxel through data[0], so a volume with a wider unit
// has to be refused.
bool byte_volume(const KubRawVolumeData* v) {
  return v && v->matrix_size && v->matrix_size->c >= 1 &&
         (v->voxel_unit[0] == KUB_VOXEL_UNIT_UINT8 || v->voxel_unit[0] == KUB_VOXEL_UNIT_SINT8);
}

// Box VOI of the renderer into the location volume (clipped to it); the count is the box's product.
int32_t paint_box_voi(KubRawVolumeData* v, KubBox3D** study_box) {
  // The box is stored in the study before its size is tested, so the study records what the
  // renderer sent even if nothing is painted.
  copy_box_voi_into(study_box);
  const KubIntBox3D& b = app->broadcast_info->box_voi;
  if (!b.origin || !b.size || b.size->x <= 0 || b.size->y <= 0 || b.size->z <= 0)
    return 0;
  // The box comes from the renderer: only its part inside the volume is visited.
  auto clip = [](int32_t o, int32_t s, int32_t n, int32_t* lo, int32_t* hi) {
    *lo = static_cast<int32_t>(std::clamp<int64_t>(o, 0, n));
    *hi = static_cast<int32_t>(std::clamp<int64_t>(int64_t{o} + s, 0, n));
  };
  int32_t x0, x1, y0, y1, z0, z1;
  // With 256 columns, origin 250 and size 10 become the range 250 to 256, end excluded, so 6
  // columns are painted.
  clip(b.origin->x, b.size->x, v->matrix_size->x, &x0, &x1);
  clip(b.origin->y, b.size->y, v->matrix_size->y, &y0, &y1);
  clip(b.origin->z, b.size->z, v->matrix_size->z, &z0, &z1);
  for (int32_t z = z0; z < z1; ++z)
    for (int32_t y = y0; y < y1; ++y)
      for (int32_t x = x0; x < x1; ++x)
        set_voxel(v, x, y, z);
  // Taken from the unclipped sizes and computed in double, then held at INT32_MAX, so a huge box
  // cannot overflow the count.
  const double product = static_cast<double>(b.size->x) * b.size->y * b.size->z;
  return static_cast<int32_t>(std::min(product, static_cast<double>(INT32_MAX)));
}

// The statistics voxel set: cleared, then the box VOI or the region voxels.
int32_t build_statistics_voxels(STUDY_OBJECT* s, KubRawVolumeData* loc) {
  // Painting only ever sets voxels, so the marks of an earlier run have to be removed first.
  KUB_ClearChannelOfRawVolumeData(loc, 0);
  if (s->vs.region.selection_mode == KUB_SELECTION_BOX_VOI)
    return paint_box_voi(loc, &s->vs.region.box);
  return pickup_region_voxels(&s->vs.region, loc);
}

struct ClockFields {
  int hour, minute, second, millisecond;
};

ClockFields read_clock() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm lt{};
  localtime_r(&t, &lt);
  // Only the part below one second, since the whole seconds are already in the local time fields.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return {lt.tm_hour, lt.tm_min, lt.tm_sec, static_cast<int>(ms)};
}

const char* const k_dump_header[13] = {
    "=========================<This is a dump file of fiber tracking result in Ryx-II. Format is "
    "below>========================\n\n",
    "\tN (number of total lines)\n",
    "\tM[1] (number of nodes in the 1st line)\n",
    "\tX\tY\tZ\tL1\tL2\tL3 (1st node position (mm) and tensor lambdas<x1000> in 1st line)\n",
    "\t\t\t\t\t:\n",
    "\tX\tY\tZ\tL1\tL2\tL3 (last node position and lambdas in 1st line)\n",
    "\t\t\t:\n",
    "\t\t\t:\n",
    "\tM[N] (number of nodes in the Nth(last) line)\n",
    "\tX\tY\tZ\tL1\tL2\tL3\n",
    "\t\t\t\t\t:\n",
    "\tX\tY\tZ\tL1\tL2\tL3 (last node position and lambdas of Nth line)\n\n",
    "================================================<Dump result is from "
    "here>================================================\n",
};

// s converts voxel positions to millimetres, and the three lambdas are written times 1000, as the
// header text of the dump promises.
void write_node(kub::AtomicFile& f, const KubTrakLineBuffer* t, int32_t k, float s) {
  f.print("%3.2f\t%3.2f\t%3.2f\t%3.2f\t%3.2f\t%3.2f\n",
          static_cast<double>(t->X()[k] * s),
          static_cast<double>(t->Y()[k] * s),
          static_cast<double>(t->Z()[k] * s),
          static_cast<double>(t->L1()[k] * 1000.0f),
          static_cast<double>(t->L2()[k] * 1000.0f),
          static_cast<double>(t->L3()[k] * 1000.0f));
}

// Lets callers treat an absent half of a pair, or a negative count, as an empty line.
int32_t nodes_of(const KubTrakLineBuffer* t) { return t ? std::max<int32_t>(t->nNodes, 0) : 0; }

} // namespace

// ---- commands ----

void analyze_current_study(int32_t dump) {
  if (!app)
    return;
  if (!dti_ready()) {
    notify_mpg_not_ready();
    return;
  }
  // Switched off before the run starts; it is not switched on again here.
  app->realtime_analysis = 0;
  store_panel_state_to_study_object(); // the regions as the panel's views show them now
  refresh_roi_objects();
  STUDY_OBJECT* s = get_current_study_object();
  if (!s)
    return;
  // The run takes its box from the renderer's broadcast data, not from the study. For a study
  // analyzed before, its stored box is therefore sent out first; a new study takes the box the
  // renderer has now.
  if ((s->type == KUB_STUDY_DIFFUSION_PROFILE || s->type == KUB_STUDY_VOXEL_STATISTICS) &&
      s->status != KUB_STUDY_NOT_ANALYZED) {
    const RoiSelection& r = s->type == KUB_STUDY_DIFFUSION_PROFILE ? s->dp.region : s->vs.region;
    if (r.selection_mode == KUB_SELECTION_BOX_VOI && r.box && r.box->origin && r.box->size) {
      // Saturated: a stored 2^31 - 1 reads back as the float 2^31, which no int32 holds.
      auto to_int = [](float f) {
        return std::isnan(f) ? 0 : static_cast<int32_t>(std::clamp(static_cast<double>(f), -2147483648.0, 2147483647.0));
      };
      KubIntVector3D o{to_int(r.box->origin->x), to_int(r.box->origin->y), to_int(r.box->origin->z)};
      KubIntSize3D sz{to_int(r.box->size->x), to_int(r.box->size->y), to_int(r.box->size->z)};
      const KubIntBox3D box{&o, &sz};
      KUBipc_SendBoxVOI(&box);
    }
  }
  perform_current_study(dump);
  send_study_objects_if_visible(get_current_study_object());
  kub_ui_refresh(KubRefresh::study_list);
}

void perform_current_study(int32_t dump) {
  STUDY_OBJECT* s = app ? get_current_study_object() : nullptr;
  if (!s)
    return;
  // Kept so that the study can be looked up again after the run instead of relying on the old
  // pointer.
  const int16_t id = s->id;
  const ClockFields t0 = read_clock();
  switch (s->type) {
  case KUB_STUDY_FIBER_TRACKING:
    analyze_fiber_tracking_study(dump);
    break;
  case KUB_STUDY_DIFFUSION_PROFILE:
    analyze_diffusion_profile_study();
    break;
  case KUB_STUDY_VOXEL_STATISTICS:
    analyze_voxel_statistics_study();
    break;
  case KUB_STUDY_FIBER_MODELING:
    analyze_fiber_modeling_study(dump);
    break;
  default:
    break;
  }
  const ClockFields t1 = read_clock();
  // Negative field differences cancel out: from 10:00:59.900 to 10:01:00.150 the minute gives 60
  // s, the second -59 s and the millisecond -750 ms, together 0.25 s.
  const double elapsed =
      ((((t1.hour - t0.hour) * 60.0 + (t1.minute - t0.minute)) * 60.0 + (t1.second - t0.second)) * 1000.0 +
       (t1.millisecond - t0.millisecond)) *
      0.001;
  char text[64];
  std::snprintf(text, sizeof text, "Analysis completed in %3.2f sec.", elapsed);
  set_status_message(text);
  send_cursor_position();
  s = find_study_object_by_id(id);
  if (!s)
    return;
  // From now on analyze_current_study sends this study's stored box to the renderer before a new
  // run.
  s->status = KUB_STUDY_DONE;
  lock_rois_listed_by_study(s);
}

int32_t send_cursor_position() {
  if (!app || !app->broadcast_info)
    return -1;
  return KUBipc_SendCursorPosition(&app->broadcast_info->cursor_position);
}

void analyze_fiber_tracking_study(int32_t dump) {
  STUDY_OBJECT* s = app ? get_current_study_object() : nullptr;
  if (!s || s->type != KUB_STUDY_FIBER_TRACKING)
    return;
  refresh_broadcast_info();
  StudyRun run = run_study(s, app->dti_data, k_engine_threads);
  if (!run.lines)
    return;
  // Lends the lines to the study while the dump is made; run.lines remains the owner. The pointer
  // is taken back before the lines are released, so the study does not keep a dangling one.
  s->ft.result = run.lines.get();
  if (dump == 1) {
    char path[4096];
    if (ask_dump_file(path, sizeof path, "fibetrak_dump.txt"))
      dump_trakline_buffer(run.lines.get(), path);
  }
  s->ft.result = nullptr;
  run.lines.reset();
  set_status_message(run.report.c_str());
  refresh_panel(s);
}

void analyze_fiber_modeling_study(int32_t dump) {
  STUDY_OBJECT* s = app ? get_current_study_object() : nullptr;
  if (!s || s->type != KUB_STUDY_FIBER_MODELING)
    return;
  refresh_broadcast_info();
  // Done before the dialog, so nobody is asked for a file name when there is no volume. The run
  // asks again and gets the same volume back while the size is unchanged.
  if (!prepare_study_location_volume(KUB_STUDY_FIBER_MODELING)) {
    kub_console("Volume not ready\n");
    return;
  }
  char path[4096];
  // Asked before the run, unlike in tracking, because the modeling engine is handed the path and
  // the finished lines are not dumped here.
  const bool to_file = dump == 1 && ask_dump_file(path, sizeof path, "fibemodel_dump.raw");
  StudyRun run = run_study(s, app->dti_data, k_engine_threads, to_file ? path : nullptr);
  if (!run.lines)
    return;
  run.lines.reset();
  set_status_message(run.report.c_str());
  refresh_panel(s);
}

void analyze_diffusion_profile_study() {
  STUDY_OBJECT* s = app ? get_current_study_object() : nullptr;
  if (!s || s->type != KUB_STUDY_DIFFUSION_PROFILE)
    return;
  refresh_broadcast_info();
  run_study(s, app->dti_data, k_engine_threads);
  refresh_panel(s);
}

void analyze_voxel_statistics_study() {
  STUDY_OBJECT* s = app ? get_current_study_object() : nullptr;
  if (!s || s->type != KUB_STUDY_VOXEL_STATISTICS)
    return;
  if (!prepare_study_location_volume(KUB_STUDY_VOXEL_STATISTICS)) {
    kub_console("Volume not ready\n");
    return;
  }
  refresh_broadcast_info();
  const StudyRun run = run_study(s, app->dti_data, k_engine_threads);
  // Statistics yield no lines, so ran is what tells success here. On failure the old summary stays
  // on the panel.
  if (!run.ran)
    return;
  set_status_message(run.report.c_str());
  refresh_panel(s);
}

// ---- one run, headless ----

namespace {

// Control tensors of a modeling study: its seed region's voxels on the even lattice (all three
// indices even).
void pick_control_voxels(const STUDY_OBJECT* s, KubRawVolumeData* loc) {
  KUB_ClearChannelOfRawVolumeData(loc, 0);
  pickup_region_voxels(&s->fm.seed, loc);
  auto* p = static_cast<uint8_t*>(loc->data[0]);
  const KubIntSize4D& n = *loc->matrix_size;
  // The OR of the indices is odd as soon as one of them is. Voxel (2, 4, 6) is kept and (2, 3, 6)
  // is cleared, which leaves about one voxel in eight of a large region.
  for (int32_t z = 0; z < n.z; ++z)
    for (int32_t y = 0; y < n.y; ++y)
      for (int32_t x = 0; x < n.x; ++x)
        if ((x | y | z) & 1)
          p[(static_cast<int64_t>(z) * n.y + y) * n.x + x] = 0;
}

void run_fiber_study(STUDY_OBJECT* s, KubDtiData* dti, int32_t threads, const char* model_dump, StudyRun& run) {
  char text[kub_summary_string_size] = "";
  kub::FibeTrakBufferPtr result;
  if (s->type == KUB_STUDY_FIBER_TRACKING) {
    KubFibeTrakContext& ctx = s->ft.ft_context;
    // The context only borrows app->seed_points, so the buffer must not be refilled until the
    // engine returns.
    ctx.nSeedCandidates = pick_tracking_seeds(s);
    ctx.seedCandidates = app->seed_points;
    result.reset(KUBdti_FiberTracking(dti, &ctx, threads, text));
  } else {
    KubRawVolumeData* loc = prepare_study_location_volume(KUB_STUDY_FIBER_MODELING);
    if (!loc) {
      kub_console("Volume not ready\n");
      return;
    }
    // Control voxels go into the location volume and seeds into app->seed_points, so the two
    // passes over the seed region do not disturb each other.
    pick_control_voxels(s, loc);
    KubFibeModelContext& ctx = s->fm.fm_context;
    ctx.nSeedCandidates = pick_tracking_seeds(s);
    ctx.seedCandidates = app->seed_points;
    result.reset(KUBdti_FiberModeling(dti, &ctx, loc, threads, model_dump, text));
  }
  if (!result) {
    kub_console("No result obtained\n");
    return;
  }
  // The order matters: both mark sets must exist before visibility is decided, and the number of
  // target bits is needed for that decision. The summary comes after the graphics because it reads
  // the size of the study's object group.
  const int32_t t = mark_target_lines(result.get());
  mark_avoidance_lines(result.get());
  select_visible_pairs(result.get(), t);
  make_trakline_object_group(result.get(), text);
  compose_tracking_summary(result.get(), s, s->summary_string, sizeof s->summary_string);
  // Ownership moves to the caller only after the last use of result.
  run.lines = std::move(result);
  run.report = text;
  run.ran = true;
}

void run_profile_study(STUDY_OBJECT* s, KubDtiData* dti, StudyRun& run) {
  const int32_t density = s->dp.symbol_density;
  const float step = density == KUB_SYMBOL_DENSITY_LOW    ? app->seed_spacing[2]
                     : density == KUB_SYMBOL_DENSITY_HIGH ? app->seed_spacing[1]
                                                          : app->seed_spacing[0];
  // Also deletes the previous object group, so the new one has to be created after this call.
  const int32_t count = build_profile_grid(s, step);
  s->object_group = KUB_NewObjectGroup(count);
  // Style and envelope surface are set up before the display call, which is given
  // add_profile_glyph as its callback.
  set_profile_glyph_style(app->profile_glyph_scale * step * 30.0f, s->dp.anisotropy_emphasis == 1 ? 3.0f : 1.0f);
  if (s->dp.symbol == KUB_SYMBOL_ENVELOPE)
    prepare_envelope_surface();
  s->dp.dp_context.num_symbols = count;
  s->dp.dp_context.symbol_positions = app->seed_points;
  KUBdti_DiffusionProfileDisplay(dti, &s->dp.dp_context, add_profile_glyph, s->summary_string);
  run.ran = true;
}

void run_statistics_study(STUDY_OBJECT* s, KubDtiData* dti, StudyRun& run) {
  KubRawVolumeData* loc = prepare_study_location_volume(KUB_STUDY_VOXEL_STATISTICS);
  if (!loc) {
    kub_console("Volume not ready\n");
    return;
  }
  const int32_t count = build_statistics_voxels(s, loc);
  char text[kub_summary_string_size] = "";
  KubDiffusionTensorStatistics* stats = KUBdti_GetDiffusionTensorStatistics(dti, loc, count, text);
  if (!stats)
    return;
  // The former result is released only once a new one exists, so a failed calculation leaves the
  // study with its old numbers.
  std::free(s->vs.result);
  s->vs.result = stats;
  compose_tensor_statistics_summary(stats, s->summary_string, sizeof s->summary_string);
  const RoiSelection& r = s->vs.region;
  // A distance makes sense only for exactly two listed ROIs that are both voxel groups with masks;
  // otherwise the summary goes without it.
  if (r.selection_mode == KUB_SELECTION_LISTED && r.num_ids == 2) {
    const ROI_OBJECT* a = find_roi_object_by_id(r.ids[0]);
    const ROI_OBJECT* b = find_roi_object_by_id(r.ids[1]);
    if (a && b && a->type == KUB_ROI_VOXELGROUP && b->type == KUB_ROI_VOXELGROUP && a->voxel_mask && b->voxel_mask) {
      const KubIntSize3D size{app->volume->matrix_size->x, app->volume->matrix_size->y, app->volume->matrix_size->z};
      const float d2 = get_squared_distance_between_voxel_groups(a->voxel_mask, b->voxel_mask, &size);
      // A negative value means that there is no distance to report. The root is in voxels and is
      // scaled to millimetres: 25 with a voxel size of 0.9 prints 4.500.
      if (d2 >= 0.0f) {
        append_text(s->summary_string, sizeof s->summary_string, "\n");
        append_text(s->summary_string,
                    sizeof s->summary_string,
                    "Distance between 2 voxelgroups: %4.3f(mm)\n",
                    static_cast<double>(std::sqrt(d2) * dti->voxel_size));
      }
    }
  }
  KUB_DeleteObjectGroup(s->object_group);
  s->object_group = nullptr;
  // Painted afresh, so the surface does not depend on what the statistics call left in the volume.
  build_statistics_voxels(s, loc);
  // Grey serves when there is no panel. Otherwise the 16-bit view colour is scaled to half
  // brightness, so 65535 becomes 0.5.
  float rgba[4] = {0.5f, 0.5f, 0.5f, 1.0f};
  if (const StudyPanelState* p = panel_of(s->type))
    for (int c = 0; c < 3; ++c)
      rgba[c] = static_cast<float>(p->view_colors[0][c]) / 65535.0f * 0.5f;
  s->object_group = make_voxel_surface_group(loc, rgba);
  run.report = text;
  run.ran = true;
}

} // namespace

StudyRun run_study(STUDY_OBJECT* study, KubDtiData* dti, int32_t threads, const char* model_dump) {
  StudyRun run;
  // Looking the id up makes sure that the study is registered, as the marking code will fetch it
  // by that route. An early return leaves ran false and lines empty.
  if (!app || !study || !find_study_object_by_id(study->id))
    return run;
  // This stays in effect after the run; the former current study is not restored.
  app->current_study_id = study->id;
  switch (study->type) {
  case KUB_STUDY_FIBER_TRACKING:
  case KUB_STUDY_FIBER_MODELING:
    run_fiber_study(study, dti, threads, model_dump, run);
    break;
  case KUB_STUDY_DIFFUSION_PROFILE:
    run_profile_study(study, dti, run);
    break;
  case KUB_STUDY_VOXEL_STATISTICS:
    run_statistics_study(study, dti, run);
    break;
  default:
    break;
  }
  return run;
}

void toggle_realtime_analysis() {
  if (app)
    app->realtime_analysis = app->realtime_analysis == 1 ? 0 : 1;
}

void show_realtime_tensor_readout() {
  if (!app || !app->broadcast_info)
    return;
  const KubVector3D& c = app->broadcast_info->cursor_position;
  // The cursor is a float position in voxels; dropping the fraction gives the voxel it lies in.
  const KubIntVector3D v{static_cast<int32_t>(c.x), static_cast<int32_t>(c.y), static_cast<int32_t>(c.z)};
  char text[k_readout_size];
  get_tensor_readout_text(&v, text);
  // An empty text means that the cursor is outside the data, and the present status message is
  // then kept.
  if (text[0])
    set_status_message(text);
}

// ---- seeds, grids and voxels ----

int32_t pick_tracking_seeds(const STUDY_OBJECT* s) {
  if (!app || !s || !app->seed_points)
    return 0;
  const RoiSelection* seed = nullptr;
  int32_t density = 0;
  if (s->type == KUB_STUDY_FIBER_TRACKING) {
    seed = &s->ft.seed;
    density = s->ft.seed_density;
  } else if (s->type == KUB_STUDY_FIBER_MODELING) {
    seed = &s->fm.seed;
    density = s->fm.seed_density;
  } else {
    return 0;
  }
  const bool freehand =
      seed->selection_mode == KUB_SELECTION_FREEHAND || seed->selection_mode == KUB_SELECTION_FREEHAND_SPHERICAL;
  const int32_t pair = freehand ? 2 : 0;
  // The four spacings form two pairs, freehand modes using the second one. Within a pair the first
  // entry is for normal density: a freehand seed of another density takes entry 3. A listed
  // selection uses the first pair even if it names freehand ROIs.
  const float step = app->tracking_seed_spacing[pair + (density == KUB_SEED_DENSITY_NORMAL ? 0 : 1)];
  return sample_selection(seed, step, 1.0f, true);
}

int32_t build_profile_grid(STUDY_OBJECT* s, float step) {
  if (!app || !s || !app->seed_points)
    return 0;
  // Removed before anything can return early, so an empty region also clears the old glyphs.
  KUB_DeleteObjectGroup(s->object_group);
  s->object_group = nullptr;
  RoiSelection& r = s->dp.region;
  // Other modes are sampled with jitter 0, whereas seeds use 1.
  if (r.selection_mode != KUB_SELECTION_BOX_VOI)
    return sample_selection(&r, step, 0.0f, false);
  copy_box_voi_into(&r.box);
  const KubIntBox3D& b = app->broadcast_info->box_voi;
  if (!b.origin || !b.size || !(step > 0.0f))
    return 0;
  const float inv = 1.0f / step;
  // Counts beyond the buffer end the grid anyway; the clamp keeps the conversion defined.
  auto count_of = [inv](int32_t size) {
    // Both ends of the box get a point: size 10 with step 2 gives 5 + 1 = 6. The lower limit of -2
    // still yields -1 after the addition, so a clearly negative size is rejected below.
    const float n = std::clamp(static_cast<float>(size) * inv, -2.0f, static_cast<float>(kub_seed_capacity));
    return static_cast<int32_t>(n) + 1;
  };
  const int32_t nx = count_of(b.size->x), ny = count_of(b.size->y), nz = count_of(b.size->z);
  if (nx <= 0 || ny <= 0 || nz <= 0)
    return 0;
  int32_t count = 0;
  for (int32_t k = 0; k < nz; ++k)
    for (int32_t j = 0; j < ny; ++j)
      for (int32_t i = 0; i < nx; ++i) {
        // x runs fastest, so a grid too large for the buffer loses its last rows and slices.
        if (count >= kub_seed_capacity)
          return count;
        app->seed_points[count++] = {static_cast<float>(b.origin->x) + static_cast<float>(i) * step,
                                     static_cast<float>(b.origin->y) + static_cast<float>(j) * step,
                                     static_cast<float>(b.origin->z) + static_cast<float>(k) * step};
      }
  return count;
}

int32_t paint_spherical_region_into_volume(const SliceViewState* g, KubRawVolumeData* v) {
  if (!g || !byte_volume(v))
    return 0;
  // In a spherical view the ball sits on the viewing sphere where it faces the viewer, not at the
  // centre of the planar views.
  const KubVector3D c = g->view_type == KUB_VIEW_SPHERICAL ? get_sphere_facing_point(g) : g->center;
  const float r = g->radius;
  // The negated test also turns away a NaN radius; the upper limit bounds the loops below.
  if (!(r >= 0.0f) || r > 1.0e6f)
    return 0;
  const float r2 = r * r;
  // One more than the whole part of the radius, so the cube encloses the ball. For r = 3, offset
  // (2, 2, 1) has squared length 9 and is kept, while (2, 2, 2) has 12 and is skipped.
  const int32_t m = static_cast<int32_t>(r) + 1;
  int32_t count = 0;
  for (int32_t dz = -m; dz <= m; ++dz)
    for (int32_t dy = -m; dy <= m; ++dy)
      for (int32_t dx = -m; dx <= m; ++dx) {
        if (static_cast<float>(dx * dx + dy * dy + dz * dz) > r2)
          continue;
        const float fx = c.x + static_cast<float>(dx), fy = c.y + static_cast<float>(dy),
                    fz = c.z + static_cast<float>(dz);
        if (!(std::fabs(fx) < 1.0e9f && std::fabs(fy) < 1.0e9f && std::fabs(fz) < 1.0e9f))
          continue;
        const int32_t x = static_cast<int32_t>(fx), y = static_cast<int32_t>(fy), z = static_cast<int32_t>(fz);
        if (inside(v, x, y, z)) {
          set_voxel(v, x, y, z);
          ++count;
        }
      }
  return count;
}

int32_t paint_freehand_region_into_volume(const SliceViewState* g, KubRawVolumeData* v) {
  if (!g || !byte_volume(v))
    return 0;
  const uint8_t* mask = slice_view_roi_mask(g);
  if (!mask || !(g->scale > 0.0f))
    return 0;
  // Samples lie 0.8 voxel apart, closer than one voxel, so the lattice does not step over voxels
  // inside the region. At scale 2 that is 1.6 view pixels and 160 samples per axis.
  const float s = 0.8f * g->scale;
  const float samples = 256.0f / s;
  // A tiny scale would ask for an enormous lattice; it is refused here, before the conversion to
  // int.
  if (!(samples < 1.0e5f))
    return 0;
  const int32_t n = static_cast<int32_t>(samples);
  int32_t count = 0;
  for (int32_t j = 0; j < n; ++j)
    for (int32_t i = 0; i < n; ++i) {
      const float fx = static_cast<float>(i) * s, fy = static_cast<float>(j) * s;
      const int32_t px = static_cast<int32_t>(fx + 0.5f), py = static_cast<int32_t>(fy + 0.5f);
      // Rounding can give 256 for a sample just below the edge, hence the upper test. Rim pixels
      // are 254 and do not count as region.
      if (px < 0 || py < 0 || px > 255 || py > 255 || mask[py * kub_view_pixels + px] != KUB_MASK_INSIDE)
        continue;
      int64_t at = 0;
      if (voxel_under(g, v, fx, fy, &at)) {
        static_cast<uint8_t*>(v->data[0])[at] = 1;
        // Counts samples, so a voxel hit by two of them counts twice.
        ++count;
      }
    }
  if (count > 0)
    return count;
  // A region too small for the sample lattice (a click, a short stroke) still marks the voxels it was
  // drawn on: each voxel under one of its pixels, counted once.
  std::vector<int64_t> under;
  for (int32_t py = 0; py < kub_view_pixels; ++py)
    for (int32_t px = 0; px < kub_view_pixels; ++px) {
      int64_t at = 0;
      if (mask[py * kub_view_pixels + px] == KUB_MASK_INSIDE &&
          voxel_under(g, v, static_cast<float>(px), static_cast<float>(py), &at))
        under.push_back(at);
    }
  // Several pixels can share one voxel, at scale 2 up to four in a planar view along the axes.
  // Sorting brings equal indices together so that unique can drop the repeats.
  std::sort(under.begin(), under.end());
  under.erase(std::unique(under.begin(), under.end()), under.end());
  for (int64_t at : under)
    static_cast<uint8_t*>(v->data[0])[at] = 1;
  return static_cast<int32_t>(under.size());
}

int32_t pickup_region_voxels(const RoiSelection* sel, KubRawVolumeData* v) {
  // Painting adds to what the volume already holds, so callers clear it first when they want this
  // selection alone. A box VOI has no case below and gives 0; build_statistics_voxels handles it
  // before coming here.
  if (!sel || !byte_volume(v))
    return 0;
  switch (sel->selection_mode) {
  case KUB_SELECTION_SPHERE:
    return paint_spherical_region_into_volume(sel->geometry, v);
  case KUB_SELECTION_FREEHAND:
  case KUB_SELECTION_FREEHAND_SPHERICAL:
    return paint_freehand_region_into_volume(sel->geometry, v);
  case KUB_SELECTION_LISTED: {
    const int32_t n = std::clamp(sel->num_ids, 0, kub_max_listed_ids);
    kub_console("pickup_voxels_for_fiber_modeling_by_rpf_data() : %d ROIs selected\n", n);
    int32_t count = 0;
    for (int32_t i = 0; i < n; ++i) {
      const ROI_OBJECT* roi = find_roi_object_by_id(sel->ids[i]);
      if (!roi)
        continue;
      if (roi->type == KUB_ROI_SPHERICAL) {
        count += paint_spherical_region_into_volume(roi->geometry, v);
      } else if (roi->type == KUB_ROI_FREEHAND) {
        count += paint_freehand_region_into_volume(roi->geometry, v);
      } else if (roi->type == KUB_ROI_VOXELGROUP && roi->voxel_mask) {
        // The temporary volume made from the mask is merged with OR, so voxels painted by earlier
        // ROIs stay set.
        kub::RawVolumePtr m(make_volume_from_voxel_mask(roi->voxel_mask));
        if (m && KUB_BinaryOperationOfRawVolumeData(v, 0, m.get(), 0, "OR") == 0)
          count += 1;
      }
    }
    return count;
  }
  default:
    return 0;
  }
}

KubRawVolumeData* prepare_study_location_volume(int32_t type) {
  StudyPanelState* p = panel_of(type);
  if (!p || !app->volume)
    return nullptr;
  const KubIntSize4D& n = *app->volume->matrix_size;
  KubRawVolumeData* loc = p->location_volume;
  // A matching volume is reused with its old contents, and clearing it is left to the caller. The
  // panel keeps ownership, so the result must not be deleted.
  if (loc && loc->matrix_size->x == n.x && loc->matrix_size->y == n.y && loc->matrix_size->z == n.z &&
      loc->voxel_unit[0] == KUB_VOXEL_UNIT_UINT8)
    return loc;
  KUB_DeleteRawVolumeData(loc);
  const KubIntSize3D size{n.x, n.y, n.z};
  // Stored before it is returned, so after a failed allocation the panel holds nullptr and not the
  // volume just deleted.
  p->location_volume = KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_UINT8, KUB_VOXEL_TYPE_GREY);
  return p->location_volume;
}

// ---- marking and selection ----

int32_t mark_target_lines(KubFibeTrakBuffer* r) {
  const RoiSelection *target = nullptr, *avoidance = nullptr;
  if (!r || !fiber_selections(&target, &avoidance))
    return 0;
  // Mark id 0 belongs to the targets and id 1 to the avoidance regions. Clearing only one of them
  // keeps the other usable.
  KUBdti_ClearMarkOfFibeTrakBuffer(r, 0);
  return mark_by_selection(r, 0, target, true);
}

int32_t mark_avoidance_lines(KubFibeTrakBuffer* r) {
  const RoiSelection *target = nullptr, *avoidance = nullptr;
  if (!r || !fiber_selections(&target, &avoidance))
    return 0;
  KUBdti_ClearMarkOfFibeTrakBuffer(r, 1);
  return mark_by_selection(r, 1, avoidance, false);
}

void select_visible_pairs(KubFibeTrakBuffer* r, int32_t t) {
  const RoiSelection *target = nullptr, *avoidance = nullptr;
  if (!r || !r->pairs || !fiber_selections(&target, &avoidance))
    return;
  // The marks are 16 bits wide. Three targets give (1 << 3) - 1 = 7, and sixteen give 65535
  // without overflow because the shift is done on an unsigned int.
  const int32_t bits = std::clamp(t, 0, 16);
  const uint16_t required =
      target->selection_mode == KUB_SELECTION_NOT_USED ? 0 : static_cast<uint16_t>((1u << bits) - 1u);
  for (int32_t i = 0; i < r->nPairs; ++i) {
    KubTrakLinePair* p = r->pairs[i];
    if (!p)
      continue;
    const uint16_t f0 = p->forward ? p->forward->mark_summary[0] : 0;
    const uint16_t b0 = p->backward ? p->backward->mark_summary[0] : 0;
    const uint16_t f1 = p->forward ? p->forward->mark_summary[1] : 0;
    const uint16_t b1 = p->backward ? p->backward->mark_summary[1] : 0;
    // The halves are combined, so a pair passes if forward meets one target (1) and backward
    // another (2): 1 | 2 = 3 satisfies two targets. A single avoidance mark on either half hides
    // the pair, and an absent half adds no bits.
    p->visible = (static_cast<uint16_t>(f0 | b0) == required && f1 == 0 && b1 == 0) ? 1 : 0;
  }
}

// ---- texts and files ----

void compose_tracking_summary(const KubFibeTrakBuffer* r, const STUDY_OBJECT* s, char* text, size_t capacity) {
  if (!text || capacity == 0)
    return;
  text[0] = '\0';
  if (!r)
    return;
  int64_t bytes = 0;
  for (int32_t i = 0; i < r->nPairs; ++i)
    if (const KubTrakLinePair* p = r->pairs ? r->pairs[i] : nullptr)
      bytes += 24 + 32 * (int64_t{nodes_of(p->forward)} + nodes_of(p->backward));
  const int32_t drawn = s && s->object_group ? s->object_group->num_objects / 2 : 0;
  std::snprintf(text,
                capacity,
                "Seed Points:   %d\nTracked Lines:   %d\nDrawn Lines:   %d\nBuffer Size:   %3.1f Mb\n",
                r->nSeedCandidates,
                r->nPairs,
                drawn,
                static_cast<double>(bytes) * 9.536743e-07);
}

int32_t dump_trakline_buffer(const KubFibeTrakBuffer* r, const char* filename) {
  if (!r || !filename || !filename[0])
    return 0;
  kub::AtomicFile f(filename);
  if (!f.ok())
    return 0;
  // Without DTI data the positions are written in voxels.
  const float s = app && app->dti_data ? app->dti_data->voxel_size : 1.0f;
  for (const char* line : k_dump_header)
    f.print("%s", line);
  // The format puts the number of lines in front of them, so the visible pairs are counted in a
  // pass of their own.
  int32_t n = 0;
  for (int32_t i = 0; i < r->nPairs; ++i)
    if (r->pairs && r->pairs[i] && r->pairs[i]->visible)
      ++n;
  f.print("%d\n", n);
  for (int32_t i = 0; i < r->nPairs; ++i) {
    const KubTrakLinePair* p = r->pairs ? r->pairs[i] : nullptr;
    if (!p || !p->visible)
      continue;
    const KubTrakLineBuffer* fw = p->forward;
    const KubTrakLineBuffer* bw = p->backward;
    const int32_t nf = nodes_of(fw), nb = nodes_of(bw);
    // The seed is written once, from whichever half holds it; M counts the lines that follow.
    const int32_t m = (nf > 1 ? nf - 1 : 0) + (nb > 0 ? nb : (nf > 0 ? 1 : 0));
    f.print("%d\n", m);
    // Forward nodes are written from the far end towards the seed and backward nodes away from it,
    // which makes one continuous path.
    for (int32_t k = nf - 1; k >= 1; --k)
      write_node(f, fw, k, s);
    if (nb > 0) {
      for (int32_t k = 0; k < nb; ++k)
        write_node(f, bw, k, s);
    } else if (nf > 0) {
      write_node(f, fw, 0, s);
    }
  }
  // A failed commit returns 0, the same value as a dump without visible lines.
  return f.commit() ? n : 0;
}

void get_tensor_readout_text(const KubIntVector3D* voxel, char* text) {
  if (!text)
    return;
  // Set first, so a voxel outside the data leaves an empty string, which
  // show_realtime_tensor_readout takes as nothing to show.
  text[0] = '\0';
  if (!dti_ready()) {
    std::snprintf(text, k_readout_size, "DTI data is NOT ready for analysis\n");
    return;
  }
  const KubDtiData* d = app->dti_data;
  const KubRawVolumeData* v = d->volume;
  // The cursor comes from the renderer: a voxel outside the data gets no readout.
  if (!voxel || !v || !v->matrix_size || !inside(v, voxel->x, voxel->y, voxel->z))
    return;
  kub::DiffusionTensorPtr t(KUBdti_NewDiffusionTensorData(d->num_DTI_channels, d->num_So_channels));
  if (!t) {
    std::snprintf(text, k_readout_size, "Insufficient memory.\n");
    return;
  }
  KUBdti_CalcAndDiagnalizeDiffusionTensorAtVoxel(d, t.get(), voxel);
  // The eigenvector subscripts start at 1 here: the first selects the x, y or z component, and
  // column 3 is the vector printed as e1.
  std::snprintf(text,
                k_readout_size,
                " FA: %3.2f, ADC(x1k): %4.3f\ne1=(%f,%f,%f)",
                static_cast<double>(KUBdti_GetFA(t.get())),
                static_cast<double>(KUBdti_GetADC(t.get()) * 1000.0f),
                static_cast<double>(t->eigenvectors[1][3]),
                static_cast<double>(t->eigenvectors[2][3]),
                static_cast<double>(t->eigenvectors[3][3]));
}
