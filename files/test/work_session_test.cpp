// Work session file: save then open reproduces the data and every object with its id; refused files
// change nothing.

#include "files/work_session.h"
#include "testing/files_test_util.h"

#include "base/atomic_file.h"
#include "base/byte_order.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kub_test::dti_bytes;
using kub_test::items_of;
using kub_test::roi_bytes;
using kub_test::study_bytes;
using kub_test::volume_bytes;

// The id is kept beside the bytes because the serialized form leaves it out: two objects with
// different ids can have equal bytes.
struct SavedObject {
  int16_t id;
  std::vector<uint8_t> bytes; // serialized as expected after loading
};

// Everything a refused open must leave alone.
struct Snapshot {
  std::vector<uint8_t> volume;
  std::vector<uint8_t> dti;
  std::vector<SavedObject> rois, studies;
  int16_t current_roi, current_study;
  std::string memo;
  bool operator==(const Snapshot&) const = default;
};
// The vector comparisons in the tests and the defaulted comparison of Snapshot both rest on this.
// Vectors compare in order, so a changed list order counts as a difference.
bool operator==(const SavedObject& a, const SavedObject& b) { return a.id == b.id && a.bytes == b.bytes; }

std::vector<SavedObject> saved_rois() {
  std::vector<SavedObject> out;
  for (auto* r : items_of<ROI_OBJECT>(app->roi_list))
    out.push_back({r->id, roi_bytes(r)});
  return out;
}

// Studies as they read back: a "done" study comes back restored.
std::vector<SavedObject> saved_studies(bool as_restored) {
  std::vector<SavedObject> out;
  for (auto* s : items_of<STUDY_OBJECT>(app->study_list)) {
    // The status is changed only while the bytes are taken and put back afterwards, so asking for
    // the expected state leaves the live study as it was.
    const int32_t status = s->status;
    if (as_restored && status == KUB_STUDY_DONE)
      s->status = KUB_STUDY_RESTORED;
    out.push_back({s->id, study_bytes(s)});
    s->status = status;
  }
  return out;
}

// Studies are taken with their real status, since a refused open may change nothing. memo_text is
// read as a C string, so it must hold a NUL when this is called.
Snapshot snapshot() {
  return Snapshot{volume_bytes(app->volume),
                  dti_bytes(app->dti_data),
                  saved_rois(),
                  saved_studies(false),
                  app->current_roi_id,
                  app->current_study_id,
                  app->memo_text};
}

class WorkSession : public kub_test::AppTest {
protected:
  // Studies 0, 2, 3 and ROIs 0, 2, 3 (object 1 of each deleted), studies listing ROIs by id.
  void build_objects() {
    for (int t : {KUB_ROI_SPHERICAL, KUB_ROI_FREEHAND, KUB_ROI_VOXELGROUP, KUB_ROI_SPHERICAL})
      kub_test::decorate_roi(add_new_roi_object(t), static_cast<int>(app->roi_list->count));
    // Leaves a gap in the ids: 0, 2, 3. A reader that numbered the objects afresh would give 0, 1,
    // 2, and the study that lists ROIs 2 and 3 would then point to the wrong ones.
    ASSERT_EQ(remove_roi_object_by_id(1), 0);
    select_roi_object(items_of<ROI_OBJECT>(app->roi_list).front());
    kub_test::decorate_study(add_new_study_object(KUB_STUDY_FIBER_TRACKING), 1, {2, 3});
    kub_test::decorate_study(add_new_study_object(KUB_STUDY_DIFFUSION_PROFILE), 2, {});
    kub_test::decorate_study(add_new_study_object(KUB_STUDY_VOXEL_STATISTICS), 3, {});
    kub_test::decorate_study(add_new_study_object(KUB_STUDY_FIBER_MODELING), 5, {0});
    ASSERT_EQ(remove_study_object_by_id(1), 0);
    select_study_object(items_of<STUDY_OBJECT>(app->study_list).front());
    std::snprintf(app->memo_text, sizeof app->memo_text, "%s", "session memo\nsecond line");
    app->dti_data->voxel_size = 1.25f;
  }
  // Another state to open the session into.
  void scramble() {
    clean_up_objects();
    create_default_objects();
    KUB_SwapRawVolumeData(app->volume, kub::RawVolumePtr{kub_test::make_dwi_volume(2, 2, 2, 9, 5)}.get());
    create_dti_data(app->volume, &app->dti_data);
    std::snprintf(app->memo_text, sizeof app->memo_text, "%s", "other memo");
  }
  // 51 bytes of header, two int32 sizes (memo and DTI data), 8 bytes ahead of each object table,
  // the memo and the DTI data. Each object adds an 8-byte table entry and its own bytes. Without
  // objects that is 5195 bytes plus the DTI data. It measures the live state, so it must be called
  // before scramble().
  size_t expected_size() const {
    size_t n = 51 + 4 + 4 + 8 + 8 + 5120 + KUBdti_GetSerializedSizeOfDiffusionTensorImageData(app->dti_data);
    for (auto* s : items_of<STUDY_OBJECT>(app->study_list))
      n += 8 + get_serialized_size_of_study_object(s);
    for (auto* r : items_of<ROI_OBJECT>(app->roi_list))
      n += 8 + get_serialized_size_of_roi_object(r);
    return n;
  }
};

