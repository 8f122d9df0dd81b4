/*
 * Draws a voxel volume with its object groups, cursor, box and oblique plane in a VTK window, and
 * turns keys, clicks and widget drags into changes on the server. Server callbacks merely set
 * flags in a mutex-guarded hand-over; process_pending(), on the window's thread, drains them,
 * reads the current state back from the server and rebuilds what it names. Cursor and box are kept
 * in voxels and multiplied by vs on their way into the scene, where update_geometry() brings the
 * props in line with them. create() builds and draws before it registers the observer and starts
 * the server's loop, and the destructor stops and joins that loop before it withdraws the
 * observer.
 */
#include "renderer/window/window.h"

#include "renderer/window/scene.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>
#include <vtkActor.h>
#include <vtkBoxRepresentation.h>
#include <vtkBoxWidget2.h>
#include <vtkCallbackCommand.h>
#include <vtkCamera.h>
#include <vtkCellArray.h>
#include <vtkCellPicker.h>
#include <vtkColorTransferFunction.h>
#include <vtkCommand.h>
#include <vtkCubeSource.h>
#include <vtkCutter.h>
#include <vtkImageActor.h>
#include <vtkImageData.h>
#include <vtkImageProperty.h>
#include <vtkImageResliceMapper.h>
#include <vtkImageSlice.h>
#include <vtkImageSliceMapper.h>
#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkNew.h>
#include <vtkObjectFactory.h>
#include <vtkOutlineSource.h>
#include <vtkPNGWriter.h>
#include <vtkPiecewiseFunction.h>
#include <vtkPlane.h>
#include <vtkPlaneWidget.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkSmartPointer.h>
#include <vtkSmartVolumeMapper.h>
#include <vtkTextActor.h>
#include <vtkTextProperty.h>
#include <vtkTubeFilter.h>
#include <vtkUnsignedCharArray.h>
#include <vtkVolume.h>
#include <vtkVolumeProperty.h>
#include <vtkWindowToImageFilter.h>

namespace kub::renderer {

namespace {

using Clock = std::chrono::steady_clock;

// What the server's thread hands over; the window's thread takes it in process_pending().
class Handover final : public ServerObserver {
public:
  // The callbacks record the fact of a change and drop the values. The window asks the server for
  // the latest state when it drains them, so ten cursor moves between two drains cost one update.
  void volume_changed() override {
    std::lock_guard<std::mutex> l(m);
    volume = true;
  }
  void object_group_changed(int32_t id) override {
    std::lock_guard<std::mutex> l(m);
    // A set, so several changes to one group before the next drain end in a single reload.
    groups.insert(id);
  }
  void cursor_changed(const KubVector3D&) override {
    std::lock_guard<std::mutex> l(m);
    cursor = true;
  }
  void box_changed(const int32_t*, const int32_t*) override {
    std::lock_guard<std::mutex> l(m);
    box = true;
  }
  void voxel_size_changed(float) override {
    std::lock_guard<std::mutex> l(m);
    voxel = true;
  }

  // A copy of the flags that the window's thread can work through without holding the lock while
  // it loads and draws.
  struct Changes {
    bool volume = false, cursor = false, box = false, voxel = false;
    std::set<int32_t> groups;
    bool any() const { return volume || cursor || box || voxel || !groups.empty(); }
  };
  // Copies and clears under one lock, so a change reported meanwhile lands in this result or in
  // the next one and is not lost between them.
  Changes take() {
    std::lock_guard<std::mutex> l(m);
    Changes c;
    c.volume = volume;
    c.cursor = cursor;
    c.box = box;
    c.voxel = voxel;
    // Swapping with the empty set hands over the ids and leaves the member empty in one step,
    // which keeps the server's thread waiting as briefly as possible.
    c.groups.swap(groups);
    volume = cursor = box = voxel = false;
    return c;
  }

private:
  std::mutex m;
  bool volume = false, cursor = false, box = false, voxel = false;
  std::set<int32_t> groups;
};

// Scales v to length 1, so (3, 0, 4) becomes (0.6, 0, 0.8). A zero vector stays as it is, which
// avoids a division by zero.
void normalize(double v[3]) {
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (n > 0.0)
    for (int k = 0; k < 3; ++k)
      v[k] /= n;
}

// out must not be the same array as a or b, because its first components are written while the
// inputs are still being read.
void cross(const double a[3], const double b[3], double out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

// Axis access by number: 0 is x, 1 is y and everything else is z, so callers must keep k within 0
// to 2.
double get(const KubVector3D& c, int k) { return k == 0 ? c.x : k == 1 ? c.y : c.z; }
void put(KubVector3D& c, int k, double v) {
  const float f = static_cast<float>(v);
  (k == 0 ? c.x : k == 1 ? c.y : c.z) = f;
}

// The trackball camera with a click on a slice and our own keys. The style sees a button's release
// only when it saw its press (widgets and the style's own drag grab the mouse), so the click is
// told apart here rather than by an observer.
class ViewStyle : public vtkInteractorStyleTrackballCamera {
public:
  static ViewStyle* New();
  vtkTypeMacro(ViewStyle, vtkInteractorStyleTrackballCamera)

      std::function<void(int, int)> on_click;
  std::function<void(const std::string&)> on_key;

  void OnLeftButtonDown() override {
    // The press is noted before the superclass starts its rotation; OnLeftButtonUp() decides from
    // these fields whether it was a click.
    pressed_ = true;
    moved_ = false;
    Interactor->GetEventPosition(x_, y_);
    Superclass::OnLeftButtonDown();
  }
  void OnMouseMove() override {
    int x = 0, y = 0;
    Interactor->GetEventPosition(x, y);
    // The distance is the sum of both axes in pixels: a shift of (2, 1) gives 3 and still counts
    // as a click, (2, 2) gives 4 and is a drag. Once set, moved_ stays set even if the pointer
    // returns to its start.
    if (pressed_ && std::abs(x - x_) + std::abs(y - y_) > 3)
      moved_ = true;
    Superclass::OnMouseMove();
  }
  void OnLeftButtonUp() override {
    // The superclass goes first so that its rotation, and with it the reduced drawing for moving
    // views, has ended before the click handler picks and renders.
    Superclass::OnLeftButtonUp();
    const bool click = pressed_ && !moved_;
    pressed_ = false;
    // The handler gets the position of the press, not of the release, so a jitter of a few pixels
    // does not shift the picked point.
    if (click && on_click)
      on_click(x_, y_);
  }
  void OnKeyPress() override {
    // The key symbol can be null, and a std::string must not be built from a null pointer, hence
    // the empty string below.
    const char* sym = Interactor->GetKeySym();
    if (on_key)
      on_key(sym ? sym : "");
  }
  void OnChar() override {} // the stock keys (quit, wireframe, stereo...) stay off

private:
  bool pressed_ = false, moved_ = false;
  int x_ = 0, y_ = 0;
};
vtkStandardNewMacro(ViewStyle);

// Mapper set up for the "colours" point array of the scene builder.
vtkSmartPointer<vtkPolyDataMapper> colour_mapper() {
  auto m = vtkSmartPointer<vtkPolyDataMapper>::New();
  m->ScalarVisibilityOn();
  // The colour array is found by name in the point data, which leaves the active scalars free for
  // another use: the tube filter takes its radius from them.
  m->SetScalarModeToUsePointFieldData();
  m->SelectColorArray("colours");
  // The array's values are taken as colours directly instead of going through a lookup table.
  m->SetColorModeToDirectScalars();
  return m;
}

} // namespace

// All state of one window. It belongs to the window's thread, except handover, which has its own
// lock, and loop_done, which is atomic. Several VTK callbacks hold this object's address, so it
// must stay where it was allocated.
struct Window::Impl {
  Server& server;
  WindowOptions opt;
  Handover handover;
  std::thread loop;
  // Set by the server's thread once Server::run() has returned; both loops in Window::run() end on
  // it.
  std::atomic<bool> loop_done{false};
  // A plain bool is enough, since it is set and read on the window's thread.
  bool quit = false;
  // The screenshot delay counts from this moment, which lies before the scene is built.
  Clock::time_point opened = Clock::now();

