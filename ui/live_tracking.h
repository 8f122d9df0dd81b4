#pragma once
// Live re-tracking: while the realtime mode is on and the current study is a fiber tracking study,
// every move of its seed region (the seed view's sphere or outline, or a listed ROI as the ROI editor
// shows it) runs the tracking again on a worker thread and sends the new lines to the renderer.
// One run at a time: a move during a run waits and the newest position starts as soon as the run
// ends; each run carries a generation, and a run that a new data source, another study or the end
// of the realtime mode made stale is dropped on arrival. The worker reads only its own copy of the
// DTI data and its own seeds; its result comes back to the main loop with g_idle_add, where the
// lines are marked by the target and avoidance regions and sent. GUI thread only (but the worker).

#include <cstdint>
#include <vector>

namespace kub::ui {

struct LiveTrackingStats {
  int64_t started = 0; // runs started
  int64_t shown = 0;   // runs whose lines were sent
  int64_t dropped = 0; // runs dropped as stale
  double last_run_ms = 0.0;
  int32_t last_lines = 0;          // lines (pairs) drawn by the last shown run
  std::vector<uint8_t> shown_seed; // the seed region of the lines on show (serialized geometries)
};

// Arms the 20 ms watch; called once at start-up.
void install_live_tracking();
// Joins a running worker and drops its result; the DTI copy goes too (a new data source).
void reset_live_tracking();
// One watch pass now: starts a run when the seed region moved and no run is going.
void live_tracking_tick();
bool live_tracking_running();
// Engine workers of a run: 0 (the default) the hardware's threads, at most 8.
void set_live_tracking_threads(int32_t n);
const LiveTrackingStats& live_tracking_stats();
// The seed region of the current study as it stands now (what shown_seed is compared with); empty
// when live tracking does not apply.
std::vector<uint8_t> current_live_seed();

} // namespace kub::ui
