// SliceViewState and VoxelMask: defaults, the freehand mask fill, copies and serialized forms.
#include "objects/slice_view_state.h"
#include "objects/voxel_mask.h"
#include "base/console.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using GeometryPtr = std::unique_ptr<SliceViewState, kub::objects::SliceViewStateDeleter>;
using kub::objects::VoxelMaskPtr;

// Scans the whole 256 x 256 mask. The tests below use three values: 255 inside the region, 254 on
// its rim and 0 elsewhere.
int count_pixels(const SliceViewState *g, uint8_t value) {
  const uint8_t *m = slice_view_roi_mask(g);
  int n = 0;
  for (int i = 0; i < 256 * 256; ++i)
    n += m[i] == value;
  return n;
}

// The mask is stored row by row, so (10, 2) is byte 2 * 256 + 10 = 522. There is no range check: x
// and y must be 0..255.
uint8_t pixel(const SliceViewState *g, int x, int y) { return slice_view_roi_mask(g)[y * 256 + x]; }

// Replaces the outline only. The mask keeps its old pixels until rebuild_freehand_mask is called,
// and the list must fit the view's point array because nothing is checked here.
void set_outline(SliceViewState *g, std::initializer_list<KubOutlinePoint> pts) {
  g->num_points = 0;
  for (const KubOutlinePoint &p : pts)
    g->points[g->num_points++] = p;
}

// Collects console text for the length of a scope, so that expected error lines stay out of the
// test output. The sink holds the address of text, so the object has to stay where it was made.
struct QuietConsole {
  QuietConsole() {
    kub::set_console_sink([](const char *t, void *u) { *static_cast<std::string *>(u) += t; }, &text);
  }
  // Unhooks the sink before text is destroyed. It sets null and does not restore an earlier sink,
  // so two of these must not be nested.
  ~QuietConsole() { kub::set_console_sink(nullptr, nullptr); }
  std::string text;
};

TEST(SliceViewState, DefaultsOfANewView) {
  GeometryPtr g(new_slice_view_state());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->display_planes[0]->voxel_unit[0], KUB_VOXEL_UNIT_SINT16);
  EXPECT_EQ(g->display_planes[1]->voxel_unit[0], KUB_VOXEL_UNIT_UINT8);
  EXPECT_EQ(g->roi_mask->matrix_size->x, 256);
  EXPECT_EQ(g->roi_mask->matrix_size->y, 256);
  EXPECT_EQ(g->view_type, KUB_VIEW_AXIAL);
  EXPECT_EQ(g->scale, 1.0f);
  EXPECT_EQ(g->axis_u.x, 1.0f);
  EXPECT_EQ(g->axis_v.y, 1.0f);
  EXPECT_EQ(g->sphere_axis_u.x, -1.0f);
  EXPECT_EQ(g->sphere_axis_v.y, 1.0f);
  EXPECT_FLOAT_EQ(g->sphere_radius_ratio, 0.4f);
  EXPECT_EQ(g->draw_mode, KUB_DRAW_SPHERE);
  EXPECT_EQ(g->radius, 3.0f);
  EXPECT_EQ(g->num_points, 0);
  // A new view has no region at all: every one of the 65536 mask pixels is 0.
  EXPECT_EQ(count_pixels(g.get(), 0), 256 * 256);
}

