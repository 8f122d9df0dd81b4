#pragma once
// Shared fixtures of the files/ tests: a temporary directory removed on exit, a console capture and a
// scripted user (message boxes recorded, questions and file dialogs answered from a script).

#include "base/console.h"
#include "testing/temp_dir.h"
#include "testing/console_capture.h"
#include "base/ui_hooks.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace kub_test {

using kub_testing::read_bytes;
using kub_testing::write_bytes;
using kub_testing::write_text;

// A temporary folder named for the suite.
class TempDir : public kub_testing::TempDir {
public:
  TempDir() : kub_testing::TempDir("kub_files") {}
};

using kub_testing::ConsoleCapture;

// The user as a script: records boxes and status lines, answers questions, file and value dialogs.
class ScriptedUser {
public:
  struct Box {
    std::string title;
    std::string text;
    int width;
    int height;
  };

  ScriptedUser() {
    KubUiCallbacks t{};
    t.user = this;
    t.message_box = [](void* u, const char* title, const char* text, int w, int h) {
      static_cast<ScriptedUser*>(u)->boxes.push_back(Box{title, text, w, h});
    };
    t.question = [](void* u, const char* title, const char* text, int w, int h) -> int32_t {
      auto* s = static_cast<ScriptedUser*>(u);
      s->questions.push_back(Box{title, text, w, h});
      return s->answer;
    };
    t.file_selection = [](void* u, char* buffer, size_t capacity, const char* initial) -> int32_t {
      auto* s = static_cast<ScriptedUser*>(u);
      s->offered_paths.push_back(buffer);
      s->initial_names.push_back(initial ? initial : "");
      if (s->files.empty())
        return KUB_FILE_CANCEL;
      std::string f = s->files.front();
      s->files.pop_front();
      std::snprintf(buffer, capacity, "%s", f.c_str());
      return KUB_FILE_OK;
    };
    t.value_entry = [](void* u, const char* label, char* buffer, size_t capacity) -> int32_t {
      auto* s = static_cast<ScriptedUser*>(u);
      s->value_labels.push_back(label);
      s->value_prefills.push_back(buffer);
      if (s->values.empty())
        return KUB_VALUE_CANCEL;
      std::snprintf(buffer, capacity, "%s", s->values.front().c_str());
      s->values.pop_front();
      return KUB_VALUE_OK;
    };
    t.status_text = [](void* u, const char* text) { static_cast<ScriptedUser*>(u)->status.push_back(text); };
    t.beep = [](void* u) { ++static_cast<ScriptedUser*>(u)->beeps; };
    t.refresh = [](void* u, KubRefresh what) { static_cast<ScriptedUser*>(u)->refreshes.push_back(what); };
    kub_set_ui_callbacks(&t);
  }
  ~ScriptedUser() { kub_set_ui_callbacks(nullptr); }
  ScriptedUser(const ScriptedUser&) = delete;
  ScriptedUser& operator=(const ScriptedUser&) = delete;

  bool saw_box(const std::string& title, const std::string& text) const {
    for (const auto& b : boxes)
      if (b.title == title && b.text == text)
        return true;
    return false;
  }

  int32_t answer = KUB_QUESTION_OK;
  std::deque<std::string> files;  // answers of the file dialog, in order; empty: Cancel
  std::deque<std::string> values; // answers of the value dialog, in order; empty: Cancel
  std::vector<Box> boxes;
  std::vector<Box> questions;
  std::vector<std::string> offered_paths;
  std::vector<std::string> initial_names;
  std::vector<std::string> value_labels;
  std::vector<std::string> value_prefills;
  std::vector<std::string> status;
  std::vector<KubRefresh> refreshes;
  int beeps = 0;
};

} // namespace kub_test

// ---- an application context for the commands ----

#include "dti/dti_data.h"
#include "objects/app_context.h"
#include "objects/roi_object.h"
#include "objects/study_object.h"

