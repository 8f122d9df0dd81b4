// Data source replacement and the File menu's import / export commands.

#include "files/data_source.h"

#include "formats/dicom.h"
#include "formats/dti_file.h"
#include "formats/mpg_file.h"
#include "formats/raw_volume_file.h"
#include "link/ipc.h"
#include "link/object_group.h"
#include "objects/app_context.h"
#include "objects/renderer_objects.h"
#include "objects/roi_object.h"
#include "objects/study_object.h"
#include "base/console.h"
#include "base/ui_hooks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

char g_paths[static_cast<int>(KubPathSlot::count)][kub_path_capacity] = {};
KubPrepareViewsHook g_prepare_views = nullptr;

// Where the description of a new data source is built before it replaces the memo text.
struct Description {
  char text[kub_memo_text_size] = {};
};

// Only the exact value 1 counts as ready, and a missing app or DTI record counts as not ready. The
// discard question, the layout notice and the final status text all depend on this test.
bool app_ready() { return app && app->dti_data && app->dti_data->ready == 1; }

// Asks before a loaded, analysable session is thrown away; true to go on.
bool may_discard_session() {
  if (!app_ready())
    return true;
  return ask_question("Important Notice", "Discard current session data?", 240, 100) == KUB_QUESTION_OK;
}

// The new volume's contents go into app->volume, so that every holder of that record sees the new
// data; the record left holding the old contents is released.
void install_volume(KubRawVolumeData* fresh) {
  // With no record yet, the fresh one becomes app->volume itself. Otherwise fresh is deleted after
  // the swap, so callers must carry on with app->volume and never with the pointer they passed in.
  if (!app->volume) {
    app->volume = fresh;
    return;
  }
  KUB_SwapRawVolumeData(app->volume, fresh);
  KUB_DeleteRawVolumeData(fresh);
}

// The value dialog until a positive size: a cancelled dialog keeps its prefilled "1.0".
float ask_voxel_size() {
  // strtof gives 0 for text that is not a number, so "abc", "0" and "-2" all ask again. The buffer
  // is refilled with "1.0" on every pass, which lets a cancelled dialog end the loop with 1.0.
  for (;;) {
    char buffer[64] = "1.0";
    enter_value("voxel size(mm)", buffer, sizeof buffer);
    const float v = std::strtof(buffer, nullptr);
    if (v > 0.0f)
      return v;
  }
}

void select_first_rows() {
  if (STUDY_OBJECT* s = get_study_object_at_row(0))
    select_study_object(s);
  if (ROI_OBJECT* r = get_roi_object_at_row(0))
    select_roi_object(r);
  kub_ui_refresh(KubRefresh::study_list);
  kub_ui_refresh(KubRefresh::roi_list);
}

void show_study_performer_page() {
  app->page_mode = KUB_PAGE_STUDY_PERFORMER;
  kub_ui_refresh(KubRefresh::page_study);
}

// Steps shared by every import once the new data is installed.
void replace_objects_and_tell_renderer(const char* description) {
  // The pointer is cleared along with the group, so that later steps cannot reach the deleted
  // group.
  if (app->roi_object_group) {
    KUB_DeleteObjectGroup(app->roi_object_group);
    app->roi_object_group = nullptr;
  }
  clear_roi_objects();
  kub_console("ROI cleaned in ZENTRAVIEW.\n");
  // The old objects must go before create_default_objects runs further down, or the defaults would
  // be removed with them.
  clean_up_objects();
  // The "%s" format keeps percent signs in a file's description literal, and text longer than the
  // memo is cut to fit.
  std::snprintf(app->memo_text, sizeof app->memo_text, "%s", description);
  kub_ui_refresh(KubRefresh::memo);
  transfer_volume_to_renderer(app->volume);
  create_default_objects();
  prepare_views_for_new_volume(1);
  select_first_rows();
  show_study_performer_page();
  send_voxel_size_to_renderer(app->dti_data ? app->dti_data->voxel_size : 0.0f);
  set_status_message(app_ready() ? " initialized." : " MPG not ready.");
}

// File dialog on a remembered path; true when a path was chosen.
bool choose_file(KubPathSlot slot, const char* initial_name) {
  // The dialog works directly on the slot's buffer, so after true the caller reads the chosen path
  // back with get_remembered_path(slot).
  return select_file(get_remembered_path(slot), kub_path_capacity, initial_name) == KUB_FILE_OK;
}

} // namespace

char* get_remembered_path(KubPathSlot slot) {
  const int i = static_cast<int>(slot);
  // A slot outside the enum's range, count included, falls back to slot 0 (dti) instead of
  // indexing past the table.
  return g_paths[i >= 0 && i < static_cast<int>(KubPathSlot::count) ? i : 0];
}

KubRawVolumeData* read_zentraview_volume(const char* path, float* voxel_size, char* description, size_t capacity) {
  int32_t result = KUB_RAW_FILE_OK;
  KubRawVolumeData* volume = read_raw_volume_file(path, voxel_size, description, capacity, &result);
  // Only a wrong or malformed header brings up this box; other failures just return nullptr.
  if (!volume && (result == KUB_RAW_FILE_NOT_RAW || result == KUB_RAW_FILE_MALFORMED))
    show_message_box("Warning", "This is NOT a ZENTRAVIEW file.", 240, 100);
  if (voxel_size)
    *voxel_size = 0.0f;
  return volume;
}

