// Object groups: constructors, slots, the byte form (golden bytes) and the reader's refusals.

#include "link/object_group.h"
#include "testing/console_capture.h"
#include "base/byte_order.h"
#include "base/console.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using kub_testing::ConsoleCapture;

// Asks for the size first and allocates exactly that many bytes, so the sanitizer build can see a
// write past the announced size. Even an empty group takes 4 bytes, which makes a size of 0 an
// unambiguous refusal.
std::vector<uint8_t> serialize(const KubObjectGroup *g) {
  const size_t n = KUB_GetSerializedSizeOfObjectGroup(g);
  std::vector<uint8_t> out(n);
  // The size test comes first so that a refused group is never handed to the writer. A failure is
  // recorded without stopping the test, and the caller then gets a vector that compares unequal to
  // any expected bytes.
  if (n == 0 || KUB_SerializeObjectGroup(g, out.data()) != 0)
    ADD_FAILURE() << "group did not serialize";
  return out;
}

const float red[4] = {1.0f, 0.0f, 0.0f, 1.0f};

// The byte form of this group is 52 bytes: 4 for the count, 24 for the slot's type, flag and
// colour, 24 for the sphere. The nested tests count on that size.
kub::ObjectGroupPtr one_sphere_group() {
  kub::ObjectGroupPtr g{KUB_NewObjectGroup(1)};
  const float c[3] = {1.0f, 2.0f, 3.0f};
  // The result is the index of the slot that was filled, so 0 here means the first slot and not
  // merely success.
  EXPECT_EQ(KUB_AddObjectToGroup(g.get(), KUB_OBJECT_SPHERE, KUB_NewSphereObject(c, 0.5f), red), 0);
  return g;
}

// One object of every type, with and without per-point colours, the mesh's indices in range.
kub::ObjectGroupPtr every_type_group() {
  // Capacity is exactly the number of objects added below. Other tests address them by slot: 0
  // sphere, 1 ellipsoid, 2 segment, 3 segments, 4 and 5 plain polyline and tube, 6 and 7 the
  // coloured pair, 8 mesh, 9 nested group. Adding or reordering objects here means changing those
  // indices and the size sum in the round trip.
  kub::ObjectGroupPtr g{KUB_NewObjectGroup(10)};
  const float a[3] = {0.5f, -1.25f, 7.0f}, b[3] = {2.0f, 3.0f, -4.5f}, c[3] = {0.0f, 1.0f, 0.0f},
              d[3] = {0.0f, 0.0f, 1.0f};
  // Not const, because the red component is changed before the last object is added.
  float rgba[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_SPHERE, KUB_NewSphereObject(a, 2.5f), rgba);
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_ELLIPSOID, KUB_NewEllipsoidObject(a, b, c, d, 1.5f, 0.5f, 0.25f), rgba);
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_SEGMENT, KUB_NewSegmentObject(a, b, 0.125f, 0), rgba);
  // Two segments hold 2·3 = 6 floats in each point array. Starts count up and ends count down, so
  // swapped arrays would show in the bytes.
  KubSegmentsObject *segs = KUB_NewSegmentsObject(2);
  for (int i = 0; i < 6; ++i) {
    segs->start_points[i] = float(i);
    segs->end_points[i] = float(-i);
  }
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_SEGMENTS, segs, rgba);
  // The plain pair is made first and the coloured pair second, which puts them in slots 4, 5 and
  // 6, 7.
  for (bool colours : {false, true}) {
    KubPolylineObject *p = KUB_NewPolylineObject(3);
    for (int i = 0; i < 9; ++i)
      p->points[i] = 0.5f * float(i);
    // Colours are four floats per point, so three points give 12 values, all different from one
    // another.
    if (colours) {
      EXPECT_EQ(KUB_AddColorsToPolylineObject(p), 0);
      for (int i = 0; i < 12; ++i)
        p->point_colors[i] = float(i) / 12.0f;
    }
    KUB_AddObjectToGroup(g.get(), KUB_OBJECT_POLYLINE, p, rgba);
    KubTubeObject *t = KUB_NewTubeObject(2);
    for (int i = 0; i < 6; ++i)
      t->points[i] = float(i) + 0.5f;
    // Assigning replaces the whole vector, so the list must keep one radius per point; the writer
    // refuses a tube whose radii are fewer than its points.
    t->radii = {0.25f, 0.125f};
    if (colours) {
      EXPECT_EQ(KUB_AddColorsToTubeObject(t), 0);
      // Last of the 2·4 colour floats: a reader that stops short or starts at the wrong offset
      // loses it.
      t->point_colors[7] = 0.5f;
    }
    KUB_AddObjectToGroup(g.get(), KUB_OBJECT_TUBE, t, rgba);
  }
  KubTriangleMeshObject *m = KUB_NewTriangleMeshObject(2, 4);
  // Six indices for two triangles, each within 0 to 3 because the mesh has four vertices. An index
  // of 4 would make the whole group unserializable.
  m->triangles = {0, 1, 2, 2, 3, 0};
  for (int i = 0; i < 12; ++i) {
    m->vertices[i] = float(i);
    // True for i = 2, 5, 8 and 11, which gives each of the four vertices the normal (0, 0, 1).
    m->vertex_normals[i] = float(i % 3 == 2);
  }
  EXPECT_EQ(KUB_AddColorsToTriangleMeshObject(m), 0);
  m->vertex_colors[15] = 1.0f;
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_TRIANGLE_MESH, m, rgba);
  kub::ObjectGroupPtr inner = one_sphere_group();
  rgba[0] = 0.0f;
  // release() hands the inner group to the outer one; keeping it in the smart pointer as well
  // would free it twice.
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_GROUP, inner.release(), rgba);
  // Most of the adds above ignore their result, so this count is what reveals a refused object.
  EXPECT_EQ(g->num_objects, 10);
  return g;
}

