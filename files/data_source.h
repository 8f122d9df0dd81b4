#pragma once
// Replacing the data source: import_data_source, the common sequence of the DTI file, ZENTRAVIEW
// file and DICOM directory imports, which installs a new volume and KubDtiData into `app` and replaces
// all studies and ROIs; the File menu's import and export commands around it; and the paths each
// command remembers between uses. GUI thread only.
//
// Nothing is replaced until the new data was read completely: a refused file, a declined question or
// a cancelled dialog leave the volume, the DTI data, the objects and the memo as they were.

#include "dti/dti_data.h"
#include "volume/raw_volume.h"

#include <cstddef>
#include <cstdint>

// Paths remembered between uses of a command; the DTI import and export share one, as do the
// ZENTRAVIEW import and export, the MPG import and export and each object file pair.
enum class KubPathSlot : int32_t { dti = 0, zentraview, dicom, mpg, roi_object, study_object, session, count };
inline constexpr size_t kub_path_capacity = 1024;
// The slot's buffer (kub_path_capacity bytes, "" at first); lives for the whole run.
char* get_remembered_path(KubPathSlot slot);

// A volume loader: (path, voxel size out, description buffer, its capacity) -> new volume or nullptr.
// read_dicom_directory is one; read_zentraview_volume below is the other.
using KubVolumeLoader = KubRawVolumeData* (*)(const char* path, float* voxel_size, char* description, size_t capacity);

// The ZENTRAVIEW import loader: the raw volume file with its "Warning" box for a wrong header; the
// voxel size out is always 0 (the format carries none).
KubRawVolumeData* read_zentraview_volume(const char* path, float* voxel_size, char* description, size_t capacity);

// What the views must do for a newly installed volume (bind the slice views, sensitise them, hand the
// matrix size to the panels). ui/ installs its prepare_views_for_volume here; without a hook the seed
// spacings are recomputed, the slice views are asked to refresh and, with enable 1 and ready DTI data,
// the recognized layout notice is shown.
using KubPrepareViewsHook = void (*)(int32_t enable);
void set_prepare_views_hook(KubPrepareViewsHook hook);
void prepare_views_for_new_volume(int32_t enable);

// Asks "Discard current session data?" when the DTI data is ready, offers the path buffer in the file
// dialog and, with no loader, reads a DTI file, else runs the loader; then installs the result and runs
// the common tail (renderer ROI objects cleared, objects replaced by the defaults, memo, volume and
// voxel size sent to the renderer, study performer page, status line). 1 when a new data source was
// installed, 0 when nothing changed.
int32_t import_data_source(char* path, size_t capacity, KubVolumeLoader loader);

// Installs dti_data (ownership passes; its volume is a new volume it carries) as app's DTI data: the
// old record is released, the new volume's contents are swapped into app->volume (which every holder
// keeps seeing), the old contents released, and the MPG setting dumped.
void install_dti_data(KubDtiData* dti_data);
// "Transfering to ZENTRAVIEW... ": the whole volume, every channel, replaces the renderer's; "done\n".
void transfer_volume_to_renderer(const KubRawVolumeData* volume);
// Sends the voxel size; "Warning: Voxel size is not specified in ZENTRAVIEW.\n" when refused.
void send_voxel_size_to_renderer(float voxel_size);

// ---- File menu commands ----
void import_dicom_directory_command();   // "/File/Import/DICOM (directory) "
void import_dti_file_command();          // "/File/Import/DTI file (incl. MPG setting) "
void import_zentraview_file_command();   // "/File/Import/ZENTRAVIEW file "
void export_dti_file_command();          // "/File/Export/DTI file (incl. MPG setting) "
void export_zentraview_file_command();   // "/File/Export/ZENTRAVIEW file " (initial name "exported.raw")
void import_mpg_file_command();          // "/File/Import/MPG text file "
void export_mpg_file_command();          // "/File/Export/MPG text file "
