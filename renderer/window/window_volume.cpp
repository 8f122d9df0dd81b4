// The window's volume: loading the server's volume, window and level, slice geometry and widget places.

#include "renderer/window/window_impl.h"

namespace kub::renderer {

// ---- volume ----

void Window::Impl::load_volume(bool initial) {
  int32_t new_dims[3] = {0, 0, 0};
  int32_t nch = 0, unit = -1, type = -1;
  int32_t ch = channel;
  ChannelImage img;
  // The callback fills locals only. Without a volume the sizes stay zero, so has_volume() turns
  // false and update_geometry() hides the slices, whose mappers keep their old input.
  server.with_volume([&](const KubRawVolumeData* v) {
    if (!v || !v->matrix_size)
      return;
    new_dims[0] = v->matrix_size->x;
    new_dims[1] = v->matrix_size->y;
    new_dims[2] = v->matrix_size->z;
    nch = v->matrix_size->c;
    if (ch >= nch || ch < 0)
      ch = 0;
    if (nch > 0) {
      unit = v->voxel_unit[ch];
      type = v->voxel_type[ch];
    }
    img = build_channel_image(v, ch, vs);
  });
  // Both comparisons need the old members, so they come before the copies below.
  const bool resized = new_dims[0] != dims[0] || new_dims[1] != dims[1] || new_dims[2] != dims[2];
  const bool retyped = unit != channel_unit || type != channel_type || ch != channel;
  std::copy(new_dims, new_dims + 3, dims);
  channels = nch;
  channel = ch;
  channel_unit = unit;
  channel_type = type;
  image = img;
  if (image.slices) {
    for (auto& s : slice)
      s->SetInputData(image.slices);
    oblique_mapper->SetInputData(image.slices);
    vol_mapper->SetInputData(image.volume);
  }
  // New data of the same size, unit and type keeps the user's window and, further down, the
  // camera, so that successive volumes can be watched without jumps.
  if (initial || resized || retyped)
    auto_window_level();
  apply_window_level();
  cur = server.cursor();
  server.box(box_o, box_s);
  update_geometry();
  if (resized && !initial)
    set_view(ViewPreset::oblique);
}

void Window::Impl::auto_window_level(bool whole_range) {
  if (image.colour || !image.slices)
    return;
  if (whole_range) {
    win = std::max(image.range[1] - image.range[0], 1e-6);
    lev = 0.5 * (image.range[0] + image.range[1]);
    return;
  }
  // The first window: the smallest value black and the 99.5th percentile at 80 % grey, so that a
  // flat head (a signal the same everywhere inside) stays grey and a few hot voxels do not darken
  // the rest.
  const double lo = image.range[0];
  // If the percentile is not above the minimum, the maximum serves instead. With lo = 0 and hi =
  // 80 the window is 100 and the level 50, so 80 lands at 80 % grey. The 1e-6 floor covers an
  // image with one value throughout.
  const double hi = image.high > lo ? image.high : image.range[1];
  win = std::max((hi - lo) / 0.8, 1e-6);
  lev = lo + 0.5 * win;
}

void Window::Impl::apply_window_level() {
  if (image.colour) {
    // Maps 0 to 255 onto the full range (127.5 plus or minus 127.5); win and lev play no part for
    // colour.
    slice_prop->SetColorWindow(255.0);
    slice_prop->SetColorLevel(127.5);
  } else {
    slice_prop->SetColorWindow(win);
    slice_prop->SetColorLevel(lev);
  }
  // Points of the previous window would otherwise stay in the ramps.
  vol_colour->RemoveAllPoints();
  vol_opacity->RemoveAllPoints();
  if (image.colour) {
    vol_prop->IndependentComponentsOff();
    vol_opacity->AddPoint(0.0, 0.0);
    vol_opacity->AddPoint(255.0, 0.5);
    vol_colour->AddRGBPoint(0.0, 0.0, 0.0, 0.0);
    vol_colour->AddRGBPoint(255.0, 1.0, 1.0, 1.0);
  } else {
    vol_prop->IndependentComponentsOn();
    const double lo = lev - 0.5 * win, hi = lev + 0.5 * win;
    vol_colour->AddRGBPoint(lo, 0.0, 0.0, 0.0);
    vol_colour->AddRGBPoint(hi, 1.0, 1.0, 1.0);
    vol_opacity->AddPoint(lo, 0.0);
    vol_opacity->AddPoint(hi, 0.3);
  }
  // The opacities above apply per two voxel lengths along a ray, so the volume looks equally dense
  // whatever the voxel size.
  vol_prop->SetScalarOpacityUnitDistance(2.0 * vs);
}

void Window::Impl::bounds(double b[6]) const {
  for (int k = 0; k < 3; ++k) {
    b[2 * k] = 0.0;
    // Counts at least one voxel on each axis, so that the camera and the widgets get a box with
    // some extent even without a volume.
    b[2 * k + 1] = std::max(dims[k], 1) * vs;
  }
}

int32_t Window::Impl::slice_index(int k) const {
  const double c = get(cur, k);
  // A cursor outside the volume gives the nearest slice, and an axis without voxels gives 0.
  return std::clamp(static_cast<int32_t>(std::floor(c)), 0, std::max(dims[k] - 1, 0));
}

void Window::Impl::update_geometry() {
  const bool vol_ok = has_volume();
  for (int k = 0; k < 3; ++k) {
    int ext[6] = {0, dims[0] - 1, 0, dims[1] - 1, 0, dims[2] - 1};
    // An equal first and last index on axis k reduces the whole extent to one slice.
    ext[2 * k] = ext[2 * k + 1] = slice_index(k);
    slice[k]->SetDisplayExtent(ext);
    slice[k]->SetVisibility(vol_ok && slices_on);
  }
  oblique_slice->SetVisibility(vol_ok && plane_widget_on);
  vol->SetVisibility(vol_ok && volume_on);
  double b[6];
  bounds(b);
  const double c[3] = {cur.x * vs, cur.y * vs, cur.z * vs};
  for (int k = 0; k < 3; ++k) {
    double p[3] = {c[0], c[1], c[2]};
    p[k] = b[2 * k];
    cross_pts->SetPoint(2 * k, p);
    p[k] = b[2 * k + 1];
    cross_pts->SetPoint(2 * k + 1, p);
  }
  // SetPoint() does not mark the points as changed, so without this the crosshair could stay at
  // its old place.
  cross_pts->Modified();
  cross_actor->SetVisibility(vol_ok);
  // box_s is a size, so the far face lies at origin plus size: origin 2 and size 3 with voxels of
  // 1.5 span 3 to 7.5.
  box_src->SetBounds(box_o[0] * vs,
                     (box_o[0] + box_s[0]) * vs,
                     box_o[1] * vs,
                     (box_o[1] + box_s[1]) * vs,
                     box_o[2] * vs,
                     (box_o[2] + box_s[2]) * vs);
  box_actor->SetVisibility(vol_ok);
  cube->SetBounds(b);
  oblique_plane->SetOrigin(c[0], c[1], c[2]);
  double n[3];
  cross(ob_u, ob_v, n);
  normalize(n);
  oblique_plane->SetNormal(n);
  oblique_actor->SetVisibility(vol_ok);
  // A widget in the user's hand is left alone, as placing it again would fight the drag.
  if (box_widget_on && !box_widget_busy)
    place_box_widget();
  if (plane_widget_on && !plane_widget_busy)
    place_plane_widget();
}

void Window::Impl::place_box_widget() {
  double bb[6];
  for (int k = 0; k < 3; ++k) {
    bb[2 * k] = box_o[k] * vs;
    bb[2 * k + 1] = (box_o[k] + box_s[k]) * vs;
  }
  box_rep->PlaceWidget(bb);
}

void Window::Impl::place_plane_widget() {
  double b[6];
  bounds(b);
  const double len = std::max({b[1], b[3], b[5]});
  const double c[3] = {cur.x * vs, cur.y * vs, cur.z * vs};
  double o[3], p1[3], p2[3];
  for (int k = 0; k < 3; ++k) {
    // Builds a square centred on the cursor, its side the longest edge of the volume. With len
    // 100, the cursor at (50, 50, 50), ob_u along x and ob_v along y, o is (0, 0, 50), p1 (100, 0,
    // 50) and p2 (0, 100, 50).
    o[k] = c[k] - 0.5 * len * (ob_u[k] + ob_v[k]);
    p1[k] = o[k] + len * ob_u[k];
    p2[k] = o[k] + len * ob_v[k];
  }
  // PlaceWidget() sets corners of its own from the bounds, so the wanted ones must follow it, and
  // UpdatePlacement() then applies them.
  plane_widget->PlaceWidget(b);
  plane_widget->SetOrigin(o);
  plane_widget->SetPoint1(p1);
  plane_widget->SetPoint2(p2);
  plane_widget->UpdatePlacement();
}

} // namespace kub::renderer
