// The action log records what the user does in the window, one line per action, and a replayed
// line does the same to the workstation as the user's own input did.
#include "objects/app_context.h"
#include "objects/panel_state.h"
#include "objects/roi_object.h"
#include "objects/study_object.h"
#include "panel_test_support.h"
#include "ui/action_log.h"
#include "ui/main_window.h"
#include "ui/roi_panels.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Fixture for tests that act on a running workstation window and then compare the log lines with
// the application state. Input arrives in two ways: as GDK key events or view drags, which stand
// for the user, and as text lines given to perform_action. Both must leave the same kind of line
// in the log, so a test can take a logged line and feed it back.
class ActionLog : public kub::test::Workstation {
protected:
  void SetUp() override {
    kub::test::Workstation::SetUp();
    // Cleared after the base set-up, so that nothing logged while the workstation was being built
    // counts in a test.
    kub::ui::clear_action_log();
  }
  void TearDown() override {
    // Reset here rather than at the end of the replay test, because a failed ASSERT leaves the
    // test body early and the flag would carry over into the next test.
    kub::ui::set_replaying(false);
    kub::test::Workstation::TearDown();
  }
  // Returns a copy, so a log taken before a step keeps its size while later actions are logged.
  static std::vector<std::string> log() { return kub::ui::logged_actions(); }
  static bool logged(const std::string& line) {
    const auto l = log();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // A key typed into the focused widget of the main window, as the toolkit delivers it.
  static void type(const char* text) {
    GtkWidget* window = kub::ui::main_window()->window;
    for (const char* c = text; *c; ++c) {
      GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
      // The event owns a reference to its window and gdk_event_free drops it. Without the extra
      // reference each key would take one from the main window.
      e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
      // Each char is taken as one code point, so the text must be plain ASCII; a multi-byte
      // character would arrive as several wrong keys.
      e->key.keyval = gdk_unicode_to_keyval(static_cast<guint32>(*c));
      e->key.send_event = TRUE;
      e->key.time = GDK_CURRENT_TIME;
      // An event built by hand carries no device, so the seat's keyboard is filled in for handlers
      // that ask for it.
      gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
      GdkKeymapKey* keys = nullptr;
      gint n = 0;
      // GTK matches accelerators by hardware keycode as well as by keyval, so the first key that
      // yields the keyval is looked up. If there is none, keys stays null, which g_free accepts.
      if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), e->key.keyval,
                                            &keys, &n) &&
          n > 0)
        e->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      g_free(keys);
      // Dispatches synchronously: the focused widget has handled this key before the next one is
      // built.
      gtk_main_do_event(e);
      gdk_event_free(e);
    }
  }
  static std::string temp_path(const char* name) {
    return "/tmp/ryx_action_log_" + std::to_string(getpid()) + "_" + name;
  }
};

