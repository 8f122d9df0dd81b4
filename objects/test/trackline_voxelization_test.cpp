// Track-line voxelization: segment samples, grey splats with 16-bit wrap, saturating colour bytes,
// the box VOI background, the voxelgroup ROI and the command checks.

#include "dti/dti_data.h"
#include "link/ipc.h"
#include "link/object_group.h"
#include "objects/test/objects_test_support.h"
#include "objects/trackline_voxelization.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kub::objects::test::ObjectsTest;

// Turns track lines of known position and colour into binary, grey and colour volumes and compares
// single voxels with values worked out by hand. The fixture installs a 32 x 32 x 16 volume of
// zeros, tensor data marked as ready and callbacks that record messages. Tests add studies holding
// lines, then call a volume builder directly or run a whole command that makes an ROI or appends a
// channel. Each segment is sampled five times, which is where the factor 5 in the expected sums
// comes from. Points are copied bytewise into the line objects, so this struct must remain three
// packed floats.
struct Pt {
  float x, y, z;
};

class VoxelizationTest : public ObjectsTest {
protected:
  // The base set-up runs first because this one replaces its volume and callbacks. The tensor data
  // is built from app->volume and so has to follow the install.
  void SetUp() override {
    ObjectsTest::SetUp();
    install_volume(32, 32, 16, 0);
    app->dti_data = KUBdti_NewDiffusionTensorImageData(app->volume, 1);
    ASSERT_NE(app->dti_data, nullptr);
    // The commands refuse to run while this is 0, which a later test relies on.
    app->dti_data->ready = 1;
    table = KubUiCallbacks{};
    // The callbacks are plain functions without captures, so the fixture reaches them through this
    // pointer. The table is a member, which keeps its address valid for the whole test.
    table.user = this;
    table.status_text = [](void* user, const char* t) { static_cast<VoxelizationTest*>(user)->status = t; };
    table.message_box = [](void* user, const char*, const char* text, int, int) {
      static_cast<VoxelizationTest*>(user)->messages.push_back(text);
    };
    table.refresh = [](void* user, KubRefresh what) {
      static_cast<VoxelizationTest*>(user)->refreshes.push_back(what);
    };
    kub_set_ui_callbacks(&table);
  }
  // A visible tracking study whose group holds the given lines (polylines, or tubes without colours).
  STUDY_OBJECT* add_study(const std::vector<std::vector<Pt>>& lines,
                          const float rgba[4],
                          int32_t type = KUB_OBJECT_POLYLINE,
                          int32_t study_type = KUB_STUDY_FIBER_TRACKING) {
    STUDY_OBJECT* s = add_new_study_object(study_type);
    EXPECT_NE(s, nullptr);
    s->visible = 1;
    // The group is created with room for one object per line, matching the loop that fills it.
    s->object_group = KUB_NewObjectGroup(static_cast<int32_t>(lines.size()));
    for (const auto& l : lines) {
      const auto n = static_cast<int32_t>(l.size());
      if (type == KUB_OBJECT_POLYLINE) {
        KubPolylineObject* p = KUB_NewPolylineObject(n);
        // Colours are added before the loop writes them, four floats per point beside three for
        // the position.
        KUB_AddColorsToPolylineObject(p);
        for (int32_t k = 0; k < n; ++k) {
          std::memcpy(&p->points[3 * k], &l[static_cast<size_t>(k)], sizeof(Pt));
          std::memcpy(&p->point_colors[4 * k], rgba, 4 * sizeof(float));
        }
        KUB_AddObjectToGroup(s->object_group, KUB_OBJECT_POLYLINE, p, nullptr);
      } else {
        KubTubeObject* t = KUB_NewTubeObject(n);
        KUB_AddColorsToTubeObject(t);
        for (int32_t k = 0; k < n; ++k) {
          std::memcpy(&t->points[3 * k], &l[static_cast<size_t>(k)], sizeof(Pt));
          std::memcpy(&t->point_colors[4 * k], rgba, 4 * sizeof(float));
        }
        KUB_AddObjectToGroup(s->object_group, KUB_OBJECT_TUBE, t, nullptr);
      }
    }
    return s;
  }
  KubIntSize3D size() const { return {32, 32, 16}; }
  // x runs fastest and z slowest: at(10, 10, 10) is (10 * 32 + 10) * 32 + 10 = 10570. This holds
  // only for planes of 32 x 32, so the test with a wider volume works out its own index.
  static int64_t at(int32_t x, int32_t y, int32_t z) { return (int64_t{z} * 32 + y) * 32 + x; }
  void set_box(int32_t ox, int32_t oy, int32_t oz, int32_t sx, int32_t sy, int32_t sz) {
    *app->broadcast_info->box_voi.origin = {ox, oy, oz};
    *app->broadcast_info->box_voi.size = {sx, sy, sz};
  }

