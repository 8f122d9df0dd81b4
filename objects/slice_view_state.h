#pragma once
// SliceViewState: the geometry of one slice view and of the region drawn in it (a sphere, or a
// freehand outline with its 256 x 256 pixel mask). Every ROI, every study region selection and every
// editor or panel view holds its own copy; copies are made in place so that a view pointing at a
// state keeps pointing at it. Also the serialized form (112 + 4 n bytes, little-endian) shared by the
// object files and the work session file, the freehand mask fill and the grey window.
//
// Serialized SliceViewState:
//   OFFSET SIZE DESCRIPTION
//        0    4 int32 channel
//        4    4 float window_low
//        8    4 float window_high
//       12    4 int32 view_type
//       16    4 float scale
//       20   12 float center x, y, z
//       32   12 float axis_u x, y, z
//       44   12 float axis_v x, y, z
//       56   12 float sphere_center x, y, z
//       68   12 float sphere_axis_u x, y, z
//       80   12 float sphere_axis_v x, y, z
//       92    4 float sphere_radius_ratio
//       96    4 int32 draw_mode
//      100    4 float radius
//      104    4 int32 num_points n (0..4096)
//      108    4 int16 press x, int16 press y
//      112   4n n pairs int16 x, int16 y (outline, view pixels)

#include "base/byte_order.h"
#include "base/owner.h"
#include "volume/raw_volume.h"

#include <cstddef>
#include <cstdint>

// View types.
enum : int32_t {
  KUB_VIEW_AXIAL = 123,
  KUB_VIEW_SAGITTAL = 524,
  KUB_VIEW_CORONAL = 651,
  KUB_VIEW_OBLIQUE = 967,
  KUB_VIEW_SPHERICAL = 346,
};

// What a view draws for its region.
enum : int32_t {
  KUB_DRAW_SPHERE = 246,
  KUB_DRAW_FREEHAND = 734,
};

// roi_mask pixel values.
enum : uint8_t {
  KUB_MASK_INSIDE = 255,
  KUB_MASK_RIM = 254,
};

inline constexpr int32_t kub_view_pixels = 256;         // views and masks are 256 x 256
inline constexpr int32_t kub_max_outline_points = 4096; // outline capacity
inline constexpr size_t kub_slice_view_state_fixed_bytes = 112;

struct KubOutlinePoint {
  int16_t x; // view pixel column 0..255
  int16_t y; // view pixel row 0..255
};

struct SliceViewState {
  KubRawImageData
      *display_planes[2];    // owned; [0] the sampled slice (channel's unit), [1] bytes shown; never serialized
  KubRawImageData *roi_mask; // owned 256 x 256 bytes: 255 inside, 254 rim, 0 outside; never serialized
  KubIntSize3D matrix_size;  // x, y, z of the attached volume (0 until attached)
  int32_t channel;           // channel shown
  float window_low;          // grey window of the shown channel
  float window_high;
  int32_t view_type;         // KUB_VIEW_*
  float scale;               // view pixels per voxel; 512 / x-size once attached
  KubVector3D center;        // volume point at the view centre; the ball centre of a sphere
  KubVector3D axis_u;        // unit direction of the view's pixel x axis
  KubVector3D axis_v;        // unit direction of the view's pixel y axis
  KubVector3D sphere_center; // centre of the spherical view's viewing sphere
  KubVector3D sphere_axis_u; // orthonormal pair spanning the spherical view; u x v points to the viewer
  KubVector3D sphere_axis_v;
  float sphere_radius_ratio; // viewing sphere radius / sphere_center.x
  int32_t draw_mode;         // KUB_DRAW_*
  float radius;              // ball radius, voxels
  int32_t num_points;        // outline points in use, 0..4096
  int16_t press_x;           // view pixel of the last button press
  int16_t press_y;
  KubOutlinePoint points[kub_max_outline_points]; // freehand outline, view pixels
  // Derived from the fields above by update_slice_view_state; never serialized.
  KubVector3D normal;       // axis_u x axis_v
  KubVector3D scaled_u;     // axis_u / scale: volume step per view pixel column
  KubVector3D scaled_v;     // axis_v / scale
  KubVector3D plane_origin; // volume point of view pixel (0, 0)
  int32_t mask_width;       // 256
  int32_t mask_height;      // 256
};

