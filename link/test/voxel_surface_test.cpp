// Voxel-surface meshes and outlines of small masks.

#include "link/voxel_surface.h"

#include <array>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Turns small hand-written masks into surface meshes and outlines and checks the resulting
// geometry and counts. A helper builds the mask volume from a flat list, and the tests pass it to
// the mesh function, the outline function or both. Single voxels are checked down to coordinates,
// normals and winding; larger masks are checked by how many voxels and faces remain visible.
// Origin and scale are chosen so that the expected coordinates are exact in float, which allows
// comparison without a tolerance.
kub::RawVolumePtr mask_of(int32_t x, int32_t y, int32_t z, const std::vector<uint8_t> &bits) {
  KubIntSize3D s{x, y, z};
  kub::RawVolumePtr v{KUB_NewSingleChannelRawVolumeData(&s, KUB_VOXEL_UNIT_UINT8, KUB_VOXEL_TYPE_GREY)};
  // The list runs with x fastest, then y, then z, so voxel (x, y, z) is entry (z * ny + y) * nx +
  // x.
  for (size_t i = 0; i < bits.size(); ++i)
    kub_channel<uint8_t>(v.get(), 0)[i] = bits[i];
  return v;
}

// The origin is the centre of voxel 0, so at scale 1 this half shifts voxel i from [i - 0.5, i +
// 0.5] to [i, i + 1].
const KubVector3D half{0.5f, 0.5f, 0.5f};
const float colour[4] = {0.2f, 0.4f, 0.6f, 1.0f};

TEST(VoxelSurface, OneVoxelMeshCoversItsCell) {
  // voxel (1, 0, 2) of a 3 × 1 × 3 mask occupies [1, 2] × [0, 1] × [2, 3]
  std::vector<uint8_t> bits(9, 0);
  // z = 2, y = 0, x = 1 gives (2 * 1 + 0) * 3 + 1 = 7.
  bits[2 * 3 + 1] = 1;
  auto m = mask_of(3, 1, 3, bits);
  kub::ObjectGroupPtr g{KUB_GetVoxelSurfaceMeshes(m.get(), &half, 1.0f, colour)};
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->num_objects, 1);
  EXPECT_EQ(g->object_types[0], KUB_OBJECT_TRIANGLE_MESH);
  EXPECT_EQ(g->object_flags[0], 1);
  EXPECT_EQ(g->object_colors[0]->green, 0.4f);
  const auto *mesh = static_cast<const KubTriangleMeshObject *>(g->objects[0]);
  // Six faces × 4 corners: the cube's 8 corners are not shared between faces, because each face
  // needs its own normal there.
  ASSERT_EQ(mesh->num_vertices, 24);
  ASSERT_EQ(mesh->num_triangles, 12);
  const float lo[3] = {1, 0, 2}, hi[3] = {2, 1, 3};
  for (int v = 0; v < 24; ++v)
    for (int a = 0; a < 3; ++a) {
      const float c = mesh->vertices[3 * v + a];
      EXPECT_TRUE(c == lo[a] || c == hi[a]) << "vertex " << v << " axis " << a << " = " << c;
    }
  // faces in the order -z, +z, -y, +y, -x, +x; triangles (0,1,2), (2,3,0) of each quad wind outward
  const int axis[6] = {2, 2, 1, 1, 0, 0};
  for (int f = 0; f < 6; ++f) {
    SCOPED_TRACE(f);
    // Within each pair of faces the negative side comes first, so odd numbers point in the
    // positive direction.
    const float sign = f % 2 ? 1.0f : -1.0f;
    for (int k = 0; k < 4; ++k) {
      const int v = 4 * f + k;
      // All four corners must lie in the plane of their face, on the far side for positive faces
      // and on the near side for negative ones.
      EXPECT_EQ(mesh->vertices[3 * v + axis[f]], sign > 0 ? hi[axis[f]] : lo[axis[f]]);
      for (int a = 0; a < 3; ++a)
        EXPECT_EQ(mesh->vertex_normals[3 * v + a], a == axis[f] ? sign : 0.0f);
    }
    for (int t = 0; t < 2; ++t) {
      const int32_t *tri = &mesh->triangles[3 * (2 * f + t)];
      const std::array<int32_t, 3> expected = t == 0 ? std::array<int32_t, 3>{4 * f, 4 * f + 1, 4 * f + 2}
                                                     : std::array<int32_t, 3>{4 * f + 2, 4 * f + 3, 4 * f};
      EXPECT_EQ((std::array<int32_t, 3>{tri[0], tri[1], tri[2]}), expected);
      const float *p0 = &mesh->vertices[3 * tri[0]];
      const float *p1 = &mesh->vertices[3 * tri[1]];
      const float *p2 = &mesh->vertices[3 * tri[2]];
      const float e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
      const float e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
      // Cross product of the two edges from p0; its direction follows from the order of the
      // corners alone, independent of the stored normals.
      const float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
      // For face 0 (-z) the edges are (0, 1, 0) and (1, 1, 0), whose product has z = -1;
      // multiplied by the sign -1 this is positive, so the triangle winds outward.
      EXPECT_GT(n[axis[f]] * sign, 0.0f);
    }
  }
}

