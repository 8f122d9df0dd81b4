// Slice views: sampling and grey mapping, the boundary trace and 2D morphology of freehand regions,
// the geometry of every gesture and button, and the real view widgets driven by pointer events.
#include "objects/roi_object.h"
#include "objects/study_object.h"
#include "panel_test_support.h"
#include "ui/freehand_region.h"
#include "ui/roi_panels.h"
#include "ui/slice_render.h"
#include "ui/study_panels.h"
#include "ui/view_gestures.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using kub::objects::SliceViewStateDeleter;
using StatePtr = std::unique_ptr<SliceViewState, SliceViewStateDeleter>;

// Masks and display planes are read as N x N arrays with pixel (x, y) at y * N + x. The expected
// values below put the view centre at pixel 128, so they hold for a view 256 pixels wide.
constexpr int N = kub_view_pixels;

// The returned pointer owns the state and frees it through its deleter at the end of the test, so
// the calls below pass g.get() without giving up ownership.
StatePtr new_state() { return StatePtr(new_slice_view_state()); }

// 8 x 8 x 8 signed 16-bit volume holding x + 10 y + 100 z: trilinear sampling is exact on it.
kub::RawVolumePtr ramp_volume() {
  // The three weights make the value spell the position as digits z, y, x: voxel (4, 4, 4) holds
  // 444 and voxel (5, 4, 4) holds 445. Swapped axes therefore show up as a different number. The
  // largest value, 777, is well within 16 bits.
  KubIntSize3D s{8, 8, 8};
  kub::RawVolumePtr v(KUB_NewSingleChannelRawVolumeData(&s, KUB_VOXEL_UNIT_SINT16, KUB_VOXEL_TYPE_GREY));
  int16_t*** a = kub_array3d<int16_t>(v.get(), 0);
  for (int z = 0; z < 8; ++z)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        a[z][y][x] = static_cast<int16_t>(x + 10 * y + 100 * z);
  return v;
}

// Plane 0 holds the sampled values and plane 1 the 8-bit greys that the window maps them to. The
// cast to 16 bits fits grey volumes; after a packed colour volume is rendered, plane 0 holds
// 32-bit pixels and must be read as such.
const int16_t* plane0(const SliceViewState* g) { return static_cast<const int16_t*>(g->display_planes[0]->data[0]); }
uint8_t* plane1(SliceViewState* g) { return static_cast<uint8_t*>(g->display_planes[1]->data[0]); }
uint8_t* mask(SliceViewState* g) { return slice_view_roi_mask(g); }

// Writes the mask alone and leaves the outline points as they were, so a caller who needs an
// outline has to trace or dilate afterwards. The square must lie inside the view, because the
// indices are not clamped.
void fill_square(SliceViewState* g, int x0, int y0, int size) {
  std::memset(mask(g), 0, N * N);
  for (int y = y0; y < y0 + size; ++y)
    for (int x = x0; x < x0 + size; ++x)
      mask(g)[y * N + x] = KUB_MASK_INSIDE;
}

int count_value(const uint8_t* m, uint8_t v) {
  int n = 0;
  for (int i = 0; i < N * N; ++i)
    n += m[i] == v;
  return n;
}

// The outline's bounding box.
struct Box {
  int x0, y0, x1, y1;
};
Box outline_box(const SliceViewState* g) {
  // The box starts inverted so that the first point replaces all four bounds. An outline without
  // points returns {N, N, -1, -1}, which callers avoid by checking num_points first.
  Box b{N, N, -1, -1};
  for (int i = 0; i < g->num_points; ++i) {
    b.x0 = std::min<int>(b.x0, g->points[i].x);
    b.y0 = std::min<int>(b.y0, g->points[i].y);
    b.x1 = std::max<int>(b.x1, g->points[i].x);
    b.y1 = std::max<int>(b.y1, g->points[i].y);
  }
  return b;
}

// A traced outline: a closed chain of 8-neighbours over region pixels, each next to a non-region pixel.
void expect_traced_boundary(SliceViewState* g) {
  // This assertion leaves the helper but not the calling test, which goes on with its own checks.
  // A region of one pixel has one outline point and fails here, so the helper suits larger
  // regions.
  ASSERT_GT(g->num_points, 1);
  const uint8_t* m = mask(g);
  for (int i = 0; i < g->num_points; ++i) {
    // The modulo pairs the last point with the first, so the step that closes the chain is held to
    // the same one-pixel limit as the others.
    const KubOutlinePoint a = g->points[i], b = g->points[(i + 1) % g->num_points];
    SCOPED_TRACE(i);
    EXPECT_LE(std::abs(a.x - b.x), 1);
    EXPECT_LE(std::abs(a.y - b.y), 1);
    EXPECT_EQ(m[a.y * N + a.x], KUB_MASK_INSIDE);
    // Looks for a non-region pixel in the 3 x 3 block around the point; the centre itself is
    // inside and adds nothing. The block is read without bounds checks, so the outline must keep
    // off the outermost rows and columns of the view.
    bool edge = false;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        edge |= m[(a.y + dy) * N + a.x + dx] != KUB_MASK_INSIDE;
    EXPECT_TRUE(edge);
  }
}

