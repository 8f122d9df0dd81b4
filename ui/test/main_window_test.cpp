// The main window built for real under a display: menu structure from the command table,
// accelerators, status bar, memo and pages.
#include "ui/commands.h"
#include "ui/main_window.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the real main window: its menus against the command table, its accelerators and key
// routing, its status bar, pages and memo. The window is built once for the suite and may already
// exist from another one, so state carries over from test to test. Menu paths tie the parts
// together: a path from the table is given to find_menu_item(), and the widget found is then
// examined with GTK calls. A test that connects handlers or changes the page must undo that before
// it ends.
class MainWindowTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    have_display_ = gtk_init_check(nullptr, nullptr);
    if (have_display_) {
      // Must be read before build_main_window(), after which main_window() is no longer null and
      // the answer would be lost.
      built_here_ = kub::ui::main_window() == nullptr; // other suites of this binary may have built it
      kub::ui::build_main_window("Ryx", nullptr);
    }
  }
  void SetUp() override {
    if (!have_display_)
      GTEST_SKIP() << "no display";
  }
  static inline bool have_display_ = false;
  static inline bool built_here_ = false;
};

TEST_F(MainWindowTest, CommandTableHasEveryItemInOrder) {
  int32_t n = 0;
  const kub::ui::MenuCommand* t = kub::ui::main_menu_commands(&n);
  // two exchange-format items, each with its separator, and the action script; recent files, the Edit
  // menu, the MPG table, the colour FA overlay and the keyboard help
  ASSERT_EQ(n, 66 + 5 + 11);
  // Pins a position in the middle of the table, and shows that the count pointer may be null. In
  // memory the path holds one backslash before the slash.
  EXPECT_STREQ(kub::ui::main_menu_commands(nullptr)[16].path, "/File/Import/NIfTI + bval\\/bvec ");
  EXPECT_STREQ(t[0].path, "/File");
  EXPECT_STREQ(t[1].path, "/File/Open work data");
  EXPECT_STREQ(t[n - 1].path, "/_Help/About ...");
  // Two entries follow the last branch: with 82 entries it is at index 79 and the About item at
  // 81.
  EXPECT_EQ(t[n - 3].kind, kub::ui::MenuKind::last_branch);
  // Every command item is reachable as a menu item; separators and branches carry no action.
  for (int32_t i = 0; i < n; ++i) {
    SCOPED_TRACE(t[i].path);
    // Separators are left out before the lookup, as only branches and command items are expected
    // to be found by path.
    if (t[i].kind == kub::ui::MenuKind::separator) {
      EXPECT_EQ(t[i].action, nullptr);
      continue;
    }
    EXPECT_NE(kub::ui::find_menu_item(t[i].path), nullptr);
    const bool is_branch = t[i].kind == kub::ui::MenuKind::branch || t[i].kind == kub::ui::MenuKind::last_branch;
    // Comparing the two truth values catches both mistakes: a branch that has an action and a
    // command item that has none.
    EXPECT_EQ(is_branch, t[i].action == nullptr);
  }
}

TEST_F(MainWindowTest, AcceleratorsAreAttachedToTheirItems) {
  struct Case {
    const char* path;
    guint key;
    GdkModifierType mods;
  };
  const Case cases[] = {
      {"/File/Open work data", GDK_KEY_o, GDK_CONTROL_MASK},
      {"/File/Quit", GDK_KEY_q, GDK_CONTROL_MASK},
      {"/Setting/ROI 3D object/Hide", GDK_KEY_F11, GdkModifierType(0)},
      {"/Special/ROI palette frame/Upload current channel", GDK_KEY_u, GDK_CONTROL_MASK},
  };
  GtkAccelGroup* group = kub::ui::main_window()->accel_group;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    GtkWidget* item = kub::ui::find_menu_item(c.path);
    ASSERT_NE(item, nullptr);
    guint n = 0;
    // The returned array belongs to the accelerator group and must not be freed. One key may have
    // several entries, so all n are searched below.
    GtkAccelGroupEntry* entries = gtk_accel_group_query(group, c.key, c.mods, &n);
    ASSERT_GE(n, 1u);
    // A shared closure proves that the key belongs to this very item, not merely that some item
    // uses it. The list is the caller's to free, the closures in it are not.
    GList* closures = gtk_widget_list_accel_closures(item);
    bool found = false;
    for (guint i = 0; i < n; ++i)
      found = found || g_list_find(closures, entries[i].closure) != nullptr;
    g_list_free(closures);
    EXPECT_TRUE(found);
  }
}

// A "\\/" in a path is a slash in the label: the item stays in its menu, no submenu is made.
TEST_F(MainWindowTest, SlashInALabelMakesNoSubmenu) {
  struct Case {
    const char* path;
    const char* label;
    const char* menu; // the branch the item must sit in
  };
  // The path spells the slash with a backslash before it, while the label shows a plain slash. The
  // trailing space belongs to both and has to be kept.
  const Case cases[] = {
      {"/File/Import/NIfTI + bval\\/bvec ", "NIfTI + bval/bvec ", "/File/Import"},
      {"/File/Export/Track lines (.tck \\/ .trk) ", "Track lines (.tck / .trk) ", "/File/Export"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GtkWidget* item = kub::ui::find_menu_item(c.path);
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(item)), c.label);
    EXPECT_EQ(gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)), nullptr);
    GtkWidget* branch = kub::ui::find_menu_item(c.menu);
    ASSERT_NE(branch, nullptr);
    // A menu item's parent is the GtkMenu that holds it, so it is compared with the branch's
    // submenu and not with the branch item.
    EXPECT_EQ(gtk_widget_get_parent(item), gtk_menu_item_get_submenu(GTK_MENU_ITEM(branch)));
  }
}

