/*
 * Turns an object group into VTK poly data and a volume channel into VTK image data, both scaled
 * to world units. For groups, build_group_geometry runs a Builder that walks the entries
 * recursively, appends each accepted shape to one of four shared buckets, and lets finish wrap the
 * buckets that hold cells. Point ids count through a whole bucket, so later shapes offset their
 * cell ids by the points already there. For channels, build_channel_image takes either the packed
 * colour path or a grey path that also measures the value range. The two halves share no state.
 */
#include "renderer/window/scene.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>
#include <vtkCellArray.h>
#include <vtkFloatArray.h>
#include <vtkImageData.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkSphereSource.h>
#include <vtkUnsignedCharArray.h>

namespace kub::renderer {

namespace {

// Maps 0..1 to 0..255, clamping outside values; 0.5 gives 127.5, which rounds to 128. The negated
// test also sends NaN to 0, so lround does not see it.
uint8_t to_byte(double v) {
  if (!(v > 0.0))
    return 0;
  if (v >= 1.0)
    return 255;
  return static_cast<uint8_t>(std::lround(v * 255.0));
}

// Points, colours and cells of one primitive kind while a group is read.
struct Bucket {
  vtkNew<vtkPoints> points;
  vtkNew<vtkUnsignedCharArray> colours;
  // Must gain one tuple per point in the buckets that use it, because VTK matches point data to
  // points by index. The same holds for radius.
  vtkNew<vtkFloatArray> normals; // solids and meshes
  vtkNew<vtkFloatArray> radius;  // tubes
  vtkNew<vtkCellArray> cells;
  bool used = false;

  // The component counts have to be set before the first insert: InsertNextTypedTuple reads that
  // many values from its pointer. The radius array keeps VTK's default of one component.
  Bucket() {
    points->SetDataTypeToFloat();
    colours->SetNumberOfComponents(4);
    colours->SetName("colours");
    normals->SetNumberOfComponents(3);
    normals->SetName("normals");
    radius->SetName("radius");
  }
  // Appends point and colour together, so both share the returned id. This is where voxel
  // coordinates become world units, so callers pass unscaled positions: with s = 0.5, (10, 20, 4)
  // is stored as (5, 10, 2).
  vtkIdType add_point(double s, const float* p, const uint8_t* rgba) {
    used = true;
    colours->InsertNextTypedTuple(rgba);
    return points->InsertNextPoint(s * p[0], s * p[1], s * p[2]);
  }
};

// State of one build. Nested groups write into the same buckets and counters, which is how they
// merge with their parent; s has no default and must be set before the first add.
struct Builder {
  double s; // voxel size
  Bucket lines, tubes, solids, meshes;
  vtkSmartPointer<vtkPolyData> unit_sphere;
  int32_t objects = 0;
  int32_t skipped = 0;

  // A point colour replaces the object's red, green and blue, while the two alphas multiply: 0.5
  // times 0.5 is 0.25, stored as 64.
  static void colour_of(const KubObjectColor* c, const float* point_rgba, uint8_t out[4]) {
    // A missing object colour is opaque white, as in the byte form.
    const float a = c ? c->alpha : 1.0f;
    if (point_rgba) {
      out[0] = to_byte(point_rgba[0]);
      out[1] = to_byte(point_rgba[1]);
      out[2] = to_byte(point_rgba[2]);
      out[3] = to_byte(static_cast<double>(point_rgba[3]) * a);
    } else {
      out[0] = to_byte(c ? c->red : 1.0f);
      out[1] = to_byte(c ? c->green : 1.0f);
      out[2] = to_byte(c ? c->blue : 1.0f);
      out[3] = to_byte(a);
    }
  }

  // Built on first use and then reused for all solids of this build. The smart pointer keeps the
  // output alive after its source goes out of scope.
  vtkPolyData* sphere() {
    if (!unit_sphere) {
      vtkNew<vtkSphereSource> src;
      src->SetRadius(1.0);
      src->SetThetaResolution(24);
      src->SetPhiResolution(17); // 11.25° steps: the equator is a ring
      src->Update();
      unit_sphere = src->GetOutput();
    }
    return unit_sphere;
  }