TEST(SliceRender, PlanarPixelsSampleTheirVolumePoint) {
  kub::RawVolumePtr vol = ramp_volume();
  StatePtr g = new_state();
  attach_slice_view_state_to_volume(g.get(), vol.get());
  // The offsets in the table count on this scale: 64 pixels are one voxel, so a pixel 64 to the
  // right of the centre lies one voxel further along the view's u axis.
  ASSERT_FLOAT_EQ(g->scale, 64.0f);
  g->center = {4.0f, 4.0f, 4.0f};
  struct Case {
    const char* name;
    int32_t type;
    int i, j;
    // Worked through for two rows: the axial corner is 128 pixels, or 2 voxels, before the centre
    // on both axes, so it samples (2, 2, 4) and gives 422. The sagittal pixel (192, 64) is y = 5,
    // z = 3 at x = 4, which gives 354.
    int16_t value;
  };
  // Axial: (x, y) = 4 + (i, j - 128) / 64 at z 4; sagittal (y, z); coronal (x, z).
  const Case cases[] = {{"axial centre", KUB_VIEW_AXIAL, 128, 128, 444},
                        {"axial corner", KUB_VIEW_AXIAL, 0, 0, 422},
                        {"axial right", KUB_VIEW_AXIAL, 192, 128, 445},
                        {"sagittal", KUB_VIEW_SAGITTAL, 192, 64, 4 + 50 + 300},
                        {"coronal", KUB_VIEW_CORONAL, 64, 192, 3 + 40 + 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_slice_view_type(g.get(), c.type);
    render_slice_view_state(g.get(), vol.get());
    EXPECT_EQ(plane0(g.get())[c.j * N + c.i], c.value);
  }
}

TEST(SliceRender, FastPlanarSamplingEqualsTheLibrarySampler) {
  // A bumpy 20 x 18 x 9 volume (values up to 30000) and views cutting it in every direction, partly
  // outside the matrix: every pixel must be the library's trilinear value at the pixel's point.
  KubIntSize3D size{20, 18, 9};
  kub::RawVolumePtr vol(KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_SINT16, KUB_VOXEL_TYPE_GREY));
  int16_t*** a = kub_array3d<int16_t>(vol.get(), 0);
  for (int z = 0; z < 9; ++z)
    for (int y = 0; y < 18; ++y)
      for (int x = 0; x < 20; ++x)
        a[z][y][x] = static_cast<int16_t>((x * 7919 + y * 104729 + z * 1299709) % 30001 - 2000);
  // Axes and scale come from the table instead of set_slice_view_type, so that an oblique plane
  // can be given too. The scales decide how much is cut: 25.6 shows 10 voxels across the view,
  // while 3.0 shows about 85 and so runs far outside the matrix.
  struct Case {
    const char* name;
    int32_t type;
    KubVector3D u, v;
    float scale;
  };
  // The oblique axes are orthonormal for any angle: u . v = -0.6cs + 0.6cs = 0 and |v|² = 0.36(s²
  // + c²) + 0.64 = 1. A change to one component must keep both results.
  const float c = std::cos(0.7f), s = std::sin(0.7f);
  const Case cases[] = {{"axial zoomed", KUB_VIEW_AXIAL, {1, 0, 0}, {0, 1, 0}, 25.6f},
                        {"sagittal", KUB_VIEW_SAGITTAL, {0, 1, 0}, {0, 0, 1}, 11.0f},
                        {"coronal", KUB_VIEW_CORONAL, {1, 0, 0}, {0, 0, 1}, 3.0f},
                        {"oblique", KUB_VIEW_OBLIQUE, {c, 0, s}, {-s * 0.6f, 0.8f, c * 0.6f}, 7.3f}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StatePtr g = new_state();
    attach_slice_view_state_to_volume(g.get(), vol.get());
    g->view_type = k.type;
    g->axis_u = k.u;
    g->axis_v = k.v;
    g->scale = k.scale;
    // The fractions keep the planes off the voxel grid, so the weights of the interpolation
    // matter; a centre on whole voxels would let a planar view hide an error along its normal.
    g->center = {9.3f, 8.7f, 4.2f};
    update_slice_view_state(g.get());
    render_slice_view_state(g.get(), vol.get());
    const float st = 1.0f / g->scale;
    // The volume point of pixel (0, 0), 128 pixel steps back from the centre along both axes. At
    // scale 25.6 that is 5 voxels, so the axial view starts at x = 9.3 - 5 = 4.3.
    const KubVector3D o{g->center.x - 128.0f * st * (k.u.x + k.v.x),
                        g->center.y - 128.0f * st * (k.u.y + k.v.y),
                        g->center.z - 128.0f * st * (k.u.z + k.v.z)};
    // Counting the differences and checking once reports one failure for a view instead of up to
    // 65536.
    int mismatches = 0;
    for (int j = 0; j < N; ++j)
      for (int i = 0; i < N; ++i) {
        // The comparison has no tolerance, so the order of the float operations matters: origin
        // plus row step plus column step. Regrouping the sum can round differently and change a
        // sampled integer.
        const float fi = static_cast<float>(i) * st, fj = static_cast<float>(j) * st;
        const int16_t want = KUB_GetValueOf3DArraySINT16i(
            a, 20, 18, 9, o.x + fj * k.v.x + fi * k.u.x, o.y + fj * k.v.y + fi * k.u.y, o.z + fj * k.v.z + fi * k.u.z);
        mismatches += plane0(g.get())[j * N + i] != want;
      }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(SliceRender, FastSphericalSamplingEqualsTheLibrarySampler) {
  KubIntSize3D size{20, 18, 9};
  kub::RawVolumePtr vol(KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_SINT16, KUB_VOXEL_TYPE_GREY));
  int16_t*** a = kub_array3d<int16_t>(vol.get(), 0);
  for (int z = 0; z < 9; ++z)
    for (int y = 0; y < 18; ++y)
      for (int x = 0; x < 20; ++x)
        a[z][y][x] = static_cast<int16_t>((x * 7919 + y * 104729 + z * 1299709) % 30001 - 2000);
  StatePtr g = new_state();
  attach_slice_view_state_to_volume(g.get(), vol.get());
  g->view_type = KUB_VIEW_SPHERICAL;
  g->scale = 9.1f;
  // The radius is the ratio times the x coordinate of the sphere's centre, here 0.7 * 10 = 7
  // voxels. The volume is only 9 slices deep, so part of the sphere lies outside it and positions
  // beyond the matrix are compared as well.
  g->sphere_center = {10.0f, 9.0f, 4.5f};
  g->sphere_radius_ratio = 0.7f;
  const float c = std::cos(0.4f), s = std::sin(0.4f);
  g->sphere_axis_u = {-c, 0.0f, s};
  g->sphere_axis_v = {0.0f, 1.0f, 0.0f};
  render_slice_view_state(g.get(), vol.get());
  const KubVector3D &su = g->sphere_axis_u, &sv = g->sphere_axis_v, &sc = g->sphere_center;
  // n = u x v points from the sphere's centre to the viewer; here it is (-sin 0.4, 0, -cos 0.4).
  // Exchanging u and v would turn it round and sample the far side.
  const KubVector3D n{su.y * sv.z - su.z * sv.y, su.z * sv.x - su.x * sv.z, su.x * sv.y - su.y * sv.x};
  const float r = g->sphere_radius_ratio * sc.x, st = 1.0f / g->scale;
  int mismatches = 0, inside = 0;
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < N; ++i) {
      int16_t want = 0;
      // The disc excludes its own circle: pixel (0, 128) is exactly 128 pixels from the centre and
      // stays 0, while (1, 128) is inside.
      if ((i - 128) * (i - 128) + (j - 128) * (j - 128) < 128 * 128) {
        // The pixel is first placed on the plane touching the sphere at its facing point, r along
        // n plus its offsets along u and v. Scaling that vector by k = r / length pulls it back
        // onto the sphere. The centre pixel has length r, so k = 1 and it samples the facing point
        // itself.
        const float fa = static_cast<float>(i - 128) * st, fb = static_cast<float>(j - 128) * st;
        const float dx = r * n.x + fa * su.x + fb * sv.x, dy = r * n.y + fa * su.y + fb * sv.y,
                    dz = r * n.z + fa * su.z + fb * sv.z;
        const float k = r / std::sqrt(dx * dx + dy * dy + dz * dz);
        want = KUB_GetValueOf3DArraySINT16i(a, 20, 18, 9, sc.x + k * dx, sc.y + k * dy, sc.z + k * dz);
        ++inside;
      }
      mismatches += plane0(g.get())[j * N + i] != want;
    }
  // A disc of radius 128 has about pi * 128² = 51472 pixels, so the exact match below rests on
  // sampled surface and not mainly on black corners.
  EXPECT_GT(inside, 50000);
  EXPECT_EQ(mismatches, 0);
}

