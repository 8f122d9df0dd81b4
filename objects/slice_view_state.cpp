/*
 * Builds, copies, updates and serializes the state of one slice view, and fills its freehand mask.
 * Axes, centre and scale are the source values; update_slice_view_state turns them into the
 * derived plane values, so code that changes a source value has to call it afterwards, as
 * attaching, setting the view type and loading do. A copy obtains the new images first and only
 * then touches the destination, so a failed allocation leaves it as it was. Loading has two steps:
 * read_serialized_view checks the bytes, then apply_serialized_view writes them into a state.
 */
#include "objects/slice_view_state.h"

#include "base/console.h"
#include "volume/volume_ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

using kub::RawImagePtr;

// Bytes of one channel, using the unit of channel 0. The in-place copy accepts only single-channel
// images, where this is the whole image.
int64_t image_bytes(const KubRawImageData *img) {
  return KUB_GetNumberOfPixels(img) * KUB_GetBytesOfVoxelUnit(img->voxel_unit[0]);
}

// A null on either side counts as different, so a destination without an image gets a duplicate.
// Multi-channel images also count as different and take the duplicate path even at equal size.
bool same_layout(const KubRawImageData *a, const KubRawImageData *b) {
  return a && b && a->matrix_size->x == b->matrix_size->x && a->matrix_size->y == b->matrix_size->y &&
         a->matrix_size->c == 1 && b->matrix_size->c == 1 && a->voxel_unit[0] == b->voxel_unit[0];
}

// Prepares what dst's image must become to equal src: nullptr in *fresh when an in-place copy will do.
bool prepare_image_copy(const KubRawImageData *dst, const KubRawImageData *src, RawImagePtr *fresh) {
  // dst is only read here, so the caller can still give up after a false result, which means that
  // the duplicate could not be made.
  fresh->reset();
  if (!src || same_layout(dst, src))
    return true;
  fresh->reset(KUB_DuplicateRawImageData(src));
  return *fresh != nullptr;
}

// Second half of the copy, without a failure path; prepare_image_copy must have run on the same
// pair. The memcpy branch is reached only when same_layout held, so dst is non-null and its
// channel is as large as that of src.
void commit_image_copy(KubRawImageData *&dst, const KubRawImageData *src, RawImagePtr *fresh) {
  if (!src) {
    KUB_DeleteRawImageData(dst);
    dst = nullptr;
  } else if (*fresh) {
    KUB_DeleteRawImageData(dst);
    dst = fresh->release();
  } else {
    for (int32_t c = 0; c < src->matrix_size->c; ++c)
      std::memcpy(dst->data[c], src->data[c], static_cast<size_t>(image_bytes(src)));
  }
}

