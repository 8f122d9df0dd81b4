/*
 * Checks the region geometry behind ROI drawing and seeding: the random deviates that jitter
 * seeds, point and segment tests, the 3D outline, and the point samplers. Tests build a fresh
 * SliceViewState, set its centre, radius or scale by hand, and for freehand regions draw a square
 * and rebuild the mask before calling a query. Expected values come from arithmetic on those few
 * fields, or from a second generator that must draw its numbers in the same order as the one under
 * test. Sampler tests feed their points back through the membership test or compare them with the
 * grid, so both must agree on the region's boundary.
 */
#include "objects/region_geometry.h"
#include "testing/console_capture.h"
#include "base/console.h"

#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using GeometryPtr = std::unique_ptr<SliceViewState, kub::objects::SliceViewStateDeleter>;
using kub::objects::VoxelMaskPtr;

// EXPECT rather than ASSERT, because the fatal gtest macros return void and cannot be used in a
// function with a return value. A null state is therefore reported here but still handed to the
// caller. The returned pointer owns the state.
GeometryPtr new_geometry() {
  GeometryPtr g(new_slice_view_state());
  EXPECT_NE(g, nullptr);
  return g;
}

// A square outline between pixel corners lo and hi, filled into the mask.
void draw_square(SliceViewState *g, int16_t lo, int16_t hi) {
  // The corners are written straight into the state, so the mask has to be rebuilt last, once the
  // count and the four points are in place. Filling it earlier would use the previous outline.
  g->num_points = 4;
  g->points[0] = {lo, lo};
  g->points[1] = {hi, lo};
  g->points[2] = {hi, hi};
  g->points[3] = {lo, hi};
  rebuild_freehand_mask(g);
}

using kub_testing::ConsoleCapture;

// The minimal standard generator and its shuffle written out from the recurrence with 64-bit products,
// independent of the Schrage factorisation under test.
struct ReferenceGenerator {
  // 2^31 - 1. A product of 16807 and a state below this stays near 3.6e13, far inside int64_t, so
  // step() needs no factorisation. The state must start nonzero, as zero would reproduce itself
  // for good.
  static constexpr int64_t m = 2147483647;
  int64_t x = 1;
  int64_t table[32] = {};
  int64_t last = 0;
  int64_t step() { return x = x * 16807 % m; }
  // Eight values are discarded, then the table is filled from index 31 down to 0. The direction
  // matters: table[0] receives the newest value and becomes the first selector, so an upward fill
  // would give a different sequence.
  ReferenceGenerator() {
    for (int i = 0; i < 8; ++i)
      step();
    for (int j = 31; j >= 0; --j)
      table[j] = step();
    last = table[0];
  }
  // The previous output, not the fresh value, picks the slot. The divisor is 1 + 67108863 =
  // 67108864, so an output of 2147483646 gives index 31 and the index stays within 0..31. The
  // chosen entry is returned and the fresh value takes its place.
  double uniform() {
    const int64_t fresh = step();
    const int64_t j = last / (1 + (m - 1) / 32);
    last = table[j];
    table[j] = fresh;
    // The cap keeps the result below 1 after the caller narrows it to float, where (m - 1) / m
    // would round up to 1.0f.
    return std::min(static_cast<double>(last) / static_cast<double>(m), 1.0 - 1.2e-7);
  }
  // Draws pairs until one falls inside the unit circle, also rejecting r2 = 0, where the logarithm
  // is undefined. The uniforms are narrowed to float before scaling, so that acceptance matches a
  // float generator. The second deviate that e1 could yield is dropped, and the next call starts
  // with a new pair.
  double gaussian() {
    for (;;) {
      const double e1 = 2.0 * static_cast<float>(uniform()) - 1.0;
      const double e2 = 2.0 * static_cast<float>(uniform()) - 1.0;
      const double r2 = e1 * e1 + e2 * e2;
      if (r2 < 1.0 && r2 > 0.0)
        return e2 * std::sqrt(-2.0 * std::log(r2) / r2);
    }
  }
};

