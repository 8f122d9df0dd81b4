/*
 * Samples one channel of a volume at the volume point of each view pixel into display plane 0,
 * then maps grey values through the window into the bytes of plane 1. render_image chooses the
 * route: packed colour ends at plane 0, signed 16-bit grey takes the four-lane walks, and the
 * other units take for_each_pixel_point with a sampler per unit. Plane 0 is prepared before
 * sampling, because its unit fixes the pixel type that map_grey_plane reads later. The four-lane
 * code repeats the scalar arithmetic step by step, so a change to one has to be made in the other.
 */
#include "ui/slice_render.h"

#include "volume/voxel_unit_dispatch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The number 128 in the loops below is half of this size written out, so the view size cannot
// change without changing those numbers too.
constexpr int32_t k_n = kub_view_pixels;

// Makes plane 0 a 256 x 256 image of the given unit and type, keeping it when it already is one.
KubRawImageData* plane0_of(SliceViewState* g, int32_t unit, int32_t type) {
  KubRawImageData* p = g->display_planes[0];
  // The type is left out of the test because it does not change the buffer: going from packed
  // colour to 32-bit unsigned grey keeps the memory and only rewrites the label.
  if (p && p->matrix_size->x == k_n && p->matrix_size->y == k_n && p->matrix_size->c == 1 && p->voxel_unit[0] == unit) {
    p->voxel_type[0] = type;
    return p;
  }
  // The new plane is made before the old one is deleted, so a failed allocation leaves the state
  // with its previous plane. After a successful swap, pointers taken earlier from
  // display_planes[0] are stale.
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
  const bool spherical = g->view_type == KUB_VIEW_SPHERICAL;
  for (int32_t j = 0; j < k_n; ++j)
    for (int32_t i = 0; i < k_n; ++i) {
      const int32_t di = i - 128, dj = j - 128;
      // The circle is centred on pixel (128, 128) and its rim counts as outside: i = 0 in row 128
      // gives 128 * 128 and is zeroed, while i = 255 gives 127 * 127 and is sampled.
      if (spherical && di * di + dj * dj >= 128 * 128) {
        zero(j * k_n + i);
        continue;
      }
      const KubVector3D p = view_pixel_to_volume(g, static_cast<float>(i), static_cast<float>(j));
      put(j * k_n + i, p.x, p.y, p.z);
    }
}

// T has to match the unit the plane was made with, since the buffer is untyped and the index j *
// 256 + i counts in elements of T.
template <class T, class Sample> void sample_into(SliceViewState* g, KubRawImageData* plane, Sample sample) {
  T* out = static_cast<T*>(plane->data[0]);
  for_each_pixel_point(
      g,
      [&](int32_t idx, float x, float y, float z) { out[idx] = sample(x, y, z); },
      [&](int32_t idx) { out[idx] = T{}; });
}

// The volume library's trilinear sampler for signed 16-bit channels, the same operations in the same
// order (so the same values), inlined: it is the whole cost of a repaint while dragging.
struct AxisCell {
  // Lower and upper voxel index on one axis, and the weight f of the upper one; the lower one
  // weighs 1 - f.
  int32_t i0, i1;
  float f;
};

// Positions outside the axis take the value of the nearest end. With n = 10, p = 3.25 gives {3, 4,
// 0.25}, p = 12 gives {8, 9, 1} and p = -2 gives {0, 1, 0}. The negated comparison sends NaN to
// the lower end as well, before it could reach the integer cast.
inline AxisCell axis_cell(float p, int32_t n) {
  AxisCell c{0, n > 1 ? 1 : 0, 0.0f};
  if (n <= 1 || !(p > 0.0f))
    return c;
  const auto last = static_cast<float>(n - 1);
  // The last voxel is expressed as the pair (n - 2, n - 1) with full weight on the upper one.
  // Truncating p = n - 1 instead would make i1 = n, one past the axis.
  if (p >= last)
    return {n - 2, n - 1, 1.0f};
  c.i0 = static_cast<int32_t>(p);
  c.i1 = c.i0 + 1;
  c.f = p - static_cast<float>(c.i0);
  return c;
}

// The eight corner values of a cell as floats, in the library's summation order.
struct Corners {
  // Bit 0 of the index selects the upper x, bit 1 the upper y and bit 2 the upper z, so v[5] is
  // x1, y0, z1. The weights in both trilinear functions rely on this order.
  float v[8];
};

