// Graphics object groups: construction, release by type, and the little-endian byte form the renderer
// reads. The size pass validates the whole group (counts against capacities and array lengths, mesh
// indices, nesting depth) so that the writer never reads past an array; the reader checks every count
// against the bytes it has left before it allocates.

#include "link/object_group.h"

#include "base/byte_order.h"
#include "base/console.h"

#include <bit>
#include <cstring>
#include <new>
#include <string>

namespace {

// Decides whether a slot has a body, for the size pass, the writer's type field, the reader and
// KUB_AddObjectToGroup alike. A new type needs a case here and in body_size, write_body, read_body
// and KUB_DeleteObject; with a case only here, groups holding it can be neither written nor read,
// and its objects are not released.
bool known_type(int32_t type) {
  switch (type) {
  case KUB_OBJECT_SPHERE:
  case KUB_OBJECT_ELLIPSOID:
  case KUB_OBJECT_SEGMENT:
  case KUB_OBJECT_SEGMENTS:
  case KUB_OBJECT_POLYLINE:
  case KUB_OBJECT_TUBE:
  case KUB_OBJECT_TRIANGLE_MESH:
  case KUB_OBJECT_GROUP:
    return true;
  default:
    return false;
  }
}

// Turns a failed allocation into nullptr, so that the KUB_New functions report it by return value
// and no exception reaches their callers.
template <class T, class... A> T *make_object(A &&...args) {
  try {
    return new T(std::forward<A>(args)...);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

// A null source gives the zero vector, which is why the KUB_New functions accept nullptr for a
// point or an axis.
void copy3(float *dst, const float *src) {
  if (src) {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
  } else {
    dst[0] = dst[1] = dst[2] = 0.0f;
  }
}

// ---- size and validation ----

bool mesh_indices_valid(const KubTriangleMeshObject &m) {
  // Reads 3 * num_triangles entries, so the caller must have checked the count and the array
  // length first. With 4 vertices the indices 0 to 3 pass; with no vertices any triangle fails.
  const size_t n = static_cast<size_t>(m.num_triangles) * 3;
  for (size_t i = 0; i < n; ++i)
    if (m.triangles[i] < 0 || m.triangles[i] >= m.num_vertices)
      return false;
  return true;
}

bool group_size(const KubObjectGroup &g, int32_t depth, size_t *out);

// Body bytes of one slot; false when the object cannot be written.
bool body_size(int32_t type, const void *obj, int32_t depth, size_t *out) {
  *out = 0;
  // Neither case is an error: the slot still takes its 24 bytes of type, flag and colour in
  // group_size, and adds nothing here.
  if (!obj || !known_type(type))
    return true; // written as a slot without body
  const auto sz = [](int32_t n) { return static_cast<size_t>(n); };
  switch (type) {
  // Six 4-byte values: centre (3), radius and the two display parameters.
  case KUB_OBJECT_SPHERE:
    *out = 24;
    return true;
  // Seventeen 4-byte values: centre and three axes (12), three radii and the two display
  // parameters.
  case KUB_OBJECT_ELLIPSOID:
    *out = 68;
    return true;
  // Ten 4-byte values: two end points (6), width, segment parameter and the two display
  // parameters.
  case KUB_OBJECT_SEGMENT:
    *out = 40;
    return true;
  // A 4-byte count, then 24 bytes per segment for its two points: 3 segments take 4 + 72 = 76
  // bytes. The sign test stands first because a negative count would turn into a huge size_t in
  // the length tests.
  case KUB_OBJECT_SEGMENTS: {
    const auto &s = *static_cast<const KubSegmentsObject *>(obj);
    if (s.num_segments < 0 || s.num_segments > s.max_segments || s.start_points.size() < 3 * sz(s.num_segments) ||
        s.end_points.size() < 3 * sz(s.num_segments))
      return false;
    *out = 4 + 24 * sz(s.num_segments);
    return true;
  }
  case KUB_OBJECT_POLYLINE: {
    const auto &p = *static_cast<const KubPolylineObject *>(obj);
    // A negative count wraps to a huge n here, but the first test below rejects it before n is
    // used.
    const size_t n = sz(p.num_points);
    if (p.num_points < 0 || p.num_points > p.max_points || p.points.size() < 3 * n ||
        (!p.point_colors.empty() && p.point_colors.size() < 4 * n))
      return false;
    *out = 5 + 12 * n + (p.point_colors.empty() ? 0 : 16 * n);
    return true;
  }
  // The fixed 13 bytes are the colour byte, the count and the two display parameters that follow
  // the arrays. Each point adds 12 bytes of position and 4 of radius, and 16 more with colours.
  case KUB_OBJECT_TUBE: {
    const auto &t = *static_cast<const KubTubeObject *>(obj);
    const size_t n = sz(t.num_points);
    if (t.num_points < 0 || t.num_points > t.max_points || t.points.size() < 3 * n || t.radii.size() < n ||
        (!t.point_colors.empty() && t.point_colors.size() < 4 * n))
      return false;
    *out = 13 + 16 * n + (t.point_colors.empty() ? 0 : 16 * n);
    return true;
  }
  // The fixed 9 bytes are the colour byte and two counts. A triangle takes 12 bytes, a vertex 24
  // with its normal, and 16 more with a colour: 12 triangles on 8 plain vertices give 9 + 144 +
  // 192 = 345. The index check comes last because it reads the triangle array, whose length the
  // earlier tests have to prove.
  case KUB_OBJECT_TRIANGLE_MESH: {
    const auto &m = *static_cast<const KubTriangleMeshObject *>(obj);
    const size_t nt = sz(m.num_triangles);
    const size_t nv = sz(m.num_vertices);
    if (m.num_triangles < 0 || m.num_vertices < 0 || m.num_triangles > m.max_triangles ||
        m.num_vertices > m.max_vertices || m.triangles.size() < 3 * nt || m.vertices.size() < 3 * nv ||
        m.vertex_normals.size() < 3 * nv || (!m.vertex_colors.empty() && m.vertex_colors.size() < 4 * nv) ||
        !mesh_indices_valid(m))
      return false;
    *out = 9 + 12 * (nt + 2 * nv) + (m.vertex_colors.empty() ? 0 : 16 * nv);
    return true;
  }
  case KUB_OBJECT_GROUP:
    // A nested group's body is its complete byte form, so its size is found by the same function
    // one level deeper.
    return group_size(*static_cast<const KubObjectGroup *>(obj), depth + 1, out);
  }
  // Reached only by a type that known_type accepts but that has no case above; the whole group is
  // then refused.
  return false;
}

bool group_size(const KubObjectGroup &g, int32_t depth, size_t *out) {
  // The outermost group has depth 1. The depth limit bounds the recursion here and in the writer,
  // and it also rejects a group that contains itself, which would otherwise never end.
  if (depth > KUB_OBJECT_GROUP_MAX_DEPTH || g.num_objects < 0 || g.num_objects > g.max_objects)
    return false;
  const size_t n = static_cast<size_t>(g.num_objects);
  // write_group indexes all four arrays up to num_objects, so each must be at least that long,
  // whatever max_objects says.
  if (g.objects.size() < n || g.object_types.size() < n || g.object_flags.size() < n || g.object_colors.size() < n)
    return false;
  // The count, then 24 bytes per slot: type 4, flag 4, colour 16. A group of two spheres takes 4 +
  // 48 + 2 * 24 = 100 bytes.
  size_t total = 4 + 24 * n;
  for (size_t i = 0; i < n; ++i) {
    size_t b = 0;
    if (!body_size(g.object_types[i], g.objects[i], depth, &b))
      return false;
    total += b;
  }
  *out = total;
  return true;
}

// ---- writer (runs only on a group that passed group_size) ----

struct Writer {
  // Next byte to write. Nothing here knows where the buffer ends; the writer relies on a buffer of
  // at least the size that group_size computed.
  uint8_t *p;
  void i32(int32_t v) {
    kub::put_le_i32(p, v);
    p += 4;
  }
  void f32(float v) {
    kub::put_le_f32(p, v);
    p += 4;
  }
  void u8(uint8_t v) { *p++ = v; }
  void f32s(const float *v, size_t n) {
    if constexpr (std::endian::native == std::endian::little) {
      // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
      // zero bytes.
      if (n)
        std::memcpy(p, v, 4 * n);
      p += 4 * n;
    } else {
      for (size_t i = 0; i < n; ++i)
        f32(v[i]);
    }
  }
  void i32s(const int32_t *v, size_t n) {
    if constexpr (std::endian::native == std::endian::little) {
      if (n)
        std::memcpy(p, v, 4 * n);
      p += 4 * n;
    } else {
      for (size_t i = 0; i < n; ++i)
        i32(v[i]);
    }
  }
};

// A known type without an object is written as 0, because the reader would take a known type as
// the promise of a body and read the next slot's bytes instead. Unknown types go out unchanged.
int32_t written_type(int32_t type, const void *obj) { return known_type(type) && !obj ? 0 : type; }

void write_group(Writer &w, const KubObjectGroup &g);

// Must write exactly the bytes that body_size counted for the same object, in the order in which
// read_body takes them. A change to one of the three needs the same change in the other two.
void write_body(Writer &w, int32_t type, const void *obj) {
  if (!obj)
    return;
  switch (type) {
  case KUB_OBJECT_SPHERE: {
    const auto &s = *static_cast<const KubSphereObject *>(obj);
    w.f32s(s.center, 3);
    w.f32(s.radius);
    w.i32(s.display_param_a);
    w.i32(s.display_param_b);
    break;
  }
  case KUB_OBJECT_ELLIPSOID: {
    const auto &e = *static_cast<const KubEllipsoidObject *>(obj);
    w.f32s(e.center, 3);
    w.f32s(e.axis1, 3);
    w.f32s(e.axis2, 3);
    w.f32s(e.axis3, 3);
    w.f32(e.radius1);
    w.f32(e.radius2);
    w.f32(e.radius3);
    w.i32(e.display_param_a);
    w.i32(e.display_param_b);
    break;
  }
  case KUB_OBJECT_SEGMENT: {
    const auto &s = *static_cast<const KubSegmentObject *>(obj);
    w.f32s(s.start_point, 3);
    w.f32s(s.end_point, 3);
    w.f32(s.width);
    w.i32(s.segment_param);
    w.i32(s.display_param_a);
    w.i32(s.display_param_b);
    break;
  }
  case KUB_OBJECT_SEGMENTS: {
    const auto &s = *static_cast<const KubSegmentsObject *>(obj);
    const size_t n = static_cast<size_t>(s.num_segments);
    w.i32(s.num_segments);
    w.f32s(s.start_points.data(), 3 * n);
    w.f32s(s.end_points.data(), 3 * n);
    break;
  }
  case KUB_OBJECT_POLYLINE: {
    const auto &p = *static_cast<const KubPolylineObject *>(obj);
    const size_t n = static_cast<size_t>(p.num_points);
    // The colour byte tells the reader whether colours follow the points. It uses the same empty()
    // test as body_size, so size and content agree.
    w.u8(p.point_colors.empty() ? 0 : 1);
    w.i32(p.num_points);
    // Only the first num_points entries are written, even if the array was made for more.
    w.f32s(p.points.data(), 3 * n);
    if (!p.point_colors.empty())
      w.f32s(p.point_colors.data(), 4 * n);
    break;
  }
  case KUB_OBJECT_TUBE: {
    const auto &t = *static_cast<const KubTubeObject *>(obj);
    const size_t n = static_cast<size_t>(t.num_points);
    w.u8(t.point_colors.empty() ? 0 : 1);
    w.i32(t.num_points);
    w.f32s(t.points.data(), 3 * n);
    w.f32s(t.radii.data(), n);
    if (!t.point_colors.empty())
      w.f32s(t.point_colors.data(), 4 * n);
    // In a tube the display parameters come after the arrays, so the reader has to keep 8 bytes
    // aside when it checks the point count.
    w.i32(t.display_param_a);
    w.i32(t.display_param_b);
    break;
  }
  case KUB_OBJECT_TRIANGLE_MESH: {
    const auto &m = *static_cast<const KubTriangleMeshObject *>(obj);
    const size_t nt = static_cast<size_t>(m.num_triangles);
    const size_t nv = static_cast<size_t>(m.num_vertices);
    w.u8(m.vertex_colors.empty() ? 0 : 1);
    w.i32(m.num_triangles);
    w.i32(m.num_vertices);
    // Array order on the wire is triangles, vertices, normals, colours. With the indices first,
    // the reader can check them before it reads any vertex.
    w.i32s(m.triangles.data(), 3 * nt);
    w.f32s(m.vertices.data(), 3 * nv);
    w.f32s(m.vertex_normals.data(), 3 * nv);
    if (!m.vertex_colors.empty())
      w.f32s(m.vertex_colors.data(), 4 * nv);
    break;
  }
  case KUB_OBJECT_GROUP:
    write_group(w, *static_cast<const KubObjectGroup *>(obj));
    break;
  default:
    break; // no byte form
  }
}

// Written by columns: the count, all types, all flags, all colours, then the bodies in slot order.
// The bodies carry no type or length of their own, so the reader can only split them by the types
// that went before.
void write_group(Writer &w, const KubObjectGroup &g) {
  const int32_t n = g.num_objects;
  w.i32(n);
  for (int32_t i = 0; i < n; ++i)
    w.i32(written_type(g.object_types[i], g.objects[i]));
  for (int32_t i = 0; i < n; ++i)
    w.i32(g.object_flags[i]);
  for (int32_t i = 0; i < n; ++i) {
    // A slot without a colour is written as 1, 1, 1, 1. The difference is lost on the wire: after
    // reading, every slot has a colour object.
    const KubObjectColor *c = g.object_colors[i].get();
    w.f32(c ? c->red : 1.0f);
    w.f32(c ? c->green : 1.0f);
    w.f32(c ? c->blue : 1.0f);
    w.f32(c ? c->alpha : 1.0f);
  }
  for (int32_t i = 0; i < n; ++i)
    write_body(w, g.object_types[i], g.objects[i]);
}

// ---- reader ----

struct ReadError {
  // Empty until the first failure; Reader::fail uses this to tell whether one has been recorded.
  std::string what;
  size_t at = 0;
};

// Bounds-checked reading with the first error kept for the final console line. A failure does not
// block later reads, so callers must stop at the first false or nullptr.
class Reader {
public:
  Reader(const void *data, size_t size) : r_(data, size) {}

  // Takes n elements of `each` bytes, or fails without taking anything.
  const uint8_t *take(uint64_t n, uint64_t each, const char *what) {
    // Dividing the bytes left avoids an overflow in n * each. With 10 bytes left and 4-byte
    // elements the limit is 2, so n = 3 fails. Once this test has passed, the product fits the
    // data and the cast below loses nothing.
    if (each != 0 && n > r_.remaining() / each)
      return fail(what);
    const uint8_t *q = r_.take(static_cast<size_t>(n * each));
    return q ? q : fail(what);
  }
  bool i32(int32_t *v, const char *what) {
    const uint8_t *q = take(1, 4, what);
    if (q)
      *v = kub::get_le_i32(q);
    return q != nullptr;
  }
  // Counts are signed on the wire. Rejecting negative ones here lets the callers convert to
  // unsigned types without a wrap to a huge number.
  bool count(int32_t *v, const char *what) {
    if (!i32(v, what))
      return false;
    if (*v < 0) {
      fail((std::string("negative ") + what).c_str());
      return false;
    }
    return true;
  }
  bool f32s(float *dst, size_t n, const char *what) {
    const uint8_t *q = take(n, 4, what);
    if (!q)
      return false;
    if constexpr (std::endian::native == std::endian::little) {
      if (n)
        std::memcpy(dst, q, 4 * n);
    } else {
      for (size_t i = 0; i < n; ++i)
        dst[i] = kub::get_le_f32(q + 4 * i);
    }
    return true;
  }
  bool i32s(int32_t *dst, size_t n, const char *what) {
    const uint8_t *q = take(n, 4, what);
    if (!q)
      return false;
    for (size_t i = 0; i < n; ++i)
      dst[i] = kub::get_le_i32(q + 4 * i);
    return true;
  }
  bool flag_byte(bool *v, const char *what) {
    const uint8_t *q = take(1, 1, what);
    if (!q)
      return false;
    // Only 0 and 1 are ever written, so any other value means damaged data or a reader that is out
    // of step with the layout.
    if (*q > 1) {
      fail((std::string("bad ") + what).c_str());
      return false;
    }
    *v = *q == 1;
    return true;
  }
  // The nullptr_t result lets functions of any pointer type end with return r.fail(...).
  std::nullptr_t fail(const char *what) {
    // The first message is the precise one. Outer levels fail again on the way out, for example
    // with "object body", and must not replace it.
    if (error_.what.empty()) {
      error_.what = what;
      error_.at = r_.position();
    }
    return nullptr;
  }
  size_t remaining() const { return r_.remaining(); }
  const ReadError &error() const { return error_; }

private:
  kub::ByteReader r_;
  ReadError error_;
};

KubObjectGroup *read_group(Reader &r, int32_t depth);

// Returns an owning pointer whose class is the one that type stands for, or nullptr on failure.
// Each object stays in a unique_ptr until it is complete, so an early return or a failed
// allocation frees it.
void *read_body(Reader &r, int32_t type, int32_t depth) {
  switch (type) {
  case KUB_OBJECT_SPHERE: {
    auto s = std::make_unique<KubSphereObject>();
    float f[4];
    int32_t a = 0, b = 0;
    if (!r.f32s(f, 4, "sphere") || !r.i32(&a, "sphere") || !r.i32(&b, "sphere"))
      return nullptr;
    copy3(s->center, f);
    s->radius = f[3];
    s->display_param_a = a;
    s->display_param_b = b;
    return s.release();
  }
  case KUB_OBJECT_ELLIPSOID: {
    auto e = std::make_unique<KubEllipsoidObject>();
    // Read in one go: centre in 0 to 2, the three axes in 3 to 11, the radii in 12 to 14.
    float f[15];
    int32_t a = 0, b = 0;
    if (!r.f32s(f, 15, "ellipsoid") || !r.i32(&a, "ellipsoid") || !r.i32(&b, "ellipsoid"))
      return nullptr;
    copy3(e->center, f);
    copy3(e->axis1, f + 3);
    copy3(e->axis2, f + 6);
    copy3(e->axis3, f + 9);
    e->radius1 = f[12];
    e->radius2 = f[13];
    e->radius3 = f[14];
    e->display_param_a = a;
    e->display_param_b = b;
    return e.release();
  }
  case KUB_OBJECT_SEGMENT: {
    auto s = std::make_unique<KubSegmentObject>();
    float f[7];
    int32_t p = 0, a = 0, b = 0;
    if (!r.f32s(f, 7, "segment") || !r.i32(&p, "segment") || !r.i32(&a, "segment") || !r.i32(&b, "segment"))
      return nullptr;
    copy3(s->start_point, f);
    copy3(s->end_point, f + 3);
    s->width = f[6];
    s->segment_param = p;
    s->display_param_a = a;
    s->display_param_b = b;
    return s.release();
  }
  case KUB_OBJECT_SEGMENTS: {
    int32_t n = 0;
    if (!r.count(&n, "segment count"))
      return nullptr;
    // Checked before the arrays are sized, so that a damaged count cannot ask for a huge
    // allocation. With 240 bytes left at most 10 segments are accepted.
    if (uint64_t(n) > r.remaining() / 24)
      return r.fail("segments beyond the data");
    auto s = std::make_unique<KubSegmentsObject>();
    const size_t m = static_cast<size_t>(n);
    // Capacity equals count in whatever is read, as the arrays are sized to the data.
    s->num_segments = s->max_segments = n;
    s->start_points.resize(3 * m);
    s->end_points.resize(3 * m);
    if (!r.f32s(s->start_points.data(), 3 * m, "segment start points") ||
        !r.f32s(s->end_points.data(), 3 * m, "segment end points"))
      return nullptr;
    return s.release();
  }
  case KUB_OBJECT_POLYLINE: {
    bool colours = false;
    int32_t n = 0;
    if (!r.flag_byte(&colours, "polyline colour byte") || !r.count(&n, "polyline point count"))
      return nullptr;
    // A point needs 12 bytes, or 28 with its colour: 56 bytes left hold 4 plain points or 2
    // coloured ones.
    if (uint64_t(n) > r.remaining() / (colours ? 28 : 12))
      return r.fail("polyline points beyond the data");
    auto p = std::make_unique<KubPolylineObject>();
    const size_t m = static_cast<size_t>(n);
    p->num_points = p->max_points = n;
    p->points.resize(3 * m);
    if (!r.f32s(p->points.data(), 3 * m, "polyline points"))
      return nullptr;
    if (colours) {
      p->point_colors.resize(4 * m);
      if (!r.f32s(p->point_colors.data(), 4 * m, "polyline colours"))
        return nullptr;
    }
    return p.release();
  }
  case KUB_OBJECT_TUBE: {
    bool colours = false;
    int32_t n = 0;
    if (!r.flag_byte(&colours, "tube colour byte") || !r.count(&n, "tube point count"))
      return nullptr;
    // The 8 bytes of display parameters behind the arrays do not count as point data. Testing for
    // them first keeps the unsigned subtraction from wrapping. With 72 bytes left, 64 remain for 4
    // plain points of 16 bytes or 2 coloured ones of 32.
    if (r.remaining() < 8 || uint64_t(n) > (r.remaining() - 8) / (colours ? 32 : 16))
      return r.fail("tube points beyond the data");
    auto t = std::make_unique<KubTubeObject>();
    const size_t m = static_cast<size_t>(n);
    t->num_points = t->max_points = n;
    t->points.resize(3 * m);
    t->radii.resize(m);
    if (!r.f32s(t->points.data(), 3 * m, "tube points") || !r.f32s(t->radii.data(), m, "tube radii"))
      return nullptr;
    if (colours) {
      t->point_colors.resize(4 * m);
      if (!r.f32s(t->point_colors.data(), 4 * m, "tube colours"))
        return nullptr;
    }
    if (!r.i32(&t->display_param_a, "tube") || !r.i32(&t->display_param_b, "tube"))
      return nullptr;
    return t.release();
  }
  case KUB_OBJECT_TRIANGLE_MESH: {
    bool colours = false;
    int32_t nt = 0, nv = 0;
    if (!r.flag_byte(&colours, "mesh colour byte") || !r.count(&nt, "mesh triangle count") ||
        !r.count(&nv, "mesh vertex count"))
      return nullptr;
    // Computed in 64 bits: the largest counts give about 1.1e11 bytes, far beyond 32 bits. A
    // vertex takes 24 bytes with its normal and 40 with a colour as well.
    const uint64_t need = 12 * uint64_t(nt) + (colours ? 40 : 24) * uint64_t(nv);
    if (need > r.remaining())
      return r.fail("mesh beyond the data");
    auto m = std::make_unique<KubTriangleMeshObject>();
    const size_t t = static_cast<size_t>(nt), v = static_cast<size_t>(nv);
    m->num_triangles = m->max_triangles = nt;
    m->num_vertices = m->max_vertices = nv;
    m->triangles.resize(3 * t);
    m->vertices.resize(3 * v);
    m->vertex_normals.resize(3 * v);
    if (!r.i32s(m->triangles.data(), 3 * t, "mesh triangles"))
      return nullptr;
    // Uses num_vertices, which is why the counts are stored before the arrays are read. A mesh
    // that passes can be drawn or written again without an index leading outside its vertices.
    if (!mesh_indices_valid(*m))
      return r.fail("mesh vertex index outside the mesh");
    if (!r.f32s(m->vertices.data(), 3 * v, "mesh vertices") || !r.f32s(m->vertex_normals.data(), 3 * v, "mesh normals"))
      return nullptr;
    if (colours) {
      m->vertex_colors.resize(4 * v);
      if (!r.f32s(m->vertex_colors.data(), 4 * v, "mesh colours"))
        return nullptr;
    }
    return m.release();
  }
  case KUB_OBJECT_GROUP:
    // The same limit and the same counting from 1 as in group_size, so a nesting depth that can be
    // written can also be read.
    if (depth + 1 > KUB_OBJECT_GROUP_MAX_DEPTH)
      return r.fail("groups nested too deep");
    return read_group(r, depth + 1);
  default:
    return nullptr;
  }
}

KubObjectGroup *read_group(Reader &r, int32_t depth) {
  int32_t n = 0;
  if (!r.count(&n, "object count"))
    return nullptr;
  // Even an empty slot takes 24 bytes, so the bytes left bound the count before a group of that
  // capacity is allocated.
  if (uint64_t(n) > r.remaining() / 24)
    return r.fail("object slots beyond the data");
  kub::ObjectGroupPtr g{KUB_NewObjectGroup(n)};
  if (!g)
    return r.fail("no memory for the group");
  const size_t m = static_cast<size_t>(n);
  // A bad_alloc from here on, also from inside read_body, passes up to
  // KUB_GetObjectGroupFromSerializedData; the owner g frees what has been built so far.
  std::vector<float> colours(4 * m);
  if (!r.i32s(g->object_types.data(), m, "object types") || !r.i32s(g->object_flags.data(), m, "object flags") ||
      !r.f32s(colours.data(), 4 * m, "object colours"))
    return nullptr;
  for (size_t i = 0; i < m; ++i)
    g->object_colors[i].reset(
        new KubObjectColor{colours[4 * i], colours[4 * i + 1], colours[4 * i + 2], colours[4 * i + 3]});
  for (size_t i = 0; i < m; ++i) {
    const int32_t type = g->object_types[i];
    // No body was written for such a slot. It keeps its type, flag and colour with a null object,
    // and still counts in num_objects.
    if (!known_type(type))
      continue;
    void *obj = read_body(r, type, depth);
    if (!obj)
      return r.fail("object body");
    g->objects[i] = obj; // released with the group if a later body fails
  }
  // Set once all bodies are in. Releasing a half-read group does not depend on it, since the
  // destructor goes by the array length.
  g->num_objects = n;
  return g.release();
}

} // namespace

// The group owns its objects. The walk covers the whole array rather than num_objects, so objects
// in slots beyond the count are released too. The type entry selects the class to delete, so it
// must match the object in its slot.
KubObjectGroup::~KubObjectGroup() {
  for (size_t i = 0; i < objects.size(); ++i)
    KUB_DeleteObject(i < object_types.size() ? object_types[i] : 0, objects[i]);
}

// ---- groups ----

KubObjectGroup *KUB_NewObjectGroup(int32_t capacity) {
  if (capacity < 0)
    return nullptr;
  try {
    auto g = std::make_unique<KubObjectGroup>();
    const size_t n = static_cast<size_t>(capacity);
    g->max_objects = capacity;
    // Every slot starts with no object, type 0, flag 1 and no colour. A capacity of 0 gives a
    // valid group that can hold nothing.
    g->objects.assign(n, nullptr);
    g->object_types.assign(n, 0);
    g->object_flags.assign(n, 1);
    g->object_colors.resize(n);
    return g.release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void KUB_DeleteObjectGroup(KubObjectGroup *group) { delete group; }

// The class must come from type, because deleting through a void pointer is undefined. An object
// of unknown type is therefore left alone. Deleting a group runs its destructor, which comes back
// here for each nested object.
void KUB_DeleteObject(int32_t type, void *object) {
  if (!object)
    return;
  switch (type) {
  case KUB_OBJECT_SPHERE:
    delete static_cast<KubSphereObject *>(object);
    break;
  case KUB_OBJECT_ELLIPSOID:
    delete static_cast<KubEllipsoidObject *>(object);
    break;
  case KUB_OBJECT_SEGMENT:
    delete static_cast<KubSegmentObject *>(object);
    break;
  case KUB_OBJECT_SEGMENTS:
    delete static_cast<KubSegmentsObject *>(object);
    break;
  case KUB_OBJECT_POLYLINE:
    delete static_cast<KubPolylineObject *>(object);
    break;
  case KUB_OBJECT_TUBE:
    delete static_cast<KubTubeObject *>(object);
    break;
  case KUB_OBJECT_TRIANGLE_MESH:
    delete static_cast<KubTriangleMeshObject *>(object);
    break;
  case KUB_OBJECT_GROUP:
    delete static_cast<KubObjectGroup *>(object);
    break;
  default:
    break;
  }
}

int32_t KUB_SetObjectColor(KubObjectGroup *group, int32_t index, float red, float green, float blue, float alpha) {
  // The bound is the capacity, not the number of objects: KUB_AddObjectToGroup sets the colour of
  // a slot before it counts that slot.
  if (!group || index < 0 || index >= group->max_objects || size_t(index) >= group->object_colors.size())
    return -1;
  try {
    group->object_colors[index] = std::make_unique<KubObjectColor>(KubObjectColor{red, green, blue, alpha});
  } catch (const std::bad_alloc &) {
    return -1;
  }
  return 0;
}

// Takes over the object at the call and returns its slot index. Even on -1 an object of a known
// type has been deleted, so the caller must not use or release it afterwards. A full group is such
// a failure; it does not grow.
int32_t KUB_AddObjectToGroup(KubObjectGroup *group, int32_t type, void *object, const float *rgba) {
  if (!group || !object || !known_type(type) || group->num_objects < 0 || group->num_objects >= group->max_objects ||
      group->objects.size() < size_t(group->max_objects) || group->object_types.size() < size_t(group->max_objects) ||
      group->object_flags.size() < size_t(group->max_objects)) {
    KUB_DeleteObject(type, object);
    return -1;
  }
  const int32_t i = group->num_objects;
  // Done first because it is the only step that can still fail; the objects, types and count are
  // then untouched. With rgba null the slot keeps the colour it already has, if any.
  if (rgba && KUB_SetObjectColor(group, i, rgba[0], rgba[1], rgba[2], rgba[3]) != 0) {
    KUB_DeleteObject(type, object);
    return -1;
  }
  // A slot beyond the count may still hold an object, for instance after num_objects was lowered.
  // It is released under its old type before both entries are overwritten.
  KUB_DeleteObject(group->object_types[i], group->objects[i]);
  group->objects[i] = object;
  group->object_types[i] = type;
  group->object_flags[i] = 1;
  group->num_objects = i + 1;
  return i;
}

// ---- objects ----

KubSphereObject *KUB_NewSphereObject(const float *center, float radius) {
  KubSphereObject *s = make_object<KubSphereObject>();
  if (!s)
    return nullptr;
  copy3(s->center, center);
  s->radius = radius;
  s->display_param_a = KUB_OBJECT_DISPLAY_PARAM_A;
  s->display_param_b = KUB_OBJECT_DISPLAY_PARAM_B;
  return s;
}

KubEllipsoidObject *KUB_NewEllipsoidObject(const float *center,
                                           const float *axis1,
                                           const float *axis2,
                                           const float *axis3,
                                           float radius1,
                                           float radius2,
                                           float radius3) {
  KubEllipsoidObject *e = make_object<KubEllipsoidObject>();
  if (!e)
    return nullptr;
  // Axes and radii are stored as given, without normalising or checking; a null axis becomes the
  // zero vector.
  copy3(e->center, center);
  copy3(e->axis1, axis1);
  copy3(e->axis2, axis2);
  copy3(e->axis3, axis3);
  e->radius1 = radius1;
  e->radius2 = radius2;
  e->radius3 = radius3;
  e->display_param_a = KUB_OBJECT_DISPLAY_PARAM_A;
  e->display_param_b = KUB_OBJECT_DISPLAY_PARAM_B;
  return e;
}

KubSegmentObject *
KUB_NewSegmentObject(const float *start_point, const float *end_point, float width, int32_t segment_param) {
  KubSegmentObject *s = make_object<KubSegmentObject>();
  if (!s)
    return nullptr;
  copy3(s->start_point, start_point);
  copy3(s->end_point, end_point);
  s->width = width;
  s->segment_param = segment_param;
  s->display_param_a = KUB_OBJECT_DISPLAY_PARAM_A;
  s->display_param_b = KUB_OBJECT_DISPLAY_PARAM_B;
  return s;
}

KubSegmentsObject *KUB_NewSegmentsObject(int32_t capacity) {
  if (capacity < 0)
    return nullptr;
  try {
    auto s = std::make_unique<KubSegmentsObject>();
    // The count starts at the full capacity, so the object is complete at once with all points at
    // the origin. A caller that fills fewer segments has to lower num_segments, or the zero ones
    // are written too.
    s->num_segments = s->max_segments = capacity;
    // Widened before multiplying: a capacity of 1,000,000,000 needs 3,000,000,000 floats, which
    // does not fit an int32_t.
    s->start_points.assign(3 * size_t(capacity), 0.0f);
    s->end_points.assign(3 * size_t(capacity), 0.0f);
    return s.release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

KubPolylineObject *KUB_NewPolylineObject(int32_t capacity) {
  if (capacity < 0)
    return nullptr;
  try {
    auto p = std::make_unique<KubPolylineObject>();
    // Starts full of zero points. The colour array stays empty, which means "no colours" to the
    // size pass and the writer, until KUB_AddColorsToPolylineObject fills it.
    p->num_points = p->max_points = capacity;
    p->points.assign(3 * size_t(capacity), 0.0f);
    return p.release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

KubTubeObject *KUB_NewTubeObject(int32_t capacity) {
  if (capacity < 0)
    return nullptr;
  try {
    auto t = std::make_unique<KubTubeObject>();
    t->num_points = t->max_points = capacity;
    t->points.assign(3 * size_t(capacity), 0.0f);
    // One radius per point, all 0 until the caller sets them; the size pass requires this array to
    // be as long as the point count.
    t->radii.assign(size_t(capacity), 0.0f);
    return t.release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

KubTriangleMeshObject *KUB_NewTriangleMeshObject(int32_t max_triangles, int32_t max_vertices) {
  if (max_triangles < 0 || max_vertices < 0)
    return nullptr;
  try {
    auto m = std::make_unique<KubTriangleMeshObject>();
    m->max_triangles = m->num_triangles = max_triangles;
    m->max_vertices = m->num_vertices = max_vertices;
    // All indices start at 0, which is valid as soon as there is one vertex. A mesh made with
    // triangles but no vertices cannot be serialized until its counts are changed.
    m->triangles.assign(3 * size_t(max_triangles), 0);
    m->vertices.assign(3 * size_t(max_vertices), 0.0f);
    m->vertex_normals.assign(3 * size_t(max_vertices), 0.0f);
    return m.release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

namespace {
int32_t add_colors(std::vector<float> &colors, int32_t n) {
  // A second call is refused so that colours already set are not reset to zero.
  if (!colors.empty() || n < 0)
    return -1;
  try {
    // Sized by capacity rather than by the current count, so the count may later rise to the
    // capacity without outrunning the array: 100 points get 400 floats. All four components start
    // at 0, alpha included, so the caller has to fill them in.
    colors.assign(4 * size_t(n), 0.0f);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  return 0;
}
} // namespace

// A zero-capacity object has no colour array to add: a second call then still succeeds harmlessly.
int32_t KUB_AddColorsToPolylineObject(KubPolylineObject *polyline) {
  return polyline ? add_colors(polyline->point_colors, polyline->max_points) : -1;
}

int32_t KUB_AddColorsToTubeObject(KubTubeObject *tube) {
  return tube ? add_colors(tube->point_colors, tube->max_points) : -1;
}

int32_t KUB_AddColorsToTriangleMeshObject(KubTriangleMeshObject *mesh) {
  return mesh ? add_colors(mesh->vertex_colors, mesh->max_vertices) : -1;
}

// ---- byte form ----

size_t KUB_GetSerializedSizeOfObjectGroup(const KubObjectGroup *group) {
  size_t n = 0;
  // 0 can only mean failure, since even an empty group takes 4 bytes for its count.
  if (!group || !group_size(*group, 1, &n))
    return 0;
  return n;
}

int32_t KUB_SerializeObjectGroup(const KubObjectGroup *group, void *buffer) {
  size_t n = 0;
  // Validation comes before the first write, so a refused group leaves the buffer untouched. The
  // buffer's length is not passed in: it must hold at least KUB_GetSerializedSizeOfObjectGroup
  // bytes, and the group must not change between the two calls.
  if (!group || !buffer || !group_size(*group, 1, &n))
    return -1;
  Writer w{static_cast<uint8_t *>(buffer)};
  write_group(w, *group);
  // Confirms that the writer produced exactly the bytes the size pass counted; a mismatch means
  // body_size and write_body have drifted apart.
  return w.p == static_cast<uint8_t *>(buffer) + n ? 0 : -1;
}

KubObjectGroup *KUB_GetObjectGroupFromSerializedData(const void *buffer, size_t length) {
  Reader r(buffer, buffer ? length : 0); // no buffer reads as no bytes
  KubObjectGroup *g = nullptr;
  try {
    g = read_group(r, 1);
  } catch (const std::bad_alloc &) {
    // Unwinding has already released the partly built group, so g is still null here.
    r.fail("no memory");
  }
  // The group must use up the whole buffer. Bytes left over mean that the length or the layout is
  // wrong, so the group is dropped although it could be read.
  if (g && r.remaining() != 0) {
    KUB_DeleteObjectGroup(g);
    g = nullptr;
    r.fail("trailing bytes after the group");
  }
  if (!g) {
    kub_console("KUB_GetObjectGroupFromSerializedData: malformed object group (%s at byte %zu of %zu)\n",
                r.error().what.c_str(),
                r.error().at,
                length);
    return nullptr;
  }
  return g;
}