TEST(SliceRender, SphericalViewShowsTheFacingSurfaceInsideItsDisc) {
  kub::RawVolumePtr vol = ramp_volume();
  StatePtr g = new_state();
  attach_slice_view_state_to_volume(g.get(), vol.get());
  g->view_type = KUB_VIEW_SPHERICAL;
  g->sphere_center = {4.0f, 4.0f, 4.0f};
  g->sphere_radius_ratio = 0.5f; // R = 2: u x v = (0, 0, -1) faces the viewer at (4, 4, 2)
  g->window_low = 0.0f;
  g->window_high = 1000.0f;
  render_slice_view_state(g.get(), vol.get());
  // The ramp at (4, 4, 2) is 4 + 40 + 200 = 244. The ramp is zero at voxel (0, 0, 0) alone, which
  // is why a zero in the checks that follow can stand for a pixel outside the disc.
  EXPECT_EQ(plane0(g.get())[128 * N + 128], 244);
  EXPECT_EQ(plane0(g.get())[0], 0);           // outside the inscribed circle
  EXPECT_EQ(plane0(g.get())[128 * N + 0], 0); // on the circle itself
  EXPECT_NE(plane0(g.get())[128 * N + 1], 0); // just inside
}

TEST(SliceRender, GreyMappingWindowsClampsAndWhitensBinaryDisplays) {
  StatePtr g = new_state();
  // Inside the window the grey is 255 * (value - low) / (high - low), cut to an integer: 200 in
  // 100 to 300 gives 127.5 and shows as 127. A window exactly one unit wide shows black or white
  // instead. There 200 in 199.5 to 200.5 is white, although the linear rule would also give 127.
  struct Case {
    const char* name;
    float lo, hi;
    int16_t value;
    uint8_t shown;
  };
  const Case cases[] = {{"low end", 100, 300, 100, 0},
                        {"middle", 100, 300, 200, 127},
                        {"high end", 100, 300, 300, 255},
                        {"below", 100, 300, 50, 0},
                        {"above", 100, 300, 400, 255},
                        {"binary below", 200, 201, 200, 0},
                        {"binary above", 200, 201, 201, 255},
                        {"binary half", 199.5f, 200.5f, 200, 255},
                        {"not binary", 199.0f, 201.0f, 200, 127}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int16_t* p0 = static_cast<int16_t*>(g->display_planes[0]->data[0]);
    for (int i = 0; i < N * N; ++i)
      p0[i] = c.value;
    g->window_low = c.lo;
    g->window_high = c.hi;
    // Reads plane 0 and the window and writes plane 1, with no volume involved. Changing a window
    // therefore needs this step but no new sampling.
    map_grey_plane(g.get());
    EXPECT_EQ(plane1(g.get())[777], c.shown);
  }
}

TEST(SliceRender, PackedColourInterpolatesEachByte) {
  KubIntSize3D s{4, 4, 4};
  kub::RawVolumePtr v(KUB_NewSingleChannelRawVolumeData(&s, KUB_VOXEL_UNIT_UINT32, KUB_VOXEL_TYPE_RGBA));
  uint32_t*** a = kub_array3d<uint32_t>(v.get(), 0);
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x)
        a[z][y][x] = x < 2 ? 0x00ff0000u : 0xff000000u; // green | red
  // Halfway between voxel 1 (green) and voxel 2 (red) both colour bytes are 127.5 and are cut to
  // 0x7f. Averaging the packed words as whole numbers would carry across bytes and give
  // 0x7fff8000, a different colour.
  EXPECT_EQ(sample_packed_color(a, 4, 4, 4, 0.0f, 1.0f, 1.0f), 0x00ff0000u);
  EXPECT_EQ(sample_packed_color(a, 4, 4, 4, 1.5f, 1.0f, 1.0f), 0x7f7f0000u);
  // Positions clamp to [0, n - 2] before interpolating.
  EXPECT_EQ(sample_packed_color(a, 4, 4, 4, 9.0f, -3.0f, 1.0f), 0xff000000u);
  StatePtr g = new_state();
  attach_slice_view_state_to_volume(g.get(), v.get());
  // x = 0.5 lies between two green voxels, so the centre pixel must stay pure green after
  // interpolation.
  g->center = {0.5f, 1.0f, 1.0f};
  render_slice_view_state(g.get(), v.get());
  // Rendering switches plane 0 to the colour type, so code that reads the plane has to look at
  // voxel_type before it picks a pixel size.
  EXPECT_EQ(g->display_planes[0]->voxel_type[0], KUB_VOXEL_TYPE_RGBA);
  EXPECT_EQ(static_cast<const uint32_t*>(g->display_planes[0]->data[0])[128 * N + 128], 0x00ff0000u);
}

