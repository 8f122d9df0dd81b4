// The commands of the main menu bar: each checks what it needs, calls one engine or file function
// and shows the result. The work itself lives below ui/.
#include "ui/commands.h"

#include "dti/computed_channels.h"
#include "dti/dti_data.h"
#include "files/data_source.h"
#include "files/object_files.h"
#include "files/work_session.h"
#include "objects/app_context.h"
#include "objects/renderer_objects.h"
#include "objects/study_analysis.h"
#include "objects/study_object.h"
#include "objects/trackline_voxelization.h"
#include "link/ipc.h"
#include "ui/application.h"
#include "ui/long_work.h"
#include "ui/main_window.h"
#include "ui/panels.h"
#include "base/console.h"
#include "base/ui_hooks.h"

#include <chrono>
#include <ctime>
#include <gtk/gtk.h>
#include <string>
#include <thread>

namespace kub::ui {

namespace {

// Tests each pointer before following it, so it can be asked at any time, even before start-up has
// made the context.
bool mpg_ready() { return app && app->dti_data && app->dti_data->ready == 1; }

// Palette-frame navigation on the slice view of the shown page; nothing without one.
// always: show (and re-window) even when the channel stays, as First and Last do.
void frame_channel(int32_t (*next)(int32_t current, int32_t last), bool always) {
  SliceView* view = panels_built() ? shown_slice_view() : nullptr;
  if (!view || !app || !app->volume)
    return;
  const int32_t current = slice_view_channel(view);
  // Channels count from 0: a volume with 7 channels has 6 as its last.
  const int32_t last = app->volume->matrix_size->c - 1;
  // The result is not clamped here, so each `next` passed in must itself stay within 0 and last.
  const int32_t ch = next(current, last);
  if (ch != current || always)
    show_slice_view_channel(view, ch);
}

} // namespace

void command_open_work_data() { open_work_data_command(); }
void command_save_work_data() { save_work_data_command(); }
void command_import_study_object() { import_study_object_command(); }
void command_import_roi_object() { import_roi_object_command(); }
void command_export_study_object() { export_study_object_command(); }
void command_export_roi_object() { export_roi_object_command(); }
void command_export_roi_to_editor() { export_study_region_to_roi(); }
void command_import_dicom() { import_dicom_directory_command(); }
void command_import_dti_file() { import_dti_file_command(); }
void command_import_raw_file() { import_zentraview_file_command(); }
void command_import_mpg_file() { import_mpg_file_command(); }
void command_export_dti_file() { export_dti_file_command(); }
void command_export_raw_file() { export_zentraview_file_command(); }
void command_export_mpg_file() { export_mpg_file_command(); }

// Asks only when DTI data is ready; otherwise it quits at once. gtk_main_quit only ends the main
// loop, and the context is still there until finalize_application runs.
void command_quit() {
  if (mpg_ready()) {
    kub_beep();
    if (ask_question("Important Notice", "Do you REALLY quit the program?", 240, 100) != KUB_QUESTION_OK)
      return;
  }
  gtk_main_quit();
}

// Like the other MPG commands below, this does nothing while there is no context, that is before
// start-up or after tear-down.
void command_mpg_preset_ge6() {
  if (app)
    mpg_preset_single_so_ge6(app->dti_data);
}
void command_mpg_preset_ge13() {
  if (app)
    mpg_preset_single_so_ge13(app->dti_data);
}
void command_mpg_preset_jones30() {
  if (app)
    mpg_preset_jones30(app->dti_data);
}
void command_mpg_total_channels() {
  if (app)
    mpg_set_total_dti_channels(app->dti_data);
}
void command_mpg_so_channels() {
  if (app)
    mpg_set_so_channels(app->dti_data);
}
void command_mpg_uniform_b() {
  if (app)
    mpg_set_uniform_b_value(app->dti_data);
}

void command_roi_objects_hide() {
  if (!app)
    return;
  clear_roi_objects();
  // renderer_back reads this flag, so hidden ROI objects stay hidden after a reconnection.
  app->show_roi_objects = 0;
}
void command_roi_objects_show() {
  if (!app)
    return;
  app->show_roi_objects = 1;
  refresh_roi_objects();
}
// Stops later automatic refreshes only; objects already drawn are left as they are.
void command_roi_objects_auto_off() {
  if (app)
    app->auto_update_roi_objects = 0;
}
void command_roi_objects_auto_on() {
  if (!app)
    return;
  app->auto_update_roi_objects = 1;
  // Brings the objects up to date at once; from here on poll_renderer refreshes them at each page
  // change.
  refresh_roi_objects();
}

void command_toggle_realtime_analysis() { toggle_realtime_analysis(); }

void command_add_computational_channels() {
  if (!app)
    return;
  KubDtiData* dti = app->dti_data;
  if (!dti || dti->ready != 1 || !dti->volume) {
    notify_mpg_not_ready();
    return;
  }
  // Checked now because poll_renderer skips its ticks during long work. The result is not used:
  // the maps are computed even without a renderer, and the shortened bounds then keep the uploads
  // from waiting long.
  ensure_renderer();
  // The maps are computed and sent off the main loop; the one-second pacing of the uploads waits on
  // the worker, so the window stays drawn and Cancel stops the uploads still to come.
  run_long_work("Add computational channels", true, [dti](LongWork& job) {
    job.set_stage("Computing the four maps");
    const auto t0 = std::chrono::steady_clock::now();
    // A third of the estimated level, cut to a whole number: a level of 1000 gives 333.
    const auto threshold = static_cast<int16_t>(estimate_So_level(dti->volume) / 3);
    const int32_t n = KUBdti_AddComputationalChannels(dti, threshold, 4);
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    kub_console("Analysis completed in %3.2f sec.\n", static_cast<double>(elapsed_ms) * 0.001);
    int32_t sent = 0;
    // Cancel is looked at between uploads, so one already begun is finished. The computed channels
    // stay in the volume either way.
    for (int32_t i = 0; i < n && !job.cancel.load(); ++i) {
      job.set_stage("Sending channel " + std::to_string(i + 1) + " of " + std::to_string(n) + " to ZENTRAVIEW");
      kub_console("Sending a computational channel to ZENTRAVIEW... ");
      // The new channels are the last n of the volume, and c is read after they were added. With
      // 14 channels in all and n = 4, the indices sent are 10, 11, 12 and 13.
      KUBipc_SendSingleChannelOfRawVolumeData(dti->volume, dti->volume->matrix_size->c - n + i);
      kub_console("done.\n");
      ++sent;
      // One channel per second of local time: wait for the seconds field to change.
      const std::time_t second = std::time(nullptr);
      // The wait lasts up to a second, depending on when in the current second the upload ended.
      // Testing cancel here too lets it end within about 10 ms.
      while (std::time(nullptr) == second && !job.cancel.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Cancel is the only way out of the loop before all n are sent.
    if (sent < n)
      kub_console("Cancelled: %d of %d computational channels sent to ZENTRAVIEW.\n", sent, n);
    kub_console("%d channels added.\n", n);
  });
}

void command_voxelize_grey() { voxelize_tracklines_as_grey(); }
void command_voxelize_color() { voxelize_tracklines_as_color(); }
void command_voxelize_roi() { voxelize_tracklines_as_roi(); }

// First and Last pass true, so the channel is shown again even if it is already the current one.
void command_frame_first_channel() {
  frame_channel([](int32_t, int32_t) { return 0; }, true);
}
void command_frame_last_channel() {
  frame_channel([](int32_t, int32_t last) { return last; }, true);
}
// Stops at the last channel instead of wrapping round: with last = 6, channel 5 goes to 6 and 6
// stays 6. Since `always` is false, nothing is shown again in that case.
void command_frame_next_channel() {
  frame_channel([](int32_t c, int32_t last) { return c < last ? c + 1 : c; }, false);
}
void command_frame_previous_channel() {
  frame_channel([](int32_t c, int32_t) { return c > 0 ? c - 1 : c; }, false);
}
void command_upload_current_channel() { upload_current_channel(); }
void command_adjust_greyscale() {
  // Without built panels or a slice view on the shown page the command silently does nothing,
  // unlike the upload command, which shows a notice.
  if (SliceView* view = panels_built() ? shown_slice_view() : nullptr)
    adjust_slice_view_greyscale(view);
}

void command_about() {
  show_message_box("About Ryx",
                   "Ryx: MR diffusion-tensor imaging workstation\n"
                   "developed by the Ryx laboratory.\n\n"
                   "This software is provided \"as is\", without\n"
                   "warranty of any kind, express or implied.\n"
                   "In no event shall the authors be liable for\n"
                   "any claim or damages arising from its use.",
                   360,
                   240);
}

} // namespace kub::ui