TEST(ObjectGroup, ConstructorsSetTheirDefaults) {
  kub::ObjectGroupPtr g{KUB_NewObjectGroup(3)};
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->num_objects, 0);
  EXPECT_EQ(g->max_objects, 3);
  // Unused slots already carry flag 1 and no colour, so a slot filled by hand needs only its type
  // and object.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(g->objects[i], nullptr);
    EXPECT_EQ(g->object_types[i], 0);
    EXPECT_EQ(g->object_flags[i], 1);
    EXPECT_EQ(g->object_colors[i], nullptr);
  }
  EXPECT_EQ(KUB_NewObjectGroup(-1), nullptr);

  // A null centre is accepted and means the origin.
  KubSphereObject *s = KUB_NewSphereObject(nullptr, 4.0f);
  EXPECT_EQ(s->center[0], 0.0f);
  EXPECT_EQ(s->display_param_a, 8);
  EXPECT_EQ(s->display_param_b, 142);
  // This object was never added to a group, so the test must delete it itself, naming the type
  // because the deleter serves them all.
  KUB_DeleteObject(KUB_OBJECT_SPHERE, s);
  KubSegmentObject *seg = KUB_NewSegmentObject(nullptr, nullptr, 1.0f, 0);
  EXPECT_EQ(seg->display_param_b, 142);
  KUB_DeleteObject(KUB_OBJECT_SEGMENT, seg);

  KubTriangleMeshObject *m = KUB_NewTriangleMeshObject(2, 4);
  EXPECT_EQ(m->num_triangles, 2);
  EXPECT_EQ(m->num_vertices, 4);
  // Colours are absent until asked for, then sized at four floats per vertex: 4·4 = 16. Asking a
  // second time is refused.
  EXPECT_TRUE(m->vertex_colors.empty());
  EXPECT_EQ(KUB_AddColorsToTriangleMeshObject(m), 0);
  EXPECT_EQ(m->vertex_colors.size(), size_t(16));
  EXPECT_EQ(KUB_AddColorsToTriangleMeshObject(m), -1);
  KUB_DeleteObject(KUB_OBJECT_TRIANGLE_MESH, m);
  EXPECT_EQ(KUB_AddColorsToPolylineObject(nullptr), -1);
  EXPECT_EQ(KUB_NewPolylineObject(-2), nullptr);
  // Deleting null must do nothing, for a group and for a single object; the check is simply that
  // the test gets past these two calls.
  KUB_DeleteObjectGroup(nullptr);
  KUB_DeleteObject(KUB_OBJECT_TUBE, nullptr);
}

