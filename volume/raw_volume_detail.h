#pragma once
// Helpers shared by the raw volume sources (raw_volume*.cpp, raw_image.cpp, small_geometry.cpp,
// object_list.cpp): sizes, shells of new records, samplers. Not for use outside volume/.

#include "volume/raw_volume.h"
#include "volume/voxel_unit_dispatch.h"
#include "base/atomic_file.h"
#include "base/byte_order.h"
#include "base/console.h"
#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <fcntl.h>
#include <unistd.h>

namespace kub::raw_volume_detail {

constexpr int32_t max_serialized_channels = 256;

using kub::with_unit;

// n·bytes(unit) as size_t, false on an unknown unit, a negative count or overflow.
inline bool element_bytes(int64_t n, int32_t unit, size_t* out) {
  const int32_t b = KUB_GetBytesOfVoxelUnit(unit);
  if (b == 0 || n < 0)
    return false;
  uint64_t total = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(n), static_cast<uint64_t>(b), &total))
    return false;
  if (total > static_cast<uint64_t>(std::numeric_limits<size_t>::max()) ||
      total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return false;
  *out = static_cast<size_t>(total);
  return true;
}

// x·y·z for positive sizes, -1 for a non-positive size or overflow of int64.
inline int64_t voxel_count(int32_t x, int32_t y, int32_t z) {
  if (x <= 0 || y <= 0 || z <= 0)
    return -1;
  int64_t xy = 0;
  int64_t xyz = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(x), static_cast<int64_t>(y), &xy) ||
      __builtin_mul_overflow(xy, static_cast<int64_t>(z), &xyz))
    return -1;
  return xyz;
}

// Truncates toward zero into int64 (saturating; NaN gives 0), for stores into the low bytes of a unit.
inline int64_t truncate_to_int64(double v) {
  if (std::isnan(v))
    return 0;
  if (v >= 9.2233720368547758e18)
    return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18)
    return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Stores v in an element of type T: integers keep the low bytes of the truncated value.
template <class T> inline T store_as(float v) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else {
    return static_cast<T>(static_cast<uint64_t>(truncate_to_int64(v)));
  }
}

inline char* byte_ptr(void* p) { return static_cast<char*>(p); }

inline bool valid_channel(const KubRawVolumeData* v, int32_t ch) {
  return v && v->matrix_size && ch >= 0 && ch < v->matrix_size->c;
}

inline size_t channel_bytes(const KubRawVolumeData* v, int32_t ch) {
  size_t b = 0;
  if (!element_bytes(KUB_GetNumberOfVoxels(v), v->voxel_unit[ch], &b))
    return 0;
  return b;
}

// Empty volume record with per-channel arrays of c entries (no channel blocks yet).
inline KubRawVolumeData* new_volume_shell(int32_t x, int32_t y, int32_t z, int32_t c) {
  // Released by KUB_DeleteRawVolumeData, which frees whichever of the arrays were made.
  kub::RawVolumePtr owner{static_cast<KubRawVolumeData*>(std::calloc(1, sizeof(KubRawVolumeData)))};
  KubRawVolumeData* v = owner.get();
  if (!v)
    return nullptr;
  v->matrix_size = static_cast<KubIntSize4D*>(std::calloc(1, sizeof(KubIntSize4D)));
  v->voxel_unit = static_cast<int32_t*>(std::calloc(static_cast<size_t>(c), sizeof(int32_t)));
  v->voxel_type = static_cast<int32_t*>(std::calloc(static_cast<size_t>(c), sizeof(int32_t)));
  v->data = static_cast<void**>(std::calloc(static_cast<size_t>(c), sizeof(void*)));
  v->array3d = static_cast<void**>(std::calloc(static_cast<size_t>(c), sizeof(void*)));
  if (!v->matrix_size || !v->voxel_unit || !v->voxel_type || !v->data || !v->array3d)
    return nullptr;
  owner.release();
  v->matrix_size->x = x;
  v->matrix_size->y = y;
  v->matrix_size->z = z;
  v->matrix_size->c = c;
  return v;
}

// Volume of the given size whose channel blocks are allocated (zeroed) and tables built.
inline KubRawVolumeData* new_volume(int32_t x, int32_t y, int32_t z, int32_t c, const int32_t* units, const int32_t* types) {
  if (c <= 0 || voxel_count(x, y, z) < 0 || !units)
    return nullptr;
  for (int32_t ch = 0; ch < c; ++ch)
    if (!KUB_CheckVoxelUnit(units[ch]))
      return nullptr;
  KubRawVolumeData* v = new_volume_shell(x, y, z, c);
  if (!v)
    return nullptr;
  for (int32_t ch = 0; ch < c; ++ch) {
    v->voxel_unit[ch] = units[ch];
    v->voxel_type[ch] = types ? types[ch] : KUB_VOXEL_TYPE_GREY;
  }
  for (int32_t ch = 0; ch < c; ++ch) {
    void*** a = KUB_New3DArray(x, y, z, units[ch]);
    if (!a) {
      KUB_DeleteRawVolumeData(v);
      return nullptr;
    }
    v->array3d[ch] = a;
    v->data[ch] = KUB_GetFlatDataOf3DArray(a);
  }
  return v;
}

// Matrix size of a serialized header: the voxel count, or the reason it is refused.
struct HeaderCheck {
  int64_t voxels = -1;
  const char* why = nullptr;
};

