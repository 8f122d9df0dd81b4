// The slice views as a viewer and the window's comforts: channel titles and position readouts, the
// wheel, the colour FA overlay, views that grow with the window, the keyboard help and MPG table
// windows, files by kind, recent files, dropped files and the quit question on every route.
#include "dti/dti_data.h"
#include "files/work_session.h"
#include "formats/dti_file.h"
#include "objects/app_context.h"
#include "objects/panel_state.h"
#include "objects/roi_object.h"
#include "objects/study_object.h"
#include "panel_test_support.h"
#include "ui/action_log.h"
#include "ui/commands.h"
#include "ui/main_window.h"
#include "ui/study_panels.h"
#include "ui/undo.h"
#include "ui/usability.h"
#include "ui/viewer_overlay.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Checks the viewer side of the window through the real workstation: tests call the view functions
// directly or perform script lines with act(), then read back geometry, painted pixels, texts and
// files. Each test gets a directory named after the process, which also serves as the
// configuration directory, so recent files and saved sessions stay apart from the user's own.
// Dialogs are answered through answers_, whose script must be set before the call that opens the
// dialog. Tests that change a shared setting, such as the overlay or the window size, put it back
// before they end.
class Viewer : public kub::test::Workstation {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ryx_viewer_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // Set before the workstation starts, so that a lookup of the configuration directory during
    // start-up already finds the test's own.
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1); // recent files of this test only
    kub::test::Workstation::SetUp();
  }
  void TearDown() override {
    // The workstation closes first, while its configuration directory still exists.
    kub::test::Workstation::TearDown();
    std::error_code ec;
    // The error_code form reports a failed removal through ec instead of throwing out of TearDown.
    fs::remove_all(dir_, ec);
    unsetenv("XDG_CONFIG_HOME");
  }
  static SliceView* seed_view() {
    return kub::ui::study_panel_widgets(KUB_STUDY_FIBER_TRACKING)->regions[0].view;
  }
  // Unlike the act() of the undo tests this one does not flush the pending action; a test that
  // depends on the flush calls it itself.
  static void act(const std::string& line) {
    std::string why;
    ASSERT_TRUE(kub::ui::perform_action(line, &why)) << line << ": " << why;
    kub::test::pump();
  }
  fs::path dir_;
};

// A volume of two channels: grey 1..n along x, and colour (red) where x is odd.
kub::RawVolumePtr grey_and_colour() {
  const KubIntSize4D size{8, 8, 4, 2};
  const int32_t units[2] = {KUB_VOXEL_UNIT_SINT16, KUB_VOXEL_UNIT_UINT32};
  const int32_t types[2] = {KUB_VOXEL_TYPE_GREY, KUB_VOXEL_TYPE_RGBA};
  kub::RawVolumePtr v{KUB_NewRawVolumeData(&size, units, types)};
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        // Grey runs from 100 at x = 0 to 800 at x = 7 and is the same for all y and z, so a test
        // needs to care about x alone.
        kub_array3d<int16_t>(v.get(), 0)[z][y][x] = static_cast<int16_t>(100 * (x + 1));
        // Even x holds 0, which the overlay test counts on as a place without colour.
        kub_array3d<uint32_t>(v.get(), 1)[z][y][x] = (x & 1) ? 0xff0000ffu : 0u;
      }
  return v;
}