TEST(ObjectGroup, SlotsFillInOrderAndRefuseBeyondCapacity) {
  kub::ObjectGroupPtr g{KUB_NewObjectGroup(2)};
  EXPECT_EQ(KUB_AddObjectToGroup(g.get(), KUB_OBJECT_SPHERE, KUB_NewSphereObject(nullptr, 1.0f), red), 0);
  // A null colour is allowed and leaves the slot's colour pointer null, as checked further down.
  EXPECT_EQ(KUB_AddObjectToGroup(g.get(), KUB_OBJECT_TUBE, KUB_NewTubeObject(4), nullptr), 1);
  // a refused object is released (the leak checker of the sanitizer build watches this)
  EXPECT_EQ(KUB_AddObjectToGroup(g.get(), KUB_OBJECT_POLYLINE, KUB_NewPolylineObject(4), red), -1);
  EXPECT_EQ(KUB_AddObjectToGroup(g.get(), KUB_OBJECT_SPHERE, nullptr, red), -1);
  EXPECT_EQ(g->num_objects, 2);
  EXPECT_EQ(g->object_types[1], KUB_OBJECT_TUBE);
  ASSERT_NE(g->object_colors[0], nullptr);
  EXPECT_EQ(g->object_colors[0]->red, 1.0f);
  EXPECT_EQ(g->object_colors[1], nullptr);
  // Slot 1 was added without a colour, so this call has to create one. Index 2 equals num_objects
  // and is out of range.
  EXPECT_EQ(KUB_SetObjectColor(g.get(), 1, 0.0f, 0.5f, 1.0f, 0.25f), 0);
  EXPECT_EQ(g->object_colors[1]->alpha, 0.25f);
  EXPECT_EQ(KUB_SetObjectColor(g.get(), 2, 0.0f, 0.0f, 0.0f, 0.0f), -1);
}

TEST(ObjectGroupBytes, EmptyGroupIsAZeroCount) {
  // The capacity of 8 leaves no trace in the bytes; the count of objects held is what gets
  // written.
  kub::ObjectGroupPtr g{KUB_NewObjectGroup(8)};
  EXPECT_EQ(serialize(g.get()), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(KUB_GetSerializedSizeOfObjectGroup(nullptr), size_t(0));
  EXPECT_EQ(KUB_SerializeObjectGroup(nullptr, nullptr), -1);
}

TEST(ObjectGroupBytes, OneSphere) {
  // Fixed bytes pin the format itself. A round trip alone would still pass if writer and reader
  // changed together.
  constexpr std::array<uint8_t, 52> golden = {
      0x01, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3f, // 0
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f, // 16
      0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x40, 0x40, 0x00, 0x00, 0x00, 0x3f, 0x08, 0x00, 0x00, 0x00, // 32
      0x8e, 0x00, 0x00, 0x00,                                                                         // 48
  };
  auto g = one_sphere_group();
  EXPECT_EQ(serialize(g.get()), std::vector<uint8_t>(golden.begin(), golden.end()));
  // Reads the golden bytes and not the writer's output, so the reader is tested on its own.
  kub::ObjectGroupPtr back{KUB_GetObjectGroupFromSerializedData(golden.data(), golden.size())};
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->num_objects, 1);
  // The cast below checks nothing at run time, so a wrong type has to stop the test here.
  ASSERT_EQ(back->object_types[0], KUB_OBJECT_SPHERE);
  const auto *s = static_cast<const KubSphereObject *>(back->objects[0]);
  EXPECT_EQ(s->center[2], 3.0f);
  EXPECT_EQ(s->radius, 0.5f);
  EXPECT_EQ(back->object_colors[0]->green, 0.0f);
}

