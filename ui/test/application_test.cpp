// The workstation started in-process against a renderer server on its own board: the start-up lines,
// the memo, the MPG notices, quitting with and without the question, tear-down.
#include "dti/dti_data.h"
#include "files/data_source.h"
#include "objects/app_context.h"
#include "phantom/phantom.h"
#include "ui/application.h"
#include "ui/commands.h"
#include "ui/main_window.h"
#include "ui_test_support.h"

#include <gtest/gtest.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using kub::test::ConsoleCapture;
using kub::test::DialogAnswerer;
using kub::test::RendererThread;

// Starts the workstation inside the test process and checks what it prints, shows and leaves in
// the global app. Most cases first bring up a RendererThread serving a small phantom, script the
// dialog answers, then call start() with that renderer's board number. Startup holds the launch
// and main loop helpers, and Commands builds on it to keep a workstation running for the menu
// command cases. Answers are scripted before the call that opens the dialog, and
// finalize_application() runs while the renderer still exists.
kub::RawVolumePtr small_phantom(int32_t directions) {
  PhantomOptions o;
  o.x = 24;
  o.y = 20;
  o.z = 10;
  o.num_directions = directions;
  return kub::RawVolumePtr{kub_make_phantom(o, nullptr)};
}

class Startup : public ::testing::Test {
protected:
  // gtk_init_check reports a missing display instead of ending the process, which lets SetUp skip
  // the tests.
  static void SetUpTestSuite() { have_display_ = gtk_init_check(nullptr, nullptr); }
  void SetUp() override {
    if (!have_display_)
      GTEST_SKIP() << "no display";
  }
  // Passes the board the way a command line would: argc 2, argv {"ryx", "<board>", nullptr}. The
  // strings are locals, so the argv pointers are valid only until this returns. A result of 1
  // means started, 0 means the start was refused.
  static int32_t start(int32_t board) {
    std::string arg = std::to_string(board);
    char prog[] = "ryx";
    char* argv[] = {prog, arg.data(), nullptr};
    return kub::ui::initialize_application(2, argv);
  }
  // Runs the main loop until `action` (run once it starts) ends it, or 10 s pass.
  static bool run_main_loop_with(void (*action)()) {
    // The idle callback fires only once gtk_main() is dispatching, so an action that quits has a
    // running loop to end. G_SOURCE_REMOVE makes it run once.
    g_idle_add(+[](gpointer a) -> gboolean {
      reinterpret_cast<void (*)()>(a)();
      return G_SOURCE_REMOVE;
    }, reinterpret_cast<gpointer>(action));
    bool timed_out = false;
    // Turns a loop that is never quit into a failed expectation rather than a hung test binary.
    guint guard = g_timeout_add(10000, +[](gpointer t) -> gboolean {
      *static_cast<bool*>(t) = true;
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, &timed_out);
    gtk_main();
    // After a time-out the source has already removed itself, and its id must not be removed
    // again. Otherwise it has to go now, because its callback points at the local timed_out.
    if (!timed_out)
      g_source_remove(guard);
    return !timed_out;
  }
  static inline bool have_display_ = false;
};

TEST_F(Startup, ReadyPhantomStartsQuitsOnOkAfterCancel) {
  // 30 directions plus one leading channel give the 31 channels expected in the memo text.
  RendererThread renderer(small_phantom(30));
  ASSERT_TRUE(renderer.ok());
  ConsoleCapture console;
  DialogAnswerer answers;
  answers.script({"      OK      "}); // the recognized-layout notice
  ASSERT_EQ(start(renderer.board()), 1);
  const std::string out = console.text();
  EXPECT_NE(out.find("IPC available (IPC Client initialization succeeded)\n"), std::string::npos) << out;
  EXPECT_NE(out.find(">> Establishing connection ... OK\n"), std::string::npos) << out;
  EXPECT_STREQ(app->memo_text, "Data Source: IPC with ZENTRAVIEW\nMatrix size: 24x20x10 x 31(ch)\n");
  EXPECT_STREQ(kub::ui::status_text(), " initialized.");
  ASSERT_FALSE(answers.titles().empty());
  EXPECT_EQ(answers.titles().front(), "Important Notice");
  EXPECT_NE(app->roi_object_group_id, -1);

  // Quit while ready asks first: Cancel keeps running, OK ends the main loop.
  answers.script({" Cancel "});
  // Can be called without a main loop because Cancel leaves nothing to quit; the OK case below
  // needs a running loop.
  kub::ui::command_quit();
  EXPECT_EQ(answers.texts().back(), "Do you REALLY quit the program?");
  answers.script({"  OK  "});
  EXPECT_TRUE(run_main_loop_with(kub::ui::command_quit));

  // Copied first, because finalize_application() leaves app null and the id is needed for the
  // console line.
  const int32_t group = app->roi_object_group_id;
  kub::ui::finalize_application();
  EXPECT_EQ(app, nullptr);
  EXPECT_NE(console.text().find("Requesting removal of Object " + std::to_string(group) + "\n"), std::string::npos);
}

TEST_F(Startup, SixChannelVolumeIsNotReady) {
  RendererThread renderer(small_phantom(6)); // 1 + 6 channels
  ASSERT_TRUE(renderer.ok());
  // Keep only 6 channels: fewer than 7 leading signed 16-bit channels cannot be DTI data.
  kub::RawVolumePtr six;
  // Takes over the served volume's size with c cut from 7 to 6, and gives the unit and type arrays
  // one entry per channel. No voxel values are copied. The swap happens before start(), so the
  // workstation begins with the six-channel volume.
  renderer.server().with_volume([&](const KubRawVolumeData* v) {
    KubIntSize4D s = *v->matrix_size;
    s.c = 6;
    std::vector<int32_t> units(6, KUB_VOXEL_UNIT_SINT16), types(6, KUB_VOXEL_TYPE_GREY);
    six.reset(KUB_NewRawVolumeData(&s, units.data(), types.data()));
  });
  ASSERT_TRUE(renderer.server().set_volume(std::move(six)));
  ConsoleCapture console;
  DialogAnswerer answers;
  answers.script({"      OK      "});
  ASSERT_EQ(start(renderer.board()), 1);
  EXPECT_STREQ(kub::ui::status_text(), " MPG not ready.");
  ASSERT_FALSE(answers.texts().empty());
  EXPECT_EQ(answers.texts().back(), "MPG setting is NOT ready or loaded volume \ndata set is NOT relevant for MR-DTI analysis.");
  // Not ready: quit ends the loop without a question.
  const size_t dialogs = answers.titles().size();
  // No answer is scripted for this quit; the unchanged number of titles shows that no dialog was
  // opened.
  EXPECT_TRUE(run_main_loop_with(kub::ui::command_quit));
  EXPECT_EQ(answers.titles().size(), dialogs);
  kub::ui::finalize_application();
}

// Without a live renderer the start-up ends at once with one clear line and status 1, whether no
// boards exist or a dead renderer left its boards behind (nobody holds their lock).
TEST_F(Startup, NoLiveRendererEndsAtOnceWithOneLineAndStatusOne) {
  // leave_boards decides whether shared memory objects are created before the start, and state is
  // the wording then expected inside the parentheses.
  struct Case {
    const char* what;
    bool leave_boards;
    const char* state;
  };
  const Case cases[] = {{"no boards", false, "not running"}, {"boards left behind", true, "gone (its boards were left behind)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives 9000 to 9899, so the number always has four digits; process id 12345 yields 9000 + 645
    // = 9645. Test processes running side by side will mostly get different boards.
    const int32_t board = 9000 + static_cast<int32_t>(getpid() % 900);
    std::vector<std::string> made;
    if (c.leave_boards)
      for (const char* base : {"KUB_IPC_BB", "KUB_IPC_MB", "KUB_IPC_RB"}) {
        char name[64];
        std::snprintf(name, sizeof name, "/%s(%04d)", base, board);
        // O_EXCL makes the creation fail if the name already exists, so the test never takes over,
        // and later unlinks, an object that it did not create.
        const int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(ftruncate(fd, std::strcmp(base, "KUB_IPC_BB") == 0 ? 256 : 512), 0);
        // The shared memory object stays after its descriptor is closed, until shm_unlink; that is
        // the state a dead renderer leaves, with no process holding a lock.
        close(fd);
        made.push_back(name);
      }
    ConsoleCapture console;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(start(board), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The objects would outlive the process, so they are removed as soon as start() has returned,
    // ahead of the expectations.
    for (const std::string& n : made)
      shm_unlink(n.c_str());
    const std::string out = console.text();
    const std::string line = "ryx: no renderer on board " + std::to_string(board) + " (ZENTRAVIEW " + c.state +
                             "); start zentraview --board " + std::to_string(board) + " first. Exit now.\n";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find("<!!!> failed to allocate object in server."), std::string::npos) << out;
    EXPECT_EQ(kub::ui::startup_exit_status(), 1);
    // Holds the start to giving up at once; a start that sat waiting for a renderer to answer
    // would exceed the limit.
    EXPECT_LT(seconds, 2.0);
    EXPECT_EQ(app, nullptr);
  }
}

TEST(BoardNumber, FromArguments) {
  struct Case {
    std::vector<std::string> args;
    int32_t board;
  };
  // Only a single numeric argument counts as a board. None, two ("3" "4") or a non-numeric one all
  // give board 0.
  const Case cases[] = {{{"ryx"}, 0}, {{"ryx", "12"}, 12}, {{"ryx", "3", "4"}, 0}, {{"ryx", "abc"}, 0}};
  for (const auto& c : cases) {
    std::vector<char*> argv;
    // argv needs writable char pointers and the case is const. The pointers lead into these
    // strings, so the vector must stay unchanged until the call is done.
    std::vector<std::string> copy = c.args;
    for (auto& a : copy)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(kub::ui::board_number_from_args(static_cast<int>(c.args.size()), argv.data()), c.board);
  }
}

} // namespace

namespace {

// One running workstation on the phantom for the menu command cases.
class Commands : public Startup {
protected:
  void SetUp() override {
    Startup::SetUp();
    // GTEST_SKIP returns only from the base SetUp, so without this check the rest would go on
    // without a display.
    if (IsSkipped())
      return;
    renderer_ = std::make_unique<RendererThread>(small_phantom(30));
    ASSERT_TRUE(renderer_->ok());
    answers_ = std::make_unique<DialogAnswerer>();
    answers_->script({"      OK      "});
    ASSERT_EQ(start(renderer_->board()), 1);
  }
  // Also runs after a skipped or failed SetUp, hence the test on app; resetting an empty pointer
  // does nothing. The workstation is shut down first, while the renderer is still there to take
  // its last requests.
  void TearDown() override {
    if (app)
      kub::ui::finalize_application();
    answers_.reset();
    renderer_.reset();
  }
  // Held by pointer so that no renderer is started when the display check skips the test.
  std::unique_ptr<RendererThread> renderer_;
  std::unique_ptr<DialogAnswerer> answers_;
};

TEST_F(Commands, MpgPresetsAndManualSettings) {
  ConsoleCapture console;
  kub::ui::command_mpg_preset_ge6();
  // One So channel and six directions make 7, although the loaded phantom has 31 channels.
  EXPECT_EQ(app->dti_data->num_DTI_channels, 7);
  EXPECT_EQ(app->dti_data->num_So_channels, 1);
  EXPECT_EQ(app->dti_data->ready, 1);

  answers_->script({"entry:31"});
  kub::ui::command_mpg_total_channels();
  EXPECT_EQ(app->dti_data->num_DTI_channels, 31);
  answers_->script({"entry:1500"});
  kub::ui::command_mpg_uniform_b();
  // With 31 channels and one So channel, indices 1 and 30 are the first and last weighted ones, so
  // both ends of the filled range are checked.
  EXPECT_FLOAT_EQ(app->dti_data->b_values[1], 1500.0f);
  EXPECT_FLOAT_EQ(app->dti_data->b_values[30], 1500.0f);

  // A cancelled value dialog changes nothing.
  answers_->script({"cancel"});
  kub::ui::command_mpg_so_channels();
  EXPECT_EQ(app->dti_data->num_So_channels, 1);

  answers_->script({"      OK      "});
  kub::ui::command_mpg_preset_jones30();
  EXPECT_EQ(answers_->texts().back(), "Not implemented yet.");
  EXPECT_EQ(app->dti_data->num_DTI_channels, 31);
}

TEST_F(Commands, ComputedChannelsAppendOnBothSides) {
  ConsoleCapture console;
  const int32_t before = app->volume->matrix_size->c;
  kub::ui::command_add_computational_channels();
  EXPECT_EQ(app->volume->matrix_size->c, before + 4);
  int32_t renderer_channels = 0;
  // Reads the count from the server's own volume, since the workstation's count alone would not
  // show that the channels were sent. A missing volume counts as 0 and fails the comparison. With
  // the phantom both sides go from 31 to 35.
  renderer_->server().with_volume([&](const KubRawVolumeData* v) { renderer_channels = v ? v->matrix_size->c : 0; });
  EXPECT_EQ(renderer_channels, before + 4);
}

TEST_F(Commands, SaveThenOpenWorkData) {
  // The process id keeps test runs that share a temporary directory from overwriting each other's
  // file.
  const std::string path = ::testing::TempDir() + "ryx_ui_session_" + std::to_string(getpid()) + ".work";
  std::snprintf(app->memo_text, sizeof app->memo_text, "before save");
  kub::ui::load_memo_text("memo kept in the session");
  answers_->script({"file:" + path});
  kub::ui::command_save_work_data();
  // Stops here if nothing was written, since the open below would have no file to read; the
  // remembered session path is printed as a hint.
  ASSERT_EQ(access(path.c_str(), R_OK), 0) << get_remembered_path(KubPathSlot::session);

  kub::ui::load_memo_text("changed afterwards");
  // Ready data asks before discarding, then the file selection, then the objects notice.
  answers_->script({"  OK  ", "file:" + path, "      OK      "});
  kub::ui::command_open_work_data();
  EXPECT_STREQ(kub::ui::status_text(), " Session data loaded.");
  EXPECT_EQ(kub::ui::current_page(), 0);
  // rfind with position 0 matches only at the very start, so this checks the prefix and leaves the
  // path after it open.
  EXPECT_EQ(std::string(app->memo_text).rfind("Data Source: Ryx.II session file: \nFile name: ", 0), 0u)
      << app->memo_text;
  std::remove(path.c_str());
}

} // namespace