  vtkNew<vtkRenderer> ren;
  vtkNew<vtkRenderer> overlay; // the crosshair and the state line, always in front
  vtkNew<vtkTextActor> hud;
  std::string hud_text;
  vtkNew<vtkRenderWindow> rw;
  vtkNew<vtkRenderWindowInteractor> iren;
  vtkNew<ViewStyle> style;
  vtkNew<vtkCallbackCommand> on_widget;

  // volume
  int32_t dims[3] = {0, 0, 0};
  int32_t channels = 0;
  int32_t channel = 0;
  // Unit and type of the channel last loaded, -1 without one. load_volume() compares them with the
  // new data to decide whether the window and level still fit.
  int32_t channel_unit = -1, channel_type = -1;
  // Edge length of a voxel in the scene. A server value of zero or less is replaced by 1, so
  // divisions by vs are well defined.
  double vs = 1.0;
  ChannelImage image;
  // Values from lev - win/2 to lev + win/2 run from black to white; these defaults show 0 to 1.
  double win = 1.0, lev = 0.5;
  bool slices_on = true;
  bool volume_on = false;
  int32_t chosen = 2; // axis the arrow keys step: 2 axial, 1 coronal, 0 sagittal

  // Shared by the three axis slices and the oblique one, so a single window and level applies to
  // all four.
  vtkNew<vtkImageProperty> slice_prop;
  vtkNew<vtkImageActor> slice[3]; // index = the axis the slice fixes
  vtkNew<vtkImageResliceMapper> oblique_mapper;
  vtkNew<vtkImageSlice> oblique_slice;
  vtkNew<vtkPlane> oblique_plane;
  vtkNew<vtkSmartVolumeMapper> vol_mapper;
  vtkNew<vtkVolumeProperty> vol_prop;
  vtkNew<vtkColorTransferFunction> vol_colour;
  vtkNew<vtkPiecewiseFunction> vol_opacity;
  vtkNew<vtkVolume> vol;

  // cursor, box, oblique plane
  KubVector3D cur{0, 0, 0};
  int32_t box_o[3] = {0, 0, 0}, box_s[3] = {0, 0, 0};
  // Directions that span the oblique plane. The normal is their cross product: these defaults give
  // (0, 0, 1), a plane parallel to the axial slice.
  double ob_u[3] = {1, 0, 0}, ob_v[3] = {0, 1, 0};
  vtkNew<vtkPoints> cross_pts;
  vtkNew<vtkPolyData> cross_pd;
  vtkNew<vtkActor> cross_actor;
  vtkNew<vtkOutlineSource> box_src;
  vtkNew<vtkActor> box_actor;
  vtkNew<vtkCubeSource> cube;
  vtkNew<vtkCutter> cutter;
  vtkNew<vtkActor> oblique_actor;
  vtkNew<vtkBoxRepresentation> box_rep;
  vtkNew<vtkBoxWidget2> box_widget;
  vtkNew<vtkPlaneWidget> plane_widget;
  bool box_widget_on = false, plane_widget_on = false;

  // picking
  vtkNew<vtkCellPicker> picker;

  // groups
  struct Group {
    // The actors made by load_group()'s add helper. tube_line_actor is not in this list, so
    // drop_group() removes it separately.
    std::vector<vtkSmartPointer<vtkActor>> actors;
    GroupSummary summary;
    vtkSmartPointer<vtkPolyData> lines;     // all line points
    vtkSmartPointer<vtkPolyData> lines_lod; // every lod_step-th point of each line, for moving views
    // The step lines_lod was thinned with; a different step makes apply_lod() thin again.
    int32_t lod_step = 1;
    vtkSmartPointer<vtkPolyDataMapper> lines_mapper;
    vtkSmartPointer<vtkActor> tube_actor;      // the tubes
    vtkSmartPointer<vtkActor> tube_line_actor; // their centrelines, shown instead while moving
  };
  std::map<int32_t, Group> groups;
  // While the camera or a widget moves, lines are drawn from at most about this many points in all:
  // software OpenGL sets up line segments at about a microsecond each.
  static constexpr int64_t kMovingLinePoints = 30000;
  // The budget shrinks when moving frames take longer than 30 ms (a busy machine) and grows back
  // towards kMovingLinePoints when they take under 15 ms.
  int64_t moving_budget = kMovingLinePoints;
  Clock::time_point frame_start{};
  vtkNew<vtkCallbackCommand> on_frame;
  // Beyond this many tube points in all, tubes are drawn as their centrelines while moving.
  static constexpr int64_t kMovingTubePoints = 3000;
  // True from the start to the end of a camera or widget drag; apply_lod() chooses between full
  // and reduced geometry by it.
  bool moving = false;
  vtkNew<vtkCallbackCommand> on_style;

  // screenshots
  bool shot_armed = false; // groups held when the window opens do not count as arriving
  bool shot_done = false, shot_failed = false;
  // Counts the pictures that reached their final name, whether asked for by option, key or caller.
  int32_t shots = 0;

  explicit Impl(Server& s, const WindowOptions& o) : server(s), opt(o) {}