  KubUiCallbacks table{};
  std::string status;
};

const float k_opaque[4] = {1.0f, 0.0f, 0.5f, 1.0f};

// The samples lie at the two ends, the middle and the two third points. Their x values 10.5,
// 10.83, 11, 11.17 and 11.5 are cut to 10 or 11, so exactly two voxels are set.
TEST_F(VoxelizationTest, BinarySamplesOfOneSegmentSetTwoVoxels) {
  add_study({{{10.5f, 10.5f, 10.5f}, {11.5f, 10.5f, 10.5f}}}, k_opaque);
  const KubIntSize3D n = size();
  kub::RawVolumePtr v(make_voxelized_binary_volume(&n));
  ASSERT_NE(v, nullptr);
  const auto* p = static_cast<const uint8_t*>(v->data[0]);
  std::vector<int64_t> set;
  for (int64_t i = 0; i < KUB_GetNumberOfVoxels(v.get()); ++i)
    if (p[i])
      set.push_back(i);
  EXPECT_EQ(set, (std::vector<int64_t>{at(10, 10, 10), at(11, 10, 10)}));
  EXPECT_TRUE(console_has("1 lines\n"));
}

// A line counts only if its study is visible and its own flag in the group is on; polylines and
// tubes both qualify. The rejected lines lie at x = 20 and 25, away from the accepted one, so any
// that slipped through would raise the count above 1.
TEST_F(VoxelizationTest, SourcesAreVisibleTrackingAndModelingLines) {
  const std::vector<std::vector<Pt>> line = {{{3.5f, 3.5f, 3.5f}, {3.5f, 3.5f, 3.5f}}};
  add_study(line, k_opaque, KUB_OBJECT_TUBE, KUB_STUDY_FIBER_MODELING);
  STUDY_OBJECT* hidden = add_study({{{20.5f, 3.5f, 3.5f}, {20.5f, 3.5f, 3.5f}}}, k_opaque);
  hidden->visible = 0;
  STUDY_OBJECT* flagged = add_study({{{25.5f, 3.5f, 3.5f}, {25.5f, 3.5f, 3.5f}}}, k_opaque);
  flagged->object_group->object_flags[0] = 0;
  STUDY_OBJECT* profile = add_new_study_object(KUB_STUDY_DIFFUSION_PROFILE);
  profile->object_group = KUB_NewObjectGroup(1);
  const KubIntSize3D n = size();
  kub::RawVolumePtr v(make_voxelized_binary_volume(&n));
  const auto* p = static_cast<const uint8_t*>(v->data[0]);
  int64_t ones = 0;
  for (int64_t i = 0; i < KUB_GetNumberOfVoxels(v.get()); ++i)
    ones += p[i];
  EXPECT_EQ(ones, 1);
  EXPECT_EQ(p[at(3, 3, 3)], 1);
}

