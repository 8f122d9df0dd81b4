/*
 * Recomputes the fiber tracking of the current study in the background while its seed region is
 * being moved. A timer tick on the GUI thread turns the seed settings into a byte key and starts a
 * run when the key differs from the last one. The worker thread touches only its Job, which
 * carries its own seeds, settings and a private copy of the data. It signals the end through an
 * atomic flag and an idle callback, and the GUI thread then joins it and shows or drops the
 * result. At most one run exists at a time, so positions passed during a run are skipped and only
 * the newest is tracked next.
 */
#include "ui/live_tracking.h"

#include "dti/dti_data.h"
#include "dti/fiber_tracking.h"
#include "objects/app_context.h"
#include "objects/panel_state.h"
#include "objects/region_geometry.h"
#include "objects/renderer_objects.h"
#include "objects/result_graphics.h"
#include "objects/roi_object.h"
#include "objects/study_analysis.h"
#include "objects/study_object.h"
#include "base/ui_hooks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtk/gtk.h>
#include <memory>
#include <thread>

namespace kub::ui {

namespace {

// Time between two looks at the seed, so up to 50 checks a second.
constexpr unsigned k_watch_ms = 20;

// The worker's private copy of the DTI data (volume included), made once per data source.
struct DtiCopy {
  // Owns the duplicate that dti.volume points to, so the two must stay together.
  RawVolumePtr volume;
  KubDtiData dti{};
  const KubRawVolumeData* source_volume = nullptr; // app->volume it was copied from
  const KubDtiData* source_dti = nullptr;
};

// Everything one run needs. After the thread starts, the GUI side reads only `done` until it has
// seen it true.
struct Job {
  int64_t generation = 0;
  int16_t study_id = -1;
  std::vector<KubVector3D> seeds;
  KubFibeTrakContext ctx{};
  std::vector<uint8_t> seed_key;
  // Shared with g_copy, so the data stays alive for the run even if the cached copy is replaced.
  std::shared_ptr<DtiCopy> data;
  FibeTrakBufferPtr result;
  char text[kub_summary_string_size] = "";
  double ms = 0.0;
  std::atomic<bool> done{false};
};

guint g_watch = 0;
int64_t g_generation = 0; // bumped by every start and every invalidation
std::unique_ptr<Job> g_job;
std::thread g_worker;
std::shared_ptr<DtiCopy> g_copy;
std::vector<uint8_t> g_last_key; // seed region of the last run started
int16_t g_last_study = -1;
LiveTrackingStats g_stats;

int32_t g_threads = 0;

// Between 1 and 8 threads. A positive setting wins but is capped, so 12 becomes 8; otherwise the
// hardware count is used, with 2 when the system reports 0.
int32_t worker_threads() {
  if (g_threads > 0)
    return std::min(g_threads, 8);
  const unsigned n = std::thread::hardware_concurrency();
  return static_cast<int32_t>(std::clamp(n == 0 ? 2u : n, 1u, 8u));
}

// The study to track live, or null when the mode is off, the data is not ready or the current
// study is of another type. Callers ask again each time, since any of this can change during a
// run.
STUDY_OBJECT* live_study() {
  if (!app || app->realtime_analysis != 1 || !app->dti_data || app->dti_data->ready != 1 || !app->volume)
    return nullptr;
  STUDY_OBJECT* s = get_current_study_object();
  return s && s->type == KUB_STUDY_FIBER_TRACKING ? s : nullptr;
}

// The geometry a listed ROI has now: the editor's while it is the ROI being edited.
const SliceViewState* listed_geometry(const ROI_OBJECT* roi) {
  RoiEditorState* e = app->roi_editor;
  if (e && roi->id == app->current_roi_id && e->shown_kind == roi->type && roi->type != KUB_ROI_VOXELGROUP &&
      e->views[roi->type])
    return e->views[roi->type];
  return roi->geometry;
}

// The seed view of the study's panel (what the user sees and drags), else the study's own geometry.
const SliceViewState* seed_view(const STUDY_OBJECT* s) {
  if (app->study_performer && app->study_performer->panels[s->type].views[0])
    return app->study_performer->panels[s->type].views[0];
  return s->ft.seed.geometry;
}

void append_geometry(std::vector<uint8_t>& key, const SliceViewState* g) {
  if (!g)
    return;
  // Room is made for the size announced, then the key is trimmed to the bytes really written, so
  // no padding gets into the comparison.
  const size_t at = key.size();
  key.resize(at + get_serialized_size_of_slice_view_state(g));
  key.resize(at + serialize_slice_view_state(g, key.data() + at));
}

template <class T> void append_value(std::vector<uint8_t>& key, const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  key.insert(key.end(), p, p + sizeof v);
}

// Two equal keys mean that nothing needs tracking again. Study id, selection mode and density come
// first, so changing one of them starts a run even when the shape stays put. A listed ROI that no
// longer exists adds nothing, so deleting one changes the key too.
std::vector<uint8_t> seed_key_of(const STUDY_OBJECT* s) {
  std::vector<uint8_t> key;
  const RoiSelection& sel = s->ft.seed;
  append_value(key, s->id);
  append_value(key, sel.selection_mode);
  append_value(key, s->ft.seed_density);
  if (sel.selection_mode == KUB_SELECTION_LISTED) {
    for (int32_t i = 0; i < std::clamp(sel.num_ids, 0, kub_max_listed_ids); ++i)
      if (const ROI_OBJECT* roi = find_roi_object_by_id(sel.ids[i])) {
        append_value(key, roi->id);
        append_geometry(key, listed_geometry(roi));
        if (roi->type == KUB_ROI_VOXELGROUP && roi->voxel_mask)
          append_value(key, roi->voxel_mask);
      }
  } else {
    append_geometry(key, seed_view(s));
  }
  return key;
}

// The seeds of the study as the views show them (pick_tracking_seeds on the live geometries).
std::vector<KubVector3D> sample_seeds(const STUDY_OBJECT* s) {
  const RoiSelection& sel = s->ft.seed;
  const bool freehand =
      sel.selection_mode == KUB_SELECTION_FREEHAND || sel.selection_mode == KUB_SELECTION_FREEHAND_SPHERICAL;
  const int32_t pair = freehand ? 2 : 0;
  // Four spacings: 0 and 1 for spheres and listed ROIs, 2 and 3 for freehand, with normal density
  // first in each pair. Freehand at another density reads entry 3.
  const float step = app->tracking_seed_spacing[pair + (s->ft.seed_density == KUB_SEED_DENSITY_NORMAL ? 0 : 1)];
  std::vector<KubVector3D> out;
  // Written this way round so that NaN is refused along with zero and negative spacings.
  if (!(step > 0.0f))
    return out;
  // A buffer shared through app, so the points are copied out at the end and the worker never
  // reads it.
  KubVector3D* buf = app->seed_points;
  int32_t n = 0;
  switch (sel.selection_mode) {
  case KUB_SELECTION_FREEHAND:
  case KUB_SELECTION_FREEHAND_SPHERICAL:
    n = sample_points_in_freehand_roi(seed_view(s), step, 1.0f, kub_seed_capacity, buf);
    break;
  case KUB_SELECTION_LISTED:
    for (int32_t i = 0; i < std::clamp(sel.num_ids, 0, kub_max_listed_ids) && n < kub_seed_capacity; ++i) {
      const ROI_OBJECT* roi = find_roi_object_by_id(sel.ids[i]);
      if (!roi)
        continue;
      // All listed ROIs share one buffer, so each gets only what the earlier ones left, and the
      // loop stops when it is full.
      const int32_t room = kub_seed_capacity - n;
      if (roi->type == KUB_ROI_SPHERICAL)
        n += sample_points_in_spherical_roi(listed_geometry(roi), step, 1.0f, room, buf + n);
      else if (roi->type == KUB_ROI_FREEHAND)
        n += sample_points_in_freehand_roi(listed_geometry(roi), step, 1.0f, room, buf + n);
      else if (roi->voxel_mask)
        n += sample_points_in_voxel_mask(roi->voxel_mask, step, 1.0f, room, buf + n);
    }
    break;
  default:
    n = sample_points_in_spherical_roi(seed_view(s), step, 1.0f, kub_seed_capacity, buf);
    break;
  }
  out.assign(buf, buf + std::max(n, 0));
  return out;
}

// Duplicating the volume is costly, so the copy is reused while the source pointers and the
// compared settings still match. Null when the duplicate cannot be made.
std::shared_ptr<DtiCopy> dti_copy() {
  if (g_copy && g_copy->source_volume == app->volume && g_copy->source_dti == app->dti_data &&
      std::memcmp(&g_copy->dti.b_values, &app->dti_data->b_values, sizeof app->dti_data->b_values) == 0 &&
      std::memcmp(&g_copy->dti.MPG_vectors, &app->dti_data->MPG_vectors, sizeof app->dti_data->MPG_vectors) == 0 &&
      g_copy->dti.num_DTI_channels == app->dti_data->num_DTI_channels &&
      g_copy->dti.num_So_channels == app->dti_data->num_So_channels &&
      g_copy->dti.voxel_size == app->dti_data->voxel_size &&
      g_copy->volume->matrix_size->c == app->volume->matrix_size->c)
    return g_copy;
  auto c = std::make_shared<DtiCopy>();
  c->volume.reset(KUB_DuplicateRawVolumeData(app->volume));
  if (!c->volume)
    return nullptr;
  c->dti = *app->dti_data;
  // The struct copy still points at the application's volume; this switches it to the private one.
  c->dti.volume = c->volume.get();
  c->source_volume = app->volume;
  c->source_dti = app->dti_data;
  g_copy = c;
  return g_copy;
}

gboolean on_job_done(gpointer);

void work(Job* job) {
  const auto t0 = std::chrono::steady_clock::now();
  // Runs on the worker thread. The context points into job->seeds, so the job must stay in place
  // until the thread is joined.
  job->ctx.nSeedCandidates = static_cast<int32_t>(job->seeds.size());
  job->ctx.seedCandidates = job->seeds.data();
  job->result.reset(KUBdti_FiberTracking(&job->data->dti, &job->ctx, worker_threads(), job->text));
  job->ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // Stored after the result and the time are written; the release pairs with the acquire in
  // finish_job, which makes both visible there. It also has to precede the idle call, or the
  // callback could find the job unfinished.
  job->done.store(true, std::memory_order_release);
  g_idle_add(on_job_done, nullptr);
}

void join_worker() {
  if (g_worker.joinable())
    g_worker.join();
}

bool start_run(STUDY_OBJECT* s, std::vector<uint8_t> key) {
  auto data = dti_copy();
  // The key has not been recorded yet, so the next tick tries again.
  if (!data)
    return false;
  auto job = std::make_unique<Job>();
  job->generation = ++g_generation;
  job->study_id = s->id;
  job->seeds = sample_seeds(s);
  job->ctx = s->ft.ft_context;
  job->seed_key = key;
  job->data = std::move(data);
  g_last_key = std::move(key);
  g_last_study = s->id;
  g_job = std::move(job);
  ++g_stats.started;
  // Assigning over a thread that is still joinable would end the program; finish_job and
  // reset_live_tracking join it first.
  g_worker = std::thread(work, g_job.get());
  return true;
}

// The finished run: shown when still current, dropped otherwise; the next run starts at once when
// the seed moved meanwhile.
void finish_job() {
  // The timer tick may have handled the job before its idle callback arrives. The callback then
  // finds no job, or a newer one still running, and does nothing.
  if (!g_job || !g_job->done.load(std::memory_order_acquire))
    return;
  join_worker();
  // Taking the job out empties g_job, which allows the tick at the end to start the next run.
  std::unique_ptr<Job> job = std::move(g_job);
  STUDY_OBJECT* s = live_study();
  if (job->generation != g_generation || !s || s->id != job->study_id || !job->result) {
    ++g_stats.dropped;
  } else {
    store_panel_state_to_study_object(); // target and avoidance as the panel shows them
    KubFibeTrakBuffer* r = job->result.get();
    const int32_t t = mark_target_lines(r);
    mark_avoidance_lines(r);
    select_visible_pairs(r, t);
    char text[64] = "";
    make_trakline_object_group(r, text);
    compose_tracking_summary(r, s, s->summary_string, sizeof s->summary_string);
    send_study_objects(s);
    int32_t lines = 0;
    // Each visible pair counts as one line.
    for (int32_t i = 0; i < r->nPairs; ++i)
      if (r->pairs && r->pairs[i] && r->pairs[i]->visible)
        ++lines;
    g_stats.last_lines = lines;
    g_stats.last_run_ms = job->ms;
    g_stats.shown_seed = job->seed_key;
    ++g_stats.shown;
    char status[128];
    std::snprintf(status, sizeof status, " Live tracking: %d lines (%.0f ms)", lines, job->ms);
    set_status_message(status);
  }
  live_tracking_tick();
}

gboolean on_job_done(gpointer) {
  finish_job();
  return G_SOURCE_REMOVE;
}

gboolean on_watch(gpointer) {
  live_tracking_tick();
  return G_SOURCE_CONTINUE;
}

} // namespace

// Called by the timer and at the end of finish_job. It does nothing when the key and study are
// those of the last run started.
void live_tracking_tick() {
  if (g_job) {
    if (g_job->done.load(std::memory_order_acquire))
      finish_job();
    return; // one run at a time; the newest position starts when it ends
  }
  STUDY_OBJECT* s = live_study();
  if (!s) {
    // Forgetting the key means that a run starts as soon as a study is live again, even if its
    // seed has not moved.
    if (!g_last_key.empty()) {
      g_last_key.clear();
      ++g_generation;
    }
    return;
  }
  std::vector<uint8_t> key = seed_key_of(s);
  if (key == g_last_key && s->id == g_last_study)
    return;
  start_run(s, std::move(key));
}

// A second call keeps the existing timer.
void install_live_tracking() {
  if (!g_watch)
    g_watch = g_timeout_add(k_watch_ms, on_watch, nullptr);
}

// Waits for a running job to end, as tracking is not interrupted, and only then frees the job and
// the data copy the worker was using. The cleared key makes the next tick with a live study start
// afresh with a new copy.
void reset_live_tracking() {
  ++g_generation;
  join_worker();
  if (g_job)
    ++g_stats.dropped;
  g_job.reset();
  g_copy.reset();
  g_last_key.clear();
  g_last_study = -1;
}

bool live_tracking_running() { return g_job != nullptr; }
// Zero or less goes back to the automatic count. A run already started is not affected.
void set_live_tracking_threads(int32_t n) { g_threads = n; }
const LiveTrackingStats& live_tracking_stats() { return g_stats; }

// Built like the key kept in the statistics as shown_seed, so comparing the two tells whether the
// display has caught up with the seed. Empty when no study is live.
std::vector<uint8_t> current_live_seed() {
  STUDY_OBJECT* s = live_study();
  return s ? seed_key_of(s) : std::vector<uint8_t>{};
}

} // namespace kub::ui
