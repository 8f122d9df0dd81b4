// The main window built for real under a display: menu structure from the command table,
// accelerators, status bar, memo and pages.
#include "ui/commands.h"
#include "ui/main_window.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>

namespace {

// The window is built once for the suite and never torn down here, so the tests share one window
// and what a test leaves behind (status text, page, memo) is still there for the next.
class MainWindowTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    have_display_ = gtk_init_check(nullptr, nullptr);
    if (have_display_) {
      // Read before the build call, because afterwards a window exists either way and the answer
      // would be lost.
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
  ASSERT_EQ(n, 66 + 4); // two exchange-format items, each with its separator
  EXPECT_STREQ(kub::ui::main_menu_commands(nullptr)[15].path, "/File/Import/NIfTI + bval/bvec ");
  EXPECT_STREQ(t[0].path, "/File");
  EXPECT_STREQ(t[1].path, "/File/Open work data");
  EXPECT_STREQ(t[n - 1].path, "/_Help/About ...");
  EXPECT_EQ(t[n - 2].kind, kub::ui::MenuKind::last_branch);
  // Every command item is reachable as a menu item; separators and branches carry no action.
  for (int32_t i = 0; i < n; ++i) {
    SCOPED_TRACE(t[i].path);
    // Separators are exempt from the lookup below, so their paths need not lead to a menu item.
    if (t[i].kind == kub::ui::MenuKind::separator) {
      EXPECT_EQ(t[i].action, nullptr);
      continue;
    }
    EXPECT_NE(kub::ui::find_menu_item(t[i].path), nullptr);
    const bool is_branch = t[i].kind == kub::ui::MenuKind::branch || t[i].kind == kub::ui::MenuKind::last_branch;
    // Comparing the two conditions checks both directions: a branch with an action fails, and so
    // does a command without one.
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
    // The returned array belongs to the accelerator group and must not be freed. Several entries
    // can share one key, so the loop compares closures rather than trusting the first entry.
    GtkAccelGroupEntry* entries = gtk_accel_group_query(group, c.key, c.mods, &n);
    ASSERT_GE(n, 1u);
    GList* closures = gtk_widget_list_accel_closures(item);
    bool found = false;
    for (guint i = 0; i < n; ++i)
      found = found || g_list_find(closures, entries[i].closure) != nullptr;
    // Only the list is the caller's to free; the closures in it stay with the accelerator group.
    g_list_free(closures);
    EXPECT_TRUE(found);
  }
}

TEST_F(MainWindowTest, StatusBarAndPages) {
  // The initial text can only be expected if this suite built the window; another suite may
  // already have replaced it.
  if (built_here_) {
    EXPECT_STREQ(kub::ui::status_text(), "(no message)");
  }
  kub::ui::set_status_text(" initialized.");
  EXPECT_STREQ(kub::ui::status_text(), " initialized.");
  GtkNotebook* nb = GTK_NOTEBOOK(kub::ui::main_window()->notebook);
  // Fatal on purpose, since the loop below asks for pages 0 to 2.
  ASSERT_EQ(gtk_notebook_get_n_pages(nb), 3);
  const char* labels[] = {" Study performer ", " ROI editor ", " Utility "};
  for (int i = 0; i < 3; ++i)
    EXPECT_STREQ(gtk_notebook_get_tab_label_text(nb, gtk_notebook_get_nth_page(nb, i)), labels[i]);
  kub::ui::select_page(1);
  EXPECT_EQ(kub::ui::current_page(), 1);
  // Back to the first page, because the window outlives this test.
  kub::ui::select_page(0);
}

TEST_F(MainWindowTest, MemoIsCutWhenStored) {
  struct Case {
    const char* name;
    std::string text;
    size_t stored;
  };
  // A 5120-byte buffer holds 5119 bytes and the terminator. In the last case the two-byte
  // character occupies bytes 5118 and 5119, so a cut at 5119 would keep half of it; the whole
  // character is dropped and 5118 bytes remain.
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
    EXPECT_EQ(std::string(memo), c.text.substr(0, c.stored));
  }
}

} // namespace
