// Channel operations of the volume library. Mask work (logic, boundary, dilation, erosion) runs on a
// one-byte 0/1 copy of the channel and writes back only on success, so a failure changes nothing.
// Dilation stamps the structuring element at boundary voxels only, over flat offsets on a padded copy:
// the margin makes every stamp land inside the buffer, so the inner loop has no bounds tests.

#include "volume/volume_ops.h"
#include "volume/voxel_unit_dispatch.h"

#include "base/console.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <type_traits>
#include <utility>

namespace {

using kub::with_unit;

// This is the gate the other helpers rely on: they read the extents and arrays without testing
// them again. voxel_type is left out on purpose of the check's scope, because rebuild_volume copes
// with its absence.
bool valid_volume(const KubRawVolumeData *v) {
  return v && v->matrix_size && v->voxel_unit && v->data && v->matrix_size->x > 0 && v->matrix_size->y > 0 &&
         v->matrix_size->z > 0 && v->matrix_size->c > 0;
}

// The order of the tests matters: ch is compared with the channel count before it indexes data and
// voxel_unit. A unit without a byte size is refused, so later code can count on an element width
// above zero.
bool valid_channel(const KubRawVolumeData *v, int32_t ch) {
  return valid_volume(v) && ch >= 0 && ch < v->matrix_size->c && v->data[ch] &&
         KUB_GetBytesOfVoxelUnit(v->voxel_unit[ch]) > 0;
}

int64_t voxel_count(const KubRawVolumeData *v) {
  // The first factor is widened so that the whole product is computed in 64 bits. A 2048 × 2048 ×
  // 2048 matrix has 8589934592 voxels, more than an int32 holds.
  return int64_t{v->matrix_size->x} * v->matrix_size->y * v->matrix_size->z;
}

// Channel counts are not compared: two volumes may be combined as long as the three spatial
// extents agree.
bool same_matrix(const KubRawVolumeData *a, const KubRawVolumeData *b) {
  return a->matrix_size->x == b->matrix_size->x && a->matrix_size->y == b->matrix_size->y &&
         a->matrix_size->z == b->matrix_size->z;
}

template <class T> bool is_binary_block(const T *p, int64_t n) {
  if constexpr (std::is_floating_point_v<T>) {
    // The condition is written as "not (0 or 1)" so that NaN, which equals nothing, counts as
    // non-binary. Negative zero equals 0 and passes.
    for (int64_t i = 0; i < n; ++i)
      if (!(p[i] == T(0) || p[i] == T(1)))
        return false;
    return true;
  } else {
    using U = std::make_unsigned_t<T>;
    // Integers are OR-ed together and judged once at the end. If no value has a bit above bit 0,
    // the values are all 0 or 1. With 1 and 2 the sum of bits is 3, bit 1 remains after masking,
    // and the block is refused.
    U acc = 0;
    for (int64_t i = 0; i < n; ++i)
      acc = static_cast<U>(acc | static_cast<U>(p[i]));
    return (acc & static_cast<U>(~U(1))) == 0;
  }
}

bool is_binary(const KubRawVolumeData *v, int32_t ch) {
  // Starting at false means that the answer is yes only after a typed check has run.
  bool ok = false;
  const int64_t n = voxel_count(v);
  with_unit(v->voxel_unit[ch], [&](auto tag) {
    using T = decltype(tag);
    ok = is_binary_block(static_cast<const T *>(v->data[ch]), n);
  });
  return ok;
}

// 0/1 bytes of a channel (value != 0).
std::vector<uint8_t> load_mask(const KubRawVolumeData *v, int32_t ch) {
  const int64_t n = voxel_count(v);
  // The allocation may throw std::bad_alloc. Callers build the mask inside a try block and turn
  // that into -1 before anything has been written.
  std::vector<uint8_t> m(static_cast<size_t>(n));
  with_unit(v->voxel_unit[ch], [&](auto tag) {
    using T = decltype(tag);
    const T *p = static_cast<const T *>(v->data[ch]);
    uint8_t *q = m.data();
    for (int64_t i = 0; i < n; ++i)
      q[i] = p[i] != T(0) ? 1 : 0;
  });
  return m;
}

// Writes 0/1 bytes back as 0 and 1 of the channel's unit.
void store_mask(KubRawVolumeData *v, int32_t ch, const std::vector<uint8_t> &m) {
  // m must hold one byte per voxel of v. Nothing in the loop allocates, so once the write-back
  // starts it runs through to the last voxel.
  const int64_t n = voxel_count(v);
  with_unit(v->voxel_unit[ch], [&](auto tag) {
    using T = decltype(tag);
    T *p = static_cast<T *>(v->data[ch]);
    const uint8_t *q = m.data();
    for (int64_t i = 0; i < n; ++i)
      p[i] = q[i] ? T(1) : T(0);
  });
}

// Extents are held in 64 bits so that adding margins and multiplying for strides does not overflow
// where int32 would.
struct Dims {
  int64_t x, y, z;
  int64_t voxels() const { return x * y * z; }
};

Dims dims_of(const KubRawVolumeData *v) { return {v->matrix_size->x, v->matrix_size->y, v->matrix_size->z}; }

// Fills the margin of width n around the interior of a padded block (elements of es bytes) by mode:
// 0 leaves it (zero-filled by the caller), 1 mirrors, 2 replicates the outermost layer. x first, then y
// over whole padded rows, then z over whole padded planes, so edges and corners come from earlier axes.
// Beyond the interior's own extent the mirror holds its last layer.
void fill_margin(uint8_t *d, const Dims &inner, int64_t n, size_t es, int32_t mode) {
  // Mode 0 relies on the block being zero already; with n = 0 there is no margin to fill.
  if (mode == 0 || n == 0)
    return;
  const Dims p{inner.x + 2 * n, inner.y + 2 * n, inner.z + 2 * n};
  const size_t row = static_cast<size_t>(p.x) * es;
  const size_t plane = row * static_cast<size_t>(p.y);
  auto src_layer = [&](int64_t i, int64_t extent) { // layer index, counted outward from the face
    // With extent 2 and a margin of 3 the mirror takes layers 0, 1, 1, and replication takes 0, 0,
    // 0. The minimum keeps the source inside the interior however wide the margin is.
    return mode == 1 ? std::min(i, extent - 1) : int64_t{0};
  };
  // Only interior rows get their x margins here. Rows in the y and z margins are still unset and
  // receive complete rows from the next two passes.
  for (int64_t z = n; z < n + inner.z; ++z) {
    for (int64_t y = n; y < n + inner.y; ++y) {
      uint8_t *r = d + static_cast<size_t>(z) * plane + static_cast<size_t>(y) * row;
      for (int64_t i = 0; i < n; ++i) {
        const int64_t s = src_layer(i, inner.x);
        // Margin cells are filled from the face outward: for 1 2 3 with n = 2 in mirror mode, cell
        // 1 takes cell 2 (value 1) and cell 0 takes cell 3 (value 2). Source and target never
        // overlap, since one is interior and the other margin.
        std::memcpy(r + static_cast<size_t>(n - 1 - i) * es, r + static_cast<size_t>(n + s) * es, es);
        std::memcpy(
            r + static_cast<size_t>(n + inner.x + i) * es, r + static_cast<size_t>(n + inner.x - 1 - s) * es, es);
      }
    }
  }
  // This pass must follow the x pass, because it copies rows at their full padded width, x margins
  // included.
  for (int64_t z = n; z < n + inner.z; ++z) {
    uint8_t *pl = d + static_cast<size_t>(z) * plane;
    for (int64_t j = 0; j < n; ++j) {
      const int64_t s = src_layer(j, inner.y);
      std::memcpy(pl + static_cast<size_t>(n - 1 - j) * row, pl + static_cast<size_t>(n + s) * row, row);
      std::memcpy(
          pl + static_cast<size_t>(n + inner.y + j) * row, pl + static_cast<size_t>(n + inner.y - 1 - s) * row, row);
    }
  }
  // Planes come last: a copied plane already has its x and y margins, which is how edges and
  // corners get their values.
  for (int64_t k = 0; k < n; ++k) {
    const int64_t s = src_layer(k, inner.z);
    std::memcpy(d + static_cast<size_t>(n - 1 - k) * plane, d + static_cast<size_t>(n + s) * plane, plane);
    std::memcpy(
        d + static_cast<size_t>(n + inner.z + k) * plane, d + static_cast<size_t>(n + inner.z - 1 - s) * plane, plane);
  }
}

// Copies an interior block (elements of es bytes) into a padded block at (n, n, n).
void copy_into_padded(uint8_t *dst, const uint8_t *src, const Dims &inner, int64_t n, size_t es) {
  // dst must have room for the padded extents. The margin is not written, so it keeps what the
  // caller put there until fill_margin runs.
  const Dims p{inner.x + 2 * n, inner.y + 2 * n, inner.z + 2 * n};
  const size_t in_row = static_cast<size_t>(inner.x) * es;
  for (int64_t z = 0; z < inner.z; ++z)
    for (int64_t y = 0; y < inner.y; ++y)
      std::memcpy(dst + static_cast<size_t>(((z + n) * p.y + (y + n)) * p.x + n) * es,
                  src + static_cast<size_t>((z * inner.y + y) * inner.x) * es,
                  in_row);
}

// Copies the interior at (n, n, n) of a padded block out into a block of the inner size.
void copy_from_padded(uint8_t *dst, const uint8_t *src, const Dims &inner, int64_t n, size_t es) {
  // inner is the size of the result, not of src. The padded extents are derived from it, so src
  // must be exactly 2n larger on each axis.
  const Dims p{inner.x + 2 * n, inner.y + 2 * n, inner.z + 2 * n};
  const size_t in_row = static_cast<size_t>(inner.x) * es;
  for (int64_t z = 0; z < inner.z; ++z)
    for (int64_t y = 0; y < inner.y; ++y)
      std::memcpy(dst + static_cast<size_t>((z * inner.y + y) * inner.x) * es,
                  src + static_cast<size_t>(((z + n) * p.y + (y + n)) * p.x + n) * es,
                  in_row);
}

// This caps the padded matrix, not just the channel itself. For cubes the limit falls between
// 1290, with 2146689000 voxels, and 1291, with 2151685171.
constexpr int64_t max_flat_voxels = std::numeric_limits<int32_t>::max();

// Flat offsets of nb for a matrix of dims p (each offset fits because p's voxels fit int32).
std::vector<int64_t> flat_offsets(const KubNeighbourhood &nb, const Dims &p) {
  // The result keeps the order of nb, so entry 0 is the centre with offset 0. Unlike
  // KUB_SetNeighbourhoodMatrix this leaves nb unchanged, and the offsets are valid for a matrix of
  // extents p only.
  std::vector<int64_t> off(static_cast<size_t>(nb.num_offsets));
  for (int32_t k = 0; k < nb.num_offsets; ++k)
    off[k] = (int64_t{nb.offset_z[k]} * p.y + nb.offset_y[k]) * p.x + nb.offset_x[k];
  return off;
}

// Dilation of a 0/1 mask of dims d by the element nb: replicate-padded copy, 26-boundary voxels of the
// unpadded region, element stamped at each. Throws std::bad_alloc only.
std::vector<uint8_t> dilate_mask(const std::vector<uint8_t> &m, const Dims &d, const KubNeighbourhood &nb) {
  // The margin is as wide as the element's largest single-axis offset, so a stamp centred on an
  // interior voxel cannot leave the padded block. Valid elements have a bound of at least 1, which
  // the neighbour minima below also need.
  const int64_t b = nb.bound;
  const Dims p{d.x + 2 * b, d.y + 2 * b, d.z + 2 * b};
  std::vector<uint8_t> src(static_cast<size_t>(p.voxels()), 0);
  copy_into_padded(src.data(), m.data(), d, b, 1);
  // Replicating the faces makes the mask continue beyond the volume. A voxel on a face is then not
  // a boundary voxel merely because the volume ends there.
  fill_margin(src.data(), d, b, 1, 2);

  // A 1-voxel is inside (not boundary, 26-connectivity) when its whole 3 × 3 × 3 block is 1: the block
  // minimum, taken separably along x, y and z, costs six byte operations per voxel instead of 26 tests.
  const int64_t total = p.voxels();
  const int64_t row = p.x;
  const int64_t plane = p.x * p.y;
  std::vector<uint8_t> t1(static_cast<size_t>(total), 0), t2(static_cast<size_t>(total), 0);
  // raw pointers: the checked operator[] of an assertion build would keep these loops scalar
  const uint8_t *s = src.data();
  uint8_t *a = t1.data();
  uint8_t *c2 = t2.data();
  // The loops run straight across row and plane ends, so values near those ends mix neighbouring
  // rows. That affects margin cells alone: an interior voxel has a margin cell on each side, and
  // nothing but interior positions of the final result is read.
  for (int64_t i = 1; i + 1 < total; ++i)
    a[i] = s[i - 1] & s[i] & s[i + 1];
  for (int64_t i = row; i + row < total; ++i)
    c2[i] = a[i - row] & a[i] & a[i + row];
  // The first buffer is reused for the last pass. Its x result is no longer needed, because this
  // pass reads from c2.
  for (int64_t i = plane; i + plane < total; ++i)
    a[i] = c2[i - plane] & c2[i] & c2[i + plane];
  const uint8_t *inside = a;

  const std::vector<int64_t> stamp = flat_offsets(nb, p);
  // Starting from a copy of the source keeps the original foreground, including inner voxels that
  // are never stamped. Stamps go to out while tests read s, so a newly set voxel is not dilated
  // again in the same run.
  std::vector<uint8_t> out(src);
  uint8_t *o = out.data();
  const size_t ns = stamp.size();
  for (int64_t z = b; z < b + d.z; ++z) {
    for (int64_t y = b; y < b + d.y; ++y) {
      const int64_t base = (z * p.y + y) * p.x;
      for (int64_t x = b; x < b + d.x; ++x) {
        const int64_t at = base + x;
        // Background has nothing to stamp. For an inner voxel the 26 neighbours are set already,
        // so the work shrinks from the volume of an object to its surface.
        if (!s[at] || inside[at])
          continue;
        uint8_t *c = o + at;
        // Index 0 is the centre, which out already contains.
        for (size_t k = 1; k < ns; ++k)
          c[stamp[k]] = 1;
      }
    }
  }
  // Stamps may have set margin cells; copying just the interior drops them.
  std::vector<uint8_t> res(static_cast<size_t>(d.voxels()));
  copy_from_padded(res.data(), out.data(), d, b, 1);
  return res;
}

// Dilation (invert = false) or erosion (invert = true) of a binary channel.
int32_t morph(KubRawVolumeData *v, int32_t ch, float radius, bool invert) {
  // Arguments are checked from cheap to costly: the channel, then its values, then the radius,
  // then the padded size. Up to store_mask the volume is only read.
  if (!valid_channel(v, ch) || !is_binary(v, ch))
    return -1;
  kub::NeighbourhoodPtr nb{KUB_NewSphericalElement(radius)};
  if (!nb)
    return -1;
  const Dims d = dims_of(v);
  const int64_t b = nb->bound;
  // The test uses the padded extents because flat offsets are computed for that matrix. A volume
  // that fits on its own can still be refused with a large radius.
  if ((d.x + 2 * b) * (d.y + 2 * b) * (d.z + 2 * b) > max_flat_voxels)
    return -1;
  try {
    std::vector<uint8_t> m = load_mask(v, ch);
    // Eroding the foreground is the same as dilating the background. The mask is flipped before
    // and after, and since the flipped mask is also continued beyond the faces, an object touching
    // a face is not eaten from that side.
    if (invert)
      for (auto &e : m)
        e ^= 1;
    std::vector<uint8_t> r = dilate_mask(m, d, *nb);
    if (invert)
      for (auto &e : r)
        e ^= 1;
    // This is the first write to the channel, after the allocations that could fail.
    store_mask(v, ch, r);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  return 0;
}

bool box_inside(const KubIntBox3D *box, const KubRawVolumeData *v) {
  if (!box || !box->origin || !box->size)
    return false;
  // Expects a volume that passed valid_volume, since matrix_size is read without a test.
  const KubIntVector3D &o = *box->origin;
  const KubIntSize3D &s = *box->size;
  const KubIntSize4D &m = *v->matrix_size;
  // The sums are formed in 64 bits, so an origin and size near the int32 limit cannot wrap round
  // to a small value and pass. A box with an extent of 0 is refused.
  return o.x >= 0 && o.y >= 0 && o.z >= 0 && s.x > 0 && s.y > 0 && s.z > 0 && int64_t{o.x} + s.x <= m.x &&
         int64_t{o.y} + s.y <= m.y && int64_t{o.z} + s.z <= m.z;
}

// The upper ends are exclusive, so x1 - x0 is the width and a loop with < visits the right voxels.
struct Range3 {
  int64_t x0, y0, z0, x1, y1, z1; // [x0, x1) etc.
};

// The box as a voxel range, or the whole matrix for nullptr; false for a box not inside.
bool range_of(const KubRawVolumeData *v, const KubIntBox3D *box, Range3 *r) {
  // A box that is given but has a null origin or size does not mean the whole matrix; box_inside
  // refuses it. On false the range is left unset and must not be used.
  if (!box) {
    *r = {0, 0, 0, v->matrix_size->x, v->matrix_size->y, v->matrix_size->z};
    return true;
  }
  if (!box_inside(box, v))
    return false;
  *r = {box->origin->x,
        box->origin->y,
        box->origin->z,
        int64_t{box->origin->x} + box->size->x,
        int64_t{box->origin->y} + box->size->y,
        int64_t{box->origin->z} + box->size->z};
  return true;
}

// Visits every value of channel ch inside r as T.
template <class T, class F> void for_each_in(const KubRawVolumeData *v, int32_t ch, const Range3 &r, F &&f) {
  // T has to be the element type of the channel's unit, which callers ensure by calling this from
  // within with_unit. r must come from range_of, as there are no bounds tests here. Values arrive
  // with x fastest, then y, then z.
  const T *p = static_cast<const T *>(v->data[ch]);
  const int64_t nx = v->matrix_size->x;
  const int64_t ny = v->matrix_size->y;
  for (int64_t z = r.z0; z < r.z1; ++z)
    for (int64_t y = r.y0; y < r.y1; ++y) {
      const T *row = p + (z * ny + y) * nx;
      for (int64_t x = r.x0; x < r.x1; ++x)
        f(row[x]);
    }
}

// Replaces v's contents by a new volume of the same channels and size d, each channel produced by
// fill(src_block, dst_block, element_size, ch). -1 when the new volume cannot be made.
template <class F> int32_t rebuild_volume(KubRawVolumeData *v, const Dims &d, F &&fill) {
  // Extents are computed in 64 bits by the callers and must fit int32 again before the casts
  // below.
  if (d.x <= 0 || d.y <= 0 || d.z <= 0 || d.x > std::numeric_limits<int32_t>::max() ||
      d.y > std::numeric_limits<int32_t>::max() || d.z > std::numeric_limits<int32_t>::max())
    return -1;
  KubIntSize4D size{static_cast<int32_t>(d.x), static_cast<int32_t>(d.y), static_cast<int32_t>(d.z), v->matrix_size->c};
  // Channels count as grey when the volume carries no type array; otherwise the types are copied.
  std::vector<int32_t> types(static_cast<size_t>(size.c), KUB_VOXEL_TYPE_GREY);
  if (v->voxel_type)
    std::copy(v->voxel_type, v->voxel_type + size.c, types.begin());
  kub::RawVolumePtr nv{KUB_NewRawVolumeData(&size, v->voxel_unit, types.data())};
  if (!nv)
    return -1;
  // Channels may have different element widths, so each is filled on its own. Only the new volume
  // is written, and v stays whole until the swap.
  for (int32_t ch = 0; ch < size.c; ++ch) {
    const size_t es = static_cast<size_t>(KUB_GetBytesOfVoxelUnit(v->voxel_unit[ch]));
    fill(static_cast<const uint8_t *>(v->data[ch]), static_cast<uint8_t *>(nv->data[ch]), es);
  }
  // v keeps its own address while its contents change. The old blocks pass to nv and go away with
  // it on return, so data pointers fetched from v before this call must be fetched again.
  KUB_SwapRawVolumeData(v, nv.get());
  return 0;
}

// Padding and cropping rebuild the complete volume, so a single unusable channel is reason enough
// to refuse.
bool all_channels_valid(const KubRawVolumeData *v) {
  if (!valid_volume(v))
    return false;
  for (int32_t ch = 0; ch < v->matrix_size->c; ++ch)
    if (!valid_channel(v, ch))
      return false;
  return true;
}

// Packed RGBA component k (0 = bits 24..31) of a unit-4 pixel.
inline uint32_t component(uint32_t p, int k) { return (p >> (24 - 8 * k)) & 0xffu; }

// Bilinear resample of one channel block (sx × sy) into nx × ny, corner-aligned; A the accumulator type.
template <class T, class A, class Sample>
void resample_block(T *dst, int64_t sx, int64_t sy, int64_t nx, int64_t ny, Sample &&sample) {
  // Corner alignment maps the first sample to the first source pixel and the last to the last. A
  // single destination sample gets step 0, which avoids dividing by zero and picks source position
  // 0.
  const A kx = nx > 1 ? static_cast<A>(sx - 1) / static_cast<A>(nx - 1) : A(0);
  const A ky = ny > 1 ? static_cast<A>(sy - 1) / static_cast<A>(ny - 1) : A(0);
  for (int64_t j = 0; j < ny; ++j) {
    T *out = dst + j * nx;
    // The test for ny > 1 is needed because a single row has no row before it to copy; that row is
    // sampled normally.
    if (j == ny - 1 && ny > 1) { // the last row repeats the row above it
      std::memcpy(out, out - nx, static_cast<size_t>(nx) * sizeof(T));
      continue;
    }
    const A fy = static_cast<A>(j) * ky;
    // Rounding in the product could push the position past the last pixel, so the index is capped.
    // The second index is capped too, and at the edge both name the same pixel, which makes the
    // weight irrelevant.
    int64_t y0 = std::min(static_cast<int64_t>(fy), sy - 1);
    const int64_t y1 = std::min(y0 + 1, sy - 1);
    const A wy = fy - static_cast<A>(y0);
    for (int64_t i = 0; i < nx; ++i) {
      const A fx = static_cast<A>(i) * kx;
      const int64_t x0 = std::min(static_cast<int64_t>(fx), sx - 1);
      const int64_t x1 = std::min(x0 + 1, sx - 1);
      const A wx = fx - static_cast<A>(x0);
      // The sampler decides how pixels are combined; this loop only supplies the two columns, the
      // two rows and the fractions between them.
      out[i] = sample(x0, x1, y0, y1, wx, wy);
    }
  }
}

// a and b lie on the upper row, c and d on the lower one; wx is the share of the right column and
// wy that of the lower row. With a = 0, b = 8, wx = 0.25 and wy = 0 the result is 2.
template <class A> A lerp2(A a, A b, A c, A d, A wx, A wy) {
  return (A(1) - wy) * ((A(1) - wx) * a + wx * b) + wy * ((A(1) - wx) * c + wx * d);
}

} // namespace

// ---- binary channels ----

int32_t KUB_CheckBinaryChannel(const KubRawVolumeData *v, int32_t ch) {
  // The result is a yes or no, so an invalid volume or channel index also yields 0. The mutating
  // functions below use -1 for failure instead.
  return valid_channel(v, ch) && is_binary(v, ch) ? 1 : 0;
}

int32_t KUB_InvertBinaryChannel(KubRawVolumeData *v, int32_t ch) {
  // The binary check must come before the loop: it maps each nonzero value to 0, so a channel with
  // other values would lose them. For a binary channel, inverting twice restores the original.
  if (!valid_channel(v, ch) || !is_binary(v, ch))
    return -1;
  const int64_t n = voxel_count(v);
  with_unit(v->voxel_unit[ch], [&](auto tag) {
    using T = decltype(tag);
    T *p = static_cast<T *>(v->data[ch]);
    for (int64_t i = 0; i < n; ++i)
      p[i] = p[i] != T(0) ? T(0) : T(1);
  });
  return 0;
}

int32_t KUB_BinaryOperationOfRawVolumeData(
    KubRawVolumeData *target, int32_t target_ch, const KubRawVolumeData *mask, int32_t mask_ch, const char *op) {
  // The shape is compared before the voxels are scanned, and both channels are scanned before the
  // first write. These refusals are silent; the console message belongs to an unknown operator
  // alone.
  if (!valid_channel(target, target_ch) || !valid_channel(mask, mask_ch) || !same_matrix(target, mask) ||
      !is_binary(target, target_ch) || !is_binary(mask, mask_ch))
    return -1;
  enum class Op { or_, xor_, and_, nand_ } which;
  // strcmp must not be given a null pointer.
  const char *name = op ? op : "";
  if (std::strcmp(name, "OR") == 0)
    which = Op::or_;
  else if (std::strcmp(name, "XOR") == 0)
    which = Op::xor_;
  else if (std::strcmp(name, "AND") == 0)
    which = Op::and_;
  else if (std::strcmp(name, "NAND") == 0)
    which = Op::nand_;
  else {
    kub_console("Invalid operator <%s>\n", name);
    return -1;
  }
  // Copying the mask to bytes separates its element type from the target's, so one typed loop over
  // the target is enough. It also fixes the mask values when target and mask are the same channel.
  std::vector<uint8_t> m;
  try {
    m = load_mask(mask, mask_ch);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  const int64_t n = voxel_count(target);
  with_unit(target->voxel_unit[target_ch], [&](auto tag) {
    using T = decltype(tag);
    T *t = static_cast<T *>(target->data[target_ch]);
    switch (which) {
    // Voxels already set need no write, since the target is known to hold only 0 and 1.
    case Op::or_:
      for (int64_t i = 0; i < n; ++i)
        if (m[i])
          t[i] = T(1);
      break;
    case Op::xor_: // a voxel that differs from its mask voxel becomes 1; the others stay
      for (int64_t i = 0; i < n; ++i)
        if ((t[i] != T(0)) != (m[i] != 0))
          t[i] = T(1);
      break;
    case Op::and_:
      for (int64_t i = 0; i < n; ++i)
        t[i] = (t[i] != T(0) && m[i]) ? T(1) : T(0);
      break;
    // Keeps the target where the mask is 0 and clears it where the mask is 1, so (target, mask) =
    // (1, 1) gives 0, and (0, 0) also gives 0.
    case Op::nand_:
      for (int64_t i = 0; i < n; ++i)
        t[i] = (t[i] != T(0) && !m[i]) ? T(1) : T(0);
      break;
    }
  });
  return 0;
}

// ---- neighbourhoods ----

KubNeighbourhood *KUB_NewSphericalElement(float radius) {
  // 1024 keeps the element's own size (and the padding it asks for) within reason.
  if (!std::isfinite(radius) || radius < 1.0f || radius > 1024.0f)
    return nullptr;
  try {
    auto nb = std::make_unique<KubNeighbourhood>();
    // Truncating and adding 1 gives a scan range that covers the radius: 1.5 scans -2 to 2. The
    // distance test then drops what lies outside the sphere.
    const int32_t lim = static_cast<int32_t>(radius) + 1;
    const double r2 = static_cast<double>(radius) * static_cast<double>(radius);
    std::vector<int32_t> xs, ys, zs;
    std::vector<float> ds;
    for (int32_t k = -lim; k <= lim; ++k)
      for (int32_t j = -lim; j <= lim; ++j)
        for (int32_t i = -lim; i <= lim; ++i) {
          const double d2 = double(i) * i + double(j) * j + double(k) * k;
          // Comparing squares avoids a square root for rejected offsets. For radius 1.8 the limit
          // is about 3.24, so a corner offset with squared distance 3 is in and (2, 0, 0) with 4
          // is out.
          if (d2 <= r2) {
            xs.push_back(i);
            ys.push_back(j);
            zs.push_back(k);
            ds.push_back(static_cast<float>(std::sqrt(d2)));
          }
        }
    std::vector<size_t> order(xs.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // The centre has distance 0 and no other offset does, so it ends up first, which the stamping
    // and boundary loops rely on. The stable sort keeps offsets of equal distance in scan order,
    // so the list is the same on each run.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ds[a] < ds[b]; });
    nb->num_offsets = static_cast<int32_t>(order.size());
    nb->offset_x.reserve(order.size());
    nb->offset_y.reserve(order.size());
    nb->offset_z.reserve(order.size());
    nb->distance.reserve(order.size());
    int32_t bound = 0;
    for (size_t o : order) {
      nb->offset_x.push_back(xs[o]);
      nb->offset_y.push_back(ys[o]);
      nb->offset_z.push_back(zs[o]);
      nb->distance.push_back(ds[o]);
      // bound is the largest step along a single axis, not the largest distance. It is the margin
      // width at which no offset leaves a padded block.
      bound = std::max({bound, std::abs(xs[o]), std::abs(ys[o]), std::abs(zs[o])});
    }
    nb->radius = radius;
    nb->bound = bound;
    // Ownership goes to the caller, who returns it through KUB_DeleteNeighbourhood or a
    // NeighbourhoodPtr.
    return nb.release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

KubNeighbourhood *KUB_NewNeighbourhood(int32_t connectivity) {
  // Each radius lies between two neighbour distances: 1.1 between 1 and 1.414, 1.5 between 1.414
  // and 1.732, 1.8 between 1.732 and 2. Rounding therefore cannot move an offset in or out. The
  // centre is counted too, giving 7, 19 and 27 offsets.
  switch (connectivity) {
  case 6:
    return KUB_NewSphericalElement(1.1f);
  case 18:
    return KUB_NewSphericalElement(1.5f);
  case 26:
    return KUB_NewSphericalElement(1.8f);
  default:
    return nullptr;
  }
}

int32_t KUB_SetNeighbourhoodMatrix(KubNeighbourhood *nb, const KubIntSize3D *size) {
  if (!nb || !size || size->x <= 0 || size->y <= 0 || size->z <= 0)
    return -1;
  try {
    // Offsets are collected in a local vector and moved in at the end, so a refusal halfway leaves
    // the earlier offsets and matrix size in place.
    std::vector<int32_t> flat(static_cast<size_t>(nb->num_offsets));
    for (int32_t k = 0; k < nb->num_offsets; ++k) {
      const int64_t f = (int64_t{nb->offset_z[k]} * size->y + nb->offset_y[k]) * size->x + nb->offset_x[k];
      // The stored offsets are int32, while the matrix is not limited here, so each one is tested
      // before the cast.
      if (f > std::numeric_limits<int32_t>::max() || f < std::numeric_limits<int32_t>::min())
        return -1;
      flat[k] = static_cast<int32_t>(f);
    }
    nb->flat_offset = std::move(flat);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  // The size is recorded with the offsets because they fit that matrix alone; for another matrix
  // this function has to be called again.
  nb->matrix_size = *size;
  return 0;
}

void KUB_DeleteNeighbourhood(KubNeighbourhood *nb) { delete nb; }

// ---- morphology ----

int32_t KUB_ExtractBoundaryVoxels(KubRawVolumeData *v, int32_t ch, int32_t connectivity) {
  if (!valid_channel(v, ch) || !is_binary(v, ch))
    return -1;
  kub::NeighbourhoodPtr nb{KUB_NewNeighbourhood(connectivity)};
  if (!nb)
    return -1;
  const Dims d = dims_of(v);
  // One margin layer is enough, since the three connectivities reach one voxel along an axis.
  const Dims p{d.x + 2, d.y + 2, d.z + 2};
  if (p.voxels() > max_flat_voxels)
    return -1;
  try {
    const std::vector<uint8_t> m = load_mask(v, ch);
    // The margin stays 0 here, so foreground on a face of the volume is boundary. Dilation
    // differs: it replicates the faces.
    std::vector<uint8_t> padded(static_cast<size_t>(p.voxels()), 0);
    copy_into_padded(padded.data(), m.data(), d, 1, 1);
    const std::vector<int64_t> off = flat_offsets(*nb, p);
    // The result starts empty and is separate from the padded copy. Inner voxels are thus removed
    // by not being marked, and the neighbour tests see the original mask throughout.
    std::vector<uint8_t> res(m.size(), 0);
    const uint8_t *s = padded.data();
    for (int64_t z = 0; z < d.z; ++z)
      for (int64_t y = 0; y < d.y; ++y) {
        // Two row starts run side by side: one in the padded block, shifted by one cell on each
        // axis, and one in the unpadded result.
        const int64_t prow = ((z + 1) * p.y + (y + 1)) * p.x + 1;
        const int64_t row = (z * d.y + y) * d.x;
        for (int64_t x = 0; x < d.x; ++x) {
          const int64_t at = prow + x;
          if (!s[at])
            continue;
          // The first empty neighbour decides. Starting at 1 skips the centre, which is known to
          // be set.
          for (size_t k = 1; k < off.size(); ++k)
            if (!s[at + off[k]]) {
              res[row + x] = 1;
              break;
            }
        }
      }
    store_mask(v, ch, res);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  return 0;
}

int32_t KUB_DilateBinaryChannel(KubRawVolumeData *v, int32_t ch, float radius) { return morph(v, ch, radius, false); }

int32_t KUB_ErodeBinaryChannel(KubRawVolumeData *v, int32_t ch, float radius) { return morph(v, ch, radius, true); }

// ---- geometry ----

int32_t KUB_PadRawVolumeData(KubRawVolumeData *v, int32_t n, int32_t mode) {
  // The mode is checked even when n is 0, so a wrong mode is reported whatever the width.
  if (!all_channels_valid(v) || n < 0 || mode < 0 || mode > 2)
    return -1;
  if (n == 0)
    return 0;
  const Dims d = dims_of(v);
  const Dims p{d.x + 2 * int64_t{n}, d.y + 2 * int64_t{n}, d.z + 2 * int64_t{n}};
  if (p.voxels() > max_flat_voxels)
    return -1;
  // Mode 0 depends on the new volume's blocks starting out as zero, because neither helper writes
  // the margin then.
  return rebuild_volume(v, p, [&](const uint8_t *src, uint8_t *dst, size_t es) {
    copy_into_padded(dst, src, d, n, es);
    fill_margin(dst, d, n, es, mode);
  });
}

int32_t KUB_CropRawVolumeData(KubRawVolumeData *v, int32_t n) {
  if (!all_channels_valid(v) || n < 0)
    return -1;
  if (n == 0)
    return 0;
  const Dims d = dims_of(v);
  // The cropped size serves as the interior and the present volume as the padded block around it,
  // so the helper that undoes padding does the crop.
  const Dims c{d.x - 2 * int64_t{n}, d.y - 2 * int64_t{n}, d.z - 2 * int64_t{n}};
  // At least one voxel must remain per axis; an extent of 2 cannot be cropped by 1.
  if (c.x <= 0 || c.y <= 0 || c.z <= 0)
    return -1;
  return rebuild_volume(
      v, c, [&](const uint8_t *src, uint8_t *dst, size_t es) { copy_from_padded(dst, src, c, n, es); });
}

int32_t KUB_FlipRawVolumeData(KubRawVolumeData *v, int32_t ch, const KubIntBox3D *box, const char *axis) {
  if (!valid_channel(v, ch) || !axis)
    return -1;
  int which;
  if (std::strcmp(axis, "X") == 0 || std::strcmp(axis, "x") == 0)
    which = 0;
  else if (std::strcmp(axis, "Y") == 0 || std::strcmp(axis, "y") == 0)
    which = 1;
  else if (std::strcmp(axis, "Z") == 0 || std::strcmp(axis, "z") == 0)
    which = 2;
  else
    return -1;
  Range3 r;
  if (!range_of(v, box, &r))
    return -1;
  const int64_t nx = v->matrix_size->x;
  const int64_t ny = v->matrix_size->y;
  // The lambda is typed by element width and uses unsigned integers, so float values move bit for
  // bit, NaN included.
  auto flip = [&](auto tag) {
    using T = decltype(tag);
    T *p = static_cast<T *>(v->data[ch]);
    auto at = [&](int64_t x, int64_t y, int64_t z) { return p + (z * ny + y) * nx + x; };
    const int64_t w = r.x1 - r.x0;
    // Along x each row segment is reversed in place; the end pointer at x1 is one past the last
    // element, as std::reverse expects.
    if (which == 0) {
      for (int64_t z = r.z0; z < r.z1; ++z)
        for (int64_t y = r.y0; y < r.y1; ++y)
          std::reverse(at(r.x0, y, z), at(r.x1, y, z));
    } else if (which == 1) {
      // Rows are exchanged in pairs from both ends toward the middle. With three rows, 0 and 2
      // change places and a < b then ends the loop, so the middle row stays. Just w elements are
      // exchanged, which leaves voxels outside the box alone.
      for (int64_t z = r.z0; z < r.z1; ++z)
        for (int64_t a = r.y0, b = r.y1 - 1; a < b; ++a, --b)
          std::swap_ranges(at(r.x0, a, z), at(r.x0, a, z) + w, at(r.x0, b, z));
    } else {
      // The same pairing applied to planes, one row segment at a time, because the box may be
      // narrower than a full plane.
      for (int64_t a = r.z0, b = r.z1 - 1; a < b; ++a, --b)
        for (int64_t y = r.y0; y < r.y1; ++y)
          std::swap_ranges(at(r.x0, y, a), at(r.x0, y, a) + w, at(r.x0, y, b));
    }
  };
  // Flipping moves whole elements, so elements of equal width are interchangeable.
  switch (KUB_GetBytesOfVoxelUnit(v->voxel_unit[ch])) {
  case 1:
    flip(uint8_t{});
    break;
  case 2:
    flip(uint16_t{});
    break;
  case 4:
    flip(uint32_t{});
    break;
  case 8:
    flip(uint64_t{});
    break;
  default:
    return -1;
  }
  return 0;
}

// ---- statistics ----

int32_t KUB_GetValueRangeOfChannel(
    const KubRawVolumeData *v, int32_t ch, const KubIntBox3D *box, float *minimum, float *maximum) {
  if (!valid_channel(v, ch))
    return -1;
  Range3 r;
  if (!range_of(v, box, &r))
    return -1;
  // Infinities of opposite sign let the first value set both ends without a special case.
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  bool any = false;
  with_unit(v->voxel_unit[ch], [&](auto tag) {
    using T = decltype(tag);
    for_each_in<T>(v, ch, r, [&](T e) {
      // The range is reported in float, so large integers may round: 16777217 becomes 16777216.
      const float f = static_cast<float>(e);
      if (f != f) // NaN has no place in a range
        return;
      any = true;
      lo = std::min(lo, f);
      hi = std::max(hi, f);
    });
  });
  // This is reached when the range holds nothing but NaN. The outputs are not written, and the
  // caller's values stay.
  if (!any)
    return -1;
  // Either output pointer may be null if the caller wants just one end.
  if (minimum)
    *minimum = lo;
  if (maximum)
    *maximum = hi;
  return 0;
}

KubHistogram *KUB_GetHistogramOfChannel(const KubRawVolumeData *v, int32_t ch, const KubIntBox3D *box) {
  if (!valid_channel(v, ch))
    return nullptr;
  Range3 r;
  if (!range_of(v, box, &r))
    return nullptr;
  constexpr int64_t lo = -32768;
  constexpr int64_t hi = 32767;
  try {
    // One counter per signed 16-bit value, so an index is the value plus 32768. The full table is
    // filled first and trimmed afterwards, which takes a single pass over the voxels.
    std::vector<int32_t> table(65536, 0);
    bool any = false;
    with_unit(v->voxel_unit[ch], [&](auto tag) {
      using T = decltype(tag);
      for_each_in<T>(v, ch, r, [&](T e) {
        int64_t i;
        if constexpr (std::is_floating_point_v<T>) {
          if (e != e)
            return;
          // clamp before converting: a float far outside the table has no int64 value to truncate to
          i = e <= T(lo) ? lo : e >= T(hi) ? hi : static_cast<int64_t>(e);
        } else {
          // Each integer unit's value is widened to 64 bits before clamping, so a uint32 of
          // 4000000000 lands in the top bin and does not turn negative.
          i = std::clamp(static_cast<int64_t>(e), lo, hi);
        }
        ++table[static_cast<size_t>(i - lo)];
        any = true;
      });
    });
    // The two searches below have no end test. They stop because at least one counter is nonzero,
    // which this return guarantees.
    if (!any)
      return nullptr;
    size_t first = 0;
    while (table[first] == 0)
      ++first;
    size_t last = table.size() - 1;
    while (table[last] == 0)
      --last;
    auto h = std::make_unique<KubHistogram>();
    // Table indices are shifted back to values. For the values 3, 5, 3 the ends are 32771 and
    // 32773, giving minimum 3, maximum 5 and 3 bins.
    h->minimum = static_cast<int32_t>(static_cast<int64_t>(first) + lo);
    h->maximum = static_cast<int32_t>(static_cast<int64_t>(last) + lo);
    h->num_bins = static_cast<int32_t>(last - first + 1);
    h->counts.assign(table.begin() + static_cast<std::ptrdiff_t>(first),
                     table.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    // The strict comparison keeps the first of several equally full bins. It needs max_count to be
    // 0 in a new histogram.
    for (int32_t b = 0; b < h->num_bins; ++b)
      if (h->counts[b] > h->max_count) {
        h->max_count = h->counts[b];
        h->mode_bin = b;
      }
    return h.release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void KUB_DeleteHistogram(KubHistogram *h) { delete h; }

// ---- 2D images ----

int32_t KUB_ResizeRawImageData(KubRawImageData *img, int32_t new_x, int32_t new_y, int32_t mode) {
  if (!img || !img->matrix_size || !img->voxel_unit || !img->data || new_x <= 0 || new_y <= 0 ||
      (mode != 0 && mode != 1))
    return -1;
  const KubIntSize2DC src_size = *img->matrix_size;
  if (src_size.x <= 0 || src_size.y <= 0 || src_size.c <= 0)
    return -1;
  // All channels are checked before the new image is made, so a bad one late in the list cannot
  // leave a half-finished result.
  for (int32_t ch = 0; ch < src_size.c; ++ch)
    if (!img->data[ch] || KUB_GetBytesOfVoxelUnit(img->voxel_unit[ch]) == 0)
      return -1;
  KubIntSize2DC size{new_x, new_y, src_size.c};
  std::vector<int32_t> types(static_cast<size_t>(size.c), KUB_VOXEL_TYPE_GREY);
  if (img->voxel_type)
    std::copy(img->voxel_type, img->voxel_type + size.c, types.begin());
  kub::RawImagePtr ni{KUB_NewRawImageData(&size, img->voxel_unit, types.data())};
  if (!ni)
    return -1;
  const int64_t sx = src_size.x, sy = src_size.y, nx = new_x, ny = new_y;
  for (int32_t ch = 0; ch < size.c; ++ch) {
    const int32_t unit = img->voxel_unit[ch];
    // Splitting into bytes depends on the mode and the 32-bit unsigned unit, not on the voxel
    // type. Channels of other units take the general path below even in mode 1.
    if (mode == 1 && unit == KUB_VOXEL_UNIT_UINT32) {
      const uint32_t *s = static_cast<const uint32_t *>(img->data[ch]);
      resample_block<uint32_t, float>(static_cast<uint32_t *>(ni->data[ch]),
                                      sx,
                                      sy,
                                      nx,
                                      ny,
                                      [&](int64_t x0, int64_t x1, int64_t y0, int64_t y1, float wx, float wy) {
                                        uint32_t out = 0;
                                        for (int k = 0; k < 4; ++k) {
                                          const float c = lerp2<float>(float(component(s[y0 * sx + x0], k)),
                                                                       float(component(s[y0 * sx + x1], k)),
                                                                       float(component(s[y1 * sx + x0], k)),
                                                                       float(component(s[y1 * sx + x1], k)),
                                                                       wx,
                                                                       wy);
                                          // The cast drops the fraction, so 127.5 becomes 127. The
                                          // cap keeps a component within its 8 bits, since a
                                          // larger value would spill into its neighbour when
                                          // shifted back.
                                          const uint32_t b = std::min(static_cast<uint32_t>(c), 255u);
                                          out |= b << (24 - 8 * k);
                                        }
                                        return out;
                                      });
      continue;
    }
    with_unit(unit, [&](auto tag) {
      using T = decltype(tag);
      // 32-bit and double values need a double accumulator to keep their precision
      using A = std::conditional_t<(sizeof(T) >= 4 && !std::is_same_v<T, float>), double, float>;
      const T *s = static_cast<const T *>(img->data[ch]);
      // T is the stored type and A the type used for positions, weights and sums, so integer
      // pixels are interpolated with fractions.
      resample_block<T, A>(
          static_cast<T *>(ni->data[ch]),
          sx,
          sy,
          nx,
          ny,
          [&](int64_t x0, int64_t x1, int64_t y0, int64_t y1, A wx, A wy) {
            const A val =
                lerp2<A>(A(s[y0 * sx + x0]), A(s[y0 * sx + x1]), A(s[y1 * sx + x0]), A(s[y1 * sx + x1]), wx, wy);
            // Integer results are truncated toward zero, not rounded.
            return static_cast<T>(val);
          });
    });
  }
  // The image object keeps its address and takes over the new arrays one by one. array2d must be
  // swapped together with data, as it indexes into the pixels. ni is left with the old arrays and
  // releases them on return.
  std::swap(img->matrix_size, ni->matrix_size);
  std::swap(img->voxel_unit, ni->voxel_unit);
  std::swap(img->voxel_type, ni->voxel_type);
  std::swap(img->data, ni->data);
  std::swap(img->array2d, ni->array2d);
  return 0;
}