inline Corners corners_sint16(int16_t*** a, const AxisCell& cx, const AxisCell& cy, const AxisCell& cz) {
  // The first digit of a row name is the y end and the second the z end. The indices are used
  // unchecked, so they must come from axis_cell or axis_cells4 for this volume.
  const int16_t* r00 = a[cz.i0][cy.i0];
  const int16_t* r10 = a[cz.i0][cy.i1];
  const int16_t* r01 = a[cz.i1][cy.i0];
  const int16_t* r11 = a[cz.i1][cy.i1];
  return {{static_cast<float>(r00[cx.i0]),
           static_cast<float>(r00[cx.i1]),
           static_cast<float>(r10[cx.i0]),
           static_cast<float>(r10[cx.i1]),
           static_cast<float>(r01[cx.i0]),
           static_cast<float>(r01[cx.i1]),
           static_cast<float>(r11[cx.i0]),
           static_cast<float>(r11[cx.i1])}};
}

[[maybe_unused]] inline int16_t clamp_sample_sint16(float s) {
  // NaN is the one value that differs from itself. It and the out-of-range values are dealt with
  // first because converting them to an integer is undefined; the cast then truncates toward zero,
  // so -1.7 becomes -1.
  if (!(s == s))
    return 0;
  if (s <= -32768.0f)
    return -32768;
  if (s >= 32767.0f)
    return 32767;
  return static_cast<int16_t>(static_cast<int32_t>(s));
}

// One sample from its cells and corners: the weights and the sum in the library's order.
[[maybe_unused]] inline int16_t
trilinear_sint16(const Corners& c, const AxisCell& cx, const AxisCell& cy, const AxisCell& cz) {
  // Float addition depends on its order, and the result is truncated, so regrouping these terms
  // could turn a 100 into a 99. With cx.f = 0.5 and the other fractions 0, corners 10 and 20 give
  // 5 + 10 = 15.
  const float gx = 1.0f - cx.f, gy = 1.0f - cy.f, gz = 1.0f - cz.f;
  float s = gx * gy * gz * c.v[0];
  s += cx.f * gy * gz * c.v[1];
  s += gx * cy.f * gz * c.v[2];
  s += cx.f * cy.f * gz * c.v[3];
  s += gx * gy * cz.f * c.v[4];
  s += cx.f * gy * cz.f * c.v[5];
  s += gx * cy.f * cz.f * c.v[6];
  s += cx.f * cy.f * cz.f * c.v[7];
  return clamp_sample_sint16(s);
}

// Four samples at once from lane-ordered fractions f*[4] and corners cv[k][lane]: each lane does
// exactly the scalar operations above (IEEE single precision per lane), so the values do not change.
struct Lanes4 {
  // Values are grouped by quantity and then by lane, so that one aligned load fetches the same
  // quantity for four pixels. _mm_load_ps requires the 16-byte alignment.
  alignas(16) float fx[4];
  alignas(16) float fy[4];
  alignas(16) float fz[4];
  alignas(16) float cv[8][4];
};

