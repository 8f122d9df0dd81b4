// The serialized forms of raw volumes (little-endian fields, checked on reading) and their export.

#include "volume/raw_volume_detail.h"

using namespace kub::raw_volume_detail;

// ---- serialized forms ----
//
// Volume (all int32 little-endian, N = x·y·z):
//   OFFSET       SIZE            CONTENT
//   0            4               x
//   4            4               y
//   8            4               z
//   12           4               c (channel count, 1..256 when read)
//   16           4·c             voxel unit of each channel
//   16+4c        4·c             voxel type of each channel
//   16+8c        N·bytes(u0)     channel 0, x fastest; then the other channels in order
//
// Single channel: x, y, z, unit, type (20 bytes), then N·bytes(unit).
// Voxels are copied as stored in memory; the hosts we run on are little-endian like the format.
static_assert(std::endian::native == std::endian::little, "voxel blocks are serialized as stored in memory");

size_t KUB_GetSerializedSizeOfRawVolumeData(const KubRawVolumeData* v) {
  if (!v || !v->matrix_size)
    return 0;
  // 16 header bytes, then 8 code bytes per channel plus its voxels: one unit-3 channel of 10 x 10
  // x 5 takes 16 + 8 + 1000 = 1024.
  size_t total = 16;
  for (int32_t ch = 0; ch < v->matrix_size->c; ++ch)
    total += 8 + channel_bytes(v, ch);
  return total;
}

// The buffer must hold at least KUB_GetSerializedSizeOfRawVolumeData(v) bytes; no length is passed
// in to check against.
int32_t KUB_SerializeRawVolumeData(const KubRawVolumeData* v, void* buffer) {
  if (!v || !v->matrix_size || !buffer)
    return -1;
  auto* p = static_cast<uint8_t*>(buffer);
  const KubIntSize4D& s = *v->matrix_size;
  kub::put_le_i32(p + 0, s.x);
  kub::put_le_i32(p + 4, s.y);
  kub::put_le_i32(p + 8, s.z);
  kub::put_le_i32(p + 12, s.c);
  p += 16;
  // p moves on in the loop header, so after both loops it stands at 16 + 8c, where channel 0
  // begins.
  for (int32_t ch = 0; ch < s.c; ++ch, p += 4)
    kub::put_le_i32(p, v->voxel_unit[ch]);
  for (int32_t ch = 0; ch < s.c; ++ch, p += 4)
    kub::put_le_i32(p, v->voxel_type[ch]);
  for (int32_t ch = 0; ch < s.c; ++ch) {
    // The same helper feeds the size function, which keeps the bytes written equal to the size
    // reported.
    const size_t bytes = channel_bytes(v, ch);
    std::memcpy(p, v->data[ch], bytes);
    p += bytes;
  }
  return 0;
}

// The voxels are copied into a new volume, so the buffer may be released afterwards; the caller
// owns the result.
KubRawVolumeData* KUB_GetRawVolumeDataFromSerializedData(const void* buffer, size_t length) {
  static const char* const who = "KUB_GetRawVolumeDataFromSerializedData";
  if (!buffer) {
    kub_console("%s: no data\n", who);
    return nullptr;
  }
  kub::ByteReader r(buffer, length);
  const int32_t x = r.i32();
  const int32_t y = r.i32();
  const int32_t z = r.i32();
  const int32_t c = r.i32();
  // One check covers all four reads and comes before any of the values is used.
  if (r.failed()) {
    kub_console("%s: %zu bytes, too short for a volume header\n", who, length);
    return nullptr;
  }
  // This must precede the code table: c sizes the take below and indexes the fixed arrays of
  // max_serialized_channels entries.
  if (c > max_serialized_channels || c <= 0) {
    kub_console("%s: channel count %d outside 1..%d\n", who, c, max_serialized_channels);
    return nullptr;
  }
  const HeaderCheck h = check_sizes(x, y, z);
  if (h.why) {
    kub_console("%s: %s (%d x %d x %d)\n", who, h.why, x, y, z);
    return nullptr;
  }
  // Units and types are taken as one run of 8 bytes per channel.
  const uint8_t* codes = r.take(static_cast<size_t>(c) * 8);
  if (!codes) {
    kub_console("%s: %zu bytes, too short for %d channel codes\n", who, length, c);
    return nullptr;
  }
  int32_t units[max_serialized_channels];
  int32_t types[max_serialized_channels];
  size_t needed = 0;
  for (int32_t ch = 0; ch < c; ++ch) {
    units[ch] = kub::get_le_i32(codes + 4 * ch);
    // All units come before the types: with c = 3, the type of channel 1 is at byte 4 * (3 + 1) =
    // 16 of codes.
    types[ch] = kub::get_le_i32(codes + 4 * (c + ch));
    size_t bytes = 0;
    if (!KUB_CheckVoxelUnit(units[ch])) {
      kub_console("%s: unknown voxel unit %d in channel %d\n", who, units[ch], ch);
      return nullptr;
    }
    // needed is the running total over the channels so far, compared with the bytes left before
    // anything is allocated, so a short buffer with a huge matrix size costs no memory. Two
    // channels of 4 x 4 x 4 in units 2 and 6 need 128 + 256 = 384 bytes. Surplus bytes at the end
    // are accepted.
    if (!element_bytes(h.voxels, units[ch], &bytes) || __builtin_add_overflow(needed, bytes, &needed) ||
        needed > r.remaining()) {
      kub_console("%s: %zu bytes, too short for %d channels of %d x %d x %d\n", who, length, c, x, y, z);
      return nullptr;
    }
  }
  // Units have been checked by now; type codes go in as read, whatever their value.
  KubRawVolumeData* v = new_volume(x, y, z, c, units, types);
  if (!v) {
    kub_console("%s: out of memory for %d x %d x %d x %d\n", who, x, y, z, c);
    return nullptr;
  }
  for (int32_t ch = 0; ch < c; ++ch) {
    const size_t bytes = channel_bytes(v, ch);
    // take cannot run short here, because the loop above compared the sum of these same sizes with
    // the bytes remaining.
    std::memcpy(v->data[ch], r.take(bytes), bytes);
  }
  return v;
}