TEST_F(VoxelizationTest, GreySplatsAreTrilinearAndWrapAt16Bits) {
  // s = 32 / 128 = 0.25; alpha 1: each sample adds trunc(16 * 0.25 * w) = 4 w.
  {
    SCOPED_TRACE("splat on a voxel point");
    // Start and end coincide, so all five samples hit the same voxel with full weight: 5 * 4 = 20.
    // Neighbours have weight 0 and stay empty.
    add_study({{{10.0f, 10.0f, 10.0f}, {10.0f, 10.0f, 10.0f}}}, k_opaque);
    const KubIntSize3D n = size();
    kub::RawVolumePtr v(make_voxelized_grey_volume(&n));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->voxel_unit[0], KUB_VOXEL_UNIT_SINT16);
    const auto* p = static_cast<const int16_t*>(v->data[0]);
    EXPECT_EQ(p[at(10, 10, 10)], 5 * 4);
    EXPECT_EQ(p[at(11, 10, 10)], 0);
    EXPECT_EQ(p[at(10, 11, 11)], 0);
    // Each block removes its studies, since lines left behind would add to the sums of the next
    // one.
    clean_up_objects();
  }
  {
    SCOPED_TRACE("half way between two voxels, alpha 0.5");
    const float half[4] = {1, 1, 1, 0.5f};
    add_study({{{4.5f, 6.0f, 7.0f}, {4.5f, 6.0f, 7.0f}}}, half);
    const KubIntSize3D n = size();
    kub::RawVolumePtr v(make_voxelized_grey_volume(&n));
    const auto* p = static_cast<const int16_t*>(v->data[0]);
    // 16 * 0.125 * 0.5 = 1 per sample and corner, five samples.
    EXPECT_EQ(p[at(4, 6, 7)], 5);
    EXPECT_EQ(p[at(5, 6, 7)], 5);
    EXPECT_EQ(p[at(4, 7, 7)], 0);
    clean_up_objects();
  }
  {
    SCOPED_TRACE("a thousand segments accumulate");
    // 1001 points make 1000 segments, and 1000 * 20 = 20000 still fits into 16 bits.
    std::vector<Pt> many(1001, Pt{10.0f, 10.0f, 10.0f});
    add_study({many}, k_opaque);
    const KubIntSize3D n = size();
    kub::RawVolumePtr v(make_voxelized_grey_volume(&n));
    const auto* p = static_cast<const uint16_t*>(v->data[0]);
    EXPECT_EQ(p[at(10, 10, 10)], 20000);
  }
}

// A width of 128 raises the scale from 0.25 to 1, so the same number of segments passes the 16-bit
// range. The sum wraps instead of stopping at the maximum: 80000 - 65536 = 14464.
TEST_F(VoxelizationTest, GreyWrapsBeyond65535) {
  KUB_DeleteRawVolumeData(app->volume);
  app->volume = kub::objects::test::make_volume(128, 4, 4, 0);
  // s = 1: each sample adds 16; 1000 segments of 5 samples reach 80000.
  std::vector<Pt> many(1001, Pt{2.0f, 2.0f, 2.0f});
  add_study({many}, k_opaque);
  const KubIntSize3D n{128, 4, 4};
  kub::RawVolumePtr v(make_voxelized_grey_volume(&n));
  const auto* p = static_cast<const uint16_t*>(v->data[0]);
  EXPECT_EQ(p[(2 * 4 + 2) * 128 + 2], 80000 % 65536);
}

// Colour bytes stop at 255, unlike the grey values. The long line has 300 segments and 1500
// samples, giving 3000 for red and 1500 for alpha, both held at 255. The short line has five
// samples and stays below the limit with 10 and 5.
TEST_F(VoxelizationTest, ColorBytesSaturateWithoutCarry) {
  std::vector<Pt> many(301, Pt{10.0f, 10.0f, 10.0f});
  const float rgba[4] = {1.0f, 0.0f, 0.05f, 0.5f};
  add_study({many, {{20.0f, 20.0f, 5.0f}, {20.0f, 20.0f, 5.0f}}}, rgba);
  const KubIntSize3D n = size();
  kub::RawVolumePtr v(make_voxelized_color_volume(&n));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->voxel_unit[0], KUB_VOXEL_UNIT_UINT32);
  EXPECT_EQ(v->voxel_type[0], KUB_VOXEL_TYPE_RGBA);
  const auto* p = static_cast<const uint32_t*>(v->data[0]);
  // Per sample: red 8 * 0.25 = 2, blue trunc(0 + 0.1) stays 0 each time, alpha 1.
  EXPECT_EQ(p[at(10, 10, 10)], (255u << 24) | (0u << 16) | (0u << 8) | 255u);
  EXPECT_EQ(p[at(20, 20, 5)], (10u << 24) | 5u);
  // Green is 0 in the input, so anything in its byte would have spilled over from another channel.
  for (int64_t i = 0; i < KUB_GetNumberOfVoxels(v.get()); ++i)
    ASSERT_EQ((p[i] >> 16) & 0xffu, 0u);
}