inline void trilinear4_sint16(const Lanes4& q, int16_t* out) {
#if defined(__SSE2__)
  const __m128 fx = _mm_load_ps(q.fx), fy = _mm_load_ps(q.fy), fz = _mm_load_ps(q.fz);
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 gx = _mm_sub_ps(one, fx), gy = _mm_sub_ps(one, fy), gz = _mm_sub_ps(one, fz);
  // The product is grouped as ((a * b) * d) * corner, which is how the scalar expression evaluates
  // from left to right.
  const auto term = [&](__m128 a, __m128 b, __m128 d, int k) {
    return _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(a, b), d), _mm_load_ps(q.cv[k]));
  };
  __m128 s = term(gx, gy, gz, 0);
  s = _mm_add_ps(s, term(fx, gy, gz, 1));
  s = _mm_add_ps(s, term(gx, fy, gz, 2));
  s = _mm_add_ps(s, term(fx, fy, gz, 3));
  s = _mm_add_ps(s, term(gx, gy, fz, 4));
  s = _mm_add_ps(s, term(fx, gy, fz, 5));
  s = _mm_add_ps(s, term(gx, fy, fz, 6));
  s = _mm_add_ps(s, term(fx, fy, fz, 7));
  // NaN to 0, then the int16 range, then truncation: clamp_sample_sint16 lane by lane.
  s = _mm_andnot_ps(_mm_cmpunord_ps(s, s), s);
  // Limiting while still in float keeps a huge positive sum from turning into the negative value
  // that the integer conversion returns for numbers it cannot hold.
  s = _mm_max_ps(_mm_min_ps(s, _mm_set1_ps(32767.0f)), _mm_set1_ps(-32768.0f));
  const __m128i v = _mm_cvttps_epi32(s);
  // Packing v with itself fills eight 16-bit lanes, of which the low four are stored: 8 bytes at
  // out, with no alignment needed.
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(v, v));
#else
  for (int l = 0; l < 4; ++l) {
    Corners c;
    for (int k = 0; k < 8; ++k)
      c.v[k] = q.cv[k][l];
    // The cell indices are passed as 0 because trilinear_sint16 reads just the fractions; the
    // corners have already been fetched.
    out[l] = trilinear_sint16(c, {0, 0, q.fx[l]}, {0, 0, q.fy[l]}, {0, 0, q.fz[l]});
  }
#endif
}

// axis_cell for four positions at once, lane by lane the same cells.
struct Cells4 {
  // The upper index is not kept. Callers rebuild it as i0 + 1, or 0 on an axis of one voxel.
  alignas(16) int32_t i0[4];
  alignas(16) float f[4];
};

inline void axis_cells4(const float* p, int32_t n, Cells4* out) {
#if defined(__SSE2__)
  // An axis of one voxel goes to the scalar loop, because n - 2 would be -1 here.
  if (n > 1) {
    const __m128 v = _mm_loadu_ps(p);
    const __m128 last = _mm_set1_ps(static_cast<float>(n - 1));
    const __m128 low = _mm_cmpngt_ps(v, _mm_setzero_ps()); // also NaN
    // Each lane belongs to exactly one of low, high and mid. Low lanes need no term of their own,
    // as zero is what remains when the other two masks are off. With n = 10, the positions -1,
    // 3.25, 9 and NaN give i0 = 0, 3, 8, 0 and f = 0, 0.25, 1, 0.
    const __m128 high = _mm_andnot_ps(low, _mm_cmpge_ps(v, last));
    const __m128 mid = _mm_andnot_ps(_mm_or_ps(low, high), _mm_castsi128_ps(_mm_set1_epi32(-1)));
    // Lanes outside mid are zeroed before the conversion, so NaN and oversized positions do not
    // reach it.
    const __m128i vi = _mm_cvttps_epi32(_mm_and_ps(v, mid));
    const __m128 vf = _mm_sub_ps(v, _mm_cvtepi32_ps(vi));
    const __m128i i0 = _mm_or_si128(_mm_and_si128(_mm_castps_si128(mid), vi),
                                    _mm_and_si128(_mm_castps_si128(high), _mm_set1_epi32(n - 2)));
    const __m128 f = _mm_or_ps(_mm_and_ps(mid, vf), _mm_and_ps(high, _mm_set1_ps(1.0f)));
    _mm_store_si128(reinterpret_cast<__m128i*>(out->i0), i0);
    _mm_store_ps(out->f, f);
    return;
  }
#endif
  for (int l = 0; l < 4; ++l) {
    const AxisCell c = axis_cell(p[l], n);
    out->i0[l] = c.i0;
    out->f[l] = c.f;
  }
}