  // Solid through the unit sphere: p = c + sum r_i u_i a_i, normal ~ sum (u_i / r_i) a_i.
  void
  add_solid(const float* c, const float* a1, const float* a2, const float* a3, const float r[3], const uint8_t* rgba) {
    vtkPolyData* u = sphere();
    // Taken before any point is added, since the template's ids start at 0. The sphere has 24 * 15
    // + 2 = 362 points, so a second solid in the bucket gets base 362.
    const vtkIdType base = solids.points->GetNumberOfPoints();
    const vtkIdType n = u->GetNumberOfPoints();
    for (vtkIdType i = 0; i < n; ++i) {
      double q[3];
      u->GetPoint(i, q);
      float p[3], nn[3];
      double len = 0.0;
      for (int k = 0; k < 3; ++k) {
        p[k] = static_cast<float>(c[k] + r[0] * q[0] * a1[k] + r[1] * q[1] * a2[k] + r[2] * q[2] * a3[k]);
        // Dividing by the radius, not multiplying, keeps the normal perpendicular to a stretched
        // surface. With radii 4, 1, 1 and unit point (0.71, 0.71, 0), the position is (2.83, 0.71,
        // 0) but the normal is about (0.24, 0.97, 0). The floor of 1e-6 avoids dividing by a zero
        // radius.
        const double w = q[0] / std::max(r[0], 1e-6f) * a1[k] + q[1] / std::max(r[1], 1e-6f) * a2[k] +
                         q[2] / std::max(r[2], 1e-6f) * a3[k];
        nn[k] = static_cast<float>(w);
        len += w * w;
      }
      len = std::sqrt(len);
      for (float& v : nn)
        v = len > 0.0 ? static_cast<float>(v / len) : 0.0f;
      solids.add_point(s, p, rgba);
      solids.normals->InsertNextTypedTuple(nn);
    }
    vtkCellArray* polys = u->GetPolys();
    const vtkIdType* ids = nullptr;
    vtkIdType m = 0;
    // The template's cell array is shared between solids, so its traversal position has to be
    // reset for each one.
    for (polys->InitTraversal(); polys->GetNextCell(m, ids);) {
      solids.cells->InsertNextCell(m);
      for (vtkIdType k = 0; k < m; ++k)
        solids.cells->InsertCellPoint(base + ids[k]);
    }
  }

  // A line through n points; consecutive repeats dropped (tubes cannot turn on a zero-length step).
  void add_line(
      Bucket& b, const float* pts, int32_t n, const float* point_rgba, const KubObjectColor* c, const float* radii) {
    // Alpha is not part of the test and is carried over: white at alpha 0.5 becomes (255, 217, 26)
    // with alpha 128. A null colour also counts as plain.
    const bool plain = !point_rgba && (!c || (c->red == 1.0f && c->green == 1.0f && c->blue == 1.0f));
    const KubObjectColor track{kPlainLineColour[0], kPlainLineColour[1], kPlainLineColour[2], c ? c->alpha : 1.0f};
    if (plain)
      c = &track;
    std::vector<vtkIdType> ids;
    // n must not be negative, or the cast would ask for a huge reservation; the callers clamp
    // their counts to 0 first.
    ids.reserve(static_cast<size_t>(n));
    const float* last = nullptr;
    for (int32_t i = 0; i < n; ++i) {
      const float* p = pts + 3 * i;
      // Compares with the last point kept, so A, A, B becomes A, B while A, B, A stays whole. A
      // dropped point loses its colour and radius as well, which keeps the arrays aligned.
      if (last && p[0] == last[0] && p[1] == last[1] && p[2] == last[2])
        continue;
      last = p;
      uint8_t rgba[4];
      colour_of(c, point_rgba ? point_rgba + 4 * i : nullptr, rgba);
      ids.push_back(b.add_point(s, p, rgba));
      // The sign is dropped and the radius is held to at least 0.001 voxel before scaling. With s
      // = 0.5, a radius of -2 gives 1.0 and 0 gives 0.0005.
      if (radii)
        b.radius->InsertNextValue(static_cast<float>(std::max(static_cast<double>(std::fabs(radii[i])), 1e-3) * s));
    }
    // A line needs two distinct points. With fewer, the point stays in the bucket without a cell,
    // which is why finish looks at the cell count and not only at used.
    if (ids.size() >= 2)
      b.cells->InsertNextCell(static_cast<vtkIdType>(ids.size()), ids.data());
  }

