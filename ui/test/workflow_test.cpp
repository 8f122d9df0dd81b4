// Whole commands replayed from scripts in the running workstation, checked by what the renderer
// holds afterwards and what the window shows.
#include "dti/dti_data.h"
#include "objects/app_context.h"
#include "panel_test_support.h"
#include "objects/study_object.h"
#include "ui/action_log.h"
#include "ui/application.h"
#include "ui/study_panels.h"
#include "ui/long_work.h"
#include "ui/main_window.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// Study -> New offers all four types; fiber modeling comes with its own panel.
TEST_F(Workflow, StudyNewMakesAFiberModelingStudyWithItsPanel) {
  ASSERT_TRUE(replay("menu /Study/New/Fiber modeling\n"));
  EXPECT_EQ(kub::ui::replay_errors(), 0);
  kub::test::pump();
  const STUDY_OBJECT* s = get_current_study_object();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->type, KUB_STUDY_FIBER_MODELING);
  EXPECT_STREQ(s->label, "Fiber modeling 1");
  for (int32_t t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(gtk_widget_get_visible(kub::ui::study_panel_widgets(t)->frame), t == KUB_STUDY_FIBER_MODELING);
  }
}

// The renderer ends under the running workstation: the window says so once, an analysis does not
// wait out the link's bounds, and the session can still be saved.
TEST_F(Workflow, ALostRendererIsSaidAndTheWindowStaysUsable) {
  const int32_t board = renderer_->board();
  renderer_.reset(); // the renderer stops and removes its boards
  kub::test::ConsoleCapture console;
  const std::string session = temp_path("after.ses");
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(replay("wait 400\nclick Study_performer/Analyze_and_Display\nmenu /File/Save work data\nanswer file " +
                     session + "\n"));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("lost renderer: wait, analysis and save in %.2f s\n", seconds);
  EXPECT_LT(seconds, 5.0);
  EXPECT_EQ(kub::ui::replay_errors(), 0);
  EXPECT_TRUE(kub::ui::renderer_is_lost());
  EXPECT_STREQ(kub::ui::status_text(), " Renderer lost: results are not shown.");
  const std::string out = console.text();
  const std::string line = "Renderer lost: ZENTRAVIEW on board " + std::to_string(board) + " is not running.\n";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find(line), out.rfind(line)); // said once
  EXPECT_EQ(access(session.c_str(), F_OK), 0);
  std::remove(session.c_str());

  // A renderer on the board again: the workstation gives it the whole volume and the study's
  // graphics, and goes on as before.
  renderer_ = std::make_unique<kub::test::RendererThread>(kub::test::panel_phantom(), board);
  ASSERT_TRUE(renderer_->ok());
  shrink_renderer_volume();
  ASSERT_TRUE(replay("wait 600\n"));
  EXPECT_FALSE(kub::ui::renderer_is_lost());
  EXPECT_STREQ(kub::ui::status_text(), " Renderer back.");
  EXPECT_EQ(renderer_channels(), app->volume->matrix_size->c);
  const STUDY_OBJECT* s = get_current_study_object();
  ASSERT_TRUE(s && s->object_group);
  int32_t shown = -1;
  renderer_->server().with_object_group(s->object_group_id, [&](const KubObjectGroup& g) { shown = g.num_objects; });
  EXPECT_EQ(shown, s->object_group->num_objects);
  EXPECT_GT(shown, 0);
}

// The progress window shows the last progress line the console carried.
TEST(ConsoleProgress, TheLastPercentLineIsShown) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"\rComputation 45% completed ...", "Computation 45% completed"},
      {"Sending a computational channel to ZENTRAVIEW... ", "Computation 45% completed"}, // no progress: kept
      {"\rFiber tracking 3% completed\rFiber tracking 7% completed", "Fiber tracking 7% completed"},
      {"\rDone.                             \n", "Fiber tracking 7% completed"}, // no percentage: kept
      {"\r100% done\n", "100% done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kub::ui::note_console_progress(c.text);
    EXPECT_EQ(kub::ui::console_progress(), c.shown);
  }
}