KubVector3D cross(const KubVector3D &a, const KubVector3D &b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Advances the caller's pointer by the 12 bytes written, so successive calls lay the vectors end
// to end.
void put_vec(uint8_t *&p, const KubVector3D &v) {
  kub::put_le_f32(p, v.x);
  kub::put_le_f32(p + 4, v.y);
  kub::put_le_f32(p + 8, v.z);
  p += 12;
}

KubVector3D get_vec(kub::ByteReader &in) {
  KubVector3D v;
  v.x = in.f32();
  v.y = in.f32();
  v.z = in.f32();
  return v;
}

// One pixel of the outline, clipped to the image.
inline void plot(uint8_t *m, int32_t x, int32_t y) {
  // Outline points are int16 and may lie outside the view; this test keeps the index inside the
  // mask.
  if (x >= 0 && x < kub_view_pixels && y >= 0 && y < kub_view_pixels)
    m[y * kub_view_pixels + x] = KUB_MASK_INSIDE;
}

// Bresenham line between two outline points, both ends drawn.
void draw_line(uint8_t *m, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  // dy is kept negative so that the single value err decides the steps on both axes. From (0,0) to
  // (3,1), dx = 3, dy = -1 and err starts at 2; the pixels drawn are (0,0), (1,0), (2,1) and
  // (3,1).
  const int32_t dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
  const int32_t dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
  int32_t err = dx + dy;
  for (;;) {
    plot(m, x0, y0);
    if (x0 == x1 && y0 == y1)
      return;
    const int32_t e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
}

} // namespace

SliceViewState *new_slice_view_state() {
  std::unique_ptr<SliceViewState> g(new (std::nothrow) SliceViewState{});
  if (!g)
    return nullptr;
  // Local owners free the images already made if another allocation fails. Deleting g would not
  // free them, so they are handed over only once the three exist.
  RawImagePtr plane0(KUB_NewSingleChannelRawImageData(kub_view_pixels, kub_view_pixels, KUB_VOXEL_UNIT_SINT16, 0));
  RawImagePtr plane1(KUB_NewSingleChannelRawImageData(kub_view_pixels, kub_view_pixels, KUB_VOXEL_UNIT_UINT8, 0));
  RawImagePtr mask(KUB_NewSingleChannelRawImageData(kub_view_pixels, kub_view_pixels, KUB_VOXEL_UNIT_UINT8, 0));
  if (!plane0 || !plane1 || !mask)
    return nullptr;
  g->display_planes[0] = plane0.release();
  g->display_planes[1] = plane1.release();
  g->roi_mask = mask.release();
  g->channel = 0;
  g->scale = 1.0f;
  g->center = {0.0f, 0.0f, 0.0f};
  g->sphere_center = {0.0f, 0.0f, 0.0f};
  // The cross product of this pair is (0, 0, -1). The viewing sphere has radius 0 until
  // sphere_center.x is set, since the ratio multiplies that coordinate.
  g->sphere_axis_u = {-1.0f, 0.0f, 0.0f};
  g->sphere_axis_v = {0.0f, 1.0f, 0.0f};
  g->sphere_radius_ratio = 0.4f;
  g->draw_mode = KUB_DRAW_SPHERE;
  g->radius = 3.0f;
  g->num_points = 0;
  // Runs last because the plane values are derived from the scale and centre set above.
  set_slice_view_type(g.get(), KUB_VIEW_AXIAL);
  return g.release();
}

void delete_slice_view_state(SliceViewState *g) {
  if (!g)
    return;
  KUB_DeleteRawImageData(g->display_planes[0]);
  KUB_DeleteRawImageData(g->display_planes[1]);
  KUB_DeleteRawImageData(g->roi_mask);
  delete g;
}

int32_t copy_slice_view_state(SliceViewState *dst, const SliceViewState *src) {
  if (!dst || !src)
    return -1;
  if (dst == src)
    return 0;
  RawImagePtr fresh[3];
  const KubRawImageData *from[3] = {src->display_planes[0], src->display_planes[1], src->roi_mask};
  KubRawImageData **to[3] = {&dst->display_planes[0], &dst->display_planes[1], &dst->roi_mask};
  for (int i = 0; i < 3; ++i)
    if (!prepare_image_copy(*to[i], from[i], &fresh[i]))
      return -1;
  for (int i = 0; i < 3; ++i)
    commit_image_copy(*to[i], from[i], &fresh[i]);
  KubRawImageData *images[3] = {dst->display_planes[0], dst->display_planes[1], dst->roi_mask};
  // Everything after the images is plain data.
  const size_t off = offsetof(SliceViewState, matrix_size);
  // The image pointers lie in front of matrix_size, so the byte copy does not reach them. The
  // derived values come along with it, which is why no update call follows.
  std::memcpy(reinterpret_cast<uint8_t *>(dst) + off,
              reinterpret_cast<const uint8_t *>(src) + off,
              sizeof(SliceViewState) - off);
  dst->display_planes[0] = images[0];
  dst->display_planes[1] = images[1];
  dst->roi_mask = images[2];
  return 0;
}

SliceViewState *duplicate_slice_view_state(const SliceViewState *src) {
  if (!src)
    return nullptr;
  // This deleter releases the images as well, so nothing is left behind when the copy fails.
  std::unique_ptr<SliceViewState, kub::objects::SliceViewStateDeleter> g(new_slice_view_state());
  if (!g || copy_slice_view_state(g.get(), src) != 0)
    return nullptr;
  return g.release();
}

void set_slice_view_type(SliceViewState *g, int32_t view_type) {
  if (!g)
    return;
  // Any value is stored. One without a case below leaves the axes alone, yet the derived values
  // are still recomputed.
  g->view_type = view_type;
  switch (view_type) {
  case KUB_VIEW_AXIAL:
    g->axis_u = {1.0f, 0.0f, 0.0f};
    g->axis_v = {0.0f, 1.0f, 0.0f};
    break;
  case KUB_VIEW_SAGITTAL:
    g->axis_u = {0.0f, 1.0f, 0.0f};
    g->axis_v = {0.0f, 0.0f, 1.0f};
    break;
  case KUB_VIEW_CORONAL:
    g->axis_u = {1.0f, 0.0f, 0.0f};
    g->axis_v = {0.0f, 0.0f, 1.0f};
    break;
  default:
    break;
  }
  update_slice_view_state(g);
}

void update_slice_view_state(SliceViewState *g) {
  if (!g)
    return;
  g->normal = cross(g->axis_u, g->axis_v);
  // A zero scale gives zero steps and puts plane_origin at the centre instead of dividing by zero.
  const float s = g->scale != 0.0f ? 1.0f / g->scale : 0.0f;
  g->scaled_u = {g->axis_u.x * s, g->axis_u.y * s, g->axis_u.z * s};
  g->scaled_v = {g->axis_v.x * s, g->axis_v.y * s, g->axis_v.z * s};
  // Half the view, in voxels. With scale 2, h is 64, so an axial view centred on (128, 128, 60)
  // starts at (64, 64, 60).
  const float h = 128.0f * s;
  g->plane_origin = {g->center.x - (g->axis_u.x + g->axis_v.x) * h,
                     g->center.y - (g->axis_u.y + g->axis_v.y) * h,
                     g->center.z - (g->axis_u.z + g->axis_v.z) * h};
  g->mask_width = kub_view_pixels;
  g->mask_height = kub_view_pixels;
}

void set_grey_window(SliceViewState *g, const KubRawVolumeData *volume) {
  if (!g || !volume || g->channel < 0 || g->channel >= volume->matrix_size->c)
    return;
  // For other channel types only window_low changes; window_high keeps its value.
  if (volume->voxel_type[g->channel] != KUB_VOXEL_TYPE_GREY) {
    g->window_low = 255.0f;
    return;
  }
  const KubIntSize4D &m = *volume->matrix_size;
  // The middle half in x and y, over every slice: 256 x 256 x 60 gives origin (64, 64, 0) and size
  // (128, 128, 60).
  KubIntVector3D origin{m.x / 4, m.y / 4, 0};
  KubIntSize3D size{m.x / 2, m.y / 2, m.z};
  KubIntBox3D box{&origin, &size};
  float lo = 0.0f, hi = 0.0f;
  if (KUB_GetValueRangeOfChannel(volume, g->channel, &box, &lo, &hi) != 0)
    return;
  // Widens the empty range of a constant box: a constant 100 gives the window 50 to 75.75.
  if (lo == hi)
    hi += 1.0f;
  g->window_low = 0.5f * lo;
  g->window_high = 0.75f * hi;
}

void attach_slice_view_state_to_volume(SliceViewState *g, const KubRawVolumeData *volume) {
  if (!g || !volume || volume->matrix_size->x <= 0)
    return;
  g->matrix_size = {volume->matrix_size->x, volume->matrix_size->y, volume->matrix_size->z};
  // The scale follows x alone: 256 columns give 2 view pixels per voxel whatever the y size. The
  // centre is left as it was.
  g->scale = 512.0f / static_cast<float>(volume->matrix_size->x);
  set_grey_window(g, volume);
  update_slice_view_state(g);
}

float get_viewing_sphere_radius(const SliceViewState *g) { return g->sphere_radius_ratio * g->sphere_center.x; }

KubVector3D get_sphere_facing_point(const SliceViewState *g) {
  const float r = get_viewing_sphere_radius(g);
  const KubVector3D n = cross(g->sphere_axis_u, g->sphere_axis_v);
  return {g->sphere_center.x + r * n.x, g->sphere_center.y + r * n.y, g->sphere_center.z + r * n.z};
}

KubVector3D view_pixel_to_volume(const SliceViewState *g, float px, float py) {
  // Works from the source fields, not from scaled_u and scaled_v, so the result does not depend on
  // an earlier update call.
  const float a = px - 128.0f, b = py - 128.0f;
  if (g->view_type != KUB_VIEW_SPHERICAL)
    return {g->center.x + (a * g->axis_u.x + b * g->axis_v.x) / g->scale,
            g->center.y + (a * g->axis_u.y + b * g->axis_v.y) / g->scale,
            g->center.z + (a * g->axis_u.z + b * g->axis_v.z) / g->scale};
  const float r = get_viewing_sphere_radius(g);
  const KubVector3D n = cross(g->sphere_axis_u, g->sphere_axis_v);
  // A point, relative to the sphere centre, on the plane that touches the sphere where it faces
  // the viewer. Scaling it to length r projects it onto the sphere; at pixel (128, 128) it is r n,
  // the facing point itself.
  const KubVector3D d{(a * g->sphere_axis_u.x + b * g->sphere_axis_v.x) / g->scale + r * n.x,
                      (a * g->sphere_axis_u.y + b * g->sphere_axis_v.y) / g->scale + r * n.y,
                      (a * g->sphere_axis_u.z + b * g->sphere_axis_v.z) / g->scale + r * n.z};
  const float len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
  const float k = len > 0.0f ? r / len : 0.0f;
  return {g->sphere_center.x + k * d.x, g->sphere_center.y + k * d.y, g->sphere_center.z + k * d.z};
}

uint8_t *slice_view_roi_mask(SliceViewState *g) {
  return g && g->roi_mask ? static_cast<uint8_t *>(g->roi_mask->data[0]) : nullptr;
}
const uint8_t *slice_view_roi_mask(const SliceViewState *g) {
  return g && g->roi_mask ? static_cast<const uint8_t *>(g->roi_mask->data[0]) : nullptr;
}

void rebuild_freehand_mask(SliceViewState *g) {
  uint8_t *m = slice_view_roi_mask(g);
  if (!m)
    return;
  constexpr int32_t w = kub_view_pixels;
  // Cleared before the point count is looked at, so an empty outline leaves an empty mask.
  std::memset(m, 0, static_cast<size_t>(w) * w);
  const int32_t n = std::clamp(g->num_points, 0, kub_max_outline_points);
  if (n == 0)
    return;
  const KubOutlinePoint *p = g->points;

  // Even-odd scanline fill sampled at the pixel positions, half-open in y so that a vertex on a
  // scanline counts once.
  std::vector<double> xs;
  xs.reserve(static_cast<size_t>(n));
  for (int32_t y = 0; y < w; ++y) {
    xs.clear();
    for (int32_t i = 0; i < n; ++i) {
      const KubOutlinePoint a = p[i];
      const KubOutlinePoint b = p[(i + 1) % n];
      // A horizontal edge would divide by zero below; draw_line adds its pixels later.
      if (a.y == b.y)
        continue;
      // A square with corners (10, 10) and (20, 20) is filled on rows 10 to 19; row 20 comes from
      // the line drawing.
      const int32_t ylo = std::min(a.y, b.y), yhi = std::max(a.y, b.y);
      if (y < ylo || y >= yhi)
        continue;
      xs.push_back(a.x + static_cast<double>(y - a.y) * (b.x - a.x) / static_cast<double>(b.y - a.y));
    }
    // Sorted crossings pair up as entry and exit. The pair 10.3 and 20.7 fills columns 11 to 20.
    std::sort(xs.begin(), xs.end());
    for (size_t k = 0; k + 1 < xs.size(); k += 2) {
      const int32_t x0 = std::max(0, static_cast<int32_t>(std::ceil(xs[k])));
      const int32_t x1 = std::min(w - 1, static_cast<int32_t>(std::floor(xs[k + 1])));
      for (int32_t x = x0; x <= x1; ++x)
        m[y * w + x] = KUB_MASK_INSIDE;
    }
  }
  // Adds the boundary pixels that the fill can miss. A single point is joined to itself and plots
  // one pixel.
  for (int32_t i = 0; i < n; ++i) {
    const KubOutlinePoint a = p[i];
    const KubOutlinePoint b = p[(i + 1) % n];
    draw_line(m, a.x, a.y, b.x, b.y);
  }

  // Rim just outside the region; a pixel marked here never counts as region for its neighbours.
  for (int32_t y = 1; y < w - 1; ++y)
    for (int32_t x = 1; x < w - 1; ++x) {
      uint8_t *q = m + y * w + x;
      if (*q != 0)
        continue;
      if (q[-w - 1] == KUB_MASK_INSIDE || q[-w] == KUB_MASK_INSIDE || q[-w + 1] == KUB_MASK_INSIDE ||
          q[-1] == KUB_MASK_INSIDE || q[1] == KUB_MASK_INSIDE || q[w - 1] == KUB_MASK_INSIDE ||
          q[w] == KUB_MASK_INSIDE || q[w + 1] == KUB_MASK_INSIDE)
        *q = KUB_MASK_RIM;
    }
  // Region pixels on the image border become rim.
  for (int32_t i = 0; i < w; ++i) {
    // Has to follow the neighbour pass, which must still see border pixels as 255 to mark the rim
    // beside them. Afterwards no border pixel is 255.
    uint8_t *edge[4] = {m + i, m + (w - 1) * w + i, m + i * w, m + i * w + w - 1};
    for (uint8_t *q : edge)
      if (*q == KUB_MASK_INSIDE)
        *q = KUB_MASK_RIM;
  }
}

size_t get_serialized_size_of_slice_view_state(const SliceViewState *g) {
  // Clamped as in serialize_slice_view_state, so the size announced equals the bytes written: 3
  // points give 124.
  const int32_t n = g ? std::clamp(g->num_points, 0, kub_max_outline_points) : 0;
  return kub_slice_view_state_fixed_bytes + 4u * static_cast<size_t>(n);
}

size_t serialize_slice_view_state(const SliceViewState *g, uint8_t *buffer) {
  const int32_t n = std::clamp(g->num_points, 0, kub_max_outline_points);
  uint8_t *p = buffer;
  kub::put_le_i32(p, g->channel);
  kub::put_le_f32(p + 4, g->window_low);
  kub::put_le_f32(p + 8, g->window_high);
  kub::put_le_i32(p + 12, g->view_type);
  kub::put_le_f32(p + 16, g->scale);
  p += 20;
  put_vec(p, g->center);
  put_vec(p, g->axis_u);
  put_vec(p, g->axis_v);
  put_vec(p, g->sphere_center);
  put_vec(p, g->sphere_axis_u);
  put_vec(p, g->sphere_axis_v);
  kub::put_le_f32(p, g->sphere_radius_ratio);
  kub::put_le_i32(p + 4, g->draw_mode);
  kub::put_le_f32(p + 8, g->radius);
  kub::put_le_i32(p + 12, n);
  // The casts keep the bits of negative coordinates, and reading them back as int16 restores the
  // values.
  kub::put_le16(p + 16, static_cast<uint16_t>(g->press_x));
  kub::put_le16(p + 18, static_cast<uint16_t>(g->press_y));
  p += 20;
  for (int32_t i = 0; i < n; ++i, p += 4) {
    kub::put_le16(p, static_cast<uint16_t>(g->points[i].x));
    kub::put_le16(p + 2, static_cast<uint16_t>(g->points[i].y));
  }
  return static_cast<size_t>(p - buffer);
}

namespace kub::objects {

bool read_serialized_view(ByteReader &in, SerializedView *v) {
  v->channel = in.i32();
  v->window_low = in.f32();
  v->window_high = in.f32();
  v->view_type = in.i32();
  v->scale = in.f32();
  v->center = get_vec(in);
  v->axis_u = get_vec(in);
  v->axis_v = get_vec(in);
  v->sphere_center = get_vec(in);
  v->sphere_axis_u = get_vec(in);
  v->sphere_axis_v = get_vec(in);
  v->sphere_radius_ratio = in.f32();
  v->draw_mode = in.i32();
  v->radius = in.f32();
  v->num_points = in.i32();
  v->press_x = in.i16();
  v->press_y = in.i16();
  // One test covers the reads above. On failure *v may already be partly filled and must not be
  // applied.
  if (in.failed()) {
    kub::report(kub::Level::error, "Err: slice view geometry truncated\n");
    return false;
  }
  // Has to precede the multiplication, where a negative count would become a huge size_t.
  if (v->num_points < 0 || v->num_points > kub_max_outline_points) {
    kub::report(kub::Level::error, "Err: %d outline points (at most %d)\n", v->num_points, kub_max_outline_points);
    return false;
  }
  // Only a pointer is kept, so the buffer behind the reader has to outlive the SerializedView.
  v->point_bytes = in.take(4u * static_cast<size_t>(v->num_points));
  if (!v->point_bytes) {
    kub::report(kub::Level::error, "Err: outline of %d points truncated\n", v->num_points);
    return false;
  }
  return true;
}

void apply_serialized_view(const SerializedView &v, SliceViewState *g) {
  g->channel = v.channel;
  g->window_low = v.window_low;
  g->window_high = v.window_high;
  g->view_type = v.view_type;
  g->scale = v.scale;
  g->center = v.center;
  g->axis_u = v.axis_u;
  g->axis_v = v.axis_v;
  g->sphere_center = v.sphere_center;
  g->sphere_axis_u = v.sphere_axis_u;
  g->sphere_axis_v = v.sphere_axis_v;
  g->sphere_radius_ratio = v.sphere_radius_ratio;
  g->draw_mode = v.draw_mode;
  g->radius = v.radius;
  g->num_points = v.num_points;
  g->press_x = v.press_x;
  g->press_y = v.press_y;
  // Relies on read_serialized_view having limited num_points to the capacity of points.
  for (int32_t i = 0; i < v.num_points; ++i) {
    g->points[i].x = static_cast<int16_t>(get_le16(v.point_bytes + 4 * i));
    g->points[i].y = static_cast<int16_t>(get_le16(v.point_bytes + 4 * i + 2));
  }
  // Brings the derived values in line with the loaded ones. The mask is not refilled here; that
  // takes a call of rebuild_freehand_mask.
  update_slice_view_state(g);
}

} // namespace kub::objects
