// Voxel-surface graphics of a mask: the mask is copied with one zero voxel of margin, every set voxel
// with an unset face neighbour becomes one object, and each exposed face gives a quad (two triangles,
// or four edges). Quads wind counter-clockwise seen from outside, so their normals point outward.

#include "link/voxel_surface.h"

#include "base/console.h"
#include "volume/voxel_unit_dispatch.h"

#include <new>
#include <vector>

namespace {

// Face order -z, +z, -y, +y, -x, +x: outward normal n and in-plane axes u, v with u × v = n.
struct Face {
  int n[3];
  int u[3];
  int v[3];
};
constexpr Face faces[6] = {
    {{0, 0, -1}, {0, 1, 0}, {1, 0, 0}},
    {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
    {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
    {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
    {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
    {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
};
// Corner k of a quad as (su, sv) multiples of half a voxel along u and v.
constexpr int corner_u[4] = {-1, 1, 1, -1};
constexpr int corner_v[4] = {-1, -1, 1, 1};

// 1 where channel 0 holds exactly 1, in a copy with one zero voxel of margin.
std::vector<uint8_t> padded_mask(const KubRawVolumeData* m, int64_t nx, int64_t ny, int64_t nz) {
  const int64_t px = nx + 2, py = ny + 2;
  std::vector<uint8_t> out(static_cast<size_t>(px * py * (nz + 2)), 0);
  const void* data = m->data[0];
  auto fill = [&](auto tag) {
    using T = decltype(tag);
    const T* p = static_cast<const T*>(data);
    for (int64_t z = 0; z < nz; ++z)
      for (int64_t y = 0; y < ny; ++y) {
        const T* row = p + (z * ny + y) * nx;
        uint8_t* o = out.data() + ((z + 1) * py + (y + 1)) * px + 1;
        for (int64_t x = 0; x < nx; ++x)
          o[x] = row[x] == T(1) ? 1 : 0;
      }
  };
  kub::with_unit(m->voxel_unit[0], fill);
  return out;
}

enum class Kind { meshes, outlines };

KubObjectGroup*
voxel_surface(const KubRawVolumeData* mask, const KubVector3D* origin, float scale, const float* rgba, Kind kind) {
  if (!mask || !mask->matrix_size || !mask->voxel_unit || !mask->data || mask->matrix_size->c < 1 || !mask->data[0])
    return nullptr;
  const int64_t nx = mask->matrix_size->x, ny = mask->matrix_size->y, nz = mask->matrix_size->z;
  if (nx <= 0 || ny <= 0 || nz <= 0)
    return nullptr;
  const float white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  const float* colour = rgba ? rgba : white;
  // the origin steps back one voxel so that coordinates refer to the mask, not its padded copy
  const float o[3] = {
      (origin ? origin->x : 0.0f) - scale, (origin ? origin->y : 0.0f) - scale, (origin ? origin->z : 0.0f) - scale};
  int32_t made = 0;
  try {
    const std::vector<uint8_t> m = padded_mask(mask, nx, ny, nz);
    const int64_t px = nx + 2, py = ny + 2;
    const int64_t step[3] = {1, px, px * py};
    auto exposed = [&](int64_t at, int f) {
      const Face& fc = faces[f];
      return m[static_cast<size_t>(at + fc.n[0] * step[0] + fc.n[1] * step[1] + fc.n[2] * step[2])] == 0;
    };
    int32_t count = 0;
    for (int64_t z = 1; z <= nz; ++z)
      for (int64_t y = 1; y <= ny; ++y)
        for (int64_t x = 1; x <= nx; ++x) {
          const int64_t at = (z * py + y) * px + x;
          if (!m[static_cast<size_t>(at)])
            continue;
          for (int f = 0; f < 6; ++f)
            if (exposed(at, f)) {
              ++count;
              break;
            }
        }
    kub::ObjectGroupPtr group{KUB_NewObjectGroup(count)};
    if (!group) {
      kub::report(kub::Level::warning, "Warning: not entire shape (count = %d)\n", made);
      return nullptr;
    }
    for (int64_t z = 1; z <= nz; ++z)
      for (int64_t y = 1; y <= ny; ++y)
        for (int64_t x = 1; x <= nx; ++x) {
          const int64_t at = (z * py + y) * px + x;
          if (!m[static_cast<size_t>(at)])
            continue;
          int nf = 0;
          for (int f = 0; f < 6; ++f)
            nf += exposed(at, f) ? 1 : 0;
          if (nf == 0)
            continue;
          const float c[3] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
          // corner k of face f, in world coordinates
          auto corner = [&](int f, int k, float* out) {
            const Face& fc = faces[f];
            for (int a = 0; a < 3; ++a)
              out[a] =
                  (c[a] + 0.5f * static_cast<float>(fc.n[a] + corner_u[k] * fc.u[a] + corner_v[k] * fc.v[a])) * scale +
                  o[a];
          };
          void* obj = nullptr;
          int32_t type = 0;
          if (kind == Kind::meshes) {
            KubTriangleMeshObject* mesh = KUB_NewTriangleMeshObject(2 * nf, 4 * nf);
            if (!mesh) {
              kub::report(kub::Level::warning, "Warning: not entire shape (count = %d)\n", made);
              return nullptr;
            }
            int32_t vi = 0, ti = 0;
            for (int f = 0; f < 6; ++f) {
              if (!exposed(at, f))
                continue;
              for (int k = 0; k < 4; ++k) {
                corner(f, k, &mesh->vertices[3 * size_t(vi + k)]);
                for (int a = 0; a < 3; ++a)
                  mesh->vertex_normals[3 * size_t(vi + k) + a] = static_cast<float>(faces[f].n[a]);
              }
              const int32_t tri[6] = {vi, vi + 1, vi + 2, vi + 2, vi + 3, vi};
              for (int k = 0; k < 6; ++k)
                mesh->triangles[3 * size_t(ti) + k] = tri[k];
              vi += 4;
              ti += 2;
            }
            obj = mesh;
            type = KUB_OBJECT_TRIANGLE_MESH;
          } else {
            KubSegmentsObject* seg = KUB_NewSegmentsObject(4 * nf);
            if (!seg) {
              kub::report(kub::Level::warning, "Warning: not entire shape (count = %d)\n", made);
              return nullptr;
            }
            size_t si = 0;
            for (int f = 0; f < 6; ++f) {
              if (!exposed(at, f))
                continue;
              for (int k = 0; k < 4; ++k, ++si) {
                corner(f, k, &seg->start_points[3 * si]);
                corner(f, (k + 1) % 4, &seg->end_points[3 * si]);
              }
            }
            obj = seg;
            type = KUB_OBJECT_SEGMENTS;
          }
          if (KUB_AddObjectToGroup(group.get(), type, obj, colour) < 0) {
            kub::report(kub::Level::warning, "Warning: not entire shape (count = %d)\n", made);
            return nullptr;
          }
          ++made;
        }
    return group.release();
  } catch (const std::bad_alloc&) {
    kub::report(kub::Level::warning, "Warning: not entire shape (count = %d)\n", made);
    return nullptr;
  }
}

} // namespace

KubObjectGroup*
KUB_GetVoxelSurfaceMeshes(const KubRawVolumeData* mask, const KubVector3D* origin, float scale, const float* rgba) {
  return voxel_surface(mask, origin, scale, rgba, Kind::meshes);
}

KubObjectGroup*
KUB_GetVoxelSurfaceOutlines(const KubRawVolumeData* mask, const KubVector3D* origin, float scale, const float* rgba) {
  return voxel_surface(mask, origin, scale, rgba, Kind::outlines);
}
