// Study analysis: line marking and selection on small hand-made results, the tracking dump, the profile
// grid, the voxel-group distance against a brute-force scan, the readout, and whole analyses on the
// phantom against the renderer's protocol server running in-process.

#include "link/test/test_board.h"
#include "dti/dti_data.h"
#include "dti/region_growing.h"
#include "dti/statistics.h"
#include "dti/tensor.h"
#include "link/ipc.h"
#include "link/object_group.h"
#include "objects/region_distance.h"
#include "objects/region_geometry.h"
#include "objects/result_graphics.h"
#include "objects/study_analysis.h"
#include "objects/test/objects_test_support.h"
#include "objects/trackline_voxelization.h"
#include "phantom/phantom.h"
#include "renderer/server.h"
#include "volume/volume_ops.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kub::objects::test::ObjectsTest;

// ---- hand-made results ----

struct Node {
  // Positions are in voxel units. The dump scales them to millimetres, so x = 5 comes out as 10.00
  // with a voxel size of 2.
  float x, y, z;
};

// Builds one half of a line. L1 grows by 1.0e-3 per node while L2 and L3 stay constant, so a
// printed or stored L1 tells which node it came from: node 0 gives 1.00 after the dump's scaling
// by 1000, node 4 gives 5.00. The node count is stored in 16 bits, so keep hand-made lines short.
KubTrakLineBuffer* make_half(const std::vector<Node>& nodes) {
  KubTrakLineBuffer* t = new_trakline_buffer(static_cast<int32_t>(nodes.size()));
  t->nNodes = static_cast<int16_t>(nodes.size());
  for (size_t k = 0; k < nodes.size(); ++k) {
    t->X()[k] = nodes[k].x;
    t->Y()[k] = nodes[k].y;
    t->Z()[k] = nodes[k].z;
    t->L1()[k] = 1.0e-3f * static_cast<float>(k + 1);
    t->L2()[k] = 0.5e-3f;
    t->L3()[k] = 0.25e-3f;
  }
  // The marking tests read mark_summary of these halves, so the marks are added here, once nNodes
  // has its final value.
  add_node_mark_to_trakline_buffer(t);
  return t;
}

// Seed records shared by the hand-made results; pair i points at entry i, so a result can hold at
// most 64 pairs. The positions are not filled in, because the tests work from the nodes. The array
// has static storage and so outlives every result that points into it.
KubVector3D g_seeds[64];

// One pair per entry: forward nodes (node 0 the seed) and backward nodes (node 0 the same seed).
kub::FibeTrakBufferPtr make_result(const std::vector<std::pair<std::vector<Node>, std::vector<Node>>>& pairs) {
  kub::FibeTrakBufferPtr r(new_fibetrak_buffer(static_cast<int32_t>(pairs.size()), g_seeds, 64));
  for (size_t i = 0; i < pairs.size(); ++i) {
    KubTrakLinePair* p = new_trakline_pair(&g_seeds[i]);
    p->forward = make_half(pairs[i].first);
    p->backward = make_half(pairs[i].second);
    r->pairs[i] = p;
  }
  // Packed once every slot is filled. The expectations index pairs[] in the order of the input, so
  // expected flag i belongs to entry i of the list handed in.
  pack_fibetrak_buffer(r.get());
  return r;
}

// Collects one flag per pair, in pair order, so that a test can compare the whole selection in a
// single expectation and a failure prints all the flags together.
std::vector<int16_t> visible_flags(const KubFibeTrakBuffer* r) {
  std::vector<int16_t> v;
  for (int32_t i = 0; i < r->nPairs; ++i)
    v.push_back(r->pairs[i]->visible);
  return v;
}

// Console capture that worker threads may write to.
std::mutex g_console_mutex;
// Guarded by g_console_mutex. The tests read it through console_text(), which copies it under the
// lock.
std::string g_console;
void locked_capture(const char* text, void*) {
  std::lock_guard<std::mutex> l(g_console_mutex);
  g_console += text;
}

// Fixture that stands in for the user interface: the callbacks find the fixture through their user
// pointer and record what they are given. It also carries the phantom's truth and a temporary
// directory that exists once a test has asked for it.
class AnalysisTest : public ObjectsTest {
protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    {
      // The buffer is global to the process, so text of an earlier test would otherwise satisfy a
      // later search. The inner scope releases the mutex before the sink is installed; the sink
      // takes the same non-recursive mutex and would block if called while it was held here.
      std::lock_guard<std::mutex> l(g_console_mutex);
      g_console.clear();
    }
    kub::set_console_sink(locked_capture, nullptr);
    // Value-initialised, so that callbacks not set below are null instead of indeterminate.
    KubUiCallbacks table{};
    table.user = this;
    // Keeps the latest status text alone, while message boxes are collected in a list so that a
    // test can count them.
    table.status_text = [](void* user, const char* t) { static_cast<AnalysisTest*>(user)->status = t; };
    table.message_box = [](void* user, const char*, const char* text, int, int) {
      static_cast<AnalysisTest*>(user)->messages.push_back(text);
    };
    // Plays the user's answer to the file dialog: with dump_path empty the dialog is cancelled,
    // otherwise the path is chosen. A test that wants a dump has to set dump_path before it starts
    // the analysis.
    table.file_selection = [](void* user, char* buffer, size_t capacity, const char*) -> int32_t {
      auto* self = static_cast<AnalysisTest*>(user);
      if (self->dump_path.empty())
        return KUB_FILE_CANCEL;
      // snprintf cuts the path to the caller's capacity and terminates it.
      std::snprintf(buffer, capacity, "%s", self->dump_path.c_str());
      return KUB_FILE_OK;
    };
    kub_set_ui_callbacks(&table);
  }
  void TearDown() override {
    // The application side is torn down first, and the directory it may have written to is removed
    // afterwards. An empty temp_dir means that none was made, and remove_all is then skipped.
    ObjectsTest::TearDown();
    if (!temp_dir.empty())
      std::filesystem::remove_all(temp_dir);
  }
  static std::string console_text() {
    std::lock_guard<std::mutex> l(g_console_mutex);
    return g_console;
  }
  // Replaces the installed volume by a phantom and builds the tensor data from it. The ASSERT
  // macros return from this helper and not from the calling test, so a test goes on after a
  // failure here, though it is reported as failed.
  void use_phantom(int32_t x = 64, int32_t y = 64, int32_t z = 30) {
    PhantomOptions o;
    o.x = x;
    o.y = y;
    o.z = z;
    o.num_threads = 2;
    // The phantom also fills truth, whose label array is indexed like the volume's voxels; the
    // region growing test looks its members up there.
    KubRawVolumeData* v = kub_make_phantom(o, &truth);
    ASSERT_NE(v, nullptr);
    // The old volume is deleted only after the new one is known to exist, so a failed phantom
    // leaves app->volume valid for the teardown.
    KUB_DeleteRawVolumeData(app->volume);
    app->volume = v;
    // Runs after the swap because it works on the current volume; seed picking then reads the
    // spacings from app->tracking_seed_spacing.
    compute_seed_spacings();
    ASSERT_EQ(create_dti_data(app->volume, &app->dti_data), 1);
    // Fixes the scale from voxels to millimetres that the expected texts are written for: a gap of
    // 6 voxels is reported as 12.000(mm).
    app->dti_data->voxel_size = 2.0f;
  }
  // Adds a spherical ROI and makes it the editor's current one. The axial view type matters, since
  // a spherical view takes the sphere's position from its facing point and ignores
  // geometry->center. EXPECT is used because ASSERT does not compile in a function that returns a
  // value.
  ROI_OBJECT* sphere_roi(float x, float y, float z, float r) {
    ROI_OBJECT* roi = add_new_roi_object(KUB_ROI_SPHERICAL);
    EXPECT_NE(roi, nullptr);
    set_slice_view_type(roi->geometry, KUB_VIEW_AXIAL);
    roi->geometry->center = {x, y, z};
    roi->geometry->radius = r;
    load_roi_object_into_editor(roi); // the editor holds the current ROI and stores it back
    return roi;
  }
  // Adds a voxelgroup ROI that fills a whole box. The origin o is in volume coordinates, whereas
  // mask members are addressed relative to it, so the loops start at 0: with o = (30, 0, 0) and s
  // = (2, 1, 1) the members are the volume's voxels x = 30 and 31.
  ROI_OBJECT* box_roi(KubIntVector3D o, KubIntSize3D s, KubIntSize3D volume) {
    ROI_OBJECT* roi = add_new_roi_object(KUB_ROI_VOXELGROUP);
    EXPECT_NE(roi, nullptr);
    roi->voxel_mask = new_voxel_mask(&o, &s, &volume, KUB_VOXEL_MASK_BITS);
    for (int32_t z = 0; z < s.z; ++z)
      for (int32_t y = 0; y < s.y; ++y)
        for (int32_t x = 0; x < s.x; ++x)
          set_voxel_mask_member(roi->voxel_mask, x, y, z, true);
    load_roi_object_into_editor(roi);
    return roi;
  }
  // Writes the study's own record and leaves the panel's view alone. analyze_current_study takes
  // the geometry from the view, so a test that goes through it has to call
  // load_study_object_into_panel after this; otherwise the sphere set here is replaced by the one
  // the view shows.
  static void set_sphere(RoiSelection* sel, float x, float y, float z, float r) {
    sel->selection_mode = KUB_SELECTION_SPHERE;
    set_slice_view_type(sel->geometry, KUB_VIEW_AXIAL);
    sel->geometry->center = {x, y, z};
    sel->geometry->radius = r;
  }
  // A listed region refers to its ROIs by id, in the given order. Repeated entries are kept, so
  // {sp, sp, vg} counts as three. The ids are written without a check against the array's length;
  // the longest list used here has 17.
  static void set_listed(RoiSelection* sel, const std::vector<ROI_OBJECT*>& rois) {
    sel->selection_mode = KUB_SELECTION_LISTED;
    sel->num_ids = static_cast<int32_t>(rois.size());
    for (size_t i = 0; i < rois.size(); ++i)
      sel->ids[i] = rois[i]->id;
  }
  std::string make_temp_dir() {
    if (temp_dir.empty()) {
      // mkdtemp replaces the trailing X characters in place, so the template has to be a writable
      // array and not a string literal. Later calls in the same test return the same directory.
      char t[] = "/tmp/ryx_analysis_XXXXXX";
      temp_dir = mkdtemp(t) ? t : "";
    }
    return temp_dir;
  }

  // Filled by use_phantom and empty in tests that use install_volume alone.
  PhantomTruth truth;
  std::string status;
  std::string dump_path;
  std::string temp_dir;
};

// ---- marking and selection ----

