// The window's hand-over from the server, the state line, rendering and its pictures.

#include "renderer/window/window_impl.h"

namespace kub::renderer {

// ---- hand-over ----

void Window::Impl::process_pending() {
  const Handover::Changes c = handover.take();
  bool changed = c.any();
  // The voxel size goes first, because the volume, the groups and the camera's view all depend on
  // vs.
  if (c.voxel) {
    const float mm = server.voxel_size();
    // A size of zero or less counts as 1, since vs is a divisor elsewhere.
    const double nv = mm > 0.0f ? mm : 1.0;
    if (nv != vs) {
      vs = nv;
      load_volume(false);
      // load_group() erases and inserts entries of groups, so the ids are copied before the loop
      // that calls it.
      std::vector<int32_t> ids;
      for (auto& g : groups)
        ids.push_back(g.first);
      for (int32_t id : ids)
        load_group(id);
      set_view(ViewPreset::oblique);
    }
  }
  if (c.volume)
    load_volume(false);
  for (int32_t id : c.groups)
    load_group(id);
  if (c.cursor || c.box) {
    cur = server.cursor();
    server.box(box_o, box_s);
    update_geometry();
  }
  if (changed)
    render();
  // Called on each pass, even without changes, as a timed screenshot falls due by the clock alone.
  take_due_screenshot(!c.groups.empty());
}

void Window::Impl::take_due_screenshot(bool group_arrived) {
  if (opt.screenshot_path.empty() || shot_done || !shot_armed)
    return;
  // A delay of zero or more counts from the opening; a negative one waits for a group change
  // instead.
  const bool due = opt.screenshot_delay_ms >= 0
                       ? Clock::now() - opened >= std::chrono::milliseconds(opt.screenshot_delay_ms)
                       : group_arrived;
  if (!due)
    return;
  // Set before writing, so that a failed picture is not tried again on each pass.
  shot_done = true;
  render();
  if (!write_png(opt.screenshot_path)) {
    shot_failed = true;
    std::fprintf(stderr, "zentraview: cannot write the screenshot %s\n", opt.screenshot_path.c_str());
  } else {
    std::fprintf(stderr, "zentraview: screenshot %s\n", opt.screenshot_path.c_str());
  }
  if (opt.close_after_screenshot)
    terminate();
}

void Window::Impl::update_hud() {
  static const char* const axis_name[3] = {"sagittal", "coronal", "axial"};
  char text[256];
  if (image.colour)
    std::snprintf(text,
                  sizeof text,
                  "channel %d/%d (colour)   arrows: %s slice%s",
                  channel,
                  channels,
                  axis_name[chosen],
                  volume_on ? "   volume rendering" : "");
  else
    std::snprintf(text,
                  sizeof text,
                  "channel %d/%d   window %.6g level %.6g   arrows: %s slice%s",
                  channel,
                  channels,
                  win,
                  lev,
                  axis_name[chosen],
                  volume_on ? "   volume rendering" : "");
  // Comes last because it replaces either text above.
  if (!has_volume())
    std::snprintf(text, sizeof text, "no volume");
  if (hud_text != text) {
    hud_text = text;
    hud->SetInput(text);
  }
}

void Window::Impl::render() {
  update_hud();
  // Fits the near and far planes to what is visible now; otherwise geometry that changed since the
  // last frame could be cut off.
  ren->ResetCameraClippingRange();
  rw->Render();
}

// ---- pictures ----

bool Window::Impl::write_png(const std::string& path) {
  vtkNew<vtkWindowToImageFilter> grab;
  grab->SetInput(rw);
  grab->SetInputBufferTypeToRGB();
  grab->ReadFrontBufferOff();
  grab->Update();
  namespace fs = std::filesystem;
  const fs::path target(path);
  fs::path tmp = target;
  // The picture is written beside its target (a.png becomes a.png.tmp1234 for process 1234) and
  // then renamed, so that a reader never meets half a picture and a failed write leaves an older
  // one in place.
  tmp += ".tmp" + std::to_string(getpid());
  vtkNew<vtkPNGWriter> w;
  w->SetFileName(tmp.string().c_str());
  w->SetInputConnection(grab->GetOutputPort());
  w->Write();
  std::error_code ec;
  if (w->GetErrorCode() != 0 || !fs::exists(tmp, ec) || fs::file_size(tmp, ec) == 0) {
    fs::remove(tmp, ec);
    return false;
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  ++shots;
  return true;
}

} // namespace kub::renderer