// Builds eleven channels by hand: one So, six DWI, the colour map at 7 and three grey maps behind
// it.
TEST_F(Viewer, ChannelTitlesNameTheAcquisitionAndTheMaps) {
  const KubIntSize4D size{4, 4, 2, 11};
  int32_t units[11], types[11];
  for (int c = 0; c < 11; ++c) {
    units[c] = KUB_VOXEL_UNIT_SINT16;
    types[c] = KUB_VOXEL_TYPE_GREY;
  }
  // Channel 7 is the one colour channel, which is how colour_fa_channel(), given nothing but the
  // volume, can find it at the end of the test.
  units[7] = KUB_VOXEL_UNIT_UINT32;
  types[7] = KUB_VOXEL_TYPE_RGBA;
  kub::RawVolumePtr v{KUB_NewRawVolumeData(&size, units, types)};
  kub::DtiDataPtr d{KUBdti_NewDiffusionTensorImageData(v.get(), 7)};
  // With one So channel the DWI numbers equal the channel numbers: channel 6 is DWI 6.
  d->num_So_channels = 1;
  for (int c = 1; c < 7; ++c)
    d->b_values[c] = 1000.0f;
  struct Case {
    int32_t channel;
    const char* title;
  };
  // Channels 11 and -1 lie just past either end and must give an empty title, not a read outside
  // the arrays.
  const Case cases[] = {
      {0, "ch 0: So (b=0)"},
      {1, "ch 1: DWI 1 b=1000"},
      {6, "ch 6: DWI 6 b=1000"},
      {7, "ch 7: colour FA"},
      {8, "ch 8: FA x1000"},
      {9, "ch 9: MD x1e6"},
      {10, "ch 10: isotropic DWI"},
      {11, ""},
      {-1, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kub::ui::channel_title(v.get(), d.get(), c.channel), c.title) << c.channel;
  // Without DTI data there is nothing to name the channel by, so the bare number remains.
  EXPECT_EQ(kub::ui::channel_title(v.get(), nullptr, 3), "ch 3");
  EXPECT_EQ(kub::ui::colour_fa_channel(v.get()), 7);
}

TEST_F(Viewer, TheReadoutNamesTheVoxelItsMillimetresAndItsValue) {
  SliceView* v = seed_view();
  SliceViewState* g = v->geometry;
  // Two millimetres per voxel make the two units differ in the text: a position of 10.5 reads as
  // voxel 10 and 21.0 mm.
  app->dti_data->voxel_size = 2.0f;
  struct Case {
    float px, py;
  };
  for (const Case& c : {Case{128, 128}, Case{0, 0}, Case{200, 40}}) {
    // The expected text uses the view's own pixel mapping, so what is compared is the rounding,
    // the format and the value looked up, not the mapping itself.
    const KubVector3D p = view_pixel_to_volume(g, c.px, c.py);
    // The cast cuts the fraction off to get the voxel index, while the millimetres below keep it.
    const int x = static_cast<int>(p.x), y = static_cast<int>(p.y), z = static_cast<int>(p.z);
    char want[160];
    std::snprintf(want,
                  sizeof want,
                  "vox %d,%d,%d  mm %.1f,%.1f,%.1f  = %d",
                  x,
                  y,
                  z,
                  static_cast<double>(p.x * 2.0f),
                  static_cast<double>(p.y * 2.0f),
                  static_cast<double>(p.z * 2.0f),
                  kub_array3d<int16_t>(app->volume, g->channel)[z][y][x]);
    EXPECT_EQ(kub::ui::position_readout(g, app->volume, app->dti_data, c.px, c.py), want);
  }
  g->scale = 1.0f; // zoomed out: the corner of the view lies outside the matrix
  update_slice_view_state(g);
  EXPECT_EQ(kub::ui::position_readout(g, app->volume, app->dti_data, 0, 0), "");
}

TEST_F(Viewer, TheWheelStepsSlicesAlongTheViewNormalAndCtrlZooms) {
  SliceView* v = seed_view();
  struct Case {
    int32_t type;
    KubVector3D step; // centre change of one step up
  };
  // One step up raises z in the axial view but lowers y in the coronal and x in the sagittal view.
  const Case cases[] = {
      {KUB_VIEW_AXIAL, {0, 0, 1}},
      {KUB_VIEW_CORONAL, {0, -1, 0}},
      {KUB_VIEW_SAGITTAL, {-1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    select_view_type(v, c.type);
    // A copy, because the wheel changes the centre in place.
    const KubVector3D c0 = v->geometry->center;
    kub::ui::view_wheel(v, +1, false);
    EXPECT_FLOAT_EQ(v->geometry->center.x, c0.x + c.step.x);
    EXPECT_FLOAT_EQ(v->geometry->center.y, c0.y + c.step.y);
    EXPECT_FLOAT_EQ(v->geometry->center.z, c0.z + c.step.z);
    EXPECT_EQ(get_view_sync(v), 0);
    kub::ui::view_wheel(v, -1, false);
    EXPECT_FLOAT_EQ(v->geometry->center.z, c0.z);
  }
  // As a script line: logged, and replayed to the same step.
  select_view_type(v, KUB_VIEW_AXIAL);
  const float z0 = v->geometry->center.z;
  // Emptied first, so that the last logged line can only come from the wheel step that follows.
  kub::ui::clear_action_log();
  kub::ui::view_wheel(v, +1, false);
  ASSERT_FALSE(kub::ui::logged_actions().empty());
  const std::string line = kub::ui::logged_actions().back();
  EXPECT_EQ(line, "wheel " + kub::ui::widget_name(v->drawing_area) + " +1");
  act(line);
  // Two steps from z0, one by the direct call and one by the replayed line: a z0 of 10 would end
  // at 12.
  EXPECT_FLOAT_EQ(v->geometry->center.z, z0 + 2.0f);
  const float s0 = v->geometry->scale;
  kub::ui::view_wheel(v, +1, true);
  // With the zoom flag the same wheel changes the scale, by 0.5 a step.
  EXPECT_FLOAT_EQ(v->geometry->scale, s0 + 0.5f);
  kub::ui::view_wheel(v, -1, true);
  EXPECT_FLOAT_EQ(v->geometry->scale, s0);
}

// Pixel (x, y) of an RGB24 surface as 0xRRGGBB.
uint32_t pixel(cairo_surface_t* s, int x, int y) {
  // Cairo may hold back drawing, so the surface must be flushed before its memory is read.
  cairo_surface_flush(s);
  // The stride counts bytes, so the row is found on the byte pointer before the cast to 32-bit
  // pixels. The top byte of an RGB24 pixel is unused and masked off.
  const auto* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
  return reinterpret_cast<const uint32_t*>(row)[x] & 0xffffff;
}

TEST_F(Viewer, ColourFaLiesOverGreyWithItsOpacityAndTheImageGrowsWithItsRoom) {
  kub::RawVolumePtr vol = grey_and_colour();
  SliceView* v = new_slice_view(nullptr, nullptr, nullptr, nullptr);
  // Takes a reference of the test's own, so the frame stays valid through gtk_widget_destroy()
  // until the unref at the end.
  g_object_ref_sink(v->frame);
  attach_volume_to_view(v, vol.get());
  // The 256-pixel view shows 8 voxels at this scale, with pixel 128 on the centre. Pixel 176 is 48
  // / 32 = 1.5 voxels to the right, at x = 5.5, in the middle of voxel 5 and clear of its edges.
  v->geometry->center = {4, 4, 2};
  v->geometry->scale = 32.0f; // one voxel = 32 view pixels
  update_slice_view_state(v->geometry);
  render_view(v);
  // Paints the view into a fresh square surface. The caller owns the surface; the drawing context
  // is gone on return.
  const auto paint = [&](int size) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, size, size);
    cairo_t* cr = cairo_create(s);
    kub::ui::paint_viewer(v, cr, size, size);
    cairo_destroy(cr);
    return s;
  };
  // View pixel (144, 200): voxel x = 4 + 16/32 -> 4 (even, no colour); (176, 200): x = 5 (red).
  kub::ui::set_fa_overlay(false);
  // Painted with the overlay off, as the plain grey the tinted picture is measured against.
  cairo_surface_t* off = paint(256);
  kub::ui::set_fa_overlay_opacity(0.5);
  kub::ui::set_fa_overlay(true);
  cairo_surface_t* on = paint(256);
  EXPECT_EQ(pixel(on, 144, 200), pixel(off, 144, 200)) << "no colour: the grey shows through";
  const uint32_t grey = pixel(off, 176, 200), tinted = pixel(on, 176, 200);
  EXPECT_NE(tinted, grey);
  // Grey has equal red, green and blue, so the lowest byte stands for all three.
  const int g8 = static_cast<int>(grey & 0xff);
  // Half opacity averages the two colours: a grey of 100 becomes red (100 + 255) / 2 = 177 and
  // blue 100 / 2 = 50. The tolerance of 2 leaves room for rounding.
  EXPECT_NEAR(static_cast<int>(tinted >> 16), (g8 + 255) / 2, 2) << std::hex << tinted; // half red over grey
  EXPECT_NEAR(static_cast<int>(tinted & 0xff), g8 / 2, 2);
  // Twice the room: the same picture at twice the size.
  EXPECT_DOUBLE_EQ(kub::ui::viewer_scale(512, 600), 2.0);
  // The scale never goes below 1, so a room smaller than 256 pixels does not shrink the picture.
  EXPECT_DOUBLE_EQ(kub::ui::viewer_scale(100, 100), 1.0);
  EXPECT_DOUBLE_EQ(kub::ui::viewer_scale(280, 300), 1.0);
  // The smaller side counts and the scale is rounded down to a step: 330 / 256 = 1.29 gives 1.25,
  // as 280 / 256 = 1.09 gave 1.0 above.
  EXPECT_DOUBLE_EQ(kub::ui::viewer_scale(330, 400), 1.25);
  cairo_surface_t* big = paint(512);
  // At double size view pixel (176, 200) covers the block from (352, 400) to (353, 401); the + 1
  // reads its far corner.
  EXPECT_EQ(pixel(big, 2 * 176 + 1, 2 * 200 + 1), tinted);
  EXPECT_EQ(pixel(big, 2 * 144 + 1, 2 * 200 + 1), pixel(on, 144, 200));
  // The overlay is a setting of the program, not of this view, so it is switched off again for
  // later tests.
  kub::ui::set_fa_overlay(false);
  for (cairo_surface_t* s : {off, on, big})
    cairo_surface_destroy(s);
  GtkWidget* frame = v->frame; // the view goes with its frame
  gtk_widget_destroy(frame);
  g_object_unref(frame);
}

TEST_F(Viewer, TheWindowGrowsAndItsViewsWithIt) {
  GtkWidget* win = kub::ui::main_window()->window;
  EXPECT_TRUE(gtk_window_get_resizable(GTK_WINDOW(win)));
  kub::ui::select_page(0);
  kub::test::pump();
  SliceView* v = kub::ui::shown_slice_view();
  ASSERT_NE(v, nullptr);
  EXPECT_DOUBLE_EQ(kub::ui::view_scale_of(v), 1.0) << "at the start size a view shows its own pixels";
  const int w0 = gtk_widget_get_allocated_width(v->drawing_area);
  const int h0 = gtk_widget_get_allocated_height(v->drawing_area);
  gtk_window_resize(GTK_WINDOW(win), 1000, 1000);
  // The window system carries out a resize some time after the request, so the main loop is run
  // for at least 50 x 10 ms = 0.5 s before measuring.
  for (int i = 0; i < 50; ++i) {
    kub::test::pump();
    g_usleep(10000);
  }
  const int w1 = gtk_widget_get_allocated_width(v->drawing_area);
  const int h1 = gtk_widget_get_allocated_height(v->drawing_area);
  EXPECT_GT(w1, w0);
  EXPECT_GT(h1, h0);
  // A view of 288 pixels would give exactly 288 / 256 = 1.125, so this asks for visible growth and
  // not just a few spare pixels.
  EXPECT_GE(kub::ui::view_scale_of(v), 1.125);
  const auto restore = [&] {
    // GTK does not make a window smaller than its content needs, so asking for 1 x 1 yields the
    // smallest size allowed.
    gtk_window_resize(GTK_WINDOW(win), 1, 1); // back to its start size for the tests after this one
    for (int i = 0; i < 50; ++i) {
      kub::test::pump();
      g_usleep(5000);
    }
  };
  act("screenshot " + (dir_ / "grown.png").string());
  // TearDown removes the directory with the picture, so a copy is made when the variable names a
  // place for it.
  if (const char* keep = std::getenv("KUB_KEEP_SCREENSHOT"))
    fs::copy_file(dir_ / "grown.png", keep, fs::copy_options::overwrite_existing);
  restore();
  EXPECT_DOUBLE_EQ(kub::ui::view_scale_of(v), 1.0);
}

TEST_F(Viewer, KeyboardHelpListsEveryAcceleratorOfTheCommandTable) {
  const std::vector<std::string> lines = kub::ui::keyboard_help_lines();
  int32_t n = 0;
  const kub::ui::MenuCommand* t = kub::ui::main_menu_commands(&n);
  for (int32_t i = 0; i < n; ++i) {
    // Commands without a key have nothing to list.
    if (!t[i].accelerator)
      continue;
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(t[i].accelerator, &key, &mods);
    // GTK writes the label itself, so the expected text follows its spelling and language instead
    // of a fixed string.
    gchar* label = gtk_accelerator_get_label(key, mods);
    // rfind with position 0 tests for a beginning: the help line must start with the key label.
    const bool found = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(label, 0) == 0; });
    EXPECT_TRUE(found) << t[i].path << " (" << label << ")";
    g_free(label);
  }
  for (const char* want : {"File / Quit", "Edit / Undo", "Edit / Redo", "Help / Keyboard shortcuts"})
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(want) != std::string::npos;
    })) << want;
  // Here it is enough that both commands can be performed; the contents of the two windows come
  // from line functions that are tested on their own.
  act("menu /_Help/Keyboard shortcuts");
  act("menu /Setting/MPG/Show MPG table");
}

