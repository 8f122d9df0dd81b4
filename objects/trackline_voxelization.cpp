/*
 * Turns the drawn fiber lines of the visible tracking and modeling studies into voxel data: a grey
 * channel, a colour channel or the mask of a new ROI. One walker cuts the lines into segments with
 * five sample points each, and the three volume makers differ in how they write those samples. The
 * grey and colour commands first check the data and the background channel, then voxelize, add the
 * background inside the box VOI, send the channel and append it to the volume. The helpers that
 * read the volume's size or channel types rely on the readiness check having passed.
 */
#include "objects/trackline_voxelization.h"

#include "dti/dti_data.h"
#include "link/ipc.h"
#include "link/object_group.h"
#include "objects/app_context.h"
#include "objects/panel_state.h"
#include "objects/roi_object.h"
#include "objects/study_object.h"
#include "base/console.h"
#include "base/ui_hooks.h"
#include "volume/volume_ops.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Holds both ends, the middle and the two third points. For a segment from x = 0 to x = 3 these
// are 0, 3, 1.5, 1 and 2. The colour is a pointer into the line's own array or to k_white, so it
// must not be kept after the callback returns.
struct Sample {
  float q[5][3];     // the five samples of one segment
  const float* rgba; // colour of the segment's second point
};

constexpr float k_white[4] = {1.0f, 1.0f, 1.0f, 1.0f};

// Calls f(sample) for every segment of every drawn line of the visible tracking and modeling studies.
template <class F> void for_each_segment(F f) {
  if (!app || !app->study_list)
    return;
  for (KubObjectListNode* node = app->study_list->head; node; node = node->next) {
    const auto* s = static_cast<const STUDY_OBJECT*>(node->data);
    if (!s || (s->type != KUB_STUDY_FIBER_TRACKING && s->type != KUB_STUDY_FIBER_MODELING) || s->visible != 1 ||
        !s->object_group)
      continue;
    const KubObjectGroup* g = s->object_group;
    kub_console("%d lines\n", g->num_objects);
    // The stored count may exceed the array, so the smaller one is used. The type and flag arrays
    // are read with the same index and must be at least as long.
    const int32_t count = std::min<int32_t>(g->num_objects, static_cast<int32_t>(g->objects.size()));
    for (int32_t e = 0; e < count; ++e) {
      const void* obj = g->objects[static_cast<size_t>(e)];
      const int32_t type = g->object_types[static_cast<size_t>(e)];
      if (!obj || g->object_flags[static_cast<size_t>(e)] != 1)
        continue;
      const float* pts = nullptr;
      const float* cols = nullptr;
      int32_t n = 0;
      if (type == KUB_OBJECT_POLYLINE) {
        const auto* l = static_cast<const KubPolylineObject*>(obj);
        // A point takes three floats and an incomplete one at the end is dropped: 10 floats give 3
        // points.
        n = std::min<int32_t>(l->num_points, static_cast<int32_t>(l->points.size() / 3));
        pts = l->points.data();
        // Colours count just when there are four floats for each point used; otherwise the whole
        // line is drawn white. The max keeps a negative count from becoming a huge unsigned
        // number.
        if (l->point_colors.size() >= 4 * static_cast<size_t>(std::max(n, 0)))
          cols = l->point_colors.data();
      } else if (type == KUB_OBJECT_TUBE) {
        const auto* t = static_cast<const KubTubeObject*>(obj);
        n = std::min<int32_t>(t->num_points, static_cast<int32_t>(t->points.size() / 3));
        pts = t->points.data();
        if (t->point_colors.size() >= 4 * static_cast<size_t>(std::max(n, 0)))
          cols = t->point_colors.data();
      } else {
        continue;
      }
      // A line with fewer than two points gives no segment. An inner point is the end of one
      // segment and the start of the next, so it is sampled twice.
      for (int32_t k = 0; k + 1 < n; ++k) {
        const float* a = pts + 3 * k;
        const float* b = a + 3;
        Sample smp;
        for (int c = 0; c < 3; ++c) {
          smp.q[0][c] = a[c];
          smp.q[1][c] = b[c];
          smp.q[2][c] = (a[c] + b[c]) * 0.5f;
          smp.q[3][c] = (2.0f * a[c] + b[c]) * 0.33333334f;
          smp.q[4][c] = (a[c] + 2.0f * b[c]) * 0.33333334f;
        }
        // Lines without colours count as opaque white.
        smp.rgba = cols ? cols + 4 * (k + 1) : k_white;
        f(smp);
      }
    }
  }
}

