// ROI editor panels: the freehand 2D morphology buttons, the spherical spin buttons, voxelgroup
// drawing, growing, dilation and erosion, the growing settings, and the ROI list panel.
#include "objects/panel_state.h"
#include "objects/roi_object.h"
#include "panel_test_support.h"
#include "ui/panel_widgets.h"
#include "ui/roi_panels.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

constexpr int N = kub_view_pixels;

using RoiPanels = kub::test::Workstation;

// The ROI editor page with the default ROI of this kind (rows 0, 1, 2) current.
SliceView* show_roi(int32_t row) {
  kub::ui::select_roi_row(row);
  kub::ui::select_page(1);
  kub::test::pump();
  return kub::ui::roi_editor_view(get_current_roi_object()->type);
}

int inside_pixels(SliceViewState* g) {
  int n = 0;
  for (int i = 0; i < N * N; ++i)
    n += slice_view_roi_mask(g)[i] == KUB_MASK_INSIDE;
  return n;
}

int64_t members(const KubRawVolumeData* v) {
  const uint8_t* p = kub_channel<uint8_t>(v, 0);
  int64_t n = 0;
  for (int64_t i = 0; i < KUB_GetNumberOfVoxels(v); ++i)
    n += p[i] != 0;
  return n;
}

TEST_F(RoiPanels, FreehandDilationErosionAndClearAreStored) {
  SliceView* v = show_roi(1);
  ASSERT_NE(v, nullptr);
  const KubOutlinePoint square[4] = {{100, 100}, {102, 100}, {102, 102}, {100, 102}};
  std::memcpy(v->geometry->points, square, sizeof square);
  v->geometry->num_points = 4;
  rebuild_freehand_mask(v->geometry);
  FreehandRoiPanel* p = kub::ui::freehand_roi_panel();
  const ROI_OBJECT* roi = get_current_roi_object();
  gtk_button_clicked(GTK_BUTTON(p->dilate_button));
  EXPECT_EQ(inside_pixels(v->geometry), 25);
  EXPECT_EQ(v->geometry->num_points, 16);
  EXPECT_EQ(roi->geometry->num_points, 16);
  gtk_button_clicked(GTK_BUTTON(p->erode_button));
  EXPECT_EQ(inside_pixels(v->geometry), 9);
  gtk_button_clicked(GTK_BUTTON(p->erode_button));
  EXPECT_EQ(inside_pixels(v->geometry), 1);
  EXPECT_EQ(roi->geometry->num_points, 1);
  gtk_button_clicked(GTK_BUTTON(p->clear_button));
  EXPECT_EQ(v->geometry->num_points, 0);
  EXPECT_EQ(roi->geometry->num_points, 0);
  for (int i = 0; i < N * N; ++i)
    ASSERT_EQ(slice_view_roi_mask(roi->geometry)[i], 0) << i;
}

TEST_F(RoiPanels, SpinButtonsMoveTheCentreOrTheFacingPoint) {
  SliceView* v = show_roi(0);
  ASSERT_NE(v, nullptr);
  SphericalRoiPanel* p = kub::ui::spherical_roi_panel();
  set_view_sync(v, 1);
  const double values[4] = {10.0, 12.5, 5.0, 4.0};
  for (int i = 0; i < 4; ++i)
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(p->spins[i]), values[i]);
  EXPECT_EQ(get_view_sync(v), 0);
  EXPECT_FLOAT_EQ(v->geometry->center.x, 10.0f);
  EXPECT_FLOAT_EQ(v->geometry->center.y, 12.5f);
  EXPECT_FLOAT_EQ(v->geometry->radius, 4.0f);
  // Releasing the mouse over a spin button stores the editor into the ROI.
  kub::test::send_button(p->spins[0], GDK_BUTTON_RELEASE, 1, 2, 2);
  EXPECT_FLOAT_EQ(get_current_roi_object()->geometry->center.x, 10.0f);
  EXPECT_FLOAT_EQ(get_current_roi_object()->geometry->radius, 4.0f);

  // On the spherical view the spin buttons place the viewing sphere's facing point.
  select_view_type(v, KUB_VIEW_SPHERICAL);
  const float ratio = v->geometry->sphere_radius_ratio;
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(p->spins[2]), 2.0);
  const KubVector3D f = get_sphere_facing_point(v->geometry);
  EXPECT_NEAR(f.x, 10.0, 1e-3);
  EXPECT_NEAR(f.y, 12.5, 1e-3);
  EXPECT_NEAR(f.z, 2.0, 1e-3);
  EXPECT_NE(v->geometry->sphere_radius_ratio, ratio);
  // Reloading the spin buttons shows the facing point, not the centre of the viewing sphere.
  kub::ui::load_spherical_spins();
  EXPECT_NEAR(gtk_spin_button_get_value(GTK_SPIN_BUTTON(p->spins[2])), 2.0, 0.05);
}