TEST(ObjectGroupBytes, PolylineCountIsUnalignedAfterTheColourByte) {
  constexpr std::array<uint8_t, 69> golden = {
      0x01, 0x00, 0x00, 0x00, 0x3d, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // 0
      0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3f, 0x00, 0x03, 0x00, 0x00, // 16
      0x00, 0x00, 0x00, 0x00, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0xc0, 0x3f, 0x00, 0x00, 0x00, // 32
      0x40, 0x00, 0x00, 0x00, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0xc0, 0x3f, 0x00, 0x00, 0x00, // 48
      0x40, 0x00, 0x00, 0x00, 0x3f,                                                                   // 64
  };
  kub::ObjectGroupPtr g{KUB_NewObjectGroup(1)};
  KubPolylineObject *p = KUB_NewPolylineObject(3);
  // Nine floats for three points. The body is then 1 colour byte + 4 count bytes + 3·12 coordinate
  // bytes = 41.
  p->points = {0.5f, 1.0f, 1.5f, 2.0f, 0.5f, 1.0f, 1.5f, 2.0f, 0.5f};
  const float green_half[4] = {0.0f, 1.0f, 0.0f, 0.5f};
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_POLYLINE, p, green_half);
  const auto bytes = serialize(g.get());
  EXPECT_EQ(bytes, std::vector<uint8_t>(golden.begin(), golden.end()));
  ASSERT_EQ(bytes.size(), size_t(4 + 24 + 41));
  EXPECT_EQ(bytes[28], 0);                          // body byte 0: no colours
  // The body starts at 4 + 24 = 28, so the count sits at 29, not a multiple of four. It has to be
  // read bytewise; a plain int32_t load there would be misaligned.
  EXPECT_EQ(kub::get_le_i32(bytes.data() + 29), 3); // body bytes 1-4: the count
  // with colours the body grows by 16 bytes per point
  KUB_AddColorsToPolylineObject(p);
  // The group holds p itself, so colours added through p afterwards change the group's size: 12 +
  // 16 = 28 bytes per point.
  EXPECT_EQ(KUB_GetSerializedSizeOfObjectGroup(g.get()), size_t(4 + 24 + 5 + 28 * 3));
}

TEST(ObjectGroupBytes, NestedGroupIsWrittenInPlace) {
  // 4 + 24·2 + 52 + 24 = 128. The inner group takes the same 52 bytes as on its own, with no
  // length in front of it, so a reader finds its end only by parsing it.
  constexpr std::array<uint8_t, 128> golden = {
      0x02, 0x00, 0x00, 0x00, 0x63, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, // 0
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3f, // 16
      0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f, // 32
      0x00, 0x00, 0x80, 0x3f, 0x01, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, // 48
      0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3f, // 64
      0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x40, 0x40, 0x00, 0x00, 0x00, 0x3f, // 80
      0x08, 0x00, 0x00, 0x00, 0x8e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0xbf, 0x00, 0x00, 0x00, 0x00, // 96
      0x00, 0x00, 0x80, 0x3e, 0x00, 0x00, 0x00, 0x40, 0x08, 0x00, 0x00, 0x00, 0x8e, 0x00, 0x00, 0x00, // 112
  };
  kub::ObjectGroupPtr g{KUB_NewObjectGroup(2)};
  const float blue[4] = {0.0f, 0.0f, 1.0f, 1.0f};
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_GROUP, one_sphere_group().release(), blue);
  const float c[3] = {-1.0f, 0.0f, 0.25f};
  // no colour given: written as opaque white
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_SPHERE, KUB_NewSphereObject(c, 2.0f), nullptr);
  EXPECT_EQ(serialize(g.get()), std::vector<uint8_t>(golden.begin(), golden.end()));
  kub::ObjectGroupPtr back{KUB_GetObjectGroupFromSerializedData(golden.data(), golden.size())};
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->object_types[0], KUB_OBJECT_GROUP);
  const auto *inner = static_cast<const KubObjectGroup *>(back->objects[0]);
  ASSERT_EQ(inner->num_objects, 1);
  EXPECT_EQ(static_cast<const KubSphereObject *>(inner->objects[0])->center[1], 2.0f);
  EXPECT_EQ(static_cast<const KubSphereObject *>(back->objects[1])->radius, 2.0f);
}

