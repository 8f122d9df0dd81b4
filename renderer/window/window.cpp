/*
 * Builds the VTK scene once, then keeps it in step with a server and turns input into commands.
 * Window is a thin shell whose methods forward to one heap-allocated Impl, which owns the VTK
 * objects and the shown state. Server changes arrive through the handover observer and reach the
 * scene when process_pending runs on the window's thread; input travels through the interactor,
 * the style and the widgets to Impl. Creation must build the scene before the observer is set and
 * start the server's thread last, and destruction undoes this starting with the thread.
 */
#include "renderer/window/window.h"

#include "renderer/window/window_impl.h"

namespace kub::renderer {

namespace window_detail {
// Defines ViewStyle::New(), so this line has to appear in exactly one source file of the program.
vtkStandardNewMacro(ViewStyle);

// Mapper set up for the "colours" point array of the scene builder.
vtkSmartPointer<vtkPolyDataMapper> colour_mapper() {
  auto m = vtkSmartPointer<vtkPolyDataMapper>::New();
  m->ScalarVisibilityOn();
  // Point field data mode makes the mapper look its array up by name, whichever scalars are
  // active; SelectColorArray has no effect in the default mode. Direct scalars then use the values
  // as colours, without a lookup table.
  m->SetScalarModeToUsePointFieldData();
  m->SelectColorArray("colours");
  m->SetColorModeToDirectScalars();
  return m;
}
} // namespace window_detail

// ---- set-up ----

void Window::Impl::build() {
  // Sizes below 64 are raised, so a width of 0 opens a window 64 pixels wide.
  rw->SetSize(std::max(opt.width, 64), std::max(opt.height, 64));
  rw->SetWindowName(opt.title.c_str());
  rw->SetOffScreenRendering(opt.offscreen ? 1 : 0);
  rw->SetMultiSamples(0);
  // The overlay sits on layer 1, which is drawn after layer 0 without erasing its picture, so the
  // scene can't hide the crosshair and the text line.
  rw->SetNumberOfLayers(2);
  rw->AddRenderer(ren);
  rw->AddRenderer(overlay);
  ren->SetLayer(0);
  ren->SetBackground(0.08, 0.08, 0.12);
  overlay->SetLayer(1);
  overlay->InteractiveOff();
  // Both renderers share one camera object. With a camera of its own the overlay would draw the
  // crosshair away from the point it marks as soon as the view turned.
  overlay->SetActiveCamera(ren->GetActiveCamera());
  iren->SetRenderWindow(rw);
  iren->SetInteractorStyle(style);

  // Nearest interpolation shows each voxel as a flat block instead of blending neighbours. The
  // three slices and the oblique section share this one property, so a change to it reaches all
  // four.
  slice_prop->SetInterpolationTypeToNearest();
  for (auto& s : slice) {
    s->SetProperty(slice_prop);
    // Borders extend the slice by half a voxel, so that edge voxels are drawn at full size. The
    // cast gives null for another kind of mapper, which is then left as it is.
    if (auto* m = vtkImageSliceMapper::SafeDownCast(s->GetMapper()))
      m->BorderOn();
    ren->AddViewProp(s);
    picker->AddPickList(s);
  }
  // The section follows oblique_plane alone: both camera options are off, or turning the view
  // would move the cut. The cutter further down uses the same plane object, so outline and section
  // move together.
  oblique_mapper->SetSlicePlane(oblique_plane);
  oblique_mapper->SliceFacesCameraOff();
  oblique_mapper->SliceAtFocalPointOff();
  oblique_slice->SetMapper(oblique_mapper);
  oblique_slice->SetProperty(slice_prop);
  oblique_slice->VisibilityOff();
  ren->AddViewProp(oblique_slice);
  picker->AddPickList(oblique_slice);
  // Picks consider just the listed slices and the oblique section, so volume rendering, box and
  // object groups can't catch a click meant for a slice.
  picker->PickFromListOn();
  picker->SetTolerance(0.0005);

  vol_prop->SetColor(vol_colour);
  vol_prop->SetScalarOpacity(vol_opacity);
  vol_prop->SetInterpolationTypeToLinear();
  vol_prop->ShadeOff();
  vol->SetMapper(vol_mapper);
  vol->SetProperty(vol_prop);
  vol->VisibilityOff();
  ren->AddViewProp(vol);

  cross_pd->SetPoints(cross_pts);
  vtkNew<vtkCellArray> cl;
  for (vtkIdType k = 0; k < 3; ++k) {
    // Line k joins points 2k and 2k + 1, giving the pairs 0-1, 2-3 and 4-5. The ids stay fixed, so
    // moving the crosshair takes new coordinates only.
    const vtkIdType ids[2] = {2 * k, 2 * k + 1};
    cl->InsertNextCell(2, ids);
  }
  cross_pts->SetNumberOfPoints(6);
  cross_pd->SetLines(cl);
  vtkNew<vtkPolyDataMapper> cm;
  cm->SetInputData(cross_pd);
  cross_actor->SetMapper(cm);
  cross_actor->GetProperty()->SetColor(1.0, 1.0, 0.0);
  cross_actor->GetProperty()->LightingOff();
  cross_actor->GetProperty()->SetLineWidth(1.5f);
  cross_actor->PickableOff();
  overlay->AddActor(cross_actor);
  hud->SetDisplayPosition(8, 8);
  hud->GetTextProperty()->SetFontSize(13);
  hud->GetTextProperty()->SetColor(0.85, 0.85, 0.85);
  hud->PickableOff();
  overlay->AddActor2D(hud);

  vtkNew<vtkPolyDataMapper> bm;
  bm->SetInputConnection(box_src->GetOutputPort());
  box_actor->SetMapper(bm);
  box_actor->GetProperty()->SetColor(0.0, 1.0, 0.0);
  box_actor->GetProperty()->LightingOff();
  box_actor->PickableOff();
  ren->AddActor(box_actor);

  cutter->SetInputConnection(cube->GetOutputPort());
  cutter->SetCutFunction(oblique_plane);
  vtkNew<vtkPolyDataMapper> om;
  om->SetInputConnection(cutter->GetOutputPort());
  om->ScalarVisibilityOff();
  oblique_actor->SetMapper(om);
  oblique_actor->GetProperty()->SetColor(1.0, 0.0, 1.0);
  oblique_actor->GetProperty()->LightingOff();
  oblique_actor->PickableOff();
  ren->AddActor(oblique_actor);

  // A factor of 1 makes PlaceWidget use the given bounds unchanged; VTK's default of 0.5 would
  // halve the box. drag_box_widget relies on this.
  box_rep->SetPlaceFactor(1.0);
  box_rep->HandlesOn();
  box_widget->SetInteractor(iren);
  box_widget->SetRepresentation(box_rep);
  box_widget->RotationEnabledOff();
  // Turns off VTK's own activation key, so typing can't enable a widget behind the back of the
  // box_widget_on and plane_widget_on flags.
  box_widget->SetKeyPressActivation(0);
  box_widget->SetDefaultRenderer(ren);
  box_widget->SetCurrentRenderer(ren);
  plane_widget->SetInteractor(iren);
  plane_widget->SetPlaceFactor(1.0);
  plane_widget->SetResolution(1);
  plane_widget->SetRepresentationToOutline();
  plane_widget->SetKeyPressActivation(0);
  plane_widget->SetDefaultRenderer(ren);
  plane_widget->SetCurrentRenderer(ren);

  // The callbacks keep a raw pointer to this Impl, so it must stay at one address while they are
  // registered. Moving the unique_ptr that owns it is fine, moving the object is not.
  on_style->SetClientData(this);
  on_style->SetCallback(&Impl::style_thunk);
  style->AddObserver(vtkCommand::StartInteractionEvent, on_style);
  style->AddObserver(vtkCommand::EndInteractionEvent, on_style);
  on_frame->SetClientData(this);
  on_frame->SetCallback(&Impl::frame_thunk);
  rw->AddObserver(vtkCommand::StartEvent, on_frame);
  rw->AddObserver(vtkCommand::EndEvent, on_frame);
  on_render_start->SetClientData(this);
  on_render_start->SetCallback(&Impl::render_start_thunk);
  ren->AddObserver(vtkCommand::StartEvent, on_render_start);
  style->on_click = [this](int x, int y) { pick(x, y); };
  style->on_key = [this](const std::string& k) { key(k); };
  on_widget->SetClientData(this);
  on_widget->SetCallback(&Impl::widget_thunk);
  for (unsigned long e :
       {vtkCommand::StartInteractionEvent, vtkCommand::InteractionEvent, vtkCommand::EndInteractionEvent}) {
    box_widget->AddObserver(e, on_widget);
    plane_widget->AddObserver(e, on_widget);
  }

  volume_on = opt.volume_rendering;
  channel = std::max(opt.channel, 0);
  // World coordinates are voxel coordinates times vs. A size of zero or less falls back to 1,
  // which keeps positions finite and the scale invertible.
  vs = server.voxel_size() > 0.0f ? server.voxel_size() : 1.0;
  load_volume(true);
  for (int32_t id : server.object_group_ids())
    load_group(id);
  set_view(ViewPreset::oblique);
}


// ---- Window ----

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Returns null and fills error, if given, before anything is built when no display opens.
// Otherwise the scene is read from the server, the observer is set, and the whole state is noted
// again and applied, which closes the gap between the read and the observer's start.
std::unique_ptr<Window> Window::create(Server& server, const WindowOptions& options, std::string* error) {
  if (!window_display_available()) {
    if (error)
      *error = "no X display can be opened (DISPLAY is unset or unreachable)";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>(server, options);
  impl->build();
  impl->render();
  server.set_observer(&impl->handover);
  // Changes made between the first read and the observer's start are not lost: read once more.
  impl->handover.volume_changed();
  for (int32_t id : server.object_group_ids())
    impl->handover.object_group_changed(id);
  impl->handover.cursor_changed(server.cursor());
  {
    int32_t o[3], s[3];
    server.box(o, s);
    impl->handover.box_changed(o, s);
  }
  impl->process_pending();
  impl->shot_armed = true;
  if (options.run_server_loop) {
    // The thread captures the plain pointer because impl is moved into the Window below; the Impl
    // itself stays where it is.
    Impl* p = impl.get();
    p->loop = std::thread([p] {
      p->server.run();
      p->loop_done.store(true);
    });
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Window>(new Window(std::move(impl)));
}

Window::~Window() {
  Impl& s = *impl_;
  // The stop request has to precede the join, which waits until server.run() returns. The observer
  // is detached after that, when this thread can no longer call into handover. Without a loop of
  // its own the window skips both steps.
  if (s.loop.joinable()) {
    s.server.request_stop();
    s.loop.join();
  }
  s.server.set_observer(nullptr);
  s.box_widget->SetEnabled(0);
  s.plane_widget->SetEnabled(0);
  s.rw->Finalize();
}

int Window::run() {
  Impl& s = *impl_;
  if (s.opt.offscreen) {
    while (!s.quit && !s.loop_done.load()) {
      s.process_pending();
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max(s.opt.timer_ms, 1)));
    }
  } else if (!s.quit) {
    // Our own loop over the interactor's events: the hand-over runs every timer_ms, and the window's
    // close button ends it through the interactor's Done flag.
    s.iren->Initialize();
    s.iren->SetDone(false);
    s.render();
    const auto period = std::chrono::milliseconds(std::max(s.opt.timer_ms, 1));
    auto next = Clock::now() + period;
    while (!s.quit && !s.iren->GetDone() && !s.loop_done.load()) {
      s.iren->ProcessEvents();
      if (Clock::now() >= next) {
        s.process_pending();
        // The next hand-over is timed from the end of this one, so a slow update delays later ones
        // instead of piling them up. With timer_ms at 30, events are still polled about every 2 ms
        // in between.
        next = Clock::now() + period;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return s.shot_failed ? 1 : 0;
}

void Window::process_pending() { impl_->process_pending(); }
void Window::render() { impl_->render(); }

void Window::key(const std::string& keysym) {
  Impl& s = *impl_;
  s.iren->SetKeySym(keysym.c_str());
  // A one-character name doubles as the key code: "w" gives 'w', while "Up" gives 0 and is known
  // by its key symbol alone.
  s.iren->SetKeyCode(keysym.size() == 1 ? keysym[0] : 0);
  s.iren->InvokeEvent(vtkCommand::KeyPressEvent, nullptr);
  s.iren->InvokeEvent(vtkCommand::CharEvent, nullptr);
  s.iren->InvokeEvent(vtkCommand::KeyReleaseEvent, nullptr);
}

void Window::click(int32_t x, int32_t y) {
  Impl& s = *impl_;
  s.iren->SetEventInformation(x, y, 0, 0, 0, 0);
  // The move comes first so that the interactor's observers know the pointer's place before the
  // press. Press and release share one position, which makes this a click and not a drag.
  s.iren->InvokeEvent(vtkCommand::MouseMoveEvent, nullptr);
  s.iren->InvokeEvent(vtkCommand::LeftButtonPressEvent, nullptr);
  s.iren->InvokeEvent(vtkCommand::LeftButtonReleaseEvent, nullptr);
}

void Window::set_view(ViewPreset preset) {
  impl_->set_view(preset);
  impl_->render();
}
void Window::set_channel(int32_t channel) { impl_->set_channel(channel); }
void Window::set_window_level(double window, double level) {
  // Keeps the grey window's width above zero; 0 or a negative width becomes 1e-6.
  impl_->win = std::max(window, 1e-6);
  impl_->lev = level;
  impl_->apply_window_level();
}
void Window::set_volume_rendering(bool on) { impl_->set_volume(on); }
void Window::set_slices_visible(bool on) { impl_->set_slices(on); }
void Window::set_moving(bool moving) { impl_->set_moving(moving); }
void Window::set_chosen_slice(SliceAxis axis) { impl_->chosen = static_cast<int32_t>(axis); }

void Window::drag_box_widget(const double lo[3], const double hi[3]) {
  Impl& s = *impl_;
  if (!s.box_widget_on)
    s.toggle_box_widget();
  double b[6];
  for (int k = 0; k < 3; ++k) {
    // VTK wants bounds as xmin, xmax, ymin, ymax, zmin, zmax in world units. With vs at 0.5,
    // voxels 10 to 20 along x become 5 and 10.
    b[2 * k] = lo[k] * s.vs;
    b[2 * k + 1] = hi[k] * s.vs;
  }
  s.box_rep->PlaceWidget(b);
  // Placing the box does not report a drag, so the three events are sent by hand and reach
  // widget_thunk as a real drag's would.
  s.box_widget->InvokeEvent(vtkCommand::StartInteractionEvent, nullptr);
  s.box_widget->InvokeEvent(vtkCommand::InteractionEvent, nullptr);
  s.box_widget->InvokeEvent(vtkCommand::EndInteractionEvent, nullptr);
}

void Window::turn_oblique_plane(const double normal[3]) {
  Impl& s = *impl_;
  if (!s.plane_widget_on)
    s.toggle_plane_widget();
  // Copied because normalize works in place and the argument is const. No scaling by vs is needed,
  // since a uniform scale leaves directions alone.
  double n[3] = {normal[0], normal[1], normal[2]};
  normalize(n);
  s.plane_widget->SetNormal(n);
  s.plane_widget->InvokeEvent(vtkCommand::StartInteractionEvent, nullptr);
  s.plane_widget->InvokeEvent(vtkCommand::InteractionEvent, nullptr);
  s.plane_widget->InvokeEvent(vtkCommand::EndInteractionEvent, nullptr);
}

KubIntSize4D Window::volume_size() const { return {impl_->dims[0], impl_->dims[1], impl_->dims[2], impl_->channels}; }
int32_t Window::channel() const { return impl_->channel; }
double Window::window() const { return impl_->win; }
double Window::level() const { return impl_->lev; }
bool Window::volume_rendering() const { return impl_->volume_on; }
bool Window::slices_visible() const { return impl_->slices_on; }
SliceAxis Window::chosen_slice() const { return static_cast<SliceAxis>(impl_->chosen); }
KubVector3D Window::cursor() const { return impl_->cur; }
void Window::box(int32_t origin[3], int32_t size[3]) const {
  std::copy(impl_->box_o, impl_->box_o + 3, origin);
  std::copy(impl_->box_s, impl_->box_s + 3, size);
}
void Window::oblique_plane(float u[3], float v[3]) const {
  for (int k = 0; k < 3; ++k) {
    u[k] = static_cast<float>(impl_->ob_u[k]);
    v[k] = static_cast<float>(impl_->ob_v[k]);
  }
}
double Window::voxel_size() const { return impl_->vs; }
int32_t Window::screenshots_written() const { return impl_->shots; }

GroupSummary Window::group_summary(int32_t id) const {
  // find, unlike operator[], adds no entry for an unknown id; the caller gets a default summary
  // with present false.
  auto it = impl_->groups.find(id);
  return it == impl_->groups.end() ? GroupSummary{} : it->second.summary;
}

bool Window::project(const double voxel_xyz[3], double* x, double* y) const {
  Impl& s = *impl_;
  const double w[3] = {voxel_xyz[0] * s.vs, voxel_xyz[1] * s.vs, voxel_xyz[2] * s.vs};
  vtkCamera* cam = s.ren->GetActiveCamera();
  double pos[3], dop[3];
  cam->GetPosition(pos);
  cam->GetDirectionOfProjection(dop);
  // The dot product is the point's depth along the viewing direction. Zero or less means level
  // with or behind the camera, where the perspective division would fail or give a mirrored
  // position; x and y are then left untouched.
  if ((w[0] - pos[0]) * dop[0] + (w[1] - pos[1]) * dop[1] + (w[2] - pos[2]) * dop[2] <= 0.0)
    return false;
  s.ren->SetWorldPoint(w[0], w[1], w[2], 1.0);
  s.ren->WorldToDisplay();
  double d[3];
  s.ren->GetDisplayPoint(d);
  *x = d[0];
  *y = d[1];
  return true;
}

Snapshot Window::snapshot() {
  Impl& s = *impl_;
  s.render();
  vtkNew<vtkWindowToImageFilter> grab;
  grab->SetInput(s.rw);
  grab->SetInputBufferTypeToRGB();
  grab->ReadFrontBufferOff();
  // The view was rendered just above, so the filter need only read the pixels.
  grab->ShouldRerenderOff();
  grab->Update();
  vtkImageData* img = grab->GetOutput();
  Snapshot out;
  int d[3];
  img->GetDimensions(d);
  out.width = d[0];
  out.height = d[1];
  const auto* p = static_cast<const uint8_t*>(img->GetScalarPointer());
  // Copies the pixels because img belongs to the filter, which goes when this method returns. A
  // 960 by 720 view takes 2,073,600 bytes.
  out.rgb.assign(p, p + 3 * static_cast<size_t>(d[0]) * static_cast<size_t>(d[1]));
  return out;
}

bool Window::write_png(const std::string& path) { return impl_->write_png(path); }

double Window::time_rotation(int32_t frames, double degrees, bool moving) {
  Impl& s = *impl_;
  s.render();
  // Waits for earlier drawing to finish so that it isn't counted; the wait after the loop makes
  // sure that queued frames are.
  s.rw->WaitForCompletion();
  s.set_moving(moving);
  const auto t0 = Clock::now();
  for (int32_t i = 0; i < frames; ++i) {
    s.ren->GetActiveCamera()->Azimuth(degrees);
    s.render();
  }
  s.rw->WaitForCompletion();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // Leaves the window in still mode whatever it was before, and the camera stays turned. 10 frames
  // in 250 ms give 25.0; a count of zero or less gives 0.0.
  s.set_moving(false);
  return frames > 0 ? ms / frames : 0.0;
}

// ---- zentraview ----

int run_window(Server& server, const WindowOptions& options) {
  std::string why;
  // Works on a copy so that the server's loop can be forced on without changing the caller's
  // options.
  WindowOptions o = options;
  o.run_server_loop = true;
  auto w = Window::create(server, o, &why);
  if (!w) {
    std::fprintf(stderr, "zentraview: %s\n", why.c_str());
    return 2;
  }
  const int rc = w->run();
  w.reset(); // stops and joins the server's loop
  return rc;
}

} // namespace kub::renderer