TEST_F(AnalysisTest, SeventeenListedTargetsNeedOnlyTheFirstSixteen) {
  // Seventeen spheres of radius 1 stand 3 apart along x, from 0 to 48. Their gaps are wider than a
  // node's reach, so a node at 3 * i touches sphere i and no other.
  install_volume(64, 8, 8);
  STUDY_OBJECT* s = add_new_study_object(KUB_STUDY_FIBER_TRACKING);
  std::vector<ROI_OBJECT*> rois;
  for (int i = 0; i < 17; ++i)
    rois.push_back(sphere_roi(3.0f * static_cast<float>(i), 0.0f, 0.0f, 1.0f));
  set_listed(&s->ft.target, rois);
  s->ft.avoidance.selection_mode = KUB_SELECTION_NOT_USED;
  // Builds a half that starts far from all the spheres, so that the seed node hits nothing, and
  // then has one node in the centre of each listed sphere.
  auto nodes = [](std::vector<int> hit) {
    std::vector<Node> n{{100, 50, 50}};
    for (int i : hit)
      n.push_back({3.0f * static_cast<float>(i), 0, 0});
    return n;
  };
  std::vector<int> first16, skip15, all17, split_a, split_b;
  for (int i = 0; i < 16; ++i)
    first16.push_back(i);
  skip15 = first16;
  // Sixteen spheres are still touched, but number 15 is replaced by number 16. The segment from x
  // = 42 to x = 48 does run through sphere 15 at x = 45, yet the pair is expected to be hidden:
  // spheres are tested at the nodes and not between them.
  skip15[15] = 16;
  all17 = first16;
  all17.push_back(16);
  for (int i = 0; i < 16; ++i)
    (i < 8 ? split_a : split_b).push_back(i);
  const std::vector<Node> seed_only{{100, 50, 50}};
  auto r = make_result({{nodes(first16), seed_only},
                        {nodes(skip15), seed_only},
                        {nodes(all17), seed_only},
                        {nodes(split_a), nodes(split_b)}, // the two halves together touch all sixteen
                        {seed_only, seed_only}});
  const int32_t t = mark_target_lines(r.get());
  // The return value is the length of the list and is not cut to the sixteen regions that the
  // marks can hold. select_visible_pairs gets this raw number and has to cope with it.
  EXPECT_EQ(t, 17);
  // Bit 16 has no room in the 16-bit summary.
  EXPECT_EQ(r->pairs[2]->forward->mark_summary[0], 0xffff);
  // Both markings come before the selection, which combines what they leave on the lines.
  mark_avoidance_lines(r.get());
  select_visible_pairs(r.get(), t);
  EXPECT_EQ(visible_flags(r.get()), (std::vector<int16_t>{1, 0, 1, 1, 0}));
}

// One result of four pairs is marked again for each case, so a marking must first drop what the
// previous case left. After the avoidance list has hidden pairs 0 to 2, the target sphere case
// expects pair 0 to be visible again.
TEST_F(AnalysisTest, TargetAndAvoidanceModesDecideVisibility) {
  install_volume(64, 8, 8);
  STUDY_OBJECT* s = add_new_study_object(KUB_STUDY_FIBER_TRACKING);
  ROI_OBJECT* a = sphere_roi(10, 0, 0, 1);
  ROI_OBJECT* b = sphere_roi(20, 0, 0, 1);
  ROI_OBJECT* c = box_roi({30, 0, 0}, {2, 1, 1}, {64, 8, 8});
  const std::vector<Node> seed{{0, 0, 0}};
  // Pair 0 reaches a in its centre, pair 1 reaches b half a voxel off centre, pair 2 reaches the
  // box c through its backward half, and pair 3 touches nothing. The point (31.5, 0.5, 0.5)
  // belongs to voxel (31, 0, 0), the last of the box; rounding up instead of truncating would put
  // it outside.
  auto r = make_result({{{{0, 0, 0}, {10, 0, 0}}, seed},
                        {{{0, 0, 0}, {20.5f, 0, 0}}, seed},
                        {seed, {{0, 0, 0}, {31.5f, 0.5f, 0.5f}}},
                        {{{0, 0, 0}, {5, 5, 5}}, seed}});
  struct Case {
    const char* name;
    int32_t target_mode;
    std::vector<ROI_OBJECT*> target;
    std::vector<ROI_OBJECT*> avoidance; // empty: mode -12
    std::vector<int16_t> visible;
  } const cases[] = {
      {"no target, no avoidance: every pair", KUB_SELECTION_NOT_USED, {}, {}, {1, 1, 1, 1}},
      {"avoidance list of three", KUB_SELECTION_NOT_USED, {}, {a, b, c}, {0, 0, 0, 1}},
      {"target sphere", KUB_SELECTION_SPHERE, {}, {}, {1, 0, 0, 0}},
      {"freehand target plane at x = 10", KUB_SELECTION_FREEHAND, {}, {}, {1, 1, 1, 0}},
      {"listed target of two: both needed", KUB_SELECTION_LISTED, {a, c}, {}, {0, 0, 0, 0}},
      {"listed target of one voxelgroup", KUB_SELECTION_LISTED, {c}, {}, {0, 0, 1, 0}},
      {"box VOI target marks nothing: avoidance alone", KUB_SELECTION_BOX_VOI, {}, {b}, {1, 0, 1, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.target_mode == KUB_SELECTION_SPHERE) {
      // Pair 1 runs from x = 0 to x = 20.5 straight through this sphere but has no node in it, so
      // pair 0 alone is expected.
      set_sphere(&s->ft.target, 10, 0, 0, 0.5f);
    } else if (k.target_mode == KUB_SELECTION_FREEHAND) {
      // A sagittal plane through (10, 0, 0), whose view pixel (128, 128) lies inside the drawn square.
      SliceViewState* g = s->ft.target.geometry;
      // The freehand plane is tested along the segments, unlike the sphere. Pair 1 has nodes at x
      // = 0 and 20.5 and crosses x = 10 in between; pair 2 crosses it at y = z = 0.16, well within
      // the 8 voxels that the square reaches from its centre at scale 1. Pair 3 ends at x = 5 and
      // never gets to the plane.
      s->ft.target.selection_mode = KUB_SELECTION_FREEHAND;
      set_slice_view_type(g, KUB_VIEW_SAGITTAL);
      g->scale = 1.0f;
      g->center = {10.0f, 0.0f, 0.0f};
      g->num_points = 4;
      g->points[0] = {120, 120};
      g->points[1] = {136, 120};
      g->points[2] = {136, 136};
      g->points[3] = {120, 136};
      // The mask is derived from the points, so it has to be rebuilt whenever they change.
      rebuild_freehand_mask(g);
      update_slice_view_state(g);
    } else if (k.target_mode == KUB_SELECTION_LISTED) {
      set_listed(&s->ft.target, k.target);
    } else {
      s->ft.target.selection_mode = k.target_mode;
    }
    if (k.avoidance.empty())
      s->ft.avoidance.selection_mode = KUB_SELECTION_NOT_USED;
    else
      set_listed(&s->ft.avoidance, k.avoidance);
    // The target count goes on to select_visible_pairs, which needs every listed target touched:
    // the list {a, c} hides all four pairs because none of them touches both.
    const int32_t t = mark_target_lines(r.get());
    EXPECT_EQ(mark_avoidance_lines(r.get()), static_cast<int32_t>(k.avoidance.size()));
    select_visible_pairs(r.get(), t);
    EXPECT_EQ(visible_flags(r.get()), k.visible);
  }
}

// ---- the dump ----

TEST_F(AnalysisTest, DumpRunsFromTipThroughTheSeedToTip) {
  install_volume(16, 16, 16);
  // The dump takes the voxel size from the tensor data, so that object has to exist although no
  // tensor is evaluated here.
  app->dti_data = KUBdti_NewDiffusionTensorImageData(app->volume, 1);
  app->dti_data->voxel_size = 2.0f;
  auto r =
      make_result({{{{1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}}, {{1, 1, 1}, {0.5f, 1, 1}, {0.25f, 1, 1}}},
                   {{{7, 7, 7}}, {{7, 7, 7}}}});
  // One visible and one hidden pair: the dump counts and writes the visible one alone, hence the 1
  // at the start of the expected body.
  r->pairs[0]->visible = 1;
  r->pairs[1]->visible = 0;
  const std::string dir = make_temp_dir();
  const std::string path = dir + "/fibetrak_dump.txt";
  ASSERT_EQ(dump_trakline_buffer(r.get(), path.c_str()), 1);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // The whole file is compared character by character, so any change to this text is a change of
  // the file format. Other tests find the start of the data by the closing words of the last
  // header line.
  const std::string header =
      "=========================<This is a dump file of fiber tracking result in Ryx-II. Format is "
      "below>========================\n\n"
      "\tN (number of total lines)\n"
      "\tM[1] (number of nodes in the 1st line)\n"
      "\tX\tY\tZ\tL1\tL2\tL3 (1st node position (mm) and tensor lambdas<x1000> in 1st line)\n"
      "\t\t\t\t\t:\n"
      "\tX\tY\tZ\tL1\tL2\tL3 (last node position and lambdas in 1st line)\n"
      "\t\t\t:\n"
      "\t\t\t:\n"
      "\tM[N] (number of nodes in the Nth(last) line)\n"
      "\tX\tY\tZ\tL1\tL2\tL3\n"
      "\t\t\t\t\t:\n"
      "\tX\tY\tZ\tL1\tL2\tL3 (last node position and lambdas of Nth line)\n\n"
      "================================================<Dump result is from "
      "here>================================================\n";
  // 5 forward and 3 backward nodes share the seed, so 5 + 3 - 1 = 7 are written. The forward half
  // comes first and reversed, from its tip at 5 * 2 = 10 mm down to the seed at 2 mm, then the
  // backward half without its node 0. The fourth column shows the order: it falls from 5 to 1 at
  // the seed and rises again to 3.
  const std::string body = "1\n7\n"
                           "10.00\t2.00\t2.00\t5.00\t0.50\t0.25\n"
                           "8.00\t2.00\t2.00\t4.00\t0.50\t0.25\n"
                           "6.00\t2.00\t2.00\t3.00\t0.50\t0.25\n"
                           "4.00\t2.00\t2.00\t2.00\t0.50\t0.25\n"
                           "2.00\t2.00\t2.00\t1.00\t0.50\t0.25\n"
                           "1.00\t2.00\t2.00\t2.00\t0.50\t0.25\n"
                           "0.50\t2.00\t2.00\t3.00\t0.50\t0.25\n";
  EXPECT_EQ(text.str(), header + body);
  // Nothing is left beside it, and a file that cannot be written gives 0.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator{}), 1);
  EXPECT_EQ(dump_trakline_buffer(r.get(), (dir + "/missing/dump.txt").c_str()), 0);
}

// ---- grid ----

TEST_F(AnalysisTest, ProfileGridOverTheBoxVoi) {
  // The grid has floor(size / step) + 1 points along an axis. With step 3, a size of 10 gives 4
  // points, 1 gives 1, 9 gives 4, 3 gives 2 and 6 gives 3. A size of 0 still gives one point, and
  // a negative size gives an empty grid instead of a negative count.
  install_volume(64, 64, 16);
  STUDY_OBJECT* s = add_new_study_object(KUB_STUDY_DIFFUSION_PROFILE);
  s->dp.region.selection_mode = KUB_SELECTION_BOX_VOI;
  struct Case {
    KubIntVector3D origin;
    KubIntSize3D size;
    int32_t count;
  } const cases[] = {{{5, 6, 7}, {10, 10, 1}, 16},
                     {{0, 0, 0}, {0, 0, 0}, 1},
                     {{1, 1, 1}, {9, 3, 6}, 4 * 2 * 3},
                     {{0, 0, 0}, {-7, 3, 3}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    *app->broadcast_info->box_voi.origin = c.origin;
    *app->broadcast_info->box_voi.size = c.size;
    // An old drawing is put on the study before each run; building a new grid has to take it off,
    // as it no longer fits the region.
    s->object_group = KUB_NewObjectGroup(3);
    EXPECT_EQ(build_profile_grid(s, 3.0f), c.count);
    EXPECT_EQ(s->object_group, nullptr);
    // The box used is recorded on the study, as floats, even when the grid comes out empty.
    ASSERT_NE(s->dp.region.box, nullptr);
    EXPECT_EQ(s->dp.region.box->size->x, static_cast<float>(c.size.x));
  }
  *app->broadcast_info->box_voi.origin = {5, 6, 7};
  *app->broadcast_info->box_voi.size = {10, 10, 1};
  // Built again because the last case of the loop left no points. The points run along x first and
  // then along y: index 3 is the end of the first row at 5 + 3 * 3 = 14, index 4 starts the second
  // row at y = 9, and index 15 is the last corner.
  ASSERT_EQ(build_profile_grid(s, 3.0f), 16);
  const KubVector3D* p = app->seed_points;
  const float expect[4][3] = {{5, 6, 7}, {14, 6, 7}, {5, 9, 7}, {14, 15, 7}};
  const int idx[4] = {0, 3, 4, 15};
  for (int i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(p[idx[i]].x, expect[i][0]);
    EXPECT_FLOAT_EQ(p[idx[i]].y, expect[i][1]);
    EXPECT_FLOAT_EQ(p[idx[i]].z, expect[i][2]);
  }
}

// The box starts before the volume and ends far behind it. The statistics must visit each voxel of
// the volume once, 16 * 16 * 8 = 2048, without reading outside it.
TEST_F(AnalysisTest, RendererBoxesBeyondTheVolumeAreClipped) {
  use_phantom(16, 16, 8);
  STUDY_OBJECT* s = add_new_study_object(KUB_STUDY_VOXEL_STATISTICS);
  s->vs.region.selection_mode = KUB_SELECTION_BOX_VOI;
  *app->broadcast_info->box_voi.origin = {-5, -5, -5};
  *app->broadcast_info->box_voi.size = {1 << 30, 1 << 30, 1 << 30};
  analyze_voxel_statistics_study();
  ASSERT_NE(s->vs.result, nullptr);
  EXPECT_EQ(s->vs.result->num_tensors, 16 * 16 * 8);
  STUDY_OBJECT* p = add_new_study_object(KUB_STUDY_DIFFUSION_PROFILE);
  p->dp.region.selection_mode = KUB_SELECTION_BOX_VOI;
  // For the same box the count stops at kub_seed_capacity and does not grow with the size of the
  // box.
  EXPECT_EQ(build_profile_grid(p, 1.0f), kub_seed_capacity);
}

TEST_F(AnalysisTest, RegionVoxelsOfSpheresAndLists) {
  // loc is a byte volume in which painting sets the region's voxels to 1. The painters return a
  // count of their own, and the tests compare it with the voxels really set.
  install_volume(32, 32, 32);
  KubIntSize3D size{32, 32, 32};
  kub::RawVolumePtr loc(KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_UINT8, KUB_VOXEL_TYPE_GREY));
  kub::RawVolumePtr geometry_holder;
  std::unique_ptr<SliceViewState, kub::objects::SliceViewStateDeleter> g(new_slice_view_state());
  set_slice_view_type(g.get(), KUB_VIEW_AXIAL);
  g->center = {10.0f, 10.0f, 10.0f};
  g->radius = 2.0f;
  // Offsets with dx² + dy² + dz² <= 4: 1 + 6 + 12 + 8 + 6 = 33 voxels.
  EXPECT_EQ(paint_spherical_region_into_volume(g.get(), loc.get()), 33);
  EXPECT_EQ(KUB_CountForegroundVoxelsOfBinaryVolume(loc.get(), 0), 33);
  // At the corner only the part inside the volume is written.
  KUB_ClearChannelOfRawVolumeData(loc.get(), 0);
  g->center = {0.0f, 0.0f, 0.0f};
  // At the corner the offsets that remain have no negative part: the centre, 3 along an axis, 3
  // face diagonals, 1 space diagonal and 3 at distance 2, together 11 of the 33.
  EXPECT_EQ(paint_spherical_region_into_volume(g.get(), loc.get()), 1 + 3 + 3 + 1 + 3);
  // A list: a sphere twice (counted twice) and a voxelgroup (counted once).
  KUB_ClearChannelOfRawVolumeData(loc.get(), 0);
  ROI_OBJECT* sp = sphere_roi(10, 10, 10, 1.0f);
  ROI_OBJECT* vg = box_roi({20, 20, 20}, {2, 2, 2}, size);
  RoiSelection sel{};
  set_listed(&sel, {sp, sp, vg});
  // The return value adds up contributions and not distinct voxels: 7 for each mention of the
  // sphere and 1 for the whole voxelgroup. It comes to 15, and so does the number of voxels set, 7
  // + 8, but the two equal totals are made up differently.
  EXPECT_EQ(pickup_region_voxels(&sel, loc.get()), 7 + 7 + 1);
  EXPECT_EQ(KUB_CountForegroundVoxelsOfBinaryVolume(loc.get(), 0), 7 + 8);
  EXPECT_NE(console_text().find("pickup_voxels_for_fiber_modeling_by_rpf_data() : 3 ROIs selected\n"),
            std::string::npos);
}

TEST_F(AnalysisTest, FreehandRegionVoxelsSampleTheMaskEveryPointEightVoxel) {
  install_volume(32, 32, 32);
  KubIntSize3D size{32, 32, 32};
  kub::RawVolumePtr loc(KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_UINT8, KUB_VOXEL_TYPE_GREY));
  std::unique_ptr<SliceViewState, kub::objects::SliceViewStateDeleter> g(new_slice_view_state());
  // Attaching gives the view the scale that fits the volume; without it the pixel coordinates
  // below would stand for other voxels.
  attach_slice_view_state_to_volume(g.get(), app->volume); // scale 512 / 32 = 16 pixels per voxel
  set_slice_view_type(g.get(), KUB_VIEW_AXIAL);
  g->center = {16.0f, 16.0f, 10.0f};
  g->num_points = 4;
  g->points[0] = {100, 100};
  g->points[1] = {156, 100};
  g->points[2] = {156, 156};
  g->points[3] = {100, 156};
  rebuild_freehand_mask(g.get());
  update_slice_view_state(g.get());
  // Samples every 12.8 pixels: columns and rows 8..12 fall in the square, at voxels 14, 15, 16, 16, 17.
  EXPECT_EQ(paint_freehand_region_into_volume(g.get(), loc.get()), 25);
  const auto* p = static_cast<const uint8_t*>(loc->data[0]);
  for (int32_t z = 0; z < 32; ++z)
    for (int32_t y = 0; y < 32; ++y)
      for (int32_t x = 0; x < 32; ++x) {
        // The 25 samples land in 4 * 4 = 16 voxels, because two columns and two rows share voxel
        // 16. The painter's return value is therefore the number of samples that fell in the
        // region, not the number of voxels set.
        const bool expected = z == 10 && x >= 14 && x <= 17 && y >= 14 && y <= 17;
        ASSERT_EQ(p[(z * 32 + y) * 32 + x], expected ? 1 : 0) << x << "," << y << "," << z;
      }
}