// Planar signed 16-bit views: along a row, an axis that u does not move keeps its cell, zoomed pixels
// that fall into the cell of the previous pixel reuse its corners, and four pixels are summed at once.
// The points are the general walk's, so the values are the library sampler's.
void sample_planar_sint16(const SliceViewState* g, const KubRawVolumeData* volume, int16_t* out) {
  int16_t*** a = kub_array3d<int16_t>(volume, g->channel);
  const int32_t nx = volume->matrix_size->x, ny = volume->matrix_size->y, nz = volume->matrix_size->z;
  // Volume units per pixel. The division relies on render_image having rejected a scale that is
  // not above 0.
  const float s = 1.0f / g->scale;
  const KubVector3D &u = g->axis_u, &v = g->axis_v;
  // The volume point of pixel (0, 0), placed so that pixel (128, 128) falls on the centre. With
  // scale 2, centre x = 100, u.x = 1 and v.x = 0, o.x is 100 - 64 = 36, and 128 pixels at 0.5 lead
  // back to 100.
  const KubVector3D o{g->center.x - 128.0f * s * (u.x + v.x),
                      g->center.y - 128.0f * s * (u.y + v.y),
                      g->center.z - 128.0f * s * (u.z + v.z)};
  // The comparison with 0 is exact on purpose: even a tiny component moves the point along the
  // row, and then the row's cell cannot stand in for the pixel's.
  const bool fixed_x = u.x == 0.0f, fixed_y = u.y == 0.0f, fixed_z = u.z == 0.0f;
  static_assert(k_n % 4 == 0, "rows are summed four pixels at a time");
  for (int32_t j = 0; j < k_n; ++j) {
    // Offsets are multiplied out from the row and column numbers instead of adding s repeatedly,
    // so rounding errors do not build up across the image.
    const float fj = static_cast<float>(j) * s;
    const float rx = o.x + fj * v.x, ry = o.y + fj * v.y, rz = o.z + fj * v.z;
    const AxisCell row_x = axis_cell(rx, nx), row_y = axis_cell(ry, ny), row_z = axis_cell(rz, nz);
    int16_t* dst = out + j * k_n;
    // Cell indices are at least 0, so -1 matches none of them and the first pixel of a row loads
    // its corners before last is used.
    int32_t key[3] = {-1, -1, -1};
    Corners last{};
    for (int32_t i = 0; i < k_n; i += 4) {
      Lanes4 q;
      alignas(16) float px[4], py[4], pz[4];
      for (int l = 0; l < 4; ++l) {
        const float fi = static_cast<float>(i + l) * s;
        px[l] = rx + fi * u.x;
        py[l] = ry + fi * u.y;
        pz[l] = rz + fi * u.z;
      }
      Cells4 cx, cy, cz;
      const auto cells = [](bool fixed, const AxisCell& row, const float* p, int32_t n, Cells4* out) {
        if (!fixed)
          return axis_cells4(p, n, out);
        for (int l = 0; l < 4; ++l) {
          out->i0[l] = row.i0;
          out->f[l] = row.f;
        }
      };
      cells(fixed_x, row_x, px, nx, &cx);
      cells(fixed_y, row_y, py, ny, &cy);
      cells(fixed_z, row_z, pz, nz, &cz);
      for (int l = 0; l < 4; ++l) {
        // At scale 4 along x, the positions 10.0, 10.25, 10.5 and 10.75 share cell 10, so the
        // volume is read once for the four. The fractions still differ and are taken from the
        // cells, not from last.
        if (cx.i0[l] != key[0] || cy.i0[l] != key[1] || cz.i0[l] != key[2]) {
          key[0] = cx.i0[l];
          key[1] = cy.i0[l];
          key[2] = cz.i0[l];
          // On an axis longer than one voxel i0 is at most n - 2, so adding 1 stays inside. The
          // fraction is a filler that corners_sint16 does not read.
          const AxisCell ax{key[0], nx > 1 ? key[0] + 1 : 0, 0.0f}, ay{key[1], ny > 1 ? key[1] + 1 : 0, 0.0f},
              az{key[2], nz > 1 ? key[2] + 1 : 0, 0.0f};
          last = corners_sint16(a, ax, ay, az);
        }
        for (int k = 0; k < 8; ++k)
          q.cv[k][l] = last.v[k];
      }
      std::memcpy(q.fx, cx.f, sizeof q.fx);
      std::memcpy(q.fy, cy.f, sizeof q.fy);
      std::memcpy(q.fz, cz.f, sizeof q.fz);
      trilinear4_sint16(q, dst + i);
    }
  }
}