  // ---- set-up ----
  void build() {
    // At least 64 pixels each way, so a zero or negative size in the options still gives a usable
    // window.
    rw->SetSize(std::max(opt.width, 64), std::max(opt.height, 64));
    rw->SetWindowName(opt.title.c_str());
    rw->SetOffScreenRendering(opt.offscreen ? 1 : 0);
    rw->SetMultiSamples(0);
    // The overlay needs a second layer: it is drawn after layer 0 with its own depth, so the
    // volume cannot hide the crosshair.
    rw->SetNumberOfLayers(2);
    rw->AddRenderer(ren);
    rw->AddRenderer(overlay);
    ren->SetLayer(0);
    ren->SetBackground(0.08, 0.08, 0.12);
    overlay->SetLayer(1);
    // Mouse events must go to ren; an interactive overlay covering the same area could catch them
    // instead.
    overlay->InteractiveOff();
    // Both renderers share one camera, which keeps the crosshair aligned with the slices as the
    // view turns.
    overlay->SetActiveCamera(ren->GetActiveCamera());
    iren->SetRenderWindow(rw);
    iren->SetInteractorStyle(style);

    // Nearest-neighbour sampling shows each voxel as a flat square instead of blending it with its
    // neighbours.
    slice_prop->SetInterpolationTypeToNearest();
    for (auto& s : slice) {
      s->SetProperty(slice_prop);
      // The border adds half a voxel around the image, so the outermost voxels are drawn at full
      // size.
      if (auto* m = vtkImageSliceMapper::SafeDownCast(s->GetMapper()))
        m->BorderOn();
      ren->AddViewProp(s);
      picker->AddPickList(s);
    }
    // The same plane object cuts the image here and the outline cube further down, so moving it
    // once moves both.
    oblique_mapper->SetSlicePlane(oblique_plane);
    // With both following modes off, the slice stays on oblique_plane and does not turn or shift
    // with the camera.
    oblique_mapper->SliceFacesCameraOff();
    oblique_mapper->SliceAtFocalPointOff();
    oblique_slice->SetMapper(oblique_mapper);
    oblique_slice->SetProperty(slice_prop);
    oblique_slice->VisibilityOff();
    ren->AddViewProp(oblique_slice);
    picker->AddPickList(oblique_slice);
    // Picking is limited to the listed slices, so lines, tubes, meshes and the rendered volume in
    // front of them do not catch a click.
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
      // Line k joins points 2k and 2k + 1, so axis 2 uses points 4 and 5. update_geometry() fills
      // in the coordinates.
      const vtkIdType ids[2] = {2 * k, 2 * k + 1};
      cl->InsertNextCell(2, ids);
    }
    // Room for the six points must exist before SetPoint() is used on them, since that call does
    // not grow the array.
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

    // Cutting the cube that encloses the volume with the oblique plane yields the outline of the
    // plane inside the volume, whatever its tilt.
    cutter->SetInputConnection(cube->GetOutputPort());
    cutter->SetCutFunction(oblique_plane);
    vtkNew<vtkPolyDataMapper> om;
    om->SetInputConnection(cutter->GetOutputPort());
    // Scalars passed along by the cutter would otherwise take precedence over the colour set on
    // the actor.
    om->ScalarVisibilityOff();
    oblique_actor->SetMapper(om);
    oblique_actor->GetProperty()->SetColor(1.0, 0.0, 1.0);
    oblique_actor->GetProperty()->LightingOff();
    oblique_actor->PickableOff();
    ren->AddActor(oblique_actor);

    // With a factor of 1 the widget takes exactly the bounds it is given, so the box read back
    // from it matches the voxels it was placed on.
    box_rep->SetPlaceFactor(1.0);
    box_rep->HandlesOn();
    box_widget->SetInteractor(iren);
    box_widget->SetRepresentation(box_rep);
    // The box is described by an origin and a size along the axes, so it must not be tilted;
    // box_from_widget() reads nothing but its bounds.
    box_widget->RotationEnabledOff();
    // Switching the widget by its built-in key would bypass box_widget_on, which update_geometry()
    // and the toggle rely on.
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

    // VTK calls a plain function, so the object travels as client data and each thunk casts it
    // back.
    on_style->SetClientData(this);
    on_style->SetCallback(&Impl::style_thunk);
    style->AddObserver(vtkCommand::StartInteractionEvent, on_style);
    style->AddObserver(vtkCommand::EndInteractionEvent, on_style);
    on_frame->SetClientData(this);
    on_frame->SetCallback(&Impl::frame_thunk);
    // The start and end of each drawn frame are timed here; frame_done() uses them to adapt the
    // line budget.
    rw->AddObserver(vtkCommand::StartEvent, on_frame);
    rw->AddObserver(vtkCommand::EndEvent, on_frame);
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
    // Only the lower limit is applied here; load_volume() knows the number of channels and handles
    // a value that is too high.
    channel = std::max(opt.channel, 0);
    // The voxel size has to be known before anything is loaded, because the volume and the groups
    // are both built to that scale.
    vs = server.voxel_size() > 0.0f ? server.voxel_size() : 1.0;
    load_volume(true);
    for (int32_t id : server.object_group_ids())
      load_group(id);
    // The view is fitted last, since the bounds depend on the dimensions load_volume() has just
    // read.
    set_view(ViewPreset::oblique);
  }

  // ---- volume ----
  void load_volume(bool initial) {
    // These values describe "no volume" and stand when the callback below returns early.
    int32_t new_dims[3] = {0, 0, 0};
    int32_t nch = 0, unit = -1, type = -1;
    int32_t ch = channel;
    ChannelImage img;
    // The server's data is used inside the callback alone: sizes are copied out and the images are
    // built there, so no pointer to the raw volume is kept in this object.
    server.with_volume([&](const KubRawVolumeData* v) {
      if (!v || !v->matrix_size)
        return;
      new_dims[0] = v->matrix_size->x;
      new_dims[1] = v->matrix_size->y;
      new_dims[2] = v->matrix_size->z;
      nch = v->matrix_size->c;
      // A channel the volume does not have falls back to the first: channel 3 with a new volume of
      // two channels becomes 0.
      if (ch >= nch || ch < 0)
        ch = 0;
      if (nch > 0) {
        unit = v->voxel_unit[ch];
        type = v->voxel_type[ch];
      }
      img = build_channel_image(v, ch, vs);
    });
    // The comparisons must come before the members are overwritten with the new values.
    const bool resized = new_dims[0] != dims[0] || new_dims[1] != dims[1] || new_dims[2] != dims[2];
    // set_channel() stores its number before it calls this method, so ch differs from channel only
    // after the fall-back above. Switching between channels of equal unit and type therefore keeps
    // the user's window and level.
    const bool retyped = unit != channel_unit || type != channel_type || ch != channel;
    std::copy(new_dims, new_dims + 3, dims);
    channels = nch;
    channel = ch;
    channel_unit = unit;
    channel_type = type;
    image = img;
    // Without slices the mappers keep their former input, and update_geometry() hides the props
    // through has_volume().
    if (image.slices) {
      for (auto& s : slice)
        s->SetInputData(image.slices);
      oblique_mapper->SetInputData(image.slices);
      vol_mapper->SetInputData(image.volume);
    }
    if (initial || resized || retyped)
      auto_window_level();
    apply_window_level();
    cur = server.cursor();
    server.box(box_o, box_s);
    update_geometry();
    // The camera is refitted only for a new size, so an update of the same-sized volume leaves the
    // user's view alone. On the first load build() sets the view itself.
    if (resized && !initial)
      set_view(ViewPreset::oblique);
  }