TEST(FreehandRegion, TraceOfSinglePixelAndSquare) {
  StatePtr g = new_state();
  fill_square(g.get(), 40, 30, 1);
  trace_freehand_outline(g.get());
  ASSERT_EQ(g->num_points, 1);
  EXPECT_EQ(g->points[0].x, 40);
  EXPECT_EQ(g->points[0].y, 30);

  fill_square(g.get(), 40, 30, 3);
  trace_freehand_outline(g.get());
  ASSERT_EQ(g->num_points, 8);
  // The trace starts at the first region pixel in row order, the top left corner, and runs
  // clockwise as seen on the screen, where y grows downwards. The middle pixel (41, 31) has no
  // outside neighbour and is left out: 9 - 1 = 8 points.
  const KubOutlinePoint expected[8] = {{40, 30}, {41, 30}, {42, 30}, {42, 31}, {42, 32}, {41, 32}, {40, 32}, {40, 31}};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g->points[i].x, expected[i].x);
    EXPECT_EQ(g->points[i].y, expected[i].y);
  }
  std::memset(mask(g.get()), 0, N * N);
  // An empty mask must reset the count; otherwise the 8 points of the square would survive as an
  // outline without a region.
  trace_freehand_outline(g.get());
  EXPECT_EQ(g->num_points, 0);
}

TEST(FreehandRegion, LongOutlineIsCutAt4096Points) {
  StatePtr g = new_state();
  std::memset(mask(g.get()), 0, N * N);
  // A comb: 40 one-pixel teeth of 200 rows hanging from a bar, about 16000 boundary pixels.
  for (int x = 10; x < 10 + 2 * 40; ++x)
    mask(g.get())[10 * N + x] = KUB_MASK_INSIDE;
  // A tooth one pixel wide is walked down one side and back up the other, so 40 teeth of 200 rows
  // take about 40 * 400 = 16000 steps. The empty column between teeth matters: without it they
  // would merge into one block with a short outline.
  for (int t = 0; t < 40; ++t)
    for (int y = 11; y < 211; ++y)
      mask(g.get())[y * N + 10 + 2 * t] = KUB_MASK_INSIDE;
  trace_freehand_outline(g.get());
  EXPECT_EQ(g->num_points, kub_max_outline_points);
}

TEST(FreehandRegion, SquareDilatesToFiveAndErodesToItsCentre) {
  StatePtr g = new_state();
  g->num_points = 4;
  const KubOutlinePoint square[4] = {{100, 100}, {102, 100}, {102, 102}, {100, 102}};
  std::memcpy(g->points, square, sizeof square);
  rebuild_freehand_mask(g.get()); // 3 x 3 region with its rim
  // Copied before the dilation, so that the erosion further down starts from the same 3 x 3 region
  // and not from the dilated one.
  StatePtr e(duplicate_slice_view_state(g.get()));

  dilate_freehand_region(g.get());
  // One step adds a pixel on every side: 3 x 3 becomes 5 x 5 = 25, spanning 99 to 103. Its outline
  // has 25 - 9 = 16 points, and the 7 x 7 halo around it leaves 49 - 25 = 24 rim pixels.
  EXPECT_EQ(count_value(mask(g.get()), KUB_MASK_INSIDE), 25);
  EXPECT_EQ(g->num_points, 16);
  const Box b = outline_box(g.get());
  EXPECT_EQ(b.x0, 99);
  EXPECT_EQ(b.y0, 99);
  EXPECT_EQ(b.x1, 103);
  EXPECT_EQ(b.y1, 103);
  EXPECT_EQ(count_value(mask(g.get()), KUB_MASK_RIM), 24); // the rim is the inner boundary of the 7 x 7 halo

  erode_freehand_region(e.get());
  ASSERT_EQ(e->num_points, 1);
  EXPECT_EQ(e->points[0].x, 101);
  EXPECT_EQ(e->points[0].y, 101);
  EXPECT_EQ(count_value(mask(e.get()), KUB_MASK_INSIDE), 1);

  clear_freehand_region(e.get());
  EXPECT_EQ(e->num_points, 0);
  EXPECT_EQ(count_value(mask(e.get()), 0), N * N);
}

TEST(FreehandRegion, BorderRegionKeepsItsBorderAsRim) {
  StatePtr g = new_state();
  fill_square(g.get(), 0, 0, 10);
  dilate_freehand_region(g.get());
  // Dilated, the 10 x 10 square would cover pixels 0 to 10 of the top row and the left column,
  // which is why 11 are checked. None of them may count as inside, so the outline begins at 1.
  for (int i = 0; i < 11; ++i) {
    EXPECT_NE(mask(g.get())[i], KUB_MASK_INSIDE) << i;
    EXPECT_NE(mask(g.get())[i * N], KUB_MASK_INSIDE) << i;
  }
  ASSERT_GT(g->num_points, 1);
  EXPECT_EQ(outline_box(g.get()).x0, 1);
  EXPECT_EQ(outline_box(g.get()).y0, 1);
}

TEST(FreehandRegion, FinishingASelfCrossingPathGivesItsBoundary) {
  StatePtr g = new_state();
  // A bow tie: the path crosses itself at (100, 100).
  const KubOutlinePoint path[4] = {{50, 50}, {150, 150}, {150, 50}, {50, 150}};
  std::memcpy(g->points, path, sizeof path);
  g->num_points = 4;
  // Finishing replaces the four corners of the path by the chain of boundary pixels of the area
  // they enclose, so num_points changes and the drawn path is lost.
  finish_freehand_outline(g.get());
  expect_traced_boundary(g.get());
  // Finishing is stable: the traced outline fills to the same mask and traces to itself.
  StatePtr again(duplicate_slice_view_state(g.get()));
  finish_freehand_outline(again.get());
  ASSERT_EQ(again->num_points, g->num_points);
  EXPECT_EQ(std::memcmp(again->points, g->points, sizeof(KubOutlinePoint) * g->num_points), 0);
  EXPECT_EQ(std::memcmp(mask(again.get()), mask(g.get()), N * N), 0);

  g->num_points = 0;
  // With no points left, finishing has to empty the mask too; the filled bow tie from before would
  // otherwise stay in it.
  finish_freehand_outline(g.get());
  EXPECT_EQ(count_value(mask(g.get()), 0), N * N);
}