TEST_F(WorkSession, SaveThenOpenKeepsIdsSettingsAndListedRois) {
  build_objects();
  const std::string path = dir.file("work.session");
  const size_t size = expected_size();
  const auto rois = saved_rois();
  const auto studies = saved_studies(true);
  const auto dti = dti_bytes(app->dti_data);
  const uint32_t dti_size = KUBdti_GetSerializedSizeOfDiffusionTensorImageData(app->dti_data);
  console.clear();
  ASSERT_EQ(write_work_session_file(path.c_str()), 0);
  EXPECT_TRUE(console.contains("info_string_size: 5120\ndti_serialized_size: " + std::to_string(dti_size) + "\n"))
      << console.text();
  EXPECT_EQ(kub_test::read_bytes(path).size(), size);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"work.session"});

  scramble();
  console.clear();
  user.beeps = 0;
  ASSERT_EQ(read_work_session_file(path.c_str()), 0);
  EXPECT_EQ(saved_rois(), rois);       // ids 0 2 3, labels, lock, visibility, geometry, masks
  EXPECT_EQ(saved_studies(false), studies); // ids 0 2 3, settings, listed ids 2 3 / 0, done -> ++++
  EXPECT_EQ(dti_bytes(app->dti_data), dti);
  EXPECT_EQ(app->dti_data->volume, app->volume);
  EXPECT_STREQ(app->memo_text, "session memo\nsecond line");
  EXPECT_EQ(app->current_roi_id, 3);   // the last of the file
  EXPECT_EQ(app->current_study_id, 3);
  EXPECT_EQ(app->page_mode, KUB_PAGE_STUDY_PERFORMER);
  EXPECT_TRUE(user.saw_box("Notice", "Objects loaded: 3 studies / 3 ROIs."));
  EXPECT_GE(user.beeps, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(app->roi_editor->view_sync[i], 0);
    EXPECT_EQ(app->study_performer->panels[KUB_STUDY_FIBER_TRACKING].view_sync[i], 0);
  }
  const std::string& out = console.text();
  for (const char* line : {"info_string_size: 5120\n", "Notice: just creating DTI data with NULL volume\n",
                           "0/3 ", "2/3 ", "3/3 ", "Clean-up old objects OK\n", "3 ROI objects\n", "3 study objects\n"})
    EXPECT_TRUE(console.contains(line)) << line << "\n" << out;
  // If the study line were missing, find() would give npos and this would still hold; the loop
  // above is what catches that case.
  EXPECT_LT(out.find("3 ROI objects\n"), out.find("3 study objects\n"));

  // New objects never take a loaded id.
  EXPECT_EQ(add_new_roi_object(KUB_ROI_SPHERICAL)->id, 4);
  EXPECT_EQ(add_new_study_object(KUB_STUDY_FIBER_TRACKING)->id, 4);
}

