/*
 * Turns analysis results into renderer objects: tracks become hairlines or tubes, diffusion data
 * become ellipsoid, star or envelope glyphs, and regions become spheres, outlines or voxel
 * surfaces. Tracks and glyphs go into the current study's object_group, regions into
 * app->roi_object_group, and a rebuild of tracks or regions deletes the group before it. Envelope
 * glyphs need prepare_envelope_surface first: it places the control points and inverts the system
 * matrix once, and each glyph multiplies that inverse with its own values. The envelope cache and
 * the glyph style are shared without a lock.
 */
#include "objects/result_graphics.h"

#include "dti/dti_data.h"
#include "dti/rbf.h"
#include "link/voxel_surface.h"
#include "objects/app_context.h"
#include "objects/panel_state.h"
#include "objects/region_geometry.h"
#include "objects/renderer_objects.h"
#include "objects/roi_object.h"
#include "objects/study_object.h"
#include "base/console.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using kub::ObjectGroupPtr;

constexpr float k_pi = 3.141592f;          // the system's pi for the glyph grid
constexpr float k_third_turn = 2.0943947f; // 2 pi / 3 of the distance colouring
constexpr int32_t k_rows = 19;             // latitude rows of the envelope mesh
constexpr int32_t k_cols = 37;             // longitude columns, seam repeated

// Style that add_profile_glyph passes on; the glyph builders take scale and exponent as arguments
// and do not read these variables.
float g_glyph_scale = 1.0f;
float g_glyph_exponent = 1.0f;

// Null without a current study or for a study that is neither fiber tracking nor fiber modeling.
// build_trakline_colors then leaves its colour array untouched and make_trakline_object_group
// keeps the old group.
const FiberDisplaySettings* current_display() {
  const STUDY_OBJECT* s = get_current_study_object();
  if (!s)
    return nullptr;
  if (s->type == KUB_STUDY_FIBER_TRACKING)
    return &s->ft.display;
  if (s->type == KUB_STUDY_FIBER_MODELING)
    return &s->fm.display;
  return nullptr;
}

void set_abs_color(float* rgb, float x, float y, float z) {
  rgb[0] = std::fabs(x);
  rgb[1] = std::fabs(y);
  rgb[2] = std::fabs(z);
}

// Colour of an entry slot; the group owns it.
void set_entry(KubObjectGroup* g, int32_t i, int32_t type, void* object, const float rgba[4]) {
  // Fills the slot directly and does not raise num_objects: the caller keeps i below the group's
  // capacity and sets the count afterwards. The object may be null.
  g->objects[static_cast<size_t>(i)] = object;
  g->object_types[static_cast<size_t>(i)] = type;
  g->object_flags[static_cast<size_t>(i)] = 1;
  KUB_SetObjectColor(g, i, rgba[0], rgba[1], rgba[2], rgba[3]);
}

// ---- envelope-surface cache ----

struct EnvelopeCache {
  // tables_ready covers the angles, triangles and scratch arrays, which are built once. prepared
  // covers the frame, counts and inverse, which depend on the data set, and is cleared at the
  // start of each preparation.
  bool tables_ready = false;
  bool prepared = false;
  // Frame of the mesh: u, the first diffusion direction, is the pole, v points to longitude 0 and
  // w to longitude +90 degrees.
  KubVector3D u{}, v{}, w{};
  int32_t num_cp = 0;
  int32_t num_dwi = 0;
  int32_t first_channel = 0;
  std::vector<int32_t> triangles; // [3 * 1296]
  float cos_theta[k_cols] = {}, sin_theta[k_cols] = {};
  float cos_lambda[k_rows] = {}, sin_lambda[k_rows] = {};
  float theta[k_cols] = {}, lambda[k_rows] = {};
  std::vector<float> vertices, normals, colors, dirs; // scratch, per vertex
  // The system matrix depends on the control points only: its inverse is formed once per preparation
  // and each glyph's weights are inverse x values, the very product a fresh reconstruction computes.
  kub::MatrixPtr inverse;
  const KubRbfSolution2D* solution = nullptr; // the solution the inverse belongs to
};

EnvelopeCache& envelope() {
  static EnvelopeCache c;
  return c;
}

void build_envelope_tables(EnvelopeCache& c) {
  const float two_pi = 2.0f * k_pi, half_pi = k_pi / 2.0f;
  for (int32_t i = 0; i < k_cols; ++i) {
    // Longitudes run from -180 to +180 degrees in steps of 10, so columns 0 and 36 are the same
    // meridian and close the seam. The latitudes below run from +90 degrees in row 0 to -90 in row
    // 18.
    c.theta[i] = static_cast<float>(i) * two_pi / 36.0f - k_pi;
    c.cos_theta[i] = std::cos(c.theta[i]);
    c.sin_theta[i] = std::sin(c.theta[i]);
  }
  for (int32_t j = 0; j < k_rows; ++j) {
    c.lambda[j] = half_pi - static_cast<float>(j) * k_pi / 18.0f;
    c.cos_lambda[j] = std::cos(c.lambda[j]);
    c.sin_lambda[j] = std::sin(c.lambda[j]);
  }
  c.triangles.assign(3 * static_cast<size_t>(kub_envelope_triangles), 0);
  size_t t = 0;
  for (int32_t j = 0; j < 18; ++j)
    for (int32_t i = 0; i < 36; ++i) {
      // The cell has corners k - 1 and k in row j, and k + 36 and k + 37 in row j + 1. For j = 0
      // and i = 0, k is 1 and the triangles are 0, 1, 37 and 38, 37, 1, both wound the same way.
      // The 18 x 36 cells give 1296 triangles.
      const int32_t k = j * 37 + i + 1;
      const int32_t tri[6] = {k - 1, k, k + 36, k + 37, k + 36, k};
      for (int32_t e : tri)
        c.triangles[t++] = e;
    }
  c.vertices.assign(3 * static_cast<size_t>(kub_envelope_vertices), 0.0f);
  c.normals.assign(3 * static_cast<size_t>(kub_envelope_vertices), 0.0f);
  c.colors.assign(4 * static_cast<size_t>(kub_envelope_vertices), 0.0f);
  c.dirs.assign(3 * static_cast<size_t>(kub_envelope_vertices), 0.0f);
  c.tables_ready = true;
}