namespace kub_test {

// c signed 16-bit grey channels of x·y·z voxels; the values depend on seed so volumes differ.
inline KubRawVolumeData* make_dwi_volume(int32_t x, int32_t y, int32_t z, int32_t c, int32_t seed) {
  KubIntSize4D size{x, y, z, c};
  std::vector<int32_t> units(static_cast<size_t>(c), KUB_VOXEL_UNIT_SINT16);
  std::vector<int32_t> types(static_cast<size_t>(c), KUB_VOXEL_TYPE_GREY);
  KubRawVolumeData* v = KUB_NewRawVolumeData(&size, units.data(), types.data());
  if (!v)
    return nullptr;
  const int64_t n = KUB_GetNumberOfVoxels(v);
  for (int32_t ch = 0; ch < c; ++ch)
    for (int64_t i = 0; i < n; ++i)
      kub_channel<int16_t>(v, ch)[i] = static_cast<int16_t>((seed * 131 + ch * 1000 + i * 7) % 30000);
  return v;
}

// Serialized bytes of a volume: equal bytes mean equal size, units, types and voxels.
inline std::vector<uint8_t> volume_bytes(const KubRawVolumeData* v) {
  std::vector<uint8_t> b(KUB_GetSerializedSizeOfRawVolumeData(v));
  if (!b.empty())
    KUB_SerializeRawVolumeData(v, b.data());
  return b;
}

inline std::vector<uint8_t> dti_bytes(const KubDtiData* d) {
  std::vector<uint8_t> b(KUBdti_GetSerializedSizeOfDiffusionTensorImageData(d));
  if (!b.empty())
    KUBdti_SerializeDiffusionTensorImageData(d, b.data());
  return b;
}

template <class T> std::vector<T*> items_of(const KubObjectList* list) {
  std::vector<T*> out;
  for (const KubObjectListNode* n = list ? list->head : nullptr; n; n = n->next)
    out.push_back(static_cast<T*>(n->data));
  return out;
}

// A fresh context with empty lists and an 8-channel 4 x 3 x 2 volume whose DTI data is the single-So
// default (ready), the console captured and a scripted user. Released after each test.
class AppTest : public ::testing::Test {
protected:
  void SetUp() override {
    reset_roi_object_counters();
    reset_study_object_counters();
    app = new_app_context();
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(create_object_lists(), 1);
    app->volume = make_dwi_volume(4, 3, 2, 8, 1);
    ASSERT_NE(app->volume, nullptr);
    ASSERT_EQ(create_dti_data(app->volume, &app->dti_data), 1);
    ASSERT_EQ(app->dti_data->ready, 1);
    app->dti_data->voxel_size = 1.5f;
    compute_seed_spacings();
    std::snprintf(app->memo_text, sizeof app->memo_text, "%s", "old memo");
    console.clear();
  }
  void TearDown() override {
    delete_app_context(app);
    reset_roi_object_counters();
    reset_study_object_counters();
  }

  ConsoleCapture console;
  ScriptedUser user;
  TempDir dir;
};

} // namespace kub_test