TEST_F(RoiPanels, VoxelgroupDrawDilateErodeClearAndGrow) {
  SliceView* v = show_roi(2);
  ASSERT_NE(v, nullptr);
  RoiEditorState* e = app->roi_editor;
  VoxelGrowingPanel* p = kub::ui::voxel_growing_panel();
  set_view_sync(v, 0);
  v->geometry->center = {16.0f, 16.0f, 6.0f};
  gtk_button_clicked(GTK_BUTTON(v->buttons[3])); // " > ": channel 1, a diffusion-weighted signal
  ASSERT_EQ(v->geometry->channel, 1);
  kub::test::drag(v, {{96, 96}, {160, 96}, {160, 160}, {96, 160}});
  const int64_t drawn = members(e->working_volume);
  EXPECT_GT(drawn, 9);
  ASSERT_NE(get_current_roi_object()->voxel_mask, nullptr);

  gtk_button_clicked(GTK_BUTTON(p->dilate_button));
  const int64_t dilated = members(e->working_volume);
  EXPECT_GT(dilated, drawn);
  gtk_button_clicked(GTK_BUTTON(p->erode_button));
  const int64_t closed = members(e->working_volume);
  EXPECT_LT(closed, dilated);
  EXPECT_GE(closed, drawn);
  gtk_button_clicked(GTK_BUTTON(p->clear_button)); // back to the drawn region alone
  EXPECT_EQ(members(e->working_volume), drawn);

  // "Single Signal" grows on the channel shown: b=0 signals are about 1000, the DWI channel far less.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(p->scheme[1]), TRUE);
  EXPECT_EQ(e->growing.growing_scheme, RG_SCHEME_SINGLE_SIGNAL);
  EXPECT_FALSE(gtk_widget_get_sensitive(p->entries[1]));
  EXPECT_TRUE(gtk_widget_get_sensitive(p->entries[3]));
  gtk_entry_set_text(GTK_ENTRY(p->entries[3]), "900.7");
  gtk_entry_set_text(GTK_ENTRY(p->entries[4]), "1100");
  gtk_entry_set_text(GTK_ENTRY(p->entries[0]), "3");
  gtk_button_clicked(GTK_BUTTON(p->grow_button));
  EXPECT_LE(members(e->working_volume), drawn); // nothing in range on the DWI channel
  v->geometry->channel = 0;
  gtk_button_clicked(GTK_BUTTON(p->grow_button));
  EXPECT_GT(members(e->working_volume), drawn);
  const ROI_OBJECT* roi = get_current_roi_object();
  EXPECT_FLOAT_EQ(roi->growing.signal_min, 900.7f);
  EXPECT_EQ(roi->growing.max_steps, 3);
  EXPECT_EQ(roi->growing.growing_scheme, RG_SCHEME_SINGLE_SIGNAL);
  // Shown again, the stored signal limit reads as its integer part.
  kub::ui::reload_roi_editor();
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(p->entries[3])), "900");
  EXPECT_FLOAT_EQ(e->growing.signal_min, 900.7f);
  // Unparsable text leaves the field alone.
  gtk_entry_set_text(GTK_ENTRY(p->entries[0]), "many");
  EXPECT_EQ(e->growing.max_steps, 3);
}