// A new view is already axial, so the axial case comes last, where it has to undo the coronal
// axes. The four compared components are enough to tell the three views apart.
TEST(SliceViewState, ViewTypesSetTheirAxes) {
  GeometryPtr g(new_slice_view_state());
  struct Case {
    int32_t type;
    KubVector3D u, v;
  } cases[] = {{KUB_VIEW_SAGITTAL, {0, 1, 0}, {0, 0, 1}},
               {KUB_VIEW_CORONAL, {1, 0, 0}, {0, 0, 1}},
               {KUB_VIEW_AXIAL, {1, 0, 0}, {0, 1, 0}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    set_slice_view_type(g.get(), c.type);
    EXPECT_EQ(g->axis_u.x, c.u.x);
    EXPECT_EQ(g->axis_u.y, c.u.y);
    EXPECT_EQ(g->axis_v.y, c.v.y);
    EXPECT_EQ(g->axis_v.z, c.v.z);
  }
  // A unit vector that matches none of the fixed views, so any reset by the oblique type would be
  // noticed.
  g->axis_u = {0.6f, 0.8f, 0.0f};
  set_slice_view_type(g.get(), KUB_VIEW_OBLIQUE);
  EXPECT_EQ(g->axis_u.x, 0.6f) << "the oblique view keeps the renderer's axes";
}

// Outline pixels count as inside, so the square 100..150 is 51 pixels wide, and its rim is the
// one-pixel ring around it: 53 * 53 - 51 * 51 = 208. A single point gives 1 inside pixel and its 8
// neighbours as rim. In the corner square, 144 - 121 = 23 region pixels turn into rim, and 23 more
// lie outside the region.
TEST(FreehandMask, FillRimAndBorder) {
  GeometryPtr g(new_slice_view_state());
  struct Case {
    const char *name;
    std::vector<KubOutlinePoint> pts;
    int inside, rim;
  } cases[] = {
      {"empty outline", {}, 0, 0},
      {"single point", {{40, 40}}, 1, 8},
      {"square 100..150", {{100, 100}, {150, 100}, {150, 150}, {100, 150}}, 51 * 51, 53 * 53 - 51 * 51},
      // Corners on the border: the border row and column of the region become rim, and the rim outside
      // runs along the other two sides (12 x 12 pixels of the region, 11 x 11 left inside).
      {"square touching the corner", {{0, 0}, {11, 0}, {11, 11}, {0, 11}}, 11 * 11, 23 + 23},
      {"triangle", {{10, 10}, {20, 10}, {10, 20}}, -1, -1},
  };
  // All cases share one view, so each rebuild must also clear what the previous outline left. The
  // triangle has to stay last, because the pixel checks after the loop read its mask.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g->num_points = 0;
    for (const KubOutlinePoint &p : c.pts)
      g->points[g->num_points++] = p;
    rebuild_freehand_mask(g.get());
    // A count of -1 marks a shape without expected totals; it is checked by single pixels after
    // the loop.
    if (c.inside >= 0) {
      EXPECT_EQ(count_pixels(g.get(), 255), c.inside);
      EXPECT_EQ(count_pixels(g.get(), 254), c.rim);
    }
    // The three values must add up to the full mask, which catches any stray fourth value.
    EXPECT_EQ(count_pixels(g.get(), 255) + count_pixels(g.get(), 254) + count_pixels(g.get(), 0), 256 * 256);
  }
  // The triangle's outline pixels are part of the region; its hypotenuse too.
  EXPECT_EQ(pixel(g.get(), 10, 10), 255);
  EXPECT_EQ(pixel(g.get(), 15, 15), 255);
  // The hypotenuse is the line x + y = 30, so (15, 15) lies on it and (16, 16) is its diagonal
  // neighbour outside, hence rim. In the same way (9, 9) touches the corner (10, 10).
  EXPECT_EQ(pixel(g.get(), 16, 16), 254);
  EXPECT_EQ(pixel(g.get(), 12, 12), 255);
  EXPECT_EQ(pixel(g.get(), 9, 9), 254);
  EXPECT_EQ(pixel(g.get(), 30, 30), 0);
}

TEST(FreehandMask, OutlinePointsOutsideTheViewAreClipped) {
  GeometryPtr g(new_slice_view_state());
  set_outline(g.get(), {{-300, 128}, {600, 128}, {600, 140}, {-300, 140}});
  rebuild_freehand_mask(g.get());
  // The region runs through the left edge of the view, and region pixels on the view border become
  // rim, so x = 0 reads 254 although the outline extends far beyond it. Row 120 is eight rows
  // above the region and stays 0.
  EXPECT_EQ(pixel(g.get(), 0, 130), 254);
  EXPECT_EQ(pixel(g.get(), 128, 130), 255);
  EXPECT_EQ(pixel(g.get(), 128, 120), 0);
}