// A file that repeats an id (another tool, or an edit by hand): every object is loaded, the later ones
// with free ids, so none shadows another and ids stay unique.
TEST_F(WorkSession, RepeatedIdsAreMadeUniqueAndNothingIsLost) {
  build_objects();
  auto studies = items_of<STUDY_OBJECT>(app->study_list);
  auto rois = items_of<ROI_OBJECT>(app->roi_list);
  ASSERT_EQ(studies.size(), 3u);
  ASSERT_EQ(rois.size(), 3u);
  // The repeats are set in the live objects and the writer stores them as they are. On reading,
  // the first holder keeps its id and the later one gets a free id: the third study repeats 0 and
  // the third ROI repeats 3, and 1 is free in both lists.
  studies[2]->id = studies[0]->id; // ids 0 2 0
  rois[1]->id = rois[2]->id;       // ids 0 3 3
  std::vector<std::string> labels;
  // Copied as strings now, because scramble() deletes the objects these pointers refer to.
  for (auto* st : studies)
    labels.push_back(st->label);
  const std::string path = dir.file("repeats.session");
  ASSERT_EQ(write_work_session_file(path.c_str()), 0);
  scramble();
  console.clear();
  ASSERT_EQ(read_work_session_file(path.c_str()), 0);
  auto ids = [](auto items) {
    std::vector<int32_t> out;
    for (auto* item : items)
      out.push_back(item->id);
    return out;
  };
  EXPECT_EQ(ids(items_of<STUDY_OBJECT>(app->study_list)), (std::vector<int32_t>{0, 2, 1}));
  EXPECT_EQ(ids(items_of<ROI_OBJECT>(app->roi_list)), (std::vector<int32_t>{0, 3, 1}));
  std::vector<std::string> back;
  for (auto* st : items_of<STUDY_OBJECT>(app->study_list))
    back.push_back(st->label);
  EXPECT_EQ(back, labels);
  EXPECT_TRUE(console.contains("Notice: study 3 of the session repeats id 0; it gets id 1\n")) << console.text();
  EXPECT_TRUE(console.contains("Notice: ROI 3 of the session repeats id 3; it gets id 1\n")) << console.text();
  EXPECT_EQ(add_new_study_object(KUB_STUDY_FIBER_TRACKING)->id, 3);
}