TEST(ObjectGroupBytes, RoundTripOfEveryType) {
  auto g = every_type_group();
  const auto bytes = serialize(g.get());
  // 4 + 24·10 + sphere 24 + ellipsoid 68 + segment 40 + segments 4+48 + polyline 41 + tube 45
  // + coloured polyline 89 + coloured tube 77 + mesh 9+12·(2+8)+64 + nested 52
  EXPECT_EQ(bytes.size(), size_t(4 + 240 + 24 + 68 + 40 + 52 + 41 + 45 + 89 + 77 + 193 + 52));
  kub::ObjectGroupPtr back{KUB_GetObjectGroupFromSerializedData(bytes.data(), bytes.size())};
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->num_objects, 10);
  // Writing the group again compares each field the writer emits, including those not checked one
  // by one below.
  EXPECT_EQ(serialize(back.get()), bytes);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back->object_types[i], g->object_types[i]);
    EXPECT_EQ(back->object_flags[i], 1);
    // Holds for slot 9 too, since the builder changed only red before adding the nested group.
    EXPECT_EQ(back->object_colors[i]->blue, 0.75f);
  }
  const auto *e = static_cast<const KubEllipsoidObject *>(back->objects[1]);
  EXPECT_EQ(e->axis3[2], 1.0f);
  EXPECT_EQ(e->radius3, 0.25f);
  const auto *segs = static_cast<const KubSegmentsObject *>(back->objects[3]);
  EXPECT_EQ(segs->num_segments, 2);
  EXPECT_EQ(segs->end_points[5], -5.0f);
  const auto *plain = static_cast<const KubPolylineObject *>(back->objects[4]);
  EXPECT_TRUE(plain->point_colors.empty());
  const auto *coloured = static_cast<const KubPolylineObject *>(back->objects[6]);
  ASSERT_EQ(coloured->point_colors.size(), size_t(12));
  // Exact equality is right here: the builder computed the same float division, and the byte form
  // carries the bits unchanged.
  EXPECT_EQ(coloured->point_colors[11], 11.0f / 12.0f);
  const auto *tube = static_cast<const KubTubeObject *>(back->objects[7]);
  EXPECT_EQ(tube->radii[1], 0.125f);
  EXPECT_EQ(tube->point_colors[7], 0.5f);
  // The builder never sets this, so the value comes from the tube's constructor.
  EXPECT_EQ(tube->display_param_a, 8);
  const auto *mesh = static_cast<const KubTriangleMeshObject *>(back->objects[8]);
  EXPECT_EQ(mesh->triangles, (std::vector<int32_t>{0, 1, 2, 2, 3, 0}));
  EXPECT_EQ(mesh->vertex_normals[11], 1.0f);
  EXPECT_EQ(mesh->vertex_colors[15], 1.0f);
  EXPECT_EQ(back->object_colors[9]->red, 0.0f);
}