  // The depth limit bounds the recursion through add_object, even for a group that contains
  // itself. The outermost group has depth 1.
  void add_group(const KubObjectGroup& g, int depth) {
    if (depth > KUB_OBJECT_GROUP_MAX_DEPTH)
      return;
    // The smaller of the stated count and the real array length, so the objects array is not read
    // past its end. The parallel arrays may be shorter still: missing entries mean type 0, shown,
    // and no colour.
    const int32_t n = std::min<int32_t>(g.num_objects, static_cast<int32_t>(g.objects.size()));
    for (int32_t i = 0; i < n; ++i) {
      const void* o = g.objects[static_cast<size_t>(i)];
      const int32_t type = i < static_cast<int32_t>(g.object_types.size()) ? g.object_types[static_cast<size_t>(i)] : 0;
      const bool shown =
          i >= static_cast<int32_t>(g.object_flags.size()) || g.object_flags[static_cast<size_t>(i)] != 0;
      const KubObjectColor* c =
          i < static_cast<int32_t>(g.object_colors.size()) ? g.object_colors[static_cast<size_t>(i)].get() : nullptr;
      if (!o || !shown) {
        // A hidden nested group counts as one skipped entry; its contents are not visited.
        ++skipped;
        continue;
      }
      // A nested group counts itself as well as its members: two spheres beside a group of three
      // spheres give 2 + 1 + 3 = 6 objects.
      if (add_object(type, o, c, depth))
        ++objects;
      else
        ++skipped;
    }
  }