// Typing into an editable widget never runs a one-letter accelerator; keys it does not take
// (F11) still reach theirs, and without an editable focus the letters are accelerators again.
TEST_F(MainWindowTest, LetterAcceleratorsWaitWhileAnEditableHasTheFocus) {
  kub::ui::MainWindow* w = kub::ui::main_window();
  // Counts how often the item at path is activated. The signal handlers keep pointers to these
  // objects, so the array must not move or end while they are connected.
  struct Spy {
    const char* path;
    int count = 0;
  };
  Spy spies[] = {{"/Special/ROI palette frame/Channel/First"},
                 {"/Special/ROI palette frame/Channel/Next"},
                 {"/Special/ROI palette frame/Adjust greyscale"},
                 {"/Setting/ROI 3D object/Hide"}};
  std::vector<gulong> ids;
  for (Spy& s : spies) {
    GtkWidget* item = kub::ui::find_menu_item(s.path);
    ASSERT_NE(item, nullptr);
    ids.push_back(g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                                     ++static_cast<Spy*>(d)->count;
                                   }),
                                   &s));
  }
  // Sends a made-up key press straight to GTK, so its effect can be checked on return without
  // running a main loop.
  const auto press = [&](guint keyval) {
    GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
    // gdk_event_free() drops a reference to the window, so the event needs one of its own.
    e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w->window)));
    e->key.keyval = keyval;
    e->key.send_event = TRUE;
    e->key.time = GDK_CURRENT_TIME;
    // GTK 3 expects input events to carry a device and warns about one that has none.
    gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    // Accelerators are looked up by hardware key code rather than by keyval alone, so the code is
    // taken from the current keymap. If the keymap has no such key, the code stays 0.
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &n) &&
        n > 0)
      e->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    gtk_main_do_event(e);
    gdk_event_free(e);
  };
  kub::ui::select_page(2);
  // Lets the page switch take effect before the focus is moved to the memo.
  while (gtk_events_pending())
    gtk_main_iteration();
  kub::ui::load_memo_text("");
  gtk_window_set_focus(GTK_WINDOW(w->window), w->memo_text);
  // The three letters must end up in the memo as "fng" with their spies at 0, while F11, which
  // enters no text, must raise the fourth spy to 1.
  for (guint k : {GDK_KEY_f, GDK_KEY_n, GDK_KEY_g, GDK_KEY_F11})
    press(k);
  char memo[64];
  kub::ui::store_memo_text(memo, sizeof memo);
  EXPECT_STREQ(memo, "fng");
  EXPECT_EQ(spies[0].count, 0);
  EXPECT_EQ(spies[1].count, 0);
  EXPECT_EQ(spies[2].count, 0);
  EXPECT_EQ(spies[3].count, 1);

  // The notebook takes no text, so the same three letters now activate their items and each count
  // goes from 0 to 1.
  gtk_window_set_focus(GTK_WINDOW(w->window), w->notebook);
  for (guint k : {GDK_KEY_f, GDK_KEY_n, GDK_KEY_g})
    press(k);
  EXPECT_EQ(spies[0].count, 1);
  EXPECT_EQ(spies[1].count, 1);
  EXPECT_EQ(spies[2].count, 1);
  // The window outlives this test but the spies do not; a handler left connected would write to a
  // dead object at the next activation.
  for (size_t i = 0; i < ids.size(); ++i)
    g_signal_handler_disconnect(kub::ui::find_menu_item(spies[i].path), ids[i]);
  kub::ui::select_page(0);
}

TEST_F(MainWindowTest, StatusBarAndPages) {
  // The initial message can be expected only if this suite built the window, since another suite
  // may already have set a different status.
  if (built_here_) {
    EXPECT_STREQ(kub::ui::status_text(), "(no message)");
  }
  kub::ui::set_status_text(" initialized.");
  EXPECT_STREQ(kub::ui::status_text(), " initialized.");
  GtkNotebook* nb = GTK_NOTEBOOK(kub::ui::main_window()->notebook);
  ASSERT_EQ(gtk_notebook_get_n_pages(nb), 3);
  const char* labels[] = {" Study performer ", " ROI editor ", " Utility "};
  for (int i = 0; i < 3; ++i)
    EXPECT_STREQ(gtk_notebook_get_tab_label_text(nb, gtk_notebook_get_nth_page(nb, i)), labels[i]);
  kub::ui::select_page(1);
  EXPECT_EQ(kub::ui::current_page(), 1);
  kub::ui::select_page(0);
}

TEST_F(MainWindowTest, MemoIsCutWhenStored) {
  struct Case {
    const char* name;
    std::string text;
    size_t stored;
  };
  // The buffer of 5120 bytes leaves 5119 for text and one for the terminator. In the last case
  // 5118 letters and a two-byte character need 5120, so the character would be split at 5119; it
  // is dropped whole and 5118 bytes remain.
  const Case cases[] = {
      {"short", "Data Source: IPC with ZENTRAVIEW\n", 33},
      {"exactly 5119", std::string(5119, 'a'), 5119},
      {"longer", std::string(6000, 'b'), 5119},
      {"multibyte at the cut", std::string(5118, 'c') + "\xc3\xa9" + "x", 5118},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char memo[5120];
    kub::ui::load_memo_text(c.text.c_str());
    kub::ui::store_memo_text(memo, sizeof memo);
    EXPECT_EQ(std::strlen(memo), c.stored);
    // The length alone would not show damaged text, so the result must also equal the first
    // c.stored bytes of the input.
    EXPECT_EQ(std::string(memo), c.text.substr(0, c.stored));
  }
}

} // namespace