// The sphere points of pixels i .. i + 3 of a row (fb its scaled row offset), lane by lane the scalar
// walk's operations: direction R n + a u + b v, then centre + (R / |d|) d.
inline void sphere_points4(int32_t i,
                           float fb,
                           float s,
                           float r,
                           const KubVector3D& n,
                           const KubVector3D& su,
                           const KubVector3D& sv,
                           const KubVector3D& c,
                           float* px,
                           float* py,
                           float* pz) {
#if defined(__SSE2__)
  // The results are written with aligned stores, so px, py and pz must be 16-byte aligned arrays
  // of four floats.
  const __m128 fa = _mm_mul_ps(_mm_cvtepi32_ps(_mm_setr_epi32(i - 128, i - 127, i - 126, i - 125)), _mm_set1_ps(s));
  const __m128 vb = _mm_set1_ps(fb);
  const auto axis = [&](float nk, float uk, float vk) {
    return _mm_add_ps(_mm_add_ps(_mm_set1_ps(r * nk), _mm_mul_ps(fa, _mm_set1_ps(uk))),
                      _mm_mul_ps(vb, _mm_set1_ps(vk)));
  };
  const __m128 dx = axis(n.x, su.x, sv.x), dy = axis(n.y, su.y, sv.y), dz = axis(n.z, su.z, sv.z);
  const __m128 len = _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz)));
  // A zero length would make the quotient infinite or NaN; the mask turns k into 0 there, and the
  // point becomes the sphere's centre.
  const __m128 k = _mm_and_ps(_mm_cmpgt_ps(len, _mm_setzero_ps()), _mm_div_ps(_mm_set1_ps(r), len));
  _mm_store_ps(px, _mm_add_ps(_mm_set1_ps(c.x), _mm_mul_ps(k, dx)));
  _mm_store_ps(py, _mm_add_ps(_mm_set1_ps(c.y), _mm_mul_ps(k, dy)));
  _mm_store_ps(pz, _mm_add_ps(_mm_set1_ps(c.z), _mm_mul_ps(k, dz)));
#else
  for (int l = 0; l < 4; ++l) {
    const float fa = static_cast<float>(i + l - 128) * s;
    const float dx = r * n.x + fa * su.x + fb * sv.x;
    const float dy = r * n.y + fa * su.y + fb * sv.y;
    const float dz = r * n.z + fa * su.z + fb * sv.z;
    const float len = std::sqrt(dx * dx + dy * dy + dz * dz);
    const float k = len > 0.0f ? r / len : 0.0f;
    px[l] = c.x + k * dx;
    py[l] = c.y + k * dy;
    pz[l] = c.z + k * dz;
  }
#endif
}

// Spherical signed 16-bit views: the general walk's sphere points, four pixels summed at once; pixels
// outside the inscribed circle sum zero corners to 0.
void sample_spherical_sint16(const SliceViewState* g, const KubRawVolumeData* volume, int16_t* out) {
  int16_t*** a = kub_array3d<int16_t>(volume, g->channel);
  const int32_t nx = volume->matrix_size->x, ny = volume->matrix_size->y, nz = volume->matrix_size->z;
  const float s = 1.0f / g->scale;
  const KubVector3D &su = g->sphere_axis_u, &sv = g->sphere_axis_v, &c = g->sphere_center;
  const float r = get_viewing_sphere_radius(g);
  // The cross product of the two axes. With perpendicular unit axes it has length 1, and pixel
  // (128, 128), whose offsets are 0, lands at c + r * n.
  const KubVector3D n{su.y * sv.z - su.z * sv.y, su.z * sv.x - su.x * sv.z, su.x * sv.y - su.y * sv.x};
  for (int32_t j = 0; j < k_n; ++j) {
    int16_t* dst = out + j * k_n;
    int32_t key[3] = {-1, -1, -1};
    Corners last{};
    const int32_t dj = j - 128;
    const float fb = static_cast<float>(dj) * s;
    for (int32_t i = 0; i < k_n; i += 4) {
      Lanes4 q;
      alignas(16) float px[4], py[4], pz[4];
      sphere_points4(i, fb, s, r, n, su, sv, c, px, py, pz);
      Cells4 cx, cy, cz;
      axis_cells4(px, nx, &cx);
      axis_cells4(py, ny, &cy);
      axis_cells4(pz, nz, &cz);
      for (int l = 0; l < 4; ++l) {
        const int32_t di = i + l - 128;
        // The cells were computed for four lanes together, so pixels beyond the circle are
        // replaced here. Their lanes must still be filled because q starts uninitialised. The key
        // and last stay as they are, so a following inner pixel can reuse them.
        if (di * di + dj * dj >= 128 * 128) {
          q.fx[l] = q.fy[l] = q.fz[l] = 0.0f;
          for (int k = 0; k < 8; ++k)
            q.cv[k][l] = 0.0f;
          continue;
        }
        if (cx.i0[l] != key[0] || cy.i0[l] != key[1] || cz.i0[l] != key[2]) {
          key[0] = cx.i0[l];
          key[1] = cy.i0[l];
          key[2] = cz.i0[l];
          const AxisCell ax{key[0], nx > 1 ? key[0] + 1 : 0, 0.0f}, ay{key[1], ny > 1 ? key[1] + 1 : 0, 0.0f},
              az{key[2], nz > 1 ? key[2] + 1 : 0, 0.0f};
          last = corners_sint16(a, ax, ay, az);
        }
        q.fx[l] = cx.f[l];
        q.fy[l] = cy.f[l];
        q.fz[l] = cz.f[l];
        for (int m = 0; m < 8; ++m)
          q.cv[m][l] = last.v[m];
      }
      trilinear4_sint16(q, dst + i);
    }
  }
}