TEST_F(ActionLog, TypingIntoAnEntryIsOneLineAndCodeSettingWidgetsIsNone) {
  ASSERT_TRUE(kub::ui::perform_action("page pages 1", nullptr));
  ASSERT_TRUE(kub::ui::perform_action("select ROI_editor/list 1", nullptr));
  kub::test::pump();
  ASSERT_EQ(get_current_roi_object()->type, KUB_ROI_FREEHAND);
  // The replayed lines are logged as the user's own would be.
  EXPECT_TRUE(logged("page pages 1"));
  EXPECT_TRUE(logged("select ROI_editor/list 1"));

  GtkWidget* entry = kub::ui::named_widget("ROI_editor/entry");
  ASSERT_NE(entry, nullptr);
  gtk_entry_set_text(GTK_ENTRY(entry), ""); // code: not an action
  gtk_window_set_focus(GTK_WINDOW(kub::ui::main_window()->window), entry);
  // Counted after the entry was emptied and focused, so the difference below comes from the typing
  // alone.
  const size_t before = log().size();
  const int32_t channel = kub::ui::roi_editor_view(KUB_ROI_FREEHAND)->geometry->channel;
  type("left big fibre"); // f, l, b, g, n are also the palette frame's one-letter accelerators
  auto after = log();
  // Fourteen key presses add a single line, which holds the whole text and not the last letter.
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back(), "entry ROI_editor/entry left big fibre");
  EXPECT_STREQ(get_current_roi_object()->label, "left big fibre");
  EXPECT_EQ(kub::ui::roi_editor_view(KUB_ROI_FREEHAND)->geometry->channel, channel);

  // The memo takes several lines: one line in the log, and the replayed line writes them back.
  GtkWidget* memo = kub::ui::named_widget("Utility/-_Editable_Memo_-/text");
  ASSERT_NE(memo, nullptr);
  ASSERT_TRUE(kub::ui::perform_action("page pages 2", nullptr));
  kub::test::pump();
  kub::ui::load_memo_text(""); // code: not an action
  gtk_window_set_focus(GTK_WINDOW(kub::ui::main_window()->window), memo);
  type("a\\b");
  {
    // Built by hand because type() would turn a newline character into a keyval other than
    // GDK_KEY_Return.
    GdkEvent* e = gdk_event_new(GDK_KEY_PRESS); // Return
    e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(kub::ui::main_window()->window)));
    e->key.keyval = GDK_KEY_Return;
    e->key.send_event = TRUE;
    gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
  type("c");
  const std::string memo_line = log().back();
  // The typed text is a, backslash, b, Return, c. In the log the backslash is doubled and the line
  // break becomes a backslash and n. Without the doubling, a typed backslash followed by n would
  // read back as a line break.
  EXPECT_EQ(memo_line, "text Utility/-_Editable_Memo_-/text a\\\\b\\nc");
  // Emptied first, so the text checked below can only come from the replayed line.
  kub::ui::load_memo_text("");
  ASSERT_TRUE(kub::ui::perform_action(memo_line, nullptr));
  char memo_text[64];
  kub::ui::store_memo_text(memo_text, sizeof memo_text);
  EXPECT_STREQ(memo_text, "a\\b\nc");

  // Reloading the editor sets its widgets from the ROI: nothing is logged.
  after = log();
  kub::ui::reload_roi_editor();
  kub::ui::rebuild_roi_list();
  kub::ui::load_memo_text("set by code");
  // Lets pending main loop work run before the count, so a line logged late would still be
  // noticed.
  kub::test::pump();
  EXPECT_EQ(log().size(), after.size());
}

TEST_F(ActionLog, ADragReplaysToTheSameOutline) {
  kub::ui::select_roi_row(KUB_ROI_FREEHAND);
  kub::ui::select_page(1);
  kub::test::pump();
  SliceView* v = kub::ui::roi_editor_view(KUB_ROI_FREEHAND);
  ASSERT_TRUE(v && gtk_widget_get_mapped(v->drawing_area));
  kub::test::drag(v, {{60, 60}, {120, 64}, {124, 120}, {64, 118}, {60, 62}});
  const auto lines = log();
  ASSERT_FALSE(lines.empty());
  const std::string drag = lines.back();
  // The five positions come first, and the last one, 60,62, stands again after the ">" as the
  // release.
  EXPECT_EQ(drag, "drag ROI_editor/Freehand_ROI/view 1 60,60 120,64 124,120 64,118 60,62 > 60,62");
  const ROI_OBJECT* roi = get_current_roi_object();
  // A copy of the points, since Clear and the replayed drag both change the ROI's own outline.
  const std::vector<KubOutlinePoint> drawn(roi->geometry->points, roi->geometry->points + roi->geometry->num_points);
  ASSERT_GT(drawn.size(), 10u);

  ASSERT_TRUE(kub::ui::perform_action("click ROI_editor/Freehand_ROI/Clear", nullptr));
  EXPECT_TRUE(logged("click ROI_editor/Freehand_ROI/Clear"));
  // At most one point may be left; otherwise the comparison below could pass on the old outline.
  ASSERT_LT(v->geometry->num_points, 2);
  std::string why;
  ASSERT_TRUE(kub::ui::perform_action(drag, &why)) << why;
  roi = get_current_roi_object();
  // An ASSERT, because memcmp would read past the shorter outline if the counts differed.
  ASSERT_EQ(static_cast<size_t>(roi->geometry->num_points), drawn.size());
  EXPECT_EQ(std::memcmp(roi->geometry->points, drawn.data(), drawn.size() * sizeof(KubOutlinePoint)), 0);
  EXPECT_EQ(log().back(), drag);
}