// Calls f(voxel index, weight) for the eight trilinear corners of q inside the volume.
template <class F> inline void for_each_corner(const float q[3], const KubIntSize3D& n, F f) {
  // The limit also keeps the conversions to int32_t below in range, since converting a float that
  // does not fit is undefined.
  for (int a = 0; a < 3; ++a)
    if (!(std::fabs(q[a]) < 1.0e9f)) // also NaN: nothing to splat
      return;
  const int32_t i[3] = {static_cast<int32_t>(q[0]), static_cast<int32_t>(q[1]), static_cast<int32_t>(q[2])};
  const float fr[3] = {
      q[0] - static_cast<float>(i[0]), q[1] - static_cast<float>(i[1]), q[2] - static_cast<float>(i[2])};
  // For q = (2.25, 3.5, 1) the corner (2, 3, 1) gets 0.75 * 0.5 * 1 = 0.375 and (3, 4, 1) gets
  // 0.125. Corners outside the volume are skipped and their share is dropped, not spread over the
  // others.
  for (int32_t dz = 0; dz < 2; ++dz) {
    const int32_t z = i[2] + dz;
    if (z < 0 || z >= n.z)
      continue;
    const float wz = dz ? fr[2] : 1.0f - fr[2];
    for (int32_t dy = 0; dy < 2; ++dy) {
      const int32_t y = i[1] + dy;
      if (y < 0 || y >= n.y)
        continue;
      const float wy = dy ? fr[1] : 1.0f - fr[1];
      for (int32_t dx = 0; dx < 2; ++dx) {
        const int32_t x = i[0] + dx;
        if (x < 0 || x >= n.x)
          continue;
        const float wx = dx ? fr[0] : 1.0f - fr[0];
        // The index is computed in 64 bits because the product can exceed 32 bits in a large
        // volume. x runs fastest, then y, then z.
        f((static_cast<int64_t>(z) * n.y + y) * n.x + x, wx * wy * wz);
      }
    }
  }
}

// Truncation toward zero that keeps only the low 16 bits, defined for any finite float.
inline uint16_t low16(float v) {
  if (!std::isfinite(v))
    return 0;
  const double t = std::trunc(static_cast<double>(v));
  // The remainder is taken before the cast, since converting an out-of-range float to uint16_t is
  // undefined. 70000.7 becomes 70000 and then 4464; -1 becomes 65535.
  const double m = std::fmod(t, 65536.0);
  return static_cast<uint16_t>(static_cast<int64_t>(m < 0 ? m + 65536.0 : m));
}

// Stops at 255 and drops the fraction at every call: 250 + 10.5 gives 255, 250 + 3.9 gives 253. An
// addition below 1 leaves the byte unchanged, however often it is repeated.
inline uint32_t add_saturated(uint32_t byte, float add) {
  const float s = std::min(255.0f, static_cast<float>(byte) + add);
  return s > 0.0f ? static_cast<uint32_t>(s) : 0u; // NaN lands here too
}

// Refuses a missing or empty size, so the makers can test for null and then write to the data
// without further size checks.
kub::RawVolumePtr new_channel(const KubIntSize3D* size, int32_t unit, int32_t type) {
  if (!size || size->x <= 0 || size->y <= 0 || size->z <= 0)
    return nullptr;
  return kub::RawVolumePtr(KUB_NewSingleChannelRawVolumeData(size, unit, type));
}

// The factor is 1/128, so a volume 128 voxels wide has scale 1 and one 256 wide has scale 2.
float value_scale(const KubIntSize3D* size) { return static_cast<float>(size->x) * 0.0078125f; }

// Box VOI of the renderer clipped to the volume; false when empty.
bool background_box(const KubIntSize3D& n, int32_t lo[3], int32_t hi[3]) {
  if (!app || !app->broadcast_info || !app->broadcast_info->box_voi.origin || !app->broadcast_info->box_voi.size)
    return false;
  const KubIntVector3D& o = *app->broadcast_info->box_voi.origin;
  const KubIntSize3D& s = *app->broadcast_info->box_voi.size;
  const int32_t org[3] = {o.x, o.y, o.z}, sz[3] = {s.x, s.y, s.z}, lim[3] = {n.x, n.y, n.z};
  for (int a = 0; a < 3; ++a) {
    if (sz[a] <= 0)
      return false;
    // The box is half open, from lo up to but not including hi. An origin of -4 with size 20 in 16
    // voxels gives 0 to 16. The end is added up in 64 bits so that a large origin plus size cannot
    // overflow before it is clamped.
    lo[a] = std::clamp(org[a], 0, lim[a]);
    hi[a] = static_cast<int32_t>(std::clamp<int64_t>(int64_t{org[a]} + sz[a], 0, lim[a]));
    if (lo[a] >= hi[a])
      return false;
  }
  return true;
}

