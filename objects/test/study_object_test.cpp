// Study records, the study list and its menu, the panel states and the serialized studies.
#include "link/object_group.h"
#include "objects/test/objects_test_support.h"

#include <algorithm>
#include <vector>

namespace kub::objects::test {
namespace {

// Adds nothing to ObjectsTest; its own name puts the tests below in a suite of their own.
class StudyTest : public ObjectsTest {};

// The buffer is sized by one function and filled by another, so the expectation ties the two
// together: a field added to the writer but not to the size function shows up in the tests that go
// through this helper. Asking for the size also prints a line to the console, which matters to
// tests that compare the console text exactly.
std::vector<uint8_t> serialized(const STUDY_OBJECT *s) {
  std::vector<uint8_t> buf(get_serialized_size_of_study_object(s));
  EXPECT_EQ(serialize_study_object(s, buf.data()), buf.size());
  return buf;
}

// Fills every selection of s with listed ids, an outline, a mask and a box.
void decorate(STUDY_OBJECT *s) {
  // get_study_selections fills the front of the array and returns how many selections the type
  // has, so entries from n on stay null and must not be touched.
  RoiSelection *sel[3] = {};
  const int32_t n = get_study_selections(s, sel);
  for (int32_t i = 0; i < n; ++i) {
    RoiSelection *r = sel[i];
    // The first selection is listed and the others freehand. The counts also grow with i (3, 4, 5
    // ids and 5, 10, 15 points), so a reader that swaps two selections or loses its place by one
    // cannot reproduce the same bytes.
    r->selection_mode = i == 0 ? KUB_SELECTION_LISTED : KUB_SELECTION_FREEHAND;
    r->num_ids = 3 + i;
    for (int32_t k = 0; k < r->num_ids; ++k)
      r->ids[k] = static_cast<int16_t>(10 * i + k);
    r->geometry->num_points = 5 * (i + 1);
    for (int32_t k = 0; k < r->geometry->num_points; ++k)
      r->geometry->points[k] = {static_cast<int16_t>(k), static_cast<int16_t>(2 * k)};
    r->geometry->center = {1.0f + i, 2.0f, 3.0f};
    const KubIntVector3D o{i, 1, 2};
    const KubIntSize3D sz{3, 3, 3}, vs{16, 16, 16};
    // The mask format alternates with i, so a study with several selections carries both the bit
    // and the byte form. The pointer is overwritten without freeing an earlier mask, so s must
    // come in without masks.
    r->voxel_mask = new_voxel_mask(&o, &sz, &vs, i % 2 ? KUB_VOXEL_MASK_BYTES : KUB_VOXEL_MASK_BITS);
    set_voxel_mask_member(r->voxel_mask, 1, 1, 1, true);
    // Some selections start with a box and some without: a new diffusion profile region has one, a
    // new tracking seed does not. Creating it just where it is missing avoids leaking the existing
    // one.
    if (!r->box)
      r->box = KUB_NewBox3D(nullptr, nullptr);
    *r->box->origin = {1, 2, 3};
    *r->box->size = {4, 5, 6};
  }
  // These values differ from those of a new study (not analyzed, visible 1, "(not analyzed yet)"),
  // so a reader that leaves its defaults in place is noticed.
  s->status = KUB_STUDY_DONE;
  s->visible = 0;
  std::snprintf(s->summary_string, sizeof s->summary_string, "Seed Points:   %d\n", 42);
}

// The number in the label counts studies of one type, while the id counts studies of all types.
// The third study is thus "Fiber tracking 2" with id 2, and the fourth is "Fiber modeling 1" with
// id 3.
TEST_F(StudyTest, LabelCountersArePerTypeAndIdsAreSequential) {
  struct Step {
    int32_t type;
    const char *label;
  } steps[] = {{KUB_STUDY_FIBER_TRACKING, "Fiber tracking 1"},
               {KUB_STUDY_DIFFUSION_PROFILE, "Diffusion profile 1"},
               {KUB_STUDY_FIBER_TRACKING, "Fiber tracking 2"},
               {KUB_STUDY_FIBER_MODELING, "Fiber modeling 1"},
               {KUB_STUDY_VOXEL_STATISTICS, "Voxel statistics 1"}};
  // The expected id rises once per added study, whatever its type, and starts at 0 because the
  // list is empty.
  int16_t id = 0;
  for (const Step &s : steps) {
    SCOPED_TRACE(s.label);
    STUDY_OBJECT *study = add_new_study_object(s.type);
    ASSERT_NE(study, nullptr);
    EXPECT_STREQ(study->label, s.label);
    EXPECT_EQ(study->id, id++);
    EXPECT_EQ(app->current_study_id, study->id);
    EXPECT_EQ(study->status, KUB_STUDY_NOT_ANALYZED);
    EXPECT_EQ(study->visible, 1);
    EXPECT_STREQ(study->summary_string, "(not analyzed yet)");
    EXPECT_EQ(study->object_group_id, -1) << "no renderer: no group id";
  }
  EXPECT_TRUE(console_has("Faile in KUBipc_TransferObjectGroup()\n"));
  // The four types take the values 0 to 3, so 4 is the first invalid one. The result must be null
  // and an error must be logged.
  EXPECT_EQ(new_study_object(4), nullptr);
  EXPECT_NE(errors.find("Err: Invalid study object type\n"), std::string::npos) << console;
  EXPECT_STREQ(get_study_type_short_name(KUB_STUDY_FIBER_MODELING), "Fm");
  EXPECT_STREQ(get_study_status_name(KUB_STUDY_RESTORED), "++++");
}

// Pins the initial values of the four types without adding them to the study list. No volume is
// installed here, so nothing derived from image data, such as So_min, can have replaced the
// built-in defaults.
TEST_F(StudyTest, DefaultsOfEachType) {
  STUDY_OBJECT *ft = new_study_object(KUB_STUDY_FIBER_TRACKING);
  const KubDiffusionTensorLimits &l = ft->ft.ft_context.limits;
  EXPECT_EQ(l.use_FA_min, 1);
  EXPECT_FLOAT_EQ(l.FA_min, 0.18f);
  EXPECT_EQ(l.use_ADC_max, 0);
  EXPECT_FLOAT_EQ(l.ADC_max, 0.003f);
  EXPECT_EQ(l.use_So_min, 1);
  EXPECT_FLOAT_EQ(l.So_max, 900.0f);
  EXPECT_FLOAT_EQ(l.Angle_max, 30.0f);
  EXPECT_EQ(ft->ft.ft_context.maxNodesPerLine, 160);
  EXPECT_FLOAT_EQ(ft->ft.ft_context.pitch, 0.7f);
  EXPECT_EQ(ft->ft.ft_context.tracking_scheme, 123);
  EXPECT_EQ(ft->ft.seed_density, 542);
  EXPECT_EQ(ft->ft.seed.selection_mode, 435);
  EXPECT_EQ(ft->ft.target.selection_mode, -12);
  EXPECT_EQ(ft->ft.avoidance.selection_mode, -12);
  EXPECT_EQ(ft->ft.display.primitive_type, 432);
  EXPECT_EQ(ft->ft.display.coloring, 253);
  EXPECT_EQ(ft->ft.display.uniform_color[0], 1.0f);
  // A tracking seed starts with a geometry but no box, whereas the diffusion profile region below
  // starts with both. Code that reads a box has to test the pointer first.
  EXPECT_EQ(ft->ft.seed.box, nullptr);
  EXPECT_NE(ft->ft.seed.geometry, nullptr);

  STUDY_OBJECT *dp = new_study_object(KUB_STUDY_DIFFUSION_PROFILE);
  const KubDiffusionTensorLimits &d = dp->dp.dp_context.limits;
  // The sum stands for five separate checks: with flags of 0 or 1 it reaches 5 just when all of
  // them are set.
  EXPECT_EQ(d.use_FA_max + d.use_ADC_min + d.use_ADC_max + d.use_So_min + d.use_So_max, 5);
  EXPECT_FLOAT_EQ(d.FA_max, 1.0f);
  EXPECT_EQ(dp->dp.symbol_density, 347);
  EXPECT_EQ(dp->dp.symbol, 978);
  EXPECT_EQ(dp->dp.coloring, 651);
  EXPECT_EQ(dp->dp.region.selection_mode, -456);
  ASSERT_NE(dp->dp.region.box, nullptr);
  EXPECT_EQ(dp->dp.region.box->size->x, 1.0f);

  STUDY_OBJECT *vs = new_study_object(KUB_STUDY_VOXEL_STATISTICS);
  EXPECT_EQ(vs->vs.coloring, 3564);
  EXPECT_EQ(vs->vs.uniform_color[1], 0.5f);
  EXPECT_EQ(vs->vs.uniform_color[2], 0.25f);
  EXPECT_EQ(vs->vs.region.selection_mode, -456);

  STUDY_OBJECT *fm = new_study_object(KUB_STUDY_FIBER_MODELING);
  EXPECT_EQ(fm->fm.fm_context.maxNodesPerLine, 160);
  EXPECT_FLOAT_EQ(fm->fm.fm_context.limits.FA_min, 0.18f);
  EXPECT_EQ(fm->fm.seed.selection_mode, 435);
  // These studies were never put into the list, so the test has to free them itself. Deleting also
  // asks for removal of the drawn object, with group id -1 because nothing was drawn.
  for (STUDY_OBJECT *s : {ft, dp, vs, fm})
    delete_study_object(s);
  EXPECT_TRUE(console_has("Requesting removal of Object -1\n"));
}

// The level is measured in the middle of the volume, then used for the So_min of new tracking and
// modeling studies. A diffusion profile study keeps 0.
TEST_F(StudyTest, SoReferenceLevelSetsSoMin) {
  install_volume(16, 16, 16, 100);
  // The central box is origin 6, size 4 per axis: a different value outside it does not count.
  int16_t ***a = kub_array3d<int16_t>(app->volume, 0);
  // This row lies at y = 0 and z = 0, outside the central box that covers indices 6 to 9 on the
  // axes, so its 500 must not raise the level.
  for (int x = 0; x < 16; ++x)
    a[0][0][x] = 500;
  // One differing voxel among the 4 * 4 * 4 = 64 of the box must leave the level at 100.
  a[7][7][7] = 90;
  EXPECT_EQ(get_so_reference_level(app->volume), 100);
  STUDY_OBJECT *ft = add_new_study_object(KUB_STUDY_FIBER_TRACKING);
  ASSERT_NE(ft, nullptr);
  // A level of 100 must give exactly 33, hence the exact comparison instead of the tolerant one.
  EXPECT_EQ(ft->ft.ft_context.limits.So_min, 33.0f);
  STUDY_OBJECT *fm = add_new_study_object(KUB_STUDY_FIBER_MODELING);
  EXPECT_EQ(fm->fm.fm_context.limits.So_min, 33.0f);
  STUDY_OBJECT *dp = add_new_study_object(KUB_STUDY_DIFFUSION_PROFILE);
  EXPECT_EQ(dp->dp.dp_context.limits.So_min, 0.0f);
  // Selection geometry follows the volume.
  EXPECT_FLOAT_EQ(ft->ft.seed.geometry->radius, 5.0f * 16.0f / 256.0f);
  EXPECT_EQ(ft->ft.target.geometry->sphere_center.x, 8.0f);
  EXPECT_EQ(ft->ft.seed.geometry->scale, 32.0f);
  EXPECT_EQ(ft->ft.seed.geometry->matrix_size.z, 16);
}

// Fixes the byte layout in plain numbers: 4 for the type, 20 for the fixed part, 152 for a region
// with no ids, no points, no mask and a box, then 8 + 256 + 10240, which makes 10680.
TEST_F(StudyTest, SerializedDefaultVoxelStatisticsSize) {
  STUDY_OBJECT *vs = new_study_object(KUB_STUDY_VOXEL_STATISTICS);
  // The console is compared as a whole two lines down, so earlier output has to go. The comparison
  // must also come before serialized(), which asks for the size again and would print the line a
  // second time.
  console.clear();
  EXPECT_EQ(get_serialized_size_of_study_object(vs), 4u + 20u + (16u + 112u + 24u) + 8u + 256u + 10240u);
  EXPECT_EQ(console, "STUDY_OBJECT: size = 10680 bytes\n");
  const std::vector<uint8_t> buf = serialized(vs);
  EXPECT_EQ(get_le_i32(buf.data()), KUB_STUDY_VOXEL_STATISTICS);
  EXPECT_EQ(get_le_i32(buf.data() + 4), 3564);
  EXPECT_EQ(get_le_i32(buf.data() + 24), -456) << "the region selection follows the fixed part";
  // The region starts at 24. Its mode and id count take 8 bytes, no ids follow, and the geometry
  // takes 112, so the mask flag is at 24 + 120 and the box flag 4 bytes later.
  EXPECT_EQ(get_le_i32(buf.data() + 24 + 120), 0) << "no mask";
  EXPECT_EQ(get_le_i32(buf.data() + 24 + 124), 1) << "a box";
  delete_study_object(vs);
}

// Writes a filled study, reads it into a fresh one of the same type and writes that again.
// Comparing the two buffers covers the serialized fields without naming them one by one.
TEST_F(StudyTest, SerializedRoundTripOfEveryType) {
  struct Case {
    int32_t type;
    size_t fixed;
  } cases[] = {{KUB_STUDY_FIBER_TRACKING, 100},
               {KUB_STUDY_DIFFUSION_PROFILE, 76},
               {KUB_STUDY_VOXEL_STATISTICS, 20},
               {KUB_STUDY_FIBER_MODELING, 96}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    STUDY_OBJECT *s = new_study_object(c.type);
    ASSERT_NE(s, nullptr);
    decorate(s);
    // These four writes are made whatever c.type is. The test does not read the fields back by
    // name; it relies on the comparison of the two buffers.
    s->ft.ft_context.limits.ADC_max = 0.0015f;
    s->fm.fm_context.pitch = 0.5f;
    s->dp.symbol = KUB_SYMBOL_STAR;
    s->vs.uniform_color[3] = 0.75f;
    const std::vector<uint8_t> buf = serialized(s);
    size_t selections = 0;
    const RoiSelection *sel[3] = {};
    const int32_t n = get_study_selections(s, sel);
    // The + 40 and - 40 cancel, so a selection takes 16 + 2 * ids + 112 + 4 * points + its mask +
    // 24 for the box. The first one, with 3 ids and 5 points, takes 16 + 6 + 112 + 20 + 24 = 178
    // bytes plus the mask.
    for (int32_t i = 0; i < n; ++i)
      selections += 16 + 2 * sel[i]->num_ids + 112 + 4 * sel[i]->geometry->num_points + 40 +
                    get_serialized_size_of_voxel_mask(sel[i]->voxel_mask) - 40 + 24;
    EXPECT_EQ(buf.size(), 4 + c.fixed + selections + 8 + 256 + 10240);

    STUDY_OBJECT *back = new_study_object(c.type);
    const int16_t id = back->id;
    // A made-up group id shows that reading leaves it alone. Like the id, it belongs to the
    // receiving study and not to the stored data.
    back->object_group_id = 77;
    ASSERT_EQ(get_study_object_from_serialized_data(back, buf.data(), buf.size()), 0);
    EXPECT_EQ(back->id, id);
    EXPECT_EQ(back->object_group_id, 77) << "group id stays";
    EXPECT_EQ(serialized(back), buf);
    EXPECT_EQ(back->status, KUB_STUDY_DONE);
    EXPECT_STREQ(back->summary_string, "Seed Points:   42\n");
    const RoiSelection *bsel[3] = {};
    get_study_selections(back, bsel);
    EXPECT_EQ(bsel[0]->num_ids, 3);
    EXPECT_EQ(bsel[0]->ids[2], 2);
    ASSERT_NE(bsel[0]->voxel_mask, nullptr);
    ASSERT_NE(bsel[0]->box, nullptr);
    EXPECT_EQ(bsel[0]->box->size->z, 6.0f);
    delete_study_object(s);
    delete_study_object(back);
  }
}

// Reading is all or nothing: on any refusal the target must keep its former contents. The target
// is therefore compared with its earlier state once, after all the bad buffers have been tried on
// it.
TEST_F(StudyTest, ReaderRefusesTruncatedOrInconsistentBuffers) {
  STUDY_OBJECT *s = new_study_object(KUB_STUDY_DIFFUSION_PROFILE);
  // Two ids add 4 bytes, which is why the geometry begins at 92 and not at 88. The offsets in the
  // cases below hold for this count alone.
  s->dp.region.num_ids = 2;
  const std::vector<uint8_t> good = serialized(s);
  // Offsets: type 0, fixed block 4..80, region: mode 80, num_ids 84, ids 88, geometry 92 (num_points at 196),
  // mask flag 204, box flag 208.
  STUDY_OBJECT *target = new_study_object(KUB_STUDY_DIFFUSION_PROFILE);
  // The label and the center are changed so that the target differs from the good buffer; a
  // partial read would then alter its serialized bytes.
  std::snprintf(target->label, sizeof target->label, "untouched");
  target->dp.region.geometry->center = {5, 6, 7};
  const std::vector<uint8_t> before = serialized(target);
  // Every truncation of the selection and of the fixed parts; the summary area is checked at its ends.
  std::vector<size_t> lengths;
  // The parts before the summary end at 4 + 76 + 156 + 8 + 256 = 500, where 156 is the region with
  // two ids and a box. The loop therefore runs 16 bytes into the summary. The full buffer has
  // 10740 bytes, so the two lengths added below are 10739 and 500.
  for (size_t len = 0; len < 260 + 256; ++len)
    lengths.push_back(len);
  lengths.push_back(good.size() - 1);
  lengths.push_back(good.size() - 10240);
  for (size_t len : lengths) {
    SCOPED_TRACE(len);
    console.clear();
    errors.clear();
    ASSERT_EQ(get_study_object_from_serialized_data(target, good.data(), len), -1);
    EXPECT_FALSE(errors.empty()) << console;
  }
  // Each case overwrites a single 32-bit value and keeps the full length, so the refusal must come
  // from checking the value and not from running out of data.
  struct Case {
    const char *name;
    size_t offset;
    int32_t value;
  } cases[] = {
      {"129 listed ids", 84, 129},
      {"negative listed ids", 84, -1},
      {"unknown type", 0, 9},
      {"another type", 0, KUB_STUDY_VOXEL_STATISTICS},
      {"4097 outline points", 196, 4097},
      {"a mask flag without a mask", 204, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again from the good buffer in each round, so that the damage of one case does not
    // carry into the next.
    std::vector<uint8_t> bad = good;
    put_le_i32(bad.data() + c.offset, c.value);
    console.clear();
    errors.clear();
    EXPECT_EQ(get_study_object_from_serialized_data(target, bad.data(), bad.size()), -1);
    EXPECT_FALSE(errors.empty()) << console;
  }
  EXPECT_EQ(serialized(target), before);
  delete_study_object(s);
  delete_study_object(target);
}

// A duplicate takes over the settings and selections but not the outcome: its status returns to
// not analyzed and it has no result, although the original is done.
TEST_F(StudyTest, DuplicateCopiesSettingsAndSelections) {
  install_volume(32, 32, 16);
  STUDY_OBJECT *fm = add_new_study_object(KUB_STUDY_FIBER_MODELING);
  ASSERT_NE(fm, nullptr);
  fm->fm.fm_context.limits.FA_min = 0.33f;
  fm->fm.fm_context.limits.use_Angle_max = 1;
  fm->fm.seed_density = KUB_SEED_DENSITY_HIGH;
  fm->fm.display.coloring = KUB_COLORING_DISTANCE;
  fm->fm.target.selection_mode = KUB_SELECTION_LISTED;
  fm->fm.target.num_ids = 2;
  fm->fm.target.ids[1] = 9;
  fm->status = KUB_STUDY_DONE;
  // The panel's drawing of the seed is what the original holds when the copy is made.
  app->study_performer->panels[KUB_STUDY_FIBER_MODELING].views[0]->radius = 7.0f;
  // The radius was changed in the panel and not in the study, so the command has to store the
  // panel into the original before copying. Without that step the copy would get the old radius.
  ASSERT_EQ(run_study_menu_command("/Study/Duplicate"), 0);
  ASSERT_EQ(app->study_list->count, 2);
  STUDY_OBJECT *copy = get_current_study_object();
  ASSERT_NE(copy, fm);
  EXPECT_STREQ(copy->label, "copy of Fiber modeling 1");
  EXPECT_FLOAT_EQ(copy->fm.fm_context.limits.FA_min, 0.33f);
  EXPECT_EQ(copy->fm.fm_context.limits.use_Angle_max, 1);
  EXPECT_EQ(copy->fm.seed_density, KUB_SEED_DENSITY_HIGH);
  EXPECT_EQ(copy->fm.display.coloring, KUB_COLORING_DISTANCE);
  EXPECT_EQ(copy->fm.target.num_ids, 2);
  EXPECT_EQ(copy->fm.target.ids[1], 9);
  EXPECT_EQ(copy->fm.seed.geometry->radius, 7.0f);
  // The copy needs a geometry of its own; with a shared one, editing or deleting either study
  // would affect the other.
  EXPECT_NE(copy->fm.seed.geometry, fm->fm.seed.geometry);
  EXPECT_EQ(copy->status, KUB_STUDY_NOT_ANALYZED);
  EXPECT_EQ(copy->fm.result, nullptr);
  // Sync ends switched off here even though the copy counts as not analyzed, unlike for a study
  // that was just added.
  EXPECT_EQ(app->study_performer->panels[KUB_STUDY_FIBER_MODELING].view_sync[0], 0);
}

// Hiding or showing acts on all studies in the list, but a study is sent to the renderer just when
// its flag changes. The console line per sent object makes that countable.
TEST_F(StudyTest, VisibilityCommandsSendOnlyWhatChanged) {
  ASSERT_NE(add_new_study_object(KUB_STUDY_FIBER_TRACKING), nullptr);
  ASSERT_NE(add_new_study_object(KUB_STUDY_VOXEL_STATISTICS), nullptr);
  console.clear();
  ASSERT_EQ(run_study_menu_command("/Study/Visibility/Hide/Only/Voxel statistics"), 0);
  EXPECT_EQ(find_study_object_by_id(0)->visible, 1);
  EXPECT_EQ(find_study_object_by_id(1)->visible, 0);
  // The whole console is compared: study 0 was visible before and stays so, hence no line for it
  // may appear.
  EXPECT_EQ(console, "Sending object for (Voxel statistics 1) with ID (-1) ...done\n");
  console.clear();
  run_study_menu_command("/Study/Visibility/Invert");
  EXPECT_EQ(find_study_object_by_id(0)->visible, 0);
  EXPECT_EQ(find_study_object_by_id(1)->visible, 1);
  EXPECT_TRUE(console_has("(Fiber tracking 1)"));
  EXPECT_TRUE(console_has("(Voxel statistics 1)"));
  // The cases run in order and build on the state left by the one before. "Hide/Only" also shows
  // the rest: from {0, 1}, hiding the selected study 1 gives {1, 0}. With no diffusion profile in
  // the list, showing only that type hides both studies and hiding only it shows both.
  struct Case {
    const char *command;
    int expected[2];
  } cases[] = {
      {"/Study/Visibility/Show/All", {1, 1}},
      {"/Study/Visibility/Show/Only/Fiber tracking", {1, 0}},
      {"/Study/Visibility/Hide/All", {0, 0}},
      {"/Study/Visibility/Show/Only/Selected", {0, 1}},
      {"/Study/Visibility/Hide/Only/Selected", {1, 0}},
      {"/Study/Visibility/Hide/Only/Fiber tracking", {0, 1}},
      {"/Study/Visibility/Show/Only/Diffusion profile", {0, 0}},
      {"/Study/Visibility/Hide/Only/Diffusion profile", {1, 1}},
      {"/Study/Visibility/Show/Only/Voxel statistics", {0, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(run_study_menu_command(c.command), 0);
    EXPECT_EQ(find_study_object_by_id(0)->visible, c.expected[0]);
    EXPECT_EQ(find_study_object_by_id(1)->visible, c.expected[1]);
  }
  EXPECT_EQ(run_study_menu_command("/Study/Nothing"), -1);
  console.clear();
  // The last case left study 1 visible and it is still the current study, so this is a real change
  // and must send one object.
  set_current_study_visible(0);
  EXPECT_EQ(get_current_study_object()->visible, 0);
  EXPECT_EQ(console, "Sending object for (Voxel statistics 1) with ID (-1) ...done\n");
}

// The panel of a type works on its own copies of the selections. When the current study changes,
// the panel is first stored into the old study and then filled from the new one; the reverse order
// would lose the user's edits.
TEST_F(StudyTest, PanelStateTravelsWithTheCurrentStudy) {
  install_volume(32, 32, 16);
  STUDY_OBJECT *a = add_new_study_object(KUB_STUDY_FIBER_TRACKING);
  StudyPanelState &ft_panel = app->study_performer->panels[KUB_STUDY_FIBER_TRACKING];
  EXPECT_EQ(ft_panel.view_sync[0], 1);
  // The edit goes into the panel's second view, which belongs to the target. Study a does not have
  // it until the next study is added.
  ft_panel.views[1]->center = {3, 4, 5};
  STUDY_OBJECT *b = add_new_study_object(KUB_STUDY_FIBER_TRACKING);
  ASSERT_NE(b, nullptr);
  a = find_study_object_by_id(0);
  EXPECT_EQ(a->ft.target.geometry->center.y, 4.0f) << "stored into the old current study";
  EXPECT_EQ(ft_panel.views[1]->center.y, 16.0f) << "the new study's selection, centred in the volume, was loaded";
  a->status = KUB_STUDY_DONE;
  std::snprintf(a->summary_string, sizeof a->summary_string, "done text");
  // Going back to a must fill the panel with the center stored earlier, together with the summary
  // and status set just above.
  select_study_object(a);
  EXPECT_EQ(ft_panel.views[1]->center.y, 4.0f);
  EXPECT_STREQ(ft_panel.summary_text, "done text");
  EXPECT_EQ(ft_panel.view_sync[0], 0) << "an analysed study switches sync off";
  EXPECT_EQ(app->study_performer->shown_type, KUB_STUDY_FIBER_TRACKING);

  // "Record current" copies from the panel to the study and "Restore" from the study to the panel.
  // The text is changed on one side before each command, so a copy in the wrong direction fails.
  std::snprintf(ft_panel.summary_text, sizeof ft_panel.summary_text, "edited");
  run_study_menu_command("/Study/Summary string/Record current");
  EXPECT_STREQ(a->summary_string, "edited");
  std::snprintf(a->summary_string, sizeof a->summary_string, "restored");
  run_study_menu_command("/Study/Summary string/Restore");
  EXPECT_STREQ(ft_panel.summary_text, "restored");
  run_study_menu_command("/Study/Preset labels/Corpse Callosum");
  EXPECT_STREQ(a->label, "Corpse Callosum");
}

// Both summary commands use the panel of fiber tracking whatever type the current study has. For a
// voxel statistics study, "Record current" still takes "view 0" and not the text of its own panel.
TEST_F(StudyTest, SummaryStringCommandsUseTheFiberTrackingSummaryView) {
  install_volume(32, 32, 16);
  struct Case {
    int32_t type;
  };
  const Case cases[] = {{KUB_STUDY_FIBER_TRACKING},
                        {KUB_STUDY_DIFFUSION_PROFILE},
                        {KUB_STUDY_VOXEL_STATISTICS},
                        {KUB_STUDY_FIBER_MODELING}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    STUDY_OBJECT *s = add_new_study_object(c.type);
    ASSERT_NE(s, nullptr);
    StudyPanelState *panels = app->study_performer->panels;
    // The four texts are set after the study was added, because making a study current loads its
    // summary into a panel. Different texts show which panel a command used.
    for (int32_t t = 0; t < 4; ++t)
      std::snprintf(panels[t].summary_text, sizeof panels[t].summary_text, "view %d", t);
    run_study_menu_command("/Study/Summary string/Record current");
    EXPECT_STREQ(s->summary_string, "view 0");
    std::snprintf(s->summary_string, sizeof s->summary_string, "kept %d", c.type);
    run_study_menu_command("/Study/Summary string/Restore");
    const std::string kept = "kept " + std::to_string(c.type);
    EXPECT_EQ(std::string(panels[KUB_STUDY_FIBER_TRACKING].summary_text), kept);
    // The three other panels must keep their texts, including the one of the current study's own
    // type.
    for (int32_t t = 1; t < 4; ++t)
      EXPECT_EQ(std::string(panels[t].summary_text), "view " + std::to_string(t));
  }
}

// Deleting the first of three rows makes the next one, id 1, current. Once the list is empty the
// current id is -1, and a further delete must do nothing.
TEST_F(StudyTest, DeleteSelectsTheNextRowAndEmptiesCleanly) {
  for (int i = 0; i < 3; ++i)
    ASSERT_NE(add_new_study_object(KUB_STUDY_DIFFUSION_PROFILE), nullptr);
  select_study_object(find_study_object_by_id(0));
  console.clear();
  run_study_menu_command("/Study/Delete");
  EXPECT_TRUE(console_has("Requesting removal of Object -1\n"));
  EXPECT_EQ(app->current_study_id, 1);
  run_study_menu_command("/Study/Delete");
  run_study_menu_command("/Study/Delete");
  EXPECT_EQ(app->study_list->count, 0);
  EXPECT_EQ(app->current_study_id, -1);
  run_study_menu_command("/Study/Delete"); // nothing left: nothing happens
}

// The callback below captures nothing, so it reports through these globals. The count must be
// reset before each run; eight slots are enough for the three studies used.
int g_analyzed[8];
int g_analyzed_count = 0;

// Just the done status is skipped: a restored study and one not yet analyzed are both run.
// Selecting study 1 beforehand makes the return to it visible, since study 2 is the last one
// analysed.
TEST_F(StudyTest, AnalyzeAllStudiesButDoneSkipsStatusOne) {
  for (int i = 0; i < 3; ++i)
    ASSERT_NE(add_new_study_object(KUB_STUDY_VOXEL_STATISTICS), nullptr);
  find_study_object_by_id(0)->status = KUB_STUDY_DONE;
  find_study_object_by_id(1)->status = KUB_STUDY_RESTORED;
  select_study_object(find_study_object_by_id(1));
  const auto record = [](int32_t dump) {
    EXPECT_EQ(dump, 0);
    // Recording the current id shows that each study is made current before the callback is called
    // for it.
    g_analyzed[g_analyzed_count++] = app->current_study_id;
  };
  g_analyzed_count = 0;
  analyze_all_studies(1, record);
  ASSERT_EQ(g_analyzed_count, 2);
  EXPECT_EQ(g_analyzed[0], 1);
  EXPECT_EQ(g_analyzed[1], 2);
  EXPECT_EQ(app->current_study_id, 1) << "restored";
  g_analyzed_count = 0;
  analyze_all_studies(0, record);
  EXPECT_EQ(g_analyzed_count, 3);
  // The menu entries run the analysis command itself: without DTI data every analysis it starts shows
  // the MPG notice, once per study analysed.
  messages.clear();
  ASSERT_EQ(run_study_menu_command("/Study/Special/Analyze all studies but done"), 0);
  EXPECT_EQ(messages.size(), 2u);
  messages.clear();
  ASSERT_EQ(run_study_menu_command("/Study/Special/Analyze and dump result"), 0);
  EXPECT_EQ(messages.size(), 1u);
  messages.clear();
  ASSERT_EQ(run_study_menu_command("/Study/Special/Analyze all studies"), 0);
  EXPECT_EQ(messages.size(), 3u);
  EXPECT_EQ(app->current_study_id, 1) << "restored";
}

// Locks the ROIs named by the study's selections that are in listed mode. ROI 1 stays unlocked
// although avoidance names it, because that selection has another mode.
TEST_F(StudyTest, LockRoisListedByStudy) {
  for (int i = 0; i < 3; ++i)
    ASSERT_NE(add_new_roi_object(KUB_ROI_SPHERICAL), nullptr);
  STUDY_OBJECT *ft = add_new_study_object(KUB_STUDY_FIBER_TRACKING);
  ft->ft.target.selection_mode = KUB_SELECTION_LISTED;
  ft->ft.target.num_ids = 3;
  ft->ft.target.ids[0] = 0;
  ft->ft.target.ids[1] = 2;
  ft->ft.target.ids[2] = 99;    // gone: skipped
  ft->ft.avoidance.num_ids = 1; // not in listed mode: ignored
  ft->ft.avoidance.ids[0] = 1;
  lock_rois_listed_by_study(ft);
  EXPECT_EQ(find_roi_object_by_id(0)->lock, 1);
  EXPECT_EQ(find_roi_object_by_id(1)->lock, 0);
  EXPECT_EQ(find_roi_object_by_id(2)->lock, 1);
}

TEST_F(StudyTest, ExportStudyRegionToRoi) {
  install_volume(32, 32, 16);
  // Without an exposed study region the request ends in a notice and a beep, and no ROI is made.
  export_study_region_to_roi();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Important Notice: No ROI palette frame is exposed.");
  EXPECT_EQ(beeps, 1);
  STUDY_OBJECT *ft = add_new_study_object(KUB_STUDY_FIBER_TRACKING);
  StudyPanelState &panel = app->study_performer->panels[KUB_STUDY_FIBER_TRACKING];
  panel.region_page = 1; // target: not used
  export_study_region_to_roi();
  EXPECT_EQ(messages.back(), "Important Notice: This type of ROI palette is not exportable.");
  panel.region_page = 2;
  ft->ft.avoidance.selection_mode = KUB_SELECTION_FREEHAND;
  // The points are set in the panel alone, so the export has to take the drawing from there and
  // not from an older state of the study.
  panel.views[2]->num_points = 3;
  export_study_region_to_roi();
  ROI_OBJECT *roi = get_current_roi_object();
  ASSERT_NE(roi, nullptr);
  EXPECT_EQ(roi->type, KUB_ROI_FREEHAND);
  EXPECT_STREQ(roi->label, "Imported avoidance of Fiber tracking 1");
  EXPECT_EQ(roi->geometry->num_points, 3) << "the panel's drawing";
  EXPECT_EQ(app->page_mode, KUB_PAGE_ROI_EDITOR);
  export_study_region_to_roi();
  EXPECT_EQ(messages.back(), "Important Notice: No ROI palette frame is exposed.") << "not on the study page";
  // A successful export moves to the ROI editor page, where a further export is refused. The page
  // has to be set back before the seed can be exported.
  app->page_mode = KUB_PAGE_STUDY_PERFORMER;
  panel.region_page = 0;
  export_study_region_to_roi();
  EXPECT_EQ(get_current_roi_object()->type, KUB_ROI_SPHERICAL);
  EXPECT_STREQ(get_current_roi_object()->label, "Imported seed of Fiber tracking 1");
}

// The last object of each kind created becomes the current one, hence id 2 for both. Cleaning up
// must also restart the ids and the label numbers: the next study gets id 0 and the number 1
// again.
TEST_F(StudyTest, DefaultObjectsAndCleanUp) {
  install_volume(32, 32, 16);
  create_default_objects();
  ASSERT_EQ(app->study_list->count, 3);
  ASSERT_EQ(app->roi_list->count, 3);
  EXPECT_EQ(get_study_object_at_row(2)->type, KUB_STUDY_VOXEL_STATISTICS);
  EXPECT_EQ(get_roi_object_at_row(2)->type, KUB_ROI_VOXELGROUP);
  EXPECT_EQ(app->current_roi_id, 2);
  EXPECT_EQ(app->current_study_id, 2);
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(app->roi_editor->view_sync[k], 1);
  clean_up_objects();
  EXPECT_TRUE(console_has("Clean-up old objects OK\n"));
  EXPECT_EQ(app->study_list->count, 0);
  EXPECT_EQ(app->roi_list->count, 0);
  EXPECT_EQ(app->current_roi_id, -1);
  STUDY_OBJECT *s = add_new_study_object(KUB_STUDY_DIFFUSION_PROFILE);
  EXPECT_EQ(s->id, 0);
  EXPECT_STREQ(s->label, "Diffusion profile 1");
  EXPECT_STREQ(add_new_roi_object(KUB_ROI_FREEHAND)->label, "Freehand 1");
}

} // namespace
} // namespace kub::objects::test