TEST(ObjectGroupBytes, WriterRefusesWhatItCannotWriteWhole) {
  struct Case {
    const char *name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*spoil)(KubObjectGroup *);
  } cases[] = {
      {"count beyond capacity", [](KubObjectGroup *g) { g->num_objects = g->max_objects + 1; }},
      {"polyline count beyond its points",
       [](KubObjectGroup *g) { static_cast<KubPolylineObject *>(g->objects[4])->num_points = 4; }},
      {"tube radii shorter than the points",
       [](KubObjectGroup *g) { static_cast<KubTubeObject *>(g->objects[5])->radii.resize(1); }},
      {"mesh index outside the mesh",
       [](KubObjectGroup *g) { static_cast<KubTriangleMeshObject *>(g->objects[8])->triangles[4] = 4; }},
      {"segments count beyond capacity",
       [](KubObjectGroup *g) { static_cast<KubSegmentsObject *>(g->objects[3])->num_segments = 3; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case spoils a fresh group, so no damage carries over. The group is also destroyed in
    // its spoiled state, for instance with 11 objects counted for 10 slots.
    auto g = every_type_group();
    c.spoil(g.get());
    EXPECT_EQ(KUB_GetSerializedSizeOfObjectGroup(g.get()), size_t(0));
    // The writer is given no buffer length. The whole group takes 925 bytes, so lack of room
    // cannot be what is tested.
    std::vector<uint8_t> buf(4096);
    EXPECT_EQ(KUB_SerializeObjectGroup(g.get(), buf.data()), -1);
  }
  // a group holding itself would nest without end
  kub::ObjectGroupPtr g{KUB_NewObjectGroup(1)};
  // Set directly, since adding the group to itself would be meant as a transfer of ownership.
  g->objects[0] = g.get();
  g->object_types[0] = KUB_OBJECT_GROUP;
  g->num_objects = 1;
  EXPECT_EQ(KUB_GetSerializedSizeOfObjectGroup(g.get()), size_t(0));
  // Must be cleared before g goes out of scope, or deleting the group would reach itself again
  // through its own slot.
  g->objects[0] = nullptr;
}

TEST(ObjectGroupBytes, EmptySlotsAndTypesWithoutBody) {
  // a slot whose object was not made is sent as type 0; a type without byte form keeps its code
  kub::ObjectGroupPtr g{KUB_NewObjectGroup(3)};
  g->object_types[0] = KUB_OBJECT_TUBE;
  g->object_types[1] = 14;
  // The next add goes to the slot at num_objects, so the sphere lands in slot 2 and the two empty
  // slots stay as they are.
  g->num_objects = 2;
  EXPECT_EQ(KUB_AddObjectToGroup(g.get(), KUB_OBJECT_SPHERE, KUB_NewSphereObject(nullptr, 1.0f), red), 2);
  EXPECT_EQ(g->object_types[2], KUB_OBJECT_SPHERE);
  ASSERT_EQ(g->objects[0], nullptr);
  const auto bytes = serialize(g.get());
  // All three slots cost their 24 bytes, but only the sphere adds a body.
  ASSERT_EQ(bytes.size(), size_t(4 + 72 + 24));
  EXPECT_EQ(kub::get_le_i32(bytes.data() + 4), 0);
  // The second type follows directly after the first, at 4 + 4 = 8: types are stored together, not
  // slot by slot with flag and colour.
  EXPECT_EQ(kub::get_le_i32(bytes.data() + 8), 14);
  kub::ObjectGroupPtr back{KUB_GetObjectGroupFromSerializedData(bytes.data(), bytes.size())};
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->object_types[1], 14);
  EXPECT_EQ(back->objects[1], nullptr);
  EXPECT_NE(back->objects[2], nullptr);
}

TEST(ObjectGroupReader, RefusesEveryTruncation) {
  auto g = every_type_group();
  const auto bytes = serialize(g.get());
  ConsoleCapture cap;
  for (size_t len = 0; len < bytes.size(); ++len) {
    // a fresh copy of exactly len bytes, so the sanitizer sees any read beyond it
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));
    // Cleared for each length so that the line count below belongs to one attempt: a refusal deep
    // in a nested group must still report just once.
    cap.clear();
    // At length 0 the vector may return a null pointer, so the reader must cope with null data of
    // size 0.
    KubObjectGroup *r = KUB_GetObjectGroupFromSerializedData(cut.data(), cut.size());
    EXPECT_EQ(r, nullptr) << "length " << len;
    // Null when the test passes; otherwise this keeps a wrongly accepted group from leaking as
    // well.
    KUB_DeleteObjectGroup(r);
    EXPECT_NE(cap.text().find("malformed object group"), std::string::npos) << "length " << len;
    EXPECT_EQ(cap.lines(), 1) << "length " << len;
  }
}

TEST(ObjectGroupReader, CorruptedBytesAreRefusedOrReadExactly) {
  // whatever a damaged byte does, the reader either refuses the group or reads exactly those bytes
  auto g = every_type_group();
  const auto bytes = serialize(g.get());
  ConsoleCapture cap;
  for (size_t at = 0; at < bytes.size(); ++at) {
    // In the top byte of a count, 0xff and 0x80 make it negative and 0x01 makes it huge; in the
    // lowest byte they give small wrong counts.
    for (uint8_t value : {uint8_t{0xff}, uint8_t{0x80}, uint8_t{0x01}}) {
      std::vector<uint8_t> bad(bytes);
      if (bad[at] == value)
        continue;
      bad[at] = value;
      kub::ObjectGroupPtr r{KUB_GetObjectGroupFromSerializedData(bad.data(), bad.size())};
      if (r) {
        // Compares bytes and not floats, because damage can turn a float into a NaN, which never
        // equals itself.
        EXPECT_EQ(serialize(r.get()), bad) << "byte " << at << " = " << int(value);
      }
    }
  }
}