// The background channel must be signed 16-bit grey; otherwise the status text says so.
bool background_usable(const KubVoxelizeBackground& bg) {
  // Needs a non-null app and volume. The channel number is tested first, because the two arrays
  // after it are indexed with it.
  const KubRawVolumeData* v = app->volume;
  const bool ok = bg.channel >= 0 && bg.channel < v->matrix_size->c &&
                  v->voxel_unit[bg.channel] == KUB_VOXEL_UNIT_SINT16 &&
                  v->voxel_type[bg.channel] == KUB_VOXEL_TYPE_GREY;
  if (!ok) {
    char text[96];
    std::snprintf(text, sizeof text, "background must be signed 16 bit grey data (%d)", bg.channel);
    set_status_message(text);
  }
  return ok;
}

// Missing DTI data brings up a notice, while a missing volume just returns false.
bool ready_for_voxelization() {
  if (!app || !app->dti_data || app->dti_data->ready != 1) {
    notify_mpg_not_ready();
    return false;
  }
  return app->volume != nullptr;
}

// Takes over the channel and frees it after both calls have returned. A null channel sends and
// appends nothing.
void send_and_append(kub::RawVolumePtr channel) {
  if (!channel)
    return;
  kub_console("start transfer... ");
  KUBipc_SendSingleChannelOfRawVolumeData(channel.get(), 0);
  KUB_AddNewChannelOfRawVolumeData(app->volume, channel.get(), 0);
  channel.reset();
  kub_console("end\n");
}

KubIntSize3D app_size() {
  return {app->volume->matrix_size->x, app->volume->matrix_size->y, app->volume->matrix_size->z};
}

} // namespace

// Takes the channel and window from the slice view on the current page, so the result matches what
// is displayed there. If no view can be found, channel 0 with its full value range is used;
// without a volume the window stays 0 to 0.
KubVoxelizeBackground get_voxelization_background() {
  KubVoxelizeBackground bg{0, 0.0f, 0.0f};
  const SliceViewState* view = nullptr;
  if (app && app->page_mode == KUB_PAGE_STUDY_PERFORMER && app->study_performer) {
    const StudyPerformerState* p = app->study_performer;
    // The shown type and page are checked before they serve as indices; a value out of range
    // leaves view null and leads to the fallback.
    if (p->shown_type >= 0 && p->shown_type < 4) {
      const StudyPanelState& panel = p->panels[p->shown_type];
      if (panel.region_page >= 0 && panel.region_page < panel.num_views)
        view = panel.views[panel.region_page];
    }
  } else if (app && app->page_mode == KUB_PAGE_ROI_EDITOR && app->roi_editor) {
    const RoiEditorState* e = app->roi_editor;
    if (e->shown_kind >= 0 && e->shown_kind < 3)
      view = e->views[e->shown_kind];
  }
  if (view) {
    bg.channel = view->channel;
    bg.window_low = view->window_low;
    bg.window_high = view->window_high;
  } else if (app && app->volume && app->volume->matrix_size->c > 0) {
    KUB_GetValueRangeOfChannel(app->volume, 0, nullptr, &bg.window_low, &bg.window_high);
  }
  return bg;
}

KubRawVolumeData* make_voxelized_grey_volume(const KubIntSize3D* size) {
  kub::RawVolumePtr v = new_channel(size, KUB_VOXEL_UNIT_SINT16, KUB_VOXEL_TYPE_GREY);
  if (!v)
    return nullptr;
  // The channel is signed, but it is written through an unsigned type so that large sums wrap
  // around at 65536.
  auto* out = static_cast<uint16_t*>(v->data[0]);
  const KubIntSize3D n = *size;
  const float s = value_scale(size);
  for_each_segment([&](const Sample& smp) {
    const float val = s * smp.rgba[3];
    if (!std::isfinite(val)) // a node with lambda1 = 0 has no defined opacity: it adds nothing
      return;
    // Just the opacity counts here, not the colour. In a volume 256 wide, an opaque sample exactly
    // on a voxel adds 2 * 16 = 32. The sum is cut to a whole number after each sample.
    for (const auto& q : smp.q)
      for_each_corner(q, n, [&](int64_t i, float w) { out[i] = low16(static_cast<float>(out[i]) + w * 16.0f * val); });
  });
  // Ownership passes to the caller here.
  return v.release();
}