// CONSTRUCTOR: defaults of a new view (axial, scale 1.0, radius 3.0, draw mode sphere, empty outline).
// nullptr when memory is exhausted.
SliceViewState *new_slice_view_state();
// DESTRUCTOR: ignores nullptr.
void delete_slice_view_state(SliceViewState *g);
// Makes dst an exact copy of src, images included, keeping dst's address. 0 / -1 (nothing changed).
int32_t copy_slice_view_state(SliceViewState *dst, const SliceViewState *src);
// New copy of src, or nullptr.
SliceViewState *duplicate_slice_view_state(const SliceViewState *src);

// Sets view_type and, for the planar types, their canonical axes (oblique and spherical keep theirs).
void set_slice_view_type(SliceViewState *g, int32_t view_type);
// Recomputes the derived values.
void update_slice_view_state(SliceViewState *g);
// Grey window of the state's channel: 0.5 x min and 0.75 x max over the central box (grey channels);
// window_low 255.0 for other channel types. Nothing for a null volume or a channel outside it.
void set_grey_window(SliceViewState *g, const KubRawVolumeData *volume);
// Binds the state to a volume: matrix size, scale 512 / x-size, grey window.
void attach_slice_view_state_to_volume(SliceViewState *g, const KubRawVolumeData *volume);
// The viewing sphere's point that faces the viewer: sphere_center + R (sphere_axis_u x sphere_axis_v).
KubVector3D get_sphere_facing_point(const SliceViewState *g);
// Radius of the viewing sphere: sphere_radius_ratio x sphere_center.x. Every user of the viewing
// sphere (display, regions, seeds, painted voxels) takes it from here.
float get_viewing_sphere_radius(const SliceViewState *g);
// The volume point shown at view pixel (px, py) (pixel units, 128 the view centre). Planar views:
// center + ((px - 128) axis_u + (py - 128) axis_v) / scale. Spherical view: the viewing-sphere point
// sphere_center + R d / |d|, d = ((px - 128) sphere_axis_u + (py - 128) sphere_axis_v) / scale + R n,
// n = sphere_axis_u x sphere_axis_v, R the viewing-sphere radius (sphere_center itself when |d| = 0).
// No display offset: graphics add their 0.5 themselves.
KubVector3D view_pixel_to_volume(const SliceViewState *g, float px, float py);

// roi_mask pixels, row-major (y * 256 + x); nullptr when the state has no mask image.
uint8_t *slice_view_roi_mask(SliceViewState *g);
const uint8_t *slice_view_roi_mask(const SliceViewState *g);

// Fills roi_mask from the outline: the closed polygon through the outline points, its outline pixels
// included, becomes 255; then the rim passes (254 just outside and on the image border).
void rebuild_freehand_mask(SliceViewState *g);

// ---- serialized form ----
size_t get_serialized_size_of_slice_view_state(const SliceViewState *g); // 112 + 4 n
// Writes get_serialized_size_of_slice_view_state(g) bytes; returns them.
size_t serialize_slice_view_state(const SliceViewState *g, uint8_t *buffer);

namespace kub::objects {

// Parsed serialized fields, checked against the bytes given; applied with apply_serialized_view.
struct SerializedView {
  int32_t channel;
  float window_low, window_high;
  int32_t view_type;
  float scale;
  KubVector3D center, axis_u, axis_v, sphere_center, sphere_axis_u, sphere_axis_v;
  float sphere_radius_ratio;
  int32_t draw_mode;
  float radius;
  int32_t num_points;
  int16_t press_x, press_y;
  const uint8_t *point_bytes; // 4 n bytes inside the caller's buffer
};

// Reads one serialized state; false (one console line) when the bytes run out or num_points is not 0..4096.
bool read_serialized_view(ByteReader &in, SerializedView *out);
// Restores the serialized fields into g; images, matrix size and derived values stay (derived recomputed).
void apply_serialized_view(const SerializedView &v, SliceViewState *g);

using SliceViewStateDeleter = Releaser<&delete_slice_view_state>;
} // namespace kub::objects
