#include "ui/slice_render.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int32_t k_n = kub_view_pixels;

// Makes plane 0 a 256 x 256 image of the given unit and type, keeping it when it already is one.
KubRawImageData* plane0_of(SliceViewState* g, int32_t unit, int32_t type) {
  KubRawImageData* p = g->display_planes[0];
  if (p && p->matrix_size->x == k_n && p->matrix_size->y == k_n && p->matrix_size->c == 1 && p->voxel_unit[0] == unit) {
    p->voxel_type[0] = type;
    return p;
  }
  KubRawImageData* fresh = KUB_NewSingleChannelRawImageData(k_n, k_n, unit, type);
  if (!fresh)
    return nullptr;
  KUB_DeleteRawImageData(p);
  g->display_planes[0] = fresh;
  return fresh;
}

// Volume point of every pixel, row by row, handed to put(index, x, y, z); spherical pixels outside the
// inscribed circle get zero(index).
template <class Put, class Zero> void for_each_pixel_point(const SliceViewState* g, Put put, Zero zero) {
  const float s = 1.0f / g->scale;
  if (g->view_type != KUB_VIEW_SPHERICAL) {
    const KubVector3D &u = g->axis_u, &v = g->axis_v;
    const KubVector3D o{g->center.x - 128.0f * s * (u.x + v.x),
                        g->center.y - 128.0f * s * (u.y + v.y),
                        g->center.z - 128.0f * s * (u.z + v.z)};
    for (int32_t j = 0; j < k_n; ++j) {
      const float fj = static_cast<float>(j) * s;
      const float rx = o.x + fj * v.x, ry = o.y + fj * v.y, rz = o.z + fj * v.z;
      for (int32_t i = 0; i < k_n; ++i) {
        const float fi = static_cast<float>(i) * s;
        put(j * k_n + i, rx + fi * u.x, ry + fi * u.y, rz + fi * u.z);
      }
    }
    return;
  }
  const KubVector3D &su = g->sphere_axis_u, &sv = g->sphere_axis_v, &c = g->sphere_center;
  const float r = g->sphere_radius_ratio * c.x;
  const KubVector3D n{su.y * sv.z - su.z * sv.y, su.z * sv.x - su.x * sv.z, su.x * sv.y - su.y * sv.x};
  for (int32_t j = 0; j < k_n; ++j)
    for (int32_t i = 0; i < k_n; ++i) {
      const int32_t di = i - 128, dj = j - 128;
      if (di * di + dj * dj >= 128 * 128) {
        zero(j * k_n + i);
        continue;
      }
      const float a = static_cast<float>(di) * s, b = static_cast<float>(dj) * s;
      const float dx = r * n.x + a * su.x + b * sv.x;
      const float dy = r * n.y + a * su.y + b * sv.y;
      const float dz = r * n.z + a * su.z + b * sv.z;
      const float len = std::sqrt(dx * dx + dy * dy + dz * dz);
      const float k = len > 0.0f ? r / len : 0.0f;
      put(j * k_n + i, c.x + k * dx, c.y + k * dy, c.z + k * dz);
    }
}

template <class T, class Sample> void sample_into(SliceViewState* g, KubRawImageData* plane, Sample sample) {
  T* out = static_cast<T*>(plane->data[0]);
  for_each_pixel_point(
      g,
      [&](int32_t idx, float x, float y, float z) { out[idx] = sample(x, y, z); },
      [&](int32_t idx) { out[idx] = T{}; });
}

inline uint8_t to_byte(float v) {
  if (!(v > 0.0f))
    return 0; // also NaN
  return v >= 255.0f ? 255 : static_cast<uint8_t>(v);
}

template <class T> void map_plane(const T* src, uint8_t* dst, float lo, float hi) {
  const float width = hi - lo;
  for (int32_t i = 0; i < k_n * k_n; ++i)
    dst[i] = to_byte((static_cast<float>(src[i]) - lo) * 255.0f / width);
}

} // namespace