// The upper limit is tested before the cast, as a float beyond the byte range has no defined
// conversion. Fractions are cut off: 254.9 becomes 254.
inline uint8_t to_byte(float v) {
  if (!(v > 0.0f))
    return 0; // also NaN
  return v >= 255.0f ? 255 : static_cast<uint8_t>(v);
}

template <class T> void map_plane(const T* src, uint8_t* dst, float lo, float hi) {
  // With a window from 100 to 300, the value 200 gives 100 * 255 / 200 = 127.5 and is stored as
  // 127.
  const float width = hi - lo;
  for (int32_t i = 0; i < k_n * k_n; ++i)
    dst[i] = to_byte((static_cast<float>(src[i]) - lo) * 255.0f / width);
}

} // namespace

bool is_color_channel(const KubRawVolumeData* volume, int32_t channel) {
  // The range test stands before the array reads, so a channel outside the volume yields false
  // instead of an access past the arrays.
  return volume && channel >= 0 && channel < volume->matrix_size->c &&
         volume->voxel_type[channel] == KUB_VOXEL_TYPE_RGBA &&
         (volume->voxel_unit[channel] == KUB_VOXEL_UNIT_UINT32 || volume->voxel_unit[channel] == KUB_VOXEL_UNIT_SINT32);
}

// The comparison is exact: 0.5 to 1.5 is a binary window, 0 to 1.001 is not.
bool is_binary_display(const SliceViewState* g) { return g && g->window_high - g->window_low == 1.0f; }