// The longest time between two passes of the main loop while long work runs.
class GapMeter {
public:
  GapMeter() : last_(g_get_monotonic_time()) { source_ = g_timeout_add(5, &GapMeter::tick, this); }
  ~GapMeter() { g_source_remove(source_); }
  double longest_ms() const { return static_cast<double>(longest_us_) / 1000.0; }

private:
  static gboolean tick(gpointer d) {
    auto* m = static_cast<GapMeter*>(d);
    const gint64 now = g_get_monotonic_time();
    // Only while long work runs: what the window does around it (start-up of the command, the poll
    // tick) is no part of the work.
    const bool working = kub::ui::long_work_running();
    if (working || m->was_working_)
      m->longest_us_ = std::max(m->longest_us_, now - m->last_);
    m->was_working_ = working;
    m->last_ = now;
    return G_SOURCE_CONTINUE;
  }
  gint64 last_, longest_us_ = 0;
  bool was_working_ = false;
  guint source_ = 0;
};

// The channel Cancel of a running progress window named title, pressed by a timer; nullptr if none.
GtkWidget* progress_cancel_button(const char* title) {
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* t = tops; t && !found; t = t->next) {
    GtkWindow* w = GTK_WINDOW(t->data);
    if (!gtk_widget_get_visible(GTK_WIDGET(w)) || g_strcmp0(gtk_window_get_title(w), title) != 0)
      continue;
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(w));
    GList* kids = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* k = kids; k; k = k->next)
      if (GTK_IS_BUTTON(k->data))
        found = GTK_WIDGET(k->data);
    g_list_free(kids);
  }
  g_list_free(tops);
  return found;
}

// "Add computational channels" computes and sends off the main loop: the window keeps running (the
// longest gap of its loop is printed and bounded), the renderer gets the four maps one per second,
// and Cancel stops the uploads still to come.
TEST_F(Workflow, ComputedChannelsKeepTheWindowRunningAndCanBeCancelled) {
  struct Case {
    const char* what;
    bool cancel;
  };
  for (const Case c : {Case{"to the end", false}, Case{"cancelled after the first upload", true}}) {
    SCOPED_TRACE(c.what);
    const int32_t before = app->volume->matrix_size->c;
    ASSERT_EQ(renderer_channels(), before);
    kub::test::ConsoleCapture console;
    // Cancel is pressed once the first new channel was sent (the console says so; asking the
    // renderer here would wait on its lock and stall this loop).
    struct Canceller {
      kub::test::ConsoleCapture* console;
      bool pressed = false;
    } canceller{&console};
    guint source = 0;
    if (c.cancel)
      source = g_timeout_add(10, +[](gpointer d) -> gboolean {
        auto* k = static_cast<Canceller*>(d);
        GtkWidget* b = progress_cancel_button("Add computational channels");
        if (!b || k->console->text().find("ZENTRAVIEW... done.\n") == std::string::npos)
          return G_SOURCE_CONTINUE;
        gtk_button_clicked(GTK_BUTTON(b));
        k->pressed = true;
        return G_SOURCE_REMOVE;
      }, &canceller);
    GapMeter meter;
    ASSERT_TRUE(replay("menu /Special/Add computational channels\n"));
    const double measured = meter.longest_ms();
    if (source && !canceller.pressed)
      g_source_remove(source);
    EXPECT_EQ(kub::ui::replay_errors(), 0);
    EXPECT_EQ(app->volume->matrix_size->c, before + 4);
    const std::string out = console.text();
    EXPECT_NE(out.find("4 channels added.\n"), std::string::npos) << out;
    // The work ran beside the main loop, not on it.
    EXPECT_NE(out.find("Main loop: longest gap"), std::string::npos) << out;
    std::printf("main loop longest gap while adding channels (%s): %.1f ms (%.1f ms seen by the work)\n",
                c.what,
                measured,
                kub::ui::last_long_work_gap_ms());
    EXPECT_LT(measured, 100.0);
    if (c.cancel) {
      EXPECT_TRUE(canceller.pressed);
      const int32_t sent = renderer_channels() - before;
      EXPECT_GE(sent, 1);
      EXPECT_LT(sent, 4);
      const std::string line = "Cancelled: " + std::to_string(sent) + " of 4 computational channels sent to ZENTRAVIEW.\n";
      EXPECT_NE(out.find(line), std::string::npos) << out;
      break;
    }
    EXPECT_EQ(renderer_channels(), before + 4);
  }
}

} // namespace