TEST_F(AnalysisTest, SphereOfASphericalViewIsPaintedAtItsFacingPoint) {
  install_volume(32, 32, 32);
  KubIntSize3D size{32, 32, 32};
  kub::RawVolumePtr loc(KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_UINT8, KUB_VOXEL_TYPE_GREY));
  std::unique_ptr<SliceViewState, kub::objects::SliceViewStateDeleter> g(new_slice_view_state());
  g->view_type = KUB_VIEW_SPHERICAL;
  g->sphere_center = {16.0f, 16.0f, 16.0f};
  g->sphere_axis_u = {-1.0f, 0.0f, 0.0f};
  g->sphere_axis_v = {0.0f, 1.0f, 0.0f};
  g->sphere_radius_ratio = 0.5f;  // R = 8: facing point (16, 16, 16) + 8 (u x v) = (16, 16, 8)
  g->center = {1.0f, 1.0f, 1.0f}; // not used in the spherical view
  // Smaller than the distance of 1 to the nearest neighbour, so exactly one voxel is painted and
  // its position can be checked.
  g->radius = 0.5f;
  const KubVector3D f = get_sphere_facing_point(g.get());
  EXPECT_EQ(paint_spherical_region_into_volume(g.get(), loc.get()), 1);
  const auto* p = static_cast<const uint8_t*>(loc->data[0]);
  const int32_t x = static_cast<int32_t>(f.x), y = static_cast<int32_t>(f.y), z = static_cast<int32_t>(f.z);
  EXPECT_EQ(p[(z * 32 + y) * 32 + x], 1);
  // The voxel at g->center must stay empty; it would be set if the painter used the flat view's
  // centre here.
  EXPECT_EQ(p[(1 * 32 + 1) * 32 + 1], 0);
}

TEST_F(AnalysisTest, FreehandOfASphericalViewIsPaintedOnTheSphereTheViewShows) {
  // A region drawn on the viewing sphere of a 20-wide volume, now on a 32-wide one: the sphere keeps
  // its centre (10, 16, 16) and ratio 0.5, so the view shows (and seeds and marks on) radius 5, not
  // 0.5 x 32 / 2 = 8.
  install_volume(32, 32, 32);
  KubIntSize3D size{32, 32, 32};
  kub::RawVolumePtr loc(KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_UINT8, KUB_VOXEL_TYPE_GREY));
  std::unique_ptr<SliceViewState, kub::objects::SliceViewStateDeleter> g(new_slice_view_state());
  attach_slice_view_state_to_volume(g.get(), app->volume);
  g->view_type = KUB_VIEW_SPHERICAL;
  g->sphere_center = {10.0f, 16.0f, 16.0f};
  g->sphere_axis_u = {-1.0f, 0.0f, 0.0f};
  g->sphere_axis_v = {0.0f, 1.0f, 0.0f};
  g->sphere_radius_ratio = 0.5f;
  g->num_points = 4;
  g->points[0] = {96, 96};
  g->points[1] = {160, 96};
  g->points[2] = {160, 160};
  g->points[3] = {96, 160};
  rebuild_freehand_mask(g.get());
  update_slice_view_state(g.get());
  // Checked before it is used as r: the remaining expectations are worthless if the view has
  // another radius.
  ASSERT_FLOAT_EQ(get_viewing_sphere_radius(g.get()), 5.0f);
  const float r = 5.0f;
  ASSERT_GT(paint_freehand_region_into_volume(g.get(), loc.get()), 0);
  const auto* p = static_cast<const uint8_t*>(loc->data[0]);
  const KubVector3D& c = g->sphere_center;
  int32_t painted = 0;
  for (int32_t z = 0; z < 32; ++z)
    for (int32_t y = 0; y < 32; ++y)
      for (int32_t x = 0; x < 32; ++x) {
        if (!p[(z * 32 + y) * 32 + x])
          continue;
        ++painted;
        // The sphere passes through the voxel's cube [x, x + 1) x [y, y + 1) x [z, z + 1).
        auto gap = [](float v, int32_t i) { return v < i ? i - v : (v > i + 1 ? v - (i + 1) : 0.0f); };
        auto far = [](float v, int32_t i) { return std::max(std::fabs(v - i), std::fabs(v - (i + 1))); };
        // near2 and far2 are the squared distances from the sphere's centre to the nearest and
        // farthest point of the voxel's cube, and the surface cuts the cube when r * r lies
        // between them. For voxel (5, 16, 16) they are 4 * 4 = 16 and 5 * 5 + 1 + 1 = 27, with 25
        // in between.
        const float near2 = gap(c.x, x) * gap(c.x, x) + gap(c.y, y) * gap(c.y, y) + gap(c.z, z) * gap(c.z, z);
        const float far2 = far(c.x, x) * far(c.x, x) + far(c.y, y) * far(c.y, y) + far(c.z, z) * far(c.z, z);
        EXPECT_LE(near2, r * r) << x << "," << y << "," << z;
        EXPECT_GE(far2, r * r) << x << "," << y << "," << z;
        // The view direction u x v is (0, 0, -1), so the facing half of the sphere lies at z below
        // the centre's 16.
        EXPECT_LT(z, 16) << "on the half facing the viewer";
      }
  // Guards against a pass with next to nothing painted, since the checks in the loop run for
  // painted voxels alone.
  EXPECT_GT(painted, 4);
  // The region's freehand seeds lie on the same sphere.
  std::vector<KubVector3D> seeds(4096);
  // The limit passed here is the length of seeds; change both together.
  const int32_t n = sample_points_in_freehand_roi(g.get(), 1.0f, 0.0f, 4096, seeds.data());
  ASSERT_GT(n, 0);
  for (int32_t i = 0; i < n; ++i)
    EXPECT_NEAR(std::sqrt((seeds[i].x - c.x) * (seeds[i].x - c.x) + (seeds[i].y - c.y) * (seeds[i].y - c.y) +
                          (seeds[i].z - c.z) * (seeds[i].z - c.z)),
                r,
                1e-3f)
        << i;
}

