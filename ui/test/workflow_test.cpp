// Whole commands replayed from scripts in the running workstation, checked by what the renderer
// holds afterwards and what the window shows.
#include "dti/dti_data.h"
#include "objects/app_context.h"
#include "panel_test_support.h"
#include "ui/action_log.h"
#include "ui/main_window.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

class Workflow : public kub::test::Workstation {
protected:
  void TearDown() override {
    kub::ui::set_replaying(false);
    kub::test::Workstation::TearDown();
  }
  static std::string temp_path(const char* name) {
    return "/tmp/ryx_workflow_" + std::to_string(getpid()) + "_" + name;
  }
  // Replays the script text; false when it does not finish within 20 s.
  bool replay(const std::string& text) {
    answers_.reset(); // the script answers every dialog
    const std::string path = temp_path("script.ryx");
    std::ofstream(path) << text;
    kub::ui::set_replaying(true);
    if (!kub::ui::start_replay(path.c_str()))
      return false;
    for (int i = 0; i < 20000 && !kub::ui::replay_finished(); ++i) {
      gtk_main_iteration_do(FALSE);
      g_usleep(1000);
    }
    std::remove(path.c_str());
    return kub::ui::replay_finished();
  }
  int32_t renderer_channels() {
    int32_t c = -1;
    renderer_->server().with_volume([&](const KubRawVolumeData* v) { c = v ? v->matrix_size->c : -1; });
    return c;
  }
  // Gives the renderer a one-channel volume, so that what a command sends is seen.
  void shrink_renderer_volume() {
    KubIntSize3D s{8, 8, 4};
    ASSERT_TRUE(renderer_->server().set_volume(
        kub::RawVolumePtr{KUB_NewSingleChannelRawVolumeData(&s, KUB_VOXEL_UNIT_SINT16, KUB_VOXEL_TYPE_GREY)}));
    ASSERT_EQ(renderer_channels(), 1);
  }
};

// Importing a DTI file and opening a work session send the renderer the whole volume, so that its
// 3D view and a later workstation on it see every channel (the MPG setting is ready there).
TEST_F(Workflow, DataSourcesReachTheRendererWithEveryChannel) {
  const std::string dti = temp_path("data.dti"), session = temp_path("work.ses");
  ASSERT_TRUE(replay("menu /File/Export/DTI file (incl. MPG setting) \nanswer file " + dti +
                     "\nmenu /File/Save work data\nanswer file " + session + "\n"));
  ASSERT_EQ(kub::ui::replay_errors(), 0);
  const int32_t channels = app->volume->matrix_size->c;
  ASSERT_GE(channels, 7);
  struct Case {
    const char* what;
    std::string script;
  };
  const Case cases[] = {
      {"DTI file", "menu /File/Import/DTI file (incl. MPG setting) \nanswer question ok\nanswer file " + dti + "\n"},
      {"work session", "menu /File/Open work data\nanswer question ok\nanswer file " + session + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    shrink_renderer_volume();
    ASSERT_TRUE(replay(c.script));
    EXPECT_EQ(kub::ui::replay_errors(), 0);
    EXPECT_EQ(app->volume->matrix_size->c, channels);
    EXPECT_EQ(renderer_channels(), channels);
    EXPECT_EQ(app->dti_data->ready, 1);
  }
  std::remove(dti.c_str());
  std::remove(session.c_str());
}

} // namespace
