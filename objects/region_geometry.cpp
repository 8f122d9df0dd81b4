/*
 * Decides whether points, track segments and voxels meet a region, and fills buffers with jittered
 * seed points inside one. Regions come as a slice view (a ball, or a mask drawn in view pixels) or
 * as a voxel mask. Planar and spherical views map pixels to the volume differently, so most of the
 * view functions branch on view_type. The samplers walk a regular grid, shift each node by
 * Gaussian noise and keep those that pass the region test. Their generator starts from a fixed
 * seed, so equal input gives equal points.
 */
#include "objects/region_geometry.h"

#include "base/console.h"

#include <algorithm>
#include <cmath>

namespace {

inline float dot(const KubVector3D &a, const KubVector3D &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline KubVector3D sub(const KubVector3D &a, const KubVector3D &b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline KubVector3D cross(const KubVector3D &a, const KubVector3D &b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float length(const KubVector3D &a) { return std::sqrt(dot(a, a)); }

// A spherical view places its ball at the facing point rather than at g->center; the hit test and
// the sampler share this choice so that they agree.
KubVector3D ball_center(const SliceViewState *g) {
  return g->view_type == KUB_VIEW_SPHERICAL ? get_sphere_facing_point(g) : g->center;
}

// Truncates a pixel coordinate toward zero; false when it cannot be a pixel of the view.
inline bool to_pixel(float f, int32_t *out) {
  // The range is checked before the cast, since converting a float that does not fit an int32 is
  // undefined. Written as a negation, the test also turns NaN away. Values between -1 and 0
  // truncate to pixel 0.
  if (!(f > -1.0f && f < static_cast<float>(kub_view_pixels)))
    return false;
  *out = static_cast<int32_t>(f);
  return true;
}

inline bool mask_pixel_set(const SliceViewState *g, int32_t px, int32_t py, uint8_t wanted_min) {
  // The mask is stored row by row, and the bounds are tested before it is indexed. wanted_min
  // chooses how strict the hit is: 1 takes any non-zero pixel, KUB_MASK_INSIDE asks for at least
  // that value.
  const uint8_t *m = slice_view_roi_mask(g);
  return m && px >= 0 && px < kub_view_pixels && py >= 0 && py < kub_view_pixels &&
         m[py * kub_view_pixels + px] >= wanted_min;
}

// Half the thickness of the slice a planar view shows, in voxels: the freehand region drawn on it.
constexpr float k_slice_half_thickness = 0.5f;

// Planar view: true when point x (of the view's plane) lies on a drawn mask pixel; o is the volume
// point of pixel (0, 0).
bool planar_mask_hit(const SliceViewState *g, const KubVector3D &o, const KubVector3D &x) {
  const KubVector3D xo = sub(x, o);
  int32_t px = 0, py = 0;
  // Adding 0.5 before truncation rounds to the nearest pixel: at scale 2 with unit axes, 10.2
  // voxels along axis_u give 20.9 and pixel 20, while 10.3 give 21.1 and pixel 21.
  if (!to_pixel(g->scale * dot(xo, g->axis_u) + 0.5f, &px) || !to_pixel(g->scale * dot(xo, g->axis_v) + 0.5f, &py))
    return false;
  return mask_pixel_set(g, px, py, 1);
}

bool usable_step(float step) { return std::isfinite(step) && step > 0.0f; }

} // namespace

bool is_point_in_spherical_roi(const SliceViewState *g, const KubVector3D *p) {
  if (!g || !p)
    return false;
  const KubVector3D d = sub(*p, ball_center(g));
  return d.x * d.x + d.y * d.y + d.z * d.z <= g->radius * g->radius;
}

bool does_segment_cross_freehand_roi(const SliceViewState *g, const KubVector3D *p, const KubVector3D *q) {
  if (!g || !p || !q)
    return false;
  if (g->view_type != KUB_VIEW_SPHERICAL) {
    // The view centre sits at pixel (128, 128), so pixel (0, 0) is 128 / scale voxels back along
    // both axes: 64 voxels at scale 2.
    const KubVector3D o{g->center.x - (g->axis_u.x + g->axis_v.x) * 128.0f / g->scale,
                        g->center.y - (g->axis_u.y + g->axis_v.y) * 128.0f / g->scale,
                        g->center.z - (g->axis_u.z + g->axis_v.z) * 128.0f / g->scale};
    const KubVector3D n = cross(g->axis_u, g->axis_v);
    const KubVector3D pq = sub(*q, *p);
    const auto at = [&](float t) { return KubVector3D{p->x + t * pq.x, p->y + t * pq.y, p->z + t * pq.z}; };
    const float den = dot(n, pq);
    if (den != 0.0f) {
      // The length of n cancels out, so it needs no normalising here. With p 3 voxels on one side
      // of the plane and q 1 voxel on the other, t is 3/4. A crossing that misses the mask does
      // not end the test; the walk below still runs.
      const float t = dot(n, sub(o, *p)) / den;
      if (t >= 0.0f && t <= 1.0f && planar_mask_hit(g, o, at(t)))
        return true;
    }
    // A segment running in the slice itself, as the lines of a bundle lying in the view's plane do:
    // its part within half a voxel of the plane is walked in steps of at most half a view pixel.
    const float nl = length(n);
    if (!(nl > 0.0f))
      return false;
    // Signed distances of both ends from the plane, in voxels, hence the division by nl.
    const float dp = dot(n, sub(*p, o)) / nl, dq = dot(n, sub(*q, o)) / nl;
    float t0 = 0.0f, t1 = 1.0f;
    if (dp == dq) {
      if (!(std::fabs(dp) <= k_slice_half_thickness))
        return false;
    } else {
      // These are the parameters where the segment meets the two faces of the slice. For dp = -1
      // and dq = 1 they are 0.25 and 0.75. A segment running the other way swaps them, so min and
      // max put them in order before clipping to [0, 1].
      const float ta = (-k_slice_half_thickness - dp) / (dq - dp), tb = (k_slice_half_thickness - dp) / (dq - dp);
      t0 = std::max(0.0f, std::min(ta, tb));
      t1 = std::min(1.0f, std::max(ta, tb));
      if (!(t0 <= t1))
        return false;
    }
    // Twice the clipped length in pixels: 10 voxels at scale 2 with half of them in the slice give
    // 20 steps, so 21 tested points. The limit below bounds the walk and keeps the cast valid.
    const float span = 2.0f * g->scale * length(pq) * (t1 - t0);
    if (!(span < 1.0e6f))
      return false;
    const int32_t steps = static_cast<int32_t>(std::ceil(span));
    for (int32_t k = 0; k <= steps; ++k) {
      // A segment of zero length has no steps; testing t0 alone avoids dividing by zero.
      const float t = steps > 0 ? t0 + (t1 - t0) * static_cast<float>(k) / static_cast<float>(steps) : t0;
      if (planar_mask_hit(g, o, at(t)))
        return true;
    }
    return false;
  }
  const float r = get_viewing_sphere_radius(g);
  const float dp = length(sub(*p, g->sphere_center));
  const float dq = length(sub(*q, g->sphere_center));
  KubVector3D x;
  // Equal distances would make the divisor below zero, so p stands for the segment if it lies
  // exactly on the sphere.
  if (dp == dq) {
    if (dp != r)
      return false;
    x = *p;
  } else {
    // s is the weight of p, found by interpolating the distance from the centre linearly. For dp =
    // 11, dq = 7 and r = 10 it is 0.75, so x lies a quarter of the way from p to q.
    const float s = (r - dq) / (dp - dq);
    if (!(s >= 0.0f && s <= 1.0f))
      return false;
    x = {s * p->x + (1.0f - s) * q->x, s * p->y + (1.0f - s) * q->y, s * p->z + (1.0f - s) * q->z};
  }
  KubVector3D w = sub(x, g->sphere_center);
  const float wl = length(w);
  KubVector3D n = cross(g->sphere_axis_u, g->sphere_axis_v);
  const float nl = length(n);
  if (wl == 0.0f || nl == 0.0f)
    return false;
  w = {w.x / wl, w.y / wl, w.z / wl};
  n = {n.x / nl, n.y / nl, n.z / nl};
  const float wn = dot(w, n);
  // Points on the far hemisphere would project onto the same pixels through the centre, so they
  // are dropped; this also keeps the divisor positive.
  if (!(wn > 0.0f))
    return false;
  // Central projection onto the plane touching the sphere at distance r. With unit axes, a
  // direction tilted 45 degrees towards axis_u gives fu = scale * r, so 40 pixels for scale 2 and
  // r 20, which is pixel 168.
  const float fu = g->scale * r * dot(w, g->sphere_axis_u) / wn;
  const float fv = g->scale * r * dot(w, g->sphere_axis_v) / wn;
  if (!(std::fabs(fu) < 1.0e6f && std::fabs(fv) < 1.0e6f))
    return false;
  const int32_t px = static_cast<int32_t>(fu) + 128;
  const int32_t py = static_cast<int32_t>(fv) + 128;
  return mask_pixel_set(g, px, py, 1);
}

int32_t get_freehand_outline_3d(const SliceViewState *g, float *xyz, int32_t capacity) {
  // The outline is closed by repeating its first point, so capacity counts one more point than
  // num_points, and xyz must hold three floats for each.
  if (!g || !xyz || g->num_points <= 0 || g->num_points > kub_max_outline_points || capacity < g->num_points + 1)
    return 0;
  const bool spherical = g->view_type == KUB_VIEW_SPHERICAL;
  const float off = (spherical || g->view_type == KUB_VIEW_AXIAL || g->view_type == KUB_VIEW_SAGITTAL ||
                     g->view_type == KUB_VIEW_CORONAL)
                        ? 0.5f
                        : 0.0f;
  for (int32_t i = 0; i <= g->num_points; ++i) {
    // The modulo brings the last pass back to point 0: three points are written as 0, 1, 2, 0.
    const KubOutlinePoint &pt = g->points[i % g->num_points];
    const float px = pt.x, py = pt.y;
    const KubVector3D v = view_pixel_to_volume(g, px, py);
    xyz[3 * i] = v.x + off;
    xyz[3 * i + 1] = v.y + off;
    xyz[3 * i + 2] = v.z + off;
  }
  return g->num_points + 1;
}

void get_roi_display_sphere(const SliceViewState *g, KubVector3D *center, float *radius) {
  if (!g)
    return;
  // Either output may be null and is then skipped.
  if (radius)
    *radius = g->radius;
  if (!center)
    return;
  if (g->view_type == KUB_VIEW_SPHERICAL)
    *center = get_sphere_facing_point(g);
  else
    *center = {g->center.x + 0.5f, g->center.y + 0.5f, g->center.z + 0.5f};
}

bool is_voxel_in_voxel_mask(const VoxelMask *m, const KubVector3D *p) {
  if (!m || !m->data || !p)
    return false;
  // Truncation toward zero, as the analysis has always tested its nodes.
  const float c[3] = {p->x, p->y, p->z};
  const int32_t o[3] = {m->origin.x, m->origin.y, m->origin.z};
  const int32_t s[3] = {m->size.x, m->size.y, m->size.z};
  int32_t r[3];
  for (int i = 0; i < 3; ++i) {
    if (!(std::fabs(c[i]) < 2.0e9f))
      return false;
    // The subtraction is done in 64 bits so that a far-off coordinate and origin cannot overflow.
    // The result is relative to the mask's own box, as voxel_mask_member is given it.
    const int64_t v = static_cast<int64_t>(c[i]) - o[i];
    if (v < 0 || v >= s[i])
      return false;
    r[i] = static_cast<int32_t>(v);
  }
  return voxel_mask_member(m, r[0], r[1], r[2]);
}

int32_t sample_points_in_spherical_roi(
    const SliceViewState *g, float step, float jitter, int32_t capacity, KubVector3D *points) {
  if (!g || !points || capacity < 1 || !usable_step(step))
    return 0;
  const float r = g->radius;
  const float ratio = r / step;
  if (!(std::fabs(ratio) < 1.0e6f))
    return 0;
  // The grid reaches beyond the radius so that jitter can also carry outer nodes into the ball.
  // For r = 3 and step 1.5, m is 7, giving 15 nodes per axis.
  const int32_t m = static_cast<int32_t>(ratio) + 5;
  const float sigma = step * jitter;
  const float r2 = r * r;
  const KubVector3D c = ball_center(g);
  kub::objects::GaussianDeviates gauss(1);
  gauss.next(); // the first deviate is thrown away
  int32_t count = 0;
  for (int32_t k = -m; k <= m; ++k)
    for (int32_t j = -m; j <= m; ++j)
      for (int32_t i = -m; i <= m; ++i) {
        // The deviates are drawn before the node is tested, so the noise a node gets does not
        // depend on which earlier nodes were kept.
        const float gx = gauss.next(), gy = gauss.next(), gz = gauss.next();
        const KubVector3D off{static_cast<float>(i) * step + gx * sigma,
                              static_cast<float>(j) * step + gy * sigma,
                              static_cast<float>(k) * step + gz * sigma};
        if (off.x * off.x + off.y * off.y + off.z * off.z > r2)
          continue;
        // Capacity is checked after the ball test, so the message appears when a further point was
        // really found, not when the buffer is exactly full.
        if (count >= capacity) {
          kub_console("Over seed number limit (%d).\n", capacity);
          return count;
        }
        points[count++] = {c.x + off.x, c.y + off.y, c.z + off.z};
      }
  return count;
}

int32_t sample_points_in_freehand_roi(
    const SliceViewState *g, float step, float jitter, int32_t capacity, KubVector3D *points) {
  if (capacity < 1) {
    kub_console("maxPoints=0?\n");
    return 0;
  }
  if (!g || !points || !slice_view_roi_mask(g) || !usable_step(step))
    return 0;
  // The grid step in view pixels: scale 4 and step 1 give 4, so 64 by 64 nodes cover the view.
  const float ps = g->scale * step;
  if (!(ps > 0.0f) || !std::isfinite(ps))
    return 0;
  const float cells = 256.0f / ps;
  if (!(cells < 1.0e5f))
    return 0;
  const int32_t m = static_cast<int32_t>(cells);
  const float sigma = ps * jitter;
  kub::objects::GaussianDeviates gauss(1);
  gauss.next();
  int32_t count = 0;
  for (int32_t j = 0; j < m; ++j)
    for (int32_t i = 0; i < m; ++i) {
      const float gx = gauss.next(), gy = gauss.next();
      const float px = static_cast<float>(i) * ps + gx * sigma;
      const float py = static_cast<float>(j) * ps + gy * sigma;
      int32_t ix = 0, iy = 0;
      if (!to_pixel(px, &ix) || !to_pixel(py, &iy) || !mask_pixel_set(g, ix, iy, KUB_MASK_INSIDE))
        continue;
      if (count >= capacity)
        return count;
      // The unrounded pixel position is converted, so seeds keep their jitter instead of snapping
      // to pixels.
      points[count++] = view_pixel_to_volume(g, px, py);
    }
  return count;
}

int32_t
sample_points_in_voxel_mask(const VoxelMask *mask, float step, float jitter, int32_t capacity, KubVector3D *points) {
  if (!mask || !points || capacity < 1 || !usable_step(step))
    return 0;
  const float sigma = step * jitter;
  // The walk covers the mask's box widened by one step on each side, leaving room for jitter to
  // move nodes in. Origin 10, size 4 and step 0.5 run from 9.5 to 14.5.
  const float z0 = static_cast<float>(mask->origin.z) - step;
  const float z1 = static_cast<float>(mask->origin.z) + static_cast<float>(mask->size.z) + step;
  const float y0 = static_cast<float>(mask->origin.y) - step;
  const float y1 = static_cast<float>(mask->origin.y) + static_cast<float>(mask->size.y) + step;
  const float x0 = static_cast<float>(mask->origin.x) - step;
  const float x1 = static_cast<float>(mask->origin.x) + static_cast<float>(mask->size.x) + step;
  // A step too small to advance a coordinate would never end the walk.
  if (z0 + step == z0 || y0 + step == y0 || x0 + step == x0 || z1 + step == z1 || y1 + step == y1 || x1 + step == x1)
    return 0;
  kub::objects::GaussianDeviates gauss(1);
  gauss.next();
  int32_t count = 0;
  for (float z = z0; z <= z1; z += step)
    for (float y = y0; y <= y1; y += step)
      for (float x = x0; x <= x1; x += step) {
        const float gx = gauss.next(), gy = gauss.next(), gz = gauss.next();
        const KubVector3D p{x + gx * sigma, y + gy * sigma, z + gz * sigma};
        if (!is_voxel_in_voxel_mask(mask, &p))
          continue;
        if (count >= capacity) {
          kub_console("Over seed number limit (%d).\n", capacity);
          return count;
        }
        points[count++] = p;
      }
  return count;
}

namespace kub::objects {

namespace {
constexpr int32_t ia = 16807;
constexpr int32_t im = 2147483647;
constexpr int32_t iq = 127773;
constexpr int32_t ir = 2836;
// Divides the generator's range into 32 equal parts, so last_ / ndiv is a table index from 0 to
// 31.
constexpr int32_t ndiv = 1 + (im - 1) / 32;
constexpr double am = 1.0 / im;
constexpr double rnmx = 1.0 - 1.2e-7;

// One step of x <- 16807 x mod (2^31 - 1) by Schrage's factorisation, never overflowing 32 bits.
inline int32_t schrage(int32_t x) {
  // Works because im = ia * iq + ir. For x = 127774, k is 1 and the result is 16807 - 2836 =
  // 13971; a negative result is brought back into range by adding im.
  const int32_t k = x / iq;
  x = ia * (x - k * iq) - ir * k;
  return x < 0 ? x + im : x;
}
} // namespace

void UniformDeviates::reset(int32_t seed) {
  // Zero would stay zero under the multiplication, so seeds below 1 become 1.
  state_ = seed < 1 ? 1 : seed;
  // Eight warm-up draws, then the shuffle table from the last to the first entry.
  for (int32_t j = table_size + 7; j >= 0; --j) {
    state_ = schrage(state_);
    if (j < table_size)
      table_[j] = state_;
  }
  last_ = table_[0];
}

float UniformDeviates::next() {
  state_ = schrage(state_);
  // The previous output picks the slot, whose value becomes the new output, and the fresh state
  // refills it. This order breaks up the correlation between successive states.
  const int32_t j = last_ / ndiv;
  last_ = table_[j];
  table_[j] = state_;
  const float t = static_cast<float>(am * last_);
  // Rounding to float could give exactly 1, so the result is capped just below it.
  return t > rnmx ? static_cast<float>(rnmx) : t;
}

float GaussianDeviates::next() {
  float e1, e2, r2;
  // Polar method: pairs outside the unit circle are drawn again, as is the exact centre, where the
  // logarithm has no finite value.
  do {
    e1 = 2.0f * uniform_.next() - 1.0f;
    e2 = 2.0f * uniform_.next() - 1.0f;
    r2 = e1 * e1 + e2 * e2;
  } while (r2 >= 1.0f || r2 == 0.0f);
  const float fac = static_cast<float>(std::sqrt(-2.0 * std::log(static_cast<double>(r2)) / r2));
  // The pair would yield a second deviate from e1, which is not kept, so each call uses at least
  // two uniform draws. For e1 = e2 = 0.5, r2 is 0.5, fac about 1.665 and the result about 0.83.
  return e2 * fac;
}

} // namespace kub::objects