KubRawVolumeData* make_voxelized_color_volume(const KubIntSize3D* size) {
  kub::RawVolumePtr v = new_channel(size, KUB_VOXEL_UNIT_UINT32, KUB_VOXEL_TYPE_RGBA);
  if (!v)
    return nullptr;
  auto* out = static_cast<uint32_t*>(v->data[0]);
  const KubIntSize3D n = *size;
  const float s = value_scale(size);
  for_each_segment([&](const Sample& smp) {
    float c[4] = {s * smp.rgba[0], s * smp.rgba[1], s * smp.rgba[2], s * smp.rgba[3]};
    for (float& x : c)
      if (!std::isfinite(x)) // undefined anisotropy colour or opacity adds nothing
        x = 0.0f;
    for (const auto& q : smp.q)
      for_each_corner(q, n, [&](int64_t i, float w) {
        // A pixel holds red in the top byte, then green, blue and opacity. In a volume 128 wide,
        // an opaque white sample exactly on a voxel adds 8 to each byte, so 32 of them fill it to
        // 255.
        const uint32_t p = out[i];
        const uint32_t r = add_saturated(p >> 24, w * 8.0f * c[0]);
        const uint32_t g = add_saturated((p >> 16) & 0xffu, w * 8.0f * c[1]);
        const uint32_t b = add_saturated((p >> 8) & 0xffu, w * 8.0f * c[2]);
        const uint32_t a = add_saturated(p & 0xffu, w * 8.0f * c[3]);
        out[i] = (r << 24) | (g << 16) | (b << 8) | a;
      });
  });
  return v.release();
}

// Marks the voxels hit by a sample with 1, without weights, colour or opacity. A voxel hit many
// times still holds 1, so the result can serve as a mask.
KubRawVolumeData* make_voxelized_binary_volume(const KubIntSize3D* size) {
  kub::RawVolumePtr v = new_channel(size, KUB_VOXEL_UNIT_UINT8, KUB_VOXEL_TYPE_GREY);
  if (!v)
    return nullptr;
  auto* out = static_cast<uint8_t*>(v->data[0]);
  const KubIntSize3D n = *size;
  for_each_segment([&](const Sample& smp) {
    for (const auto& q : smp.q) {
      if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2]))
        continue;
      // Samples carry +0.5, so truncation picks the voxel nearest to each.
      const float lim[3] = {static_cast<float>(n.x), static_cast<float>(n.y), static_cast<float>(n.z)};
      // The range is tested on the floats, before the casts. Values between -1 and 0 pass because
      // they truncate to voxel 0.
      if (q[0] <= -1.0f || q[1] <= -1.0f || q[2] <= -1.0f || q[0] >= lim[0] || q[1] >= lim[1] || q[2] >= lim[2])
        continue;
      const int32_t x = static_cast<int32_t>(q[0]), y = static_cast<int32_t>(q[1]), z = static_cast<int32_t>(q[2]);
      out[(static_cast<int64_t>(z) * n.y + y) * n.x + x] = 1;
    }
  });
  return v.release();
}

// The offsets come from the size of app->volume, so target must have the same size. The channel
// must hold 16-bit data, which the calling command has checked through background_usable.
void add_voxelization_background_grey(KubRawVolumeData* target, const KubVoxelizeBackground& bg) {
  if (!app || !app->volume || !target || bg.channel < 0 || bg.channel >= app->volume->matrix_size->c)
    return;
  const KubIntSize3D n = app_size();
  int32_t lo[3], hi[3];
  if (!background_box(n, lo, hi))
    return;
  const auto* b = static_cast<const uint16_t*>(app->volume->data[bg.channel]);
  auto* out = static_cast<uint16_t*>(target->data[0]);
  for (int32_t z = lo[2]; z < hi[2]; ++z)
    for (int32_t y = lo[1]; y < hi[1]; ++y) {
      const int64_t row = (static_cast<int64_t>(z) * n.y + y) * n.x;
      // Unsigned addition gives the same bits as signed addition: -5 is stored as 65531, and
      // adding 10 wraps to 5.
      for (int32_t x = lo[0]; x < hi[0]; ++x)
        out[row + x] = static_cast<uint16_t>(out[row + x] + b[row + x]);
    }
}