TEST(FreehandRegion, PickOutlinesAWhiteRegionOfABinaryDisplayOnly) {
  StatePtr g = new_state();
  uint8_t* p = plane1(g.get());
  std::memset(p, 255, N * N); // white up to the border
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x)
      if (x >= 60 && x < 80 && y >= 70 && y < 90)
        p[y * N + x] = 0; // a black hole splits nothing: the white is one region
  g->window_low = 200.0f;
  g->window_high = 201.0f;
  g->points[0] = {10, 10};
  g->num_points = 1;
  // A click on black reports false and leaves the existing outline alone, so a missed click costs
  // the user nothing.
  EXPECT_FALSE(pick_binary_region(g.get(), 70, 80)); // black
  EXPECT_EQ(g->num_points, 1);
  ASSERT_TRUE(pick_binary_region(g.get(), 10, 80));
  // Both corners belong to the display's border, which the pick turns grey in plane 1 itself. The
  // shown image is thus changed until the grey mapping is run again.
  EXPECT_EQ(p[0], 128);
  EXPECT_EQ(p[N * N - 1], 128);
  // The start is the last white pixel right of the click: the hole's left edge, traced around.
  EXPECT_EQ(g->points[0].x, 59);
  EXPECT_EQ(g->points[0].y, 80);
  EXPECT_GT(g->num_points, 40);

  std::memset(p, 255, N * N);
  g->window_high = 300.0f; // not binary: only the border greys
  g->points[0] = {10, 10};
  g->num_points = 1;
  // The result is true here although no outline was made: a caller cannot take true as proof of a
  // new region and has to look at num_points.
  ASSERT_TRUE(pick_binary_region(g.get(), 10, 10));
  EXPECT_EQ(g->num_points, 1);
  EXPECT_EQ(p[5], 128);
  EXPECT_EQ(p[N + 5], 255);
}

TEST(SphereFacing, FacingPointBecomesThePoint) {
  StatePtr g = new_state();
  g->sphere_center = {64.0f, 64.0f, 30.0f};
  g->sphere_axis_u = {-1.0f, 0.0f, 0.0f};
  g->sphere_axis_v = {0.0f, 1.0f, 0.0f};
  g->view_type = KUB_VIEW_SPHERICAL;
  const KubVector3D targets[] = {{64.0f, 64.0f, 10.0f}, {90.0f, 70.0f, 40.0f}, {20.0f, 64.0f, 30.0f}};
  for (const KubVector3D& p : targets) {
    SCOPED_TRACE(p.x);
    // The targets run on the same state, so the later turns start from the axes the previous one
    // left. The distance to the sphere's centre becomes the radius: the first target is 20 away, a
    // ratio of 20 / 64 = 0.3125.
    set_sphere_facing_point(g.get(), p);
    const KubVector3D f = get_sphere_facing_point(g.get());
    EXPECT_NEAR(f.x, p.x, 1e-3);
    EXPECT_NEAR(f.y, p.y, 1e-3);
    EXPECT_NEAR(f.z, p.z, 1e-3);
    EXPECT_FLOAT_EQ(g->center.x, p.x);
    const KubVector3D &u = g->sphere_axis_u, &v = g->sphere_axis_v;
    EXPECT_NEAR(u.x * v.x + u.y * v.y + u.z * v.z, 0.0, 1e-5);
    EXPECT_NEAR(std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z), 1.0, 1e-5);
    EXPECT_NEAR(std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z), 1.0, 1e-5);
  }
  // The old u lies along the new direction: the sphere still turns, keeping v's direction.
  set_sphere_facing_point(g.get(), {64.0f, 64.0f, 10.0f});
  // u now points from the sphere's centre straight at the next target. Its part across that
  // direction is zero, and normalising a zero vector would give NaN, so another way to choose the
  // axes is needed here.
  g->sphere_axis_u = {0.0f, 0.0f, -1.0f};
  set_sphere_facing_point(g.get(), {64.0f, 64.0f, 5.0f});
  EXPECT_TRUE(std::isfinite(g->sphere_axis_u.x));
  EXPECT_NEAR(get_sphere_facing_point(g.get()).z, 5.0, 1e-3);
  // The sphere centre itself has no direction to face: nothing changes.
  const StatePtr before(duplicate_slice_view_state(g.get()));
  set_sphere_facing_point(g.get(), g->sphere_center);
  EXPECT_FLOAT_EQ(g->sphere_radius_ratio, before->sphere_radius_ratio);
  EXPECT_FLOAT_EQ(g->sphere_axis_u.z, before->sphere_axis_u.z);
  EXPECT_FLOAT_EQ(g->center.z, before->center.z);
}