float dot3(const KubVector3D& a, const KubVector3D& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// A zero vector comes back unchanged instead of being divided by zero, so two coincident track
// nodes give a black directional colour.
KubVector3D normalized(KubVector3D a) {
  const float n = std::sqrt(dot3(a, a));
  if (n > 0.0f)
    a = {a.x / n, a.y / n, a.z / n};
  return a;
}

KubVector3D cross3(const KubVector3D& a, const KubVector3D& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Reshapes a against the maximum m while the maximum itself keeps the radius m x s. With m = 2, p
// = 2 and s = 1, a = 2 gives 2 and a = 1 gives (1/2)^2 x 2 = 0.5; with p = 1 the radius is simply
// a x s.
float radius_of(float a, float m, float p, float s) {
  return static_cast<float>(std::pow(static_cast<double>(a / m), static_cast<double>(p))) * m * s;
}

// ---- ROI 3D object entries ----

void color_of(const uint16_t rgb[3], float out[4]) {
  for (int c = 0; c < 3; ++c)
    out[c] = static_cast<float>(rgb[c]) / 65535.0f;
  out[3] = 1.0f;
}

bool add_sphere_entry(KubObjectGroup* g, const SliceViewState* geometry, const float rgba[4]) {
  if (!geometry)
    return false;
  KubVector3D c{};
  float r = 0.0f;
  get_roi_display_sphere(geometry, &c, &r);
  const float xyz[3] = {c.x, c.y, c.z};
  KubSphereObject* s = KUB_NewSphereObject(xyz, r);
  return s && KUB_AddObjectToGroup(g, KUB_OBJECT_SPHERE, s, rgba) >= 0;
}

bool add_outline_entry(KubObjectGroup* g, const SliceViewState* geometry, const float rgba[4]) {
  if (!geometry || geometry->num_points <= 0)
    return false;
  // One more than the drawn points, because the closed outline repeats its first point; with less
  // room get_freehand_outline_3d writes nothing and returns 0.
  const int32_t n = geometry->num_points + 1;
  KubPolylineObject* line = KUB_NewPolylineObject(n);
  if (!line)
    return false;
  const int32_t made = get_freehand_outline_3d(geometry, line->points.data(), n);
  if (made <= 0) {
    KUB_DeleteObject(KUB_OBJECT_POLYLINE, line);
    return false;
  }
  line->num_points = made;
  return KUB_AddObjectToGroup(g, KUB_OBJECT_POLYLINE, line, rgba) >= 0;
}

bool add_voxel_surface_entry(KubObjectGroup* g, const KubRawVolumeData* mask, const float rgba[4]) {
  if (!mask)
    return false;
  // The surface enters g as one nested group, however many meshes it holds.
  KubObjectGroup* surface = make_voxel_surface_group(mask, rgba);
  return surface && KUB_AddObjectToGroup(g, KUB_OBJECT_GROUP, surface, rgba) >= 0;
}

bool add_voxelgroup_entry(KubObjectGroup* g, const VoxelMask* mask, const float rgba[4]) {
  if (!mask)
    return false;
  // The volume is needed only while the meshes are built and is freed on return;
  // add_voxel_surface_entry turns down a null one.
  kub::RawVolumePtr v(make_volume_from_voxel_mask(mask));
  return add_voxel_surface_entry(g, v.get(), rgba);
}

bool add_roi_entry(KubObjectGroup* g, const ROI_OBJECT* roi, const float rgba[4]) {
  switch (roi->type) {
  case KUB_ROI_SPHERICAL:
    return add_sphere_entry(g, roi->geometry, rgba);
  case KUB_ROI_FREEHAND:
    return add_outline_entry(g, roi->geometry, rgba);
  case KUB_ROI_VOXELGROUP:
    return add_voxelgroup_entry(g, roi->voxel_mask, rgba);
  default:
    return false;
  }
}

// The results of the add calls are ignored on purpose of continuity: a region that cannot be drawn
// is left out and the others still appear.
void add_selection_entries(KubObjectGroup* g, const RoiSelection* sel, const float rgba[4]) {
  switch (sel->selection_mode) {
  case KUB_SELECTION_SPHERE:
    add_sphere_entry(g, sel->geometry, rgba);
    break;
  case KUB_SELECTION_FREEHAND:
  case KUB_SELECTION_FREEHAND_SPHERICAL:
    add_outline_entry(g, sel->geometry, rgba);
    break;
  case KUB_SELECTION_LISTED:
    // The clamp keeps the index within the listed ids even for a negative or too large count. An
    // id without a ROI is skipped, and an id listed twice is drawn twice.
    for (int32_t i = 0; i < std::clamp(sel->num_ids, 0, kub_max_listed_ids); ++i)
      if (const ROI_OBJECT* roi = find_roi_object_by_id(sel->ids[i]))
        add_roi_entry(g, roi, rgba);
    break;
  default:
    break;
  }
}

} // namespace

void build_roi_objects() {
  if (!app)
    return;
  if (app->page_mode == KUB_PAGE_STUDY_PERFORMER)
    update_study_region_objects();
  else
    update_roi_objects();
}

// ---- track lines ----

void unique_line_color(int32_t i, float rgb[3]) {
  // The low eight bits of the pair index choose the colour. The assignments for bits 0 to 2 must
  // come before the |= steps, which they would otherwise overwrite. Index 9 = 8 + 1 gives red 0x9f
  // | 0x40 = 0xdf and leaves green at 0x1f and blue at 0x3f. All 256 combinations differ; index
  // 256 has the colour of index 0 again.
  uint32_t r = 0x1f, g = 0x1f, b = 0x3f;
  const auto bits = static_cast<uint32_t>(i);
  if (bits & 1u)
    r = 0x9f;
  if (bits & 2u)
    g = 0x9f;
  if (bits & 4u)
    b = 0xbf;
  if (bits & 8u)
    r |= 0x40;
  if (bits & 16u)
    g |= 0x40;
  if (bits & 32u)
    b |= 0x40;
  if (bits & 64u)
    r |= 0x20;
  if (bits & 128u)
    g |= 0x20;
  const float k = 1.0f / 255.0f;
  rgb[0] = static_cast<float>(r) * k;
  rgb[1] = static_cast<float>(g) * k;
  rgb[2] = static_cast<float>(b) * k;
}

// Three cosines a third of a turn apart, with negative parts cut to zero, cycle by node index:
// node 0 is red, node 25 half red and half green, node 50 green, node 100 blue, and node 150 is
// red again.
void distance_color(int32_t k, float rgb[3]) {
  const float a = static_cast<float>(k) * 0.02f * k_third_turn;
  rgb[0] = std::max(0.0f, std::cos(a));
  rgb[1] = std::max(0.0f, std::cos(a - k_third_turn));
  rgb[2] = std::max(0.0f, std::cos(a - 2.0f * k_third_turn));
}

// Writes four floats per node, so rgba must hold 4 x nNodes values. The colour mode sets red,
// green and blue; the loop at the end sets alpha for every mode, and an unknown mode leaves the
// other three as they were.
void build_trakline_colors(const KubTrakLineBuffer* tl, float* rgba, int32_t pair_index) {
  const FiberDisplaySettings* d = current_display();
  if (!d || !tl || !rgba || tl->nNodes <= 0)
    return;
  const int32_t n = tl->nNodes;
  switch (d->coloring) {
  case KUB_COLORING_ANISOTROPY:
    for (int32_t k = 0; k < n; ++k) {
      // The eigenvalues are scaled by the first one: equal values give white, and a node where L1
      // dominates turns red.
      const float t = 1.0f / tl->L1()[k];
      rgba[4 * k] = 1.0f;
      rgba[4 * k + 1] = t * tl->L2()[k];
      rgba[4 * k + 2] = t * tl->L3()[k];
    }
    break;
  case KUB_COLORING_UNIFORM:
    for (int32_t k = 0; k < n; ++k)
      std::memcpy(rgba + 4 * k, d->uniform_color, 3 * sizeof(float));
    break;
  case KUB_COLORING_UNIQUE: {
    float rgb[3];
    unique_line_color(pair_index, rgb);
    for (int32_t k = 0; k < n; ++k)
      std::memcpy(rgba + 4 * k, rgb, sizeof rgb);
    break;
  }
  case KUB_COLORING_DIRECTIONAL:
    // A single node has no segment to take a direction from and becomes black; leaving here also
    // guarantees that node 1 exists for the copy to node 0 below.
    if (n == 1) {
      rgba[0] = rgba[1] = rgba[2] = 0.0f;
      break;
    }
    for (int32_t k = 1; k < n; ++k) {
      const KubVector3D dir =
          normalized({tl->X()[k] - tl->X()[k - 1], tl->Y()[k] - tl->Y()[k - 1], tl->Z()[k] - tl->Z()[k - 1]});
      set_abs_color(rgba + 4 * k, dir.x, dir.y, dir.z);
    }
    // Each node takes the direction of the segment that ends in it; node 0 has none and shares the
    // colour of node 1.
    std::memcpy(rgba, rgba + 4, 3 * sizeof(float));
    break;
  case KUB_COLORING_DISTANCE:
    for (int32_t k = 0; k < n; ++k)
      distance_color(k, rgba + 4 * k);
    break;
  default:
    break;
  }
  // A line_opacity_decay closer to 1 makes the line fade more slowly. The first node has alpha 1,
  // and each node lowers the alpha of the next: with L2/L1 = 0.5 and decay = 0.02 the factor is
  // 0.99 per node. Tubes use this alpha as their taper.
  const float decay = app ? 1.0f - app->line_opacity_decay : 0.02f;
  float a = 1.0f;
  for (int32_t k = 0; k < n; ++k) {
    rgba[4 * k + 3] = a;
    a *= 1.0f - (tl->L2()[k] / tl->L1()[k]) * decay;
  }
}

KubPolylineObject* make_hairline_object(const KubTrakLineBuffer* tl, int32_t pair_index) {
  if (!tl || tl->nNodes < 0)
    return nullptr;
  const int32_t n = tl->nNodes;
  KubPolylineObject* line = KUB_NewPolylineObject(n);
  if (!line)
    return nullptr;
  if (KUB_AddColorsToPolylineObject(line) != 0) {
    KUB_DeleteObject(KUB_OBJECT_POLYLINE, line);
    return nullptr;
  }
  for (int32_t k = 0; k < n; ++k) {
    // The half voxel takes index coordinates to display coordinates; tubes, glyphs and voxel
    // surfaces use the same shift, so they line up.
    line->points[3 * k] = tl->X()[k] + 0.5f;
    line->points[3 * k + 1] = tl->Y()[k] + 0.5f;
    line->points[3 * k + 2] = tl->Z()[k] + 0.5f;
  }
  build_trakline_colors(tl, line->point_colors.data(), pair_index);
  return line;
}

KubTubeObject* make_tube_object(const KubTrakLineBuffer* tl, int32_t pair_index) {
  if (!tl || tl->nNodes < 0)
    return nullptr;
  const int32_t n = tl->nNodes;
  KubTubeObject* tube = KUB_NewTubeObject(n);
  if (!tube)
    return nullptr;
  if (KUB_AddColorsToTubeObject(tube) != 0) {
    KUB_DeleteObject(KUB_OBJECT_TUBE, tube);
    return nullptr;
  }
  // Colours are computed for all n nodes before any is dropped, so the fading does not depend on
  // which nodes are kept.
  build_trakline_colors(tl, tube->point_colors.data(), pair_index);
  const float width = app && app->volume ? static_cast<float>(app->volume->matrix_size->x) : 0.0f;
  // A volume 256 voxels wide gives a base radius of 0.8; without a volume all radii are zero.
  const float base = width * 0.003125f;
  int32_t kept = 0;
  // With n = 12 the nodes 0, 1, 5, 10 and 11 are kept, with n = 11 the nodes 0, 1, 5 and 10.
  for (int32_t k = 0; k < n; ++k) {
    // Beyond 10 nodes only every fifth node, the second and the last are sent.
    const bool keep = n <= 10 || k % 5 == 0 || k == 1 || (k == n - 1 && (n - 1) % 5 != 0);
    if (!keep)
      continue;
    // The colours are compacted within the same array. That works because kept never exceeds k, so
    // no unread node is overwritten, and because the radius takes alpha from c[3] before out_c[3],
    // which may be the same element, is set to 1.
    float* c = tube->point_colors.data() + 4 * k;
    float* out_c = tube->point_colors.data() + 4 * kept;
    const float radius = base * c[3];
    out_c[0] = c[0];
    out_c[1] = c[1];
    out_c[2] = c[2];
    out_c[3] = 1.0f;
    tube->radii[static_cast<size_t>(kept)] = radius;
    tube->points[3 * kept] = tl->X()[k] + 0.5f;
    tube->points[3 * kept + 1] = tl->Y()[k] + 0.5f;
    tube->points[3 * kept + 2] = tl->Z()[k] + 0.5f;
    ++kept;
  }
  // The arrays keep their size for n nodes; only this count tells how many are filled.
  tube->num_points = kept;
  return tube;
}

namespace {
// While false, track groups get their entries, types and colours but null objects. Relaxed order
// is enough because no other data is handed over through the flag.
std::atomic<bool> g_trakline_shapes{true};
} // namespace

void set_trakline_shapes(bool on) { g_trakline_shapes.store(on, std::memory_order_relaxed); }

void make_trakline_object_group(const KubFibeTrakBuffer* result, char* text) {
  STUDY_OBJECT* s = get_current_study_object();
  const FiberDisplaySettings* d = current_display();
  if (!s || !d || !result)
    return;
  // The pointer is cleared right after the delete, so a failed allocation below leaves the study
  // without a group and not with a dangling pointer.
  KUB_DeleteObjectGroup(s->object_group);
  s->object_group = nullptr;
  const int32_t npairs = std::max(result->nPairs, 0);
  KubObjectGroup* g = KUB_NewObjectGroup(2 * npairs);
  if (!g)
    return;
  s->object_group = g;
  const bool hairline = d->primitive_type == KUB_PRIMITIVE_HAIRLINE;
  // Read once, so a change during the build cannot mix entries with and without shapes in one
  // group.
  const bool shapes = g_trakline_shapes.load(std::memory_order_relaxed);
  const int32_t type = hairline ? KUB_OBJECT_POLYLINE : KUB_OBJECT_TUBE;
  const float white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  int32_t slot = 0;
  for (int32_t i = 0; i < npairs; ++i) {
    const KubTrakLinePair* pair = result->pairs ? result->pairs[i] : nullptr;
    if (!pair || !pair->visible)
      continue;
    // Each visible pair takes exactly two slots, forward then backward, even when a half gives no
    // object. The slot therefore stays within the capacity of 2 x npairs, and both halves share
    // the pair index i and with it their unique colour.
    for (const KubTrakLineBuffer* half : {pair->forward, pair->backward}) {
      void* obj = !shapes   ? nullptr
                  : hairline ? static_cast<void*>(make_hairline_object(half, i))
                             : static_cast<void*>(make_tube_object(half, i));
      set_entry(g, slot++, type, obj, white);
    }
  }
  g->num_objects = slot;
  // text must have room for 64 characters. The line count is in halves: 7 visible pairs out of 10
  // read as 14/20.
  if (text)
    std::snprintf(text, 64, "Seed:%d, Lines:%d/%d\n", result->nSeedCandidates, slot, 2 * npairs);
}

// ---- diffusion profile glyphs ----

void set_profile_glyph_style(float scale, float exponent) {
  g_glyph_scale = scale;
  g_glyph_exponent = exponent;
}

// The eigenvalues come in the order l3, l2, l1 while the axes come as e1, e2, e3. The l1 axis
// keeps the radius l1 x scale, and the exponent reshapes the other two as in radius_of: l1 = 2, l2
// = 1, p = 2 and scale = 1 give the radii 2 and 0.5.
KubEllipsoidObject* make_tensor_ellipsoid_glyph(const KubVector3D* centre,
                                                const float* e1,
                                                const float* e2,
                                                const float* e3,
                                                float l3,
                                                float l2,
                                                float l1,
                                                float p,
                                                float scale) {
  if (!centre)
    return nullptr;
  const float c[3] = {centre->x, centre->y, centre->z};
  const double pd = p;
  const float r1 = l1 * scale;
  const float r2 = static_cast<float>(std::pow(static_cast<double>(l2 / l1), pd)) * l1 * scale;
  const float r3 = static_cast<float>(std::pow(static_cast<double>(l3 / l1), pd)) * l1 * scale;
  return KUB_NewEllipsoidObject(c, e1, e2, e3, r1, r2, r3);
}

// Draws two opposite segments per diffusion channel, with lengths from radius_of against the
// largest ADC at this point. A null rgba colours each pair of segments by its own direction. The
// caller owns the returned group.
KubObjectGroup* make_star_glyph(const KubVector3D* centre, float p, float scale, const float* rgba) {
  const KubDtiData* dti = app ? app->dti_data : nullptr;
  if (!centre || !dti)
    return nullptr;
  const int32_t first = dti->num_So_channels;
  const int32_t n = dti->num_DTI_channels - first;
  if (n <= 0)
    return nullptr;
  std::vector<float> adc(static_cast<size_t>(n));
  float m = 0.0f;
  for (int32_t k = 0; k < n; ++k) {
    adc[static_cast<size_t>(k)] = KUBdti_GetADCofSingleDWI(dti, centre, first + k);
    // The first channel always sets the maximum, so the start value 0 does not take part in the
    // comparison.
    if (k == 0 || adc[static_cast<size_t>(k)] > m)
      m = adc[static_cast<size_t>(k)];
  }
  // The holder frees the partly filled group on an early return; release() hands it over only once
  // every segment is in.
  ObjectGroupPtr g(KUB_NewObjectGroup(2 * n));
  if (!g)
    return nullptr;
  const float width = scale * 5e-05f;
  const float c[3] = {centre->x, centre->y, centre->z};
  for (int32_t k = 0; k < n; ++k) {
    const KubVector3D& d = dti->MPG_vectors[first + k];
    const float len = radius_of(adc[static_cast<size_t>(k)], m, p, scale);
    float own[4] = {std::fabs(d.x), std::fabs(d.y), std::fabs(d.z), 1.0f};
    const float* col = rgba ? rgba : own;
    for (float sign : {1.0f, -1.0f}) {
      const float end[3] = {c[0] + sign * len * d.x, c[1] + sign * len * d.y, c[2] + sign * len * d.z};
      KubSegmentObject* seg = KUB_NewSegmentObject(c, end, width, 0);
      if (!seg || KUB_AddObjectToGroup(g.get(), KUB_OBJECT_SEGMENT, seg, col) < 0)
        return nullptr;
    }
  }
  return g.release();
}

int32_t get_envelope_control_point_count() { return envelope().prepared ? envelope().num_cp : 0; }

// Must run before make_envelope_surface_glyph, and again when the data set or its gradient
// directions change. Returns 1 when the cache is ready and 0 otherwise; clearing prepared first
// keeps glyphs from using old data after a failure.
int32_t prepare_envelope_surface() {
  EnvelopeCache& c = envelope();
  c.prepared = false;
  const KubDtiData* dti = app ? app->dti_data : nullptr;
  if (!dti)
    return 0;
  const int32_t first = dti->num_So_channels;
  const int32_t n = dti->num_DTI_channels - first;
  if (n < 1 || first < 0 || dti->num_DTI_channels > KUB_DTI_MAX_CHANNELS)
    return 0;
  if (!c.tables_ready)
    build_envelope_tables(c);
  const KubVector3D u = dti->MPG_vectors[first];
  const KubVector3D r = (u.x == 1.0f && u.y == 0.0f && u.z == 0.0f) ? KubVector3D{0, 1, 0} : KubVector3D{1, 0, 0};
  const float ur = dot3(u, r);
  // v is the part of r at right angles to u, and w completes the frame. For u = (0, 0, 1) and r =
  // (1, 0, 0) this gives v = (1, 0, 0) and w = (0, 1, 0).
  const KubVector3D v = normalized({r.x - u.x * ur, r.y - u.y * ur, r.z - u.z * ur});
  const KubVector3D w = normalized(cross3(u, v));
  // 36 longitudes with 6 points each for the pole direction, plus 6 for each of the other n - 1
  // directions: n = 30 gives 216 + 174 = 390.
  const int32_t num_cp = (360 / 10 + n) * 6 - 6;
  // The solution follows the DWI count: it is never filled beyond its own size.
  if (app->rbf_check_solution && app->rbf_check_solution->num_control_points != num_cp) {
    KUBrbf_DeleteRbfSolution2D(app->rbf_check_solution);
    app->rbf_check_solution = nullptr;
  }
  if (!app->rbf_check_solution)
    app->rbf_check_solution = KUBrbf_NewRbfSolution2D(num_cp, KUB_RBF_BI_HARMONIC);
  KubRbfSolution2D* sol = app->rbf_check_solution;
  if (!sol)
    return 0;
  const float two_pi = 2.0f * k_pi, half_pi = k_pi / 2.0f;
  int32_t i = 0;
  auto put = [&](float x, float y) {
    sol->control_points[i]->x = x;
    sol->control_points[i]->y = y;
    ++i;
  };
  // In the longitude-latitude plane a pole is a whole line, so the first direction is spread over
  // 36 longitudes at both latitudes +90 and -90 degrees. The copies one turn to either side make
  // the interpolation continue across the seam.
  for (int32_t a = 0; a < 360; a += 10) {
    const float th = static_cast<float>(a) * k_pi / 180.0f;
    put(th - two_pi, half_pi);
    put(th - two_pi, -half_pi);
    put(th, half_pi);
    put(th, -half_pi);
    put(th + two_pi, half_pi);
    put(th + two_pi, -half_pi);
  }
  for (int32_t k = 1; k < n; ++k) {
    const KubVector3D& d = dti->MPG_vectors[first + k];
    const float x = dot3(v, d), y = dot3(w, d), z = dot3(u, d);
    // Rounding can push the quotient slightly beyond 1, where acos has no result; the clamp
    // prevents that, here and for asin below.
    const float ratio = std::clamp(x / std::sqrt(x * x + y * y), -1.0f, 1.0f);
    float phi = std::acos(ratio);
    if (y < 0.0f)
      phi = -phi;
    // A direction and its opposite share one ADC, so both become control points. Longitude 30 and
    // latitude 20 degrees have their opposite at -150 and -20; the choice of sign keeps the
    // longitude within one turn around zero.
    const float anti = phi > 0.0f ? phi - k_pi : phi + k_pi;
    const float lat = std::asin(std::clamp(z / std::sqrt(dot3(d, d)), -1.0f, 1.0f));
    // make_envelope_surface_glyph writes six equal values per direction in this channel order, so
    // the number of points and their order across directions must match there.
    put(phi - two_pi, lat);
    put(anti - two_pi, -lat);
    put(phi, lat);
    put(anti, -lat);
    put(phi + two_pi, lat);
    put(anti + two_pi, -lat);
  }
  // The values do not matter here, since only the matrix, which depends on the control points, is
  // used from this reconstruction.
  for (int32_t k = 0; k < sol->values->n; ++k)
    sol->values->data[k] = 0.0f;
  KUBrbf_RbfReconstruction2D(sol); // fills the system matrix
  c.inverse.reset(KUBnumerical_GetInversedMatrixLU(sol->system_matrix));
  c.solution = sol;
  c.u = u;
  c.v = v;
  c.w = w;
  c.num_cp = num_cp;
  c.num_dwi = n;
  c.first_channel = first;
  // Set even when the inversion gave no matrix; make_envelope_surface_glyph then reports it and
  // returns null.
  c.prepared = true;
  return 1;
}

// Interpolates the ADC values at this point over the sphere and returns a new mesh owned by the
// caller. It works in the cache's scratch arrays and in the shared solution, so two calls must not
// overlap. strongest receives the channel with the largest ADC, the lowest one on a tie.
KubTriangleMeshObject*
make_envelope_surface_glyph(const KubVector3D* centre, float p, float scale, int32_t* strongest) {
  EnvelopeCache& c = envelope();
  const KubDtiData* dti = app ? app->dti_data : nullptr;
  KubRbfSolution2D* sol = app ? app->rbf_check_solution : nullptr;
  // Detects a replaced solution or changed channel counts. Gradient directions that change while
  // the counts stay the same are not noticed here and need a new preparation.
  if (!c.prepared || !dti || !sol || !centre || sol != c.solution || sol->num_control_points != c.num_cp ||
      dti->num_DTI_channels - dti->num_So_channels != c.num_dwi || dti->num_So_channels != c.first_channel)
    return nullptr;
  const int32_t first = c.first_channel;
  const float adc_first = KUBdti_GetADCofSingleDWI(dti, centre, first);
  float m = adc_first;
  int32_t best = first;
  float* values = sol->values->data;
  int32_t i = 0;
  // The first 216 control points are the two poles, which carry the ADC of the first direction.
  for (; i < 216; ++i)
    values[i] = adc_first;
  for (int32_t k = 1; k < c.num_dwi; ++k) {
    const float a = KUBdti_GetADCofSingleDWI(dti, centre, first + k);
    if (a > m) {
      m = a;
      best = first + k;
    }
    for (int32_t r = 0; r < 6; ++r)
      values[i++] = a;
  }
  // i now equals the number of control points; any further entries of the vector are zeroed as in
  // the preparation.
  for (int32_t k = i; k < sol->values->n; ++k)
    values[k] = 0.0f;
  if (strongest)
    *strongest = best;
  KubVector* weights = c.inverse ? KUB_MultiplyMatrixAndVector(c.inverse.get(), sol->values) : nullptr;
  if (!weights) {
    kub_console("RBF not initialized or bad CPs\n");
    return nullptr;
  }
  // The solution takes over the new weights, which the interpolation below works with, so the old
  // vector must be freed first.
  KUB_DeleteVector(sol->coefficients);
  sol->coefficients = weights;
  float* vx = c.vertices.data();
  float* dirs = c.dirs.data();
  auto set_vertex = [&](int32_t j, int32_t col, const KubVector3D& n, float radius) {
    const size_t at = 3 * static_cast<size_t>(j * k_cols + col);
    vx[at] = centre->x + n.x * radius;
    vx[at + 1] = centre->y + n.y * radius;
    vx[at + 2] = centre->z + n.z * radius;
    dirs[at] = n.x;
    dirs[at + 1] = n.y;
    dirs[at + 2] = n.z;
  };
  // Both poles use the measured ADC of the first direction without interpolation. All 37 columns
  // of a pole row share one position, which closes the mesh there.
  const float pole = radius_of(adc_first, m, p, scale);
  const KubVector3D south{-c.u.x, -c.u.y, -c.u.z};
  for (int32_t col = 0; col < k_cols; ++col) {
    set_vertex(0, col, c.u, pole);
    set_vertex(k_rows - 1, col, south, pole);
  }
  for (int32_t j = 1; j < k_rows - 1; ++j)
    for (int32_t col = 0; col < k_cols; ++col) {
      // Only rows 1 to 17 are interpolated. The unit direction is built from the same longitude
      // and latitude in the frame v, w, u, so the value and the vertex belong together.
      const KubVector2D at{c.theta[col], c.lambda[j]};
      const float a = KUBrbf_RbfInterpolation2D(sol, &at);
      const float cl = c.cos_lambda[j], sl = c.sin_lambda[j];
      const float ct = c.cos_theta[col], st = c.sin_theta[col];
      const KubVector3D n{cl * (ct * c.v.x + st * c.w.x) + sl * c.u.x,
                          cl * (ct * c.v.y + st * c.w.y) + sl * c.u.y,
                          cl * (ct * c.v.z + st * c.w.z) + sl * c.u.z};
      set_vertex(j, col, n, radius_of(a, m, p, scale));
    }
  auto vertex = [&](int32_t j, int32_t col) {
    const size_t at = 3 * static_cast<size_t>(j * k_cols + col);
    return KubVector3D{vx[at], vx[at + 1], vx[at + 2]};
  };
  float* nm = c.normals.data();
  for (int32_t j = 0; j < k_rows; ++j)
    for (int32_t col = 0; col < k_cols; ++col) {
      KubVector3D n;
      if (j == 0) {
        n = c.u;
      } else if (j == k_rows - 1) {
        n = south;
      } else {
        // Columns 0 and 36 are the same meridian, so both take columns 35 and 1 as neighbours;
        // their normals then agree and the seam does not show in the shading.
        const int32_t left = (col == 0 || col == 36) ? 35 : col - 1;
        const int32_t right = (col == 0 || col == 36) ? 1 : col + 1;
        const KubVector3D a = vertex(j, right), b = vertex(j, left);
        const KubVector3D up = vertex(j + 1, col), down = vertex(j - 1, col);
        const KubVector3D t_long = normalized({a.x - b.x, a.y - b.y, a.z - b.z});
        const KubVector3D t_lat = normalized({up.x - down.x, up.y - down.y, up.z - down.z});
        const KubVector3D x = cross3(t_long, t_lat);
        // Rows run from the u pole to the opposite one, so t_lat points away from u and its
        // product with the eastward t_long points inward; the sign change turns the normal
        // outward.
        n = {-x.x, -x.y, -x.z};
      }
      const size_t at = 3 * static_cast<size_t>(j * k_cols + col);
      nm[at] = n.x;
      nm[at + 1] = n.y;
      nm[at + 2] = n.z;
      float* col4 = c.colors.data() + 4 * static_cast<size_t>(j * k_cols + col);
      // The colour follows the direction from the centre to the vertex, not the surface normal.
      set_abs_color(col4, dirs[at], dirs[at + 1], dirs[at + 2]);
      col4[3] = 1.0f;
    }
  KubTriangleMeshObject* mesh = KUB_NewTriangleMeshObject(kub_envelope_triangles, kub_envelope_vertices);
  if (!mesh)
    return nullptr;
  std::copy(c.triangles.begin(), c.triangles.end(), mesh->triangles.begin());
  std::copy(c.vertices.begin(), c.vertices.end(), mesh->vertices.begin());
  std::copy(c.normals.begin(), c.normals.end(), mesh->vertex_normals.begin());
  // Without room for colours the mesh is still returned and takes the colour of its group entry.
  if (KUB_AddColorsToTriangleMeshObject(mesh) != 0)
    kub::report(kub::Level::error, "Err: color not allocated\n");
  else
    std::copy(c.colors.begin(), c.colors.end(), mesh->vertex_colors.begin());
  return mesh;
}

void add_profile_glyph(KubVector3D* position, KubDiffusionTensorData* t) {
  STUDY_OBJECT* s = get_current_study_object();
  if (!s || !s->object_group || !position || !t)
    return;
  // The shift is written back to the caller's position, so a second call with the same variable
  // would move it again. The builders below, ADC lookups included, work with the shifted point.
  position->x += 0.5f;
  position->y += 0.5f;
  position->z += 0.5f;
  // The tensor arrays are indexed from 1, with the principal eigenvalue at index 3. An eigenvector
  // is a column: the first index is the component, the second the eigenvalue it belongs to.
  const float l1 = t->eigenvalues[3], l2 = t->eigenvalues[2], l3 = t->eigenvalues[1];
  const float e1[3] = {t->eigenvectors[1][3], t->eigenvectors[2][3], t->eigenvectors[3][3]};
  const float e2[3] = {t->eigenvectors[1][2], t->eigenvectors[2][2], t->eigenvectors[3][2]};
  const float e3[3] = {t->eigenvectors[1][1], t->eigenvectors[2][1], t->eigenvectors[3][1]};
  const float aniso[4] = {1.0f, l2 / l1, l3 / l1, 1.0f};
  const bool directional = s->dp.coloring == KUB_PROFILE_COLORING_DIRECTIONAL;
  KubVector3D source{e1[0], e1[1], e1[2]};
  void* obj = nullptr;
  int32_t type = 0;
  if (s->dp.symbol == KUB_SYMBOL_ELLIPSOID) {
    obj = make_tensor_ellipsoid_glyph(position, e1, e2, e3, l3, l2, l1, g_glyph_exponent, g_glyph_scale);
    type = KUB_OBJECT_ELLIPSOID;
  } else if (s->dp.symbol == KUB_SYMBOL_ENVELOPE) {
    int32_t strongest = -1;
    obj = make_envelope_surface_glyph(position, g_glyph_exponent, g_glyph_scale, &strongest);
    type = KUB_OBJECT_TRIANGLE_MESH;
    // Under directional colouring an envelope takes the gradient direction with the largest ADC,
    // while an ellipsoid stays with e1.
    if (app && app->dti_data && strongest >= 0 && strongest < KUB_DTI_MAX_CHANNELS)
      source = app->dti_data->MPG_vectors[strongest];
  } else {
    // A star has no single direction: its entry colour under directional coding follows e1.
    obj = make_star_glyph(position, g_glyph_exponent, g_glyph_scale, directional ? nullptr : aniso);
    type = KUB_OBJECT_GROUP;
  }
  if (!obj)
    return;
  // Without directional colouring the entry shows the eigenvalue ratios: equal eigenvalues give
  // white, a single dominant one gives red.
  float rgba[4] = {aniso[0], aniso[1], aniso[2], 1.0f};
  if (directional)
    set_abs_color(rgba, source.x, source.y, source.z);
  KUB_AddObjectToGroup(s->object_group, type, obj, rgba);
}

// ---- ROI 3D objects ----

KubObjectGroup* make_voxel_surface_group(const KubRawVolumeData* mask, const float rgba[4]) {
  const KubVector3D origin{0.5f, 0.5f, 0.5f};
  return KUB_GetVoxelSurfaceMeshes(mask, &origin, 1.0f, rgba);
}

// Rebuilds the region group from the current study's selections. Without app or a current study
// the previous group stays in place.
void update_study_region_objects() {
  const STUDY_OBJECT* s = get_current_study_object();
  if (!app || !s)
    return;
  KUB_DeleteObjectGroup(app->roi_object_group);
  app->roi_object_group = KUB_NewObjectGroup(32);
  KubObjectGroup* g = app->roi_object_group;
  if (!g)
    return;
  // The panel is looked up by study type, and the range check keeps the index within the four
  // panels; without a panel the regions are drawn white.
  const StudyPanelState* panel =
      app->study_performer && s->type >= 0 && s->type < 4 ? &app->study_performer->panels[s->type] : nullptr;
  auto view_color = [&](int32_t i, float out[4]) {
    const uint16_t none[3] = {0xffff, 0xffff, 0xffff};
    color_of(panel ? panel->view_colors[i] : none, out);
  };
  if (s->type == KUB_STUDY_VOXEL_STATISTICS) {
    // Voxel statistics shows its region as the surface of the panel's location volume, and draws
    // nothing for a box selection.
    if (s->vs.region.selection_mode != KUB_SELECTION_BOX_VOI && panel && panel->location_volume) {
      float rgba[4];
      view_color(0, rgba);
      add_voxel_surface_entry(g, panel->location_volume, rgba);
    }
    return;
  }
  const RoiSelection* sel[3] = {};
  const int32_t n = get_study_selections(s, sel);
  for (int32_t i = 0; i < n; ++i) {
    // An empty selection is skipped but keeps its place, so each region keeps the view colour of
    // its own index.
    if (!sel[i])
      continue;
    float rgba[4];
    view_color(i, rgba);
    add_selection_entries(g, sel[i], rgba);
  }
}

void update_roi_objects() {
  if (!app)
    return;
  KUB_DeleteObjectGroup(app->roi_object_group);
  app->roi_object_group = nullptr;
  const int32_t count = app->roi_list ? app->roi_list->count : 0;
  // One entry at most is added per listed ROI, so the list count is enough room; without a list
  // the group stays empty.
  KubObjectGroup* g = KUB_NewObjectGroup(std::max(count, 0));
  app->roi_object_group = g;
  if (!g || !app->roi_list)
    return;
  for (KubObjectListNode* node = app->roi_list->head; node; node = node->next) {
    const auto* roi = static_cast<const ROI_OBJECT*>(node->data);
    // Only the exact value 1 counts as visible.
    if (!roi || roi->visible != 1)
      continue;
    float rgba[4];
    color_of(roi->color, rgba);
    add_roi_entry(g, roi, rgba);
  }
}
