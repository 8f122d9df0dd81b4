#pragma once
// Freehand regions in view pixels without any toolkit: the boundary trace that turns the 255 pixels
// of the 256 x 256 roi_mask into an outline, the 2D dilation, erosion and clearing of the region, the
// finishing of a drawn mouse path, the outline picked from a white region of a binary display, and
// the turning of a viewing sphere towards a point. The editor panels and the slice view call these.

#include "objects/slice_view_state.h"

#include <cstdint>

// Boundary of the 255 pixels of a 256 x 256 byte image, clockwise on screen from start (sx, sy):
// writes at most `capacity` points, the start first, and returns the count. The image's border rows
// and columns must hold no 255 (the trace reads the start's neighbours unchecked).
int32_t trace_region_boundary(const uint8_t* image, int32_t sx, int32_t sy, KubOutlinePoint* points, int32_t capacity);

// Rebuilds the outline from roi_mask: the first 255 pixel of rows and columns 1..254 starts the trace;
// none gives an empty outline.
void trace_freehand_outline(SliceViewState* g);
// One pixel wider: the region and its rim become region, a new rim forms around it; then traced.
void dilate_freehand_region(SliceViewState* g);
// One pixel narrower: the rim is dropped and the region's boundary layer becomes rim; then traced.
void erode_freehand_region(SliceViewState* g);
// Empty mask and outline.
void clear_freehand_region(SliceViewState* g);
// A drawn outline into a region: mask from the outline, border pixels to rim, the traced boundary as
// the new outline, mask again. A self-crossing path becomes the boundary of what it encloses.
void finish_freehand_outline(SliceViewState* g);
// A click at (x, y) on a white pixel of plane 1: plane 1's border becomes 128 and, on a binary display,
// the outline becomes the boundary of the white region there. False when (x, y) is not white.
bool pick_binary_region(SliceViewState* g, int32_t x, int32_t y);

// Turns and resizes the viewing sphere (centre kept) so that its point facing the viewer is p, and
// moves center to p. A p at the sphere centre leaves the sphere as it is.
void set_sphere_facing_point(SliceViewState* g, const KubVector3D& p);