  // The type alone decides the cast, so it must match what o really points to. Array lengths are
  // checked before anything is appended, so a false return leaves the buckets untouched.
  bool add_object(int32_t type, const void* o, const KubObjectColor* c, int depth) {
    uint8_t rgba[4];
    colour_of(c, nullptr, rgba);
    switch (type) {
    case KUB_OBJECT_SPHERE: {
      const auto* sp = static_cast<const KubSphereObject*>(o);
      static const float ax[3] = {1, 0, 0}, ay[3] = {0, 1, 0}, az[3] = {0, 0, 1};
      const float r[3] = {sp->radius, sp->radius, sp->radius};
      add_solid(sp->center, ax, ay, az, r, rgba);
      return true;
    }
    case KUB_OBJECT_ELLIPSOID: {
      const auto* e = static_cast<const KubEllipsoidObject*>(o);
      const float r[3] = {e->radius1, e->radius2, e->radius3};
      add_solid(e->center, e->axis1, e->axis2, e->axis3, r, rgba);
      return true;
    }
    case KUB_OBJECT_SEGMENT: {
      const auto* sg = static_cast<const KubSegmentObject*>(o);
      // Braced initialisers are evaluated left to right, so the start point gets the lower id.
      const vtkIdType ids[2] = {lines.add_point(s, sg->start_point, rgba), lines.add_point(s, sg->end_point, rgba)};
      lines.cells->InsertNextCell(2, ids);
      return true;
    }
    case KUB_OBJECT_SEGMENTS: {
      const auto* ss = static_cast<const KubSegmentsObject*>(o);
      const size_t m = static_cast<size_t>(std::max(ss->num_segments, 0));
      // Three floats per point: two segments need at least 6 values in both arrays. Longer arrays
      // are accepted and the rest is ignored.
      if (3 * m > ss->start_points.size() || 3 * m > ss->end_points.size())
        return false;
      for (size_t k = 0; k < m; ++k) {
        const vtkIdType ids[2] = {lines.add_point(s, ss->start_points.data() + 3 * k, rgba),
                                  lines.add_point(s, ss->end_points.data() + 3 * k, rgba)};
        lines.cells->InsertNextCell(2, ids);
      }
      return true;
    }
    case KUB_OBJECT_POLYLINE: {
      const auto* pl = static_cast<const KubPolylineObject*>(o);
      const size_t m = static_cast<size_t>(std::max(pl->num_points, 0));
      if (3 * m > pl->points.size())
        return false;
      // An empty colour array means the object colour applies; a non-empty one must hold four
      // floats for every point.
      const bool cols = !pl->point_colors.empty();
      if (cols && 4 * m > pl->point_colors.size())
        return false;
      add_line(lines, pl->points.data(), static_cast<int32_t>(m), cols ? pl->point_colors.data() : nullptr, c, nullptr);
      return true;
    }
    case KUB_OBJECT_TUBE: {
      const auto* t = static_cast<const KubTubeObject*>(o);
      const size_t m = static_cast<size_t>(std::max(t->num_points, 0));
      if (3 * m > t->points.size() || m > t->radii.size())
        return false;
      const bool cols = !t->point_colors.empty();
      if (cols && 4 * m > t->point_colors.size())
        return false;
      add_line(tubes,
               t->points.data(),
               static_cast<int32_t>(m),
               cols ? t->point_colors.data() : nullptr,
               c,
               t->radii.data());
      return true;
    }
    case KUB_OBJECT_TRIANGLE_MESH: {
      const auto* me = static_cast<const KubTriangleMeshObject*>(o);
      const size_t nt = static_cast<size_t>(std::max(me->num_triangles, 0));
      const size_t nv = static_cast<size_t>(std::max(me->num_vertices, 0));
      if (3 * nt > me->triangles.size() || 3 * nv > me->vertices.size() || 3 * nv > me->vertex_normals.size())
        return false;
      const bool cols = !me->vertex_colors.empty();
      if (cols && 4 * nv > me->vertex_colors.size())
        return false;
      const vtkIdType base = meshes.points->GetNumberOfPoints();
      for (size_t v = 0; v < nv; ++v) {
        uint8_t vc[4];
        colour_of(c, cols ? me->vertex_colors.data() + 4 * v : nullptr, vc);
        meshes.add_point(s, me->vertices.data() + 3 * v, vc);
        meshes.normals->InsertNextTypedTuple(me->vertex_normals.data() + 3 * v);
      }
      meshes.used = true;
      for (size_t t = 0; t < nt; ++t) {
        const int32_t* tri = me->triangles.data() + 3 * t;
        // Drops only the bad triangle and keeps the rest of the mesh. The test has to come before
        // base is added: with base 100, index -1 would become 99, a valid point of an earlier
        // mesh.
        if (tri[0] < 0 || tri[1] < 0 || tri[2] < 0 || static_cast<size_t>(tri[0]) >= nv ||
            static_cast<size_t>(tri[1]) >= nv || static_cast<size_t>(tri[2]) >= nv)
          continue;
        const vtkIdType ids[3] = {base + tri[0], base + tri[1], base + tri[2]};
        meshes.cells->InsertNextCell(3, ids);
      }
      return true;
    }
    case KUB_OBJECT_GROUP:
      // The entry's own colour is not handed down; members use the colours listed in their own
      // group.
      add_group(*static_cast<const KubObjectGroup*>(o), depth + 1);
      return true;
    default:
      return false;
    }
  }
};

// The poly data takes references to the bucket's arrays, so they outlive the Builder. Ask for
// normals or radius only where one was stored per point. The radius becomes the active scalars,
// while the colours are attached as a plain array to be picked by name.
vtkSmartPointer<vtkPolyData> finish(Bucket& b, bool as_lines, bool with_normals, bool with_radius) {
  if (!b.used || b.cells->GetNumberOfCells() == 0)
    return nullptr;
  auto pd = vtkSmartPointer<vtkPolyData>::New();
  pd->SetPoints(b.points);
  if (as_lines)
    pd->SetLines(b.cells);
  else
    pd->SetPolys(b.cells);
  pd->GetPointData()->AddArray(b.colours);
  if (with_normals)
    pd->GetPointData()->SetNormals(b.normals);
  if (with_radius)
    pd->GetPointData()->SetScalars(b.radius);
  return pd;
}

template <class T> void copy_grey(const void* src, size_t n, float* out, double range[2], double* high) {
  const T* p = static_cast<const T*>(src);
  // The limits start crossed, so lo > hi afterwards means no finite voxel was seen; range and high
  // then all become 0. NaN and infinite values are still copied to out, but do not affect the
  // statistics.
  double lo = std::numeric_limits<double>::max(), hi = std::numeric_limits<double>::lowest();
  for (size_t i = 0; i < n; ++i) {
    const float v = static_cast<float>(p[i]);
    out[i] = v;
    if (std::isfinite(v)) {
      lo = std::min(lo, static_cast<double>(v));
      hi = std::max(hi, static_cast<double>(v));
    }
  }
  if (lo > hi)
    lo = hi = 0.0;
  range[0] = lo;
  range[1] = hi;
  // The percentile from at most about a million evenly spread voxels.
  const size_t stride = std::max<size_t>(1, n / (size_t{1} << 20));
  // A 256 cubed volume has 16777216 voxels, giving stride 16 and 1048576 samples. The scratch copy
  // is needed because nth_element reorders its input.
  std::vector<float> sample;
  sample.reserve(n / stride + 1);
  for (size_t i = 0; i < n; i += stride)
    if (std::isfinite(out[i]))
      sample.push_back(out[i]);
  *high = hi;
  if (!sample.empty()) {
    // For 1000 samples k is 995, so four samples rank above the chosen one. nth_element places
    // just that element, which is cheaper than a full sort.
    const size_t k = std::min(sample.size() - 1, static_cast<size_t>(0.995 * static_cast<double>(sample.size())));
    std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(k), sample.end());
    *high = sample[k];
  }
}

// The half-voxel origin puts samples at voxel centres: with s = 2, voxel 3 lies at 1 + 3 * 2 = 7.
// AllocateScalars does not clear the memory, so the caller has to write every value.
vtkSmartPointer<vtkImageData> new_image(const KubIntSize4D& m, double s, int type, int comps) {
  auto img = vtkSmartPointer<vtkImageData>::New();
  img->SetDimensions(m.x, m.y, m.z);
  img->SetSpacing(s, s, s);
  img->SetOrigin(0.5 * s, 0.5 * s, 0.5 * s);
  img->AllocateScalars(type, comps);
  return img;
}

} // namespace

