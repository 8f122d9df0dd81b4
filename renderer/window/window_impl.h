#pragma once
// The window's private parts: the hand-over from the server's thread, the view style and Window::Impl,
// whose members live in window.cpp (set-up), window_volume.cpp, window_groups.cpp, window_handover.cpp
// and window_commands.cpp.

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
#include <vtkMath.h>
#include <vtkMatrix4x4.h>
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

namespace window_detail {

using Clock = std::chrono::steady_clock;

// What the server's thread hands over; the window's thread takes it in process_pending().
class Handover final : public ServerObserver {
public:
  void volume_changed() override {
    std::lock_guard<std::mutex> l(m);
    volume = true;
  }
  void object_group_changed(int32_t id) override {
    std::lock_guard<std::mutex> l(m);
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

  struct Changes {
    bool volume = false, cursor = false, box = false, voxel = false;
    std::set<int32_t> groups;
    bool any() const { return volume || cursor || box || voxel || !groups.empty(); }
  };
  Changes take() {
    std::lock_guard<std::mutex> l(m);
    Changes c;
    c.volume = volume;
    c.cursor = cursor;
    c.box = box;
    c.voxel = voxel;
    c.groups.swap(groups);
    volume = cursor = box = voxel = false;
    return c;
  }

private:
  std::mutex m;
  bool volume = false, cursor = false, box = false, voxel = false;
  std::set<int32_t> groups;
};

inline void normalize(double v[3]) {
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (n > 0.0)
    for (int k = 0; k < 3; ++k)
      v[k] /= n;
}

inline void cross(const double a[3], const double b[3], double out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

inline double get(const KubVector3D& c, int k) { return k == 0 ? c.x : k == 1 ? c.y : c.z; }
inline void put(KubVector3D& c, int k, double v) {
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
    pressed_ = true;
    moved_ = false;
    Interactor->GetEventPosition(x_, y_);
    Superclass::OnLeftButtonDown();
  }
  void OnMouseMove() override {
    int x = 0, y = 0;
    Interactor->GetEventPosition(x, y);
    if (pressed_ && std::abs(x - x_) + std::abs(y - y_) > 3)
      moved_ = true;
    Superclass::OnMouseMove();
  }
  void OnLeftButtonUp() override {
    Superclass::OnLeftButtonUp();
    const bool click = pressed_ && !moved_;
    pressed_ = false;
    if (click && on_click)
      on_click(x_, y_);
  }
  void OnKeyPress() override {
    const char* sym = Interactor->GetKeySym();
    if (on_key)
      on_key(sym ? sym : "");
  }
  void OnChar() override {} // the stock keys (quit, wireframe, stereo...) stay off

private:
  bool pressed_ = false, moved_ = false;
  int x_ = 0, y_ = 0;
};

// Mapper set up for the "colours" point array of the scene builder.
vtkSmartPointer<vtkPolyDataMapper> colour_mapper();

} // namespace window_detail

using namespace window_detail;

struct Window::Impl {
  Server& server;
  WindowOptions opt;
  Handover handover;
  std::thread loop;
  std::atomic<bool> loop_done{false};
  bool quit = false;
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
  int32_t channel_unit = -1, channel_type = -1;
  double vs = 1.0;
  ChannelImage image;
  double win = 1.0, lev = 0.5;
  bool slices_on = true;
  bool volume_on = false;
  int32_t chosen = 2; // axis the arrow keys step: 2 axial, 1 coronal, 0 sagittal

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
    std::vector<vtkSmartPointer<vtkActor>> actors;
    GroupSummary summary;
    vtkSmartPointer<vtkPolyData> lines;     // all line points
    vtkSmartPointer<vtkPolyData> lines_lod; // every lod_step-th point of each line, for moving views
    int32_t lod_step = 1;
    vtkSmartPointer<vtkPolyDataMapper> lines_mapper;
    vtkSmartPointer<vtkActor> lines_actor;
    // A dark, wider copy of the lines drawn just behind them, so that they stand apart from slices
    // of any colour (hidden while the view moves).
    vtkSmartPointer<vtkActor> halo_actor;
    vtkSmartPointer<vtkPolyDataMapper> halo_mapper;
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
  bool moving = false;
  vtkNew<vtkCallbackCommand> on_style;
  // Lines and tubes are drawn moved towards the eye along their lines of sight by this many voxels,
  // halos a little less: where they run in a shown slice plane, or a voxel behind it seen at up to
  // about 65 degrees from its normal, they show in front of it; on the screen they stay in place.
  static constexpr double kLineLift = 2.5, kHaloLift = 2.2;
  vtkNew<vtkCallbackCommand> on_render_start;

  // screenshots
  bool shot_armed = false; // groups held when the window opens do not count as arriving
  bool shot_done = false, shot_failed = false;
  int32_t shots = 0;

  explicit Impl(Server& s, const WindowOptions& o) : server(s), opt(o) {}

  // ---- set-up ----
  void build();

  // ---- volume ----
  void load_volume(bool initial);

  // From the channel's whole value range, or (the first window of a channel) from its percentiles.
  void auto_window_level(bool whole_range = false);

  void apply_window_level();

  bool has_volume() const { return image.slices && dims[0] > 0 && dims[1] > 0 && dims[2] > 0; }

  void bounds(double b[6]) const;

  int32_t slice_index(int k) const;

  // Slices, crosshair, box outline and oblique plane for the current cursor, box and voxel size.
  void update_geometry();

  bool box_widget_busy = false, plane_widget_busy = false;

  void place_box_widget();

  void place_plane_widget();

  // ---- groups ----
  void drop_group(int32_t id);

  void load_group(int32_t id);

  // ---- lines while moving ----
  int32_t lod_step() const;

  void frame_done();

  static void frame_thunk(vtkObject*, unsigned long event, void* client, void*);

  // Every step-th point of each line, its first and last kept; points and colours shared.
  static vtkSmartPointer<vtkPolyData> thinned(vtkPolyData* full, int32_t step);

  // Points each group's lines mapper at its full or thinned lines.
  void apply_lod();

  void set_moving(bool on);

  static void style_thunk(vtkObject*, unsigned long event, void* client, void*);

  // Sets the lift of every group's line and tube actors for the current camera (before each render).
  void lift_lines();

  static void render_start_thunk(vtkObject*, unsigned long, void* client, void*);

  // ---- hand-over ----
  void process_pending();

  void take_due_screenshot(bool group_arrived);

  void terminate() { quit = true; }

  void update_hud();

  void render();

  // ---- the user's commands ----
  void set_view(ViewPreset p);

  void move_cursor(const KubVector3D& c);

  void step_slice(int d);

  void set_channel(int32_t ch);

  void set_slices(bool on);

  void set_volume(bool on);

  void toggle_box_widget();

  void toggle_plane_widget();

  int32_t next_shot_name = 0;
  void key(const std::string& k);

  void pick(int x, int y);

  // ---- widgets ----
  void box_from_widget(bool end);

  void plane_from_widget(bool end);

  static void widget_thunk(vtkObject* caller, unsigned long event, void* client, void*);

  // ---- pictures ----
  bool write_png(const std::string& path);
};

} // namespace kub::renderer