// perform_current_study is called directly, because analyze_current_study turns a study without
// ready data away before anything runs. The earlier drawing and summary are put in by hand so that
// the test can see that they survive.
TEST_F(AnalysisTest, AFailedRunKeepsGraphicsAndSummaryButIsDone) {
  use_phantom(32, 32, 16);
  STUDY_OBJECT* s = add_new_study_object(KUB_STUDY_FIBER_TRACKING);
  s->object_group = KUB_NewObjectGroup(2);
  KubObjectGroup* before = s->object_group;
  std::snprintf(s->summary_string, sizeof s->summary_string, "%s", "old summary");
  app->dti_data->ready = 0; // the engine refuses
  perform_current_study(0);
  EXPECT_NE(console_text().find("No result obtained\n"), std::string::npos);
  // The same pointer is expected, not merely a similar group: the old drawing is neither replaced
  // nor rebuilt.
  EXPECT_EQ(s->object_group, before);
  EXPECT_STREQ(s->summary_string, "old summary");
  // The status says that the run has ended, not that it gave a result.
  EXPECT_EQ(s->status, KUB_STUDY_DONE);
}

// ---- voxel-group distance ----

struct Blob {
  // Voxels in volume coordinates, in any order. The same voxel may be listed more than once, as
  // random_blob does, so the functions below must not rely on distinct entries.
  std::vector<KubIntVector3D> voxels;
};

// Builds a mask with the tight bounding box of the blob. The blob needs at least one voxel; with
// none, lo and hi keep their start values and the size turns negative. Byte storage is used here
// and bit storage in box_roi, so the distance is exercised on both kinds of mask.
kub::objects::VoxelMaskPtr mask_of(const Blob& b, KubIntSize3D volume) {
  KubIntVector3D lo{1 << 30, 1 << 30, 1 << 30}, hi{-1, -1, -1};
  for (const auto& v : b.voxels) {
    lo = {std::min(lo.x, v.x), std::min(lo.y, v.y), std::min(lo.z, v.z)};
    hi = {std::max(hi.x, v.x), std::max(hi.y, v.y), std::max(hi.z, v.z)};
  }
  const KubIntSize3D s{hi.x - lo.x + 1, hi.y - lo.y + 1, hi.z - lo.z + 1};
  kub::objects::VoxelMaskPtr m(new_voxel_mask(&lo, &s, &volume, KUB_VOXEL_MASK_BYTES));
  for (const auto& v : b.voxels)
    set_voxel_mask_member(m.get(), v.x - lo.x, v.y - lo.y, v.z - lo.z, true);
  return m;
}

