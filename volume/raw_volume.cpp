// Raw volumes, typed arrays, samplers, the serialized forms, 2D images, small vectors, boxes and the
// object list. Records are C-style (malloc/calloc, freed by their delete functions) so that every
// part of the system can hold them by pointer; the per-voxel paths are flat loops over one block.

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

namespace {

constexpr int32_t max_serialized_channels = 256;

using kub::with_unit;

// n·bytes(unit) as size_t, false on an unknown unit, a negative count or overflow.
bool element_bytes(int64_t n, int32_t unit, size_t* out) {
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
int64_t voxel_count(int32_t x, int32_t y, int32_t z) {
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
int64_t truncate_to_int64(double v) {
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

char* byte_ptr(void* p) { return static_cast<char*>(p); }

bool valid_channel(const KubRawVolumeData* v, int32_t ch) {
  return v && v->matrix_size && ch >= 0 && ch < v->matrix_size->c;
}

size_t channel_bytes(const KubRawVolumeData* v, int32_t ch) {
  size_t b = 0;
  if (!element_bytes(KUB_GetNumberOfVoxels(v), v->voxel_unit[ch], &b))
    return 0;
  return b;
}

// Empty volume record with per-channel arrays of c entries (no channel blocks yet).
KubRawVolumeData* new_volume_shell(int32_t x, int32_t y, int32_t z, int32_t c) {
  auto* v = static_cast<KubRawVolumeData*>(std::calloc(1, sizeof(KubRawVolumeData)));
  if (!v)
    return nullptr;
  v->matrix_size = static_cast<KubIntSize4D*>(std::calloc(1, sizeof(KubIntSize4D)));
  v->voxel_unit = static_cast<int32_t*>(std::calloc(static_cast<size_t>(c), sizeof(int32_t)));
  v->voxel_type = static_cast<int32_t*>(std::calloc(static_cast<size_t>(c), sizeof(int32_t)));
  v->data = static_cast<void**>(std::calloc(static_cast<size_t>(c), sizeof(void*)));
  v->array3d = static_cast<void**>(std::calloc(static_cast<size_t>(c), sizeof(void*)));
  if (!v->matrix_size || !v->voxel_unit || !v->voxel_type || !v->data || !v->array3d) {
    std::free(v->matrix_size);
    std::free(v->voxel_unit);
    std::free(v->voxel_type);
    std::free(v->data);
    std::free(v->array3d);
    std::free(v);
    return nullptr;
  }
  v->matrix_size->x = x;
  v->matrix_size->y = y;
  v->matrix_size->z = z;
  v->matrix_size->c = c;
  return v;
}

// Volume of the given size whose channel blocks are allocated (zeroed) and tables built.
KubRawVolumeData* new_volume(int32_t x, int32_t y, int32_t z, int32_t c, const int32_t* units, const int32_t* types) {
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

HeaderCheck check_sizes(int32_t x, int32_t y, int32_t z) {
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

KubRawImageData* new_image_shell(int32_t x, int32_t y, int32_t c) {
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

} // namespace

// ---- voxel units ----

int32_t KUB_GetBytesOfVoxelUnit(int32_t unit) {
  switch (unit) {
  case KUB_VOXEL_UNIT_UINT8:
  case KUB_VOXEL_UNIT_SINT8:
    return 1;
  case KUB_VOXEL_UNIT_UINT16:
  case KUB_VOXEL_UNIT_SINT16:
    return 2;
  case KUB_VOXEL_UNIT_UINT32:
  case KUB_VOXEL_UNIT_SINT32:
  case KUB_VOXEL_UNIT_FLOAT32:
    return 4;
  case KUB_VOXEL_UNIT_FLOAT64:
    return 8;
  default:
    return 0;
  }
}

int32_t KUB_CheckVoxelUnit(int32_t unit) { return unit >= 0 && unit <= 7 ? 1 : 0; }

// ---- typed arrays ----

void* KUB_New1DArray(int64_t n, int32_t unit) {
  size_t bytes = 0;
  if (n <= 0 || !element_bytes(n, unit, &bytes))
    return nullptr;
  return std::calloc(1, bytes);
}

void KUB_Delete1DArray(void* a) { std::free(a); }

void** KUB_New2DArray(int32_t x, int32_t y, int32_t unit) {
  if (x <= 0 || y <= 0)
    return nullptr;
  size_t bytes = 0;
  if (!element_bytes(static_cast<int64_t>(x) * y, unit, &bytes))
    return nullptr;
  void* block = std::calloc(1, bytes);
  auto** rows = static_cast<void**>(std::malloc(static_cast<size_t>(y) * sizeof(void*)));
  if (!block || !rows) {
    std::free(block);
    std::free(rows);
    return nullptr;
  }
  with_unit(unit, [&](auto t) { fill_2d_rows<decltype(t)>(rows, block, x, y); });
  return rows;
}

void KUB_Delete2DArray(void** a) {
  if (!a)
    return;
  std::free(a[0]);
  std::free(a);
}

// Layout: one element block, one table of z·y row pointers into it, and z plane pointers into that table.
void*** KUB_New3DArray(int32_t x, int32_t y, int32_t z, int32_t unit) {
  const int64_t n = voxel_count(x, y, z);
  size_t bytes = 0;
  if (n < 0 || !element_bytes(n, unit, &bytes))
    return nullptr;
  const int64_t nrows = static_cast<int64_t>(y) * z;
  if (static_cast<uint64_t>(nrows) > std::numeric_limits<size_t>::max() / sizeof(void*))
    return nullptr;
  void* block = std::calloc(1, bytes);
  auto** rows = static_cast<void**>(std::malloc(static_cast<size_t>(nrows) * sizeof(void*)));
  auto*** planes = static_cast<void***>(std::malloc(static_cast<size_t>(z) * sizeof(void**)));
  if (!block || !rows || !planes) {
    std::free(block);
    std::free(rows);
    std::free(planes);
    return nullptr;
  }
  const size_t row_bytes = static_cast<size_t>(x) * static_cast<size_t>(KUB_GetBytesOfVoxelUnit(unit));
  char* base = byte_ptr(block);
  for (int64_t r = 0; r < nrows; ++r)
    rows[r] = base + static_cast<size_t>(r) * row_bytes;
  for (int32_t k = 0; k < z; ++k)
    planes[k] = rows + static_cast<int64_t>(k) * y;
  return planes;
}

void KUB_Delete3DArray(void*** a) {
  if (!a)
    return;
  std::free(a[0][0]);
  std::free(a[0]);
  std::free(a);
}

void* KUB_GetFlatDataOf3DArray(void*** a) { return a ? a[0][0] : nullptr; }

// ---- volumes ----

KubRawVolumeData* KUB_NewRawVolumeData(const KubIntSize4D* size, const int32_t* units, const int32_t* types) {
  if (!size)
    return nullptr;
  return new_volume(size->x, size->y, size->z, size->c, units, types);
}

KubRawVolumeData* KUB_NewSingleChannelRawVolumeData(const KubIntSize3D* size, int32_t unit, int32_t type) {
  if (!size)
    return nullptr;
  return new_volume(size->x, size->y, size->z, 1, &unit, &type);
}

void KUB_DeleteRawVolumeData(KubRawVolumeData* v) {
  if (!v)
    return;
  if (v->array3d && v->matrix_size)
    for (int32_t ch = 0; ch < v->matrix_size->c; ++ch)
      KUB_Delete3DArray(static_cast<void***>(v->array3d[ch]));
  std::free(v->array3d);
  std::free(v->data);
  std::free(v->voxel_unit);
  std::free(v->voxel_type);
  std::free(v->matrix_size);
  std::free(v);
}

namespace {

// 0 when target can take one more channel of source's matrix.
int32_t check_appendable(const KubRawVolumeData* target, const KubRawVolumeData* source) {
  const KubIntSize4D& ts = *target->matrix_size;
  const KubIntSize4D& ss = *source->matrix_size;
  if (ts.x != ss.x || ts.y != ss.y || ts.z != ss.z || ts.c < 0 || ts.c == std::numeric_limits<int32_t>::max())
    return -1;
  return 0;
}

// Appends the 3D array a (unit, type) as target's last channel; 0, or -1 with nothing changed (a is
// then still the caller's).
int32_t append_array(KubRawVolumeData* target, void*** a, int32_t unit, int32_t type) {
  const auto c = static_cast<size_t>(target->matrix_size->c);
  auto* units = static_cast<int32_t*>(std::malloc((c + 1) * sizeof(int32_t)));
  auto* types = static_cast<int32_t*>(std::malloc((c + 1) * sizeof(int32_t)));
  auto** data = static_cast<void**>(std::malloc((c + 1) * sizeof(void*)));
  auto** tables = static_cast<void**>(std::malloc((c + 1) * sizeof(void*)));
  if (!units || !types || !data || !tables) {
    std::free(units);
    std::free(types);
    std::free(data);
    std::free(tables);
    return -1;
  }
  if (c > 0) {
    std::memcpy(units, target->voxel_unit, c * sizeof(int32_t));
    std::memcpy(types, target->voxel_type, c * sizeof(int32_t));
    std::memcpy(data, target->data, c * sizeof(void*));
    std::memcpy(tables, target->array3d, c * sizeof(void*));
  }
  units[c] = unit;
  types[c] = type;
  data[c] = KUB_GetFlatDataOf3DArray(a);
  tables[c] = a;
  std::free(target->voxel_unit);
  std::free(target->voxel_type);
  std::free(target->data);
  std::free(target->array3d);
  target->voxel_unit = units;
  target->voxel_type = types;
  target->data = data;
  target->array3d = tables;
  target->matrix_size->c = static_cast<int32_t>(c + 1);
  return 0;
}

} // namespace

int32_t KUB_AddNewChannelOfRawVolumeData(KubRawVolumeData* target, const KubRawVolumeData* source, int32_t src_ch) {
  if (!target || !target->matrix_size || !valid_channel(source, src_ch) || check_appendable(target, source) != 0)
    return -1;
  const KubIntSize4D& ts = *target->matrix_size;
  const int32_t unit = source->voxel_unit[src_ch];
  // Read before the source's arrays may be released (source == target).
  const int32_t type = source->voxel_type[src_ch];
  const size_t bytes = channel_bytes(source, src_ch);
  void*** a = KUB_New3DArray(ts.x, ts.y, ts.z, unit);
  if (!a || bytes == 0) {
    KUB_Delete3DArray(a);
    return -1;
  }
  std::memcpy(KUB_GetFlatDataOf3DArray(a), source->data[src_ch], bytes);
  if (append_array(target, a, unit, type) != 0) {
    KUB_Delete3DArray(a);
    return -1;
  }
  return 0;
}

int32_t KUB_MoveChannelsOfRawVolumeData(KubRawVolumeData* target, KubRawVolumeData* source) {
  if (!target || !target->matrix_size || !source || !source->matrix_size || source == target ||
      source->matrix_size->c < 1 || !source->array3d || check_appendable(target, source) != 0)
    return -1;
  const int32_t n = source->matrix_size->c;
  if (target->matrix_size->c > std::numeric_limits<int32_t>::max() - n)
    return -1;
  int32_t moved = 0;
  for (; moved < n; ++moved) {
    auto* a = static_cast<void***>(source->array3d[moved]);
    if (!a || append_array(target, a, source->voxel_unit[moved], source->voxel_type[moved]) != 0)
      break;
  }
  // The source keeps what could not be moved, as its first channels.
  const int32_t left = n - moved;
  for (int32_t i = 0; i < left; ++i) {
    source->array3d[i] = source->array3d[moved + i];
    source->data[i] = source->data[moved + i];
    source->voxel_unit[i] = source->voxel_unit[moved + i];
    source->voxel_type[i] = source->voxel_type[moved + i];
  }
  source->matrix_size->c = left;
  return left == 0 ? 0 : -1;
}

KubRawVolumeData* KUB_GetSingleChannelOfRawVolumeData(const KubRawVolumeData* v, int32_t ch) {
  if (!valid_channel(v, ch))
    return nullptr;
  const KubIntSize4D& s = *v->matrix_size;
  KubRawVolumeData* out = new_volume(s.x, s.y, s.z, 1, &v->voxel_unit[ch], &v->voxel_type[ch]);
  if (!out)
    return nullptr;
  std::memcpy(out->data[0], v->data[ch], channel_bytes(v, ch));
  return out;
}

KubRawVolumeData* KUB_DuplicateRawVolumeData(const KubRawVolumeData* v) {
  if (!v || !v->matrix_size)
    return nullptr;
  const KubIntSize4D& s = *v->matrix_size;
  KubRawVolumeData* out = new_volume(s.x, s.y, s.z, s.c, v->voxel_unit, v->voxel_type);
  if (!out)
    return nullptr;
  for (int32_t ch = 0; ch < s.c; ++ch)
    std::memcpy(out->data[ch], v->data[ch], channel_bytes(v, ch));
  return out;
}

void KUB_SwapRawVolumeData(KubRawVolumeData* a, KubRawVolumeData* b) {
  if (!a || !b || a == b)
    return;
  KubRawVolumeData t = *a;
  *a = *b;
  *b = t;
}

int64_t KUB_GetNumberOfVoxels(const KubRawVolumeData* v) {
  if (!v || !v->matrix_size)
    return 0;
  const int64_t n = voxel_count(v->matrix_size->x, v->matrix_size->y, v->matrix_size->z);
  return n < 0 ? 0 : n;
}

KubIntBox3D* KUB_GetBoxOfRawVolumeData(const KubRawVolumeData* v) {
  if (!v || !v->matrix_size)
    return nullptr;
  KubIntVector3D origin{0, 0, 0};
  KubIntSize3D size{v->matrix_size->x, v->matrix_size->y, v->matrix_size->z};
  return KUB_NewIntBox3D(&origin, &size);
}

int32_t KUB_CheckBoxIsInsideRawVolumeData(const KubIntBox3D* box, const KubRawVolumeData* v) {
  if (!box || !box->origin || !box->size || !v || !v->matrix_size)
    return -1;
  const KubIntVector3D& o = *box->origin;
  const KubIntSize3D& s = *box->size;
  const KubIntSize4D& m = *v->matrix_size;
  auto inside = [](int32_t origin, int32_t size, int32_t n) {
    return origin >= 0 && static_cast<int64_t>(origin) + size <= n;
  };
  return inside(o.x, s.x, m.x) && inside(o.y, s.y, m.y) && inside(o.z, s.z, m.z) ? 1 : 0;
}

void KUB_ClearChannelOfRawVolumeData(KubRawVolumeData* v, int32_t ch) {
  if (!valid_channel(v, ch) || !v->data[ch])
    return;
  std::memset(v->data[ch], 0, channel_bytes(v, ch));
}

float KUB_GetValueOfRawVolumeDataAsFloat(const void* flat, int32_t unit, int64_t count, int64_t index) {
  if (!flat || index < 0 || index >= count)
    return 0.0f;
  float out = 0.0f;
  with_unit(unit, [&](auto t) {
    using T = decltype(t);
    out = static_cast<float>(static_cast<const T*>(flat)[index]);
  });
  return out;
}

int32_t KUB_ChangeVoxelUnitOfChannel(KubRawVolumeData* v,
                                     int32_t ch,
                                     int32_t new_unit,
                                     const float* source_range,
                                     const float* target_range,
                                     int32_t mode) {
  if (!valid_channel(v, ch) || v->voxel_type[ch] != KUB_VOXEL_TYPE_GREY)
    return -1;
  const int32_t old_unit = v->voxel_unit[ch];
  if (!KUB_CheckVoxelUnit(old_unit) || !KUB_CheckVoxelUnit(new_unit) || mode < 0 || mode > 3)
    return -1;
  if ((mode >= 1 && !source_range) || (mode >= 2 && !target_range))
    return -1;
  const KubIntSize4D& s = *v->matrix_size;
  void*** a = KUB_New3DArray(s.x, s.y, s.z, new_unit);
  if (!a)
    return -1;
  const int64_t n = KUB_GetNumberOfVoxels(v);
  const float smin = mode != 0 ? source_range[0] : 0.0f;
  const float smax = mode != 0 ? source_range[1] : 0.0f;
  const float tmin = mode >= 2 ? target_range[0] : 0.0f;
  const float tmax = mode >= 2 ? target_range[1] : 0.0f;
  void* dst_block = KUB_GetFlatDataOf3DArray(a);
  const void* src_block = v->data[ch];
  with_unit(old_unit, [&](auto st) {
    using S = decltype(st);
    const S* src = static_cast<const S*>(src_block);
    with_unit(new_unit, [&](auto dt) {
      using D = decltype(dt);
      D* dst = static_cast<D*>(dst_block);
      for (int64_t i = 0; i < n; ++i) {
        float f = static_cast<float>(src[i]);
        if (mode == 1) {
          f = f < smin ? smin : (f > smax ? smax : f);
        } else if (mode >= 2) {
          f = (f - smin) * (tmax - tmin) / (smax - smin) + tmin;
          if (mode == 3)
            f = f < tmin ? tmin : (f > tmax ? tmax : f);
        }
        dst[i] = store_as<D>(f);
      }
    });
  });
  KUB_Delete3DArray(static_cast<void***>(v->array3d[ch]));
  v->array3d[ch] = a;
  v->data[ch] = dst_block;
  v->voxel_unit[ch] = new_unit;
  return 0;
}

uint32_t KUB_ThresholdingBySingleFloat32Value(KubRawVolumeData* v, int32_t ch, float threshold) {
  if (!valid_channel(v, ch) || !v->data[ch])
    return 0;
  const int64_t n = KUB_GetNumberOfVoxels(v);
  uint32_t ones = 0;
  with_unit(v->voxel_unit[ch], [&](auto t) {
    using T = decltype(t);
    T* p = static_cast<T*>(v->data[ch]);
    if constexpr (std::is_floating_point_v<T>) {
      const T th = static_cast<T>(threshold);
      for (int64_t i = 0; i < n; ++i) {
        const bool on = p[i] >= th;
        p[i] = on ? T{1} : T{0};
        ones += on ? 1u : 0u;
      }
    } else {
      // Integer units compare with the truncated threshold; a NaN threshold is never reached.
      const bool never = std::isnan(threshold);
      const int64_t th = truncate_to_int64(threshold);
      for (int64_t i = 0; i < n; ++i) {
        const bool on = !never && static_cast<int64_t>(p[i]) >= th;
        p[i] = on ? T{1} : T{0};
        ones += on ? 1u : 0u;
      }
    }
  });
  return ones;
}

int64_t KUB_CountForegroundVoxelsOfBinaryVolume(KubRawVolumeData* v, int32_t ch) {
  // Same answer as converting to unit 0 and back, without moving the channel's block.
  if (!valid_channel(v, ch) || !v->data[ch] || v->voxel_type[ch] != KUB_VOXEL_TYPE_GREY)
    return -1;
  const int64_t n = KUB_GetNumberOfVoxels(v);
  int64_t ones = 0;
  bool binary = true;
  const bool known = with_unit(v->voxel_unit[ch], [&](auto t) {
    using T = decltype(t);
    const T* p = static_cast<const T*>(v->data[ch]);
    for (int64_t i = 0; i < n && binary; ++i) {
      if constexpr (std::is_floating_point_v<T>) {
        if (p[i] == T{1})
          ++ones;
        else if (p[i] != T{0})
          binary = false;
      } else {
        if ((p[i] & ~T{1}) != 0)
          binary = false;
        else
          ones += p[i];
      }
    }
  });
  return known && binary ? ones : -1;
}

int64_t KUB_ExportRawVolumeData(const char* filename, const KubRawVolumeData* v) {
  if (!filename || !v || !v->matrix_size)
    return 0;
  kub::AtomicFile out(filename);
  int64_t written = 0;
  for (int32_t ch = 0; ch < v->matrix_size->c && out.ok(); ++ch) {
    const size_t bytes = channel_bytes(v, ch);
    if (out.write(v->data[ch], bytes))
      written += static_cast<int64_t>(bytes);
  }
  return out.commit() ? written : 0;
}

void KUB_CopySubVolume(const KubRawVolumeData* src,
                       int32_t src_ch,
                       KubRawVolumeData* dst,
                       int32_t dst_ch,
                       const KubIntBox3D* src_box,
                       const KubIntVector3D* dst_origin) {
  if (!valid_channel(src, src_ch) || !valid_channel(dst, dst_ch) || !src_box || !src_box->origin || !src_box->size ||
      !dst_origin)
    return;
  const int32_t unit = src->voxel_unit[src_ch];
  if (unit != dst->voxel_unit[dst_ch] || !KUB_CheckVoxelUnit(unit))
    return;
  int64_t o[3] = {src_box->origin->x, src_box->origin->y, src_box->origin->z};
  int64_t t[3] = {dst_origin->x, dst_origin->y, dst_origin->z};
  int64_t s[3] = {src_box->size->x, src_box->size->y, src_box->size->z};
  const int64_t sn[3] = {src->matrix_size->x, src->matrix_size->y, src->matrix_size->z};
  const int64_t tn[3] = {dst->matrix_size->x, dst->matrix_size->y, dst->matrix_size->z};
  int64_t e[3];
  for (int a = 0; a < 3; ++a) {
    // The clipped-off part of the box is dropped from its size too, so nothing beyond the box is copied.
    if (o[a] < 0) {
      t[a] -= o[a];
      s[a] += o[a];
      o[a] = 0;
    }
    if (t[a] < 0) {
      o[a] -= t[a];
      s[a] += t[a];
      t[a] = 0;
    }
    if (o[a] >= sn[a] || t[a] >= tn[a] || s[a] <= 0)
      return;
    e[a] = std::min(std::min(sn[a] - o[a], tn[a] - t[a]), s[a]);
  }
  const auto bytes = static_cast<size_t>(KUB_GetBytesOfVoxelUnit(unit));
  const size_t row = static_cast<size_t>(e[0]) * bytes;
  auto*** sa = static_cast<char***>(src->array3d[src_ch]);
  auto*** da = static_cast<char***>(dst->array3d[dst_ch]);
  for (int64_t k = 0; k < e[2]; ++k)
    for (int64_t j = 0; j < e[1]; ++j)
      std::memmove(da[t[2] + k][t[1] + j] + static_cast<size_t>(t[0]) * bytes,
                   sa[o[2] + k][o[1] + j] + static_cast<size_t>(o[0]) * bytes,
                   row);
}

// ---- sampling ----

uint8_t KUB_GetValueOf3DArray8(uint8_t*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z) {
  return nearest(a, nx, ny, nz, x, y, z);
}
uint16_t KUB_GetValueOf3DArray16(uint16_t*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z) {
  return nearest(a, nx, ny, nz, x, y, z);
}
uint32_t KUB_GetValueOf3DArray32(uint32_t*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z) {
  return nearest(a, nx, ny, nz, x, y, z);
}
float KUB_GetValueOf3DArrayFLOAT32(float*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z) {
  return nearest(a, nx, ny, nz, x, y, z);
}
double KUB_GetValueOf3DArrayFLOAT64(double*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z) {
  return nearest(a, nx, ny, nz, x, y, z);
}

int16_t KUB_GetValueOf3DArraySINT16i(int16_t*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z) {
  if (!a || nx <= 0 || ny <= 0 || nz <= 0)
    return 0;
  return truncate_sample<int16_t>(trilinear(a, nx, ny, nz, x, y, z));
}
uint16_t KUB_GetValueOf3DArrayUINT16i(uint16_t*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z) {
  if (!a || nx <= 0 || ny <= 0 || nz <= 0)
    return 0;
  return truncate_sample<uint16_t>(trilinear(a, nx, ny, nz, x, y, z));
}
uint8_t KUB_GetValueOf3DArrayUINT8i(uint8_t*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z) {
  if (!a || nx <= 0 || ny <= 0 || nz <= 0)
    return 0;
  return truncate_sample<uint8_t>(trilinear(a, nx, ny, nz, x, y, z));
}
int8_t KUB_GetValueOf3DArraySINT8i(int8_t*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z) {
  if (!a || nx <= 0 || ny <= 0 || nz <= 0)
    return 0;
  return truncate_sample<int8_t>(trilinear(a, nx, ny, nz, x, y, z));
}
float KUB_GetValueOf3DArrayFLOAT32i(float*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z) {
  if (!a || nx <= 0 || ny <= 0 || nz <= 0)
    return 0.0f;
  return trilinear(a, nx, ny, nz, x, y, z);
}

// ---- serialized forms ----
//
// Volume (all int32 little-endian, N = x·y·z):
//   OFFSET       SIZE            CONTENT
//   0            4               x
//   4            4               y
//   8            4               z
//   12           4               c (channel count, 1..256 when read)
//   16           4·c             voxel unit of each channel
//   16+4c        4·c             voxel type of each channel
//   16+8c        N·bytes(u0)     channel 0, x fastest; then the other channels in order
//
// Single channel: x, y, z, unit, type (20 bytes), then N·bytes(unit).
// Voxels are copied as stored in memory; the hosts we run on are little-endian like the format.
static_assert(std::endian::native == std::endian::little, "voxel blocks are serialized as stored in memory");

size_t KUB_GetSerializedSizeOfRawVolumeData(const KubRawVolumeData* v) {
  if (!v || !v->matrix_size)
    return 0;
  size_t total = 16;
  for (int32_t ch = 0; ch < v->matrix_size->c; ++ch)
    total += 8 + channel_bytes(v, ch);
  return total;
}

int32_t KUB_SerializeRawVolumeData(const KubRawVolumeData* v, void* buffer) {
  if (!v || !v->matrix_size || !buffer)
    return -1;
  auto* p = static_cast<uint8_t*>(buffer);
  const KubIntSize4D& s = *v->matrix_size;
  kub::put_le_i32(p + 0, s.x);
  kub::put_le_i32(p + 4, s.y);
  kub::put_le_i32(p + 8, s.z);
  kub::put_le_i32(p + 12, s.c);
  p += 16;
  for (int32_t ch = 0; ch < s.c; ++ch, p += 4)
    kub::put_le_i32(p, v->voxel_unit[ch]);
  for (int32_t ch = 0; ch < s.c; ++ch, p += 4)
    kub::put_le_i32(p, v->voxel_type[ch]);
  for (int32_t ch = 0; ch < s.c; ++ch) {
    const size_t bytes = channel_bytes(v, ch);
    std::memcpy(p, v->data[ch], bytes);
    p += bytes;
  }
  return 0;
}

KubRawVolumeData* KUB_GetRawVolumeDataFromSerializedData(const void* buffer, size_t length) {
  static const char* const who = "KUB_GetRawVolumeDataFromSerializedData";
  if (!buffer) {
    kub_console("%s: no data\n", who);
    return nullptr;
  }
  kub::ByteReader r(buffer, length);
  const int32_t x = r.i32();
  const int32_t y = r.i32();
  const int32_t z = r.i32();
  const int32_t c = r.i32();
  if (r.failed()) {
    kub_console("%s: %zu bytes, too short for a volume header\n", who, length);
    return nullptr;
  }
  if (c > max_serialized_channels || c <= 0) {
    kub_console("%s: channel count %d outside 1..%d\n", who, c, max_serialized_channels);
    return nullptr;
  }
  const HeaderCheck h = check_sizes(x, y, z);
  if (h.why) {
    kub_console("%s: %s (%d x %d x %d)\n", who, h.why, x, y, z);
    return nullptr;
  }
  const uint8_t* codes = r.take(static_cast<size_t>(c) * 8);
  if (!codes) {
    kub_console("%s: %zu bytes, too short for %d channel codes\n", who, length, c);
    return nullptr;
  }
  int32_t units[max_serialized_channels];
  int32_t types[max_serialized_channels];
  size_t needed = 0;
  for (int32_t ch = 0; ch < c; ++ch) {
    units[ch] = kub::get_le_i32(codes + 4 * ch);
    types[ch] = kub::get_le_i32(codes + 4 * (c + ch));
    size_t bytes = 0;
    if (!KUB_CheckVoxelUnit(units[ch])) {
      kub_console("%s: unknown voxel unit %d in channel %d\n", who, units[ch], ch);
      return nullptr;
    }
    if (!element_bytes(h.voxels, units[ch], &bytes) || __builtin_add_overflow(needed, bytes, &needed) ||
        needed > r.remaining()) {
      kub_console("%s: %zu bytes, too short for %d channels of %d x %d x %d\n", who, length, c, x, y, z);
      return nullptr;
    }
  }
  KubRawVolumeData* v = new_volume(x, y, z, c, units, types);
  if (!v) {
    kub_console("%s: out of memory for %d x %d x %d x %d\n", who, x, y, z, c);
    return nullptr;
  }
  for (int32_t ch = 0; ch < c; ++ch) {
    const size_t bytes = channel_bytes(v, ch);
    std::memcpy(v->data[ch], r.take(bytes), bytes);
  }
  return v;
}

size_t KUB_GetSerializedSizeOfSingleChannel(const KubRawVolumeData* v, int32_t ch) {
  if (!valid_channel(v, ch))
    return 0;
  return 20 + channel_bytes(v, ch);
}

int32_t KUB_SerializeSingleChannel(const KubRawVolumeData* v, int32_t ch, void* buffer) {
  if (!valid_channel(v, ch) || !buffer)
    return -1;
  auto* p = static_cast<uint8_t*>(buffer);
  kub::put_le_i32(p + 0, v->matrix_size->x);
  kub::put_le_i32(p + 4, v->matrix_size->y);
  kub::put_le_i32(p + 8, v->matrix_size->z);
  kub::put_le_i32(p + 12, v->voxel_unit[ch]);
  kub::put_le_i32(p + 16, v->voxel_type[ch]);
  std::memcpy(p + 20, v->data[ch], channel_bytes(v, ch));
  return 0;
}

KubRawVolumeData* KUB_GetSingleChannelFromSerializedData(const void* buffer, size_t length) {
  static const char* const who = "KUB_GetSingleChannelFromSerializedData";
  if (!buffer) {
    kub_console("%s: no data\n", who);
    return nullptr;
  }
  kub::ByteReader r(buffer, length);
  const int32_t x = r.i32();
  const int32_t y = r.i32();
  const int32_t z = r.i32();
  const int32_t unit = r.i32();
  const int32_t type = r.i32();
  if (r.failed()) {
    kub_console("%s: %zu bytes, too short for a channel header\n", who, length);
    return nullptr;
  }
  const HeaderCheck h = check_sizes(x, y, z);
  if (h.why) {
    kub_console("%s: %s (%d x %d x %d)\n", who, h.why, x, y, z);
    return nullptr;
  }
  if (!KUB_CheckVoxelUnit(unit)) {
    kub_console("%s: unknown voxel unit %d\n", who, unit);
    return nullptr;
  }
  size_t bytes = 0;
  if (!element_bytes(h.voxels, unit, &bytes) || bytes > r.remaining()) {
    kub_console("%s: %zu bytes, too short for a channel of %d x %d x %d\n", who, length, x, y, z);
    return nullptr;
  }
  KubRawVolumeData* v = new_volume(x, y, z, 1, &unit, &type);
  if (!v) {
    kub_console("%s: out of memory for %d x %d x %d\n", who, x, y, z);
    return nullptr;
  }
  std::memcpy(v->data[0], r.take(bytes), bytes);
  return v;
}

// ---- 2D images ----

KubRawImageData* KUB_NewRawImageData(const KubIntSize2DC* size, const int32_t* units, const int32_t* types) {
  if (!size || !units || size->x <= 0 || size->y <= 0 || size->c <= 0)
    return nullptr;
  for (int32_t ch = 0; ch < size->c; ++ch)
    if (!KUB_CheckVoxelUnit(units[ch]))
      return nullptr;
  KubRawImageData* img = new_image_shell(size->x, size->y, size->c);
  if (!img)
    return nullptr;
  for (int32_t ch = 0; ch < size->c; ++ch) {
    img->voxel_unit[ch] = units[ch];
    img->voxel_type[ch] = types ? types[ch] : KUB_VOXEL_TYPE_GREY;
    void** a = KUB_New2DArray(size->x, size->y, units[ch]);
    if (!a) {
      KUB_DeleteRawImageData(img);
      return nullptr;
    }
    img->array2d[ch] = a;
    img->data[ch] = a[0];
  }
  return img;
}

KubRawImageData* KUB_NewSingleChannelRawImageData(int32_t x, int32_t y, int32_t unit, int32_t type) {
  KubIntSize2DC size{x, y, 1};
  return KUB_NewRawImageData(&size, &unit, &type);
}

void KUB_DeleteRawImageData(KubRawImageData* img) {
  if (!img)
    return;
  if (img->array2d && img->matrix_size)
    for (int32_t ch = 0; ch < img->matrix_size->c; ++ch)
      KUB_Delete2DArray(static_cast<void**>(img->array2d[ch]));
  std::free(img->array2d);
  std::free(img->data);
  std::free(img->voxel_unit);
  std::free(img->voxel_type);
  std::free(img->matrix_size);
  std::free(img);
}

int64_t KUB_GetNumberOfPixels(const KubRawImageData* img) {
  if (!img || !img->matrix_size || img->matrix_size->x <= 0 || img->matrix_size->y <= 0)
    return 0;
  return static_cast<int64_t>(img->matrix_size->x) * img->matrix_size->y;
}

namespace {
size_t image_channel_bytes(const KubRawImageData* img, int32_t ch) {
  size_t b = 0;
  if (!element_bytes(KUB_GetNumberOfPixels(img), img->voxel_unit[ch], &b))
    return 0;
  return b;
}
} // namespace

KubRawImageData* KUB_GetSingleChannelOfRawImageData(const KubRawImageData* img, int32_t ch) {
  if (!img || !img->matrix_size || ch < 0 || ch >= img->matrix_size->c)
    return nullptr;
  KubRawImageData* out =
      KUB_NewSingleChannelRawImageData(img->matrix_size->x, img->matrix_size->y, img->voxel_unit[ch], img->voxel_type[ch]);
  if (!out)
    return nullptr;
  std::memcpy(out->data[0], img->data[ch], image_channel_bytes(img, ch));
  return out;
}

KubRawImageData* KUB_DuplicateRawImageData(const KubRawImageData* img) {
  if (!img || !img->matrix_size)
    return nullptr;
  KubRawImageData* out = KUB_NewRawImageData(img->matrix_size, img->voxel_unit, img->voxel_type);
  if (!out)
    return nullptr;
  for (int32_t ch = 0; ch < img->matrix_size->c; ++ch)
    std::memcpy(out->data[ch], img->data[ch], image_channel_bytes(img, ch));
  return out;
}

int32_t KUB_NonInterleavedCopyRgbaRawImageData(const KubRawImageData* src, int32_t src_ch, KubRawImageData* target) {
  bool ok = src && src->matrix_size && target && target->matrix_size && src_ch >= 0 && src_ch < src->matrix_size->c &&
            src->voxel_unit[src_ch] == KUB_VOXEL_UNIT_UINT32 && src->voxel_type[src_ch] == KUB_VOXEL_TYPE_RGBA &&
            target->matrix_size->c == 4 && target->matrix_size->x == src->matrix_size->x &&
            target->matrix_size->y == src->matrix_size->y;
  for (int32_t ch = 0; ok && ch < 4; ++ch)
    ok = target->voxel_unit[ch] == KUB_VOXEL_UNIT_UINT8 && target->voxel_type[ch] == KUB_VOXEL_TYPE_GREY;
  if (!ok) {
    kub::report(kub::Level::error, "Err:KUB_NonInterleavedCopyRgbaRawImageData\n");
    return -1;
  }
  const int64_t n = KUB_GetNumberOfPixels(src);
  const auto* p = static_cast<const uint32_t*>(src->data[src_ch]);
  auto* r = static_cast<uint8_t*>(target->data[0]);
  auto* g = static_cast<uint8_t*>(target->data[1]);
  auto* b = static_cast<uint8_t*>(target->data[2]);
  auto* a = static_cast<uint8_t*>(target->data[3]);
  for (int64_t i = 0; i < n; ++i) {
    const uint32_t v = p[i];
    r[i] = static_cast<uint8_t>(v >> 24);
    g[i] = static_cast<uint8_t>(v >> 16);
    b[i] = static_cast<uint8_t>(v >> 8);
    a[i] = static_cast<uint8_t>(v);
  }
  return 0;
}

// ---- small vectors and boxes ----

KubVector3D* KUB_NewVector3D(float x, float y, float z) {
  auto* v = static_cast<KubVector3D*>(std::malloc(sizeof(KubVector3D)));
  if (v)
    *v = KubVector3D{x, y, z};
  return v;
}

KubVector3D* KUB_CopyVector3D(const KubVector3D* v) { return v ? KUB_NewVector3D(v->x, v->y, v->z) : nullptr; }

void KUB_DeleteVector3D(KubVector3D* v) { std::free(v); }

KubVector2D* KUB_NewVector2D(float x, float y) {
  auto* v = static_cast<KubVector2D*>(std::malloc(sizeof(KubVector2D)));
  if (v)
    *v = KubVector2D{x, y};
  return v;
}

void KUB_DeleteVector2D(KubVector2D* v) { std::free(v); }

KubIntVector3D* KUB_NewIntVector3D(int32_t x, int32_t y, int32_t z) {
  auto* v = static_cast<KubIntVector3D*>(std::malloc(sizeof(KubIntVector3D)));
  if (v)
    *v = KubIntVector3D{x, y, z};
  return v;
}

void KUB_DeleteIntVector3D(KubIntVector3D* v) { std::free(v); }

KubIntSize3D* KUB_NewIntSize3D(int32_t x, int32_t y, int32_t z) {
  auto* v = static_cast<KubIntSize3D*>(std::malloc(sizeof(KubIntSize3D)));
  if (v)
    *v = KubIntSize3D{x, y, z};
  return v;
}

void KUB_DeleteIntSize3D(KubIntSize3D* v) { std::free(v); }

float KUB_InnerProduct3D(const KubVector3D* a, const KubVector3D* b) {
  if (!a || !b)
    return 0.0f;
  const double s = static_cast<double>(a->z) * b->z + static_cast<double>(a->y) * b->y +
                   static_cast<double>(a->x) * b->x;
  return static_cast<float>(s);
}

void KUB_OuterProduct3D(const KubVector3D* a, const KubVector3D* b, KubVector3D* out) {
  if (!a || !b || !out)
    return;
  const KubVector3D r{a->y * b->z - a->z * b->y, a->z * b->x - a->x * b->z, a->x * b->y - a->y * b->x};
  *out = r; // out may alias a or b
}

float KUB_VectorLength3D(const KubVector3D* v) {
  return v ? std::sqrt(v->x * v->x + v->y * v->y + v->z * v->z) : 0.0f;
}

float KUB_NormalizeVector3D(KubVector3D* v) {
  if (!v)
    return 0.0f;
  const float len = KUB_VectorLength3D(v);
  if (len == 0.0f)
    return 0.0f;
  const float inv = 1.0f / len;
  v->x *= inv;
  v->y *= inv;
  v->z *= inv;
  return len;
}

KubBox3D* KUB_NewBox3D(const KubVector3D* origin, const KubVector3D* size) {
  auto* box = static_cast<KubBox3D*>(std::calloc(1, sizeof(KubBox3D)));
  if (!box)
    return nullptr;
  box->origin = origin ? KUB_CopyVector3D(origin) : KUB_NewVector3D(0.0f, 0.0f, 0.0f);
  box->size = size ? KUB_CopyVector3D(size) : KUB_NewVector3D(1.0f, 1.0f, 1.0f);
  if (!box->origin || !box->size) {
    KUB_DeleteBox3D(box);
    return nullptr;
  }
  return box;
}

KubIntBox3D* KUB_NewIntBox3D(const KubIntVector3D* origin, const KubIntSize3D* size) {
  auto* box = static_cast<KubIntBox3D*>(std::calloc(1, sizeof(KubIntBox3D)));
  if (!box)
    return nullptr;
  box->origin = origin ? KUB_NewIntVector3D(origin->x, origin->y, origin->z) : KUB_NewIntVector3D(0, 0, 0);
  box->size = size ? KUB_NewIntSize3D(size->x, size->y, size->z) : KUB_NewIntSize3D(1, 1, 1);
  if (!box->origin || !box->size) {
    KUB_DeleteBox3D(box);
    return nullptr;
  }
  return box;
}

void KUB_DeleteBox3D(KubBox3D* box) {
  if (!box)
    return;
  KUB_DeleteVector3D(box->origin);
  KUB_DeleteVector3D(box->size);
  std::free(box);
}

void KUB_DeleteBox3D(KubIntBox3D* box) {
  if (!box)
    return;
  KUB_DeleteIntVector3D(box->origin);
  KUB_DeleteIntSize3D(box->size);
  std::free(box);
}

int32_t KUB_CheckIfBoxIsWithinBox(const KubIntBox3D* inner, const KubIntBox3D* outer) {
  if (!inner || !outer || !inner->origin || !inner->size || !outer->origin || !outer->size)
    return 0;
  auto within = [](int64_t io, int64_t is, int64_t oo, int64_t os) { return io >= oo && io + is <= oo + os; };
  return within(inner->origin->x, inner->size->x, outer->origin->x, outer->size->x) &&
                 within(inner->origin->y, inner->size->y, outer->origin->y, outer->size->y) &&
                 within(inner->origin->z, inner->size->z, outer->origin->z, outer->size->z)
             ? 1
             : 0;
}

// ---- object lists ----

KubObjectList* KUB_NewObjectList() { return static_cast<KubObjectList*>(std::calloc(1, sizeof(KubObjectList))); }

void KUB_DeleteObjectList(KubObjectList* list) {
  if (!list)
    return;
  KubObjectListNode* n = list->head;
  while (n) {
    KubObjectListNode* next = n->next;
    std::free(n);
    n = next;
  }
  std::free(list);
}

KubObjectListNode* KUB_NewNodeAddedToList(KubObjectList* list) {
  auto* node = list ? static_cast<KubObjectListNode*>(std::calloc(1, sizeof(KubObjectListNode))) : nullptr;
  if (!node) {
    kub_console("Not added\n");
    return nullptr;
  }
  node->prev = list->tail;
  if (list->tail)
    list->tail->next = node;
  else
    list->head = node;
  list->tail = node;
  ++list->count;
  return node;
}

int32_t KUB_IsNodeInList(const KubObjectListNode* node, const KubObjectList* list) {
  if (!node || !list)
    return 0;
  for (const KubObjectListNode* n = list->head; n; n = n->next)
    if (n == node)
      return 1;
  return 0;
}

int32_t KUB_RemoveNodeFromList(KubObjectListNode* node, KubObjectList* list) {
  if (!KUB_IsNodeInList(node, list))
    return -1;
  if (node->prev)
    node->prev->next = node->next;
  else
    list->head = node->next;
  if (node->next)
    node->next->prev = node->prev;
  else
    list->tail = node->prev;
  --list->count;
  std::free(node);
  return 0;
}
