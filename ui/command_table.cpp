/*
 * Holds the main menu bar as one constant table and hands it out with its length. Each row ties a
 * path to an optional shortcut, the command to call and the kind of entry. The path alone gives
 * the nesting, and row order is menu order. Some submenus, such as /Setting/MPG/Presets, appear
 * only inside the paths of their items and have no branch row, so whoever builds the menu must
 * create them from the path.
 */
#include "ui/action_log.h"
#include "ui/commands.h"
#include "ui/exchange_commands.h"
#include "ui/undo.h"
#include "ui/usability.h"
#include "ui/viewer_overlay.h"

namespace kub::ui {

namespace {
// Short names for the three commonest kinds, so that a row fits on one line; the radio kinds and
// last_branch are written out in full.
constexpr MenuKind I = MenuKind::item, S = MenuKind::separator, B = MenuKind::branch;

// Separators and branches carry a null command; other rows need one. Separator names differ within
// a submenu but set no order: under /Setting, sep2 stands before sep1. A radio_first row opens a
// group and the radio row after it joins that group, so the two must stay adjacent. For Auto
// update the first row, Off, agrees with the 0 that start-up stores. The source text "\\/" is the
// two characters \/ in the string. Trailing spaces belong to the path, so a lookup by path must
// include them. No shortcut occurs twice: "L" and "<Control>L" differ by their modifier.
const MenuCommand k_main_menu[] = {
    {"/File", nullptr, nullptr, B},
    {"/File/Open work data", "<Control>O", command_open_work_data, I},
    {"/File/Recent files", nullptr, nullptr, B},
    {"/File/sep1", nullptr, nullptr, S},
    {"/File/Import", nullptr, nullptr, B},
    {"/File/Import/DICOM (directory) ", "<Control>D", command_import_dicom, I},
    {"/File/Import/sep1", nullptr, nullptr, S},
    {"/File/Import/DTI file (incl. MPG setting) ", "<Control>K", command_import_dti_file, I},
    {"/File/Import/sep2", nullptr, nullptr, S},
    {"/File/Import/ZENTRAVIEW file ", "<Control>L", command_import_raw_file, I},
    {"/File/Import/sep3", nullptr, nullptr, S},
    {"/File/Import/MPG text file ", "<Control>M", command_import_mpg_file, I},
    {"/File/Import/sep4", nullptr, nullptr, S},
    {"/File/Import/Study object ", nullptr, command_import_study_object, I},
    {"/File/Import/ROI object ", nullptr, command_import_roi_object, I},
    {"/File/Import/sep5", nullptr, nullptr, S},
    {"/File/Import/NIfTI + bval\\/bvec ", nullptr, command_import_nifti, I},
    {"/File/sep2", nullptr, nullptr, S},
    {"/File/Save work data", "<Control>S", command_save_work_data, I},
    {"/File/Save actions as script", nullptr, command_save_actions_as_script, I},
    {"/File/sep3", nullptr, nullptr, S},
    {"/File/Export", nullptr, nullptr, B},
    {"/File/Export/DTI file (incl. MPG setting) ", nullptr, command_export_dti_file, I},
    {"/File/Export/sep1", nullptr, nullptr, S},
    {"/File/Export/ZENTRAVIEW file ", nullptr, command_export_raw_file, I},
    {"/File/Export/sep2", nullptr, nullptr, S},
    {"/File/Export/MPG text file ", nullptr, command_export_mpg_file, I},
    {"/File/Export/sep3", nullptr, nullptr, S},
    {"/File/Export/Study object ", nullptr, command_export_study_object, I},
    {"/File/Export/ROI object ", nullptr, command_export_roi_object, I},
    {"/File/Export/sep4", nullptr, nullptr, S},
    {"/File/Export/Track lines (.tck \\/ .trk) ", nullptr, command_export_track_lines, I},
    {"/File/sep4", nullptr, nullptr, S},
    {"/File/Quit", "<Control>Q", command_quit_asking, I},
    {"/Edit", nullptr, nullptr, B},
    {"/Edit/Undo", "<Control>Z", command_undo, I},
    {"/Edit/Redo", "<Control><Shift>Z", command_redo, I},
    {"/Setting/MPG/Presets/Single So/GE 6 dir b=1000", nullptr, command_mpg_preset_ge6, I},
    {"/Setting/MPG/Presets/Single So/GE 13 dir b=1000", nullptr, command_mpg_preset_ge13, I},
    {"/Setting/MPG/Presets/sep1", nullptr, nullptr, S},
    {"/Setting/MPG/Presets/Jones 30 dir", nullptr, command_mpg_preset_jones30, I},
    {"/Setting/MPG/sep1", nullptr, nullptr, S},
    {"/Setting/MPG/Manual set/Total DTI channels", nullptr, command_mpg_total_channels, I},
    {"/Setting/MPG/Manual set/So (b=0) channels", nullptr, command_mpg_so_channels, I},
    {"/Setting/MPG/Manual set/sep1", nullptr, nullptr, S},
    {"/Setting/MPG/Manual set/uniform b value", nullptr, command_mpg_uniform_b, I},
    {"/Setting/MPG/sep2", nullptr, nullptr, S},
    {"/Setting/MPG/Show MPG table", nullptr, command_show_mpg_table, I},
    {"/Setting/sep2", nullptr, nullptr, S},
    {"/Setting/Colour FA overlay/Off", nullptr, command_fa_overlay_off, MenuKind::radio_first},
    {"/Setting/Colour FA overlay/On", nullptr, command_fa_overlay_on, MenuKind::radio},
    {"/Setting/Colour FA overlay/Opacity", nullptr, command_fa_overlay_opacity, I},
    {"/Setting/sep1", nullptr, nullptr, S},
    {"/Setting/ROI 3D object/Hide", "F11", command_roi_objects_hide, I},
    {"/Setting/ROI 3D object/Show, Update", "F12", command_roi_objects_show, I},
    {"/Setting/ROI 3D object/sep1", nullptr, nullptr, S},
    {"/Setting/ROI 3D object/Auto update/Off", nullptr, command_roi_objects_auto_off, MenuKind::radio_first},
    {"/Setting/ROI 3D object/Auto update/On", nullptr, command_roi_objects_auto_on, MenuKind::radio},
    {"/Special", nullptr, nullptr, B},
    {"/Special/Start realtime analysis", "<Control>R", command_toggle_realtime_analysis, I},
    {"/Special/sep1", nullptr, nullptr, S},
    {"/Special/Add computational channels", nullptr, command_add_computational_channels, I},
    {"/Special/sep2", nullptr, nullptr, S},
    {"/Special/Voxelize visible tracklines as/Grey volume", nullptr, command_voxelize_grey, I},
    {"/Special/Voxelize visible tracklines as/Color volume", nullptr, command_voxelize_color, I},
    {"/Special/Voxelize visible tracklines as/sep1", nullptr, nullptr, S},
    {"/Special/Voxelize visible tracklines as/Voxelgroup ROI", nullptr, command_voxelize_roi, I},
    {"/Special/sep3", nullptr, nullptr, S},
    {"/Special/ROI palette frame/Channel/First", "F", command_frame_first_channel, I},
    {"/Special/ROI palette frame/Channel/Last", "L", command_frame_last_channel, I},
    {"/Special/ROI palette frame/Channel/sep1", nullptr, nullptr, S},
    {"/Special/ROI palette frame/Channel/Next", "N", command_frame_next_channel, I},
    {"/Special/ROI palette frame/Channel/Previous", "B", command_frame_previous_channel, I},
    {"/Special/ROI palette frame/sep1", nullptr, nullptr, S},
    {"/Special/ROI palette frame/Upload current channel", "<Control>U", command_upload_current_channel, I},
    {"/Special/ROI palette frame/sep2", nullptr, nullptr, S},
    {"/Special/ROI palette frame/Adjust greyscale", "G", command_adjust_greyscale, I},
    {"/Special/ROI palette frame/sep3", nullptr, nullptr, S},
    {"/Special/ROI palette frame/Export ROI to editor", nullptr, command_export_roi_to_editor, I},
    {"/_Help", nullptr, nullptr, MenuKind::last_branch},
    {"/_Help/Keyboard shortcuts", "F1", command_keyboard_help, I},
    {"/_Help/About ...", nullptr, command_about, I},
};
} // namespace

// The returned rows are constant and live as long as the program, so callers neither free nor
// change them. A caller that does not need the length may pass null for count.
const MenuCommand* main_menu_commands(int32_t* count) {
  // The length is worked out from the array itself, so a row can be added or removed without
  // touching a number. This works only where the array is visible as an array; through the
  // returned pointer sizeof would give the size of a pointer, and callers must therefore take the
  // length from count.
  if (count)
    *count = static_cast<int32_t>(sizeof k_main_menu / sizeof k_main_menu[0]);
  return k_main_menu;
}

} // namespace kub::ui
