// Nothing lost: every file the program writes is saved again with the disk failing at its 1st, 2nd,
// ... write, until the save completes. Each interrupted save must leave the previous file exactly
// as it was and no temporary file beside it; the completed save must be the new content. A session
// saved, reopened into a fresh context and saved again gives the same bytes.

#include "base/atomic_file.h"
#include "formats/dti_file.h"
#include "formats/mpg_file.h"
#include "files/object_files.h"
#include "formats/raw_volume_file.h"
#include "files/work_session.h"
#include "objects/app_context.h"
#include "objects/roi_object.h"
#include "objects/study_object.h"
#include "objects/voxel_mask.h"
#include "base/console.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The iteration order of a directory is unspecified, so the names are sorted; two listings of the
// same files then compare equal with ==.
std::vector<std::string> names_in(const fs::path& d) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(d))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A file that cannot be opened yields an empty vector rather than an error, so a caller that needs
// the file to exist has to check for emptiness itself.
std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Voxels hold seed * 1000 + ch * 30 + i. The step of 30 exceeds the 24 voxels (4 * 3 * 2) of a
// channel, so no value repeats within a volume: seed 1, channel 2, voxel 5 gives 1065. A larger
// size needs a larger step and a new loop bound, within the int16 range.
kub::RawVolumePtr dwi_volume(int32_t c, int32_t seed) {
  KubIntSize4D size{4, 3, 2, c};
  std::vector<int32_t> units(static_cast<size_t>(c), KUB_VOXEL_UNIT_SINT16), types(static_cast<size_t>(c), 0);
  kub::RawVolumePtr v{KUB_NewRawVolumeData(&size, units.data(), types.data())};
  for (int32_t ch = 0; ch < c; ++ch)
    for (int i = 0; i < 24; ++i)
      kub_channel<int16_t>(v.get(), ch)[i] = static_cast<int16_t>(seed * 1000 + ch * 30 + i);
  return v;
}