TEST(VoxelSurface, OneVoxelOutlineHas24Segments) {
  auto m = mask_of(1, 1, 1, {1});
  kub::ObjectGroupPtr g{KUB_GetVoxelSurfaceOutlines(m.get(), &half, 2.0f, colour)};
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->num_objects, 1);
  EXPECT_EQ(g->object_types[0], KUB_OBJECT_SEGMENTS);
  const auto *s = static_cast<const KubSegmentsObject *>(g->objects[0]);
  // Six faces × 4 edges; the cube's 12 edges appear twice, once for each face that meets there.
  ASSERT_EQ(s->num_segments, 24);
  // scale 2 around origin 0.5: the voxel spans [-0.5, 1.5]; every segment is one cube edge long
  for (int i = 0; i < 24; ++i) {
    float len2 = 0;
    for (int a = 0; a < 3; ++a) {
      const float p = s->start_points[3 * i + a];
      EXPECT_TRUE(p == -0.5f || p == 1.5f) << p;
      const float d = s->end_points[3 * i + a] - p;
      len2 += d * d;
    }
    // An edge of length 2 gives 4; a face diagonal would give 8 although its end points also pass
    // the check above.
    EXPECT_EQ(len2, 4.0f);
  }
}

TEST(VoxelSurface, OnlyBoundaryVoxelsWithTheirExposedFaces) {
  struct Case {
    const char *name;
    int32_t nx, ny, nz;
    std::vector<uint8_t> bits;
    int objects;
    // Counts exposed faces over all objects. Two adjacent voxels hide one face each, leaving 2 × 5
    // = 10; the full cube shows 6 × 9 = 54, and its centre voxel yields no object, hence 26.
    int faces;
  } cases[] = {
      {"empty", 2, 2, 1, {0, 0, 0, 0}, 0, 0},
      {"two voxels side by side", 2, 1, 1, {1, 1}, 2, 10},
      {"value 2 is not set", 2, 1, 1, {1, 2}, 1, 6},
      {"3-cube", 3, 3, 3, std::vector<uint8_t>(27, 1), 26, 54},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto m = mask_of(c.nx, c.ny, c.nz, c.bits);
    kub::ObjectGroupPtr g{KUB_GetVoxelSurfaceMeshes(m.get(), &half, 1.0f, nullptr)};
    kub::ObjectGroupPtr o{KUB_GetVoxelSurfaceOutlines(m.get(), &half, 1.0f, nullptr)};
    ASSERT_NE(g, nullptr);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(g->num_objects, c.objects);
    EXPECT_EQ(o->num_objects, c.objects);
    int faces = 0, edges = 0;
    for (int i = 0; i < g->num_objects; ++i) {
      const auto *mesh = static_cast<const KubTriangleMeshObject *>(g->objects[i]);
      // Each face adds 4 vertices and 2 triangles, so half the triangle count is the number of
      // faces.
      EXPECT_EQ(mesh->num_vertices, 2 * mesh->num_triangles);
      faces += mesh->num_triangles / 2;
      // Both functions scan the voxels in the same order, so object i belongs to the same voxel in
      // both groups.
      edges += static_cast<const KubSegmentsObject *>(o->objects[i])->num_segments;
      // Without a colour argument the objects become opaque white.
      EXPECT_EQ(g->object_colors[i]->alpha, 1.0f);
    }
    EXPECT_EQ(faces, c.faces);
    EXPECT_EQ(edges, 4 * c.faces);
    // A size above 0 means that the writer accepts the group, which includes its check of the mesh
    // indices; the empty group still has its 4 count bytes.
    EXPECT_GT(KUB_GetSerializedSizeOfObjectGroup(g.get()), size_t(0));
  }
  // z outermost, x innermost: the first object of the cube is voxel (0, 0, 0), the last (2, 2, 2)
  auto m = mask_of(3, 3, 3, std::vector<uint8_t>(27, 1));
  kub::ObjectGroupPtr g{KUB_GetVoxelSurfaceMeshes(m.get(), &half, 1.0f, nullptr)};
  const auto *first = static_cast<const KubTriangleMeshObject *>(g->objects[0]);
  const auto *last = static_cast<const KubTriangleMeshObject *>(g->objects[25]);
  // The first vertex is the low corner of the -z face, (0, 0, 0), so the sum is 0.
  EXPECT_EQ(first->vertices[0] + first->vertices[1] + first->vertices[2] < 3.0f, true);
  EXPECT_EQ(last->vertices[2], 3.0f); // its first exposed face is +z, at z = 3
  EXPECT_EQ(KUB_GetVoxelSurfaceMeshes(nullptr, &half, 1.0f, nullptr), nullptr);
}

} // namespace
