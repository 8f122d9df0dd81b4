#pragma once
// What the slice view's mouse gestures and buttons do to its geometry, without any toolkit. A drag
// works from copies taken at the press (SliceViewDragStart) and the press pixel (press_x, press_y of
// the state), so that every motion event sets the geometry from the start and never accumulates.

#include "objects/slice_view_state.h"
#include "volume/raw_volume.h"

#include <cstdint>

struct SliceViewDragStart {
  KubVector3D center;        // geometry at the press
  KubVector3D sphere_axis_u; // spherical view axes at the press
  KubVector3D sphere_axis_v;
  float sphere_radius_ratio;
  float radius;
  float window_low;
  float window_high;
};

void take_drag_start(const SliceViewState* g, SliceViewDragStart* start);

// Press at pixel (x, y): remembers it; a freehand press starts a new one-point outline.
void begin_view_drag(SliceViewState* g, int32_t x, int32_t y, SliceViewDragStart* start);
// Ctrl-drag to (x, y) with button 1 (pan / turn the sphere), 2 (move through slices / sphere size) or
// 3 (grey window). Other buttons change nothing; returns whether the geometry changed.
bool apply_ctrl_drag(SliceViewState* g, const SliceViewDragStart& start, int32_t button, int32_t x, int32_t y);
// Plain drag: a freehand outline grows by (x, y) up to 4096 points; a sphere's radius follows the
// vertical distance from the press, at least 1.0.
void apply_plain_drag(SliceViewState* g, const SliceViewDragStart& start, int32_t x, int32_t y);

// The buttons' geometry part. Zoom and channel steps also discard the outline (num_points 0, empty mask).
void zoom_view_in(SliceViewState* g);
void zoom_view_out(SliceViewState* g); // never below 1.0
// Channel + step when it is a channel of volume; then the grey window; the outline is discarded.
void step_view_channel(SliceViewState* g, const KubRawVolumeData* volume, int32_t step);
// Threshold display: the window becomes [m, m + 1] around its middle m.
void set_threshold_window(SliceViewState* g);
// Empty outline and mask.
void discard_outline(SliceViewState* g);