// Also serves for float fields that are zero, since 0.0f has all bits clear.
std::vector<uint8_t> le(std::initializer_list<int32_t> words) {
  std::vector<uint8_t> out(4 * words.size());
  size_t i = 0;
  for (int32_t w : words)
    kub::put_le_i32(out.data() + 4 * i++, w);
  return out;
}

// One slot of the given type, flag 1, colour zero, then body bytes.
std::vector<uint8_t> one_slot(int32_t type, const std::vector<uint8_t> &body) {
  // Seven words: count, type, flag, four colour floats, 28 bytes in all. This order holds for a
  // single slot only, as with more of them the types would come together.
  std::vector<uint8_t> out = le({1, type, 1, 0, 0, 0, 0});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Needed because the colour flag is a single byte while le() makes whole words. The first argument
// is taken by value so it can be extended and returned.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// depth counts the groups, the innermost empty one included: nested(1) is 4 bytes, nested(2) is 28
// + 4 = 32. Hence the loop starts at 1.
std::vector<uint8_t> nested(int depth) {
  std::vector<uint8_t> g = le({0});
  for (int i = 1; i < depth; ++i)
    g = one_slot(KUB_OBJECT_GROUP, g);
  return g;
}

TEST(ObjectGroupReader, RefusesMalformedCounts) {
  // The small mesh bodies hold two counts, three indices and six floats for one vertex's position
  // and normal, so index 0 is the sole valid one. The huge polyline count would need 3 GiB of
  // coordinates. An empty tube differs from an empty polyline in that 8 more bytes must follow its
  // count.
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    bool accepted;
  } cases[] = {
      {"negative object count", le({-1}), false},
      {"object count beyond the data", le({0x7fffffff}), false},
      {"trailing byte", cat(le({0}), {0}), false},
      {"negative segment count", one_slot(KUB_OBJECT_SEGMENTS, le({-3})), false},
      {"huge polyline count", one_slot(KUB_OBJECT_POLYLINE, cat({0}, le({0x10000000}))), false},
      {"polyline colour byte 2", one_slot(KUB_OBJECT_POLYLINE, cat({2}, le({0}))), false},
      {"empty polyline", one_slot(KUB_OBJECT_POLYLINE, cat({0}, le({0}))), true},
      {"tube without its parameters", one_slot(KUB_OBJECT_TUBE, cat({0}, le({0}))), false},
      {"mesh index = vertex count",
       one_slot(KUB_OBJECT_TRIANGLE_MESH, cat({0}, le({1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0}))),
       false},
      {"mesh negative index",
       one_slot(KUB_OBJECT_TRIANGLE_MESH, cat({0}, le({1, 1, 0, -1, 0, 0, 0, 0, 0, 0, 0}))),
       false},
      {"mesh of one vertex", one_slot(KUB_OBJECT_TRIANGLE_MESH, cat({0}, le({1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}))), true},
      {"mesh counts overflowing 32 bits",
       one_slot(KUB_OBJECT_TRIANGLE_MESH, cat({1}, le({0x7fffffff, 0x7fffffff}))),
       false},
      {"nesting at the limit", nested(KUB_OBJECT_GROUP_MAX_DEPTH), true},
      {"nesting beyond the limit", nested(KUB_OBJECT_GROUP_MAX_DEPTH + 1), false},
      {"unknown type without body", one_slot(25, {}), true},
  };
  ConsoleCapture cap;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    cap.clear();
    kub::ObjectGroupPtr g{KUB_GetObjectGroupFromSerializedData(c.bytes.data(), c.bytes.size())};
    EXPECT_EQ(g != nullptr, c.accepted);
    // An accepted group must leave the console silent, and a refused one must say something.
    EXPECT_EQ(cap.text().empty(), c.accepted) << cap.text();
  }
}

} // namespace