  void auto_window_level() {
    // Colour images are shown with a fixed range, so win and lev keep their values for the next
    // plain channel.
    if (image.colour || !image.slices)
      return;
    // The floor keeps the window above zero for a constant image. A range of 100 to 300 gives a
    // window of 200 and a level of 200.
    win = std::max(image.range[1] - image.range[0], 1e-6);
    lev = 0.5 * (image.range[0] + image.range[1]);
  }

  void apply_window_level() {
    if (image.colour) {
      // A window of 255 around 127.5 covers 0 to 255, so colour bytes pass through unchanged.
      slice_prop->SetColorWindow(255.0);
      slice_prop->SetColorLevel(127.5);
    } else {
      slice_prop->SetColorWindow(win);
      slice_prop->SetColorLevel(lev);
    }
    // The transfer functions outlive a change of level; without clearing, points of the former
    // range would remain and distort the new ramp.
    vol_colour->RemoveAllPoints();
    vol_opacity->RemoveAllPoints();
    if (image.colour) {
      // The components of a colour voxel belong together and are not to be mapped as separate
      // quantities.
      vol_prop->IndependentComponentsOff();
      vol_opacity->AddPoint(0.0, 0.0);
      vol_opacity->AddPoint(255.0, 0.5);
      vol_colour->AddRGBPoint(0.0, 0.0, 0.0, 0.0);
      vol_colour->AddRGBPoint(255.0, 1.0, 1.0, 1.0);
    } else {
      vol_prop->IndependentComponentsOn();
      // For a window of 200 and a level of 200, lo is 100 and hi is 300: voxels at 100 are black
      // and fully clear, voxels at 300 are white with opacity 0.3.
      const double lo = lev - 0.5 * win, hi = lev + 0.5 * win;
      vol_colour->AddRGBPoint(lo, 0.0, 0.0, 0.0);
      vol_colour->AddRGBPoint(hi, 1.0, 1.0, 1.0);
      vol_opacity->AddPoint(lo, 0.0);
      vol_opacity->AddPoint(hi, 0.3);
    }
    // Opacity accumulates over this distance. Tying it to the voxel size keeps the volume equally
    // dense to the eye when the voxel size changes.
    vol_prop->SetScalarOpacityUnitDistance(2.0 * vs);
  }

  bool has_volume() const { return image.slices && dims[0] > 0 && dims[1] > 0 && dims[2] > 0; }

  void bounds(double b[6]) const {
    // The scene starts at 0 on each axis: 256 voxels of size 0.5 span 0 to 128. An empty axis
    // counts as one voxel, so the camera and widgets get a box with some extent.
    for (int k = 0; k < 3; ++k) {
      b[2 * k] = 0.0;
      b[2 * k + 1] = std::max(dims[k], 1) * vs;
    }
  }

  int32_t slice_index(int k) const {
    // Position 12.7 lies in voxel 12. A cursor on the far face, 256.0 of 256 voxels, is held at
    // 255, and an empty axis gives 0.
    const double c = get(cur, k);
    return std::clamp(static_cast<int32_t>(std::floor(c)), 0, std::max(dims[k] - 1, 0));
  }

  // Slices, crosshair, box outline and oblique plane for the current cursor, box and voxel size.
  void update_geometry() {
    const bool vol_ok = has_volume();
    for (int k = 0; k < 3; ++k) {
      int ext[6] = {0, dims[0] - 1, 0, dims[1] - 1, 0, dims[2] - 1};
      // Collapsing axis k to one index selects the slice: with z at 12.7 in a 256 x 256 x 100
      // volume, the axial extent is 0-255, 0-255, 12-12.
      ext[2 * k] = ext[2 * k + 1] = slice_index(k);
      slice[k]->SetDisplayExtent(ext);
      slice[k]->SetVisibility(vol_ok && slices_on);
    }
    // The oblique image is shown only along with its widget, while the outline of the plane is
    // visible whenever there is a volume.
    oblique_slice->SetVisibility(vol_ok && plane_widget_on);
    vol->SetVisibility(vol_ok && volume_on);
    double b[6];
    bounds(b);
    const double c[3] = {cur.x * vs, cur.y * vs, cur.z * vs};
    for (int k = 0; k < 3; ++k) {
      // Line k passes through the cursor and runs along axis k from one face of the volume to the
      // other.
      double p[3] = {c[0], c[1], c[2]};
      p[k] = b[2 * k];
      cross_pts->SetPoint(2 * k, p);
      p[k] = b[2 * k + 1];
      cross_pts->SetPoint(2 * k + 1, p);
    }
    // SetPoint() does not mark the points as changed, so without this call the crosshair would be
    // drawn at its former place.
    cross_pts->Modified();
    cross_actor->SetVisibility(vol_ok);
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
    // While the user drags a widget it is the source of the change; placing it again from here
    // would pull it away from the mouse.
    if (box_widget_on && !box_widget_busy)
      place_box_widget();
    if (plane_widget_on && !plane_widget_busy)
      place_plane_widget();
  }

  // True between the start and end events of a drag on the respective widget.
  bool box_widget_busy = false, plane_widget_busy = false;

  void place_box_widget() {
    double bb[6];
    for (int k = 0; k < 3; ++k) {
      bb[2 * k] = box_o[k] * vs;
      bb[2 * k + 1] = (box_o[k] + box_s[k]) * vs;
    }
    box_rep->PlaceWidget(bb);
  }

  void place_plane_widget() {
    double b[6];
    bounds(b);
    // The plane is a square whose side is the longest edge of the volume.
    const double len = std::max({b[1], b[3], b[5]});
    const double c[3] = {cur.x * vs, cur.y * vs, cur.z * vs};
    double o[3], p1[3], p2[3];
    for (int k = 0; k < 3; ++k) {
      // Going back half a side along both directions puts the cursor in the centre. With the
      // cursor at (50, 50, 50), side 100 and directions x and y, the corners are (0, 0, 50), (100,
      // 0, 50) and (0, 100, 50).
      o[k] = c[k] - 0.5 * len * (ob_u[k] + ob_v[k]);
      p1[k] = o[k] + len * ob_u[k];
      p2[k] = o[k] + len * ob_v[k];
    }
    // PlaceWidget() resets the plane to fit the bounds, so it has to come before the three
    // corners; UpdatePlacement() then applies them.
    plane_widget->PlaceWidget(b);
    plane_widget->SetOrigin(o);
    plane_widget->SetPoint1(p1);
    plane_widget->SetPoint2(p2);
    plane_widget->UpdatePlacement();
  }