// A FIFO given as a session is refused at once (the reader would otherwise wait for a writer for
// ever); the release thread only opens the other end if the reader blocked, so a regression fails.
TEST_F(WorkSession, AFifoIsRefusedAtOnce) {
  const std::string fifo = dir.file("pipe.session");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> done{false}, released{false};
  std::thread release([&] {
    for (int i = 0; i < 300 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    while (!done) {
      // O_NONBLOCK keeps this thread from hanging itself: without a reader the open fails at once,
      // so a valid descriptor means that a reader has the FIFO open. Closing it then gives the
      // blocked reader its end of file.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        released = true;
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  console.clear();
  // No fatal assertion may stand between the start of the thread and join(): it would return from
  // the test, and destroying a joinable std::thread ends the program. Setting done afterwards is
  // what lets the thread leave its loops.
  EXPECT_EQ(read_work_session_file(fifo.c_str()), -1);
  done = true;
  release.join();
  EXPECT_FALSE(released) << "the reader blocked on the FIFO";
  EXPECT_TRUE(console.contains(kub::Level::error, "Err: failed to fopen(" + fifo + ")\n")) << console.text();
}

// Both lists go past 256, the studies by just one. The two tables alone take 557 x 8 = 4456 bytes,
// and expected_size() would show a table cut short.
TEST_F(WorkSession, MoreThan256ObjectsAreWrittenAndReadInFull) {
  for (int i = 0; i < 300; ++i)
    add_new_roi_object(i % 3);
  for (int i = 0; i < 257; ++i)
    add_new_study_object(KUB_STUDY_VOXEL_STATISTICS);
  const auto rois = saved_rois();
  const auto studies = saved_studies(true);
  const std::string path = dir.file("big.session");
  const size_t size = expected_size();
  ASSERT_EQ(write_work_session_file(path.c_str()), 0);
  EXPECT_EQ(kub_test::read_bytes(path).size(), size);
  scramble();
  ASSERT_EQ(read_work_session_file(path.c_str()), 0);
  EXPECT_EQ(saved_rois(), rois);
  EXPECT_EQ(saved_studies(false), studies);
  EXPECT_TRUE(user.saw_box("Notice", "Objects loaded: 257 studies / 300 ROIs."));
}

// SetUp() adds no objects while scramble() calls create_default_objects(), so the zero counts show
// that the old lists are emptied even when the file brings nothing to replace them.
TEST_F(WorkSession, AnEmptySessionLeavesBothListsEmpty) {
  const auto dti = dti_bytes(app->dti_data);
  const std::string path = dir.file("empty.session");
  ASSERT_EQ(write_work_session_file(path.c_str()), 0);
  EXPECT_EQ(kub_test::read_bytes(path).size(), expected_size());
  scramble();
  ASSERT_EQ(read_work_session_file(path.c_str()), 0);
  EXPECT_TRUE(user.saw_box("Notice", "Objects loaded: 0 studies / 0 ROIs."));
  EXPECT_EQ(app->roi_list->count, 0);
  EXPECT_EQ(app->study_list->count, 0);
  EXPECT_EQ(dti_bytes(app->dti_data), dti);
}

TEST_F(WorkSession, TheMemoIsCutTo5119Characters) {
  // The memo field of the file has 5120 bytes and the last is needed for the NUL, so 5119
  // characters come back. The writer must go by the size of the array here, as a search for the
  // end would run past it.
  std::memset(app->memo_text, 'm', sizeof app->memo_text); // no NUL at all
  const std::string path = dir.file("memo.session");
  ASSERT_EQ(write_work_session_file(path.c_str()), 0);
  scramble();
  ASSERT_EQ(read_work_session_file(path.c_str()), 0);
  EXPECT_EQ(std::string(app->memo_text), std::string(5119, 'm'));
}

TEST_F(WorkSession, RefusedFilesChangeNothing) {
  build_objects();
  const std::string good = dir.file("good.session");
  ASSERT_EQ(write_work_session_file(good.c_str()), 0);
  const auto bytes = kub_test::read_bytes(good);
  // The state is changed after the good file was written, so that a session applied only in part
  // would differ from the snapshot.
  scramble();
  // Layout of this file: n_s at 59, study table at 67, n_r at 91, ROI table at 99, memo at 123.
  const size_t dti_at = 123 + 5120;
  // In a table entry the size is the second int32: 67 + 4 = 71 for the first study, 99 + 4 = 103
  // for the first ROI. Three entries take 24 bytes, which is why n_r is at 91. The offsets hold
  // only for the object counts of build_objects().
  auto with_i32 = [&](size_t at, int32_t v) {
    auto b = bytes;
    kub::put_le_i32(&b[at], v);
    return b;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  // A study count of 0x10000000 needs 2^31 bytes of table entries, one more than an int32 can
  // hold, so a bounds check in 32 bits would wrap. The channel count is the fourth int32 of the
  // DTI block, at dti_at + 12.
  std::vector<Case> cases = {
      {"header changed", with_i32(10, 0x41414141)},
      {"negative info size", with_i32(51, -1)},
      {"info size past the end", with_i32(51, 0x7FFFFFFF)},
      {"negative DTI size", with_i32(55, -8)},
      {"DTI size past the end", with_i32(55, 0x7FFFFFF0)},
      {"DTI size 4 short", with_i32(55, kub::get_le_i32(&bytes[55]) - 4)},
      {"negative study count", with_i32(59, -1)},
      {"study count past the end", with_i32(59, 0x10000000)},
      {"negative study size", with_i32(71, -5)},
      {"study size one too large", with_i32(71, kub::get_le_i32(&bytes[71]) + 1)},
      {"ROI count past the end", with_i32(91, 0x7FFFFFFF)},
      {"ROI size one too small", with_i32(103, kub::get_le_i32(&bytes[103]) - 1)},
      {"zero channels in the volume", with_i32(dti_at + 12, 0)},
  };
  {
    // The first ROI follows the DTI data; its first int32 is its type.
    const size_t first_roi = dti_at + static_cast<size_t>(kub::get_le_i32(&bytes[55]));
    cases.push_back({"first ROI of an unknown type", with_i32(first_roi, 9)});
    size_t first_study = first_roi;
    // The objects lie in the other order than their tables, ROIs before studies. Adding the three
    // ROI sizes at 103, 111 and 119 steps over them to the first study.
    for (int i = 0; i < 3; ++i)
      first_study += static_cast<size_t>(kub::get_le_i32(&bytes[103 + 8 * i]));
    cases.push_back({"first study of an unknown type", with_i32(first_study, 9)});
    // A known type, but the block behind it was written for fiber tracking, so checking the type
    // alone would let it through.
    cases.push_back({"first study of another type", with_i32(first_study, KUB_STUDY_VOXEL_STATISTICS)});
  }
  // Each length from 0 to 140 is tried, which takes in the header and both tables up to offset
  // 123. From there steps of 997 (1137, 2134 and so on) sample the long memo and the data behind
  // it.
  for (size_t n = 0; n < bytes.size(); n += n < 140 ? 1 : 997)
    cases.push_back({"cut at " + std::to_string(n), std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(n))});
  cases.push_back({"last byte missing", std::vector<uint8_t>(bytes.begin(), bytes.end() - 1)});

  const Snapshot before = snapshot();
  const std::string path = dir.file("bad.session");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kub_test::write_bytes(path, c.bytes);
    user.boxes.clear();
    console.clear();
    ASSERT_EQ(read_work_session_file(path.c_str()), -1);
    EXPECT_TRUE(snapshot() == before);
    EXPECT_TRUE(user.boxes.empty() || user.saw_box("Warning", "This is NOT a Ryx-II WORK file."));
    // A successful read prints this line, so its absence shows that the file was refused before
    // the old objects were removed.
    EXPECT_FALSE(console.contains("Clean-up old objects OK"));
  }
  console.clear();
  EXPECT_EQ(read_work_session_file(dir.file("missing").c_str()), -1);
  EXPECT_EQ(console.text(), "Err: failed to fopen(" + dir.file("missing") + ")\n");
  EXPECT_EQ(console.at(kub::Level::error), console.text());
  EXPECT_TRUE(snapshot() == before);
}

TEST_F(WorkSession, AFailedSaveKeepsThePreviousFile) {
  build_objects();
  const std::string path = dir.file("keep.session");
  kub_test::write_text(path, "previous");
  // Covers the first write, one further in, the last and the commit. The count belongs to this
  // session, so it must be checked again when build_objects() or the writer changes.
  for (int nth : {1, 9, 27, 28}) { // 27 writes; 28 is the flush of commit()
    SCOPED_TRACE(nth);
    kub::set_atomic_file_write_failure(nth);
    EXPECT_EQ(write_work_session_file(path.c_str()), -1);
    kub::set_atomic_file_write_failure(0);
    EXPECT_EQ(kub_test::read_bytes(path).size(), 8u);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"keep.session"});
  }
  console.clear();
  EXPECT_EQ(write_work_session_file(dir.file("no/such/dir").c_str()), -1);
  EXPECT_TRUE(console.contains("Err: failed to fopen(" + dir.file("no/such/dir") + ")\n"));
}

TEST_F(WorkSession, FileMenuCommands) {
  build_objects();
  user.files = {dir.file("menu.session")};
  save_work_data_command();
  scramble();
  user.files = {};
  user.beeps = 0;
  open_work_data_command(); // the dialog is cancelled: nothing happens
  ASSERT_EQ(user.questions.size(), 1u);
  EXPECT_EQ(user.questions[0].text, "Discard current session data?");
  EXPECT_EQ(user.beeps, 1);
  EXPECT_STREQ(app->memo_text, "other memo");

  user.answer = KUB_QUESTION_CANCEL;
  // Declining the question ends the command before the file dialog, so this path stays in the
  // queue and serves the next open. That is why offered_paths still has 2 entries below.
  user.files = {dir.file("menu.session")};
  open_work_data_command(); // declined
  EXPECT_STREQ(app->memo_text, "other memo");
  EXPECT_EQ(user.offered_paths.size(), 2u); // the save, the cancelled open

  user.answer = KUB_QUESTION_OK;
  open_work_data_command();
  EXPECT_EQ(user.offered_paths.back(), dir.file("menu.session")); // remembered
  EXPECT_EQ(user.status.back(), " Session data loaded.");
  // The command puts its own note on the source in the memo, in place of the saved text that
  // read_work_session_file() restores.
  EXPECT_STREQ(app->memo_text,
               ("Data Source: Ryx.II session file: \nFile name: " + dir.file("menu.session") + "\n").c_str());
  EXPECT_EQ(app->roi_list->count, 3);
}

} // namespace
