// 2D images: the records, their typed rows and the RGBA copies.

#include "volume/raw_volume_detail.h"

using namespace kub::raw_volume_detail;

// ---- 2D images ----

KubRawImageData* KUB_NewRawImageData(const KubIntSize2DC* size, const int32_t* units, const int32_t* types) {
  if (!size || !units || size->x <= 0 || size->y <= 0 || size->c <= 0)
    return nullptr;
  // Every unit is checked before anything is allocated, so one bad channel rejects the whole
  // image.
  for (int32_t ch = 0; ch < size->c; ++ch)
    if (!KUB_CheckVoxelUnit(units[ch]))
      return nullptr;
  KubRawImageData* img = new_image_shell(size->x, size->y, size->c);
  if (!img)
    return nullptr;
  for (int32_t ch = 0; ch < size->c; ++ch) {
    img->voxel_unit[ch] = units[ch];
    // types may be null, and each channel is then grey; units has no such default and is required.
    img->voxel_type[ch] = types ? types[ch] : KUB_VOXEL_TYPE_GREY;
    void** a = KUB_New2DArray(size->x, size->y, units[ch]);
    if (!a) {
      // Frees the channels already built as well as the shell. This relies on array2d entries not
      // yet filled being null, which KUB_Delete2DArray skips.
      KUB_DeleteRawImageData(img);
      return nullptr;
    }
    img->array2d[ch] = a;
    // data[ch] is a second pointer to the block that row 0 starts, not a separate allocation, so
    // only array2d is used to free pixels.
    img->data[ch] = a[0];
  }
  return img;
}

KubRawImageData* KUB_NewSingleChannelRawImageData(int32_t x, int32_t y, int32_t unit, int32_t type) {
  // The by-value parameters serve as one-element arrays, so their addresses need to live only for
  // this call.
  KubIntSize2DC size{x, y, 1};
  return KUB_NewRawImageData(&size, &unit, &type);
}

void KUB_DeleteRawImageData(KubRawImageData* img) {
  if (!img)
    return;
  // Channels go first because both the loop bound and the row tables are read from members freed
  // below.
  if (img->array2d && img->matrix_size)
    for (int32_t ch = 0; ch < img->matrix_size->c; ++ch)
      KUB_Delete2DArray(static_cast<void**>(img->array2d[ch]));
  std::free(img->array2d);
  std::free(img->data);
  std::free(img->voxel_unit);
  std::free(img->voxel_type);
  std::free(img->matrix_size);
  std::free(img);
}

int64_t KUB_GetNumberOfPixels(const KubRawImageData* img) {
  if (!img || !img->matrix_size || img->matrix_size->x <= 0 || img->matrix_size->y <= 0)
    return 0;
  // One factor is widened before the multiplication, so 65536 x 65536 gives 4294967296 instead of
  // overflowing 32 bits.
  return static_cast<int64_t>(img->matrix_size->x) * img->matrix_size->y;
}

namespace {
size_t image_channel_bytes(const KubRawImageData* img, int32_t ch) {
  size_t b = 0;
  // A size that cannot be computed becomes 0, which turns the callers' memcpy into a copy of
  // nothing.
  if (!element_bytes(KUB_GetNumberOfPixels(img), img->voxel_unit[ch], &b))
    return 0;
  return b;
}
} // namespace

KubRawImageData* KUB_GetSingleChannelOfRawImageData(const KubRawImageData* img, int32_t ch) {
  if (!img || !img->matrix_size || ch < 0 || ch >= img->matrix_size->c)
    return nullptr;
  KubRawImageData* out =
      KUB_NewSingleChannelRawImageData(img->matrix_size->x, img->matrix_size->y, img->voxel_unit[ch], img->voxel_type[ch]);
  if (!out)
    return nullptr;
  std::memcpy(out->data[0], img->data[ch], image_channel_bytes(img, ch));
  return out;
}

KubRawImageData* KUB_DuplicateRawImageData(const KubRawImageData* img) {
  if (!img || !img->matrix_size)
    return nullptr;
  // Passing the source's own size, units and types gives every channel the same byte count, so the
  // flat copies below fit exactly.
  KubRawImageData* out = KUB_NewRawImageData(img->matrix_size, img->voxel_unit, img->voxel_type);
  if (!out)
    return nullptr;
  for (int32_t ch = 0; ch < img->matrix_size->c; ++ch)
    std::memcpy(out->data[ch], img->data[ch], image_channel_bytes(img, ch));
  return out;
}

int32_t KUB_NonInterleavedCopyRgbaRawImageData(const KubRawImageData* src, int32_t src_ch, KubRawImageData* target) {
  // The tests short-circuit from left to right: pointers and the channel index are proved before
  // voxel_unit and voxel_type are read, and the target must have exactly four channels before the
  // loop looks at them.
  bool ok = src && src->matrix_size && target && target->matrix_size && src_ch >= 0 && src_ch < src->matrix_size->c &&
            src->voxel_unit[src_ch] == KUB_VOXEL_UNIT_UINT32 && src->voxel_type[src_ch] == KUB_VOXEL_TYPE_RGBA &&
            target->matrix_size->c == 4 && target->matrix_size->x == src->matrix_size->x &&
            target->matrix_size->y == src->matrix_size->y;
  for (int32_t ch = 0; ok && ch < 4; ++ch)
    ok = target->voxel_unit[ch] == KUB_VOXEL_UNIT_UINT8 && target->voxel_type[ch] == KUB_VOXEL_TYPE_GREY;
  if (!ok) {
    kub::report(kub::Level::error, "Err:KUB_NonInterleavedCopyRgbaRawImageData\n");
    return -1;
  }
  const int64_t n = KUB_GetNumberOfPixels(src);
  const auto* p = static_cast<const uint32_t*>(src->data[src_ch]);
  auto* r = static_cast<uint8_t*>(target->data[0]);
  auto* g = static_cast<uint8_t*>(target->data[1]);
  auto* b = static_cast<uint8_t*>(target->data[2]);
  auto* a = static_cast<uint8_t*>(target->data[3]);
  for (int64_t i = 0; i < n; ++i) {
    // Red sits in the top byte and alpha in the lowest, by value and not by memory order:
    // 0x11223344 gives r 0x11, g 0x22, b 0x33 and a 0x44 on any byte order.
    const uint32_t v = p[i];
    r[i] = static_cast<uint8_t>(v >> 24);
    g[i] = static_cast<uint8_t>(v >> 16);
    b[i] = static_cast<uint8_t>(v >> 8);
    a[i] = static_cast<uint8_t>(v);
  }
  return 0;
}
