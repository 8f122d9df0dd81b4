/*
 * Starts the application in-process for each test and feeds it hand-made GDK events, so panel
 * tests run without a user. SetUp brings up the renderer first, then the dialog answers, then the
 * application, because the renderer's board number is passed on the command line; TearDown goes
 * the other way. The event helpers deliver straight to a widget and need it realized, so a test
 * shows its page and calls pump() before it drags or clicks.
 */
#pragma once
// The workstation with its panels, started in-process against a renderer holding a small phantom,
// and synthesized pointer events for driving slice views.

#include "objects/app_context.h"
#include "phantom/phantom.h"
#include "ui/application.h"
#include "ui/main_window.h"
#include "ui/panels.h"
#include "ui/slice_view.h"
#include "ui_test_support.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace kub::test {

inline RawVolumePtr panel_phantom(int32_t x = 32, int32_t y = 32, int32_t z = 12) {
  PhantomOptions o;
  o.x = x;
  o.y = y;
  o.z = z;
  o.num_directions = 30;
  return RawVolumePtr{kub_make_phantom(o, nullptr)};
}

// Runs pending GTK work (allocation, mapping, redraws).
inline void pump() {
  // The limit of 200 rounds keeps a source that queues new work each time from hanging the test.
  for (int i = 0; i < 200 && gtk_events_pending(); ++i)
    gtk_main_iteration_do(FALSE);
}

// A running workstation with its panels; each test gets a fresh one.
class Workstation : public ::testing::Test {
protected:
  static void SetUpTestSuite() { have_display_ = gtk_init_check(nullptr, nullptr); }
  void SetUp() override {
    if (!have_display_)
      GTEST_SKIP() << "no display";
    renderer_ = std::make_unique<RendererThread>(make_volume());
    // A fatal failure or a skip ends SetUp early, but googletest still runs TearDown, which
    // therefore checks app before dismantling anything.
    ASSERT_TRUE(renderer_->ok());
    answers_ = std::make_unique<DialogAnswerer>();
    // The answer is scripted before initialization, so that it is ready for a dialog opened during
    // startup.
    answers_->script({"      OK      "});
    std::string arg = std::to_string(renderer_->board());
    char prog[] = "ryx";
    // The entries point into prog and arg, so both must stay alive throughout the call; the null
    // ends the list as in main().
    char* argv[] = {prog, arg.data(), nullptr};
    ASSERT_EQ(kub::ui::initialize_application(2, argv), 1);
    kub::ui::build_panels(kub::ui::main_window());
    pump();
  }
  void TearDown() override {
    if (app) {
      // Panels go before the application, and the renderer goes last, so that it is still there
      // while the application shuts down.
      kub::ui::destroy_panels();
      kub::ui::finalize_application();
    }
    answers_.reset();
    renderer_.reset();
  }
  // A derived fixture overrides this to start on another volume; the call comes from SetUp, not a
  // constructor, so the override takes effect.
  virtual RawVolumePtr make_volume() { return panel_phantom(); }

  static inline bool have_display_ = false;
  std::unique_ptr<RendererThread> renderer_;
  std::unique_ptr<DialogAnswerer> answers_;
};

inline GdkDevice* pointer_device(GtkWidget* w) {
  return gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(w)));
}

inline void send_button(GtkWidget* w, GdkEventType type, guint button, int x, int y, guint state = 0) {
  GdkEvent* e = gdk_event_new(type);
  // gdk_event_free() drops a reference to the window, so the event needs one of its own; without
  // it the widget's window would lose a reference with each event.
  e->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w)));
  e->button.send_event = TRUE;
  e->button.time = GDK_CURRENT_TIME;
  // The quarter pixel makes the position fractional, yet truncating and rounding both give x back:
  // 100.25 becomes 100.
  e->button.x = x + 0.25;
  e->button.y = y + 0.25;
  e->button.button = button;
  e->button.state = state;
  gdk_event_set_device(e, pointer_device(w));
  gtk_widget_event(w, e);
  gdk_event_free(e);
}

inline void send_motion(GtkWidget* w, int x, int y, guint state = 0) {
  GdkEvent* e = gdk_event_new(GDK_MOTION_NOTIFY);
  e->motion.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w)));
  e->motion.send_event = TRUE;
  e->motion.time = GDK_CURRENT_TIME;
  e->motion.x = x + 0.25;
  e->motion.y = y + 0.25;
  e->motion.state = state;
  e->motion.is_hint = FALSE;
  gdk_event_set_device(e, pointer_device(w));
  gtk_widget_event(w, e);
  gdk_event_free(e);
}

struct Pixel {
  int x, y;
};

// Press at the first point, move through the others, release at the last.
inline void drag(SliceView* v, std::initializer_list<Pixel> path, guint button = 1, guint state = 0) {
  // The path needs at least one point. With exactly one, the loop does not run and the release
  // follows at the place of the press.
  const Pixel* p = path.begin();
  send_button(v->drawing_area, GDK_BUTTON_PRESS, button, p->x, p->y, state);
  for (const Pixel* q = p + 1; q != path.end(); ++q)
    send_motion(v->drawing_area, q->x, q->y, state);
  const Pixel& last = *(path.end() - 1);
  send_button(v->drawing_area, GDK_BUTTON_RELEASE, button, last.x, last.y, state);
}

inline void click(SliceView* v, int x, int y, guint button = 1) {
  send_button(v->drawing_area, GDK_BUTTON_PRESS, button, x, y);
  send_button(v->drawing_area, GDK_BUTTON_RELEASE, button, x, y);
}

} // namespace kub::test
