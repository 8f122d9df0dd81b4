// ROI and study object files: export then import, the header and matrix-size rules, refused files.

#include "files/object_files.h"
#include "testing/files_test_util.h"

#include "base/atomic_file.h"
#include "base/byte_order.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using kub_test::AppTest;
using kub_test::items_of;
using kub_test::roi_bytes;
using kub_test::study_bytes;

// Ids come in list order, so comparing two results shows an added, a removed or a moved ROI alike.
std::vector<int16_t> roi_ids() {
  std::vector<int16_t> ids;
  for (auto* r : items_of<ROI_OBJECT>(app->roi_list))
    ids.push_back(r->id);
  return ids;
}

std::vector<int16_t> study_ids() {
  std::vector<int16_t> ids;
  for (auto* s : items_of<STUDY_OBJECT>(app->study_list))
    ids.push_back(s->id);
  return ids;
}

using RoiObjectFile = AppTest;

// The sphere takes id 0 and the voxelgroup id 1, so the loaded copy must get id 2 rather than the
// id it was saved from. That the serialized bytes still match in spite of the different ids shows
// that they hold no id.
TEST_F(RoiObjectFile, VoxelgroupRoundTripsWithANewId) {
  add_new_roi_object(KUB_ROI_SPHERICAL);
  ROI_OBJECT* src = add_new_roi_object(KUB_ROI_VOXELGROUP);
  ASSERT_TRUE(src);
  kub_test::decorate_roi(src, 3);
  const std::string path = dir.file("group.roi");
  ASSERT_EQ(write_roi_object_file(path.c_str()), 0);
  const auto saved = roi_bytes(src);

  const auto bytes = kub_test::read_bytes(path);
  // 36 bytes of header text and three int32 for x, y and z make 48, and the serialized ROI follows
  // at once. The fixture's 4 x 3 x 2 volume puts 4, 3 and 2 at offsets 36, 40 and 44.
  ASSERT_EQ(bytes.size(), 48 + saved.size());
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 36), "#This is a ROI object file of Ryx-II");
  EXPECT_EQ(kub::get_le_i32(&bytes[36]), 4);
  EXPECT_EQ(kub::get_le_i32(&bytes[40]), 3);
  EXPECT_EQ(kub::get_le_i32(&bytes[44]), 2);
  EXPECT_TRUE(std::equal(saved.begin(), saved.end(), bytes.begin() + 48));

  console.clear();
  ASSERT_EQ(read_roi_object_file(path.c_str()), 0);
  const auto rois = items_of<ROI_OBJECT>(app->roi_list);
  ASSERT_EQ(rois.size(), 3u);
  ROI_OBJECT* back = rois.back();
  EXPECT_EQ(back->id, 2);
  EXPECT_EQ(app->current_roi_id, 2);
  EXPECT_EQ(roi_bytes(back), saved); // mask, growing, lock, visibility, label, colour, geometry
  ASSERT_TRUE(back->voxel_mask);
  EXPECT_STREQ(back->label, "roi 3");
  EXPECT_EQ(app->roi_editor->view_sync[KUB_ROI_VOXELGROUP], 0);
  EXPECT_EQ(app->roi_editor->shown_kind, KUB_ROI_VOXELGROUP);
  EXPECT_EQ(app->page_mode, KUB_PAGE_ROI_EDITOR);
  EXPECT_FALSE(console.contains("mismatch"));
  // The outline was turned back into its mask: a pixel inside the square is inside.
  EXPECT_EQ(slice_view_roi_mask(back->geometry)[30 * 256 + 30], KUB_MASK_INSIDE);
}

// The file carries 4 x 3 x 2 from the time of saving, while the volume is 5 x 3 x 2 when it is
// read. The reader only prints a warning; it does not scale the geometry, so the bytes stay equal.
TEST_F(RoiObjectFile, AnotherMatrixSizeOpensAfterAWarning) {
  ROI_OBJECT* src = add_new_roi_object(KUB_ROI_FREEHAND);
  kub_test::decorate_roi(src, 1);
  const std::string path = dir.file("f.roi");
  ASSERT_EQ(write_roi_object_file(path.c_str()), 0);
  const auto saved = roi_bytes(src);
  // The temporary owner lives until the end of the full expression, so the swap is over before it
  // releases the volume it is left with.
  KUB_SwapRawVolumeData(app->volume, kub::RawVolumePtr{kub_test::make_dwi_volume(5, 3, 2, 8, 1)}.get());
  console.clear();
  ASSERT_EQ(read_roi_object_file(path.c_str()), 0);
  EXPECT_TRUE(console.contains("Volume data matrix size mismatch. Open anyway.\n"));
  EXPECT_EQ(roi_bytes(items_of<ROI_OBJECT>(app->roi_list).back()), saved); // coordinates kept as stored
}