// A component that is not a number is left out on its own, without dropping the rest of the
// sample. The grey value depends on alpha and gets nothing from the second study, whereas the
// colour volume still receives its green: 5 samples of 2 make 10. A line at an undefined position
// sets no voxel.
TEST_F(VoxelizationTest, UndefinedColoursAddNothing) {
  const float nan = std::nanf("");
  const float bad[4] = {nan, 1.0f, 0.0f, nan};
  add_study({{{10.0f, 10.0f, 10.0f}, {10.0f, 10.0f, 10.0f}}}, k_opaque);
  add_study({{{10.0f, 10.0f, 10.0f}, {10.0f, 10.0f, 10.0f}}, {{nan, 3.0f, 3.0f}, {nan, 3.0f, 3.0f}}}, bad);
  const KubIntSize3D n = size();
  kub::RawVolumePtr grey(make_voxelized_grey_volume(&n));
  kub::RawVolumePtr color(make_voxelized_color_volume(&n));
  kub::RawVolumePtr binary(make_voxelized_binary_volume(&n));
  // The first study's splat stays; the second adds green only.
  EXPECT_EQ(static_cast<const int16_t*>(grey->data[0])[at(10, 10, 10)], 20);
  EXPECT_EQ(static_cast<const uint32_t*>(color->data[0])[at(10, 10, 10)], (10u << 24) | (10u << 16) | (5u << 8) | 10u);
  int64_t ones = 0;
  for (int64_t i = 0; i < KUB_GetNumberOfVoxels(binary.get()); ++i)
    ones += static_cast<const uint8_t*>(binary->data[0])[i];
  EXPECT_EQ(ones, 1);
}

// The background is copied only where the box VOI overlaps the volume. No lines exist here, so
// each nonzero voxel comes from the background and the counts can be compared with the box volume.
TEST_F(VoxelizationTest, BackgroundOnlyInsideTheBoxVoi) {
  int16_t* bg = kub_channel<int16_t>(app->volume, 0);
  for (int64_t i = 0; i < KUB_GetNumberOfVoxels(app->volume); ++i)
    bg[i] = 100;
  const KubVoxelizeBackground back{0, 50.0f, 150.0f};
  // The third box starts at 30, 30, 14 and passes the volume's end on all axes, which leaves 2 x 2
  // x 2 = 8 voxels. A zero or negative size must give an empty box, not an error.
  struct Case {
    const char* name;
    int32_t box[6];
    int64_t inside;
  } const cases[] = {{"box", {2, 3, 4, 5, 6, 7}, 5 * 6 * 7},
                     {"empty along z", {2, 3, 4, 5, 6, 0}, 0},
                     {"clipped to the volume", {30, 30, 14, 10, 10, 10}, 2 * 2 * 2},
                     {"negative size", {0, 0, 0, -3, 4, 4}, 0}};
  const KubIntSize3D n = size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_box(c.box[0], c.box[1], c.box[2], c.box[3], c.box[4], c.box[5]);
    kub::RawVolumePtr grey(make_voxelized_grey_volume(&n));
    add_voxelization_background_grey(grey.get(), back);
    kub::RawVolumePtr color(make_voxelized_color_volume(&n));
    add_voxelization_background_color(color.get(), back);
    int64_t grey_count = 0, color_count = 0;
    const auto* g = static_cast<const int16_t*>(grey->data[0]);
    const auto* col = static_cast<const uint32_t*>(color->data[0]);
    for (int64_t i = 0; i < KUB_GetNumberOfVoxels(grey.get()); ++i) {
      if (g[i] != 0) {
        // Grey output keeps the stored value of 100; only the colour output is scaled through the
        // window.
        ASSERT_EQ(g[i], 100);
        ++grey_count;
      }
      if (col[i] != 0) {
        // (100 - 50) / 100 * 255 = 127.5, truncated, in every byte.
        ASSERT_EQ(col[i], 0x7f7f7f7fu);
        ++color_count;
      }
    }
    EXPECT_EQ(grey_count, c.inside);
    EXPECT_EQ(color_count, c.inside);
  }
}

// The background takes its channel and window from the view shown in the ROI editor. With no view
// shown it falls back to channel 0 and a window from 0 to the largest value, here the single voxel
// of 700.
TEST_F(VoxelizationTest, BackgroundIsTheChannelOfTheShownView) {
  app->page_mode = KUB_PAGE_ROI_EDITOR;
  app->roi_editor->shown_kind = 1;
  app->roi_editor->views[1]->channel = 3;
  app->roi_editor->views[1]->window_low = 10.0f;
  app->roi_editor->views[1]->window_high = 20.0f;
  KubVoxelizeBackground bg = get_voxelization_background();
  EXPECT_EQ(bg.channel, 3);
  EXPECT_EQ(bg.window_high, 20.0f);
  app->roi_editor->shown_kind = -1;
  kub_channel<int16_t>(app->volume, 0)[5] = 700;
  bg = get_voxelization_background();
  EXPECT_EQ(bg.channel, 0);
  EXPECT_EQ(bg.window_low, 0.0f);
  EXPECT_EQ(bg.window_high, 700.0f);
  // Channel 3 does not exist: the command refuses with the status text and appends nothing.
  app->roi_editor->shown_kind = 1;
  voxelize_tracklines_as_grey();
  EXPECT_EQ(status, "background must be signed 16 bit grey data (3)");
  EXPECT_EQ(app->volume->matrix_size->c, 1);
}