  // ---- groups ----
  void drop_group(int32_t id) {
    // An unknown id is ignored, so load_group() can call this for a group that is new.
    auto it = groups.find(id);
    if (it == groups.end())
      return;
    // The renderer holds its own references, so erasing the map entry alone would leave the actors
    // on screen.
    for (auto& a : it->second.actors)
      ren->RemoveActor(a);
    if (it->second.tube_line_actor)
      ren->RemoveActor(it->second.tube_line_actor);
    groups.erase(it);
  }

  void load_group(int32_t id) {
    // The former actors go first, even if the server no longer has the group. A deleted group thus
    // disappears by the same path that reloads a changed one.
    drop_group(id);
    GroupGeometry geo;
    // The geometry is built inside the callback, while the server lends the group, and at the
    // current voxel size. A later change of vs therefore requires all groups to be loaded again.
    const bool found =
        server.with_object_group(id, [&](const KubObjectGroup& g) { geo = build_group_geometry(g, vs); });
    if (!found)
      return;
    Group grp;
    grp.summary.present = true;
    // Wraps a mapper in an actor and records it for drop_group(). Lines are passed as unlit so
    // that their colours do not vary with the light.
    auto add = [&](vtkSmartPointer<vtkPolyDataMapper> m, bool lit) {
      auto a = vtkSmartPointer<vtkActor>::New();
      a->SetMapper(m);
      a->PickableOff();
      if (!lit)
        a->GetProperty()->LightingOff();
      ren->AddActor(a);
      grp.actors.push_back(a);
    };
    if (geo.lines) {
      auto m = colour_mapper();
      m->SetInputData(geo.lines);
      add(m, false);
      grp.summary.line_cells = geo.lines->GetNumberOfLines();
      grp.summary.line_points = geo.lines->GetNumberOfPoints();
      grp.lines = geo.lines;
      grp.lines_mapper = m;
    }
    if (geo.tubes) {
      // The filter outlives this local handle, because the mapper's pipeline connection keeps it
      // alive.
      vtkNew<vtkTubeFilter> tube;
      tube->SetInputData(geo.tubes);
      // The active scalar at each point is the tube's radius itself, not a factor to be scaled.
      tube->SetVaryRadiusToVaryRadiusByAbsoluteScalar();
      tube->SetNumberOfSides(10);
      tube->CappingOn();
      auto m = colour_mapper();
      m->SetInputConnection(tube->GetOutputPort());
      add(m, true);
      // add() has just appended the tube actor, so it is the last element; this line must follow
      // that call directly.
      grp.tube_actor = grp.actors.back();
      grp.summary.tube_cells = geo.tubes->GetNumberOfLines();
      grp.summary.tube_points = geo.tubes->GetNumberOfPoints();
      auto lm = colour_mapper();
      lm->SetInputData(geo.tubes);
      grp.tube_line_actor = vtkSmartPointer<vtkActor>::New();
      grp.tube_line_actor->SetMapper(lm);
      grp.tube_line_actor->PickableOff();
      grp.tube_line_actor->GetProperty()->LightingOff();
      grp.tube_line_actor->VisibilityOff();
      ren->AddActor(grp.tube_line_actor);
    }
    if (geo.solids) {
      auto m = colour_mapper();
      m->SetInputData(geo.solids);
      add(m, true);
      grp.summary.solid_points = geo.solids->GetNumberOfPoints();
    }
    if (geo.meshes) {
      auto m = colour_mapper();
      m->SetInputData(geo.meshes);
      add(m, true);
      grp.summary.mesh_triangles = geo.meshes->GetNumberOfPolys();
    }
    grp.summary.actors = static_cast<int32_t>(grp.actors.size());
    groups[id] = std::move(grp);
    // The step depends on the points of all groups together, so one new group can change how the
    // others are thinned.
    apply_lod();
  }

  // ---- lines while moving ----
  int32_t lod_step() const {
    // The step is the total divided by the budget, rounded up: 100000 points with a budget of
    // 30000 give 4, while 30000 or fewer give 1, meaning no thinning. The budget stays at 2000 or
    // more, so it cannot be a zero divisor.
    int64_t total = 0;
    for (const auto& g : groups)
      total += g.second.summary.line_points;
    return static_cast<int32_t>(std::max<int64_t>(1, (total + moving_budget - 1) / moving_budget));
  }

  void frame_done() {
    // Still frames show full detail and say nothing about the reduced drawing, so they do not
    // affect the budget.
    if (!moving)
      return;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - frame_start).count();
    const int64_t before = moving_budget;
    // Slow frames cut the budget to three fifths, 30000 to 18000 to 10800 and so on down to 2000;
    // fast ones raise it by a quarter. Between 15 and 30 ms it stays put, which keeps the step
    // from flipping back and forth.
    if (ms > 30.0)
      moving_budget = std::max<int64_t>(2000, moving_budget * 3 / 5);
    else if (ms < 15.0)
      moving_budget = std::min<int64_t>(kMovingLinePoints, moving_budget * 5 / 4);
    // The frame is already finished, so a new step takes effect from the next one.
    if (moving_budget != before)
      apply_lod();
  }

  static void frame_thunk(vtkObject*, unsigned long event, void* client, void*) {
    auto* self = static_cast<Impl*>(client);
    if (event == vtkCommand::StartEvent)
      self->frame_start = Clock::now();
    else
      self->frame_done();
  }

  // Every step-th point of each line, its first and last kept; points and colours shared.
  static vtkSmartPointer<vtkPolyData> thinned(vtkPolyData* full, int32_t step) {
    vtkNew<vtkCellArray> cells;
    vtkCellArray* src = full->GetLines();
    const vtkIdType* ids = nullptr;
    vtkIdType n = 0;
    std::vector<vtkIdType> keep;
    for (src->InitTraversal(); src->GetNextCell(n, ids);) {
      keep.clear();
      // A line of 10 points with step 4 keeps 0, 4 and 8, and the test below adds 9. With 9 points
      // the last index, 8, is already in and is not added twice.
      for (vtkIdType i = 0; i < n; i += step)
        keep.push_back(ids[i]);
      if (n > 0 && (n - 1) % step != 0)
        keep.push_back(ids[n - 1]);
      cells->InsertNextCell(static_cast<vtkIdType>(keep.size()), keep.data());
    }
    auto out = vtkSmartPointer<vtkPolyData>::New();
    // Sharing the points keeps the ids in the new cells valid and avoids a copy; the shallow copy
    // of the point data brings the colours along.
    out->SetPoints(full->GetPoints());
    out->GetPointData()->ShallowCopy(full->GetPointData());
    out->SetLines(cells);
    return out;
  }