// Radio choices and toggles do what the user's click does and are logged with the state they give.
TEST_F(ActionLog, ChoicesAndTogglesActAndLogTheirNewState) {
  ASSERT_TRUE(kub::ui::perform_action("select Study_performer/list 0", nullptr));
  kub::test::pump();
  const STUDY_OBJECT* s = get_current_study_object();
  ASSERT_EQ(s->type, KUB_STUDY_FIBER_TRACKING);
  struct Case {
    const char* line;
    const int32_t* mode;
    int32_t expected;
  };
  // The order matters, as the Target cases build on each other: "Use on" gives the sphere mode,
  // "Listed" then changes it, and "Use off" ends at not used. The mode pointers lead into the
  // current study, so each check reads the value its line has just written.
  const Case cases[] = {
      {"choose Study_performer/Fiber_tracking/Seed/Freehand", &s->ft.seed.selection_mode, KUB_SELECTION_FREEHAND},
      {"toggle Study_performer/Fiber_tracking/Target/Use on", &s->ft.target.selection_mode, KUB_SELECTION_SPHERE},
      {"choose Study_performer/Fiber_tracking/Target/Listed", &s->ft.target.selection_mode, KUB_SELECTION_LISTED},
      {"toggle Study_performer/Fiber_tracking/Target/Use off", &s->ft.target.selection_mode, KUB_SELECTION_NOT_USED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string why;
    ASSERT_TRUE(kub::ui::perform_action(c.line, &why)) << why;
    EXPECT_EQ(*c.mode, c.expected);
    EXPECT_EQ(log().back(), c.line);
  }
}

TEST_F(ActionLog, BadLinesAreRefusedWithAReason) {
  struct Case {
    const char* line;
    const char* reason;
  };
  // Each line fails for a different cause: menu item, widget name, toggle state, widget kind, row
  // number, a drag without its release, and the action word.
  const Case cases[] = {
      {"menu /File/No such command", "no menu item"},
      {"click Nowhere/button", "no widget named"},
      {"toggle ROI_editor/visible maybe", "on or off"},
      {"entry ROI_editor/list text", "is not an entry"},
      {"select ROI_editor/list 99", "no row"},
      {"drag ROI_editor/Freehand_ROI/view 1 10,10", "press and a release"},
      {"dance ROI_editor/list", "unknown action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Fresh for each case, so a reason left by the previous line cannot satisfy the check.
    std::string why;
    EXPECT_FALSE(kub::ui::perform_action(c.line, &why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

// A script answers the dialogs its commands open; a dialog it does not answer is cancelled (never
// waited for), and the replay counts it as a failed line.
TEST_F(ActionLog, ReplayAnswersDialogsAndSavesWhatItDid) {
  const std::string session = temp_path("session.ses"), script = temp_path("actions.ryx"),
                    input = temp_path("input.ryx");
  {
    // The enclosing block closes the stream, so the script is fully written before start_replay
    // opens it.
    std::ofstream out(input);
    out << "# a small script\n"
        << "menu /File/Save work data\n"
        << "answer file " << session << "\n"
        << "menu /File/Export/MPG text file \n" // no answer: cancelled
        << "menu /File/Save actions as script\n"
        << "answer file " << script << "\n";
  }
  answers_.reset(); // the script answers
  kub::ui::set_replaying(true);
  ASSERT_TRUE(kub::ui::start_replay(input.c_str()));
  // The replay advances from the main loop, so the loop is turned without blocking. The limit of
  // 2000 rounds, each with a 1 ms sleep, turns a stuck replay into a failure after a few seconds.
  for (int i = 0; i < 2000 && !kub::ui::replay_finished(); ++i)
    gtk_main_iteration_do(FALSE), g_usleep(1000);
  ASSERT_TRUE(kub::ui::replay_finished());
  // The one error is the export command, the only dialog here without an answer line.
  EXPECT_EQ(kub::ui::replay_errors(), 1);
  EXPECT_EQ(access(session.c_str(), F_OK), 0);
  std::ifstream saved(script);
  std::stringstream text;
  text << saved.rdbuf();
  EXPECT_NE(text.str().find("menu /File/Save work data\nanswer file " + session + "\n"), std::string::npos) << text.str();
  // The cancelled dialog is saved with an explicit cancel answer, so the saved script states the
  // outcome that the input script left open.
  EXPECT_NE(text.str().find("menu /File/Export/MPG text file \nanswer file cancel\n"), std::string::npos) << text.str();
  // The saving command appears in its own output, so it is logged before the script is written.
  EXPECT_NE(text.str().find("menu /File/Save actions as script\n"), std::string::npos);
  for (const std::string& p : {session, script, input})
    std::remove(p.c_str());
}

} // namespace
