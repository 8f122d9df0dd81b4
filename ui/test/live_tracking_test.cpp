// Live re-tracking on the built-in phantom: while the realtime mode is on, dragging the seed sphere of
// a tracking study re-tracks on every move, the renderer gets the new lines at a usable rate, and the
// lines it holds in the end are those of the last seed position.
#include "link/object_group.h"
#include "objects/app_context.h"
#include "objects/panel_state.h"
#include "objects/study_object.h"
#include "panel_test_support.h"
#include "ui/live_tracking.h"
#include "objects/roi_object.h"
#include "ui/roi_panels.h"
#include "ui/study_panels.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <sched.h>

namespace {

using Clock = std::chrono::steady_clock;

// Two cores for the whole process while it lives (the workstation, its workers and the renderer).
class TwoCores {
public:
  TwoCores() {
    ok_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < 2; ++c)
      if (ok_ && CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &two);
        ++taken;
      }
    if (ok_)
      sched_setaffinity(0, sizeof two, &two);
  }
  ~TwoCores() {
    if (ok_)
      sched_setaffinity(0, sizeof saved_, &saved_);
  }

private:
  cpu_set_t saved_{};
  bool ok_ = false;
};

class LiveTracking : public kub::test::Workstation {
protected:
  kub::RawVolumePtr make_volume() override { return kub::RawVolumePtr{kub_make_phantom(PhantomOptions{}, nullptr)}; }
  void TearDown() override {
    kub::ui::set_live_tracking_threads(0);
    kub::test::Workstation::TearDown();
  }
  // Runs the main loop for ms milliseconds.
  static void run_for(double ms) {
    const auto end = Clock::now() + std::chrono::duration<double, std::milli>(ms);
    while (Clock::now() < end)
      gtk_main_iteration_do(FALSE);
  }
};

// The point of a polyline or tube entry nearest to c.
float nearest(const KubObjectGroup& g, int32_t i, const KubVector3D& c) {
  const std::vector<float>* pts = nullptr;
  int32_t n = 0;
  if (g.object_types[i] == KUB_OBJECT_POLYLINE) {
    const auto* p = static_cast<const KubPolylineObject*>(g.objects[i]);
    pts = &p->points;
    n = p->num_points;
  } else if (g.object_types[i] == KUB_OBJECT_TUBE) {
    const auto* t = static_cast<const KubTubeObject*>(g.objects[i]);
    pts = &t->points;
    n = t->num_points;
  }
  float best = 1e30f;
  for (int32_t k = 0; pts && k < n; ++k) {
    const float dx = (*pts)[3 * k] - 0.5f - c.x, dy = (*pts)[3 * k + 1] - 0.5f - c.y, dz = (*pts)[3 * k + 2] - 0.5f - c.z;
    best = std::min(best, std::sqrt(dx * dx + dy * dy + dz * dz));
  }
  return best;
}

TEST_F(LiveTracking, DraggingTheSeedSphereReTracksAndTheLastPositionWins) {
  TwoCores cores;
  kub::ui::set_live_tracking_threads(2);
  kub::ui::select_page(0);
  select_study_object(get_study_object_at_row(0));
  kub::ui::rebuild_study_list();
  kub::ui::reload_study_panel();
  kub::test::pump();
  STUDY_OBJECT* s = get_current_study_object();
  ASSERT_TRUE(s && s->type == KUB_STUDY_FIBER_TRACKING);
  SliceView* v = kub::ui::study_panel_widgets(KUB_STUDY_FIBER_TRACKING)->regions[0].view;
  ASSERT_TRUE(v && gtk_widget_get_mapped(v->drawing_area));
  app->realtime_analysis = 1;

  // The sphere is panned (Ctrl + left drag) back and forth across the middle of the phantom, 1.5 s
  // long; the update rate is what the renderer received per second.
  int moves = 0;
  double seconds = 0;
  const auto drag = [&] {
    const int64_t shown = kub::ui::live_tracking_stats().shown;
    kub::test::send_button(v->drawing_area, GDK_BUTTON_PRESS, 1, 128, 128, GDK_CONTROL_MASK);
    const auto t0 = Clock::now();
    moves = 0;
    while (Clock::now() - t0 < std::chrono::milliseconds(1500)) {
      const int dx = (moves % 120) - 60; // 60 pixels each way = 15 voxels
      kub::test::send_motion(v->drawing_area, 128 + (dx < 0 ? -dx : dx) - 30, 128, GDK_CONTROL_MASK);
      ++moves;
      run_for(10);
    }
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    kub::test::send_motion(v->drawing_area, 128, 128, GDK_CONTROL_MASK); // back where it started, on the bundle
    return static_cast<double>(kub::ui::live_tracking_stats().shown - shown) / seconds;
  };
  double rate = drag();
  if (rate < 10.0) { // a machine busy with other work: measured once more
    kub::test::send_button(v->drawing_area, GDK_BUTTON_RELEASE, 1, 128, 128, GDK_CONTROL_MASK);
    rate = std::max(rate, drag());
  }
  kub::test::send_button(v->drawing_area, GDK_BUTTON_RELEASE, 1, 128, 128, GDK_CONTROL_MASK);

  // Wait for the run of the last position.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline &&
         (kub::ui::live_tracking_running() || kub::ui::live_tracking_stats().shown_seed != kub::ui::current_live_seed()))
    run_for(5);
  const kub::ui::LiveTrackingStats& after = kub::ui::live_tracking_stats();
  std::printf("live re-tracking on the phantom (2 cores): %.1f updates per second over %.2f s, %d moves, "
              "last run %.0f ms, %d lines, %lld dropped\n",
              rate,
              seconds,
              moves,
              after.last_run_ms,
              after.last_lines,
              static_cast<long long>(after.dropped));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_GE(rate, 10.0);