GroupGeometry build_group_geometry(const KubObjectGroup& group, double voxel_size) {
  Builder b;
  // Zero, negative and NaN sizes fall back to 1, leaving the geometry in voxel units.
  b.s = voxel_size > 0.0 ? voxel_size : 1.0;
  b.add_group(group, 1);
  GroupGeometry out;
  out.lines = finish(b.lines, true, false, false);
  out.tubes = finish(b.tubes, true, false, true);
  out.solids = finish(b.solids, false, true, false);
  out.meshes = finish(b.meshes, false, true, false);
  out.objects = b.objects;
  out.skipped = b.skipped;
  return out;
}

// The pointers and the channel index are tested before the per-channel arrays are read, so the
// order of the conditions matters.
bool is_colour_channel(const KubRawVolumeData* v, int32_t ch) {
  return v && v->matrix_size && ch >= 0 && ch < v->matrix_size->c && v->voxel_type[ch] == KUB_VOXEL_TYPE_RGBA &&
         v->voxel_unit[ch] == KUB_VOXEL_UNIT_UINT32;
}

ChannelImage build_channel_image(const KubRawVolumeData* v, int32_t ch, double voxel_size) {
  ChannelImage out;
  if (!v || !v->matrix_size || ch < 0 || ch >= v->matrix_size->c)
    return out;
  const KubIntSize4D& m = *v->matrix_size;
  if (m.x <= 0 || m.y <= 0 || m.z <= 0)
    return out;
  const double s = voxel_size > 0.0 ? voxel_size : 1.0;
  // Widened before multiplying, because 2048 cubed is 2^33 and would overflow 32 bits.
  const size_t n = static_cast<size_t>(m.x) * static_cast<size_t>(m.y) * static_cast<size_t>(m.z);
  if (is_colour_channel(v, ch)) {
    out.colour = true;
    out.range[0] = 0.0;
    out.range[1] = 255.0;
    out.high = 255.0;
    out.slices = new_image(m, s, VTK_UNSIGNED_CHAR, 3);
    out.volume = new_image(m, s, VTK_UNSIGNED_CHAR, 4);
    auto* rgb = static_cast<uint8_t*>(out.slices->GetScalarPointer());
    auto* rgba = static_cast<uint8_t*>(out.volume->GetScalarPointer());
    const auto* src = static_cast<const uint32_t*>(v->data[ch]);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t p = src[i];
      // Red sits in the top byte and the lowest byte is ignored: 0x20408000 gives 32, 64, 128, and
      // the volume's fourth component becomes 128. Black voxels get 0 there.
      const uint8_t r = static_cast<uint8_t>(p >> 24), g = static_cast<uint8_t>(p >> 16),
                    b = static_cast<uint8_t>(p >> 8);
      rgb[3 * i] = rgba[4 * i] = r;
      rgb[3 * i + 1] = rgba[4 * i + 1] = g;
      rgb[3 * i + 2] = rgba[4 * i + 2] = b;
      rgba[4 * i + 3] = std::max(r, std::max(g, b));
    }
    return out;
  }
  out.slices = new_image(m, s, VTK_FLOAT, 1);
  auto* f = static_cast<float*>(out.slices->GetScalarPointer());
  const void* src = v->data[ch];
  // The unit picks the element type through which the untyped buffer is read; it must hold n
  // values of that type.
  switch (v->voxel_unit[ch]) {
  case KUB_VOXEL_UNIT_UINT8:
    copy_grey<uint8_t>(src, n, f, out.range, &out.high);
    break;
  case KUB_VOXEL_UNIT_SINT8:
    copy_grey<int8_t>(src, n, f, out.range, &out.high);
    break;
  case KUB_VOXEL_UNIT_UINT16:
    copy_grey<uint16_t>(src, n, f, out.range, &out.high);
    break;
  case KUB_VOXEL_UNIT_SINT16:
    copy_grey<int16_t>(src, n, f, out.range, &out.high);
    break;
  // Floats hold integers exactly only up to 2^24, so larger 32-bit values are rounded: 16777217
  // becomes 16777216.
  case KUB_VOXEL_UNIT_UINT32:
    copy_grey<uint32_t>(src, n, f, out.range, &out.high);
    break;
  case KUB_VOXEL_UNIT_SINT32:
    copy_grey<int32_t>(src, n, f, out.range, &out.high);
    break;
  case KUB_VOXEL_UNIT_FLOAT32:
    copy_grey<float>(src, n, f, out.range, &out.high);
    break;
  case KUB_VOXEL_UNIT_FLOAT64:
    copy_grey<double>(src, n, f, out.range, &out.high);
    break;
  default:
    // The fresh image memory is uninitialised, so an unknown unit yields zeros; range keeps its
    // default of 0 to 1.
    std::fill(f, f + n, 0.0f);
    out.high = 0.0;
    break;
  }
  // Both pointers refer to one image, so a change made through either shows in the other.
  out.volume = out.slices;
  return out;
}

} // namespace kub::renderer
