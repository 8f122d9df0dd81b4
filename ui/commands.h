#pragma once
// The menu bar's command table and the commands behind it. Every command is a plain function of no
// arguments acting on the application context, so tests can run it without a menu.

#include <cstdint>

namespace kub::ui {

enum class MenuKind : int32_t { item, separator, branch, last_branch, radio_first, radio };

struct MenuCommand {
  const char* path;        // item-factory style path, "/File/Quit"
  const char* accelerator; // gtk_accelerator_parse syntax, or nullptr
  void (*action)();        // nullptr for separators and branches
  MenuKind kind;
};

// The items of the main menu bar, in order: the 66 of the workstation, the two exchange-format items
// (NIfTI import, track line export), each after a separator at the end of its menu, "Save actions
// as script" after "Save work data", and the workstation's later additions. A "\/" in a path is a
// slash of the label ("Track lines (.tck \/ .trk) "), not a submenu.
const MenuCommand* main_menu_commands(int32_t* count);

void command_open_work_data();
void command_import_dicom();
void command_import_dti_file();
void command_import_raw_file();
void command_import_mpg_file();
void command_import_study_object();
void command_import_roi_object();
void command_save_work_data();
void command_export_dti_file();
void command_export_raw_file();
void command_export_mpg_file();
void command_export_study_object();
void command_export_roi_object();
void command_quit();
void command_mpg_preset_ge6();
void command_mpg_preset_ge13();
void command_mpg_preset_jones30();
void command_mpg_total_channels();
void command_mpg_so_channels();
void command_mpg_uniform_b();
void command_roi_objects_hide();
void command_roi_objects_show();
void command_roi_objects_auto_off();
void command_roi_objects_auto_on();
void command_toggle_realtime_analysis();
void command_add_computational_channels();
void command_voxelize_grey();
void command_voxelize_color();
void command_voxelize_roi();
void command_frame_first_channel();
void command_frame_last_channel();
void command_frame_next_channel();
void command_frame_previous_channel();
void command_upload_current_channel();
void command_adjust_greyscale();
void command_export_roi_to_editor();
void command_about();

} // namespace kub::ui