bool is_color_channel(const KubRawVolumeData* volume, int32_t channel) {
  return volume && channel >= 0 && channel < volume->matrix_size->c &&
         volume->voxel_type[channel] == KUB_VOXEL_TYPE_RGBA &&
         (volume->voxel_unit[channel] == KUB_VOXEL_UNIT_UINT32 || volume->voxel_unit[channel] == KUB_VOXEL_UNIT_SINT32);
}

bool is_binary_display(const SliceViewState* g) { return g && g->window_high - g->window_low == 1.0f; }

uint32_t sample_packed_color(uint32_t*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z) {
  const auto cell = [](float p, int32_t n, int32_t* i0, int32_t* i1, float* f) {
    const float hi = static_cast<float>(std::max(n - 2, 0));
    const float q = p > 0.0f ? std::min(p, hi) : 0.0f; // NaN reads the first voxel
    *i0 = static_cast<int32_t>(q);
    *i1 = std::min(*i0 + 1, n - 1);
    *f = q - static_cast<float>(*i0);
  };
  int32_t x0, x1, y0, y1, z0, z1;
  float fx, fy, fz;
  cell(x, nx, &x0, &x1, &fx);
  cell(y, ny, &y0, &y1, &fy);
  cell(z, nz, &z0, &z1, &fz);
  const uint32_t c[8] = {a[z0][y0][x0], a[z0][y0][x1], a[z0][y1][x0], a[z0][y1][x1],
                         a[z1][y0][x0], a[z1][y0][x1], a[z1][y1][x0], a[z1][y1][x1]};
  const float w[8] = {(1 - fx) * (1 - fy) * (1 - fz), fx * (1 - fy) * (1 - fz), (1 - fx) * fy * (1 - fz),
                      fx * fy * (1 - fz),             (1 - fx) * (1 - fy) * fz, fx * (1 - fy) * fz,
                      (1 - fx) * fy * fz,             fx * fy * fz};
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    float sum = 0.0f;
    for (int k = 0; k < 8; ++k)
      sum += w[k] * static_cast<float>((c[k] >> shift) & 0xffu);
    out |= static_cast<uint32_t>(std::min(sum, 255.0f)) << shift;
  }
  return out;
}

namespace {
// Plane 0 (and plane 1) of the state by its own view type.
void render_image(SliceViewState* g, const KubRawVolumeData* volume) {
  if (!g || !volume || g->channel < 0 || g->channel >= volume->matrix_size->c || !(g->scale > 0.0f))
    return;
  const int32_t ch = g->channel;
  const int32_t nx = volume->matrix_size->x, ny = volume->matrix_size->y, nz = volume->matrix_size->z;
  if (is_color_channel(volume, ch)) {
    KubRawImageData* p = plane0_of(g, KUB_VOXEL_UNIT_UINT32, KUB_VOXEL_TYPE_RGBA);
    if (!p)
      return;
    uint32_t*** a = kub_array3d<uint32_t>(volume, ch);
    sample_into<uint32_t>(g, p, [&](float x, float y, float z) { return sample_packed_color(a, nx, ny, nz, x, y, z); });
    return;
  }
  const int32_t unit = volume->voxel_unit[ch];
  KubRawImageData* p = plane0_of(g, unit, KUB_VOXEL_TYPE_GREY);
  if (!p)
    return;
  switch (unit) {
  case KUB_VOXEL_UNIT_UINT8: {
    uint8_t*** a = kub_array3d<uint8_t>(volume, ch);
    sample_into<uint8_t>(g, p, [&](float x, float y, float z) { return KUB_GetValueOf3DArrayUINT8i(a, nx, ny, nz, x, y, z); });
    break;
  }
  case KUB_VOXEL_UNIT_SINT8: {
    int8_t*** a = kub_array3d<int8_t>(volume, ch);
    sample_into<int8_t>(g, p, [&](float x, float y, float z) { return KUB_GetValueOf3DArraySINT8i(a, nx, ny, nz, x, y, z); });
    break;
  }
  case KUB_VOXEL_UNIT_UINT16: {
    uint16_t*** a = kub_array3d<uint16_t>(volume, ch);
    sample_into<uint16_t>(
        g, p, [&](float x, float y, float z) { return KUB_GetValueOf3DArrayUINT16i(a, nx, ny, nz, x, y, z); });
    break;
  }
  case KUB_VOXEL_UNIT_SINT16: {
    int16_t*** a = kub_array3d<int16_t>(volume, ch);
    sample_into<int16_t>(
        g, p, [&](float x, float y, float z) { return KUB_GetValueOf3DArraySINT16i(a, nx, ny, nz, x, y, z); });
    break;
  }
  case KUB_VOXEL_UNIT_UINT32:
  case KUB_VOXEL_UNIT_SINT32: {
    // No trilinear sampler for 32-bit integers: the nearest voxel.
    uint32_t*** a = kub_array3d<uint32_t>(volume, ch);
    sample_into<uint32_t>(g, p, [&](float x, float y, float z) { return KUB_GetValueOf3DArray32(a, nx, ny, nz, x, y, z); });
    break;
  }
  case KUB_VOXEL_UNIT_FLOAT32: {
    float*** a = kub_array3d<float>(volume, ch);
    sample_into<float>(g, p, [&](float x, float y, float z) { return KUB_GetValueOf3DArrayFLOAT32i(a, nx, ny, nz, x, y, z); });
    break;
  }
  case KUB_VOXEL_UNIT_FLOAT64: {
    double*** a = kub_array3d<double>(volume, ch);
    sample_into<double>(g, p, [&](float x, float y, float z) { return KUB_GetValueOf3DArrayFLOAT64(a, nx, ny, nz, x, y, z); });
    break;
  }
  default:
    return;
  }
  map_grey_plane(g);
}

} // namespace

