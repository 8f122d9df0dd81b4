#pragma once
// The renderer's 3D window (VTK lives in this folder only). It observes a kub::renderer::Server and
// shows its volume (three orthogonal slices through the cursor, an optional volume rendering, the
// oblique section), every object group it holds, the cursor crosshair, the box VOI outline and the
// oblique plane; what the user changes here goes back through the server's setters, so the
// workstation sees it on the broadcast board at its next tick.
//
// Threads: the server's observer callbacks only note what changed (under a mutex); a repeating
// interactor timer on the window's thread applies it. All VTK calls run on the thread that made the
// window.
//
// Mouse: left drag rotates, middle drag (or shift + left) pans, right drag or the wheel zooms; a left
// click without a drag on a slice moves the cursor there. While the view or a widget moves, the
// line objects are drawn from every n-th point and many tubes as their centrelines, so that
// software OpenGL keeps up; the still frame after the drag has them all. A line at the bottom left
// shows the channel, window and level, and which slice the arrow keys move.
// Keys:
//   Up / Down            move the chosen slice (and the cursor) one voxel up / down its axis
//   Page Up / Page Down  choose that slice: axial -> coronal -> sagittal (Page Down goes back)
//   [ / ]                previous / next channel
//   w / W                narrow / widen the grey window;  l / L  lower / raise the level
//   a                    window and level from the channel's value range
//   v                    volume rendering on / off;  s  slices on / off
//   b                    box VOI widget on / off (drag its faces and handles to move and resize)
//   o                    oblique plane widget and section on / off (turn it by its normal arrow)
//   1 2 3 0              view from above, the front, the side; the oblique default view
//   r                    fit the camera to the volume
//   k                    screenshot (WindowOptions::screenshot_path, else zentraview-N.png)

#include "renderer/server.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kub::renderer {

struct WindowOptions {
  int32_t width = 960;
  int32_t height = 720;
  std::string title = "zentraview";
  bool offscreen = false;      // draw into a hidden buffer (tests, screenshots)
  bool run_server_loop = true; // the window runs server.run() on a thread of its own
  int32_t timer_ms = 30;       // hand-over period from the server's thread
  int32_t channel = 0;         // shown channel (0 when beyond the volume)
  bool volume_rendering = false;
  // Screenshot: written once to this PNG after the next object group arrives (delay < 0) or this
  // many milliseconds after the window opened (delay >= 0).
  std::string screenshot_path;
  int32_t screenshot_delay_ms = -1;
  bool close_after_screenshot = false;
};

enum class SliceAxis : int32_t { sagittal = 0, coronal = 1, axial = 2 }; // the axis a slice fixes
enum class ViewPreset : int32_t { oblique, axial, coronal, sagittal };

// An RGB picture of the view, bottom row first (display coordinates: x right, y up).
struct Snapshot {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* pixel(int32_t x, int32_t y) const { return rgb.data() + 3 * (static_cast<size_t>(y) * width + x); }
};

// What the window draws for one object group id.
struct GroupSummary {
  bool present = false;
  int32_t actors = 0;     // one per primitive kind the group has
  int64_t line_cells = 0; // segments and polylines
  int64_t line_points = 0;
  int64_t moving_line_points = 0; // line points drawn while the view moves (thinned when many)
  int64_t tube_cells = 0;
  int64_t tube_points = 0;
  int64_t solid_points = 0; // spheres and ellipsoids
  int64_t mesh_triangles = 0;
};

// An X display can be opened (DISPLAY set and reachable). The window needs one.
bool window_display_available();

class Window {
public:
  // Opens the window (or its off-screen buffer) on the server's current state; nullptr and *error
  // when no display can be opened. With options.run_server_loop the server's loop starts here and
  // is stopped (request_stop, join) when the window goes; otherwise the caller must stop its loop
  // before destroying the window.
  static std::unique_ptr<Window> create(Server& server, const WindowOptions& options, std::string* error);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The interactor's loop until the window is closed, the server's loop ends or a screenshot with
  // close_after_screenshot was written. 0, or 1 when a requested screenshot could not be written.
  int run();

  // Applies what the server handed over (volume, groups, cursor, box, voxel size) and renders when
  // anything changed; also takes a due screenshot. The timer calls it; tests call it directly.
  void process_pending();
  void render();

  // ---- the user's commands (what the keys and widgets do) ----
  void key(const std::string& keysym); // as typed: "Up", "Prior", "bracketright", "w", ...
  // A left click (press and release without motion) at display pixel x, y through the interactor.
  void click(int32_t x, int32_t y);
  void set_view(ViewPreset preset);
  void set_channel(int32_t channel);
  void set_window_level(double window, double level);
  void set_volume_rendering(bool on);
  void set_slices_visible(bool on);
  void set_chosen_slice(SliceAxis axis);
  // The box widget placed on [lo, hi) voxel bounds and released, as a drag by the user ends.
  void drag_box_widget(const double lo[3], const double hi[3]);
  // Draw as while the user drags the view (lines thinned) or as still frames.
  void set_moving(bool moving);
  // The plane widget turned to normal n (voxel frame) and released.
  void turn_oblique_plane(const double normal[3]);

  // ---- state ----
  KubIntSize4D volume_size() const; // as shown: x, y, z and channel count (zeros: no volume)
  int32_t channel() const;
  double window() const;
  double level() const;
  bool volume_rendering() const;
  bool slices_visible() const;
  SliceAxis chosen_slice() const;
  KubVector3D cursor() const; // as the window shows it
  void box(int32_t origin[3], int32_t size[3]) const;
  void oblique_plane(float u[3], float v[3]) const;
  double voxel_size() const;
  GroupSummary group_summary(int32_t id) const;
  int32_t screenshots_written() const;

  // ---- pictures ----
  // Display position of a point in voxel coordinates; false when it lies behind the camera.
  bool project(const double voxel_xyz[3], double* x, double* y) const;
  Snapshot snapshot();
  bool write_png(const std::string& path); // via a temporary file beside it
  // Mean milliseconds per frame of `frames` renders, turning the camera `degrees` each, drawn as
  // while the user drags (moving: lines thinned to a point budget) or as still frames.
  double time_rotation(int32_t frames, double degrees, bool moving = true);

  struct Impl;

private:
  explicit Window(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// zentraview's window: runs the server's loop on another thread and the window on this one until
// either ends. 0 when it closed normally, 1 when a requested screenshot failed, 2 when no display
// can be opened (the server's loop was not started; the caller may run headless instead).
int run_window(Server& server, const WindowOptions& options);

} // namespace kub::renderer