TEST_F(Viewer, TheMpgTableShowsEveryChannelsBValueAndDirection) {
  const std::vector<std::string> lines = kub::ui::mpg_table_lines();
  const KubDtiData* d = app->dti_data;
  // Two heading lines come first, so channel c stands at lines[2 + c]. The ASSERT keeps the
  // indexing below inside the list.
  ASSERT_EQ(static_cast<int32_t>(lines.size()), 2 + d->num_DTI_channels);
  EXPECT_NE(lines[0].find("31 DTI channels, 1 So (b=0); MPG setting ready"), std::string::npos) << lines[0];
  char row[160];
  std::snprintf(row,
                sizeof row,
                "%3d  %-6s %10.1f  %8.4f  %8.4f  %8.4f",
                5,
                "DWI",
                static_cast<double>(d->b_values[5]),
                static_cast<double>(d->MPG_vectors[5].x),
                static_cast<double>(d->MPG_vectors[5].y),
                static_cast<double>(d->MPG_vectors[5].z));
  EXPECT_EQ(lines[2 + 5], row);
  EXPECT_NE(lines[2].find("So"), std::string::npos);
}

TEST_F(Viewer, FilesAreOpenedByTheImportThatFitsThem) {
  const auto file = [&](const char* name, const std::string& head) {
    const fs::path p = dir_ / name;
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before its path is used.
    std::ofstream(p, std::ios::binary) << head << "\n...";
    return p.string();
  };
  struct Case {
    std::string path;
    const char* command;
  };
  fs::create_directories(dir_ / "series");
  // The commands are compared as whole menu paths, so the trailing spaces and the escaped slash in
  // bval\/bvec belong to them. b.bin has to be known by its header, the .nii and .raw files by
  // their names, since their content is just "x"; missing.raw shows that a fitting name is not
  // enough without a file.
  const Case cases[] = {
      {file("a.session", KUB_SESSION_FILE_HEADER), "/File/Open work data"},
      {file("b.bin", KUB_DTI_FILE_HEADER), "/File/Import/DTI file (incl. MPG setting) "},
      {file("c.nii", "x"), "/File/Import/NIfTI + bval\\/bvec "},
      {file("c.nii.gz", "x"), "/File/Import/NIfTI + bval\\/bvec "},
      {file("d.raw", "x"), "/File/Import/ZENTRAVIEW file "},
      {(dir_ / "series").string(), "/File/Import/DICOM (directory) "},
      {file("notes.txt", "hello"), ""},
      {(dir_ / "missing.raw").string(), ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kub::ui::import_command_for(c.path), c.command) << c.path;
}

TEST_F(Viewer, RecentFilesKeepTheNewestTenAndDroppedFilesOpen) {
  // Twelve entries s0 to s11 go in. After s5 is named again the order is s5, s11, s10, s9, s8, s7,
  // s6, s4, s3, s2, which puts s2 at index 9.
  for (int i = 0; i < 12; ++i)
    kub::ui::remember_recent_file("/File/Open work data", (dir_ / ("s" + std::to_string(i))).string());
  kub::ui::remember_recent_file("/File/Open work data", (dir_ / "s5").string()); // again: to the front
  const auto& r = kub::ui::recent_files();
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[0].second, (dir_ / "s5").string());
  EXPECT_EQ(r[1].second, (dir_ / "s11").string());
  EXPECT_EQ(r[9].second, (dir_ / "s2").string()); // s0 and s1 fell off
  GtkWidget* branch = kub::ui::find_menu_item("/File/Recent files");
  ASSERT_NE(branch, nullptr);
  GList* items = gtk_container_get_children(GTK_CONTAINER(gtk_menu_item_get_submenu(GTK_MENU_ITEM(branch))));
  EXPECT_EQ(g_list_length(items), 10u);
  // Frees the list alone; the menu items still belong to the menu.
  g_list_free(items);
  std::ifstream store(dir_ / "ryx" / "recent_files");
  std::string first;
  std::getline(store, first);
  // The stored file also has the newest entry first, as command, tab and path.
  EXPECT_EQ(first, "/File/Open work data\t" + (dir_ / "s5").string());

  // A file no import fits, dropped: said in the status bar, nothing opened.
  const fs::path notes = dir_ / "notes.txt";
  std::ofstream(notes) << "hello";
  gchar* notes_uri = g_filename_to_uri(notes.c_str(), nullptr, nullptr);
  // The return value counts the files opened.
  EXPECT_EQ(kub::ui::open_dropped_uris({notes_uri}), 0);
  g_free(notes_uri);
  EXPECT_EQ(std::string(kub::ui::status_text()), " Not a file Ryx can open: " + notes.string());

  // A saved session dropped on the window: opened without a file selection.
  const std::string session = (dir_ / "work.session").string();
  ASSERT_EQ(write_work_session_file(session.c_str()), 0);
  // Added after the save, so the count tells the two states apart: loading the session must bring
  // it down by one.
  add_new_roi_object(KUB_ROI_SPHERICAL);
  const int32_t rois = app->roi_list->count;
  // The answerer compares labels exactly, so the spaces around OK are needed.
  answers_->script({"  OK  "}); // "Discard current session data?"
  gchar* uri = g_filename_to_uri(session.c_str(), nullptr, nullptr);
  ASSERT_EQ(kub::ui::open_dropped_uris({uri}), 1);
  g_free(uri);
  kub::test::pump();
  EXPECT_EQ(app->roi_list->count, rois - 1);
  EXPECT_STREQ(kub::ui::status_text(), " Session data loaded.");
  EXPECT_EQ(kub::ui::recent_files()[0].second, session);
  EXPECT_EQ(kub::ui::recent_files()[0].first, "/File/Open work data");
}

