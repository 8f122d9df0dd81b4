// Slice images to the screen: one channel of a KubRawImageData becomes an RGB24 cairo surface
// (blue, green, red, pad per pixel, rows padded to the surface stride) drawn in one call.
#include "ui/dialogs.h"
#include "volume/volume_ops.h"

namespace {

// Accepts 8-bit grey and 32-bit RGBA only; every other pairing is refused, so the copy loops below
// need just two pixel layouts.
bool drawable_channel(const KubRawImageData* img, int32_t ch) {
  if (!img || ch < 0 || ch >= img->matrix_size->c)
    return false;
  const int32_t unit = img->voxel_unit[ch], type = img->voxel_type[ch];
  if (type == KUB_VOXEL_TYPE_GREY)
    return unit == KUB_VOXEL_UNIT_UINT8 || unit == KUB_VOXEL_UNIT_SINT8;
  return type == KUB_VOXEL_TYPE_RGBA && unit == KUB_VOXEL_UNIT_UINT32;
}

} // namespace

// The caller owns the returned surface; nullptr means the channel cannot be drawn or a step
// failed.
cairo_surface_t* make_raw_image_surface(const KubRawImageData* image, int32_t channel, float scale) {
  if (!drawable_channel(image, channel))
    return nullptr;
  kub::RawImagePtr single{KUB_GetSingleChannelOfRawImageData(image, channel)};
  if (!single)
    return nullptr;
  const bool colour = single->voxel_type[0] == KUB_VOXEL_TYPE_RGBA;
  if (scale != 1.0f) {
    // Sizes are truncated: 5 pixels at scale 0.5 give 2, and 1 pixel gives 0, which is refused.
    // The resize acts on single, not on the caller's image.
    const auto nx = static_cast<int32_t>(static_cast<float>(single->matrix_size->x) * scale);
    const auto ny = static_cast<int32_t>(static_cast<float>(single->matrix_size->y) * scale);
    if (nx <= 0 || ny <= 0 || KUB_ResizeRawImageData(single.get(), nx, ny, colour ? 1 : 0) != 0)
      return nullptr;
  }
  const int32_t w = single->matrix_size->x, h = single->matrix_size->y;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  // cairo reports failure through the surface's status, not a null pointer, and the error surface
  // is still destroyed.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  // Flush before and mark_dirty after bracket the direct writes, so cairo neither holds pending
  // drawing nor keeps stale copies.
  cairo_surface_flush(s);
  unsigned char* dst = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  if (colour) {
    const auto* src = static_cast<const uint32_t*>(single->data[0]);
    for (int32_t y = 0; y < h; ++y) {
      unsigned char* row = dst + static_cast<ptrdiff_t>(y) * stride;
      for (int32_t x = 0; x < w; ++x) {
        // Source rows are packed without padding while dst rows step by stride. 0x11223300 gives
        // red 0x11, green 0x22, blue 0x33; the low byte is dropped.
        const uint32_t p = src[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
        row[4 * x + 0] = static_cast<unsigned char>(p >> 8);  // blue
        row[4 * x + 1] = static_cast<unsigned char>(p >> 16); // green
        row[4 * x + 2] = static_cast<unsigned char>(p >> 24); // red
        row[4 * x + 3] = 0;
      }
    }
  } else {
    const auto* src = static_cast<const uint8_t*>(single->data[0]);
    for (int32_t y = 0; y < h; ++y) {
      unsigned char* row = dst + static_cast<ptrdiff_t>(y) * stride;
      for (int32_t x = 0; x < w; ++x) {
        const uint8_t v = src[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
        row[4 * x + 0] = row[4 * x + 1] = row[4 * x + 2] = v;
        row[4 * x + 3] = 0;
      }
    }
  }
  cairo_surface_mark_dirty(s);
  return s;
}

void draw_raw_image(const KubRawImageData* image, int32_t channel, float scale, cairo_t* cr) {
  cairo_surface_t* s = make_raw_image_surface(image, channel, scale);
  if (!s)
    return;
  // Save and restore give the caller its own source pattern back; after that the surface has no
  // further use and is released.
  cairo_save(cr);
  cairo_set_source_surface(cr, s, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(s);
}