void set_prepare_views_hook(KubPrepareViewsHook hook) { g_prepare_views = hook; }

void prepare_views_for_new_volume(int32_t enable) {
  // An installed hook replaces the default steps below entirely, so it has to cover whatever the
  // views need from them.
  if (g_prepare_views) {
    g_prepare_views(enable);
    return;
  }
  compute_seed_spacings();
  kub_ui_refresh(KubRefresh::slice_views);
  if (enable && app_ready())
    notify_recognized_dti_data(app->dti_data);
}

void install_dti_data(KubDtiData* dti_data) {
  if (!app || !dti_data)
    return;
  // The old record is released first, yet install_volume still uses app->volume afterwards, so
  // this call must leave the volume alone. dti_data must not be the record already installed,
  // because it would be freed here.
  KUBdti_DeleteDiffusionTensorImageData(app->dti_data);
  app->dti_data = dti_data;
  install_volume(dti_data->volume);
  // The volume record that came with dti_data may have been deleted by the swap, so the pointer is
  // redirected to the surviving one.
  dti_data->volume = app->volume;
  KUBdti_DumpMPGvectorSetting(dti_data);
}

void transfer_volume_to_renderer(const KubRawVolumeData* volume) {
  kub_console("Transfering to ZENTRAVIEW... ");
  // Every channel: the renderer's volume is what the workstation holds, computed maps included.
  if (volume)
    KUBipc_SendRawVolumeData(volume);
  kub_console("done\n");
}

void send_voxel_size_to_renderer(float voxel_size) {
  if (KUBipc_SendVoxelSize(voxel_size) != 0)
    kub::report(kub::Level::warning, "Warning: Voxel size is not specified in ZENTRAVIEW.\n");
}

int32_t import_data_source(char* path, size_t capacity, KubVolumeLoader loader) {
  if (!app || !path || capacity == 0)
    return 0;
  // Every return from here up to the installation leaves app's data untouched.
  if (!may_discard_session())
    return 0;
  if (select_file(path, capacity, nullptr) != KUB_FILE_OK)
    return 0;

  auto description = std::make_unique<Description>();
  // A DTI file yields a complete record with its own voxel size, while a loader yields a bare
  // volume, for which the DTI record and the voxel size must be set up here.
  if (!loader) {
    KubDtiData* dti = read_dti_file(path, description->text, sizeof description->text);
    if (!dti)
      return 0;
    install_dti_data(dti);
  } else {
    float voxel_size = 0.0f;
    KubRawVolumeData* volume = loader(path, &voxel_size, description->text, sizeof description->text);
    if (!volume)
      return 0;
    kub_console("Volume data OK. Replacing.\n");
    install_volume(volume);
    // Built from app->volume because the loader's pointer may be gone by now. The record can be
    // absent afterwards, hence the check before voxel_size is stored.
    create_dti_data(app->volume, &app->dti_data);
    // Written as a negation so that NaN, like zero or a negative size, also leads to the question.
    if (!(voxel_size > 0.0f))
      voxel_size = ask_voxel_size();
    kub_console("Voxel size is specified as %f mm.\n", voxel_size);
    if (app->dti_data)
      app->dti_data->voxel_size = voxel_size;
  }
  replace_objects_and_tell_renderer(description->text);
  return 1;
}

void import_dicom_directory_command() {
  import_data_source(get_remembered_path(KubPathSlot::dicom), kub_path_capacity, read_dicom_directory);
}

void import_dti_file_command() { import_data_source(get_remembered_path(KubPathSlot::dti), kub_path_capacity, nullptr); }

void import_zentraview_file_command() {
  // read_zentraview_volume reports a voxel size of 0, so each successful import through this
  // command asks for it.
  import_data_source(get_remembered_path(KubPathSlot::zentraview), kub_path_capacity, read_zentraview_volume);
}

void export_dti_file_command() {
  if (!app || !choose_file(KubPathSlot::dti, nullptr))
    return;
  write_dti_file(app->dti_data, get_remembered_path(KubPathSlot::dti));
}

void export_zentraview_file_command() {
  if (!app || !choose_file(KubPathSlot::zentraview, "exported.raw"))
    return;
  write_raw_volume_file(app->volume, get_remembered_path(KubPathSlot::zentraview));
}

void import_mpg_file_command() {
  if (!app || !app->dti_data || !choose_file(KubPathSlot::mpg, nullptr))
    return;
  const char* path = get_remembered_path(KubPathSlot::mpg);
  if (read_mpg_file(app->dti_data, path) != 0) {
    // A refused file keeps the setting but the command still reports and dumps it; only a file
    // that cannot be opened ends the command.
    std::FILE* f = std::fopen(path, "r");
    if (!f)
      return;
    std::fclose(f);
  }
  set_status_message("MPG vector data imported.");
  KUBdti_DumpMPGvectorSetting(app->dti_data);
}

void export_mpg_file_command() {
  if (!app || !app->dti_data || !choose_file(KubPathSlot::mpg, nullptr))
    return;
  // Zero means the file was written; otherwise the status line keeps its previous text.
  if (write_mpg_file(app->dti_data, get_remembered_path(KubPathSlot::mpg)) == 0)
    set_status_message("MPG vector data exported.");
}