TEST(SliceViewState, CopyIsExactAndKeepsTheAddress) {
  GeometryPtr a(new_slice_view_state()), b(new_slice_view_state());
  a->center = {1, 2, 3};
  a->view_type = KUB_VIEW_SPHERICAL;
  set_outline(a.get(), {{10, 10}, {30, 10}, {30, 30}});
  rebuild_freehand_mask(a.get());
  // The addresses are noted before the copy because other code may hold pointers to the view or
  // its mask; the copy must fill the existing objects and not replace them.
  SliceViewState *before = b.get();
  KubRawImageData *mask_before = b->roi_mask;
  ASSERT_EQ(copy_slice_view_state(b.get(), a.get()), 0);
  EXPECT_EQ(b.get(), before);
  EXPECT_EQ(b->roi_mask, mask_before) << "same layout: copied in place";
  EXPECT_EQ(b->center.z, 3.0f);
  EXPECT_EQ(b->view_type, KUB_VIEW_SPHERICAL);
  EXPECT_EQ(b->num_points, 3);
  EXPECT_EQ(b->points[1].x, 30);
  EXPECT_EQ(count_pixels(b.get(), 255), count_pixels(a.get(), 255));
  // The pixels are copied, not shared: each view owns its own mask buffer.
  EXPECT_NE(b->roi_mask->data[0], a->roi_mask->data[0]);
}

// Nearly every field gets a value other than its default, so a field that is skipped or swapped on
// either side shows up.
TEST(SliceViewState, SerializedRoundTrip) {
  GeometryPtr a(new_slice_view_state());
  a->channel = 3;
  a->window_low = -5.5f;
  a->window_high = 812.0f;
  a->view_type = KUB_VIEW_CORONAL;
  a->scale = 2.5f;
  a->center = {1.5f, 2.5f, 3.5f};
  a->axis_u = {1, 0, 0};
  a->axis_v = {0, 0, 1};
  a->sphere_center = {64, 64, 32};
  a->sphere_axis_u = {0, -1, 0};
  a->sphere_axis_v = {0, 0, 1};
  a->sphere_radius_ratio = 0.7f;
  a->draw_mode = KUB_DRAW_FREEHAND;
  a->radius = 7.25f;
  a->press_x = -3;
  a->press_y = 250;
  set_outline(a.get(), {{1, 2}, {300, -4}, {255, 255}});
  // The fixed part takes 112 bytes and each outline point 4, so three points add 12.
  ASSERT_EQ(get_serialized_size_of_slice_view_state(a.get()), 112u + 12u);
  std::vector<uint8_t> buf(get_serialized_size_of_slice_view_state(a.get()));
  ASSERT_EQ(serialize_slice_view_state(a.get(), buf.data()), buf.size());
  EXPECT_EQ(kub::get_le_i32(buf.data() + 104), 3) << "num_points at offset 104";
  EXPECT_EQ(kub::get_le_f32(buf.data() + 100), 7.25f) << "radius at offset 100";

  GeometryPtr b(new_slice_view_state());
  // Reading happens in two steps: the bytes are first parsed into a SerializedView, and only
  // apply_serialized_view changes the target view.
  kub::ByteReader in(buf.data(), buf.size());
  kub::objects::SerializedView v{};
  ASSERT_TRUE(kub::objects::read_serialized_view(in, &v));
  // The reader must consume exactly the view's bytes, since in a serialized RoiSelection the mask
  // flag follows directly behind it.
  EXPECT_EQ(in.remaining(), 0u);
  kub::objects::apply_serialized_view(v, b.get());
  std::vector<uint8_t> again(buf.size());
  serialize_slice_view_state(b.get(), again.data());
  // Comparing the bytes of a second serialization covers all stored fields at once, including
  // those not checked one by one.
  EXPECT_EQ(again, buf);
  // Points outside the 256 x 256 view are stored as they are; clipping is left to the mask fill.
  EXPECT_EQ(b->points[1].x, 300);
  EXPECT_EQ(b->points[1].y, -4);
}

