// Object groups and channels as VTK data: no display needed.

#include "renderer/window/scene.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <vtkCellArray.h>
#include <vtkDataArray.h>
#include <vtkImageData.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkUnsignedCharArray.h>

namespace {

using kub::renderer::build_channel_image;
using kub::renderer::build_group_geometry;
using kub::renderer::GroupGeometry;

kub::ObjectGroupPtr group_of(int32_t capacity) { return kub::ObjectGroupPtr(KUB_NewObjectGroup(capacity)); }

// Must return void because ASSERT_GE uses a plain return. A failure ends just this helper, and the
// calling test runs on.
void add(KubObjectGroup* g, int32_t type, void* o, float r, float gr, float b, float a) {
  const float rgba[4] = {r, gr, b, a};
  ASSERT_GE(KUB_AddObjectToGroup(g, type, o, rgba), 0);
}

// Reads one point's colour as ints, so that failed comparisons print numbers instead of
// characters. The result goes through an out parameter since ASSERT_NE needs a void function.
void colour(vtkPolyData* pd, vtkIdType i, int out[4]) {
  auto* c = vtkUnsignedCharArray::SafeDownCast(pd->GetPointData()->GetArray("colours"));
  ASSERT_NE(c, nullptr);
  for (int k = 0; k < 4; ++k)
    out[k] = c->GetTypedComponent(i, k);
}

TEST(SceneGeometry, SolidsSpanTheirRadiiAlongTheirAxesTimesTheVoxelSize) {
  struct Case {
    const char* what;
    float centre[3];
    float axis1[3], axis2[3], axis3[3];
    float r[3];
    double voxel;
  };
  // The swapped case points the radius of 9 along z, 4 along x and 2 along y, which would expose
  // radii applied to world axes instead of the object's own. At voxel size 1.5 its z bounds are
  // (12 - 9) * 1.5 = 4.5 and (12 + 9) * 1.5 = 31.5.
  const Case cases[] = {
      {"sphere", {10.5f, 20.5f, 5.5f}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {4, 4, 4}, 1.0},
      {"sphere, 2 mm voxels", {10.5f, 20.5f, 5.5f}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {3, 3, 3}, 2.0},
      {"ellipsoid", {30, 40, 12}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {9, 4, 2}, 1.0},
      {"ellipsoid, axes swapped", {30, 40, 12}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {9, 4, 2}, 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto g = group_of(1);
    // Equal radii select the sphere constructor, which takes no axes. A new case with equal radii
    // and turned axes goes down the ellipsoid path because of the axis1 test.
    const bool sphere = c.r[0] == c.r[1] && c.r[1] == c.r[2] && c.axis1[0] == 1;
    if (sphere)
      add(g.get(), KUB_OBJECT_SPHERE, KUB_NewSphereObject(c.centre, c.r[0]), 1, 0, 0, 1);
    else
      add(g.get(),
          KUB_OBJECT_ELLIPSOID,
          KUB_NewEllipsoidObject(c.centre, c.axis1, c.axis2, c.axis3, c.r[0], c.r[1], c.r[2]),
          1,
          0,
          0,
          1);
    const GroupGeometry geo = build_group_geometry(*g, c.voxel);
    ASSERT_TRUE(geo.solids);
    EXPECT_FALSE(geo.lines);
    EXPECT_FALSE(geo.tubes);
    EXPECT_FALSE(geo.meshes);
    EXPECT_EQ(geo.objects, 1);
    double b[6];
    geo.solids->GetBounds(b);
    for (int k = 0; k < 3; ++k) {
      // Half extent along world axis k: the radius whose axis points along k.
      double half = 0.0;
      const float* axes[3] = {c.axis1, c.axis2, c.axis3};
      // Exact just for axes parallel to the world axes, where a single term is non-zero. A tilted
      // ellipsoid needs the root of the summed squares instead, so tilted cases belong in the next
      // test.
      for (int a = 0; a < 3; ++a)
        half += std::fabs(axes[a][k]) * c.r[a];
      // The 2 % tolerance scales with the half extent: for the sphere of radius 3 with 2 mm voxels
      // it is 0.12 mm around 15 and 27 on the x axis.
      EXPECT_NEAR(b[2 * k], (c.centre[k] - half) * c.voxel, 0.02 * half * c.voxel) << k;
      EXPECT_NEAR(b[2 * k + 1], (c.centre[k] + half) * c.voxel, 0.02 * half * c.voxel) << k;
    }
    // Normals are unit and point away from the centre.
    vtkDataArray* n = geo.solids->GetPointData()->GetNormals();
    ASSERT_NE(n, nullptr);
    // A stride of 17 samples 22 of the 362 sphere points (15 rings of 24 plus two poles), and as
    // it does not divide 24 it visits different angles on different rings.
    for (vtkIdType i = 0; i < geo.solids->GetNumberOfPoints(); i += 17) {
      double p[3], nn[3];
      geo.solids->GetPoint(i, p);
      n->GetTuple(i, nn);
      double dot = 0, len = 0;
      for (int k = 0; k < 3; ++k) {
        // The centre is scaled by the voxel size because the points already are. A positive
        // product means the normal leans outwards; it need not be parallel to the radius on an
        // ellipsoid.
        dot += nn[k] * (p[k] - c.centre[k] * c.voxel);
        // The squared length suffices, as it is 1 exactly when the length is 1.
        len += nn[k] * nn[k];
      }
      EXPECT_NEAR(len, 1.0, 1e-4);
      EXPECT_GT(dot, 0.0);
    }
  }
}

TEST(SceneGeometry, TiltedEllipsoidReachesItsLongRadiusAlongItsAxis) {
  auto g = group_of(1);
  // The first two axes are a 3-4-5 rotation in the xy plane, so they are unit length and
  // perpendicular without rounding trouble.
  const float c[3] = {0, 0, 0}, a1[3] = {0.6f, 0.8f, 0}, a2[3] = {-0.8f, 0.6f, 0}, a3[3] = {0, 0, 1};
  add(g.get(), KUB_OBJECT_ELLIPSOID, KUB_NewEllipsoidObject(c, a1, a2, a3, 10, 2, 1), 0, 1, 0, 1);
  const GroupGeometry geo = build_group_geometry(*g, 1.0);
  ASSERT_TRUE(geo.solids);
  double far = 0.0;
  for (vtkIdType i = 0; i < geo.solids->GetNumberOfPoints(); ++i) {
    double p[3];
    geo.solids->GetPoint(i, p);
    // Projects the point on the long axis; the z term is left out because a1 has none. The other
    // two projections must stay within radii 2 and 1.
    far = std::max(far, std::fabs(p[0] * a1[0] + p[1] * a1[1]));
    EXPECT_LE(std::fabs(p[0] * a2[0] + p[1] * a2[1]), 2.0 + 1e-4);
    EXPECT_LE(std::fabs(p[2]), 1.0 + 1e-4);
  }
  // Needs a vertex right on the long axis, which the equator ring of the unit sphere supplies.
  // With a phi resolution of 16 the nearest ring would lie 6° off, reach about 9.945 and miss this
  // tolerance.
  EXPECT_NEAR(far, 10.0, 0.05);
}

TEST(SceneGeometry, EveryPolylineOfAGroupIsOneCellOfOnePolyData) {
  struct Case {
    int32_t lines, points;
  };
  // The largest case merges 1000 lines of 100 points into one poly data of 100000 points.
  for (const Case c : {Case{1, 2}, Case{7, 30}, Case{1000, 100}}) {
    SCOPED_TRACE(std::to_string(c.lines) + " x " + std::to_string(c.points));
    auto g = group_of(c.lines);
    for (int32_t l = 0; l < c.lines; ++l) {
      KubPolylineObject* pl = KUB_NewPolylineObject(c.points);
      for (int32_t k = 0; k < c.points; ++k) {
        // x grows with k, so no two neighbours coincide and add_line drops none. The point count
        // below relies on that.
        pl->points[3 * k] = static_cast<float>(k);
        pl->points[3 * k + 1] = static_cast<float>(l);
        pl->points[3 * k + 2] = 1.5f;
      }
      add(g.get(), KUB_OBJECT_POLYLINE, pl, 0.2f, 0.4f, 0.6f, 1.0f);
    }
    const GroupGeometry geo = build_group_geometry(*g, 1.0);
    ASSERT_TRUE(geo.lines);
    EXPECT_EQ(geo.lines->GetNumberOfLines(), c.lines);
    EXPECT_EQ(geo.lines->GetNumberOfPoints(), static_cast<vtkIdType>(c.lines) * c.points);
    EXPECT_EQ(geo.objects, c.lines);
    int rgba[4];
    // The last id belongs to the last line, so this also shows that colours were still in step
    // with points after all earlier lines. 0.2, 0.4 and 0.6 times 255 give 51, 102 and 153.
    colour(geo.lines, geo.lines->GetNumberOfPoints() - 1, rgba);
    EXPECT_EQ(rgba[0], 51);
    EXPECT_EQ(rgba[1], 102);
    EXPECT_EQ(rgba[2], 153);
    EXPECT_EQ(rgba[3], 255);
  }
}

TEST(SceneGeometry, PointColoursKeepTheirOwnHueAndTakeTheObjectAlpha) {
  struct Case {
    float object_alpha;
    float point[4];
    int expect[4];
  };
  // Expected bytes round to nearest: 0.5 becomes 128, and a point alpha of 0.25 with object alpha
  // 1 is 63.75, so 64. The last case keeps white at alpha 0, showing that alpha is not multiplied
  // into the colour.
  const Case cases[] = {
      {1.0f, {1.0f, 0.0f, 0.5f, 1.0f}, {255, 0, 128, 255}},
      {0.5f, {0.0f, 1.0f, 0.0f, 1.0f}, {0, 255, 0, 128}},
      {1.0f, {0.2f, 0.2f, 0.2f, 0.25f}, {51, 51, 51, 64}},
      {0.0f, {1.0f, 1.0f, 1.0f, 1.0f}, {255, 255, 255, 0}},
  };
  for (const Case& c : cases) {
    auto g = group_of(2);
    KubPolylineObject* pl = KUB_NewPolylineObject(2);
    ASSERT_EQ(KUB_AddColorsToPolylineObject(pl), 0);
    KubTubeObject* t = KUB_NewTubeObject(2);
    ASSERT_EQ(KUB_AddColorsToTubeObject(t), 0);
    for (int k = 0; k < 2; ++k) {
      // The two points differ in x, so both are kept and point 1 exists for the check below.
      pl->points[3 * k] = t->points[3 * k] = static_cast<float>(k);
      t->radii[k] = 0.5f;
      std::copy(c.point, c.point + 4, pl->point_colors.data() + 4 * k);
      std::copy(c.point, c.point + 4, t->point_colors.data() + 4 * k);
    }
    // The object colour differs from the point colours in the cases, so it would show up if it
    // leaked into the result.
    add(g.get(), KUB_OBJECT_POLYLINE, pl, 0.9f, 0.9f, 0.1f, c.object_alpha);
    add(g.get(), KUB_OBJECT_TUBE, t, 0.9f, 0.9f, 0.1f, c.object_alpha);
    const GroupGeometry geo = build_group_geometry(*g, 1.0);
    ASSERT_TRUE(geo.lines);
    ASSERT_TRUE(geo.tubes);
    // Lines and tubes share add_line but fill different buckets, so both outputs are checked.
    for (vtkPolyData* pd : {geo.lines.GetPointer(), geo.tubes.GetPointer()}) {
      int rgba[4];
      colour(pd, 1, rgba);
      for (int k = 0; k < 4; ++k)
        EXPECT_EQ(rgba[k], c.expect[k]) << k;
    }
  }
}

TEST(SceneGeometry, SegmentsTubesMeshesAndNestedGroupsLandInTheirKinds) {
  auto g = group_of(8);
  const float s0[3] = {1, 2, 3}, s1[3] = {4, 5, 6};
  add(g.get(), KUB_OBJECT_SEGMENT, KUB_NewSegmentObject(s0, s1, 0.5f, 0), 1, 0.5f, 0, 1);
  KubSegmentsObject* ss = KUB_NewSegmentsObject(3);
  for (int k = 0; k < 9; ++k) {
    ss->start_points[k] = static_cast<float>(k);
    ss->end_points[k] = static_cast<float>(k) + 1.0f;
  }
  add(g.get(), KUB_OBJECT_SEGMENTS, ss, 0.5f, 0, 1, 1);
  // A tube whose third point repeats the second: the repeat is dropped, the radii scale with the voxel.
  KubTubeObject* t = KUB_NewTubeObject(4);
  const float tp[12] = {0, 0, 0, 1, 0, 0, 1, 0, 0, 2, 0, 0};
  std::copy(tp, tp + 12, t->points.data());
  // The radius at index 2 belongs to the repeated point and must vanish with it. If it stayed, the
  // third stored radius would be 2 instead of 4.
  const float tr[4] = {0.5f, 1.0f, 1.0f, -2.0f};
  std::copy(tr, tr + 4, t->radii.data());
  add(g.get(), KUB_OBJECT_TUBE, t, 0, 1, 0, 1);
  // A mesh with one triangle pointing past its vertices: that triangle is left out.
  KubTriangleMeshObject* m = KUB_NewTriangleMeshObject(3, 4);
  // Index 9 lies beyond the four vertices. The vertices form a unit square, whose x maximum of 1
  // becomes 2 after scaling.
  const int32_t tri[9] = {0, 1, 2, 0, 2, 3, 0, 3, 9};
  std::copy(tri, tri + 9, m->triangles.data());
  for (int v = 0; v < 4; ++v) {
    m->vertices[3 * v] = static_cast<float>(v & 1);
    m->vertices[3 * v + 1] = static_cast<float>(v >> 1);
    m->vertex_normals[3 * v + 2] = 1.0f;
  }
  add(g.get(), KUB_OBJECT_TRIANGLE_MESH, m, 0.5f, 0.25f, 0, 1);
  // The inner group is one level down, yet its sphere and segment must land in the same poly data
  // as the outer objects.
  KubObjectGroup* inner = KUB_NewObjectGroup(2);
  const float c[3] = {5, 5, 5};
  add(inner, KUB_OBJECT_SPHERE, KUB_NewSphereObject(c, 1.0f), 0, 0, 1, 1);
  add(inner, KUB_OBJECT_SEGMENT, KUB_NewSegmentObject(s0, c, 0.1f, 0), 0, 1, 1, 1);
  add(g.get(), KUB_OBJECT_GROUP, inner, 1, 1, 1, 1);
  // Flag 0: not drawn.
  const float hidden[3] = {50, 50, 50};
  const int32_t slot = KUB_AddObjectToGroup(g.get(), KUB_OBJECT_SPHERE, KUB_NewSphereObject(hidden, 1.0f), nullptr);
  ASSERT_GE(slot, 0);
  // Cleared after adding, so the object is present but must count as skipped.
  g->object_flags[static_cast<size_t>(slot)] = 0;

  const GroupGeometry geo = build_group_geometry(*g, 2.0);
  ASSERT_TRUE(geo.lines && geo.tubes && geo.solids && geo.meshes);
  EXPECT_EQ(geo.lines->GetNumberOfLines(), 1 + 3 + 1); // segment, the set's three, the nested segment
  EXPECT_EQ(geo.tubes->GetNumberOfLines(), 1);
  // Four points minus the repeat.
  EXPECT_EQ(geo.tubes->GetNumberOfPoints(), 3);
  vtkDataArray* radius = geo.tubes->GetPointData()->GetScalars();
  ASSERT_NE(radius, nullptr);
  EXPECT_FLOAT_EQ(radius->GetTuple1(0), 1.0f);
  EXPECT_FLOAT_EQ(radius->GetTuple1(1), 2.0f);
  EXPECT_FLOAT_EQ(radius->GetTuple1(2), 4.0f); // |−2| × 2 mm
  EXPECT_EQ(geo.meshes->GetNumberOfPolys(), 2);
  EXPECT_EQ(geo.meshes->GetNumberOfPoints(), 4);
  double b[6];
  geo.meshes->GetBounds(b);
  EXPECT_DOUBLE_EQ(b[1], 2.0);
  geo.solids->GetBounds(b);
  EXPECT_LT(b[1], 20.0); // the hidden sphere at 100 mm is not there
  // The nested sphere spans 4..6 in voxels, so its left edge is at 8 mm.
  EXPECT_NEAR(b[0], 8.0, 0.05);
  int rgba[4];
  // Point 0 is the start of the first object added, the single segment. Its green of 0.5 is stored
  // as 128.
  colour(geo.lines, 0, rgba);
  EXPECT_EQ(rgba[0], 255);
  EXPECT_EQ(rgba[1], 128);
  EXPECT_EQ(rgba[2], 0);
  // Five at the top level, namely segment, segment set, tube, mesh and the group itself, plus two
  // inside it. The set counts once although it makes three cells.
  EXPECT_EQ(geo.objects, 5 + 2);
  EXPECT_EQ(geo.skipped, 1);
}

TEST(SceneGeometry, ObjectsWithCountsBeyondTheirArraysAreSkipped) {
  auto g = group_of(3);
  KubPolylineObject* pl = KUB_NewPolylineObject(4);
  // Nine points need 27 coordinates but the array was made for four.
  pl->num_points = 9;
  add(g.get(), KUB_OBJECT_POLYLINE, pl, 1, 1, 1, 1);
  KubTubeObject* t = KUB_NewTubeObject(4);
  // The coordinates still fit here; just the radii are too few for four points.
  t->radii.resize(2);
  add(g.get(), KUB_OBJECT_TUBE, t, 1, 1, 1, 1);
  KubTriangleMeshObject* m = KUB_NewTriangleMeshObject(1, 3);
  // Five vertices need 15 values where three were allocated. The single triangle is not the reason
  // for the rejection.
  m->num_vertices = 5;
  add(g.get(), KUB_OBJECT_TRIANGLE_MESH, m, 1, 1, 1, 1);
  const GroupGeometry geo = build_group_geometry(*g, 1.0);
  // A rejected object must leave no partial geometry, so each kind stays null.
  EXPECT_FALSE(geo.lines);
  EXPECT_FALSE(geo.tubes);
  EXPECT_FALSE(geo.meshes);
  EXPECT_EQ(geo.objects, 0);
  EXPECT_EQ(geo.skipped, 3);
}

TEST(SceneGeometry, EmptyGroupHasNothing) {
  // The capacity reserves slots without adding objects, so no bucket is used.
  auto g = group_of(4);
  const GroupGeometry geo = build_group_geometry(*g, 1.0);
  EXPECT_FALSE(geo.lines || geo.tubes || geo.solids || geo.meshes);
}

// ---- channels ----

kub::RawVolumePtr two_channel_volume(int32_t unit0) {
  // Three different extents, so that swapped axes change the result. They give 60 voxels, indexed
  // 0..59.
  const KubIntSize4D size{5, 4, 3, 2};
  const int32_t units[2] = {unit0, KUB_VOXEL_UNIT_UINT32};
  const int32_t types[2] = {KUB_VOXEL_TYPE_GREY, KUB_VOXEL_TYPE_RGBA};
  kub::RawVolumePtr v(KUB_NewRawVolumeData(&size, units, types));
  const int64_t n = KUB_GetNumberOfVoxels(v.get());
  auto* c = kub_channel<uint32_t>(v.get(), 1);
  // Red is three times the index, at most 177, so it fits its byte. The low byte 0x11 appears in
  // no expected value, which would reveal a wrong shift.
  for (int64_t i = 0; i < n; ++i)
    c[i] = (static_cast<uint32_t>(i * 3) << 24) | (static_cast<uint32_t>(i) << 16) | (7u << 8) | 0x11u;
  return v;
}

TEST(SceneChannels, GreyChannelsOfEveryUnitBecomeFloatsWithTheirRange) {
  struct Case {
    int32_t unit;
    double lo, hi;
  };
  // With 59 steps the values advance evenly: by 1 for the 8-bit units, 100 for the 16-bit ones and
  // 0.25 for the floating-point ones.
  const Case cases[] = {{KUB_VOXEL_UNIT_UINT8, 0, 59},
                        {KUB_VOXEL_UNIT_SINT8, -30, 29},
                        {KUB_VOXEL_UNIT_SINT16, -3000, 2900},
                        {KUB_VOXEL_UNIT_UINT16, 0, 5900},
                        {KUB_VOXEL_UNIT_SINT32, -30, 29},
                        {KUB_VOXEL_UNIT_FLOAT32, -7.5, 7.25},
                        {KUB_VOXEL_UNIT_FLOAT64, -7.5, 7.25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    auto v = two_channel_volume(c.unit);
    const int64_t n = KUB_GetNumberOfVoxels(v.get());
    // Values rise with the index from lo, evenly, to hi.
    for (int64_t i = 0; i < n; ++i) {
      const double x = c.lo + (c.hi - c.lo) * static_cast<double>(i) / static_cast<double>(n - 1);
      // The value must be written in the channel's own type. lround comes first because a cast
      // alone truncates, and x may fall just below the intended integer.
      switch (c.unit) {
      case KUB_VOXEL_UNIT_UINT8:
        kub_channel<uint8_t>(v.get(), 0)[i] = static_cast<uint8_t>(std::lround(x));
        break;
      case KUB_VOXEL_UNIT_SINT8:
        kub_channel<int8_t>(v.get(), 0)[i] = static_cast<int8_t>(std::lround(x));
        break;
      case KUB_VOXEL_UNIT_SINT16:
        kub_channel<int16_t>(v.get(), 0)[i] = static_cast<int16_t>(std::lround(x));
        break;
      case KUB_VOXEL_UNIT_UINT16:
        kub_channel<uint16_t>(v.get(), 0)[i] = static_cast<uint16_t>(std::lround(x));
        break;
      case KUB_VOXEL_UNIT_SINT32:
        kub_channel<int32_t>(v.get(), 0)[i] = static_cast<int32_t>(std::lround(x));
        break;
      case KUB_VOXEL_UNIT_FLOAT32:
        kub_channel<float>(v.get(), 0)[i] = static_cast<float>(x);
        break;
      default:
        kub_channel<double>(v.get(), 0)[i] = x;
        break;
      }
    }
    const auto img = build_channel_image(v.get(), 0, 2.0);
    ASSERT_TRUE(img.slices);
    EXPECT_FALSE(img.colour);
    // Grey channels share one image between both roles; this compares pointers, not voxels.
    EXPECT_EQ(img.volume, img.slices);
    EXPECT_NEAR(img.range[0], c.lo, 1e-3);
    EXPECT_NEAR(img.range[1], c.hi, 1e-3);
    int d[3];
    img.slices->GetDimensions(d);
    EXPECT_EQ(d[0], 5);
    EXPECT_EQ(d[1], 4);
    EXPECT_EQ(d[2], 3);
    double o[3], s[3];
    img.slices->GetOrigin(o);
    img.slices->GetSpacing(s);
    EXPECT_DOUBLE_EQ(o[1], 1.0); // voxel centre 0.5 × 2 mm
    EXPECT_DOUBLE_EQ(s[2], 2.0);
    // The far corner has index 4 + 3 * 5 + 2 * 20 = 59, the last value written. A wrong voxel
    // order would put another value here.
    const float voxel = img.slices->GetScalarComponentAsFloat(4, 3, 2, 0);
    const double last = c.hi;
    EXPECT_NEAR(voxel, last, 1e-3);
  }
}

TEST(SceneChannels, PackedColourChannelsSplitIntoRedGreenBlue) {
  auto v = two_channel_volume(KUB_VOXEL_UNIT_SINT16);
  const auto img = build_channel_image(v.get(), 1, 1.0);
  ASSERT_TRUE(img.slices && img.volume);
  EXPECT_TRUE(img.colour);
  EXPECT_EQ(img.slices->GetNumberOfScalarComponents(), 3);
  EXPECT_EQ(img.volume->GetNumberOfScalarComponents(), 4);
  // Index 7 maps to (2, 1, 0) with red 21, green 7 and blue 7. Index 0 has just blue above zero,
  // so its opacity comes from blue, while at 21 and 177 red is the brightest.
  for (int i : {0, 7, 59}) {
    const int x = i % 5, y = (i / 5) % 4, z = i / 20;
    EXPECT_EQ(img.slices->GetScalarComponentAsDouble(x, y, z, 0), (i * 3) & 0xff) << i;
    EXPECT_EQ(img.slices->GetScalarComponentAsDouble(x, y, z, 1), i) << i;
    EXPECT_EQ(img.slices->GetScalarComponentAsDouble(x, y, z, 2), 7) << i;
    EXPECT_EQ(img.volume->GetScalarComponentAsDouble(x, y, z, 3), std::max({(i * 3) & 0xff, i, 7})) << i;
  }
}

TEST(SceneChannels, MissingChannelGivesNoImage) {
  auto v = two_channel_volume(KUB_VOXEL_UNIT_SINT16);
  // The volume has channels 0 and 1, so 2 is the first index past the end.
  for (int32_t ch : {-1, 2, 99})
    EXPECT_FALSE(build_channel_image(v.get(), ch, 1.0).slices) << ch;
  EXPECT_FALSE(build_channel_image(nullptr, 0, 1.0).slices);
  // Colour only for type 2 in unit 4.
  v->voxel_type[0] = KUB_VOXEL_TYPE_RGBA;
  // Channel 0 now has the colour type but keeps its 16-bit unit, so the type alone must not be
  // enough.
  EXPECT_FALSE(kub::renderer::is_colour_channel(v.get(), 0));
  EXPECT_TRUE(kub::renderer::is_colour_channel(v.get(), 1));
}

} // namespace