TEST_F(Viewer, QuitAsksOnEveryRouteAndSaysWhenWorkIsUnsaved) {
  GtkWidget* win = kub::ui::main_window()->window;
  EXPECT_FALSE(kub::ui::has_unsaved_work());
  act("page pages 1");
  act("menu /ROI/New/Spherical");
  act("page pages 0");
  EXPECT_TRUE(kub::ui::has_unsaved_work());

  struct Route {
    const char* what;
    void (*quit)(GtkWidget* win);
  };
  const Route routes[] = {
      {"Ctrl+Q", [](GtkWidget*) { kub::ui::command_quit_asking(); }},
      {"window close (Alt+F4)",
       [](GtkWidget* w) {
         GdkEvent* e = gdk_event_new(GDK_DELETE);
         // gdk_event_free() drops a reference to the event's window, so the event must be given
         // one of its own.
         e->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w)));
         e->any.send_event = TRUE;
         // Sends the event through GTK's normal dispatch, so the window's own close handling runs
         // as it would for a real close request.
         gtk_main_do_event(e);
         gdk_event_free(e);
       }},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.what);
    // Counted beforehand, so that the check below proves exactly one new question for this route.
    const size_t asked = answers_->texts().size();
    answers_->script({" Cancel "});
    r.quit(win);
    kub::test::pump();
    ASSERT_EQ(answers_->texts().size(), asked + 1) << "no question";
    EXPECT_NE(answers_->texts().back().find("changed since the last save"), std::string::npos)
        << answers_->texts().back();
    EXPECT_NE(kub::ui::main_window()->window, nullptr) << "cancelled, yet the window went";
  }

  // Saved: the question no longer speaks of unsaved work.
  const std::string session = (dir_ / "saved.session").string();
  // The script is used up at this point, so a dialog opened here is closed without an answer. The
  // save that counts is the direct call below.
  act("menu /File/Save work data");
  // The answerer sets folder and name first and presses OK on a later tick, once the chooser has
  // loaded the folder, or after 400 ticks of 15 ms, about 6 s.
  answers_->script({"file:" + session});
  kub::ui::command_save_work_data();
  act("page pages 1"); // the next action notices the save
  kub::ui::flush_pending_action();
  ASSERT_TRUE(fs::exists(session));
  EXPECT_FALSE(kub::ui::has_unsaved_work());
}

} // namespace

