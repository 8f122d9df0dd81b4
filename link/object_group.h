#pragma once
// Graphics object groups: the typed objects (spheres, ellipsoids, segments, segment sets, polylines,
// tubes, triangle meshes, nested groups) that the renderer shows in its 3D scene, and their byte form.
// Positions are voxel coordinates in which the centre of voxel i lies at i + 0.5.
//
// A group owns its objects (released by type) and their colours. Builders fill slots either with
// KUB_AddObjectToGroup or directly (objects[i], object_types[i], object_colors[i], then num_objects);
// only the eight types below may be placed in a slot, each made by its constructor here.
//
// Byte form (all fields 32-bit little-endian, unaligned, no padding):
//   OFFSET      SIZE   DESCRIPTION
//   0           4      n = num_objects
//   4           4n     object types
//   4+4n        4n     object flags
//   4+8n        16n    colours, four float32 each: red, green, blue, alpha
//   4+24n       ...    n bodies in order, each in the form of its type:
//     11 sphere      center xyz, radius (f32), display_param_a, display_param_b (i32)            24
//     12 ellipsoid   center, axis1, axis2, axis3 (3 f32 each), radius1..3 (f32), params (i32)     68
//     13 segment     start, end (3 f32 each), width (f32), segment_param, params (i32)           40
//     31 segments    m (i32), m start points, m end points (3 f32 each)                        4+24m
//     61 polyline    has-colours byte, m (i32), m points (3 f32) [, m colours (4 f32)]  5+12m / 5+28m
//     62 tube        has-colours byte, m, m points, m radii (f32) [, m colours], params   13+16m / 13+32m
//     71 mesh        has-colours byte, T, V (i32), T triangles (3 i32), V vertices (3 f32),
//                    V normals (3 f32) [, V colours (4 f32)]                        9+12(T+2V) [+16V]
//     99 group       a complete group in this same form
//   Any other type code has no body. A slot whose object is missing is written as type 0, no body;
//   a missing colour is written as opaque white.
//
// Status results are 0 / -1, constructors return a new record or nullptr. Not thread-safe per group.

#include <cstddef>
#include "base/owner.h"
#include <cstdint>
#include <memory>
#include <vector>

enum : int32_t {
  KUB_OBJECT_SPHERE = 11,
  KUB_OBJECT_ELLIPSOID = 12,
  KUB_OBJECT_SEGMENT = 13,
  KUB_OBJECT_SEGMENTS = 31,
  KUB_OBJECT_POLYLINE = 61,
  KUB_OBJECT_TUBE = 62,
  KUB_OBJECT_TRIANGLE_MESH = 71,
  KUB_OBJECT_GROUP = 99,
};

// The two renderer display parameters every constructor sets.
constexpr int32_t KUB_OBJECT_DISPLAY_PARAM_A = 8;
constexpr int32_t KUB_OBJECT_DISPLAY_PARAM_B = 142;

// Deepest nesting of groups the writer and the reader accept (the outermost group is depth 1).
constexpr int32_t KUB_OBJECT_GROUP_MAX_DEPTH = 16;

// One object colour, components in 0..1.
struct KubObjectColor {
  float red;
  float green;
  float blue;
  float alpha;
};

struct KubSphereObject {
  float center[3];         // x y z
  float radius;            // voxels
  int32_t display_param_a; // 8
  int32_t display_param_b; // 142
};

struct KubEllipsoidObject {
  float center[3];
  float axis1[3]; // unit directions of the three radii
  float axis2[3];
  float axis3[3];
  float radius1;
  float radius2;
  float radius3;
  int32_t display_param_a; // 8
  int32_t display_param_b; // 142
};

struct KubSegmentObject {
  float start_point[3];
  float end_point[3];
  float width;
  int32_t segment_param;   // 0 in every object the program builds
  int32_t display_param_a; // 8
  int32_t display_param_b; // 142
};

struct KubSegmentsObject {
  int32_t num_segments = 0;        // in use (capacity at creation), <= max_segments
  int32_t max_segments = 0;        // capacity
  std::vector<float> start_points; // [3·max_segments] x y z per segment
  std::vector<float> end_points;   // [3·max_segments]
};

struct KubPolylineObject {
  int32_t num_points = 0;          // in use (capacity at creation), <= max_points
  int32_t max_points = 0;          // capacity
  std::vector<float> points;       // [3·max_points] x y z per point
  std::vector<float> point_colors; // [4·max_points] r g b a per point, or empty: no colours
};

struct KubTubeObject {
  int32_t num_points = 0;          // in use (capacity at creation), <= max_points
  int32_t max_points = 0;          // capacity
  std::vector<float> points;       // [3·max_points]
  std::vector<float> radii;        // [max_points] one radius per point
  std::vector<float> point_colors; // [4·max_points], or empty: no colours
  int32_t display_param_a = KUB_OBJECT_DISPLAY_PARAM_A;
  int32_t display_param_b = KUB_OBJECT_DISPLAY_PARAM_B;
};