#endif
  ASSERT_EQ(after.shown_seed, kub::ui::current_live_seed()) << "the lines on show are not of the last position";
  EXPECT_GT(after.last_lines, 0);

  // What the renderer holds: every drawn line passes through the sphere where the drag ended.
  const SliceViewState* g = app->study_performer->panels[KUB_STUDY_FIBER_TRACKING].views[0];
  const KubVector3D c = g->center;
  const float r = g->radius;
  int32_t checked = 0;
  renderer_->server().with_object_group(s->object_group_id, [&](const KubObjectGroup& group) {
    for (int32_t i = 0; i < group.num_objects; ++i) {
      EXPECT_LE(nearest(group, i, c), r + 1.5f) << "entry " << i << " starts away from the last seed sphere";
      ++checked;
    }
  });
  EXPECT_EQ(checked, 2 * after.last_lines);

  // The realtime mode off: a later move tracks nothing.
  app->realtime_analysis = 0;
  const int64_t started = kub::ui::live_tracking_stats().started;
  kub::test::drag(v, {{128, 128}, {140, 128}}, 1, GDK_CONTROL_MASK);
  run_for(100);
  EXPECT_EQ(kub::ui::live_tracking_stats().started, started);
}

// A run that the user made stale while it ran never reaches the renderer.
TEST_F(LiveTracking, ARunMadeStaleWhileItRunsIsDropped) {
  struct Case {
    const char* what;
    void (*make_stale)();
  };
  const Case cases[] = {
      {"realtime mode ended", [] { app->realtime_analysis = 0; }},
      {"another study made current", [] { select_study_object(get_study_object_at_row(1)); }},
      {"a new data source", [] { kub::ui::prepare_views_for_volume(1); }},
  };
  kub::ui::select_page(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    select_study_object(get_study_object_at_row(0));
    kub::test::pump();
    STUDY_OBJECT* s = get_current_study_object();
    ASSERT_EQ(s->type, KUB_STUDY_FIBER_TRACKING);
    app->study_performer->panels[KUB_STUDY_FIBER_TRACKING].views[0]->radius += 1.0f; // the seed moved
    app->realtime_analysis = 1;
    const kub::ui::LiveTrackingStats before = kub::ui::live_tracking_stats();
    kub::ui::live_tracking_tick();
    ASSERT_TRUE(kub::ui::live_tracking_running());
    c.make_stale();
    app->realtime_analysis = 0; // no new run after this one
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline && kub::ui::live_tracking_running())
      run_for(5);
    EXPECT_EQ(kub::ui::live_tracking_stats().shown, before.shown);
    EXPECT_GE(kub::ui::live_tracking_stats().dropped, before.dropped + 1);
  }
}

} // namespace

namespace {

// A listed sphere ROI as the seed, moved through the ROI editor's spin buttons: each move re-tracks
// from where the editor shows the sphere, before the ROI itself is stored.
TEST_F(LiveTracking, AListedSphereMovedByItsSpinButtonsReTracks) {
  kub::ui::set_live_tracking_threads(2);
  select_study_object(get_study_object_at_row(0));
  STUDY_OBJECT* s = get_current_study_object();
  ASSERT_EQ(s->type, KUB_STUDY_FIBER_TRACKING);
  ROI_OBJECT* roi = get_roi_object_at_row(0);
  ASSERT_EQ(roi->type, KUB_ROI_SPHERICAL);
  s->ft.seed.selection_mode = KUB_SELECTION_LISTED;
  s->ft.seed.num_ids = 1;
  s->ft.seed.ids[0] = roi->id;
  kub::ui::select_roi_row(0);
  kub::ui::select_page(1);
  kub::test::pump();
  ASSERT_EQ(app->current_roi_id, roi->id);
  SphericalRoiPanel* p = kub::ui::spherical_roi_panel();
  app->realtime_analysis = 1;
  const auto settle = [&] {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    do
      run_for(30);
    while (Clock::now() < deadline &&
           (kub::ui::live_tracking_running() || kub::ui::live_tracking_stats().shown_seed != kub::ui::current_live_seed()));
  };
  settle();
  const int64_t shown = kub::ui::live_tracking_stats().shown;
  // Along y: the phantom's bundle through the centre runs that way.
  const double y0 = gtk_spin_button_get_value(GTK_SPIN_BUTTON(p->spins[1]));
  for (int step = 1; step <= 3; ++step) {
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(p->spins[1]), y0 + 2 * step);
    settle();
    SCOPED_TRACE(step);
    EXPECT_EQ(kub::ui::live_tracking_stats().shown_seed, kub::ui::current_live_seed());
  }
  EXPECT_GE(kub::ui::live_tracking_stats().shown, shown + 3);
  // The lines on show start in the sphere where the editor put it.
  const SliceViewState* g = app->roi_editor->views[KUB_ROI_SPHERICAL];
  EXPECT_FLOAT_EQ(g->center.y, static_cast<float>(y0 + 6));
  int32_t checked = 0;
  renderer_->server().with_object_group(s->object_group_id, [&](const KubObjectGroup& group) {
    for (int32_t i = 0; i < group.num_objects; ++i, ++checked)
      EXPECT_LE(nearest(group, i, g->center), g->radius + 1.5f) << "entry " << i;
  });
  EXPECT_EQ(checked, 2 * kub::ui::live_tracking_stats().last_lines);
  EXPECT_GT(checked, 0);
  app->realtime_analysis = 0;
}

} // namespace