TEST(SeedGenerator, ReferenceRecurrenceIsTheMinimalStandard) {
  // Park and Miller's published check: the 10,000th value from seed 1.
  ReferenceGenerator ref;
  // The constructor has already advanced the state by 40 steps, so it is put back to the seed
  // before counting 10,000.
  ref.x = 1;
  for (int i = 0; i < 10000; ++i)
    ref.step();
  EXPECT_EQ(ref.x, 1043618065);
}

TEST(SeedGenerator, UniformDeviatesFollowTheShuffledRecurrence) {
  ReferenceGenerator ref;
  kub::objects::UniformDeviates gen(1);
  for (int i = 0; i < 2000; ++i) {
    SCOPED_TRACE(i);
    const float u = gen.next();
    // Exact equality after narrowing to float. One wrong slot or a skipped step would shift the
    // rest of the sequence, so the trace of the first failing index shows where the two part.
    EXPECT_EQ(u, static_cast<float>(ref.uniform()));
    EXPECT_GT(u, 0.0f);
    EXPECT_LT(u, 1.0f);
  }
}

TEST(SeedGenerator, GaussianDeviatesArePolarBoxMuller) {
  ReferenceGenerator ref;
  kub::objects::GaussianDeviates gen(1);
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    // A deviate may consume several pairs of uniforms, so one different accept or reject decision
    // would put the two streams out of step from there on, well beyond the tolerance below.
    const double expected = ref.gaussian();
    // float arithmetic in the generator against double here: a few ulps of float.
    EXPECT_NEAR(gen.next(), expected, 1e-5 * std::max(1.0, std::fabs(expected)));
  }
}

// The two generators are advanced in turn. State shared between objects would let one consume the
// other's numbers, and the values would differ.
TEST(SeedGenerator, RestartsFromTheSameStateEveryTime) {
  kub::objects::GaussianDeviates a(1), b(1);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(a.next(), b.next());
}

TEST(SphericalRoi, SurfacePointIsInside) {
  GeometryPtr g = new_geometry();
  g->center = {10.0f, 20.0f, 30.0f};
  g->radius = 3.0f;
  // The boundary belongs to the ball: an offset of exactly 3 is inside, 3.01 is not. The diagonal
  // case has 2.2 on two axes, within 3 on each, but 2.2² + 2.2² = 9.68 exceeds 9, so a box test
  // would wrongly accept it.
  struct Case {
    const char *name;
    KubVector3D p;
    bool inside;
  } cases[] = {
      {"centre", {10, 20, 30}, true},
      {"on the surface along x", {13, 20, 30}, true},
      {"on the surface along -z", {10, 20, 27}, true},
      {"just outside", {13.01f, 20, 30}, false},
      {"diagonal outside", {12.2f, 22.2f, 30}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_point_in_spherical_roi(g.get(), &c.p), c.inside);
  }
}

TEST(SphericalRoi, SphericalViewUsesTheFacingPoint) {
  GeometryPtr g = new_geometry();
  set_slice_view_type(g.get(), KUB_VIEW_SPHERICAL);
  g->sphere_center = {32, 32, 32};
  g->sphere_radius_ratio = 0.5f; // R = 16; u x v = (0, 0, -1)
  // In the spherical view the ROI centre is replaced by the point of the sphere that faces the
  // viewer, here (32, 32, 32) + 16 · (0, 0, -1) = (32, 32, 16). Placing the stored centre at the
  // origin makes the "far" point succeed if the code used that field by mistake.
  g->center = {0, 0, 0};
  g->radius = 2.0f;
  const KubVector3D facing{32, 32, 16}, far{0, 0, 0};
  EXPECT_TRUE(is_point_in_spherical_roi(g.get(), &facing));
  EXPECT_FALSE(is_point_in_spherical_roi(g.get(), &far));
  KubVector3D c{};
  float r = 0;
  get_roi_display_sphere(g.get(), &c, &r);
  EXPECT_EQ(r, 2.0f);
  EXPECT_FLOAT_EQ(c.x, 32.0f);
  EXPECT_FLOAT_EQ(c.y, 32.0f);
  EXPECT_FLOAT_EQ(c.z, 16.0f);
  // The same state in a planar view goes back to the stored centre, so 0 is reported as 0.5.
  set_slice_view_type(g.get(), KUB_VIEW_AXIAL);
  get_roi_display_sphere(g.get(), &c, &r);
  EXPECT_FLOAT_EQ(c.x, 0.5f); // planar views: the voxel centre convention of the renderer
  EXPECT_FLOAT_EQ(c.z, 0.5f);
}