  // Points each group's lines mapper at its full or thinned lines.
  void apply_lod() {
    const int32_t step = lod_step();
    int64_t tube_points = 0;
    for (const auto& g : groups)
      tube_points += g.second.summary.tube_points;
    // The limit applies to the tube points of all groups together, so all groups switch to
    // centrelines or none does.
    const bool tubes_as_lines = moving && tube_points > kMovingTubePoints;
    for (auto& entry : groups) {
      Group& g = entry.second;
      if (g.tube_actor) {
        g.tube_actor->SetVisibility(!tubes_as_lines);
        g.tube_line_actor->SetVisibility(tubes_as_lines);
      }
      if (!g.lines)
        continue;
      // The thinned lines are prepared even while the view is at rest, so a drag does not begin
      // with a pause. They are kept until the step changes.
      if (step > 1 && (!g.lines_lod || g.lod_step != step)) {
        g.lines_lod = thinned(g.lines, step);
        g.lod_step = step;
      }
      vtkPolyData* want = moving && step > 1 ? g.lines_lod.GetPointer() : g.lines.GetPointer();
      // Setting the same input again is skipped, which spares the mapper needless work.
      if (g.lines_mapper->GetInput() != want)
        g.lines_mapper->SetInputData(want);
      g.summary.moving_line_points =
          step > 1 ? g.lines_lod->GetLines()->GetNumberOfConnectivityIds() : g.summary.line_points;
    }
  }

  void set_moving(bool on) {
    // Repeated calls with the same state do nothing, so nested or doubled start and end events
    // cause no extra rendering.
    if (on == moving)
      return;
    moving = on;
    apply_lod();
    // At the end of a movement nothing else is sure to redraw, so the full detail is brought back
    // here. At the start the next frame of the drag shows the reduced form.
    if (!on)
      render();
  }

  static void style_thunk(vtkObject*, unsigned long event, void* client, void*) {
    // The callback is registered for the start and end events alone, so anything but a start means
    // the end.
    static_cast<Impl*>(client)->set_moving(event == vtkCommand::StartInteractionEvent);
  }