// Each command refuses with one message box of its own and must leave both the ROI list and the
// channel count alone.
TEST_F(VoxelizationTest, CommandsNeedReadyData) {
  app->dti_data->ready = 0;
  const int32_t rois = app->roi_list->count;
  voxelize_tracklines_as_roi();
  voxelize_tracklines_as_color();
  EXPECT_EQ(app->roi_list->count, rois);
  EXPECT_EQ(app->volume->matrix_size->c, 1);
  EXPECT_EQ(messages.size(), 2u);
}

TEST_F(VoxelizationTest, ColorCommandAppendsAChannelWithoutARenderer) {
  add_study({{{10.0f, 10.0f, 10.0f}, {11.0f, 10.0f, 10.0f}}}, k_opaque);
  // An empty box keeps the background out of the new channel, so the value checked below comes
  // from the line alone.
  set_box(0, 0, 0, 0, 0, 0);
  voxelize_tracklines_as_color();
  ASSERT_EQ(app->volume->matrix_size->c, 2);
  EXPECT_EQ(app->volume->voxel_type[1], KUB_VOXEL_TYPE_RGBA);
  // Red at x = 10: 2 w per sample (8 x 0.25), the sum truncated after each: x = 10 gives 2, 11 nothing,
  // 10.5 one, 10.33 (w 2/3) lifts 3 to 4.33, 10.67 (w 1/3) to 4.67: 4.
  EXPECT_EQ(kub_channel<uint32_t>(app->volume, 1)[at(10, 10, 10)] >> 24, 4u);
  EXPECT_TRUE(console_has("start transfer... "));
  EXPECT_TRUE(console_has("end\n"));
}

// The first segment covers (10,10) and (11,10), the second runs up from there to (11,12). The mask
// is cut to the range the lines occupy, 2 x 3 voxels from x = 10, and four of its six positions
// are members.
TEST_F(VoxelizationTest, RoiCommandMakesAVoxelgroup) {
  add_study({{{10.5f, 10.5f, 10.5f}, {11.5f, 10.5f, 10.5f}, {11.5f, 12.5f, 10.5f}}}, k_opaque);
  voxelize_tracklines_as_roi();
  ROI_OBJECT* roi = get_current_roi_object();
  ASSERT_NE(roi, nullptr);
  EXPECT_EQ(roi->type, KUB_ROI_VOXELGROUP);
  EXPECT_STREQ(roi->label, "Voxelized tracklines");
  ASSERT_NE(roi->voxel_mask, nullptr);
  EXPECT_EQ(roi->voxel_mask->origin.x, 10);
  EXPECT_EQ(roi->voxel_mask->size.x, 2);
  EXPECT_EQ(roi->voxel_mask->size.y, 3);
  int32_t members = 0;
  // Mask coordinates count from the mask's origin and not from the volume's, so 0, 0 stands for x
  // = 10, y = 10.
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 2; ++x)
      members += voxel_mask_member(roi->voxel_mask, x, y, 0) ? 1 : 0;
  EXPECT_EQ(members, 4); // (10,10) (11,10) (11,11) (11,12)
  EXPECT_EQ(app->page_mode, KUB_PAGE_ROI_EDITOR);
  EXPECT_EQ(app->roi_editor->view_sync[KUB_ROI_VOXELGROUP], 1);
  ASSERT_NE(app->roi_editor->working_volume, nullptr); // loaded into the editor from its mask
  // Without lines the ROI gets no mask.
  clean_up_objects();
  // The ROI is created even when nothing was voxelized, so later code has to accept a voxelgroup
  // whose mask is null.
  voxelize_tracklines_as_roi();
  ASSERT_NE(get_current_roi_object(), nullptr);
  EXPECT_EQ(get_current_roi_object()->voxel_mask, nullptr);
}

} // namespace