// Every case is a damaged copy of one good file and must leave no trace in the list, the current
// ROI or the counters. A counter that moved would show only when the next object is made, hence
// the checks after the loop.
TEST_F(RoiObjectFile, RefusedFilesChangeNothing) {
  ROI_OBJECT* src = add_new_roi_object(KUB_ROI_VOXELGROUP);
  kub_test::decorate_roi(src, 2);
  const std::string good = dir.file("good.roi");
  ASSERT_EQ(write_roi_object_file(good.c_str()), 0);
  const auto bytes = kub_test::read_bytes(good);
  auto cut = [&](size_t n) { return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(n)); };
  auto with_i32 = [&](size_t at, int32_t v) {
    auto b = bytes;
    kub::put_le_i32(&b[at], v);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // Set for damage within the first 36 bytes, where the file is not recognized as a ROI file.
    // Damage further on must not raise that box.
    bool header_box;
    const char* line;
  };
  // The ROI type is the int32 at 48, the geometry takes the 128 bytes from 52, and the voxel mask
  // begins at 184 after four more bytes. Cutting at 48 + 4 + 128 + 4 + 20 = 204 thus leaves 20
  // bytes of mask. The outline's point count is at 48 + 4 + 104 = 156.
  const Case cases[] = {
      {"empty", {}, true, ""},
      {"shorter than the header", cut(30), true, ""},
      {"other header", with_i32(0, 0x41414141), true, ""},
      {"header only", cut(36), false, "ends before its matrix size"},
      {"matrix size only", cut(48), false, "truncated"},
      {"inside the geometry", cut(48 + 60), false, "truncated"},
      {"inside the voxel mask", cut(48 + 4 + 128 + 4 + 20), false, ""},
      {"last byte missing", cut(bytes.size() - 1), false, "truncated"},
      {"unknown type", with_i32(48, 7), false, "Err: Invalid ROI object type\n"},
      {"outline longer than 4096 points", with_i32(48 + 4 + 104, 5000), false, ""},
  };
  const std::vector<int16_t> ids_before = roi_ids();
  const auto src_bytes = roi_bytes(src);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("bad.roi");
    kub_test::write_bytes(path, c.bytes);
    // Both records grow from call to call; emptying them keeps a case from passing on the output
    // of the one before.
    user.boxes.clear();
    console.clear();
    EXPECT_EQ(read_roi_object_file(path.c_str()), -1);
    EXPECT_EQ(roi_ids(), ids_before);
    EXPECT_EQ(app->current_roi_id, src->id);
    EXPECT_EQ(user.saw_box("Warning", "This is NOT a Ryx-II ROI file."), c.header_box);
    EXPECT_TRUE(console.contains(c.line)) << console.text();
  }
  EXPECT_EQ(roi_bytes(src), src_bytes);
  EXPECT_EQ(read_roi_object_file(dir.file("missing.roi").c_str()), -1);
  // No id or label was used up by the refused files.
  ROI_OBJECT* next = add_new_roi_object(KUB_ROI_VOXELGROUP);
  // src took id 0 and the first label number, so these are the next ones although ten damaged
  // files and a missing one were tried in between.
  EXPECT_EQ(next->id, 1);
  EXPECT_STREQ(next->label, "Voxelgroup 2");
}

// Without a current ROI the writer gives up before a file is created. With a failing write it must
// leave the old contents and no temporary beside them.
TEST_F(RoiObjectFile, NothingToSaveOrAFailedSave) {
  EXPECT_EQ(write_roi_object_file(dir.file("none.roi").c_str()), -1); // no current ROI
  EXPECT_TRUE(dir.names().empty());
  add_new_roi_object(KUB_ROI_SPHERICAL);
  const std::string path = dir.file("keep.roi");
  kub_test::write_text(path, "previous");
  // Makes the third write fail, when part of the new contents is already out. The setting outlives
  // the call, so it goes back to 0 before anything else is saved.
  kub::set_atomic_file_write_failure(3);
  EXPECT_EQ(write_roi_object_file(path.c_str()), -1);
  kub::set_atomic_file_write_failure(0);
  EXPECT_EQ(kub_test::read_bytes(path).size(), 8u);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"keep.roi"});
}

using StudyObjectFile = AppTest;