void add_voxelization_background_color(KubRawVolumeData* target, const KubVoxelizeBackground& bg) {
  if (!app || !app->volume || !target || bg.channel < 0 || bg.channel >= app->volume->matrix_size->c)
    return;
  const KubIntSize3D n = app_size();
  int32_t lo[3], hi[3];
  if (!background_box(n, lo, hi))
    return;
  // Read as signed here, unlike in the grey version, because the value is compared with the window
  // limits.
  const auto* b = static_cast<const int16_t*>(app->volume->data[bg.channel]);
  auto* out = static_cast<uint32_t*>(target->data[0]);
  const float low = bg.window_low, high = bg.window_high;
  for (int32_t z = lo[2]; z < hi[2]; ++z)
    for (int32_t y = lo[1]; y < hi[1]; ++y) {
      const int64_t row = (static_cast<int64_t>(z) * n.y + y) * n.x;
      for (int32_t x = lo[0]; x < hi[0]; ++x) {
        const float v = static_cast<float>(b[row + x]);
        float g;
        // With a window from 0 to 1000, a value of 250 gives 63.75, cut to 63. Values outside the
        // window are clamped to its ends. The result goes into all four bytes, opacity included.
        if (high > low)
          g = std::trunc((std::clamp(v, low, high) - low) / (high - low) * 255.0f);
        else // an empty window is a step at its value
          g = v >= low ? 255.0f : 0.0f;
        const uint32_t p = out[row + x];
        out[row + x] = (add_saturated(p >> 24, g) << 24) | (add_saturated((p >> 16) & 0xffu, g) << 16) |
                       (add_saturated((p >> 8) & 0xffu, g) << 8) | add_saturated(p & 0xffu, g);
      }
    }
}

void voxelize_tracklines_as_grey() {
  if (!ready_for_voxelization())
    return;
  // The background is read and checked before the lines are voxelized, so an unusable channel ends
  // the command before any volume is allocated.
  const KubVoxelizeBackground bg = get_voxelization_background();
  if (!background_usable(bg))
    return;
  const KubIntSize3D n = app_size();
  kub::RawVolumePtr v(make_voxelized_grey_volume(&n));
  if (!v)
    return;
  add_voxelization_background_grey(v.get(), bg);
  send_and_append(std::move(v));
}

void voxelize_tracklines_as_color() {
  if (!ready_for_voxelization())
    return;
  const KubVoxelizeBackground bg = get_voxelization_background();
  if (!background_usable(bg))
    return;
  const KubIntSize3D n = app_size();
  kub::RawVolumePtr v(make_voxelized_color_volume(&n));
  if (!v)
    return;
  // Added after the lines, on top of what they left, so bright background over a dense bundle
  // stops at 255.
  add_voxelization_background_color(v.get(), bg);
  send_and_append(std::move(v));
}

// Needs no background and sends no channel: the lines become the mask of a new voxel group ROI,
// which is then opened in the editor.
void voxelize_tracklines_as_roi() {
  if (!ready_for_voxelization())
    return;
  ROI_OBJECT* roi = add_new_roi_object(KUB_ROI_VOXELGROUP);
  if (!roi)
    return;
  if (app->roi_editor) {
    app->roi_editor->view_sync[KUB_ROI_VOXELGROUP] = 1;
    kub_ui_refresh(KubRefresh::editor_sync_on);
  }
  const KubIntSize3D n = app_size();
  kub::RawVolumePtr bin(make_voxelized_binary_volume(&n));
  // The mask the new ROI came with is freed before its pointer is replaced. If the binary volume
  // could not be made, the ROI is left with no mask.
  delete_voxel_mask(roi->voxel_mask);
  roi->voxel_mask = bin ? make_voxel_mask_from_volume(bin.get(), 0) : nullptr;
  kub::objects::set_prefixed_label(roi->label, "", "Voxelized tracklines");
  bin.reset();
  app->page_mode = KUB_PAGE_ROI_EDITOR;
  kub_ui_refresh(KubRefresh::page_roi);
  // Loaded after the mask, label and page are set, so the editor receives the finished ROI.
  load_roi_object_into_editor(roi);
  kub_ui_refresh(KubRefresh::roi_list);
  if (app->initialized) {
    kub_ui_refresh(KubRefresh::listed_roi_selectors);
    if (app->page_mode == KUB_PAGE_STUDY_PERFORMER)
      kub_ui_refresh(KubRefresh::study_panel);
  }
}