// Every pair of boundary voxels, boundary found here from the 6 face neighbours.
float brute_force(const Blob& a, const Blob& b, KubIntSize3D n) {
  // A voxel of the blob is on the boundary when one of its face neighbours is not in the blob or
  // lies outside the volume. The work array holds 0 for outside, 1 for a member and 2 for a member
  // already handled; 2 still counts as inside for its neighbours.
  auto boundary = [&](const Blob& blob) {
    std::vector<uint8_t> in(static_cast<size_t>(n.x) * n.y * n.z, 0);
    auto idx = [&](int x, int y, int z) { return (static_cast<size_t>(z) * n.y + y) * n.x + x; };
    for (const auto& v : blob.voxels)
      in[idx(v.x, v.y, v.z)] = 1;
    std::vector<KubIntVector3D> out;
    for (const auto& v : blob.voxels) {
      if (in[idx(v.x, v.y, v.z)] != 1)
        continue;
      in[idx(v.x, v.y, v.z)] = 2; // once
      const int d[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
      bool edge = false;
      for (const auto& o : d) {
        const int x = v.x + o[0], y = v.y + o[1], z = v.z + o[2];
        // The range tests stand before the lookup, and short-circuit evaluation keeps idx from
        // being used with a coordinate outside the volume.
        edge = edge || x < 0 || y < 0 || z < 0 || x >= n.x || y >= n.y || z >= n.z || in[idx(x, y, z)] == 0;
      }
      if (edge)
        out.push_back(v);
    }
    return out;
  };
  // The distance is taken between boundaries. By this definition a group lying wholly inside
  // another one gets the gap between the two surfaces and not 0.
  const auto pa = boundary(a), pb = boundary(b);
  // The squared diagonal of the volume exceeds the distance of any two voxels in it, so it serves
  // as the start of the minimum. It is also the result when one of the groups is empty.
  float d2 = static_cast<float>(n.x * n.x + n.y * n.y + n.z * n.z);
  for (const auto& p : pa)
    for (const auto& q : pb) {
      const int dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
      d2 = std::min(d2, static_cast<float>(dx * dx + dy * dy + dz * dz));
    }
  return d2;
}

// Scatters count voxels in a cube around centre. The generator is a fixed recurrence in 32-bit
// unsigned arithmetic, whose wrap-around is well defined, so each seed gives the same blob on
// every run and a failure can be repeated.
Blob random_blob(uint32_t seed, KubIntVector3D centre, int radius, int count, KubIntSize3D n) {
  Blob b;
  uint32_t s = seed;
  auto next = [&] { return (s = s * 1664525u + 1013904223u) >> 8; };
  for (int i = 0; i < count; ++i) {
    // Initialisers in braces are evaluated from left to right, so x, y and z take their numbers in
    // a fixed order. With radius 3 each offset is the remainder by 7 less 3, from -3 to 3.
    KubIntVector3D v{centre.x + static_cast<int>(next() % (2 * radius + 1)) - radius,
                     centre.y + static_cast<int>(next() % (2 * radius + 1)) - radius,
                     centre.z + static_cast<int>(next() % (2 * radius + 1)) - radius};
    // Positions outside the volume are moved onto its border. For a blob centred in a corner many
    // voxels coincide there, which gives the border case its repeated entries.
    v = {std::clamp(v.x, 0, n.x - 1), std::clamp(v.y, 0, n.y - 1), std::clamp(v.z, 0, n.z - 1)};
    b.voxels.push_back(v);
  }
  return b;
}

// Both sides are whole numbers held exactly in a float, at most 40 * 40 + 30 * 30 + 20 * 20 = 2900
// here, so exact equality is the right comparison.
TEST(VoxelGroupDistance, MatchesTheScanOfAllBoundaryPairs) {
  const KubIntSize3D n{40, 30, 20};
  Blob cube;
  for (int z = 5; z < 10; ++z)
    for (int y = 5; y < 10; ++y)
      for (int x = 5; x < 10; ++x)
        cube.voxels.push_back({x, y, z});
  // The copy fills x = 10 to 14 next to 5 to 9. Groups that share a face are one voxel apart when
  // measured between voxel positions, so the squared distance is 1 and not 0.
  Blob touching = cube;
  for (auto& v : touching.voxels)
    v.x += 5;
  struct Case {
    const char* name;
    Blob a, b;
  } const cases[] = {
      {"cube and a shifted copy", cube, touching},
      {"cube against itself", cube, cube},
      {"random scatters", random_blob(1, {10, 10, 10}, 6, 300, n), random_blob(2, {28, 18, 9}, 7, 400, n)},
      {"overlapping scatters", random_blob(3, {15, 15, 10}, 8, 500, n), random_blob(4, {18, 14, 9}, 8, 500, n)},
      {"at the volume border", random_blob(5, {0, 0, 0}, 3, 60, n), random_blob(6, {39, 29, 19}, 3, 60, n)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ma = mask_of(c.a, n), mb = mask_of(c.b, n);
    EXPECT_EQ(get_squared_distance_between_voxel_groups(ma.get(), mb.get(), &n), brute_force(c.a, c.b, n));
  }
  // A negative value cannot be a squared distance, so callers can tell missing masks from groups
  // that touch.
  EXPECT_EQ(get_squared_distance_between_voxel_groups(nullptr, nullptr, &n), -1.0f);
}

// Each slab is two voxels thick, so all of its 100 * 100 * 2 voxels are boundary voxels. Comparing
// every pair would take 20,000 * 20,000 = 400 million distances, and the time limit is there to
// catch a return to that method.
TEST(VoxelGroupDistance, TwentyThousandVoxelGroupsAreFast) {
  const KubIntSize3D n{128, 128, 64};
  Blob a, b;
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 100; ++y)
      for (int x = 0; x < 100; ++x) {
        a.voxels.push_back({x + 3, y + 5, z + 10});
        b.voxels.push_back({x + 20, y + 1, z + 40});
      }
  auto ma = mask_of(a, n), mb = mask_of(b, n);
  const auto t0 = std::chrono::steady_clock::now();
  const float d2 = get_squared_distance_between_voxel_groups(ma.get(), mb.get(), &n);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The slabs overlap in x and y, so the nearest pair differs in z alone.
  EXPECT_EQ(d2, 29.0f * 29.0f); // the slabs' facing planes z = 11 and z = 40
#if !defined(__SANITIZE_ADDRESS__)
  // The limit applies to ordinary builds; address checking slows the code down too much for a
  // fixed time.
  EXPECT_LT(seconds, 1.0);
#else
  (void)seconds;
#endif
}

// ---- readout, toggle, timing ----

TEST_F(AnalysisTest, RealtimeToggleAndReadout) {
  // The toggle is no plain negation: 1 becomes 0, and any other value tried, such as 5 or -1,
  // becomes 1.
  for (auto [from, to] : {std::pair{0, 1}, {1, 0}, {5, 1}, {-1, 1}}) {
    app->realtime_analysis = from;
    toggle_realtime_analysis();
    EXPECT_EQ(app->realtime_analysis, to);
  }
  char text[160];
  const KubIntVector3D v{20, 26, 14};
  // Read first without tensor data, which gives the message, and then again at the same voxel once
  // the phantom is there.
  get_tensor_readout_text(&v, text);
  EXPECT_STREQ(text, "DTI data is NOT ready for analysis\n");
  use_phantom(64, 64, 30);
  get_tensor_readout_text(&v, text);
  float fa = 0, adc = 0, e[3] = {};
  // Five converted fields show that the text has the expected layout; the values are checked
  // below.
  ASSERT_EQ(std::sscanf(text, " FA: %f, ADC(x1k): %f\ne1=(%f,%f,%f)", &fa, &adc, &e[0], &e[1], &e[2]), 5) << text;
  // In the straight bundle: prolate along x with the phantom's diffusivities.
  const float expected_md = (kub_phantom_fiber_axial + 2 * kub_phantom_fiber_radial) / 3.0f * 1000.0f;
  // The mean diffusivity is the average of one axial and two radial values, in the readout's unit
  // of a thousandth.
  EXPECT_NEAR(adc, expected_md, 0.05);
  EXPECT_GT(fa, 0.6f);
  // The sign of an eigenvector is arbitrary, so the direction along x is tested by its absolute
  // value.
  EXPECT_GT(std::fabs(e[0]), 0.99f);
  // A renderer cursor outside the volume gives no readout.
  const KubIntVector3D out{64, 0, 0};
  // 64 is the first index beyond a volume 64 voxels wide.
  get_tensor_readout_text(&out, text);
  EXPECT_STREQ(text, "");
  // A fractional cursor position inside the voxel (20, 26, 14) read above. The text arrives
  // through the status callback.
  app->broadcast_info->cursor_position = {20.7f, 26.2f, 14.9f};
  show_realtime_tensor_readout();
  EXPECT_EQ(status.rfind(" FA: ", 0), 0u);
}

TEST_F(AnalysisTest, AnalyzeNeedsReadyDataAndPerformLocksListedRois) {
  install_volume(32, 32, 16);
  STUDY_OBJECT* s = add_new_study_object(KUB_STUDY_VOXEL_STATISTICS);
  // Switched on first, so that the test can tell a refused analysis, which leaves the setting at
  // 1, from one that runs, which sets it to 0.
  app->realtime_analysis = 1;
  analyze_current_study(0);
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(s->status, KUB_STUDY_NOT_ANALYZED);
  EXPECT_EQ(app->realtime_analysis, 1);

  use_phantom(32, 32, 16);
  ROI_OBJECT* a = box_roi({4, 4, 4}, {3, 3, 3}, {32, 32, 16});
  ROI_OBJECT* b = box_roi({12, 4, 4}, {2, 2, 2}, {32, 32, 16});
  set_listed(&s->vs.region, {a, b});
  analyze_current_study(0);
  EXPECT_EQ(app->realtime_analysis, 0);
  EXPECT_EQ(s->status, KUB_STUDY_DONE);
  // Both listed ROIs are locked by the analysis, so the result stays matched to the regions it was
  // computed from.
  EXPECT_EQ(a->lock, 1);
  EXPECT_EQ(b->lock, 1);
  EXPECT_EQ(status.rfind("Analysis completed in ", 0), 0u);
  EXPECT_EQ(status.substr(status.size() - 5), " sec.");
  // Two listed voxelgroups: their boundary distance (x 6 -> 12, 6 voxels) times 2 mm.
  EXPECT_NE(std::string(s->summary_string).find("\nDistance between 2 voxelgroups: 12.000(mm)\n"), std::string::npos)
      << s->summary_string;
  // 3 * 3 * 3 = 27 and 2 * 2 * 2 = 8 voxels make the 35 tensors. The first box has one voxel with
  // no free face, its centre, hence 26 objects in the surface below, while all 8 of the second box
  // are on its boundary.
  EXPECT_EQ(std::string(s->summary_string).rfind("Tensors: 35\n", 0), 0u);
  ASSERT_NE(s->object_group, nullptr);
  EXPECT_EQ(s->object_group->num_objects, 26 + 8); // boundary voxels of both boxes
  // Its ROI 3D object is the voxel surface of the same voxel set, in the panel view's colour.
  update_study_region_objects();
  ASSERT_NE(app->roi_object_group, nullptr);
  // The ROI drawing holds a single entry for the region, which is itself a group with one object
  // per boundary voxel.
  ASSERT_EQ(app->roi_object_group->num_objects, 1);
  EXPECT_EQ(app->roi_object_group->object_types[0], KUB_OBJECT_GROUP);
  EXPECT_EQ(static_cast<const KubObjectGroup*>(app->roi_object_group->objects[0])->num_objects, 26 + 8);
  EXPECT_FLOAT_EQ(app->roi_object_group->object_colors[0]->red, 1.0f);
  EXPECT_FLOAT_EQ(s->object_group->object_colors[0]->red, 0.5f); // the result is drawn at half the colour
}

// ---- against the renderer ----

std::string shm_name(const char* base, int32_t board) {
  // The result has the form /KUB_IPC_BB(0012), with the board number padded to four digits. It has
  // to match the names of the shared memory that the server creates, or the teardown unlinks
  // nothing.
  char buf[64];
  std::snprintf(buf, sizeof buf, "/%s(%04d)", base, board);
  return buf;
}

// Runs the renderer's server on a thread of the test process, with the application connected to it
// as a client over shared memory. Tests can therefore look at the server's own state after an
// analysis and compare it with what the application holds.
class RendererAnalysisTest : public AnalysisTest {
protected:
  void SetUp() override {
    AnalysisTest::SetUp();
    // Counts the fixtures set up in this process, so that each test asks for another board and
    // does not meet the shared memory of the one before.
    static std::atomic<int32_t> n{0};
    board = kub_test::process_board(n++);
    // Has to come before the server is created, since the server starts from a copy of this
    // volume.
    use_phantom(64, 64, 30);
    kub::renderer::ServerOptions o;
    o.board_number = board;
    o.log = [](const char*, void*) {};
    std::string why;
    // A separate copy, so that a change on the application's side reaches the server through the
    // protocol or not at all.
    server = kub::renderer::Server::create(o, kub::RawVolumePtr(KUB_DuplicateRawVolumeData(app->volume)), &why);
    // A failure returns before the thread starts, which is why the teardown tests both server and
    // loop.
    ASSERT_NE(server, nullptr) << why;
    // The loop must be running before the client is initialised below, since from then on somebody
    // has to answer its requests.
    loop = std::thread([this] { server->run(); });
    KUBipc_SetPollCount(200000);
    KUBipc_SetProgramPollCount(200000);
    KUBipc_SetBusyRetryLimit(3);
    ASSERT_EQ(KUBipc_InitializeClient("Ryx:analysis", board), 0);
    ASSERT_EQ(KUBipc_GetBroadcastInfo(app->broadcast_info), 0);
  }
  void TearDown() override {
    AnalysisTest::TearDown(); // the context goes first: its release sends nothing
    // The client is closed while the server still runs. Then the loop is asked to stop and joined,
    // and after that the server is destroyed, because run() is still working on it until the join
    // returns.
    KUBipc_CloseClient();
    if (server)
      server->request_stop();
    // A std::thread that is still joinable ends the program when it is destroyed; one that was not
    // started must not be joined.
    if (loop.joinable())
      loop.join();
    server.reset();
    for (const char* b : {"KUB_IPC_BB", "KUB_IPC_MB", "KUB_IPC_RB", "KUB_IPC_DB"})
      shm_unlink(shm_name(b, board).c_str());
  }
  // Gives -1 when the server has no group with this id, as the callback is then not called, so a
  // missing group can be told from an empty one.
  int32_t renderer_objects(int32_t id) {
    int32_t count = -1;
    server->with_object_group(id, [&](const KubObjectGroup& g) { count = g.num_objects; });
    return count;
  }

  int32_t board = 0;
  std::unique_ptr<kub::renderer::Server> server;
  std::thread loop;
};

// Tests the nodes alone and includes the surface of the sphere, the same rule that the marking
// applies to spheres. A null half has no nodes and gives false.
bool any_node_in(const KubTrakLineBuffer* t, const KubVector3D& c, float r) {
  for (int32_t k = 0; t && k < t->nNodes; ++k) {
    const float dx = t->X()[k] - c.x, dy = t->Y()[k] - c.y, dz = t->Z()[k] - c.z;
    if (dx * dx + dy * dy + dz * dz <= r * r)
      return true;
  }
  return false;
}

TEST_F(RendererAnalysisTest, TrackingDrawsOnlyLinesThroughTargetAndClearOfAvoidance) {
  STUDY_OBJECT* s = add_new_study_object(KUB_STUDY_FIBER_TRACKING);
  ASSERT_NE(s, nullptr);
  ASSERT_GE(s->object_group_id, 0);
  // Straight bundle along x at y = 25.6, z = 14.5 (x 14..50); crossing bundle along y at x = 31.5.
  const KubVector3D seed{20.0f, 25.6f, 14.5f}, target{46.0f, 25.6f, 14.5f}, avoid{31.5f, 18.0f, 14.5f};
  set_sphere(&s->ft.seed, seed.x, seed.y, seed.z, 1.5f);
  set_sphere(&s->ft.target, target.x, target.y, target.z, 3.0f);
  set_sphere(&s->ft.avoidance, avoid.x, avoid.y, avoid.z, 3.5f);
  // Needed after the three set_sphere calls, because the analysis reads the spheres back from the
  // panel's views.
  load_study_object_into_panel(s); // the panel's views show the regions, as drawn there
  s->ft.display.primitive_type = KUB_PRIMITIVE_HAIRLINE;
  app->dti_data->voxel_size = 2.0f;
  dump_path = make_temp_dir() + "/fibetrak_dump.txt";
  // The argument 1 asks for the dump, whose path comes from the file dialog callback and so from
  // dump_path set just before.
  analyze_current_study(1);
  ASSERT_EQ(s->status, KUB_STUDY_DONE);
  ASSERT_NE(s->object_group, nullptr);
  // A hairline pair is drawn as two polylines, one for each half.
  const int32_t drawn = s->object_group->num_objects / 2;

  // The same run done here, with the regions tested node by node.
  KubFibeTrakContext ctx = s->ft.ft_context;
  // Writes the positions to app->seed_points and returns their number. The comparison below relies
  // on the seeds and the tracking coming out as in the analysis, so the study must not be changed
  // in between.
  ctx.nSeedCandidates = pick_tracking_seeds(s);
  ctx.seedCandidates = app->seed_points;
  kub::FibeTrakBufferPtr r(KUBdti_FiberTracking(app->dti_data, &ctx, 2, nullptr));
  ASSERT_NE(r, nullptr);
  int32_t expected = 0, reach_target = 0;
  for (int32_t i = 0; i < r->nPairs; ++i) {
    const KubTrakLinePair* p = r->pairs[i];
    const bool hit = any_node_in(p->forward, target, 3.0f) || any_node_in(p->backward, target, 3.0f);
    // True when both halves stay clear of the avoidance sphere.
    const bool avoided = !any_node_in(p->forward, avoid, 3.5f) && !any_node_in(p->backward, avoid, 3.5f);
    reach_target += hit ? 1 : 0;
    expected += hit && avoided ? 1 : 0;
  }
  // Together with the two limits below, this makes sure that the target and the avoidance really
  // sort the lines; if all or none passed, equal counts would show little.
  EXPECT_GT(expected, 0);
  EXPECT_GE(reach_target, expected); // of the lines through the target, those that avoid the other
  EXPECT_LT(expected, r->nPairs); // lines that stop or turn at the crossing are left out
  EXPECT_EQ(drawn, expected);
  // Every drawn hairline pair passes the target and misses the avoidance sphere.
  for (int32_t i = 0; i < drawn; ++i) {
    bool hit = false, avoided = true;
    for (int h = 0; h < 2; ++h) {
      const auto* l = static_cast<const KubPolylineObject*>(s->object_group->objects[2 * i + h]);
      for (int32_t k = 0; k < l->num_points; ++k) {
        // Drawn points are shifted by half a voxel against the tracking coordinates, so the shift
        // is taken off before they are compared with the regions.
        const KubVector3D q{l->points[3 * k] - 0.5f, l->points[3 * k + 1] - 0.5f, l->points[3 * k + 2] - 0.5f};
        auto in = [&](const KubVector3D& c, float rad) {
          return (q.x - c.x) * (q.x - c.x) + (q.y - c.y) * (q.y - c.y) + (q.z - c.z) * (q.z - c.z) <= rad * rad;
        };
        hit = hit || in(target, 3.0f);
        avoided = avoided && !in(avoid, 3.5f);
      }
    }
    EXPECT_TRUE(hit && avoided) << i;
  }
  // The renderer holds the group; the summary and the dump agree.
  EXPECT_EQ(renderer_objects(s->object_group_id), 2 * drawn);
  char summary[256];
  std::snprintf(summary,
                sizeof summary,
                "Seed Points:   %d\nTracked Lines:   %d\nDrawn Lines:   %d\n",
                ctx.nSeedCandidates,
                r->nPairs,
                drawn);
  EXPECT_EQ(std::string(s->summary_string).rfind(summary, 0), 0u) << s->summary_string;
  std::ifstream dump(dump_path);
  std::stringstream all;
  all << dump.rdbuf();
  const std::string text = all.str();
  const size_t body = text.find("here>");
  ASSERT_NE(body, std::string::npos);
  // The number of lines stands right after the line break that ends the header.
  EXPECT_EQ(std::atoi(text.c_str() + text.find('\n', body) + 1), drawn);
  // The raw tracking result is not kept on the study once the lines are drawn.
  EXPECT_EQ(s->ft.result, nullptr);
  EXPECT_EQ(status.rfind("Analysis completed in ", 0), 0u);
}

TEST_F(RendererAnalysisTest, StatisticsOfTheBoxVoi) {
  STUDY_OBJECT* s = add_new_study_object(KUB_STUDY_VOXEL_STATISTICS);
  ASSERT_NE(s, nullptr);
  s->vs.region.selection_mode = KUB_SELECTION_BOX_VOI;
  const int32_t origin[3] = {18, 24, 13}, size[3] = {6, 3, 3};
  // The box is moved on the renderer's side and broadcast_info is not refreshed here, so the
  // analysis has to fetch the box itself.
  server->set_box(origin, size);
  analyze_current_study(0);
  ASSERT_NE(s->vs.result, nullptr);
  const KubDiffusionTensorStatistics& st = *s->vs.result;

  // The same statistics computed here voxel by voxel.
  kub::DiffusionTensorPtr t(KUBdti_NewDiffusionTensorData(31, 1));
  int32_t valid = 0;
  double fa_sum = 0, fa_sq = 0, fa_min = 1e9, fa_max = -1e9, l1_sum = 0, so_sum = 0;
  for (int32_t z = 13; z < 16; ++z)
    for (int32_t y = 24; y < 27; ++y)
      for (int32_t x = 18; x < 24; ++x) {
        const KubIntVector3D v{x, y, z};
        ASSERT_EQ(KUBdti_CalcAndDiagnalizeDiffusionTensorAtVoxel(app->dti_data, t.get(), &v), 1);
        // Tensors that are not valid are left out of the averages but still count in num_tensors,
        // which is why 54 and valid are checked separately.
        if (!KUBdti_CheckDiffusionTensorIsValid(t.get()))
          continue;
        ++valid;
        const double fa = KUBdti_GetFA(t.get());
        fa_sum += fa;
        fa_sq += fa * fa;
        fa_min = std::min(fa_min, fa);
        fa_max = std::max(fa_max, fa);
        l1_sum += KUBdti_GetLambda1(t.get());
        so_sum += KUBdti_GetSo(t.get());
      }
  EXPECT_EQ(st.num_tensors, 54);
  EXPECT_EQ(st.num_valid_tensors, valid);
  ASSERT_GT(valid, 0);
  const double mean = fa_sum / valid;
  EXPECT_NEAR(st.FA_mean, mean, 1e-5);
  // The variance is the mean square less the squared mean, over all valid voxels. Rounding can
  // make it slightly negative when the values are nearly equal, so it is held at 0 before the
  // root.
  EXPECT_NEAR(st.FA_stdev, std::sqrt(std::max(0.0, fa_sq / valid - mean * mean)), 1e-4);
  EXPECT_NEAR(st.FA_min, fa_min, 1e-6);
  EXPECT_NEAR(st.FA_max, fa_max, 1e-6);
  EXPECT_NEAR(st.L1_mean, l1_sum / valid, 1e-8);
  EXPECT_NEAR(st.So_mean, so_sum / valid, 1e-3);
  char head[64];
  std::snprintf(head, sizeof head, "Tensors: 54\nValid Tensors: %d\n", valid);
  EXPECT_EQ(std::string(s->summary_string).rfind(head, 0), 0u);
  ASSERT_NE(s->vs.region.box, nullptr);
  // The study has taken over the renderer's box as its own; the second part of the test depends on
  // this copy.
  EXPECT_EQ(s->vs.region.box->origin->x, 18.0f);
  // Voxel surface: every voxel of a 6 x 3 x 3 box but the 4 inner ones; the renderer has it.
  ASSERT_NE(s->object_group, nullptr);
  EXPECT_EQ(s->object_group->num_objects, 50);
  EXPECT_EQ(renderer_objects(s->object_group_id), 50);

  // Analysed again after the renderer's box moved: the study's box goes back to the renderer first.
  const int32_t moved[3] = {0, 0, 0};
  server->set_box(moved, size);
  analyze_current_study(0);
  int32_t o[3], sz[3];
  server->box(o, sz);
  // The server is back at the study's box and not at (0, 0, 0), where it was moved.
  EXPECT_EQ(o[0], 18);
  EXPECT_EQ(o[1], 24);
  EXPECT_EQ(s->vs.result->num_tensors, 54);
}

TEST_F(RendererAnalysisTest, DiffusionProfileGlyphs) {
  STUDY_OBJECT* s = add_new_study_object(KUB_STUDY_DIFFUSION_PROFILE);
  ASSERT_NE(s, nullptr);
  s->dp.region.selection_mode = KUB_SELECTION_BOX_VOI;
  s->dp.symbol = KUB_SYMBOL_ELLIPSOID;
  // With these limits off no grid point is filtered out, so the number of glyphs equals the number
  // of grid points.
  s->dp.dp_context.limits.use_FA_min = 0;
  s->dp.dp_context.limits.use_FA_max = 0;
  s->dp.dp_context.limits.use_So_max = 0; // the phantom's b = 0 signal is 1000
  const int32_t origin[3] = {20, 24, 13}, size[3] = {6, 3, 1};
  server->set_box(origin, size);
  analyze_current_study(0);
  // Step 1.5 (the 128-wide matrix's, never closer on a narrower one): 5 x 3 x 1 grid points, every one
  // shown.
  ASSERT_NE(s->object_group, nullptr);
  EXPECT_EQ(s->object_group->num_objects, 15);
  EXPECT_EQ(s->object_group->object_types[0], KUB_OBJECT_ELLIPSOID);
  const auto* e = static_cast<const KubEllipsoidObject*>(s->object_group->objects[0]);
  // The first grid point is at x = 20, and the glyph is drawn half a voxel further on.
  EXPECT_FLOAT_EQ(e->center[0], 20.5f);
  EXPECT_EQ(renderer_objects(s->object_group_id), 15);
  EXPECT_EQ(std::string(s->summary_string).rfind("Symbols", 0), 0u) << s->summary_string;
  // The envelope symbol prepares its cache for the data's 30 directions.
  s->dp.symbol = KUB_SYMBOL_ENVELOPE;
  // An analysed box-VOI study sends its own box to the renderer first, so the study's box decides.
  *s->dp.region.box->size = {0.0f, 0.0f, 0.0f};
  // A box of size 0 gives a single grid point, hence the one mesh expected below.
  analyze_current_study(0);
  // For 30 directions this is 66 * 6 - 6 = 390 points.
  EXPECT_EQ(get_envelope_control_point_count(), (36 + 30) * 6 - 6);
  ASSERT_EQ(s->object_group->num_objects, 1);
  EXPECT_EQ(s->object_group->object_types[0], KUB_OBJECT_TRIANGLE_MESH);
}

TEST_F(RendererAnalysisTest, VoxelizedLinesGoToTheRendererAsANewChannel) {
  STUDY_OBJECT* s = add_new_study_object(KUB_STUDY_FIBER_TRACKING);
  ASSERT_NE(s, nullptr);
  // The drawing is made by hand: one white polyline whose two points coincide, so that everything
  // it deposits falls into one voxel and the value can be worked out.
  s->object_group = KUB_NewObjectGroup(1);
  KubPolylineObject* line = KUB_NewPolylineObject(2);
  // Comes before the copy into point_colors, which needs room for four values for each of the two
  // points.
  KUB_AddColorsToPolylineObject(line);
  const float pts[6] = {10, 10, 10, 10, 10, 10}, rgba[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  std::copy(pts, pts + 6, line->points.begin());
  std::copy(rgba, rgba + 8, line->point_colors.begin());
  KUB_AddObjectToGroup(s->object_group, KUB_OBJECT_POLYLINE, line, nullptr);
  const int32_t none[3] = {0, 0, 0};
  // The box is emptied and then read back, so that the application works with the renderer's
  // current box and not with an earlier one.
  server->set_box(none, none);
  ASSERT_EQ(KUBipc_GetBroadcastInfo(app->broadcast_info), 0);
  voxelize_tracklines_as_grey();
  ASSERT_EQ(app->volume->matrix_size->c, 32);
  // 64 / 128 x 16 per sample, five samples on the voxel point.
  const int64_t at = (10 * 64 + 10) * 64 + 10;
  // The new channel is the 32nd and so has index 31. Each sample adds 64 / 128 * 16 = 8, and five
  // of them make 40.
  EXPECT_EQ(kub_channel<int16_t>(app->volume, 31)[at], 40);
  int32_t channels = 0;
  int16_t value = 0;
  server->with_volume([&](const KubRawVolumeData* v) {
    // The channel is read only if it has arrived; otherwise value stays 0 and the expectations
    // below report the failure.
    channels = v ? v->matrix_size->c : 0;
    if (channels == 32)
      value = kub_channel<int16_t>(v, 31)[at];
  });
  EXPECT_EQ(channels, 32);
  EXPECT_EQ(value, 40);
}

TEST_F(RendererAnalysisTest, FiberModelingFromTheSeedSphere) {
  STUDY_OBJECT* s = add_new_study_object(KUB_STUDY_FIBER_MODELING);
  ASSERT_NE(s, nullptr);
  set_sphere(&s->fm.seed, 24.0f, 25.6f, 14.5f, 2.0f);
  s->fm.target.selection_mode = KUB_SELECTION_NOT_USED;
  s->fm.avoidance.selection_mode = KUB_SELECTION_NOT_USED;
  load_study_object_into_panel(s);
  // Selects tubes, so the first object of the drawing is expected to be a tube and not a polyline.
  s->fm.display.primitive_type = KUB_PRIMITIVE_TUBULAR;
  analyze_current_study(0);
  EXPECT_EQ(s->status, KUB_STUDY_DONE);
  ASSERT_NE(s->object_group, nullptr) << console_text();
  EXPECT_GT(s->object_group->num_objects, 0);
  EXPECT_EQ(s->object_group->object_types[0], KUB_OBJECT_TUBE);
  // Only voxels with three even indices are control points.
  const KubRawVolumeData* loc = app->study_performer->panels[KUB_STUDY_FIBER_MODELING].location_volume;
  ASSERT_NE(loc, nullptr);
  const auto* p = static_cast<const uint8_t*>(loc->data[0]);
  int64_t ones = 0;
  for (int32_t z = 0; z < 30; ++z)
    for (int32_t y = 0; y < 64; ++y)
      for (int32_t x = 0; x < 64; ++x)
        if (p[(z * 64 + y) * 64 + x]) {
          ++ones;
          // The lowest bit of x | y | z is 0 exactly when all three are even: (24, 26, 14) passes
          // and (24, 25, 14) does not.
          ASSERT_EQ((x | y | z) & 1, 0);
        }
  // Without this the loop would also pass on an empty location volume.
  EXPECT_GT(ones, 0);
  EXPECT_EQ(renderer_objects(s->object_group_id), s->object_group->num_objects);
  EXPECT_EQ(std::string(s->summary_string).rfind("Seed Points:   ", 0), 0u);
}

// ---- what the user sees on the phantom ----

float distance(const KubVector3D& a, const KubVector3D& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

TEST_F(RendererAnalysisTest, NewStudiesSeedWhereTheirViewDrawsTheSphere) {
  // A new tracking study as it comes: its seed view draws the sphere at its centre pixel.
  STUDY_OBJECT* s = add_new_study_object(KUB_STUDY_FIBER_TRACKING);
  ASSERT_NE(s, nullptr);
  const SliceViewState* view = app->study_performer->panels[KUB_STUDY_FIBER_TRACKING].views[0];
  // Pixel (128, 128) is the middle of the 256-pixel view, where the sphere is drawn. Asking the
  // view for that position, and not the study's record, ties the seeds to what the user sees.
  const KubVector3D shown = view_pixel_to_volume(view, 128.0f, 128.0f);
  EXPECT_FLOAT_EQ(shown.x, 32.0f);
  EXPECT_FLOAT_EQ(shown.y, 32.0f);
  EXPECT_FLOAT_EQ(shown.z, 15.0f);
  const int32_t n = pick_tracking_seeds(s);
  // Makes sure that the loop below has a real number of seeds to check.
  ASSERT_GT(n, 100);
  for (int32_t i = 0; i < n; ++i)
    ASSERT_LE(distance(app->seed_points[i], shown), view->radius + 1e-4f) << i;
  // Its region shape in 3D stands there too.
  update_study_region_objects();
  ASSERT_NE(app->roi_object_group, nullptr);
  ASSERT_EQ(app->roi_object_group->num_objects, 1);
  ASSERT_EQ(app->roi_object_group->object_types[0], KUB_OBJECT_SPHERE);
  const auto* ball = static_cast<const KubSphereObject*>(app->roi_object_group->objects[0]);
  // Drawn objects stand half a voxel further on than the view's coordinates.
  EXPECT_FLOAT_EQ(ball->center[0], shown.x + 0.5f);
  EXPECT_FLOAT_EQ(ball->center[2], shown.z + 0.5f);
  // Analysed from the study menu with the dump: lines are drawn, the renderer holds them, the dump
  // has them.
  dump_path = make_temp_dir() + "/fibetrak_dump.txt";
  // Goes through the menu entry instead of the function, so the command's path to the analysis and
  // the dump is covered as well.
  ASSERT_EQ(run_study_menu_command("/Study/Special/Analyze and dump result"), 0);
  ASSERT_NE(s->object_group, nullptr);
  const int32_t drawn = s->object_group->num_objects / 2;
  EXPECT_GT(drawn, 50) << s->summary_string;
  EXPECT_EQ(renderer_objects(s->object_group_id), 2 * drawn);
  std::ifstream dump(dump_path);
  std::stringstream all;
  all << dump.rdbuf();
  const std::string text = all.str();
  const size_t body = text.find("here>");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(std::atoi(text.c_str() + text.find('\n', body) + 1), drawn);

  // A diffusion profile switched to its sphere: the glyphs stand inside the sphere its view draws.
  STUDY_OBJECT* p = add_new_study_object(KUB_STUDY_DIFFUSION_PROFILE);
  ASSERT_NE(p, nullptr);
  p->dp.region.selection_mode = KUB_SELECTION_SPHERE;
  p->dp.region.geometry->radius = 3.0f;
  // Mode and radius were changed in the study's record; loading it brings them into the panel's
  // view, from which the analysis takes them.
  load_study_object_into_panel(p);
  p->dp.dp_context.limits.use_So_max = 0; // the phantom's b = 0 signal is 1000
  const SliceViewState* pview = app->study_performer->panels[KUB_STUDY_DIFFUSION_PROFILE].views[0];
  const KubVector3D pshown = view_pixel_to_volume(pview, 128.0f, 128.0f);
  analyze_current_study(0);
  ASSERT_NE(p->object_group, nullptr);
  ASSERT_GT(p->object_group->num_objects, 0) << p->summary_string;
  for (int32_t i = 0; i < p->object_group->num_objects; ++i) {
    const auto* e = static_cast<const KubEllipsoidObject*>(p->object_group->objects[i]);
    // Takes off the half voxel added for drawing before measuring against the view's sphere.
    const KubVector3D c{e->center[0] - 0.5f, e->center[1] - 0.5f, e->center[2] - 0.5f};
    EXPECT_LE(distance(c, pshown), 3.0f + 1e-4f) << i;
  }
}

TEST_F(RendererAnalysisTest, AnalysisSeedsWhereTheSeedViewShowsTheSphereNow) {
  STUDY_OBJECT* s = add_new_study_object(KUB_STUDY_FIBER_TRACKING);
  ASSERT_NE(s, nullptr);
  // The synced seed view follows the renderer's cursor onto the straight bundle (y 25.6); the
  // study's own record still holds the centre of the volume.
  SliceViewState* view = app->study_performer->panels[KUB_STUDY_FIBER_TRACKING].views[0];
  view->center = {20.0f, 25.6f, 14.5f};
  update_slice_view_state(view);
  // Confirms the starting point: view and record disagree, so the next check can show that the
  // analysis copied the view into the record.
  ASSERT_FLOAT_EQ(s->ft.seed.geometry->center.x, 32.0f);
  analyze_current_study(0);
  EXPECT_FLOAT_EQ(s->ft.seed.geometry->center.x, 20.0f);
  const KubVector3D shown = view_pixel_to_volume(view, 128.0f, 128.0f);
  const int32_t n = pick_tracking_seeds(s);
  ASSERT_GT(n, 100);
  for (int32_t i = 0; i < n; ++i)
    ASSERT_LE(distance(app->seed_points[i], shown), view->radius + 1e-4f) << i;
  ASSERT_NE(s->object_group, nullptr);
  EXPECT_GT(s->object_group->num_objects, 0);
}

// Pairs of which one half has a node, or a point between two nodes, in the one-voxel slice of an
// axial view over a drawn pixel: counted the slow way, 64 points per segment.
int32_t pairs_through_axial_region(const KubFibeTrakBuffer* r, const SliceViewState* g) {
  // The mask has 256 * 256 entries, stored row by row. ox and oy are the volume position of pixel
  // 0: at scale 8 with the centre at 32 this is 32 - 128 / 8 = 16.
  const uint8_t* mask = slice_view_roi_mask(g);
  const float ox = g->center.x - 128.0f / g->scale, oy = g->center.y - 128.0f / g->scale;
  auto hit = [&](float x, float y, float z) {
    if (std::fabs(z - g->center.z) > 0.5f)
      return false;
    // Adding 0.5 before the cast rounds to the nearest pixel: x = 20 gives 8 * (20 - 16) + 0.5 =
    // 32.5 and so column 32. The range is tested before the cast, so no index outside the mask is
    // formed.
    const float fx = g->scale * (x - ox) + 0.5f, fy = g->scale * (y - oy) + 0.5f;
    if (!(fx >= 0.0f && fy >= 0.0f && fx < 256.0f && fy < 256.0f))
      return false;
    // Any value other than 0 counts, so an outline pixel is a hit as well as an inner one.
    return mask[static_cast<int>(fy) * 256 + static_cast<int>(fx)] != 0;
  };
  auto half = [&](const KubTrakLineBuffer* t) {
    for (int32_t k = 0; t && k < t->nNodes; ++k) {
      // The first node is paired with itself, so a half with a single node is still tested, as a
      // point. For the others the steps 0 to 64 include both ends of the segment.
      const int32_t j = k > 0 ? k - 1 : 0;
      for (int s = 0; s <= 64; ++s) {
        const float f = static_cast<float>(s) / 64.0f;
        if (hit(t->X()[j] + f * (t->X()[k] - t->X()[j]),
                t->Y()[j] + f * (t->Y()[k] - t->Y()[j]),
                t->Z()[j] + f * (t->Z()[k] - t->Z()[j])))
          return true;
      }
    }
    return false;
  };
  // A pair counts once, even if both of its halves pass through the region.
  int32_t n = 0;
  for (int32_t i = 0; i < r->nPairs; ++i)
    n += half(r->pairs[i]->forward) || half(r->pairs[i]->backward) ? 1 : 0;
  return n;
}

// Replaces the outline by a rectangle given in view pixels. The mask is rebuilt after the points
// are set, since the region functions work on the mask and would otherwise still see the old
// outline.
void draw_rectangle(SliceViewState* g, int16_t x0, int16_t y0, int16_t x1, int16_t y1) {
  g->num_points = 4;
  g->points[0] = {x0, y0};
  g->points[1] = {x1, y0};
  g->points[2] = {x1, y1};
  g->points[3] = {x0, y1};
  rebuild_freehand_mask(g);
  update_slice_view_state(g);
}

TEST_F(AnalysisTest, FreehandTargetsCountTheLinesRunningThroughThem) {
  use_phantom(64, 64, 30);
  // Both regions drawn on the new study's axial views (scale 8, centre (32, 32, 15)): the seed over the
  // straight bundle (y 25.6, along x) at x 18 - 24, the target over its upper half (y 26.5 - 30) at
  // x 25 - 29, which about a third of the lines run through. The bundles lie in the slice the views show.
  STUDY_OBJECT* s = add_new_study_object(KUB_STUDY_FIBER_TRACKING);
  ASSERT_NE(s, nullptr);
  s->ft.seed.selection_mode = KUB_SELECTION_FREEHAND;
  // In this view a pixel p stands for 16 + p / 8: columns 16 to 64 are x = 18 to 24, and rows 64
  // to 92 are y = 24 to 27.5.
  draw_rectangle(s->ft.seed.geometry, 16, 64, 64, 92);
  ROI_OBJECT* roi = add_new_roi_object(KUB_ROI_FREEHAND);
  ASSERT_NE(roi, nullptr);
  draw_rectangle(roi->geometry, 72, 84, 104, 112);
  load_roi_object_into_editor(roi);
  struct Case {
    const char* name;
    bool listed;
  } const cases[] = {{"drawn in the panel", false}, {"a listed freehand ROI", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.listed) {
      set_listed(&s->ft.target, {roi});
    } else {
      s->ft.target.selection_mode = KUB_SELECTION_FREEHAND;
      // Copies the listed ROI's geometry, so both cases have the same region and must select the
      // same lines, whichever way it is stored.
      copy_slice_view_state(s->ft.target.geometry, roi->geometry);
    }
    // Works from the study's record as set above, without taking the geometry from the panel's
    // views first.
    perform_current_study(0);
    ASSERT_NE(s->object_group, nullptr);
    const int32_t drawn = s->object_group->num_objects / 2;

    KubFibeTrakContext ctx = s->ft.ft_context;
    ctx.nSeedCandidates = pick_tracking_seeds(s);
    ctx.seedCandidates = app->seed_points;
    kub::FibeTrakBufferPtr r(KUBdti_FiberTracking(app->dti_data, &ctx, 2, nullptr));
    ASSERT_NE(r, nullptr);
    const int32_t expected = pairs_through_axial_region(r.get(), roi->geometry);
    // The region has to let through a fair part of the lines but not all of them; otherwise the
    // equality below could hold with the target ignored.
    EXPECT_GT(expected, r->nPairs / 10);
    EXPECT_LT(expected, r->nPairs);
    EXPECT_EQ(drawn, expected) << s->summary_string;
    char line[64];
    std::snprintf(line, sizeof line, "Drawn Lines:   %d\n", expected);
    EXPECT_NE(std::string(s->summary_string).find(line), std::string::npos) << s->summary_string;
  }
}

// The box runs over the whole matrix, and both ends of an axis get a point: 10 / 1.5 gives 6 whole
// steps and so 7 points, 7 * 7 * 7 = 343. The limits are off, so shown and total are equal.
TEST_F(AnalysisTest, ProfileSymbolsStayAVoxelApartOnASmallMatrix) {
  use_phantom(10, 10, 10);
  STUDY_OBJECT* s = add_new_study_object(KUB_STUDY_DIFFUSION_PROFILE);
  ASSERT_NE(s, nullptr);
  s->dp.region.selection_mode = KUB_SELECTION_BOX_VOI;
  s->dp.dp_context.limits.use_FA_min = 0;
  s->dp.dp_context.limits.use_So_max = 0;
  *app->broadcast_info->box_voi.origin = {0, 0, 0};
  *app->broadcast_info->box_voi.size = {10, 10, 10};
  struct Case {
    int32_t density;
    const char* symbols; // shown / grid points over the 1,000 voxels
  } const cases[] = {{KUB_SYMBOL_DENSITY_NORMAL, "Symbols: 343/343 "}, // step 1.5: 7 per axis
                     {KUB_SYMBOL_DENSITY_HIGH, "Symbols: 1331/1331 "},  // step 1: 11 per axis
                     {KUB_SYMBOL_DENSITY_LOW, "Symbols: 216/216 "}};    // step 2: 6 per axis
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbols);
    s->dp.symbol_density = c.density;
    perform_current_study(0);
    EXPECT_EQ(std::string(s->summary_string).rfind(c.symbols, 0), 0u) << s->summary_string;
    ASSERT_NE(s->object_group, nullptr);
    // Skips the 9 characters of "Symbols: " and reads the number shown, so the drawing is checked
    // against the same figure as the summary.
    EXPECT_EQ(s->object_group->num_objects, std::atoi(c.symbols + 9));
  }
}

TEST_F(AnalysisTest, SeedDensityPicksTheSpacingOfTheRegionKind) {
  install_volume(64, 64, 16);
  STUDY_OBJECT* s = add_new_study_object(KUB_STUDY_FIBER_TRACKING);
  ASSERT_NE(s, nullptr);
  ROI_OBJECT* box = box_roi({20, 20, 6}, {6, 5, 4}, {64, 64, 16});
  // Sphere and freehand cases share this geometry: one uses the radius and the other the outline,
  // and the selection mode decides which of them counts.
  SliceViewState* g = s->ft.seed.geometry;
  g->radius = 3.0f;
  g->num_points = 4;
  g->points[0] = {100, 100};
  g->points[1] = {160, 100};
  g->points[2] = {160, 150};
  g->points[3] = {100, 150};
  rebuild_freehand_mask(g);
  std::vector<KubVector3D> direct(kub_seed_capacity);
  struct Case {
    const char* name;
    // The expected spacing lies at 0 or 1 for spheres and voxelgroups and at 2 or 3 for freehand
    // regions, with the higher index of each pair for high density.
    int32_t mode, density, spacing; // spacing: index into tracking_seed_spacing
  } const cases[] = {{"sphere, normal", KUB_SELECTION_SPHERE, KUB_SEED_DENSITY_NORMAL, 0},
                     {"sphere, high", KUB_SELECTION_SPHERE, KUB_SEED_DENSITY_HIGH, 1},
                     {"freehand, normal", KUB_SELECTION_FREEHAND, KUB_SEED_DENSITY_NORMAL, 2},
                     {"freehand, high", KUB_SELECTION_FREEHAND, KUB_SEED_DENSITY_HIGH, 3},
                     {"listed voxelgroup, normal", KUB_SELECTION_LISTED, KUB_SEED_DENSITY_NORMAL, 0},
                     {"listed voxelgroup, high", KUB_SELECTION_LISTED, KUB_SEED_DENSITY_HIGH, 1}};
  // Carries the count of a normal case over to the high case that follows it, so the table must
  // keep the two densities of a region kind next to each other, normal first.
  int32_t normal_count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode == KUB_SELECTION_LISTED)
      set_listed(&s->ft.seed, {box});
    else
      s->ft.seed.selection_mode = c.mode;
    s->ft.seed_density = c.density;
    const float step = app->tracking_seed_spacing[c.spacing];
    const int32_t expected =
        c.mode == KUB_SELECTION_SPHERE
            ? sample_points_in_spherical_roi(g, step, 1.0f, kub_seed_capacity, direct.data())
        : c.mode == KUB_SELECTION_FREEHAND
            ? sample_points_in_freehand_roi(g, step, 1.0f, kub_seed_capacity, direct.data())
            : sample_points_in_voxel_mask(box->voxel_mask, step, 1.0f, kub_seed_capacity, direct.data());
    // The expected points are sampled into their own array, so writing app->seed_points here
    // leaves them intact.
    const int32_t n = pick_tracking_seeds(s);
    // ASSERT, because the comparison below reads n entries of both arrays.
    ASSERT_EQ(n, expected);
    for (int32_t i = 0; i < n; ++i)
      ASSERT_EQ(std::memcmp(&app->seed_points[i], &direct[i], sizeof(KubVector3D)), 0) << i;
    if (c.density == KUB_SEED_DENSITY_NORMAL)
      normal_count = n;
    else
      EXPECT_GT(n, 2 * normal_count) << "high density seeds more densely";
  }
}

