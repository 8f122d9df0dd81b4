/*
 * Turns presses, drags and button clicks on a slice view into new values of its SliceViewState. A
 * drag starts with begin_view_drag, which stores the press pixel in the state and the starting
 * geometry in a SliceViewDragStart; the two drag functions then compute from both. The freehand
 * outline is the exception, since it grows by one point per call. Changes to position,
 * orientation, scale or grey window by ctrl-drag and zoom end in update_slice_view_state, and zoom
 * and channel steps also drop the outline.
 */
#include "ui/view_gestures.h"

#include "ui/freehand_region.h"

#include <algorithm>
#include <cmath>

namespace {

// Operand order sets the sign: x × y gives z, y × x gives -z.
KubVector3D cross(const KubVector3D& a, const KubVector3D& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

KubVector3D normalized(const KubVector3D& a) {
  // A zero vector comes back unchanged, which avoids a division by zero.
  const float l = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
  return l > 0.0f ? KubVector3D{a.x / l, a.y / l, a.z / l} : a;
}

} // namespace

void take_drag_start(const SliceViewState* g, SliceViewDragStart* s) {
  s->center = g->center;
  s->sphere_axis_u = g->sphere_axis_u;
  s->sphere_axis_v = g->sphere_axis_v;
  s->sphere_radius_ratio = g->sphere_radius_ratio;
  s->radius = g->radius;
  s->window_low = g->window_low;
  s->window_high = g->window_high;
}

void begin_view_drag(SliceViewState* g, int32_t x, int32_t y, SliceViewDragStart* start) {
  g->press_x = static_cast<int16_t>(x);
  g->press_y = static_cast<int16_t>(y);
  if (g->draw_mode == KUB_DRAW_FREEHAND) {
    g->points[0] = {g->press_x, g->press_y};
    g->num_points = 1;
  }
  take_drag_start(g, start);
}

bool apply_ctrl_drag(SliceViewState* g, const SliceViewDragStart& s, int32_t button, int32_t x, int32_t y) {
  // Press minus current position, so both are positive when the pointer has moved towards smaller
  // x and y.
  const float dx = static_cast<float>(g->press_x - x); // p.x - x
  const float dy = static_cast<float>(g->press_y - y); // p.y - y
  const bool spherical = g->view_type == KUB_VIEW_SPHERICAL;
  switch (button) {
  case 1:
    if (!spherical) {
      const KubVector3D &u = g->axis_u, &v = g->axis_v;
      // Dividing by scale turns pixels into volume units: at scale 2, a pointer 10 pixels right of
      // the press gives dx = -10 and shifts the center by -5 along u.
      g->center = {s.center.x + (dx * u.x + dy * v.x) / g->scale,
                   s.center.y + (dx * u.y + dy * v.y) / g->scale,
                   s.center.z + (dx * u.z + dy * v.z) / g->scale};
    } else {
      const KubVector3D &su = s.sphere_axis_u, &sv = s.sphere_axis_v;
      const KubVector3D sn = cross(su, sv);
      const float mx = -dx, my = -dy; // x - p.x, y - p.y
      // The drag tilts the viewing direction -sn as if the pointer sat 100 pixels from the pivot:
      // mx = 100, my = 0 gives (su - sn)/√2, a turn of 45 degrees. With no movement w is -sn, and
      // the two cross products below return the starting axes.
      const KubVector3D w = normalized({mx * su.x + my * sv.x - 100.0f * sn.x,
                                        mx * su.y + my * sv.y - 100.0f * sn.y,
                                        mx * su.z + my * sv.z - 100.0f * sn.z});
      const KubVector3D a = cross(w, sv);
      const KubVector3D b = cross(a, w);
      // When my is not 0, w is not perpendicular to sv, so a and b come out shorter than 1 and
      // need scaling.
      g->sphere_axis_u = normalized(a);
      g->sphere_axis_v = normalized(b);
    }
    break;
  case 2:
    if (!spherical) {
      KubVector3D n = cross(g->axis_u, g->axis_v);
      if (g->view_type == KUB_VIEW_SAGITTAL)
        n = {-n.x, -n.y, -n.z};
      // One pixel moves the center by one unit along the normal, whatever the scale.
      g->center = {s.center.x - dy * n.x, s.center.y - dy * n.y, s.center.z - dy * n.z};
    } else {
      // 256 pixels span a ratio of 1.0: from 0.5, a dy of 64 gives 0.75.
      g->sphere_radius_ratio = std::clamp(s.sphere_radius_ratio + dy / 256.0f, 0.1f, 1.0f);
    }
    break;
  case 3: {
    // Vertical movement shifts the middle, horizontal movement changes the width. From 100..200
    // with dx = 10, dy = 20 the middle is 130 and the half width 60, giving 70..190. The floor of
    // 0.5 keeps the window at least 1 wide.
    const float c = (s.window_high + s.window_low) / 2.0f - dy;
    const float half = std::max((s.window_high - s.window_low) / 2.0f + dx, 0.5f);
    g->window_low = c - half;
    g->window_high = c + half;
    break;
  }
  default:
    return false;
  }
  update_slice_view_state(g);
  return true;
}

void apply_plain_drag(SliceViewState* g, const SliceViewDragStart& s, int32_t x, int32_t y) {
  if (g->draw_mode == KUB_DRAW_FREEHAND) {
    // Once the outline is full, further points are dropped and the stored ones stay.
    if (g->num_points >= 0 && g->num_points < kub_max_outline_points)
      g->points[g->num_points++] = {static_cast<int16_t>(x), static_cast<int16_t>(y)};
  } else if (g->draw_mode == KUB_DRAW_SPHERE) {
    g->radius = std::max(s.radius + static_cast<float>(g->press_y - y) / g->scale, 1.0f);
  }
}

void discard_outline(SliceViewState* g) {
  // The count must be 0 before the call below, so that the outline is finished as an empty one.
  g->num_points = 0;
  finish_freehand_outline(g);
}

void zoom_view_in(SliceViewState* g) {
  g->scale += 0.5f;
  update_slice_view_state(g);
  // Outline points are view pixels, so after a scale change they would cover other volume
  // positions.
  discard_outline(g);
}

void zoom_view_out(SliceViewState* g) {
  g->scale = std::max(g->scale - 0.5f, 1.0f);
  update_slice_view_state(g);
  discard_outline(g);
}

void step_view_channel(SliceViewState* g, const KubRawVolumeData* volume, int32_t step) {
  const int32_t ch = g->channel + step;
  if (volume && ch >= 0 && ch < volume->matrix_size->c)
    g->channel = ch;
  // Runs even when the step was refused, so a click at the first or last channel still resets the
  // grey window and drops the outline.
  set_grey_window(g, volume);
  discard_outline(g);
}

void set_threshold_window(SliceViewState* g) {
  // A window of 100..200 becomes 150..151.
  const float m = (g->window_low + g->window_high) / 2.0f;
  g->window_low = m;
  g->window_high = m + 1.0f;
}