size_t KUB_GetSerializedSizeOfSingleChannel(const KubRawVolumeData* v, int32_t ch) {
  if (!valid_channel(v, ch))
    return 0;
  // A valid channel gives at least 20, so 0 clearly marks a bad one.
  return 20 + channel_bytes(v, ch);
}

// The caller provides KUB_GetSerializedSizeOfSingleChannel(v, ch) bytes. On -1 nothing has been
// written.
int32_t KUB_SerializeSingleChannel(const KubRawVolumeData* v, int32_t ch, void* buffer) {
  if (!valid_channel(v, ch) || !buffer)
    return -1;
  auto* p = static_cast<uint8_t*>(buffer);
  kub::put_le_i32(p + 0, v->matrix_size->x);
  kub::put_le_i32(p + 4, v->matrix_size->y);
  kub::put_le_i32(p + 8, v->matrix_size->z);
  // Unit sits where the volume form has its channel count, so the two forms cannot be read by each
  // other's reader.
  kub::put_le_i32(p + 12, v->voxel_unit[ch]);
  kub::put_le_i32(p + 16, v->voxel_type[ch]);
  std::memcpy(p + 20, v->data[ch], channel_bytes(v, ch));
  return 0;
}

KubRawVolumeData* KUB_GetSingleChannelFromSerializedData(const void* buffer, size_t length) {
  static const char* const who = "KUB_GetSingleChannelFromSerializedData";
  if (!buffer) {
    kub_console("%s: no data\n", who);
    return nullptr;
  }
  kub::ByteReader r(buffer, length);
  const int32_t x = r.i32();
  const int32_t y = r.i32();
  const int32_t z = r.i32();
  const int32_t unit = r.i32();
  const int32_t type = r.i32();
  if (r.failed()) {
    kub_console("%s: %zu bytes, too short for a channel header\n", who, length);
    return nullptr;
  }
  // The voxel count must be known to be positive and within int64 before it is multiplied by the
  // element size.
  const HeaderCheck h = check_sizes(x, y, z);
  if (h.why) {
    kub_console("%s: %s (%d x %d x %d)\n", who, h.why, x, y, z);
    return nullptr;
  }
  if (!KUB_CheckVoxelUnit(unit)) {
    kub_console("%s: unknown voxel unit %d\n", who, unit);
    return nullptr;
  }
  size_t bytes = 0;
  // Checked before allocating, as for whole volumes; bytes beyond the voxels are ignored.
  if (!element_bytes(h.voxels, unit, &bytes) || bytes > r.remaining()) {
    kub_console("%s: %zu bytes, too short for a channel of %d x %d x %d\n", who, length, x, y, z);
    return nullptr;
  }
  // The two locals act as arrays of one entry; new_volume copies their values, so no pointer to
  // them outlives the call.
  KubRawVolumeData* v = new_volume(x, y, z, 1, &unit, &type);
  if (!v) {
    kub_console("%s: out of memory for %d x %d x %d\n", who, x, y, z);
    return nullptr;
  }
  std::memcpy(v->data[0], r.take(bytes), bytes);
  return v;
}