  // ---- hand-over ----
  void process_pending() {
    const Handover::Changes c = handover.take();
    bool changed = c.any();
    if (c.voxel) {
      const float mm = server.voxel_size();
      const double nv = mm > 0.0f ? mm : 1.0;
      // A report of the size already in use needs no rebuild. A real change rescales the volume,
      // every group and the view.
      if (nv != vs) {
        vs = nv;
        load_volume(false);
        // The ids are copied first, because load_group() erases and inserts map entries and would
        // break a loop over groups itself.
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
    // The values are read from the server again instead of being carried in the hand-over, so the
    // newest ones are used.
    if (c.cursor || c.box) {
      cur = server.cursor();
      server.box(box_o, box_s);
      update_geometry();
    }
    if (changed)
      render();
    // This comes after the loading, so a picture triggered by an arriving group shows that group.
    take_due_screenshot(!c.groups.empty());
  }

  void take_due_screenshot(bool group_arrived) {
    if (opt.screenshot_path.empty() || shot_done || !shot_armed)
      return;
    // A delay of zero or more counts from the opening of the window; a negative one waits for the
    // first group reported after arming.
    const bool due = opt.screenshot_delay_ms >= 0
                         ? Clock::now() - opened >= std::chrono::milliseconds(opt.screenshot_delay_ms)
                         : group_arrived;
    if (!due)
      return;
    // Marked as done before the attempt, so a failed write is reported once and not repeated at
    // each tick.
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

  void terminate() { quit = true; }

  void update_hud() {
    // Indexed by the axis a slice fixes, in step with chosen.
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
    if (!has_volume())
      std::snprintf(text, sizeof text, "no volume");
    // The text actor is touched only when the line differs, so it need not be laid out anew for
    // each frame.
    if (hud_text != text) {
      hud_text = text;
      hud->SetInput(text);
    }
  }

  void render() {
    update_hud();
    // The clipping range is fitted before each frame, since moved geometry or a turned camera
    // could otherwise be cut off.
    ren->ResetCameraClippingRange();
    rw->Render();
  }

  // ---- the user's commands ----
  void set_view(ViewPreset p) {
    double b[6];
    bounds(b);
    const double c[3] = {0.5 * (b[0] + b[1]), 0.5 * (b[2] + b[3]), 0.5 * (b[4] + b[5])};
    // The default looks from the right, front and above. The direction points from the centre of
    // the volume to the camera.
    double dir[3] = {0.55, -1.0, 0.65}, up[3] = {0, 0, 1};
    switch (p) {
    case ViewPreset::axial:
      dir[0] = 0;
      dir[1] = 0;
      dir[2] = 1;
      // Looking along z, the up vector cannot be z as well, so y takes its place.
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
    // The distance of 1 is provisional: ResetCamera() below keeps the direction and moves the
    // camera until the bounds fit. Drawing is left to the caller.
    cam->SetPosition(c[0] + dir[0], c[1] + dir[1], c[2] + dir[2]);
    cam->SetViewUp(up);
    ren->ResetCamera(b);
  }

  void move_cursor(const KubVector3D& c) {
    // The local copy, the server and the scene are updated together; the caller renders.
    cur = c;
    server.set_cursor(cur);
    update_geometry();
  }

  void step_slice(int d) {
    if (!has_volume())
      return;
    const int k = chosen;
    const double c = get(cur, k);
    // The position within the voxel survives the step: from 12.7 one step up leads to 13.7. On the
    // last slice of 100, 99.7 stays 99.7.
    const double frac = c - std::floor(c);
    const int32_t i = std::clamp(slice_index(k) + d, 0, dims[k] - 1);
    KubVector3D n = cur;
    put(n, k, i + frac);
    move_cursor(n);
  }

  void set_channel(int32_t ch) {
    if (channels <= 0)
      return;
    // Wraps in both directions. With 4 channels, -1 becomes 3 and 4 becomes 0; adding channels
    // corrects the negative remainder that C++ gives for negative numbers.
    channel = ((ch % channels) + channels) % channels;
    load_volume(false);
  }

  void set_slices(bool on) {
    slices_on = on;
    update_geometry();
  }

  void set_volume(bool on) {
    volume_on = on;
    update_geometry();
  }

  void toggle_box_widget() {
    box_widget_on = !box_widget_on;
    // Placed before it is enabled, so the widget appears on the current box straight away.
    if (box_widget_on)
      place_box_widget();
    box_widget->SetEnabled(box_widget_on ? 1 : 0);
  }

  void toggle_plane_widget() {
    plane_widget_on = !plane_widget_on;
    if (plane_widget_on)
      place_plane_widget();
    plane_widget->SetEnabled(plane_widget_on ? 1 : 0);
    // The oblique image follows plane_widget_on, so its visibility has to be renewed after the
    // switch.
    update_geometry();
  }

  // Number of the next picture saved by key when no path is configured; it advances even if the
  // write fails.
  int32_t next_shot_name = 0;
  void key(const std::string& k) {
    // Up and Down step the chosen slice. Page Up walks through axial, coronal and sagittal (2, 1,
    // 0, then 2 again), Page Down the other way round; both names of each paging key are accepted.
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
      // The two factors are inverses, so w followed by W restores the window: 200 to 160 and back
      // to 200.
      win = k == "w" ? win * 0.8 : win * 1.25;
      apply_window_level();
    } else if (k == "l" || k == "L") {
      // The level moves by a tenth of the window, 20 for a window of 200, so the step suits wide
      // and narrow ranges alike.
      lev += (k == "l" ? -0.1 : 0.1) * win;
      apply_window_level();
    } else if (k == "a") {
      auto_window_level();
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
      // With a configured path each press replaces that picture; without one, numbered names in
      // the working directory are used.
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
    // Reached by the recognised keys alone; others have returned above and cost no frame.
    render();
  }

  void pick(int x, int y) {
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
      // A click on an axis slice changes the two coordinates within it. The oblique slice is not
      // in this array, so a hit on it sets all three.
      if (prop == slice[k].GetPointer())
        continue; // the picked slice keeps its own coordinate
      // The upper limit lies just inside the volume: on an axis of 100 voxels it is 99.999, which
      // still falls into voxel 99.
      put(c, k, std::clamp(p[k] / vs, 0.0, dims[k] - 1e-3));
    }
    move_cursor(c);
    render();
  }

  // ---- widgets ----
  void box_from_widget(bool end) {
    vtkNew<vtkPolyData> pd;
    box_rep->GetPolyData(pd);
    double b[6];
    pd->GetBounds(b);
    int32_t o[3], s[3];
    for (int k = 0; k < 3; ++k) {
      // Edges snap to the nearest voxel boundary. At voxel size 0.5, edges at 5.2 and 20.1 become
      // 10 and 40, giving origin 10 and size 30. Keeping hi at lo + 1 or more leaves a box at
      // least one voxel wide.
      const int32_t lo = std::clamp(static_cast<int32_t>(std::lround(b[2 * k] / vs)), 0, std::max(dims[k] - 1, 0));
      const int32_t hi =
          std::clamp(static_cast<int32_t>(std::lround(b[2 * k + 1] / vs)), lo + 1, std::max(dims[k], lo + 1));
      o[k] = lo;
      s[k] = hi - lo;
    }
    // A drag sends many events within one voxel; the server hears of it only when the snapped box
    // differs.
    if (!std::equal(o, o + 3, box_o) || !std::equal(s, s + 3, box_s)) {
      std::copy(o, o + 3, box_o);
      std::copy(s, s + 3, box_s);
      server.set_box(box_o, box_s);
    }
    if (end)
      place_box_widget(); // snap to whole voxels
    update_geometry();
  }

  void plane_from_widget(bool end) {
    double o[3], p1[3], p2[3];
    plane_widget->GetOrigin(o);
    plane_widget->GetPoint1(p1);
    plane_widget->GetPoint2(p2);
    double u[3], v[3];
    for (int k = 0; k < 3; ++k) {
      // The edges from the origin corner give the plane's two directions; their lengths are
      // dropped by normalizing.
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

  static void widget_thunk(vtkObject* caller, unsigned long event, void* client, void*) {
    auto* self = static_cast<Impl*>(client);
    // Both widgets share this callback, and the caller tells them apart.
    const bool is_box = caller == self->box_widget.GetPointer();
    if (event == vtkCommand::StartInteractionEvent) {
      self->set_moving(true);
      (is_box ? self->box_widget_busy : self->plane_widget_busy) = true;
      // Nothing has moved at the start, so there is no geometry to read yet.
      return;
    }
    const bool end = event == vtkCommand::EndInteractionEvent;
    // The flag is cleared before the geometry is read, so the widget can be placed again on its
    // snapped position.
    if (end)
      (is_box ? self->box_widget_busy : self->plane_widget_busy) = false;
    if (is_box)
      self->box_from_widget(end);
    else
      self->plane_from_widget(end);
    // This comes last, because it renders and that frame should show the final placement.
    if (end)
      self->set_moving(false);
  }

  // ---- pictures ----
  bool write_png(const std::string& path) {
    vtkNew<vtkWindowToImageFilter> grab;
    grab->SetInput(rw);
    grab->SetInputBufferTypeToRGB();
    grab->ReadFrontBufferOff();
    grab->Update();
    namespace fs = std::filesystem;
    const fs::path target(path);
    // The picture goes to a temporary name beside the target, on the same file system, and is then
    // renamed. A reader of the target thus sees the former picture or the whole new one, and the
    // process id keeps two programs' temporary files apart.
    fs::path tmp = target;
    tmp += ".tmp" + std::to_string(getpid());
    vtkNew<vtkPNGWriter> w;
    w->SetFileName(tmp.string().c_str());
    w->SetInputConnection(grab->GetOutputPort());
    w->Write();
    std::error_code ec;
    // A reported error, a missing file and an empty one all count as failure; the remnant is
    // removed and the existing target stays untouched.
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
};

// ---- Window ----

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Returns null and fills error, if given, when no display is available. Otherwise the window has
// been drawn once and has taken in the server's current state by the time it returns.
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
  // The entries made above are drained while shot_armed is still false, so groups already present
  // do not trigger the screenshot.
  impl->process_pending();
  impl->shot_armed = true;
  if (options.run_server_loop) {
    Impl* p = impl.get();
    // The thread starts last, on a finished window. The raw pointer stays valid because only the
    // owning unique_ptr moves, and the destructor joins the thread before the object goes.
    p->loop = std::thread([p] {
      p->server.run();
      p->loop_done.store(true);
    });
  }
  return std::unique_ptr<Window>(new Window(std::move(impl)));
}

Window::~Window() {
  Impl& s = *impl_;
  // Joinable only if create() started the loop; a server run by the caller is not stopped here.
  if (s.loop.joinable()) {
    s.server.request_stop();
    s.loop.join();
  }
  // The observer is part of the object about to be destroyed, so the server has to let go of it
  // first.
  s.server.set_observer(nullptr);
  // The widgets are switched off while their interactor and renderer still exist.
  s.box_widget->SetEnabled(0);
  s.plane_widget->SetEnabled(0);
  s.rw->Finalize();
}

int Window::run() {
  Impl& s = *impl_;
  if (s.opt.offscreen) {
    // Without a visible window there are no events to process, so this loop just drains the
    // hand-over once per timer period.
    while (!s.quit && !s.loop_done.load()) {
      s.process_pending();
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max(s.opt.timer_ms, 1)));
    }
  } else if (!s.quit) {
    // Our own loop over the interactor's events: the hand-over runs every timer_ms, and the window's
    // close button ends it through the interactor's Done flag.
    s.iren->Initialize();
    // Clears a Done flag left by an earlier run, which would end the loop at once.
    s.iren->SetDone(false);
    s.render();
    const auto period = std::chrono::milliseconds(std::max(s.opt.timer_ms, 1));
    auto next = Clock::now() + period;
    while (!s.quit && !s.iren->GetDone() && !s.loop_done.load()) {
      s.iren->ProcessEvents();
      if (Clock::now() >= next) {
        s.process_pending();
        next = Clock::now() + period;
      }
      // A short sleep keeps the loop from occupying a processor while still answering the mouse
      // promptly.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // The result serves as an exit code: 1 if the requested screenshot could not be written,
  // otherwise 0.
  return s.shot_failed ? 1 : 0;
}

void Window::process_pending() { impl_->process_pending(); }
void Window::render() { impl_->render(); }

// Sends the key through the interactor, so it takes the same route as a real key press, by way of
// the style to Impl::key().
void Window::key(const std::string& keysym) {
  Impl& s = *impl_;
  s.iren->SetKeySym(keysym.c_str());
  // Only one-character symbols carry a code; names such as "Up" are told apart by their symbol.
  s.iren->SetKeyCode(keysym.size() == 1 ? keysym[0] : 0);
  s.iren->InvokeEvent(vtkCommand::KeyPressEvent, nullptr);
  s.iren->InvokeEvent(vtkCommand::CharEvent, nullptr);
  s.iren->InvokeEvent(vtkCommand::KeyReleaseEvent, nullptr);
}

// Press and release happen at the same pixel, so the style sees no movement and treats them as a
// click. x and y are VTK display coordinates, as project() returns them.
void Window::click(int32_t x, int32_t y) {
  Impl& s = *impl_;
  s.iren->SetEventInformation(x, y, 0, 0, 0, 0);
  s.iren->InvokeEvent(vtkCommand::MouseMoveEvent, nullptr);
  s.iren->InvokeEvent(vtkCommand::LeftButtonPressEvent, nullptr);
  s.iren->InvokeEvent(vtkCommand::LeftButtonReleaseEvent, nullptr);
}

void Window::set_view(ViewPreset preset) {
  impl_->set_view(preset);
  impl_->render();
}
// Like the setters that follow, this changes the scene without drawing it; the caller calls
// render() when the picture is wanted.
void Window::set_channel(int32_t channel) { impl_->set_channel(channel); }
void Window::set_window_level(double window, double level) {
  impl_->win = std::max(window, 1e-6);
  impl_->lev = level;
  impl_->apply_window_level();
}
void Window::set_volume_rendering(bool on) { impl_->set_volume(on); }
void Window::set_slices_visible(bool on) { impl_->set_slices(on); }
void Window::set_moving(bool moving) { impl_->set_moving(moving); }
// The enumerator's value is used directly as an axis index, so it must agree with 0 sagittal, 1
// coronal and 2 axial.
void Window::set_chosen_slice(SliceAxis axis) { impl_->chosen = static_cast<int32_t>(axis); }

// lo and hi are in voxels. The widget is placed there and sends the three events of a real drag,
// so snapping and the report to the server run through widget_thunk().
void Window::drag_box_widget(const double lo[3], const double hi[3]) {
  Impl& s = *impl_;
  if (!s.box_widget_on)
    s.toggle_box_widget();
  double b[6];
  for (int k = 0; k < 3; ++k) {
    b[2 * k] = lo[k] * s.vs;
    b[2 * k + 1] = hi[k] * s.vs;
  }
  s.box_rep->PlaceWidget(b);
  s.box_widget->InvokeEvent(vtkCommand::StartInteractionEvent, nullptr);
  s.box_widget->InvokeEvent(vtkCommand::InteractionEvent, nullptr);
  s.box_widget->InvokeEvent(vtkCommand::EndInteractionEvent, nullptr);
}

// Turns the widget's plane and plays the events of a drag. The new directions are read from its
// corners, and at the end the plane is placed back through the cursor.
void Window::turn_oblique_plane(const double normal[3]) {
  Impl& s = *impl_;
  if (!s.plane_widget_on)
    s.toggle_plane_widget();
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
  auto it = impl_->groups.find(id);
  // An unknown id gives a default summary instead of an error.
  return it == impl_->groups.end() ? GroupSummary{} : it->second.summary;
}

bool Window::project(const double voxel_xyz[3], double* x, double* y) const {
  Impl& s = *impl_;
  const double w[3] = {voxel_xyz[0] * s.vs, voxel_xyz[1] * s.vs, voxel_xyz[2] * s.vs};
  vtkCamera* cam = s.ren->GetActiveCamera();
  double pos[3], dop[3];
  cam->GetPosition(pos);
  cam->GetDirectionOfProjection(dop);
  // The dot product is the depth of the point along the view direction. At zero or below it lies
  // level with or behind the camera, where projection has no meaning; x and y are then left
  // untouched.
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
  // render() has just drawn the frame, so the filter reads it as it is instead of drawing a second
  // time.
  grab->ShouldRerenderOff();
  grab->Update();
  vtkImageData* img = grab->GetOutput();
  Snapshot out;
  int d[3];
  img->GetDimensions(d);
  out.width = d[0];
  out.height = d[1];
  const auto* p = static_cast<const uint8_t*>(img->GetScalarPointer());
  // Three bytes per pixel without padding, in VTK's order from the bottom row up: 640 x 480 gives
  // 921600 bytes.
  out.rgb.assign(p, p + 3 * static_cast<size_t>(d[0]) * static_cast<size_t>(d[1]));
  return out;
}

bool Window::write_png(const std::string& path) { return impl_->write_png(path); }

double Window::time_rotation(int32_t frames, double degrees, bool moving) {
  Impl& s = *impl_;
  s.render();
  // Work still queued from this first frame must be finished before the clock starts, or it would
  // be charged to the rotation.
  s.rw->WaitForCompletion();
  s.set_moving(moving);
  const auto t0 = Clock::now();
  for (int32_t i = 0; i < frames; ++i) {
    // The camera is not turned back afterwards, so the view ends up rotated by frames times
    // degrees.
    s.ren->GetActiveCamera()->Azimuth(degrees);
    s.render();
  }
  // Waits for the last frames to be really drawn, so the time covers the drawing and not just its
  // submission.
  s.rw->WaitForCompletion();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  s.set_moving(false);
  return frames > 0 ? ms / frames : 0.0;
}

// ---- zentraview ----

int run_window(Server& server, const WindowOptions& options) {
  std::string why;
  WindowOptions o = options;
  // Applied to a copy, since the caller's options are const: here the window always runs the
  // server's loop in its own thread.
  o.run_server_loop = true;
  auto w = Window::create(server, o, &why);
  if (!w) {
    std::fprintf(stderr, "zentraview: %s\n", why.c_str());
    // Distinguishes a window that could not be opened from a failed screenshot, for which run()
    // returns 1.
    return 2;
  }
  const int rc = w->run();
  w.reset(); // stops and joins the server's loop
  return rc;
}

} // namespace kub::renderer