class Saves : public ::testing::Test {
protected:
  void SetUp() override {
    kub::set_console_sink([](const char*, void*) {}, nullptr);
    static std::atomic<int> serial{0};
    // The process id separates test processes running at once, the serial number the tests within
    // one process.
    dir = fs::temp_directory_path() / ("kub_rel_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
    fs::create_directories(dir);
    fresh_app(1);
  }
  void TearDown() override {
    // Disarms the write failure first, so that a test which ended early cannot pass it on to the
    // next one.
    kub::set_atomic_file_write_failure(0);
    delete_app_context(app);
    reset_roi_object_counters();
    reset_study_object_counters();
    kub::set_console_sink(nullptr, nullptr);
    std::error_code ec;
    // The error_code overload does not throw, so a failed cleanup does not fail the test.
    fs::remove_all(dir, ec);
  }
  // A context with lists and an 8-channel volume whose DTI data is the single-So default.
  void fresh_app(int32_t seed) {
    if (app)
      delete_app_context(app);
    reset_roi_object_counters();
    reset_study_object_counters();
    app = new_app_context();
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(create_object_lists(), 1);
    // release() hands over the raw pointer; otherwise the temporary RawVolumePtr would free the
    // volume at the end of this statement. The DTI data below is built from app->volume, so this
    // has to come first.
    app->volume = dwi_volume(8, seed).release();
    ASSERT_EQ(create_dti_data(app->volume, &app->dti_data), 1);
    app->dti_data->voxel_size = 1.5f;
    compute_seed_spacings();
    std::snprintf(app->memo_text, sizeof app->memo_text, "memo %d", seed);
  }
  // Objects whose serialized forms differ with seed: a ROI of each kind, a study of each kind.
  void add_objects(int seed) {
    for (int32_t t : {KUB_ROI_SPHERICAL, KUB_ROI_FREEHAND, KUB_ROI_VOXELGROUP}) {
      ROI_OBJECT* r = add_new_roi_object(t);
      ASSERT_NE(r, nullptr);
      std::snprintf(r->label, sizeof r->label, "roi %d/%d", seed, t);
      r->geometry->radius = 1.0f + static_cast<float>(seed);
      if (t == KUB_ROI_VOXELGROUP) {
        KubIntVector3D o{1, 0, 0};
        KubIntSize3D s{2, 2, 2}, vs{4, 3, 2};
        delete_voxel_mask(r->voxel_mask);
        // vs repeats the 4 x 3 x 2 size of dwi_volume and must change with it. The member set
        // below depends on the seed's parity: seed 1 sets (1, 1, 1), seed 2 sets (0, 1, 1).
        r->voxel_mask = new_voxel_mask(&o, &s, &vs, KUB_VOXEL_MASK_BITS);
        set_voxel_mask_member(r->voxel_mask, seed % 2, 1, 1, true);
      }
      load_roi_object_into_editor(r);
    }
    // Relies on the study kinds being consecutive values from FIBER_TRACKING to FIBER_MODELING.
    for (int32_t t = KUB_STUDY_FIBER_TRACKING; t <= KUB_STUDY_FIBER_MODELING; ++t) {
      STUDY_OBJECT* s = add_new_study_object(t);
      ASSERT_NE(s, nullptr);
      std::snprintf(s->label, sizeof s->label, "study %d/%d", seed, t);
      std::snprintf(s->summary_string, sizeof s->summary_string, "summary %d", seed);
    }
  }

  // Saves with save() in state A, switches to state B with change(), then saves again failing at
  // every write in turn. Returns the number of writes of the complete save.
  int interrupted_saves(const char* name,
                        const std::function<int32_t(const char*)>& save,
                        const std::function<void()>& change) {
    const fs::path target = dir / name;
    EXPECT_EQ(save(target.c_str()), 0);
    const std::vector<uint8_t> previous = read_bytes(target);
    EXPECT_FALSE(previous.empty());
    change();
    // State B is saved under another name to learn its expected bytes while the target still holds
    // state A.
    const fs::path reference = dir / (std::string("reference_") + name);
    EXPECT_EQ(save(reference.c_str()), 0);
    const std::vector<uint8_t> next = read_bytes(reference);
    fs::remove(reference);
    // Listed only after the reference is removed, so any name that appears later was left by an
    // interrupted save.
    const std::vector<std::string> files = names_in(dir);
    EXPECT_NE(next, previous) << "state B must save differently from state A";

    // A save of three writes fails for nth 1, 2 and 3; at 4 the failure is never reached, the save
    // returns 0 and the function returns 3.
    int nth = 1;
    for (;; ++nth) {
      kub::set_atomic_file_write_failure(nth);
      const int32_t r = save(target.c_str());
      // Disarmed at once, because in the completing round the failure was not reached and would
      // still be pending.
      kub::set_atomic_file_write_failure(0);
      if (r == 0)
        break;
      EXPECT_EQ(read_bytes(target), previous) << name << ": save failing at write " << nth;
      EXPECT_EQ(names_in(dir), files) << name << ": temporary left at write " << nth;
      // Bounds the loop in case save() keeps failing whatever nth is.
      if (nth > 100000) {
        ADD_FAILURE() << name << ": the save never completes";
        break;
      }
    }
    EXPECT_EQ(read_bytes(target), next) << name;
    // If nth is still 1, the first armed save succeeded and the loop checked no interrupted save
    // at all.
    EXPECT_GT(nth, 1) << name << ": the switch never made a save fail";
    return nth - 1;
  }

  // Holds only this test's files, which is what lets names_in() reveal a stray temporary.
  fs::path dir;
};

TEST_F(Saves, RawVolumeFileSurvivesEveryFailedWrite) {
  kub::RawVolumePtr v = dwi_volume(3, 1);
  // Both lambdas capture v by reference, so the change from 1065 to -7 in channel 2 reaches the
  // next save.
  interrupted_saves(
      "exported.raw",
      [&](const char* p) { return write_raw_volume_file(v.get(), p); },
      [&] { kub_channel<int16_t>(v.get(), 2)[5] = -7; });
}

TEST_F(Saves, DtiFileSurvivesEveryFailedWrite) {
  interrupted_saves(
      "data.dti",
      [](const char* p) { return write_dti_file(app->dti_data, p); },
      [] { app->dti_data->voxel_size = 2.25f; });
}

TEST_F(Saves, MpgFileSurvivesEveryFailedWrite) {
  interrupted_saves(
      "mpg.txt",
      [](const char* p) { return write_mpg_file(app->dti_data, p); },
      [] { app->dti_data->b_values[3] = 800.0f; });
}

TEST_F(Saves, ObjectFilesSurviveEveryFailedWrite) {
  add_objects(1);
  interrupted_saves(
      "roi.obj",
      [](const char* p) { return write_roi_object_file(p); },
      [] {
        ROI_OBJECT* r = get_current_roi_object();
        std::snprintf(r->label, sizeof r->label, "%s", "renamed");
        load_roi_object_into_editor(r);
      });
  // roi.obj is still in dir here; it belongs to the listing taken before the failing saves, so it
  // does not count as a leftover.
  interrupted_saves(
      "study.obj",
      [](const char* p) { return write_study_object_file(p); },
      [] { std::snprintf(get_current_study_object()->label, 256, "%s", "renamed"); });
}

TEST_F(Saves, WorkSessionSurvivesEveryFailedWrite) {
  add_objects(1);
  interrupted_saves(
      "session.work",
      [](const char* p) { return write_work_session_file(p); },
      [] { std::snprintf(app->memo_text, sizeof app->memo_text, "%s", "later memo"); });
}

TEST_F(Saves, SessionReopenedEqualsTheOneSaved) {
  add_objects(2);
  const fs::path first = dir / "first.work", second = dir / "second.work";
  ASSERT_EQ(write_work_session_file(first.c_str()), 0);
  // The counts are copied now because fresh_app() deletes this context and its lists.
  const int32_t rois = app->roi_list->count, studies = app->study_list->count;
  // Seed 9 gives other voxels and the text "memo 9" instead of "memo 1", so a memo that reading
  // failed to restore would make the second file differ.
  fresh_app(9); // another volume, no objects
  ASSERT_EQ(read_work_session_file(first.c_str()), 0);
  EXPECT_EQ(app->roi_list->count, rois);
  EXPECT_EQ(app->study_list->count, studies);
  ASSERT_EQ(write_work_session_file(second.c_str()), 0);
  EXPECT_EQ(read_bytes(first), read_bytes(second));
}

} // namespace