TEST(ViewGestures, CtrlDragsPanTurnMoveAndWindow) {
  StatePtr g = new_state();
  g->scale = 2.0f;
  g->center = {50.0f, 50.0f, 20.0f};
  g->window_low = 100.0f;
  g->window_high = 300.0f;
  set_slice_view_type(g.get(), KUB_VIEW_AXIAL);
  SliceViewDragStart s{};
  begin_view_drag(g.get(), 100, 100, &s);
  // The pointer moves 10 pixels right and 10 up, which is 5 voxels at scale 2, and the centre
  // moves the opposite way: 50 - 5 = 45 and 50 + 5 = 55.
  ASSERT_TRUE(apply_ctrl_drag(g.get(), s, 1, 110, 90)); // pan: the content follows the pointer
  EXPECT_FLOAT_EQ(g->center.x, 45.0f);
  EXPECT_FLOAT_EQ(g->center.y, 55.0f);
  // Drags are worked out from the state stored at the press, not from the previous event. Slices
  // move one voxel for a pixel whatever the scale: 20 - 7 = 13.
  ASSERT_TRUE(apply_ctrl_drag(g.get(), s, 2, 100, 93)); // 7 pixels up: 7 slices along u x v
  EXPECT_FLOAT_EQ(g->center.z, 13.0f);
  // The window at the press has centre 200 and half width 100. Moving 200 pixels right would make
  // the half width -100, so it stops at 0.5.
  ASSERT_TRUE(apply_ctrl_drag(g.get(), s, 3, 300, 100)); // half width never below 0.5
  EXPECT_FLOAT_EQ(g->window_low, 199.5f);
  EXPECT_FLOAT_EQ(g->window_high, 200.5f);
  // 10 pixels left widen the half width to 110 and 10 down raise the centre to 210, giving 100 to
  // 320. The limit reached by the previous event leaves no trace, because both start from the
  // press.
  ASSERT_TRUE(apply_ctrl_drag(g.get(), s, 3, 90, 110)); // wider and higher
  EXPECT_FLOAT_EQ(g->window_low, 100.0f);
  EXPECT_FLOAT_EQ(g->window_high, 320.0f);
  EXPECT_FALSE(apply_ctrl_drag(g.get(), s, 4, 0, 0));

  set_slice_view_type(g.get(), KUB_VIEW_SAGITTAL); // its slice normal is negated
  // A new press is needed after the type changed, since the stored start still describes the axial
  // view.
  begin_view_drag(g.get(), 100, 100, &s);
  apply_ctrl_drag(g.get(), s, 2, 100, 96);
  EXPECT_FLOAT_EQ(g->center.x, s.center.x + 4.0f);

  g->view_type = KUB_VIEW_SPHERICAL;
  begin_view_drag(g.get(), 100, 100, &s);
  for (const auto& to : std::vector<std::pair<int, int>>{{140, 100}, {30, 170}, {100, 100}}) {
    apply_ctrl_drag(g.get(), s, 1, to.first, to.second);
    const KubVector3D &u = g->sphere_axis_u, &v = g->sphere_axis_v;
    EXPECT_NEAR(u.x * v.x + u.y * v.y + u.z * v.z, 0.0, 1e-5);
    EXPECT_NEAR(u.x * u.x + u.y * u.y + u.z * u.z, 1.0, 1e-5);
    EXPECT_NEAR(v.x * v.x + v.y * v.y + v.z * v.z, 1.0, 1e-5);
  }
  EXPECT_NEAR(g->sphere_axis_u.x, -1.0, 1e-5); // back at the press: the start axes
  // The ratio starts at 0.4 and grows by 1/256 for a pixel upwards, held between 0.1 and 1. A drag
  // to y = -200 would give 0.4 + 300 / 256 = 1.57 and stops at 1.
  for (const auto& c : std::vector<std::pair<int, float>>{{0, 0.4f + 100 / 256.0f}, {-200, 1.0f}, {300, 0.1f}}) {
    apply_ctrl_drag(g.get(), s, 2, 100, c.first);
    EXPECT_FLOAT_EQ(g->sphere_radius_ratio, c.second) << c.first;
  }
}

TEST(ViewGestures, PlainDragsGrowTheOutlineOrTheRadius) {
  StatePtr g = new_state();
  g->scale = 4.0f;
  g->draw_mode = KUB_DRAW_SPHERE;
  g->radius = 3.0f;
  SliceViewDragStart s{};
  begin_view_drag(g.get(), 128, 128, &s);
  // 8 pixels up at scale 4 add 2 voxels to the radius of 3. The next drag, 72 pixels down, would
  // give 3 - 18 = -15 and is held at 1.
  apply_plain_drag(g.get(), s, 128, 120);
  EXPECT_FLOAT_EQ(g->radius, 5.0f);
  apply_plain_drag(g.get(), s, 128, 200); // below 1.0: stays 1.0
  EXPECT_FLOAT_EQ(g->radius, 1.0f);

  g->draw_mode = KUB_DRAW_FREEHAND;
  g->num_points = 77;
  begin_view_drag(g.get(), 10, 20, &s);
  ASSERT_EQ(g->num_points, 1); // a press always starts a new outline
  for (int i = 0; i < 5000; ++i)
    apply_plain_drag(g.get(), s, 10 + i % 200, 20);
  EXPECT_EQ(g->num_points, kub_max_outline_points);
  // Point 0 is the press, so point 4095 comes from move 4094, at x = 10 + 94 = 104. Later moves
  // are dropped and do not overwrite the end. The first move repeats the press position and still
  // takes a place.
  EXPECT_EQ(g->points[4095].x, 10 + 4094 % 200);
}

TEST(ViewGestures, ButtonsZoomStepChannelsAndThreshold) {
  kub::RawVolumePtr vol = ramp_volume();
  StatePtr g = new_state();
  attach_slice_view_state_to_volume(g.get(), vol.get());
  g->scale = 2.0f;
  g->num_points = 3;
  zoom_view_in(g.get());
  EXPECT_FLOAT_EQ(g->scale, 2.5f);
  // Outline points are pixel positions, so after a zoom they would mark a different part of the
  // volume; the outline is dropped.
  EXPECT_EQ(g->num_points, 0);
  // A step is 0.5, so five steps from 2.5 would reach 0; the scale stops at 1.
  for (int i = 0; i < 5; ++i)
    zoom_view_out(g.get());
  EXPECT_FLOAT_EQ(g->scale, 1.0f);
  step_view_channel(g.get(), vol.get(), +1); // a single channel: no next one
  EXPECT_EQ(g->channel, 0);
  step_view_channel(g.get(), vol.get(), -1);
  EXPECT_EQ(g->channel, 0);
  g->window_low = 100.0f;
  g->window_high = 300.0f;
  // The new window is one unit wide and starts at the old centre, (100 + 300) / 2 = 200, which
  // makes the display black and white.
  set_threshold_window(g.get());
  EXPECT_FLOAT_EQ(g->window_low, 200.0f);
  EXPECT_FLOAT_EQ(g->window_high, 201.0f);
}

// ---- the widgets ----

class SliceViewWidget : public kub::test::Workstation {
protected:
  // The ROI editor page with the current ROI of kind shown.
  SliceView* editor_view_of(int32_t kind) {
    // The kind serves as the row number as well, which works only while the list still holds the
    // default ROIs in this order.
    kub::ui::select_roi_row(kind); // the default ROIs: spherical, freehand, voxelgroup
    kub::ui::select_page(1);
    // Pending GTK events have to run after the page switch, because the drawing area is not mapped
    // before that and pointer events need a mapped widget.
    kub::test::pump();
    SliceView* v = kub::ui::roi_editor_view(kind);
    EXPECT_TRUE(v && gtk_widget_get_mapped(v->drawing_area));
    return v;
  }
};