TEST_F(RoiPanels, VoxelOperationsNeedAVoxelgroup) {
  show_roi(1);
  RoiEditorState* e = app->roi_editor;
  uint8_t* wv = kub_channel<uint8_t>(e->working_volume, 0);
  wv[100] = 1;
  kub::ui::dilate_voxelgroup_roi();
  kub::ui::grow_voxelgroup_roi();
  EXPECT_EQ(members(e->working_volume), 1);
}

TEST_F(RoiPanels, ListRowsVisibilityLabelColourAndLock) {
  RoiListPanel* l = kub::ui::roi_list_panel();
  ASSERT_NE(l, nullptr);
  GtkTreeModel* model = GTK_TREE_MODEL(l->store);
  ASSERT_EQ(gtk_tree_model_iter_n_children(model, nullptr), 3);
  const auto cell = [&](int row, int col) {
    GtkTreeIter it;
    gtk_tree_model_iter_nth_child(model, &it, nullptr, row);
    gchar* s = nullptr;
    gtk_tree_model_get(model, &it, col, &s, -1);
    std::string out = s ? s : "";
    g_free(s);
    return out;
  };
  EXPECT_EQ(cell(1, 0), "  2");
  EXPECT_EQ(cell(1, 1), "Fh");
  EXPECT_EQ(cell(1, 2), "+");
  EXPECT_EQ(cell(1, 3), "free");
  EXPECT_EQ(cell(1, 4), "Freehand 1");

  // Selecting a row makes its ROI current and shows only its editor panel.
  GtkTreePath* path = gtk_tree_path_new_from_indices(1, -1);
  gtk_tree_selection_select_path(gtk_tree_view_get_selection(GTK_TREE_VIEW(l->tree)), path);
  gtk_tree_path_free(path);
  ROI_OBJECT* roi = get_current_roi_object();
  ASSERT_EQ(roi, get_roi_object_at_row(1));
  EXPECT_TRUE(gtk_widget_get_visible(kub::ui::freehand_roi_panel()->frame));
  EXPECT_FALSE(gtk_widget_get_visible(kub::ui::spherical_roi_panel()->frame));
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(l->label_entry)), "Freehand 1");

  gtk_entry_set_text(GTK_ENTRY(l->label_entry), "cortex");
  EXPECT_STREQ(roi->label, "cortex");
  EXPECT_EQ(cell(1, 4), "cortex");
  gtk_button_clicked(GTK_BUTTON(l->visible_check)); // " visible" off
  EXPECT_EQ(roi->visible, 0);
  EXPECT_EQ(cell(1, 2), "-");
  EXPECT_EQ(get_current_roi_object(), roi);

  // A colour picked in the patch becomes the ROI's and the view's region colour.
  l->color[0] = 1.0f;
  l->color[1] = 0.5f;
  l->color[2] = 0.0f;
  kub::ui::roi_color_changed();
  EXPECT_EQ(roi->color[0], 65535);
  EXPECT_EQ(roi->color[1], 32767);
  EXPECT_EQ(kub::ui::roi_editor_view(KUB_ROI_FREEHAND)->region_color[1], 32767);

  // A locked ROI loads into an insensitive editor.
  GtkWidget* lock = kub::ui::find_panel_menu_item("/ROI/Status/Force locked");
  ASSERT_NE(lock, nullptr);
  gtk_menu_item_activate(GTK_MENU_ITEM(lock));
  EXPECT_EQ(cell(1, 3), "locked");
  kub::ui::select_roi_row(1);
  EXPECT_FALSE(gtk_widget_get_sensitive(kub::ui::freehand_roi_panel()->frame));

  // A new ROI from the menu is the selected last row.
  gtk_menu_item_activate(GTK_MENU_ITEM(kub::ui::find_panel_menu_item("/ROI/New/Voxelgroup")));
  EXPECT_EQ(gtk_tree_model_iter_n_children(model, nullptr), 4);
  EXPECT_EQ(l->selected_row, 3);
  EXPECT_EQ(get_current_roi_object(), get_roi_object_at_row(3));
  EXPECT_TRUE(gtk_widget_get_visible(kub::ui::voxel_growing_panel()->frame));
}

} // namespace
