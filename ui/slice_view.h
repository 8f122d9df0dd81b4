#pragma once
// The slice view: a 256 x 256 drawing area showing one channel of the loaded volume on a plane or on a
// viewing sphere, with its zoom, channel, grey-window and threshold buttons, the "sync." toggle and
// the five view-type menu bars, and every mouse gesture that draws a sphere or a freehand region in
// it. The geometry it shows and edits is a SliceViewState, normally one held by a panel state and
// borrowed here, so that storing and loading objects works on plain data. GUI thread only.

#include "objects/slice_view_state.h"
#include "ui/view_gestures.h"
#include "volume/raw_volume.h"

#include <cstdint>
#include <gtk/gtk.h>
#include <vector>

inline constexpr int32_t kub_view_type_count = 5;
// View types in menu-bar order: axial, sagittal, coronal, oblique, spherical.
extern const int32_t kub_view_types[kub_view_type_count];

// One pointer position of a drag: pixel, and 1 Ctrl / 2 Shift held.
struct SliceViewGesturePoint {
  int32_t x, y, mods;
};

struct SliceView {
  GtkWidget* owner;                           // the main window (may be null)
  GtkWidget* frame;                           // outer frame (border 4, no shadow): the widget to pack
  GtkWidget* drawing_area;                    // 256 x 256
  GtkWidget* buttons[6];                      // zoom in, zoom out, " < ", " > ", " G ", " T "
  GtkWidget* sync_toggle;                     // "sync."
  GtkWidget* type_menus[kub_view_type_count]; // one menu bar per view type
  GtkWidget* type_items[kub_view_type_count][kub_view_type_count]; // [bar][type] menu items
  void (*changed_callback)();                                      // the owning panel's change handler, may be null
  void* visual;                                                    // drawing resources (toolkit objects), not owned
  void* colormap;
  void* gc;
  void* font;
  uint16_t region_color[3]; // colour of the drawn region
  KubRawVolumeData* volume; // not owned; null until attached
  SliceViewState* geometry; // borrowed from a panel state, or owned (owns_geometry)
  bool owns_geometry;
  int32_t enabled; // 0 draws a dark grey square
  int32_t* sync;   // "sync." flag: a panel state's, or own_sync
  int32_t own_sync;
  int32_t dragging;              // 1 between a press in the area and its release
  int32_t drag_button;           // button of that press
  int32_t callback_pending;      // a "sync." click: the next renderer update calls back once
  int32_t applying_type;         // 1 while apply_view_type runs
  SliceViewDragStart drag_start; // copies taken at the press
  float display_range[2];        // 0.0, 255.0
  int32_t setting_toggle;        // 1 while the toggle is set from code
  std::vector<SliceViewGesturePoint> gesture; // the press and motion positions of the last drag
  SliceViewGesturePoint gesture_release;      // and where it was released
  // Told of every finished drag (before the outline is finished), with the released button.
  void (*gesture_done)(SliceView* view, int32_t button);
};

// CONSTRUCTOR: a view whose widgets are not yet packed (pack view->frame). geometry and sync may be
// null: the view then owns a new geometry and its own sync flag (on). The record is released with its
// frame's widgets.
SliceView* new_slice_view(GtkWidget* owner, void (*changed_callback)(), SliceViewState* geometry, int32_t* sync);

void set_view_drawing_resources(SliceView* view, void* visual, void* colormap, void* gc, void* font);
// volume = it; scale 512 / x-size, matrix size, grey window of the geometry.
void attach_volume_to_view(SliceView* view, KubRawVolumeData* volume);
// After a render: when every shown value lies at or above the top of the automatic grey window (the
// window set_grey_window gives; the phantom's So is one value inside the head), the view would be one
// white square. The window then becomes the shown values' range, or [0, 4/3 x value] (light grey, and
// the threshold display of its middle shows the value white) for a single value; true when it changed (render again). Binary displays and windows the user set stay.
bool fit_saturated_window(SliceViewState* geometry, const KubRawVolumeData* volume);
// Points the view at another geometry (not owned); the owned one is released.
void set_view_geometry(SliceView* view, SliceViewState* geometry);
void set_view_channel(SliceView* view, int32_t channel);
void enable_view(SliceView* view);
void disable_view(SliceView* view);
void set_view_sync(SliceView* view, int32_t on);
int32_t get_view_sync(const SliceView* view);
void set_view_region_color(SliceView* view, const uint16_t rgb[3]);
// The view-type menus' action (123, 524, 651, 967, 346).
void select_view_type(SliceView* view, int32_t type);
// select_view_type with the geometry's own type, keeping the outline and the sync state.
void apply_view_type(SliceView* view);
// Only while sync is 1: centre on the renderer's cursor (an oblique view also takes its plane axes),
// the pending callback, a new image, the outline dropped.
void follow_renderer(SliceView* view,
                     const KubVector3D& cursor,
                     const KubVector3D& plane_u,
                     const KubVector3D& plane_v);
// Samples the image (planar or spherical by view type); a saturated automatic window is fitted.
void render_view(SliceView* view);
void redraw_view(SliceView* view); // queues a repaint and overlay
// The drawn outline into the region (mask, traced boundary).
void finish_freehand_outline(SliceView* view);
// Outline from a white region of a binary display at pixel (x, y).
void pick_binary_region(SliceView* view, int32_t x, int32_t y);

// The mouse gestures in the drawing area (the event handlers call these; a replayed drag does too).
void slice_view_press(SliceView* view, int32_t button, int32_t x, int32_t y);
void slice_view_motion(SliceView* view, int32_t x, int32_t y, bool ctrl, bool shift);
void slice_view_release(SliceView* view, int32_t button, int32_t x, int32_t y);

// Repaint and overlay into cr (the "draw" handler's work; tests and screenshots call it too).
void paint_slice_view(SliceView* view, cairo_t* cr);