uint32_t sample_packed_color(uint32_t*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z) {
  const auto cell = [](float p, int32_t n, int32_t* i0, int32_t* i1, float* f) {
    // The upper limit differs from axis_cell. With n = 10, p = 8.6 is pulled back to 8, so f is 0
    // and voxel 9 gets no weight. With n = 1 both indices are 0.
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
  const uint32_t c[8] = {a[z0][y0][x0],
                         a[z0][y0][x1],
                         a[z0][y1][x0],
                         a[z0][y1][x1],
                         a[z1][y0][x0],
                         a[z1][y0][x1],
                         a[z1][y1][x0],
                         a[z1][y1][x1]};
  // The weights follow the corner order of c and add up to 1 apart from rounding.
  const float w[8] = {(1 - fx) * (1 - fy) * (1 - fz),
                      fx * (1 - fy) * (1 - fz),
                      (1 - fx) * fy * (1 - fz),
                      fx * fy * (1 - fz),
                      (1 - fx) * (1 - fy) * fz,
                      fx * (1 - fy) * fz,
                      (1 - fx) * fy * fz,
                      fx * fy * fz};
  uint32_t out = 0;
  // The four bytes are summed separately so that nothing carries from one colour component into
  // the next; the limit of 255 keeps rounding from spilling into the byte above.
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
  // Written as a negated comparison so that a NaN scale is refused too. On this early return both
  // planes keep the previous image.
  if (!g || !volume || g->channel < 0 || g->channel >= volume->matrix_size->c || !(g->scale > 0.0f))
    return;
  const int32_t ch = g->channel;
  const int32_t nx = volume->matrix_size->x, ny = volume->matrix_size->y, nz = volume->matrix_size->z;
  // Colour is tested before the unit switch, because its 32-bit unit would otherwise be handled as
  // a grey integer. This route leaves plane 1 untouched.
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
    sample_into<uint8_t>(
        g, p, [&](float x, float y, float z) { return KUB_GetValueOf3DArrayUINT8i(a, nx, ny, nz, x, y, z); });
    break;
  }
  case KUB_VOXEL_UNIT_SINT8: {
    int8_t*** a = kub_array3d<int8_t>(volume, ch);
    sample_into<int8_t>(
        g, p, [&](float x, float y, float z) { return KUB_GetValueOf3DArraySINT8i(a, nx, ny, nz, x, y, z); });
    break;
  }
  case KUB_VOXEL_UNIT_UINT16: {
    uint16_t*** a = kub_array3d<uint16_t>(volume, ch);
    sample_into<uint16_t>(
        g, p, [&](float x, float y, float z) { return KUB_GetValueOf3DArrayUINT16i(a, nx, ny, nz, x, y, z); });
    break;
  }
  case KUB_VOXEL_UNIT_SINT16: {
    // axis_cell returns index 0 even for an empty axis, so the corner reads need at least one
    // voxel on each axis.
    if (nx <= 0 || ny <= 0 || nz <= 0)
      break;
    if (g->view_type != KUB_VIEW_SPHERICAL)
      sample_planar_sint16(g, volume, static_cast<int16_t*>(p->data[0]));
    else
      sample_spherical_sint16(g, volume, static_cast<int16_t*>(p->data[0]));
    break;
  }
  case KUB_VOXEL_UNIT_UINT32:
  // Signed values are carried as the same 32 bits, while the plane keeps the signed unit for the
  // mapping step.
  case KUB_VOXEL_UNIT_SINT32: {
    // No trilinear sampler for 32-bit integers: the nearest voxel.
    uint32_t*** a = kub_array3d<uint32_t>(volume, ch);
    sample_into<uint32_t>(
        g, p, [&](float x, float y, float z) { return KUB_GetValueOf3DArray32(a, nx, ny, nz, x, y, z); });
    break;
  }
  case KUB_VOXEL_UNIT_FLOAT32: {
    float*** a = kub_array3d<float>(volume, ch);
    sample_into<float>(
        g, p, [&](float x, float y, float z) { return KUB_GetValueOf3DArrayFLOAT32i(a, nx, ny, nz, x, y, z); });
    break;
  }
  case KUB_VOXEL_UNIT_FLOAT64: {
    double*** a = kub_array3d<double>(volume, ch);
    sample_into<double>(
        g, p, [&](float x, float y, float z) { return KUB_GetValueOf3DArrayFLOAT64(a, nx, ny, nz, x, y, z); });
    break;
  }
  default:
    return;
  }
  map_grey_plane(g);
}

} // namespace

void render_slice_view_state(SliceViewState* g, const KubRawVolumeData* volume) { render_image(g, volume); }

// Needs no volume, just the two planes and the window, so a changed window can be shown without
// sampling again.
void map_grey_plane(SliceViewState* g) {
  if (!g || !g->display_planes[0] || !g->display_planes[1])
    return;
  const KubRawImageData* p0 = g->display_planes[0];
  KubRawImageData* p1 = g->display_planes[1];
  // map_plane reads and writes 256 * 256 elements without further checks, so both sizes and the
  // one-byte unit of plane 1 are settled here.
  if (p0->matrix_size->x != k_n || p0->matrix_size->y != k_n || p1->matrix_size->x != k_n ||
      p1->matrix_size->y != k_n || KUB_GetBytesOfVoxelUnit(p1->voxel_unit[0]) != 1)
    return;
  uint8_t* dst = static_cast<uint8_t*>(p1->data[0]);
  const float lo = g->window_low, hi = g->window_high;
  const void* src = p0->data[0];
  // The tag is used for its type alone, which selects the map_plane instance for the pixels of
  // plane 0.
  const bool known = kub::with_unit(p0->voxel_unit[0], [&](auto tag) {
    using T = decltype(tag);
    map_plane(static_cast<const T*>(src), dst, lo, hi);
  });
  if (!known)
    return;
  // With a window from 0.5 to 1.5, a mask value of 1 maps to 127 and is lifted to 255 here, while
  // 0 stays 0.
  if (is_binary_display(g))
    for (int32_t i = 0; i < k_n * k_n; ++i)
      if (dst[i])
        dst[i] = 255;
}