TEST_F(AnalysisTest, AClickOnABundleSeedsTheVoxelGrowing) {
  use_phantom(64, 64, 30);
  create_default_objects(); // the voxelgroup ROI is current and loaded into its editor
  ROI_OBJECT* roi = get_current_roi_object();
  ASSERT_NE(roi, nullptr);
  ASSERT_EQ(roi->type, KUB_ROI_VOXELGROUP);
  RoiEditorState* e = app->roi_editor;
  SliceViewState* view = e->views[KUB_ROI_VOXELGROUP];
  // A click at (20.4, 26) on the straight bundle (y 25.6) in the view (scale 8, centre (32, 32, 15))
  // leaves a one-pixel region between the samples of the 0.8-voxel (6.4 pixel) lattice.
  view->num_points = 1;
  // Stands for x = 16 + 35 / 8 = 20.375 and y = 16 + 80 / 8 = 26. The neighbouring lattice samples
  // are at columns 32 and 38.4 and rows 76.8 and 83.2, so none of them hits the pixel; sampling
  // alone would paint nothing.
  view->points[0] = {35, 80};
  rebuild_freehand_mask(view);
  int32_t pixels = 0;
  for (int32_t i = 0; i < kub_view_pixels * kub_view_pixels; ++i)
    pixels += slice_view_roi_mask(view)[i] == KUB_MASK_INSIDE ? 1 : 0;
  ASSERT_EQ(pixels, 1);
  // Cleared first, so that the click's voxel is the only seed in the volume.
  KUB_ClearChannelOfRawVolumeData(e->working_volume, 0);
  EXPECT_EQ(paint_freehand_region_into_volume(view, e->working_volume), 1);
  EXPECT_EQ(kub_channel<uint8_t>(e->working_volume, 0)[(15 * 64 + 26) * 64 + 20], 1);
  // " 3D Grow " with the editor's default settings follows the bundle.
  KubDtiRegionGrowingContext ctx{};
  ctx.growing_scheme = e->growing.growing_scheme;
  ctx.max_steps = e->growing.max_steps;
  ctx.limits.FA_min = e->growing.limits.FA_min;
  ctx.limits.Angle_max = e->growing.limits.Angle_max;
  // The same volume carries the seed in and the grown region out, so the painted voxel has to be
  // checked before the growing starts.
  ctx.mask_volume = e->working_volume;
  // The console text expected below belongs to this scheme, so a change of the editor's default
  // shows up here first.
  ASSERT_EQ(ctx.growing_scheme, RG_SCHEME_TENSOR_PROPERTY);
  KUBdti_RegionGrowing(app->dti_data, &ctx);
  EXPECT_NE(console_text().find("seed voxel count (tensor) = 1\n"), std::string::npos);
  const uint8_t* m = kub_channel<uint8_t>(e->working_volume, 0);
  int64_t members = 0;
  for (int64_t i = 0; i < KUB_GetNumberOfVoxels(e->working_volume); ++i) {
    if (!m[i])
      continue;
    ++members;
    // The phantom's labels use the same voxel order as the mask, so index i means the same voxel
    // in both. A member labelled as background would mean that the growing has left the fibres.
    EXPECT_NE(truth.label[static_cast<size_t>(i)], KUB_PHANTOM_NONE) << i;
  }
  // The region has to grow well beyond its one seed voxel, which by itself would pass the label
  // check.
  EXPECT_GT(members, 50);
}

} // namespace