// Reading empties the ROI lists of the study: a ROI opened from its own file gets a new id, so a
// stored number could point to another ROI. The writer warns the user of this but still saves and
// returns 0.
TEST_F(StudyObjectFile, ListedIdsAreWrittenWithAWarningAndDroppedOnReading) {
  add_new_roi_object(KUB_ROI_SPHERICAL);
  add_new_roi_object(KUB_ROI_FREEHAND);
  STUDY_OBJECT* src = add_new_study_object(KUB_STUDY_FIBER_TRACKING);
  ASSERT_TRUE(src);
  kub_test::decorate_study(src, 1, {0, 1}); // status done, target lists ROIs 0 and 1
  const std::string path = dir.file("ft.study");
  ASSERT_EQ(write_study_object_file(path.c_str()), 0);
  ASSERT_EQ(user.boxes.size(), 1u);
  EXPECT_EQ(user.boxes[0].title, "Warning");
  EXPECT_EQ(user.boxes[0].text,
            "Listed ROI IDs can NOT be saved\nin study object file. Restore them\nmanually after loading the files "
            "of\nthe study and the ROIs refered.");
  EXPECT_EQ(user.boxes[0].width, 240);
  EXPECT_EQ(user.boxes[0].height, 160);
  EXPECT_EQ(user.beeps, 1);

  const auto bytes = kub_test::read_bytes(path);
  const auto saved = study_bytes(src);
  ASSERT_EQ(bytes.size(), 50 + saved.size());
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 38), "#This is a study object file of Ryx-II");
  EXPECT_TRUE(std::equal(saved.begin(), saved.end(), bytes.begin() + 50)); // the ids are in the file

  ASSERT_EQ(read_study_object_file(path.c_str()), 0);
  const auto studies = items_of<STUDY_OBJECT>(app->study_list);
  ASSERT_EQ(studies.size(), 2u);
  STUDY_OBJECT* back = studies.back();
  EXPECT_EQ(back->id, 1);
  EXPECT_EQ(app->current_study_id, 1);
  EXPECT_EQ(back->status, KUB_STUDY_RESTORED);
  EXPECT_STREQ(back->summary_string, "summary of 1\nline 2");
  RoiSelection* sel[3] = {};
  ASSERT_EQ(get_study_selections(back, sel), 3);
  for (auto* s : sel)
    EXPECT_EQ(s->num_ids, 0);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(app->study_performer->panels[KUB_STUDY_FIBER_TRACKING].view_sync[i], 0);
  EXPECT_EQ(app->page_mode, KUB_PAGE_STUDY_PERFORMER);
  // Apart from the dropped ids and the restored status, the study is the one saved.
  src->ft.target.num_ids = 0;
  // The source is altered only now, after the file was written and read, to build the expected
  // result. A study saved as done comes back as restored, so the status is set by hand.
  src->status = KUB_STUDY_RESTORED;
  EXPECT_EQ(study_bytes(back), study_bytes(src));
}

// All four types go through one file name, each save replacing the last. The writer saves the
// current study, which is the one just added, and the read then makes the loaded copy current.
TEST_F(StudyObjectFile, EveryTypeRoundTrips) {
  for (int32_t type : {KUB_STUDY_FIBER_TRACKING, KUB_STUDY_DIFFUSION_PROFILE, KUB_STUDY_VOXEL_STATISTICS,
                       KUB_STUDY_FIBER_MODELING}) {
    SCOPED_TRACE(type);
    STUDY_OBJECT* src = add_new_study_object(type);
    ASSERT_TRUE(src);
    kub_test::decorate_study(src, 2, {});
    const std::string path = dir.file("s.study");
    ASSERT_EQ(write_study_object_file(path.c_str()), 0);
    const auto saved = study_bytes(src);
    ASSERT_EQ(read_study_object_file(path.c_str()), 0);
    STUDY_OBJECT* back = get_current_study_object();
    ASSERT_NE(back, src);
    EXPECT_EQ(back->type, type);
    EXPECT_EQ(study_bytes(back), saved);
  }
  EXPECT_TRUE(user.boxes.empty()); // nothing listed, no warning
}

TEST_F(StudyObjectFile, RefusedFilesChangeNothing) {
  STUDY_OBJECT* first = add_new_study_object(KUB_STUDY_VOXEL_STATISTICS);
  STUDY_OBJECT* src = add_new_study_object(KUB_STUDY_DIFFUSION_PROFILE);
  kub_test::decorate_study(src, 4, {});
  const std::string good = dir.file("good.study");
  ASSERT_EQ(write_study_object_file(good.c_str()), 0);
  const auto bytes = kub_test::read_bytes(good);
  auto cut = [&](size_t n) { return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(n)); };
  auto with_i32 = [&](size_t at, int32_t v) {
    auto b = bytes;
    kub::put_le_i32(&b[at], v);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool header_box;
  };
  // The study type is at 50, right after the header and matrix size. The count of listed ids is at
  // 50 + 4 + 60 + 16 + 4 = 134, and 129 is the first value above the limit. The fiber tracking
  // type in front of a diffusion profile is a known type whose block does not fit.
  const Case cases[] = {
      {"empty", {}, true},
      {"other header", with_i32(4, 0x41414141), true},
      {"header and matrix size only", cut(50), false},
      {"inside the settings", cut(50 + 40), false},
      {"inside the summary", cut(bytes.size() - 100), false},
      {"last byte missing", cut(bytes.size() - 1), false},
      {"unknown type", with_i32(50, 9), false},
      {"type of another block", with_i32(50, KUB_STUDY_FIBER_TRACKING), false},
      {"more than 128 listed ids", with_i32(50 + 4 + 60 + 16 + 4, 129), false},
  };
  const std::vector<int16_t> before = study_ids();
  const int16_t current = app->current_study_id;
  const auto src_bytes = study_bytes(src);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("bad.study");
    kub_test::write_bytes(path, c.bytes);
    user.boxes.clear();
    EXPECT_EQ(read_study_object_file(path.c_str()), -1);
    EXPECT_EQ(study_ids(), before);
    EXPECT_EQ(app->current_study_id, current);
    EXPECT_EQ(user.saw_box("Warning", KUB_STUDY_FILE_REFUSED), c.header_box);
  }
  EXPECT_EQ(study_bytes(src), src_bytes);
  EXPECT_NE(first, nullptr);
}

} // namespace