TEST_F(SliceViewWidget, SelfCrossingFreehandDragBecomesTheStoredBoundary) {
  SliceView* v = editor_view_of(KUB_ROI_FREEHAND);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->geometry->draw_mode, KUB_DRAW_FREEHAND);
  kub::test::drag(v, {{60, 60}, {90, 90}, {120, 120}, {120, 90}, {120, 60}, {90, 90}, {60, 120}});
  EXPECT_EQ(v->dragging, 0);
  // Drawing switches the sync off, so the renderer's cursor cannot move the plane away from under
  // the finished region.
  EXPECT_EQ(get_view_sync(v), 0);
  expect_traced_boundary(v->geometry);
  // The change handler stored the region into the freehand ROI.
  const ROI_OBJECT* roi = get_current_roi_object();
  ASSERT_EQ(roi->type, KUB_ROI_FREEHAND);
  ASSERT_EQ(roi->geometry->num_points, v->geometry->num_points);
  EXPECT_EQ(std::memcmp(roi->geometry->points, v->geometry->points, 4 * v->geometry->num_points), 0);
}

TEST_F(SliceViewWidget, ClickOnABinaryDisplayOutlinesTheWhiteRegion) {
  // The fiber tracking seed view, drawing freehand.
  select_study_object(get_study_object_at_row(0));
  kub::ui::select_page(0);
  kub::test::pump();
  StudyPanelWidgets* panel = kub::ui::study_panel_widgets(KUB_STUDY_FIBER_TRACKING);
  ASSERT_NE(panel, nullptr);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(panel->regions[0].radios[1]), TRUE);
  kub::test::pump();
  SliceView* v = panel->regions[0].view;
  ASSERT_TRUE(gtk_widget_get_mapped(v->drawing_area));
  ASSERT_EQ(v->geometry->draw_mode, KUB_DRAW_FREEHAND);
  set_view_sync(v, 0); // the renderer's cursor no longer moves it
  v->geometry->center = {16.0f, 16.0f, 6.0f};
  gtk_button_clicked(GTK_BUTTON(v->buttons[4])); // " G "
  gtk_button_clicked(GTK_BUTTON(v->buttons[5])); // " T "
  EXPECT_FLOAT_EQ(v->geometry->window_high - v->geometry->window_low, 1.0f);
  const uint8_t* p = plane1(v->geometry);
  int x = -1;
  // Finds the first white pixel of the middle row. Columns 0 and N - 1 are skipped because the
  // pick greys the border.
  for (int i = 1; i < N - 1 && x < 0; ++i)
    if (p[128 * N + i] == 255)
      x = i;
  ASSERT_GE(x, 0) << "the phantom's head shows white at the threshold";
  kub::test::click(v, x, 128);
  EXPECT_EQ(p[0], 128); // the display's border greyed
  expect_traced_boundary(v->geometry);
  EXPECT_GT(v->geometry->num_points, 20);
  // The panel's change handler stored the outline into the study's seed selection.
  const STUDY_OBJECT* s = get_current_study_object();
  EXPECT_EQ(s->ft.seed.selection_mode, KUB_SELECTION_FREEHAND);
  EXPECT_EQ(s->ft.seed.geometry->num_points, v->geometry->num_points);
}

TEST_F(SliceViewWidget, CtrlDragPansAndDiscardsTheRegion) {
  SliceView* v = editor_view_of(KUB_ROI_FREEHAND);
  ASSERT_NE(v, nullptr);
  const KubVector3D c0 = v->geometry->center;
  const float s = v->geometry->scale;
  // Only the distance from press to release counts, (20, 8) pixels; the stop in between must not
  // be added on top.
  kub::test::drag(v, {{100, 100}, {110, 104}, {120, 108}}, 1, GDK_CONTROL_MASK);
  EXPECT_FLOAT_EQ(v->geometry->center.x, c0.x - 20.0f / s);
  EXPECT_FLOAT_EQ(v->geometry->center.y, c0.y - 8.0f / s);
  EXPECT_LE(v->geometry->num_points, 1);
}

TEST_F(SliceViewWidget, RightCtrlDragChangesTheWindowWithoutTheChangeHandler) {
  SliceView* v = editor_view_of(KUB_ROI_FREEHAND);
  ASSERT_NE(v, nullptr);
  const ROI_OBJECT* roi = get_current_roi_object();
  const float stored_low = roi->geometry->window_low;
  const float lo = v->geometry->window_low, hi = v->geometry->window_high;
  // Half width grows by 10 and the centre falls by 10, so the low end moves by -20 and the high
  // end stays where it was.
  kub::test::drag(v, {{100, 100}, {90, 90}}, 3, GDK_CONTROL_MASK); // 10 wider on each side, centre 10 up
  EXPECT_NEAR(v->geometry->window_low, lo - 20.0f, 1e-3);
  EXPECT_NEAR(v->geometry->window_high, hi, 1e-3);
  EXPECT_FLOAT_EQ(roi->geometry->window_low, stored_low); // nothing stored
}

TEST_F(SliceViewWidget, SphereRadiusDraggedBelowOneStaysOne) {
  SliceView* v = editor_view_of(KUB_ROI_SPHERICAL);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->geometry->draw_mode, KUB_DRAW_SPHERE);
  kub::test::drag(v, {{128, 128}, {128, 200}, {128, 250}});
  EXPECT_FLOAT_EQ(v->geometry->radius, 1.0f);
  EXPECT_FLOAT_EQ(get_current_roi_object()->geometry->radius, 1.0f);
  // This drag starts from the stored radius of 1, not from the negative length the first one would
  // have reached, so 64 pixels up add exactly 64 / scale.
  kub::test::drag(v, {{128, 128}, {128, 64}});
  EXPECT_FLOAT_EQ(v->geometry->radius, 1.0f + 64.0f / v->geometry->scale);
}