namespace {

// Collects buttons depth first. It goes on into a button's own children too, since a button is a
// container and may hold further ones.
void buttons_below(GtkWidget* w, std::vector<GtkWidget*>& out) {
  if (GTK_IS_BUTTON(w))
    out.push_back(w);
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* k = kids; k; k = k->next)
      buttons_below(GTK_WIDGET(k->data), out);
    g_list_free(kids);
  }
}

TEST_F(Viewer, EveryButtonOfTheWindowSaysWhatItDoes) {
  std::vector<GtkWidget*> buttons;
  buttons_below(kub::ui::main_window()->window, buttons);
  // Guards against a walk that finds next to nothing, where the loop below would pass without
  // checking much.
  ASSERT_GT(buttons.size(), 50u);
  for (GtkWidget* b : buttons) {
    // The text is a fresh copy that must be freed, unlike the label, which belongs to the button.
    // Null and empty both count as having no tooltip.
    gchar* tip = gtk_widget_get_tooltip_text(b);
    const char* label = gtk_button_get_label(GTK_BUTTON(b));
    // A button without a label is reported by its widget name; that temporary string lives until
    // the end of the whole statement, so its pointer is still good when printed.
    EXPECT_TRUE(tip && *tip) << (label ? label : kub::ui::widget_name(b).c_str());
    g_free(tip);
  }
  gchar* analyze = gtk_widget_get_tooltip_text(kub::ui::main_window()->analyze_button);
  EXPECT_STREQ(analyze, "Run the current study and show its result in the renderer");
  g_free(analyze);
}

} // namespace