// With two points the record has 112 + 8 = 120 bytes, so 111 cuts into the fixed part and 119 into
// the last point. The other two cases keep the full length and change only the count at offset
// 104.
TEST(SliceViewState, ReaderRefusesBadCounts) {
  QuietConsole quiet;
  GeometryPtr a(new_slice_view_state());
  set_outline(a.get(), {{1, 2}, {3, 4}});
  std::vector<uint8_t> buf(get_serialized_size_of_slice_view_state(a.get()));
  serialize_slice_view_state(a.get(), buf.data());
  struct Case {
    const char *name;
    size_t length;
    int32_t num_points;
  } cases[] = {
      {"fixed part cut", 111, 2},
      {"points cut", 119, 2},
      {"4097 points", 0, 4097},
      {"negative count", 0, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = buf;
    kub::put_le_i32(b.data() + 104, c.num_points);
    // A length of 0 in the table stands for the whole buffer.
    kub::ByteReader in(b.data(), c.length ? c.length : b.size());
    kub::objects::SerializedView v{};
    EXPECT_FALSE(kub::objects::read_serialized_view(in, &v));
  }
}

TEST(VoxelMask, EncodingsAndDataSizes) {
  const KubIntVector3D o{1, 2, 3};
  const KubIntSize3D s{3, 4, 5}, vs{10, 10, 10};
  // The box has 3 * 4 * 5 = 60 voxels. One bit each gives 60 / 8 + 1 = 8 bytes with integer
  // division; one byte each gives 60.
  EXPECT_EQ(voxel_mask_data_bytes(&s, KUB_VOXEL_MASK_BITS), 60 / 8 + 1);
  EXPECT_EQ(voxel_mask_data_bytes(&s, KUB_VOXEL_MASK_BYTES), 60);
  EXPECT_EQ(voxel_mask_data_bytes(&s, 7), -1);
  EXPECT_EQ(new_voxel_mask(&o, &s, &vs, 7), nullptr) << "only the two encodings exist";
  const KubIntSize3D negative{3, -1, 5};
  EXPECT_EQ(new_voxel_mask(&o, &negative, &vs, KUB_VOXEL_MASK_BITS), nullptr);
  // A zero size is allowed, unlike a negative one. Its bit data still takes 0 / 8 + 1 = 1 byte,
  // which with the 40-byte header makes 41.
  const KubIntSize3D empty{0, 4, 5};
  VoxelMaskPtr e(new_voxel_mask(&o, &empty, &vs, KUB_VOXEL_MASK_BITS));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(get_serialized_size_of_voxel_mask(e.get()), 41u);
}

TEST(VoxelMask, SerializedRoundTripInBothEncodings) {
  for (int32_t enc : {KUB_VOXEL_MASK_BITS, KUB_VOXEL_MASK_BYTES}) {
    SCOPED_TRACE(enc);
    // The negative origin checks that the sign survives the stored form.
    const KubIntVector3D o{-1, 2, 3};
    const KubIntSize3D s{3, 4, 5}, vs{10, 11, 12};
    VoxelMaskPtr m(new_voxel_mask(&o, &s, &vs, enc));
    ASSERT_NE(m, nullptr);
    set_voxel_mask_member(m.get(), 0, 0, 0, true);
    // The far corner of the 3 x 4 x 5 box, so the end of the data is exercised too.
    set_voxel_mask_member(m.get(), 2, 3, 4, true);
    set_voxel_mask_member(m.get(), 1, 2, 3, true);
    // Clearing a member that was just set must leave the others alone, which is why two members
    // are expected and not three.
    set_voxel_mask_member(m.get(), 1, 2, 3, false);
    std::vector<uint8_t> buf(get_serialized_size_of_voxel_mask(m.get()));
    ASSERT_EQ(serialize_voxel_mask(m.get(), buf.data()), buf.size());
    VoxelMaskPtr r(get_voxel_mask_from_serialized_data(buf.data(), buf.size()));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->origin.x, -1);
    EXPECT_EQ(r->volume_size.z, 12);
    EXPECT_EQ(r->encoding, enc);
    int members = 0;
    for (int z = 0; z < 5; ++z)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 3; ++x)
          members += voxel_mask_member(r.get(), x, y, z);
    EXPECT_EQ(members, 2);
    EXPECT_TRUE(voxel_mask_member(r.get(), 2, 3, 4));
  }
}

