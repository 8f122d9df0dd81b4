// The window's commands: views, cursor and slice steps, keys, picking, and the box and plane widgets.

#include "renderer/window/window_impl.h"

namespace kub::renderer {

// ---- the user's commands ----

void Window::Impl::set_view(ViewPreset p) {
  // The camera looks at the middle of the volume's box. dir runs from there towards the camera and
  // only its direction counts, because ResetCamera() later picks the distance at which the box
  // fits.
  double b[6];
  bounds(b);
  const double c[3] = {0.5 * (b[0] + b[1]), 0.5 * (b[2] + b[3]), 0.5 * (b[4] + b[5])};
  double dir[3] = {0.55, -1.0, 0.65}, up[3] = {0, 0, 1};
  switch (p) {
  case ViewPreset::axial:
    dir[0] = 0;
    dir[1] = 0;
    dir[2] = 1;
    // The default up vector, z, would lie along this view's line of sight and leave the roll
    // undefined, so y points up here.
    up[0] = 0;
    up[1] = 1;
    up[2] = 0;
    break;
  case ViewPreset::coronal:
    dir[0] = 0;
    dir[1] = -1;
    dir[2] = 0;
    break;
  case ViewPreset::sagittal:
    dir[0] = 1;
    dir[1] = 0;
    dir[2] = 0;
    break;
  case ViewPreset::oblique:
    break;
  }
  normalize(dir);
  vtkCamera* cam = ren->GetActiveCamera();
  cam->SetFocalPoint(c);
  cam->SetPosition(c[0] + dir[0], c[1] + dir[1], c[2] + dir[2]);
  cam->SetViewUp(up);
  ren->ResetCamera(b);
}

void Window::Impl::move_cursor(const KubVector3D& c) {
  cur = c;
  server.set_cursor(cur);
  // Only the scene is updated here; pick() and key() render once afterwards.
  update_geometry();
}

void Window::Impl::step_slice(int d) {
  if (!has_volume())
    return;
  const int k = chosen;
  const double c = get(cur, k);
  // The fraction is kept so that a step moves by whole voxels: from 12.4 a step of 1 gives index
  // 13 plus 0.4, so 13.4. On the last of 20 slices, 19.4 stays 19.4.
  const double frac = c - std::floor(c);
  const int32_t i = std::clamp(slice_index(k) + d, 0, dims[k] - 1);
  KubVector3D n = cur;
  put(n, k, i + frac);
  move_cursor(n);
}

void Window::Impl::set_channel(int32_t ch) {
  if (channels <= 0)
    return;
  // Wraps both ways, although % keeps the sign of a negative number: with 4 channels, -1 gives (-1
  // + 4) % 4 = 3, and 4 gives 0. The result is stored first because load_volume() reads channel.
  channel = ((ch % channels) + channels) % channels;
  load_volume(false);
}

void Window::Impl::set_slices(bool on) {
  slices_on = on;
  update_geometry();
}

void Window::Impl::set_volume(bool on) {
  volume_on = on;
  update_geometry();
}

void Window::Impl::toggle_box_widget() {
  box_widget_on = !box_widget_on;
  // update_geometry() leaves the widget alone while it is off, so the box may have moved since it
  // was last shown.
  if (box_widget_on)
    place_box_widget();
  box_widget->SetEnabled(box_widget_on ? 1 : 0);
}

void Window::Impl::toggle_plane_widget() {
  plane_widget_on = !plane_widget_on;
  if (plane_widget_on)
    place_plane_widget();
  plane_widget->SetEnabled(plane_widget_on ? 1 : 0);
  // The oblique slice shows only while this widget is on, so its visibility has to be worked out
  // again.
  update_geometry();
}

void Window::Impl::key(const std::string& k) {
  if (k == "Up")
    step_slice(1);
  else if (k == "Down")
    step_slice(-1);
  else if (k == "Prior" || k == "Page_Up")
    chosen = chosen == 2 ? 1 : chosen == 1 ? 0 : 2;
  else if (k == "Next" || k == "Page_Down")
    chosen = chosen == 2 ? 0 : chosen == 0 ? 1 : 2;
  else if (k == "bracketleft")
    set_channel(channel - 1);
  else if (k == "bracketright")
    set_channel(channel + 1);
  else if (k == "w" || k == "W") {
    // The two factors undo each other: 100 becomes 80 and then 100 again.
    win = k == "w" ? win * 0.8 : win * 1.25;
    apply_window_level();
  } else if (k == "l" || k == "L") {
    // The step is a tenth of the window, so that it suits any value range: with a window of 200
    // the level moves by 20.
    lev += (k == "l" ? -0.1 : 0.1) * win;
    apply_window_level();
  } else if (k == "a") {
    auto_window_level(true);
    apply_window_level();
  } else if (k == "v")
    set_volume(!volume_on);
  else if (k == "s")
    set_slices(!slices_on);
  else if (k == "b")
    toggle_box_widget();
  else if (k == "o")
    toggle_plane_widget();
  else if (k == "1")
    set_view(ViewPreset::axial);
  else if (k == "2")
    set_view(ViewPreset::coronal);
  else if (k == "3")
    set_view(ViewPreset::sagittal);
  else if (k == "0")
    set_view(ViewPreset::oblique);
  else if (k == "r") {
    double b[6];
    bounds(b);
    ren->ResetCamera(b);
  } else if (k == "k") {
    // With a path from the options each press replaces the same picture. Without one the names
    // count up from zentraview-0.png, and a failed write also uses up its number.
    std::string path = opt.screenshot_path;
    if (path.empty()) {
      char name[64];
      std::snprintf(name, sizeof name, "zentraview-%d.png", next_shot_name++);
      path = name;
    }
    if (write_png(path))
      std::fprintf(stderr, "zentraview: screenshot %s\n", path.c_str());
    else
      std::fprintf(stderr, "zentraview: cannot write the screenshot %s\n", path.c_str());
  } else
    return;
  // Unknown keys have returned by now; this one render shows the result of whichever command ran.
  render();
}

void Window::Impl::pick(int x, int y) {
  if (!has_volume())
    return;
  const int hit = picker->Pick(x, y, 0.0, ren);
  if (!hit)
    return;
  vtkProp3D* prop = picker->GetProp3D();
  double p[3];
  picker->GetPickPosition(p);
  KubVector3D c = cur;
  for (int k = 0; k < 3; ++k) {
    if (prop == slice[k].GetPointer())
      continue; // the picked slice keeps its own coordinate
    // Dividing by vs turns the picked position into voxels. The upper limit stays just below the
    // size: with 64 voxels it is 63.999, whose floor is still the last index, 63.
    put(c, k, std::clamp(p[k] / vs, 0.0, dims[k] - 1e-3));
  }
  move_cursor(c);
  render();
}

// ---- widgets ----

void Window::Impl::box_from_widget(bool end) {
  vtkNew<vtkPolyData> pd;
  box_rep->GetPolyData(pd);
  double b[6];
  pd->GetBounds(b);
  int32_t o[3], s[3];
  for (int k = 0; k < 3; ++k) {
    // Faces snap to the nearest voxel borders with at least one voxel between them. With 10 voxels
    // of size 1, faces at 9.8 and 12.3 round to 10 and 12; lo is clamped to 9 and hi to 10, so the
    // size is 1.
    const int32_t lo = std::clamp(static_cast<int32_t>(std::lround(b[2 * k] / vs)), 0, std::max(dims[k] - 1, 0));
    const int32_t hi =
        std::clamp(static_cast<int32_t>(std::lround(b[2 * k + 1] / vs)), lo + 1, std::max(dims[k], lo + 1));
    o[k] = lo;
    s[k] = hi - lo;
  }
  // A drag sends many events that round to the same voxels; only a real change goes to the server.
  if (!std::equal(o, o + 3, box_o) || !std::equal(s, s + 3, box_s)) {
    std::copy(o, o + 3, box_o);
    std::copy(s, s + 3, box_s);
    server.set_box(box_o, box_s);
  }
  if (end)
    place_box_widget(); // snap to whole voxels
  update_geometry();
}

void Window::Impl::plane_from_widget(bool end) {
  double o[3], p1[3], p2[3];
  plane_widget->GetOrigin(o);
  plane_widget->GetPoint1(p1);
  plane_widget->GetPoint2(p2);
  double u[3], v[3];
  for (int k = 0; k < 3; ++k) {
    // Only the directions of the two edges are kept. Shifting or resizing the widget does not
    // shift the plane, which update_geometry() puts through the cursor.
    u[k] = p1[k] - o[k];
    v[k] = p2[k] - o[k];
  }
  normalize(u);
  normalize(v);
  std::copy(u, u + 3, ob_u);
  std::copy(v, v + 3, ob_v);
  const float fu[3] = {static_cast<float>(u[0]), static_cast<float>(u[1]), static_cast<float>(u[2])};
  const float fv[3] = {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
  server.set_oblique_plane(fu, fv);
  if (end)
    place_plane_widget(); // back through the cursor
  update_geometry();
}

void Window::Impl::widget_thunk(vtkObject* caller, unsigned long event, void* client, void*) {
  auto* self = static_cast<Impl*>(client);
  const bool is_box = caller == self->box_widget.GetPointer();
  if (event == vtkCommand::StartInteractionEvent) {
    self->set_moving(true);
    (is_box ? self->box_widget_busy : self->plane_widget_busy) = true;
    return;
  }
  // Busy is cleared before the last update, so that update_geometry() may place the widget again.
  // Moving is cleared after it, so that the render in set_moving() draws the final shape in full
  // detail.
  const bool end = event == vtkCommand::EndInteractionEvent;
  if (end)
    (is_box ? self->box_widget_busy : self->plane_widget_busy) = false;
  if (is_box)
    self->box_from_widget(end);
  else
    self->plane_from_widget(end);
  if (end)
    self->set_moving(false);
}

} // namespace kub::renderer