namespace kub_test {

// Recognisable contents for a ROI: label, lock, visibility, colour, geometry, growing settings and,
// for a voxelgroup, a mask.
inline void decorate_roi(ROI_OBJECT* r, int seed) {
  std::snprintf(r->label, sizeof r->label, "roi %d", seed);
  r->lock = seed % 2;
  r->visible = (seed + 1) % 2;
  r->color[0] = static_cast<uint16_t>(1000 * seed + 1);
  r->color[1] = 2;
  r->color[2] = 65535;
  SliceViewState* g = r->geometry;
  g->view_type = KUB_VIEW_CORONAL;
  g->center = KubVector3D{static_cast<float>(seed), 2.0f, 1.0f};
  g->radius = 1.5f + static_cast<float>(seed);
  g->draw_mode = KUB_DRAW_FREEHAND;
  g->num_points = 4;
  const int16_t lo = static_cast<int16_t>(10 + seed), hi = 60;
  g->points[0] = {lo, lo};
  g->points[1] = {hi, lo};
  g->points[2] = {hi, hi};
  g->points[3] = {lo, hi};
  r->growing.max_steps = 20 + seed;
  r->growing.signal_min = static_cast<float>(seed);
  if (r->type == KUB_ROI_VOXELGROUP) {
    KubIntVector3D o{1, 0, 0};
    KubIntSize3D s{2, 2, 2};
    KubIntSize3D vs{4, 3, 2};
    delete_voxel_mask(r->voxel_mask);
    r->voxel_mask = new_voxel_mask(&o, &s, &vs, KUB_VOXEL_MASK_BITS);
    set_voxel_mask_member(r->voxel_mask, 0, 0, 0, true);
    set_voxel_mask_member(r->voxel_mask, 1, 1, 1, true);
  }
  // The editor holds the current ROI's working state and writes it back before the next change.
  if (app && app->current_roi_id == r->id)
    load_roi_object_into_editor(r);
}

// Recognisable settings for a study; a fiber tracking or modeling study lists `listed` in its target.
inline void decorate_study(STUDY_OBJECT* s, int seed, const std::vector<int16_t>& listed) {
  std::snprintf(s->label, sizeof s->label, "study %d", seed);
  std::snprintf(s->summary_string, sizeof s->summary_string, "summary of %d\nline 2", seed);
  s->status = seed % 2 ? KUB_STUDY_DONE : KUB_STUDY_NOT_ANALYZED;
  s->visible = seed % 3 ? 1 : 0;
  RoiSelection* sel[3] = {};
  const int32_t n = get_study_selections(s, sel);
  for (int32_t i = 0; i < n; ++i)
    if (sel[i] && sel[i]->geometry)
      sel[i]->geometry->radius = 2.0f + static_cast<float>(seed + i);
  switch (s->type) {
  case KUB_STUDY_FIBER_TRACKING:
  case KUB_STUDY_FIBER_MODELING: {
    FiberTrackingSettings* ft = s->type == KUB_STUDY_FIBER_TRACKING ? &s->ft : nullptr;
    FiberModelingSettings* fm = s->type == KUB_STUDY_FIBER_MODELING ? &s->fm : nullptr;
    RoiSelection& target = ft ? ft->target : fm->target;
    (ft ? ft->seed_density : fm->seed_density) = KUB_SEED_DENSITY_HIGH;
    (ft ? ft->display.coloring : fm->display.coloring) = KUB_COLORING_DIRECTIONAL;
    if (ft)
      ft->ft_context.pitch = 0.25f + static_cast<float>(seed);
    target.selection_mode = listed.empty() ? KUB_SELECTION_NOT_USED : KUB_SELECTION_LISTED;
    target.num_ids = static_cast<int32_t>(listed.size());
    for (size_t i = 0; i < listed.size(); ++i)
      target.ids[i] = listed[i];
    break;
  }
  case KUB_STUDY_DIFFUSION_PROFILE:
    s->dp.symbol = KUB_SYMBOL_STAR;
    s->dp.anisotropy_emphasis = 1;
    break;
  case KUB_STUDY_VOXEL_STATISTICS:
    s->vs.coloring = KUB_COLORING_ANISOTROPY;
    s->vs.uniform_color[2] = 0.75f;
    break;
  }
  // The panel holds the current study's regions and writes them back before the next change.
  if (app && app->current_study_id == s->id)
    load_study_object_into_panel(s);
}

inline std::vector<uint8_t> roi_bytes(const ROI_OBJECT* r) {
  std::vector<uint8_t> b(get_serialized_size_of_roi_object(r));
  serialize_roi_object(r, b.data());
  return b;
}

inline std::vector<uint8_t> study_bytes(const STUDY_OBJECT* s) {
  std::vector<uint8_t> b(get_serialized_size_of_study_object(s));
  serialize_study_object(s, b.data());
  return b;
}

} // namespace kub_test