struct KubTriangleMeshObject {
  int32_t max_triangles = 0;
  int32_t max_vertices = 0;
  int32_t num_triangles = 0;         // in use (capacity at creation)
  int32_t num_vertices = 0;          // in use (capacity at creation)
  std::vector<int32_t> triangles;    // [3·max_triangles] vertex indices, 0-based
  std::vector<float> vertices;       // [3·max_vertices]
  std::vector<float> vertex_normals; // [3·max_vertices]
  std::vector<float> vertex_colors;  // [4·max_vertices], or empty: no colours
};

struct KubObjectGroup {
  int32_t num_objects = 0;                                    // slots in use, <= max_objects
  int32_t max_objects = 0;                                    // capacity given at creation
  std::vector<void *> objects;                                // [max] owned, of the slot's type, or nullptr
  std::vector<int32_t> object_types;                          // [max] type code, 0 at creation
  std::vector<int32_t> object_flags;                          // [max] 1 at creation, sent unchanged
  std::vector<std::unique_ptr<KubObjectColor>> object_colors; // [max] owned, nullptr at creation

  KubObjectGroup() = default;
  KubObjectGroup(const KubObjectGroup &) = delete;
  KubObjectGroup &operator=(const KubObjectGroup &) = delete;
  ~KubObjectGroup(); // releases every object by its slot's type
};

// ---- groups ----
// CONSTRUCTOR: capacity >= 0 slots, objects nullptr, types 0, flags 1, colours nullptr.
KubObjectGroup *KUB_NewObjectGroup(int32_t capacity);
// DESTRUCTOR: releases every object by its type (nested groups recursively) and colour; ignores nullptr.
void KUB_DeleteObjectGroup(KubObjectGroup *group);
// Places object (of one of the eight types, ownership passes to the group) in the next free slot with
// flag 1 and colour rgba (four floats, nullptr: none). Returns the slot index, or -1 (group full, bad
// type or nullptr object; the object is then released).
int32_t KUB_AddObjectToGroup(KubObjectGroup *group, int32_t type, void *object, const float *rgba);
// Sets the colour of slot index (0 <= index < max_objects); 0 / -1.
int32_t KUB_SetObjectColor(KubObjectGroup *group, int32_t index, float red, float green, float blue, float alpha);
// Releases an object of the given type; nullptr and unknown types are ignored.
void KUB_DeleteObject(int32_t type, void *object);

// ---- objects (CONSTRUCTORS; each released by KUB_DeleteObject or by its group) ----
// center: three floats, copied (nullptr: origin). Display parameters 8 and 142.
KubSphereObject *KUB_NewSphereObject(const float *center, float radius);
// The four vectors (three floats each, nullptr: zero) are copied.
KubEllipsoidObject *KUB_NewEllipsoidObject(const float *center,
                                           const float *axis1,
                                           const float *axis2,
                                           const float *axis3,
                                           float radius1,
                                           float radius2,
                                           float radius3);
KubSegmentObject *
KUB_NewSegmentObject(const float *start_point, const float *end_point, float width, int32_t segment_param);
// capacity >= 0; counts in use start at the capacity, every coordinate 0.
KubSegmentsObject *KUB_NewSegmentsObject(int32_t capacity);
KubPolylineObject *KUB_NewPolylineObject(int32_t capacity);
KubTubeObject *KUB_NewTubeObject(int32_t capacity);
KubTriangleMeshObject *KUB_NewTriangleMeshObject(int32_t max_triangles, int32_t max_vertices);
// Allocate the per-point / per-vertex colours (zero-filled); -1 for nullptr or when already present.
int32_t KUB_AddColorsToPolylineObject(KubPolylineObject *polyline);
int32_t KUB_AddColorsToTubeObject(KubTubeObject *tube);
int32_t KUB_AddColorsToTriangleMeshObject(KubTriangleMeshObject *mesh);

// ---- byte form ----
// Bytes of the byte form; 0 for nullptr or a group that cannot be written (counts beyond capacity,
// arrays shorter than their counts, nesting deeper than KUB_OBJECT_GROUP_MAX_DEPTH).
size_t KUB_GetSerializedSizeOfObjectGroup(const KubObjectGroup *group);
// Writes the byte form into buffer, which holds KUB_GetSerializedSizeOfObjectGroup(group) bytes; 0 / -1.
int32_t KUB_SerializeObjectGroup(const KubObjectGroup *group, void *buffer);
// CONSTRUCTOR: reads a group of exactly `length` bytes. nullptr and one console line for anything
// malformed: counts beyond the bytes given, negative counts, vertex indices outside the mesh, nesting
// deeper than KUB_OBJECT_GROUP_MAX_DEPTH, trailing bytes.
KubObjectGroup *KUB_GetObjectGroupFromSerializedData(const void *buffer, size_t length);

namespace kub {
using ObjectGroupPtr = Owner<KubObjectGroup, &KUB_DeleteObjectGroup>;
} // namespace kub