TEST(FreehandCrossing, PlanarView) {
  GeometryPtr g = new_geometry();
  g->center = {64, 64, 10};
  g->scale = 2.0f; // plane origin (0, 0, 10), pixel = 2 voxel coordinates
  draw_square(g.get(), 100, 150);
  // The square covers voxel coordinates 50 to 75 in x and y, and the slice spans z from 9.5 to
  // 10.5. The entering case reaches z = 9.5 halfway, at x = 51.25, inside the square. The case
  // beside the region leaves the slice a quarter of the way along, at x = y = 35, and passes over
  // the square only below it. The rim case maps to pixel 99, one short of the corner at 100, and
  // is still expected to cross.
  struct Case {
    const char *name;
    KubVector3D p, q;
    bool crosses;
  } cases[] = {
      {"through the region", {62.5f, 62.5f, 8}, {62.5f, 62.5f, 12}, true},
      {"reversed direction", {62.5f, 62.5f, 12}, {62.5f, 62.5f, 8}, true},
      {"ends on the plane", {62.5f, 62.5f, 8}, {62.5f, 62.5f, 10}, true},
      // The slice the view shows is one voxel thick: lines running in it meet what is drawn on it.
      {"lying in the plane over the region", {62.5f, 62.5f, 10}, {63.5f, 62.5f, 10}, true},
      {"lying in the plane beside the region", {20, 20, 10}, {21, 20, 10}, false},
      {"parallel within half a voxel", {62.5f, 62.5f, 10.4f}, {63.5f, 62.5f, 10.4f}, true},
      {"parallel beyond half a voxel", {62.5f, 62.5f, 9.4f}, {63.5f, 62.5f, 9.4f}, false},
      {"entering the slice over the region", {40, 62.5f, 9.4f}, {62.5f, 62.5f, 9.6f}, true},
      {"in the slice only beside the region", {20, 20, 9.6f}, {80, 80, 9.2f}, false},
      {"stops short of the plane", {62.5f, 62.5f, 4}, {62.5f, 62.5f, 9}, false},
      {"stops within half a voxel", {62.5f, 62.5f, 4}, {62.5f, 62.5f, 9.6f}, true},
      {"a single node in the slice", {62.5f, 62.5f, 10.2f}, {62.5f, 62.5f, 10.2f}, true},
      {"crosses outside the region", {20, 20, 8}, {20, 20, 12}, false},
      {"crosses beyond the view", {200, 200, 8}, {200, 200, 12}, false},
      {"crosses on the rim", {49.5f, 60, 8}, {49.5f, 60, 12}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(does_segment_cross_freehand_roi(g.get(), &c.p, &c.q), c.crosses);
  }
}

TEST(FreehandCrossing, SphericalView) {
  GeometryPtr g = new_geometry();
  set_slice_view_type(g.get(), KUB_VIEW_SPHERICAL);
  g->sphere_center = {32, 32, 32};
  g->sphere_radius_ratio = 0.5f; // R = 16, viewer on -z
  g->scale = 2.0f;
  // Ten pixels either side of 128 at scale 2: the region reaches about 5 voxels from the facing
  // point (32, 32, 16).
  draw_square(g.get(), 118, 138);
  // What counts is the distance of the two ends from the sphere centre against R = 16. The first
  // case goes from 22 to 12 and crosses at the facing point. The second goes from 8 to 22 but
  // crosses at z = 48, on the far side. Ends at equal distances off the sphere, 22 and 22, are
  // expected not to cross, while two ends lying on it do when one is in the region. The last case
  // meets the sphere 12 voxels off the axis, outside the square.
  struct Case {
    const char *name;
    KubVector3D p, q;
    bool crosses;
  } cases[] = {
      {"through the facing point", {32, 32, 10}, {32, 32, 20}, true},
      {"through the back of the sphere", {32, 32, 40}, {32, 32, 54}, false},
      {"inside the sphere", {32, 32, 31}, {32, 32, 30}, false},
      {"both ends on the sphere", {32, 32, 16}, {48, 32, 32}, true},
      {"equal distances off the sphere", {32, 32, 10}, {32, 32, 54}, false},
      {"facing side outside the region", {44, 32, 10}, {44, 32, 30}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(does_segment_cross_freehand_roi(g.get(), &c.p, &c.q), c.crosses);
  }
}

TEST(FreehandOutline, ClosedPolylineWithDisplayOffset) {
  GeometryPtr g = new_geometry();
  g->center = {64, 64, 10};
  g->scale = 2.0f;
  g->num_points = 3;
  g->points[0] = {128, 128};
  g->points[1] = {130, 128};
  g->points[2] = {128, 132};
  float xyz[12] = {};
  // The buffer must hold num_points + 1 positions, since the first point is repeated to close the
  // line. With too little room the result is 0, not a truncated outline.
  EXPECT_EQ(get_freehand_outline_3d(g.get(), xyz, 3), 0) << "no room for the closing point";
  ASSERT_EQ(get_freehand_outline_3d(g.get(), xyz, 4), 4);
  // Pixel 130 maps to 64 + (130 - 128) / 2 = 65 and pixel 132 to 66, then each axis gains the
  // half-voxel display offset, giving 65.5 and 66.5.
  const float expected[12] = {64.5f, 64.5f, 10.5f, 65.5f, 64.5f, 10.5f, 64.5f, 66.5f, 10.5f, 64.5f, 64.5f, 10.5f};
  for (int i = 0; i < 12; ++i)
    EXPECT_FLOAT_EQ(xyz[i], expected[i]) << i;
  g->view_type = KUB_VIEW_OBLIQUE; // the oblique plane has no offset
  ASSERT_EQ(get_freehand_outline_3d(g.get(), xyz, 4), 4);
  EXPECT_FLOAT_EQ(xyz[0], 64.0f);
  // An empty outline gives 0 points, not a lone closing point.
  g->num_points = 0;
  EXPECT_EQ(get_freehand_outline_3d(g.get(), xyz, 4), 0);
}

TEST(SphereSampler, GridWithoutJitter) {
  GeometryPtr g = new_geometry();
  g->center = {10, 10, 10};
  std::vector<KubVector3D> pts(100);
  // With radius 2 and step 1 the integer offsets number 1 + 6 + 12 + 8 + 6 = 33 for squared
  // lengths 0 to 4. With radius 1 and step 2 the nearest neighbours lie 2 away and drop out.
  struct Case {
    const char *name;
    float radius, step;
    int32_t expected;
  } cases[] = {
      {"radius 0 gives the centre only", 0.0f, 1.0f, 1},
      {"radius 2 step 1: |offset|^2 in 0..4", 2.0f, 1.0f, 33},
      {"radius 1 step 2: the centre only", 1.0f, 2.0f, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g->radius = c.radius;
    const int32_t n = sample_points_in_spherical_roi(g.get(), c.step, 0.0f, 100, pts.data());
    ASSERT_EQ(n, c.expected);
    for (int32_t i = 0; i < n; ++i) {
      EXPECT_TRUE(is_point_in_spherical_roi(g.get(), &pts[i]));
      EXPECT_EQ(pts[i].x, std::round(pts[i].x)); // grid points only
    }
  }
  g->radius = 0.0f;
  ASSERT_EQ(sample_points_in_spherical_roi(g.get(), 1.0f, 0.0f, 100, pts.data()), 1);
  EXPECT_EQ(pts[0].x, 10.0f);
  EXPECT_EQ(pts[0].y, 10.0f);
  EXPECT_EQ(pts[0].z, 10.0f);
}

TEST(SphereSampler, JitterIsDeterministicAndStaysInside) {
  GeometryPtr g = new_geometry();
  g->center = {20, 20, 20};
  g->radius = 4.0f;
  // Room for 2000 is ample: the ball of radius 4 has a volume of about 268, with roughly one grid
  // point per unit. The limit therefore plays no part in the comparison.
  std::vector<KubVector3D> a(2000), b(2000);
  const int32_t na = sample_points_in_spherical_roi(g.get(), 1.0f, 1.0f, 2000, a.data());
  const int32_t nb = sample_points_in_spherical_roi(g.get(), 1.0f, 1.0f, 2000, b.data());
  ASSERT_EQ(na, nb);
  ASSERT_GT(na, 100);
  // Without this flag the test would also pass for a sampler that ignored the jitter argument.
  bool moved = false;
  for (int32_t i = 0; i < na; ++i) {
    EXPECT_EQ(a[i].x, b[i].x);
    EXPECT_EQ(a[i].z, b[i].z);
    EXPECT_TRUE(is_point_in_spherical_roi(g.get(), &a[i]));
    moved = moved || a[i].x != std::round(a[i].x);
  }
  EXPECT_TRUE(moved) << "jitter 1.0 moves points off the grid";
}

TEST(SphereSampler, StopsAtCapacity) {
  // Must exist before the sampler runs, as the messages are read back from it. It is cleared
  // between calls so that the check for silence sees no earlier warning.
  ConsoleCapture console;
  GeometryPtr g = new_geometry();
  g->radius = 2.0f;
  std::vector<KubVector3D> pts(33);
  EXPECT_EQ(sample_points_in_spherical_roi(g.get(), 1.0f, 0.0f, 10, pts.data()), 10);
  EXPECT_NE(console.text().find("Over seed number limit (10).\n"), std::string::npos);
  console.clear();
  EXPECT_EQ(sample_points_in_spherical_roi(g.get(), 1.0f, 0.0f, 33, pts.data()), 33);
  EXPECT_EQ(console.text(), "") << "exactly full is not over the limit";
  // Zero capacity and zero step both give 0 points. A step of 0 would never move along the grid.
  EXPECT_EQ(sample_points_in_spherical_roi(g.get(), 1.0f, 0.0f, 0, pts.data()), 0);
  EXPECT_EQ(sample_points_in_spherical_roi(g.get(), 0.0f, 0.0f, 33, pts.data()), 0) << "step 0 refused";
}

TEST(FreehandSampler, PlanarRegion) {
  ConsoleCapture console;
  GeometryPtr g = new_geometry();
  g->center = {64, 64, 10};
  g->scale = 2.0f;
  draw_square(g.get(), 100, 150);
  std::vector<KubVector3D> pts(1000);
  // Pixel step 2: columns and rows 100, 102, ..., 150 fall in the square.
  const int32_t n = sample_points_in_freehand_roi(g.get(), 1.0f, 0.0f, 1000, pts.data());
  // One voxel per step at scale 2 is two pixels, so each axis has (150 - 100) / 2 + 1 = 26
  // positions.
  ASSERT_EQ(n, 26 * 26);
  // The first sample is the low corner, 64 + (100 - 128) / 2 = 50, on the slice itself: samples
  // carry no half-voxel display offset.
  EXPECT_FLOAT_EQ(pts[0].x, 64.0f + (100.0f - 128.0f) / 2.0f);
  EXPECT_FLOAT_EQ(pts[0].y, 64.0f + (100.0f - 128.0f) / 2.0f);
  EXPECT_FLOAT_EQ(pts[0].z, 10.0f);
  EXPECT_EQ(sample_points_in_freehand_roi(g.get(), 1.0f, 0.0f, 5, pts.data()), 5);
  EXPECT_EQ(console.text(), "") << "the freehand sampler stops silently";
  EXPECT_EQ(sample_points_in_freehand_roi(g.get(), 1.0f, 0.0f, 0, pts.data()), 0);
  EXPECT_EQ(console.text(), "maxPoints=0?\n");
  // Removing the outline takes the same two steps as drawing it, the count and then the mask.
  g->num_points = 0;
  rebuild_freehand_mask(g.get());
  EXPECT_EQ(sample_points_in_freehand_roi(g.get(), 1.0f, 0.0f, 1000, pts.data()), 0);
}

TEST(FreehandSampler, SphericalRegionLiesOnTheViewingSphere) {
  GeometryPtr g = new_geometry();
  set_slice_view_type(g.get(), KUB_VIEW_SPHERICAL);
  g->sphere_center = {32, 32, 32};
  g->sphere_radius_ratio = 0.5f;
  g->scale = 2.0f;
  draw_square(g.get(), 110, 146);
  std::vector<KubVector3D> pts(1000);
  // Jitter is at full strength here, yet the points must stay within 1e-3 of R = 16. The
  // displacement therefore has to happen before a point is placed on the sphere; moving the
  // finished 3D point would break the tolerance.
  const int32_t n = sample_points_in_freehand_roi(g.get(), 1.0f, 1.0f, 1000, pts.data());
  ASSERT_GT(n, 50);
  for (int32_t i = 0; i < n; ++i) {
    const float dx = pts[i].x - 32, dy = pts[i].y - 32, dz = pts[i].z - 32;
    EXPECT_NEAR(std::sqrt(dx * dx + dy * dy + dz * dz), 16.0f, 1e-3f);
    EXPECT_LT(pts[i].z, 32.0f) << "on the side facing the viewer";
  }
}

TEST(VoxelMaskRegion, MembershipTruncatesTowardZero) {
  // The box starts at x = 0 so that the -0.5 case can tell truncation from floor: truncation gives
  // voxel 0, floor would give -1, outside the box.
  const KubIntVector3D origin{0, 5, 5};
  const KubIntSize3D size{2, 2, 2}, vsize{16, 16, 16};
  VoxelMaskPtr m(new_voxel_mask(&origin, &size, &vsize, KUB_VOXEL_MASK_BITS));
  ASSERT_NE(m, nullptr);
  // Members are set in box coordinates, while queries use volume coordinates. The point (1.5, 6.5,
  // 6.99) truncates to (1, 6, 6), and less the origin that is member (1, 1, 1).
  set_voxel_mask_member(m.get(), 0, 0, 0, true);
  set_voxel_mask_member(m.get(), 1, 1, 1, true);
  struct Case {
    const char *name;
    KubVector3D p;
    bool inside;
  } cases[] = {
      {"first voxel", {0.9f, 5.9f, 5.0f}, true},
      {"-0.5 truncates to 0", {-0.5f, 5.2f, 5.2f}, true},
      {"last voxel", {1.5f, 6.5f, 6.99f}, true},
      {"box voxel not a member", {1.0f, 5.0f, 5.0f}, false},
      {"before the box", {0.5f, 4.99f, 5.0f}, false},
      {"past the box", {1.0f, 6.0f, 7.0f}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_voxel_in_voxel_mask(m.get(), &c.p), c.inside);
  }
}

TEST(VoxelMaskSampler, GridCoversTheBoxWithAMargin) {
  ConsoleCapture console;
  const KubIntVector3D origin{5, 5, 5};
  const KubIntSize3D size{2, 2, 2}, vsize{16, 16, 16};
  VoxelMaskPtr m(new_voxel_mask(&origin, &size, &vsize, KUB_VOXEL_MASK_BYTES));
  ASSERT_NE(m, nullptr);
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x)
        set_voxel_mask_member(m.get(), x, y, z, true);
  std::vector<KubVector3D> pts(100);
  // One point per voxel at step 1, from 5 to 6 on each axis. At half steps the position 6.5 still
  // truncates to voxel 6, which is why four positions per axis count and 4³ = 64.
  ASSERT_EQ(sample_points_in_voxel_mask(m.get(), 1.0f, 0.0f, 100, pts.data()), 8);
  EXPECT_EQ(pts[0].x, 5.0f);
  EXPECT_EQ(pts[7].z, 6.0f);
  // Half steps: 4 positions per axis land in the box (5, 5.5, 6, 6.5).
  EXPECT_EQ(sample_points_in_voxel_mask(m.get(), 0.5f, 0.0f, 100, pts.data()), 64);
  EXPECT_EQ(sample_points_in_voxel_mask(m.get(), 0.5f, 0.0f, 10, pts.data()), 10);
  EXPECT_NE(console.text().find("Over seed number limit (10).\n"), std::string::npos);
  EXPECT_EQ(sample_points_in_voxel_mask(nullptr, 1.0f, 0.0f, 100, pts.data()), 0);
  EXPECT_EQ(sample_points_in_voxel_mask(m.get(), 1.0f, 0.0f, 0, pts.data()), 0);
  // Jitter can carry a point across the edge of the box, so the count is left open and the
  // returned points are tested for membership instead.
  const int32_t jittered = sample_points_in_voxel_mask(m.get(), 0.5f, 1.0f, 100, pts.data());
  for (int32_t i = 0; i < jittered; ++i)
    EXPECT_TRUE(is_voxel_in_voxel_mask(m.get(), &pts[i]));
}

} // namespace
