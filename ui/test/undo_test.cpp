// Undo and redo in the real window: every edit a user makes (regions drawn, grown, dilated, eroded,
// cleared, spheres moved, settings, objects made and deleted) undoes to the session bytes it started
// from, one step at a time, and redoes to where it ended.
#include "files/work_session.h"
#include "objects/app_context.h"
#include "objects/roi_object.h"
#include "objects/study_object.h"
#include "panel_test_support.h"
#include "ui/action_log.h"
#include "ui/main_window.h"
#include "ui/roi_panels.h"
#include "ui/study_panels.h"
#include "ui/undo.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Drives the real window with script lines and takes the saved session as the measure of state:
// two moments count as the same when their session files are equal byte for byte. act() performs
// one line, lets the main loop run and flushes the pending action, so that the next line or
// snapshot starts from a finished edit. session_bytes() takes the snapshot through one file that
// is rewritten on each call, and difference() turns a mismatch into a byte offset for the failure
// message.
class Undo : public kub::test::Workstation {
protected:
  void SetUp() override {
    kub::test::Workstation::SetUp();
    if (!app)
      return;
    kub::ui::clear_action_log();
    // The process id keeps two test runs at the same time from writing the same file.
    path_ = "/tmp/ryx_undo_test_" + std::to_string(getpid()) + ".session";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    kub::test::Workstation::TearDown();
  }
  std::vector<char> session_bytes() {
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return
    // one. After a failed write the read below still runs.
    EXPECT_EQ(write_work_session_file(path_.c_str()), 0);
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void act(const std::string& line) {
    std::string why;
    // A failed ASSERT leaves act() but not the test that called it, so the test's later lines
    // still run.
    ASSERT_TRUE(kub::ui::perform_action(line, &why)) << line << ": " << why;
    kub::test::pump();
    kub::ui::flush_pending_action();
  }
  // "" when equal, else where the two files part.
  static std::string difference(const std::vector<char>& a, const std::vector<char>& b) {
    if (a == b)
      return "";
    size_t i = 0;
    // If one file is the beginning of the other, the loop ends at the shorter length: 100 and 104
    // bytes with the first 100 equal report byte 100.
    while (i < a.size() && i < b.size() && a[i] == b[i])
      ++i;
    return "sizes " + std::to_string(a.size()) + " / " + std::to_string(b.size()) + ", first difference at byte " +
           std::to_string(i);
  }
  static std::string name_of(GtkWidget* w) {
    const std::string n = kub::ui::widget_name(w);
    // The name is pasted into script lines, where an empty one would address no widget.
    EXPECT_FALSE(n.empty());
    return n;
  }
  std::string path_;
};

TEST_F(Undo, EveryEditUndoesToItsOwnStartAndRedoesToItsEnd) {
  struct Step {
    const char* what;
    std::vector<std::string> lines; // one user action, after lines that change no record (a page)
  };
  const std::string sphere_view = name_of(kub::ui::spherical_roi_panel()->view->drawing_area);
  const std::string grow_view = name_of(kub::ui::voxel_growing_panel()->view->drawing_area);
  const std::string grow = name_of(kub::ui::voxel_growing_panel()->grow_button);
  const std::string dilate = name_of(kub::ui::voxel_growing_panel()->dilate_button);
  const std::string erode = name_of(kub::ui::voxel_growing_panel()->erode_button);
  const std::string clear = name_of(kub::ui::voxel_growing_panel()->clear_button);
  const std::string seed_view = name_of(kub::ui::study_panel_widgets(KUB_STUDY_FIBER_TRACKING)->regions[0].view->drawing_area);
  const std::string high = name_of(kub::ui::study_panel_widgets(KUB_STUDY_FIBER_TRACKING)->density[1]);
  const std::string length = name_of(kub::ui::study_panel_widgets(KUB_STUDY_FIBER_TRACKING)->stop_entries[0]);
  // The order matters, since later steps work on what earlier ones made: the voxelgroup must exist
  // before it is drawn, grown, dilated, eroded and cleared.
  const Step steps[] = {
      {"new sphere", {"page pages 1", "menu /ROI/New/Spherical"}},
      {"sphere radius drawn", {"drag " + sphere_view + " 1 128,128 128,120 128,110 > 128,110"}},
      {"sphere moved", {"drag " + sphere_view + " 1 128,128 120,124c 112,120c > 112,120c"}},
      {"new voxelgroup", {"menu /ROI/New/Voxelgroup"}},
      {"voxelgroup drawn", {"drag " + grow_view + " 1 100,100 160,100 160,160 100,160 100,102 > 100,102"}},
      {"grown", {"click " + grow}},
      {"dilated", {"click " + dilate}},
      {"eroded", {"click " + erode}},
      {"cleared", {"click " + clear}},
      {"ROI selected", {"select ROI_editor/list 0"}},
      {"ROI deleted", {"menu /ROI/Delete"}},
      {"new study", {"page pages 0", "menu /Study/New/Fiber tracking"}},
      {"seed density", {"choose " + high}},
      {"length typed", {"entry " + length + " 120"}},
      {"seed sphere drawn", {"drag " + seed_view + " 1 128,128 128,112 > 128,112"}},
      {"study deleted", {"menu /Study/Delete"}},
  };
  std::vector<std::vector<char>> before;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // before[i] is the state ahead of step i, which is also what step i - 1 left behind.
    before.push_back(session_bytes());
    for (const std::string& line : s.lines)
      act(line);
    // A step without effect would let its undo check below pass without proving anything.
    EXPECT_NE(difference(session_bytes(), before.back()), "") << "the step changed nothing";
  }
  const std::vector<char> end = session_bytes();
  const int32_t rois = app->roi_list->count, studies = app->study_list->count;