inline HeaderCheck check_sizes(int32_t x, int32_t y, int32_t z) {
  HeaderCheck h;
  if (x <= 0 || y <= 0 || z <= 0) {
    h.why = "matrix size not positive";
    return h;
  }
  h.voxels = voxel_count(x, y, z);
  if (h.voxels < 0)
    h.why = "matrix size too large";
  return h;
}

template <class T> void fill_2d_rows(void** rows, void* block, int32_t x, int32_t y) {
  T* base = static_cast<T*>(block);
  for (int32_t j = 0; j < y; ++j)
    rows[j] = base + static_cast<int64_t>(j) * x;
}

inline KubRawImageData* new_image_shell(int32_t x, int32_t y, int32_t c) {
  auto* img = static_cast<KubRawImageData*>(std::calloc(1, sizeof(KubRawImageData)));
  if (!img)
    return nullptr;
  img->matrix_size = static_cast<KubIntSize2DC*>(std::calloc(1, sizeof(KubIntSize2DC)));
  img->voxel_unit = static_cast<int32_t*>(std::calloc(static_cast<size_t>(c), sizeof(int32_t)));
  img->voxel_type = static_cast<int32_t*>(std::calloc(static_cast<size_t>(c), sizeof(int32_t)));
  img->data = static_cast<void**>(std::calloc(static_cast<size_t>(c), sizeof(void*)));
  img->array2d = static_cast<void**>(std::calloc(static_cast<size_t>(c), sizeof(void*)));
  if (!img->matrix_size || !img->voxel_unit || !img->voxel_type || !img->data || !img->array2d) {
    std::free(img->matrix_size);
    std::free(img->voxel_unit);
    std::free(img->voxel_type);
    std::free(img->data);
    std::free(img->array2d);
    std::free(img);
    return nullptr;
  }
  img->matrix_size->x = x;
  img->matrix_size->y = y;
  img->matrix_size->c = c;
  return img;
}

// Nearest-voxel lookup shared by the per-width samplers; 0 outside (NaN counts as outside).
template <class T> inline T nearest(T*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z) {
  if (!a || !(x > -1.0f && x < static_cast<float>(nx)) || !(y > -1.0f && y < static_cast<float>(ny)) ||
      !(z > -1.0f && z < static_cast<float>(nz)))
    return T{};
  const auto i = static_cast<int32_t>(x);
  const auto j = static_cast<int32_t>(y);
  const auto k = static_cast<int32_t>(z);
  if (i >= nx || j >= ny || k >= nz)
    return T{};
  return a[k][j][i];
}

// One axis of the trilinear sampler: lower index, upper index and fraction, clamped to the faces.
struct AxisCell {
  int32_t i0;
  int32_t i1;
  float f;
};

inline AxisCell axis_cell(float p, int32_t n) {
  AxisCell c{0, n > 1 ? 1 : 0, 0.0f};
  if (n <= 1 || !(p > 0.0f)) // below the first face, or NaN
    return c;
  const auto last = static_cast<float>(n - 1);
  if (p >= last) {
    c.i0 = n - 2;
    c.i1 = n - 1;
    c.f = 1.0f;
    return c;
  }
  c.i0 = static_cast<int32_t>(p);
  c.i1 = c.i0 + 1;
  c.f = p - static_cast<float>(c.i0);
  return c;
}

// Trilinear sum of the eight corners in single precision.
template <class T> inline float trilinear(T*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z) {
  const AxisCell cx = axis_cell(x, nx);
  const AxisCell cy = axis_cell(y, ny);
  const AxisCell cz = axis_cell(z, nz);
  const float gx = 1.0f - cx.f;
  const float gy = 1.0f - cy.f;
  const float gz = 1.0f - cz.f;
  const T* r00 = a[cz.i0][cy.i0];
  const T* r10 = a[cz.i0][cy.i1];
  const T* r01 = a[cz.i1][cy.i0];
  const T* r11 = a[cz.i1][cy.i1];
  float s = gx * gy * gz * static_cast<float>(r00[cx.i0]);
  s += cx.f * gy * gz * static_cast<float>(r00[cx.i1]);
  s += gx * cy.f * gz * static_cast<float>(r10[cx.i0]);
  s += cx.f * cy.f * gz * static_cast<float>(r10[cx.i1]);
  s += gx * gy * cz.f * static_cast<float>(r01[cx.i0]);
  s += cx.f * gy * cz.f * static_cast<float>(r01[cx.i1]);
  s += gx * cy.f * cz.f * static_cast<float>(r11[cx.i0]);
  s += cx.f * cy.f * cz.f * static_cast<float>(r11[cx.i1]);
  return s;
}

// Truncates a convex combination of T values back to T (the sum cannot leave T's range by more than
// rounding, so it is clamped before the conversion).
template <class T> inline T truncate_sample(float s) {
  if (!(s == s))
    return T{};
  const auto lo = static_cast<float>(std::numeric_limits<T>::min());
  const auto hi = static_cast<float>(std::numeric_limits<T>::max());
  if (s <= lo)
    return std::numeric_limits<T>::min();
  if (s >= hi)
    return std::numeric_limits<T>::max();
  return static_cast<T>(static_cast<int32_t>(s));
}

} // namespace kub::raw_volume_detail
