/*
 * Edits a region held as a byte mask and keeps its outline in step with it. The editing functions
 * change the mask through a few whole-image passes and then trace the outline again from the
 * inside pixels. The passes that look at neighbours skip the outermost rows and columns, and
 * inside pixels on the border are turned into rim before tracing, because neighbour reads are not
 * bounds-checked. The sphere function at the end is independent of the mask and rebuilds the view
 * axes from a direction.
 */
#include "ui/freehand_region.h"

#include "ui/slice_render.h"

#include <cmath>
#include <cstring>

namespace {

constexpr int32_t k_n = kub_view_pixels;
// Neighbour directions, clockwise on screen with y growing downwards: 0 is right, 2 down, 4 left,
// 6 up. The trace does arithmetic on these indices, so the order matters.
constexpr int32_t k_dx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
constexpr int32_t k_dy[8] = {0, 1, 1, 1, 0, -1, -1, -1};

// Reads all eight neighbours unchecked, so (x, y) must not lie on the image border.
bool has_neighbour(const uint8_t* m, int32_t x, int32_t y, uint8_t value) {
  for (int d = 0; d < 8; ++d)
    if (m[(y + k_dy[d]) * k_n + x + k_dx[d]] == value)
      return true;
  return false;
}

// In rows and columns 1..254, every `from` pixel with a `near` neighbour becomes `to` (to is neither).
void mark_inner(uint8_t* m, uint8_t from, uint8_t near, uint8_t to) {
  // Working in place is sound because a changed pixel holds neither `from` nor `near`: it cannot
  // trigger its neighbours, and the mark stays one pixel deep.
  for (int32_t y = 1; y < k_n - 1; ++y)
    for (int32_t x = 1; x < k_n - 1; ++x)
      if (m[y * k_n + x] == from && has_neighbour(m, x, y, near))
        m[y * k_n + x] = to;
}

void replace_all(uint8_t* m, uint8_t from, uint8_t to) {
  for (int32_t i = 0; i < k_n * k_n; ++i)
    if (m[i] == from)
      m[i] = to;
}

void border_to(uint8_t* m, uint8_t from, uint8_t to) {
  for (int32_t i = 0; i < k_n; ++i) {
    uint8_t* edge[4] = {m + i, m + (k_n - 1) * k_n + i, m + i * k_n, m + i * k_n + k_n - 1};
    for (uint8_t* q : edge)
      if (*q == from)
        *q = to;
  }
}

void border_all(uint8_t* m, uint8_t to) {
  for (int32_t i = 0; i < k_n; ++i) {
    m[i] = to;
    m[(k_n - 1) * k_n + i] = to;
    m[i * k_n] = to;
    m[i * k_n + k_n - 1] = to;
  }
}

// Gives the bytes of plane 1 only if it is 256 x 256 with one byte per pixel, the layout the index
// arithmetic here assumes; otherwise nullptr.
uint8_t* plane1_bytes(SliceViewState* g) {
  KubRawImageData* p = g ? g->display_planes[1] : nullptr;
  if (!p || p->matrix_size->x != k_n || p->matrix_size->y != k_n || KUB_GetBytesOfVoxelUnit(p->voxel_unit[0]) != 1)
    return nullptr;
  return static_cast<uint8_t*>(p->data[0]);
}

KubVector3D cross(const KubVector3D& a, const KubVector3D& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

} // namespace

// Walks from boundary pixel to boundary pixel until it is back at the start or the array is full.
// Thin parts are walked out and back, so points can repeat: a row of three pixels A B C gives A,
// B, C, B.
int32_t trace_region_boundary(const uint8_t* m, int32_t sx, int32_t sy, KubOutlinePoint* points, int32_t capacity) {
  if (!m || !points || capacity < 1)
    return 0;
  points[0] = {static_cast<int16_t>(sx), static_cast<int16_t>(sy)};
  int32_t n = 1;
  if (!has_neighbour(m, sx, sy, KUB_MASK_INSIDE))
    return n;
  int32_t x = sx, y = sy, d = 0;
  while (n < capacity) {
    // This search ends because an inside neighbour exists: the start was tested above, and a later
    // pixel has at least the one it was reached from.
    while (m[(y + k_dy[d]) * k_n + x + k_dx[d]] != KUB_MASK_INSIDE)
      d = (d + 1) % 8;
    x += k_dx[d];
    y += k_dy[d];
    if (x == sx && y == sy)
      break;
    points[n++] = {static_cast<int16_t>(x), static_cast<int16_t>(y)};
    // The previous pixel lies in direction d + 4, so the search resumes one step clockwise of it.
    // After a step right (0) it begins at 5, up-left, and comes to the previous pixel (4) last.
    d = (d + 5) % 8;
  }
  return n;
}

void trace_freehand_outline(SliceViewState* g) {
  const uint8_t* m = slice_view_roi_mask(g);
  if (!m)
    return;
  // The first hit in row order has no inside pixel above it or to its left, so the trace can begin
  // its search to the right.
  for (int32_t y = 1; y < k_n - 1; ++y)
    for (int32_t x = 1; x < k_n - 1; ++x)
      if (m[y * k_n + x] == KUB_MASK_INSIDE) {
        g->num_points = trace_region_boundary(m, x, y, g->points, kub_max_outline_points);
        return;
      }
  g->num_points = 0;
}

void dilate_freehand_region(SliceViewState* g) {
  uint8_t* m = slice_view_roi_mask(g);
  if (!m)
    return;
  for (int32_t i = 0; i < k_n * k_n; ++i)
    if (m[i])
      m[i] = KUB_MASK_INSIDE;
  // Grows the region by one layer, using rim as a temporary mark; then the outermost layer of the
  // grown region becomes the new rim. A single inside pixel with its ring of rim (3 x 3) grows to
  // 5 x 5, of which the inner 3 x 3 is inside.
  mark_inner(m, 0, KUB_MASK_INSIDE, KUB_MASK_RIM);
  replace_all(m, KUB_MASK_RIM, KUB_MASK_INSIDE);
  mark_inner(m, KUB_MASK_INSIDE, 0, KUB_MASK_RIM);
  border_to(m, KUB_MASK_INSIDE, KUB_MASK_RIM);
  trace_freehand_outline(g);
}

void erode_freehand_region(SliceViewState* g) {
  uint8_t* m = slice_view_roi_mask(g);
  if (!m)
    return;
  // Dropping the old rim first exposes the inside pixels next to it, which then become the new
  // rim. A lone inside pixel turns into rim, leaving an empty outline.
  replace_all(m, KUB_MASK_RIM, 0);
  mark_inner(m, KUB_MASK_INSIDE, 0, KUB_MASK_RIM);
  border_to(m, KUB_MASK_INSIDE, KUB_MASK_RIM);
  trace_freehand_outline(g);
}

void clear_freehand_region(SliceViewState* g) {
  uint8_t* m = slice_view_roi_mask(g);
  if (!m)
    return;
  std::memset(m, 0, static_cast<size_t>(k_n) * k_n);
  trace_freehand_outline(g);
}

void finish_freehand_outline(SliceViewState* g) {
  uint8_t* m = slice_view_roi_mask(g);
  if (!m)
    return;
  rebuild_freehand_mask(g);
  border_to(m, KUB_MASK_INSIDE, KUB_MASK_RIM);
  trace_freehand_outline(g);
  // The traced outline can differ from the drawn one, so the mask is filled again to match it.
  rebuild_freehand_mask(g);
}

bool pick_binary_region(SliceViewState* g, int32_t x, int32_t y) {
  uint8_t* p = plane1_bytes(g);
  if (!p || x < 0 || y < 0 || x >= k_n || y >= k_n || p[y * k_n + x] != 255)
    return false;
  border_all(p, 128);
  if (!is_binary_display(g))
    return true;
  // Moves to the right end of the white run, so that the trace starts on a boundary pixel. The 128
  // border stops the run before the image edge.
  while (x + 1 < k_n && p[y * k_n + x + 1] == 255)
    ++x;
  g->num_points = trace_region_boundary(p, x, y, g->points, kub_max_outline_points);
  return true;
}

void set_sphere_facing_point(SliceViewState* g, const KubVector3D& p) {
  if (!g)
    return;
  const KubVector3D& c = g->sphere_center;
  const KubVector3D d{p.x - c.x, p.y - c.y, p.z - c.z};
  const float len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
  // Written as a negation so that a NaN length is rejected too.
  if (!(len > 0.0f) || c.x == 0.0f)
    return; // no direction to face, or no sphere size to scale
  const KubVector3D w{d.x / len, d.y / len, d.z / len};
  // Removes the part of a that lies along w, leaving the part in the image plane.
  const auto orthogonal_part = [&](const KubVector3D& a) {
    const float k = w.x * a.x + w.y * a.y + w.z * a.z;
    return KubVector3D{a.x - k * w.x, a.y - k * w.y, a.z - k * w.z};
  };
  KubVector3D u = orthogonal_part(g->sphere_axis_u);
  float ul = std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z);
  if (!(ul > 1e-6f)) { // the old u points at p: keep the old v's direction in the image instead
    const KubVector3D v = orthogonal_part(g->sphere_axis_v);
    u = cross(v, w);
    ul = std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z);
    if (!(ul > 1e-6f))
      return;
  }
  u = {u.x / ul, u.y / ul, u.z / ul};
  // The sphere size is measured in units of the centre's x: with c.x = 64, a point 32 away gives a
  // ratio of 0.5.
  g->sphere_radius_ratio = len / c.x;
  g->sphere_axis_u = u;
  // With w pointing at the viewer, u, v and w stay a right-handed set of unit vectors.
  g->sphere_axis_v = cross(w, u);
  g->center = p;
  update_slice_view_state(g);
}