  // size_t cannot go below zero, so the comparison comes before the decrement takes effect: with
  // 16 steps the body sees i from 15 down to 0.
  for (size_t i = std::size(steps); i-- > 0;) {
    SCOPED_TRACE(steps[i].what);
    // One undo per step, also for the steps of two lines: the page change in them must not take up
    // an undo of its own.
    act("menu /Edit/Undo");
    EXPECT_EQ(difference(session_bytes(), before[i]), "") << "undo did not give back the state before the step";
  }
  EXPECT_FALSE(kub::ui::can_undo());
  act("menu /Edit/Undo"); // nothing left: nothing changes
  EXPECT_EQ(difference(session_bytes(), before.front()), "");
  EXPECT_STREQ(kub::ui::status_text(), " Nothing to undo.");

  // As many redos as there were undos; the state is compared once, after the last of them.
  for (size_t i = 0; i < std::size(steps); ++i)
    act("menu /Edit/Redo");
  EXPECT_EQ(difference(session_bytes(), end), "");
  EXPECT_EQ(app->roi_list->count, rois);
  EXPECT_EQ(app->study_list->count, studies);
  EXPECT_FALSE(kub::ui::can_redo());
}

TEST_F(Undo, ANewEditAfterUndoDropsTheRedoAndANewSourceClearsAll) {
  act("page pages 1");
  act("menu /ROI/New/Freehand");
  act("menu /Edit/Undo");
  EXPECT_TRUE(kub::ui::can_redo());
  act("menu /ROI/New/Spherical");
  act("menu /Edit/Redo"); // the new edit took the redo's place
  EXPECT_FALSE(kub::ui::can_redo());
  EXPECT_TRUE(kub::ui::can_undo());
  // Counted with the new sphere included. If any history were left, the undo below would take that
  // sphere away and the count would drop by one.
  const int32_t count = app->roi_list->count;

  kub::ui::prepare_views_for_volume(1); // what installing a data source does
  act("menu /Edit/Undo");
  EXPECT_EQ(app->roi_list->count, count) << "a new data source must empty the history";
  EXPECT_FALSE(kub::ui::can_undo());
}

TEST_F(Undo, AnAnalysisIsNotAStepOfItsOwn) {
  act("page pages 0");
  const std::string seed_view = name_of(kub::ui::study_panel_widgets(KUB_STUDY_FIBER_TRACKING)->regions[0].view->drawing_area);
  const std::vector<char> start = session_bytes();
  act("drag " + seed_view + " 1 128,128 128,116 > 128,116");
  act("click " + name_of(kub::ui::main_window()->analyze_button));
  // Makes sure the analysis really ran to its end, since otherwise the undo below would show
  // nothing about it.
  ASSERT_EQ(get_current_study_object()->status, KUB_STUDY_DONE);
  act("menu /Edit/Undo"); // undoes the drawn sphere, the analysis went with it
  EXPECT_EQ(difference(session_bytes(), start), "");
  // Had the analysis been a step of its own, the one undo would have been spent on it and the
  // drawn sphere would still be there to undo.
  EXPECT_FALSE(kub::ui::can_undo());
}

// The sizes undo computes without the console lines equal the objects' own.
TEST_F(Undo, QuietSizesEqualTheSerializedSizes) {
  for (int32_t t : {KUB_ROI_SPHERICAL, KUB_ROI_FREEHAND, KUB_ROI_VOXELGROUP}) {
    ROI_OBJECT* roi = add_new_roi_object(t);
    ASSERT_NE(roi, nullptr);
    // The voxelgroup is compared after growing, so its size is checked with a grown region and not
    // just as newly made.
    if (t == KUB_ROI_VOXELGROUP)
      kub::ui::grow_voxelgroup_roi();
    EXPECT_EQ(kub::ui::quiet_serialized_size_of_roi(roi), get_serialized_size_of_roi_object(roi)) << t;
  }
  for (int32_t t : {KUB_STUDY_FIBER_TRACKING, KUB_STUDY_DIFFUSION_PROFILE, KUB_STUDY_VOXEL_STATISTICS,
                    KUB_STUDY_FIBER_MODELING}) {
    STUDY_OBJECT* s = add_new_study_object(t);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(kub::ui::quiet_serialized_size_of_study(s), get_serialized_size_of_study_object(s)) << t;
  }
}

} // namespace
