// The application context: start values, seed spacings, object lists and tear-down.
#include "link/ipc.h"
#include "objects/test/objects_test_support.h"

namespace kub::objects::test {
namespace {

// Runs without the fixture, so the context under test is made and deleted here and the global app
// is not involved until the end.
TEST(AppContext, StartValues) {
  APP_CONTEXT *ctx = new_app_context();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->board_number, 0);
  ASSERT_NE(ctx->broadcast_info, nullptr);
  EXPECT_EQ(ctx->broadcast_info->server_status, -123);
  EXPECT_EQ(ctx->volume, nullptr);
  EXPECT_EQ(ctx->dti_data, nullptr);
  ASSERT_NE(ctx->seed_points, nullptr);
  ctx->seed_points[kub_seed_capacity - 1] = {1, 2, 3}; // the whole buffer is there (ASan)
  EXPECT_EQ(ctx->profile_glyph_scale, 12.0f);
  EXPECT_EQ(ctx->rbf_check_solution, nullptr);
  EXPECT_FLOAT_EQ(ctx->line_opacity_decay, 0.98f);
  EXPECT_EQ(ctx->realtime_analysis, 0);
  EXPECT_EQ(ctx->show_roi_objects, 0);
  EXPECT_EQ(ctx->max_num_threads, 16);
  EXPECT_EQ(ctx->study_list, nullptr);
  EXPECT_EQ(ctx->roi_list, nullptr);
  EXPECT_EQ(ctx->current_study_id, -1);
  EXPECT_EQ(ctx->current_roi_id, -1);
  EXPECT_EQ(ctx->roi_object_group, nullptr);
  EXPECT_EQ(ctx->roi_object_group_id, -1);
  EXPECT_EQ(ctx->initialized, 0);
  EXPECT_EQ(ctx->auto_update_roi_objects, 0);
  EXPECT_EQ(ctx->page_mode, KUB_PAGE_STUDY_PERFORMER);
  EXPECT_EQ(ctx->widgets.main_window, nullptr);
  EXPECT_EQ(ctx->memo_text[0], '\0');
  ASSERT_NE(ctx->roi_editor, nullptr);
  ASSERT_NE(ctx->study_performer, nullptr);
  EXPECT_EQ(ctx->study_performer->panels[KUB_STUDY_FIBER_TRACKING].num_views, 3);
  EXPECT_EQ(ctx->study_performer->panels[KUB_STUDY_VOXEL_STATISTICS].num_views, 1);
  EXPECT_EQ(ctx->study_performer->panels[KUB_STUDY_DIFFUSION_PROFILE].view_colors[0][2], 0xffff);
  // Installs the context just before deleting it, so that the null check afterwards proves the
  // global pointer was cleared and had not been null all along.
  app = ctx;
  delete_app_context(ctx);
  EXPECT_EQ(app, nullptr) << "deleting the installed context clears the pointer";
  // A null context must be accepted.
  delete_app_context(nullptr);
}

// GoogleTest does not let one suite mix TEST and TEST_F, so the fixture cases need a suite name
// other than AppContext.
class AppContextTest : public ObjectsTest {};

TEST_F(AppContextTest, SeedSpacingsFollowTheMatrixWidth) {
  struct Case {
    int32_t width;
    float seed[3], tracking[4];
  } cases[] = {
      {128, {1.5f, 1.0f, 2.0f}, {0.75f, 0.5f, 0.5f, 0.25f}},
      {256, {3.0f, 2.0f, 4.0f}, {1.5f, 1.0f, 1.0f, 0.5f}},
      // Narrower matrices keep the profile steps of the 128-wide one: one glyph per voxel at most.
      {96, {1.5f, 1.0f, 2.0f}, {0.5625f, 0.375f, 0.375f, 0.1875f}},
      {10, {1.5f, 1.0f, 2.0f}, {0.05859375f, 0.0390625f, 0.0390625f, 0.01953125f}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.width);
    // install_volume deletes the volume of the previous case and recomputes the spacings itself.
    install_volume(c.width, 4, 2);
    for (int i = 0; i < 3; ++i)
      EXPECT_FLOAT_EQ(app->seed_spacing[i], c.seed[i]);
    for (int i = 0; i < 4; ++i)
      EXPECT_FLOAT_EQ(app->tracking_seed_spacing[i], c.tracking[i]);
  }
}

// The three axes differ in length, so a swapped axis would show. The expected scale 8 equals 512 /
// 64, and the lower window bound 50 is half the value 100 that fills the volume.
TEST_F(AppContextTest, PanelStatesFollowANewVolume) {
  install_volume(64, 48, 20);
  attach_panel_states_to_volume(app->volume);
  ASSERT_NE(app->roi_editor->working_volume, nullptr);
  EXPECT_EQ(app->roi_editor->working_volume->matrix_size->y, 48);
  EXPECT_EQ(app->roi_editor->working_volume->voxel_unit[0], KUB_VOXEL_UNIT_UINT8);
  EXPECT_EQ(app->roi_editor->views[1]->scale, 8.0f);
  EXPECT_EQ(app->study_performer->panels[KUB_STUDY_FIBER_MODELING].views[2]->matrix_size.z, 20);
  EXPECT_FLOAT_EQ(app->study_performer->panels[KUB_STUDY_VOXEL_STATISTICS].views[0]->window_low, 50.0f);
}

// SetUp has already made the lists, so the call here is the second one: it must keep the list
// pointer yet put the current ROI id back to -1.
TEST_F(AppContextTest, ObjectListsAreCreatedOnceAndReleasedWithTheContext) {
  KubObjectList *rois = app->roi_list;
  app->current_roi_id = 5;
  ASSERT_EQ(create_object_lists(), 1);
  EXPECT_EQ(app->roi_list, rois) << "existing lists are kept";
  EXPECT_EQ(app->current_roi_id, -1);
  install_volume(16, 16, 8);
  create_default_objects();
  STUDY_OBJECT *s = get_current_study_object();
  ASSERT_NE(s, nullptr);
  // Both groups now belong to their holders, the study and the context, so the test must not free
  // them itself.
  s->object_group = KUB_NewObjectGroup(4);
  app->roi_object_group = KUB_NewObjectGroup(2);
  // TearDown deletes the context with its objects, group and volume (leaks show under ASan).
}

} // namespace
} // namespace kub::objects::test