void render_planar_image(SliceViewState* g, const KubRawVolumeData* volume) {
  if (g && g->view_type != KUB_VIEW_SPHERICAL)
    render_image(g, volume);
}

void render_spherical_image(SliceViewState* g, const KubRawVolumeData* volume) {
  if (g && g->view_type == KUB_VIEW_SPHERICAL)
    render_image(g, volume);
}

void render_slice_view_state(SliceViewState* g, const KubRawVolumeData* volume) { render_image(g, volume); }

void map_grey_plane(SliceViewState* g) {
  if (!g || !g->display_planes[0] || !g->display_planes[1])
    return;
  const KubRawImageData* p0 = g->display_planes[0];
  KubRawImageData* p1 = g->display_planes[1];
  if (p0->matrix_size->x != k_n || p0->matrix_size->y != k_n || p1->matrix_size->x != k_n ||
      p1->matrix_size->y != k_n || KUB_GetBytesOfVoxelUnit(p1->voxel_unit[0]) != 1)
    return;
  uint8_t* dst = static_cast<uint8_t*>(p1->data[0]);
  const float lo = g->window_low, hi = g->window_high;
  const void* src = p0->data[0];
  switch (p0->voxel_unit[0]) {
  case KUB_VOXEL_UNIT_UINT8:
    map_plane(static_cast<const uint8_t*>(src), dst, lo, hi);
    break;
  case KUB_VOXEL_UNIT_SINT8:
    map_plane(static_cast<const int8_t*>(src), dst, lo, hi);
    break;
  case KUB_VOXEL_UNIT_UINT16:
    map_plane(static_cast<const uint16_t*>(src), dst, lo, hi);
    break;
  case KUB_VOXEL_UNIT_SINT16:
    map_plane(static_cast<const int16_t*>(src), dst, lo, hi);
    break;
  case KUB_VOXEL_UNIT_UINT32:
    map_plane(static_cast<const uint32_t*>(src), dst, lo, hi);
    break;
  case KUB_VOXEL_UNIT_SINT32:
    map_plane(static_cast<const int32_t*>(src), dst, lo, hi);
    break;
  case KUB_VOXEL_UNIT_FLOAT32:
    map_plane(static_cast<const float*>(src), dst, lo, hi);
    break;
  case KUB_VOXEL_UNIT_FLOAT64:
    map_plane(static_cast<const double*>(src), dst, lo, hi);
    break;
  default:
    return;
  }
  if (is_binary_display(g))
    for (int32_t i = 0; i < k_n * k_n; ++i)
      if (dst[i])
        dst[i] = 255;
}
