#pragma once
// Shared fixtures of the files/ tests: a temporary directory removed on exit, a console capture and a
// scripted user (message boxes recorded, questions and file dialogs answered from a script).

#include "volume/console.h"
#include "volume/ui_hooks.h"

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

class TempDir {
public:
  TempDir() {
    static std::atomic<int> serial{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() /
            ("kub_files_" + std::to_string(::getpid()) + "_" + std::to_string(stamp) + "_" + std::to_string(serial++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Names in the directory (no temporaries should be left behind by a writer).
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_))
      out.push_back(e.path().filename().string());
    return out;
  }

private:
  std::filesystem::path path_;
};

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Collects everything printed on the console while alive.
class ConsoleCapture {
public:
  ConsoleCapture() { kub::set_console_sink(&ConsoleCapture::sink, this); }
  ~ConsoleCapture() { kub::set_console_sink(nullptr, nullptr); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  const std::string& text() const { return text_; }
  bool contains(const std::string& s) const { return text_.find(s) != std::string::npos; }
  void clear() { text_.clear(); }

private:
  static void sink(const char* text, void* user) { static_cast<ConsoleCapture*>(user)->text_ += text; }
  std::string text_;
};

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