// The valid record is 40 header bytes plus 4 * 4 * 4 = 64 data bytes. A width of 5 at offset 12
// would need 80 data bytes and must be refused. The huge width times 16 does not fit in 32 bits,
// so the size check must not wrap around.
TEST(VoxelMask, ReaderRefusesInconsistentData) {
  QuietConsole quiet;
  const KubIntVector3D o{0, 0, 0};
  const KubIntSize3D s{4, 4, 4}, vs{8, 8, 8};
  VoxelMaskPtr m(new_voxel_mask(&o, &s, &vs, KUB_VOXEL_MASK_BYTES));
  std::vector<uint8_t> buf(get_serialized_size_of_voxel_mask(m.get()));
  serialize_voxel_mask(m.get(), buf.data());
  struct Case {
    const char *name;
    size_t offset;
    int32_t value;
    size_t length;
  } cases[] = {
      {"header cut", 0, 0, 39},
      {"data cut by one byte", 0, 0, 40 + 63},
      {"box larger than the data", 12, 5, 0},
      {"negative size", 16, -4, 0},
      {"unknown encoding", 36, 1234, 0},
      {"huge box", 12, 0x7fffffff, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = buf;
    // Offset and value both 0 mean that the bytes stay intact and only the length is cut.
    if (c.offset || c.value)
      kub::put_le_i32(b.data() + c.offset, c.value);
    EXPECT_EQ(get_voxel_mask_from_serialized_data(b.data(), c.length ? c.length : b.size()), nullptr);
  }
}

TEST(VoxelMask, FromVolumeAndBack) {
  const KubIntSize3D size{8, 7, 6};
  kub::RawVolumePtr v(KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_UINT8, KUB_VOXEL_TYPE_GREY));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(make_voxel_mask_from_volume(v.get(), 0), nullptr) << "no voxel set";
  // The array is indexed z, y, x, so a[1][2][3] is the voxel x = 3, y = 2, z = 1.
  uint8_t ***a = kub_array3d<uint8_t>(v.get(), 0);
  a[1][2][3] = 1;
  // Any nonzero byte makes a voxel a member. The 7 itself is not kept and comes back as 1.
  a[4][5][6] = 7;
  a[2][2][4] = 1;
  VoxelMaskPtr m(make_voxel_mask_from_volume(v.get(), 0));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->encoding, KUB_VOXEL_MASK_BITS);
  // The box is the tightest one around the three voxels: x 3..6, y 2..5 and z 1..4, which gives
  // origin (3, 2, 1) and size 4 on each axis.
  EXPECT_EQ(m->origin.x, 3);
  EXPECT_EQ(m->origin.y, 2);
  EXPECT_EQ(m->origin.z, 1);
  EXPECT_EQ(m->size.x, 4);
  EXPECT_EQ(m->size.y, 4);
  EXPECT_EQ(m->size.z, 4);
  EXPECT_EQ(m->volume_size.x, 8);
  kub::RawVolumePtr back(make_volume_from_voxel_mask(m.get()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->matrix_size->y, 7);
  uint8_t ***b = kub_array3d<uint8_t>(back.get(), 0);
  int64_t members = 0;
  // Members are written as 1, so the sum over all voxels is their number.
  for (int64_t i = 0; i < KUB_GetNumberOfVoxels(back.get()); ++i)
    members += kub_channel<uint8_t>(back.get(), 0)[i];
  EXPECT_EQ(members, 3);
  EXPECT_EQ(b[1][2][3], 1);
  EXPECT_EQ(b[4][5][6], 1) << "members become 1";
  EXPECT_EQ(b[2][2][4], 1);

  // A box reaching past its volume is clipped, not written out of bounds.
  m->origin.x = 6;
  // The box now covers x 6..9 in a volume 8 wide. The member at box x 0 lands on x = 6 and is
  // kept, while the one at box x 3 would land on 9 and is dropped.
  kub::RawVolumePtr clipped(make_volume_from_voxel_mask(m.get()));
  ASSERT_NE(clipped, nullptr);
  EXPECT_EQ(kub_array3d<uint8_t>(clipped.get(), 0)[1][2][6], 1);

  const KubIntSize3D s16{4, 4, 4};
  kub::RawVolumePtr wide(KUB_NewSingleChannelRawVolumeData(&s16, KUB_VOXEL_UNIT_SINT16, KUB_VOXEL_TYPE_GREY));
  QuietConsole quiet;
  EXPECT_EQ(make_voxel_mask_from_volume(wide.get(), 0), nullptr) << "byte channels only";
}

} // namespace
