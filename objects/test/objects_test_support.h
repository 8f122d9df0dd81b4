#pragma once
// Shared fixture of the objects tests: a fresh application context with empty lists, a small
// in-memory volume, the console captured (its error lines also apart) and the ui callbacks recording
// refresh requests.

#include "objects/app_context.h"
#include "objects/panel_state.h"
#include "objects/roi_object.h"
#include "objects/study_object.h"
#include "base/console.h"
#include "volume/raw_volume.h"
#include "base/ui_hooks.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kub::objects::test {

// One signed 16-bit grey channel, every voxel `value`.
inline KubRawVolumeData *make_volume(int32_t x, int32_t y, int32_t z, int16_t value) {
  KubIntSize3D size{x, y, z};
  KubRawVolumeData *v = KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_SINT16, KUB_VOXEL_TYPE_GREY);
  if (v) {
    int16_t *p = kub_channel<int16_t>(v, 0);
    for (int64_t i = 0; i < KUB_GetNumberOfVoxels(v); ++i)
      p[i] = value;
  }
  return v;
}

class ObjectsTest : public ::testing::Test {
protected:
  void SetUp() override {
    reset_roi_object_counters();
    reset_study_object_counters();
    set_report_sink(&ObjectsTest::capture, this);
    KubUiCallbacks table{};
    table.user = this;
    table.refresh = [](void *user, KubRefresh what) { static_cast<ObjectsTest *>(user)->refreshes.push_back(what); };
    table.message_box = [](void *user, const char *title, const char *text, int, int) {
      static_cast<ObjectsTest *>(user)->messages.push_back(std::string(title) + ": " + text);
    };
    table.beep = [](void *user) { ++static_cast<ObjectsTest *>(user)->beeps; };
    kub_set_ui_callbacks(&table);
    app = new_app_context();
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(create_object_lists(), 1);
  }
  void TearDown() override {
    delete_app_context(app);
    EXPECT_EQ(app, nullptr);
    kub_set_ui_callbacks(nullptr);
    set_report_sink(nullptr, nullptr);
    reset_roi_object_counters();
    reset_study_object_counters();
  }
  // Installs a volume of the given size as the data source.
  void install_volume(int32_t x, int32_t y, int32_t z, int16_t value = 100) {
    KUB_DeleteRawVolumeData(app->volume);
    app->volume = make_volume(x, y, z, value);
    ASSERT_NE(app->volume, nullptr);
    compute_seed_spacings();
  }
  bool console_has(const char *text) const { return console.find(text) != std::string::npos; }
  static void capture(Level level, const char *text, void *user) {
    auto *self = static_cast<ObjectsTest *>(user);
    self->console += text;
    if (level == Level::error)
      self->errors += text;
  }

  std::string console;
  std::string errors; // the error-level part of console
  std::vector<KubRefresh> refreshes;
  std::vector<std::string> messages;
  int beeps = 0;
};

} // namespace kub::objects::test
