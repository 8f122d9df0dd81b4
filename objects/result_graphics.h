#pragma once
// Result graphics: what the renderer draws for analysis results and regions. Track lines become one
// hairline or tube per half-line with per-node colours (five colour codes) and an opacity that fades
// where the tensor turns planar; diffusion profile points become ellipsoid, star or envelope-surface
// glyphs; regions become spheres, outlines and voxel surfaces in the ROI 3D object group.
// Positions sent are voxel coordinates + 0.5. Reads the current study and app; GUI thread only.
//
// The envelope surface is a 2D RBF (bi-harmonic, code 364) over (longitude, latitude) of the ADC
// measured along each MPG direction, with the poles replicated every 10 degrees; its solution lives in
// app->rbf_check_solution and is rebuilt when the DWI count changes, the mesh tables once per run.

#include "dti/fiber_tracking.h"
#include "dti/tensor.h"
#include "link/object_group.h"
#include "volume/raw_volume.h"

#include <cstdint>

// Envelope mesh: 19 latitude rows of 37 vertices (the seam column repeated), two triangles per cell.
inline constexpr int32_t kub_envelope_vertices = 703;
inline constexpr int32_t kub_envelope_triangles = 1296;

// ---- track lines ----
// RGBA per node (4 floats each, n = tl->nNodes entries) by the current tracking / modeling study's
// colouring; alpha fades from 1 at the seed. Nothing without such a study or nodes.
void build_trakline_colors(const KubTrakLineBuffer* tl, float* rgba, int32_t pair_index);
// Colour of pair i under the unique colouring (r, g, b in 0..1).
void unique_line_color(int32_t pair_index, float rgb[3]);
// Colour of node k under the distance colouring.
void distance_color(int32_t node_index, float rgb[3]);
// CONSTRUCTORS: a polyline / tube of the half-line (owned by the caller or a group); nullptr on failure.
// Tubes carry their fading as radii (volume width / 320 x alpha) and are thinned beyond 10 nodes.
KubPolylineObject* make_hairline_object(const KubTrakLineBuffer* tl, int32_t pair_index);
KubTubeObject* make_tube_object(const KubTrakLineBuffer* tl, int32_t pair_index);
// Replaces the current study's object group with two entries per visible pair (forward, backward) and
// writes "Seed:%d, Lines:%d/%d\n" into text (at least 64 bytes). Nothing without a tracking or modeling study.
void make_trakline_object_group(const KubFibeTrakBuffer* result, char* text);
// Whether make_trakline_object_group builds the line shapes. Off in a process that draws nothing (the
// batch tool): the group keeps its entries and count, without objects. On by default.
void set_trakline_shapes(bool on);

// ---- diffusion profile glyphs ----
// Glyph scale and exponent of the running profile analysis (set when it starts).
void set_profile_glyph_style(float scale, float exponent);
// KubAddProfileGraphicsFunc: appends one glyph of the current study's symbol to its object group.
// Adds 0.5 to each coordinate of position (the caller's array).
void add_profile_glyph(KubVector3D* position, KubDiffusionTensorData* tensor);
// CONSTRUCTOR: radii l1 s, (l2/l1)^p l1 s, (l3/l1)^p l1 s along e1, e2, e3 (three floats each).
KubEllipsoidObject* make_tensor_ellipsoid_glyph(const KubVector3D* centre,
                                                const float* e1,
                                                const float* e2,
                                                const float* e3,
                                                float l3,
                                                float l2,
                                                float l1,
                                                float p,
                                                float scale);
// CONSTRUCTOR: nested group of 2 N segments along +/- each MPG direction, length (ADC/M)^p M s; rgba
// nullptr colours each segment by its own direction.
KubObjectGroup* make_star_glyph(const KubVector3D* centre, float p, float scale, const float* rgba);
// Fills the envelope-surface cache for app->dti_data; 1, or 0 when it cannot (no data, fewer than one
// DWI channel, no memory).
int32_t prepare_envelope_surface();
// CONSTRUCTOR: the envelope mesh (1296 triangles, 703 vertices) at centre; *strongest receives the
// channel index of the largest ADC. nullptr without a prepared cache or when the RBF fails.
KubTriangleMeshObject* make_envelope_surface_glyph(const KubVector3D* centre, float p, float scale, int32_t* strongest);
// Control point count of the envelope cache (0 until prepared).
int32_t get_envelope_control_point_count();

// ---- ROI 3D objects ----
// Rebuilds app->roi_object_group from the current study's regions (capacity 32).
void update_study_region_objects();
// Rebuilds app->roi_object_group from every visible ROI object in its own colour.
void update_roi_objects();
// The one of the two for the page shown: the current study's regions on the study performer page, every
// visible ROI otherwise (refresh_roi_objects).
void build_roi_objects();
// CONSTRUCTOR: voxel surface (entry type 99) of the 1-voxels of channel 0 of a byte volume, origin 0.5.
KubObjectGroup* make_voxel_surface_group(const KubRawVolumeData* mask, const float rgba[4]);