TEST_F(SliceViewWidget, ThresholdZoomAndSyncButtons) {
  SliceView* v = editor_view_of(KUB_ROI_FREEHAND);
  ASSERT_NE(v, nullptr);
  set_view_sync(v, 1);
  v->geometry->window_low = 100.0f;
  v->geometry->window_high = 300.0f;
  gtk_button_clicked(GTK_BUTTON(v->buttons[5])); // " T "
  EXPECT_FLOAT_EQ(v->geometry->window_low, 200.0f);
  EXPECT_FLOAT_EQ(v->geometry->window_high, 201.0f);
  EXPECT_EQ(get_view_sync(v), 0);
  EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(v->sync_toggle)));
  // 40 clicks take off up to 20 in steps of 0.5, more than enough to run into the lower limit of 1
  // from a usual starting scale.
  for (int i = 0; i < 40; ++i)
    gtk_button_clicked(GTK_BUTTON(v->buttons[1])); // zoom out
  EXPECT_FLOAT_EQ(v->geometry->scale, 1.0f);
  gtk_button_clicked(GTK_BUTTON(v->buttons[0]));
  EXPECT_FLOAT_EQ(v->geometry->scale, 1.5f);

  // "sync." on: the next renderer update follows the cursor and calls the change handler once.
  gtk_button_clicked(GTK_BUTTON(v->sync_toggle));
  EXPECT_EQ(get_view_sync(v), 1);
  // Switching the sync on stores nothing yet; it marks a callback as due, and the next
  // follow_renderer moves the view, runs the handler and clears the mark.
  EXPECT_EQ(v->callback_pending, 1);
  follow_renderer(v, {7.0f, 8.0f, 9.0f}, {1, 0, 0}, {0, 1, 0});
  EXPECT_EQ(v->callback_pending, 0);
  EXPECT_FLOAT_EQ(v->geometry->center.z, 9.0f);
  EXPECT_FLOAT_EQ(get_current_roi_object()->geometry->center.z, 9.0f); // stored by the handler
}

TEST_F(SliceViewWidget, ViewTypeMenusSetAxesSyncAndTheShownBar) {
  SliceView* v = editor_view_of(KUB_ROI_FREEHAND);
  ASSERT_NE(v, nullptr);
  // Switched off first, so that the sync found on afterwards must come from choosing a planar
  // type. The spherical type does the reverse and also disables the toggle.
  set_view_sync(v, 0);
  gtk_menu_item_activate(GTK_MENU_ITEM(v->type_items[0][1])); // "Sagittal"
  EXPECT_EQ(v->geometry->view_type, KUB_VIEW_SAGITTAL);
  EXPECT_FLOAT_EQ(v->geometry->axis_u.y, 1.0f);
  EXPECT_EQ(get_view_sync(v), 1);
  EXPECT_TRUE(gtk_widget_get_visible(v->type_menus[1]));
  EXPECT_FALSE(gtk_widget_get_visible(v->type_menus[0]));
  // Each view type shows its own menu bar, so the item is taken from bar 1, the sagittal one now
  // visible.
  gtk_menu_item_activate(GTK_MENU_ITEM(v->type_items[1][4])); // "Spherical"
  EXPECT_EQ(v->geometry->view_type, KUB_VIEW_SPHERICAL);
  EXPECT_EQ(get_view_sync(v), 0);
  EXPECT_FALSE(gtk_widget_get_sensitive(v->sync_toggle));
  EXPECT_TRUE(gtk_widget_get_visible(v->type_menus[4]));
  // A spherical view renders its disc: the corners stay black.
  EXPECT_EQ(plane1(v->geometry)[0], 0);
}

} // namespace

namespace {

// A view whose shown values all lie above the automatic window's top (the phantom's So is one value
// inside the head) is never one white square; a window the user set is left alone.
TEST(SaturatedWindow, TheAutomaticWindowGivesWayToTheShownRange) {
  struct Case {
    const char* what;
    int16_t inside, centre; // channel 0 inside the head, and at its middle column
    bool user_window;       // the window was set by hand before
    float low, high;        // expected window; low < 0: it stays
  };
  const Case cases[] = {
      {"flat head", 1000, 1000, false, 0.0f, 4000.0f / 3.0f},
      {"bright middle, all above the window", 1000, 1200, false, 1000.0f, 1200.0f},
      {"dark middle: contrast in the window", 1000, 200, false, -1.0f, 0.0f},
      {"flat head, window set by hand", 1000, 1000, true, -1.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KubIntSize3D s{32, 32, 8};
    kub::RawVolumePtr v(KUB_NewSingleChannelRawVolumeData(&s, KUB_VOXEL_UNIT_SINT16, KUB_VOXEL_TYPE_GREY));
    int16_t*** a = kub_array3d<int16_t>(v.get(), 0);
    for (int z = 1; z < 7; ++z) // background above and below the head
      for (int y = 2; y < 30; ++y)
        for (int x = 2; x < 30; ++x)
          a[z][y][x] = x == 16 ? c.centre : c.inside;
    StatePtr g = new_state();
    attach_slice_view_state_to_volume(g.get(), v.get());
    // Nothing but the window's value marks it as set by hand; a window that differs from the
    // automatic one has to be enough to keep it.
    if (c.user_window)
      g->window_high += 10.0f;
    const float before_low = g->window_low, before_high = g->window_high;
    g->center = {16.0f, 16.0f, 4.0f};
    // The fit judges the values the view shows, so the plane must be rendered before it is called,
    // and rendered again afterwards for the greys to follow the new window.
    render_slice_view_state(g.get(), v.get());
    const bool changed = fit_saturated_window(g.get(), v.get());
    // A low of -1 in the table means that no change is expected. For a single shown value the new
    // window runs from 0 to 4/3 of it, so 1000 maps to 255 * 0.75 = 191, a grey and not white.
    EXPECT_EQ(changed, c.low >= 0.0f);
    if (!changed) {
      EXPECT_FLOAT_EQ(g->window_low, before_low);
      EXPECT_FLOAT_EQ(g->window_high, before_high);
      continue;
    }
    EXPECT_FLOAT_EQ(g->window_low, c.low);
    EXPECT_FLOAT_EQ(g->window_high, c.high);
    render_slice_view_state(g.get(), v.get());
    EXPECT_LT(plane1(g.get())[100 * N + 100], 255); // the head's middle no longer maps to white
    // A second call must find nothing to do, or the window would keep shifting from one redraw to
    // the next.
    EXPECT_FALSE(fit_saturated_window(g.get(), v.get())); // and it stays so
  }
}

} // namespace
