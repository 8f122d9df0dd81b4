#pragma once
// The program's life: start-up in its fixed order, the 180 ms renderer poll tick, quit and tear-down,
// and the program side of the volume exchange with the renderer. GUI thread only.

#include <cstdint>

struct KubRawVolumeData;

// Takes over the renderer's current volume as app->volume and writes the memo's source text; 0 / -1.
int32_t connect_and_download_volume();
// Replaces the renderer's volume by the whole volume ("Transfering to ZENTRAVIEW... done").
void transfer_volume_to_renderer(const KubRawVolumeData* volume);
// Sends the current channel of the slice view on the shown page, or the "No ROI palette frame" notice.
void upload_current_channel();

namespace kub::ui {

// Exactly one decimal argument gives the board number; anything else 0.
int32_t board_number_from_args(int argc, char** argv);

// Start-up; 1 on success, 0 on failure (the caller then exits with status 0).
int32_t initialize_application(int argc, char** argv);
// Tear-down after the main loop.
void finalize_application();
// The exit status after a failed start-up: 1 without a live renderer, else 0.
int startup_exit_status();
// Checks the renderer now; once it is gone the window says so (once) and every later link wait is cut
// to one board read. false when the renderer is gone.
bool ensure_renderer();
bool renderer_is_lost();

// One poll tick: broadcast info, following slice views, realtime readout, page change.
void poll_renderer();
// Removes the running poll timer and arms a new one firing after `ms`.
void restart_poll_timer(unsigned ms);
// 254 selects the "Study performer" page, 146 the "ROI editor" page; other values are ignored.
void set_page_mode(int32_t mode);

// A new data source in the views: every view bound to app->volume (while the panels are built), the
// seed spacings, the MPG notice.
void prepare_views_for_volume(int32_t enable);

} // namespace kub::ui
