/*
 * Creates, copies, edits and serializes voxel masks, and converts them to and from byte volumes.
 * Copying, reading and building from a volume all allocate through new_voxel_mask, and
 * voxel_mask_data_bytes alone decides the data length, so allocation, copies and serialized size
 * agree. A mask owns its data array; the caller gets a raw pointer and releases it with
 * delete_voxel_mask. The bit order written here has to match voxel_mask_member in the header,
 * which painting uses to read masks back.
 */
#include "objects/voxel_mask.h"

#include "base/console.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Three 32-bit extents can exceed even 64 bits when multiplied, so both products are checked. An
// overflow returns -1 like a negative extent; a zero extent is valid and gives 0.
int64_t voxel_count(const KubIntSize3D *s) {
  if (s->x < 0 || s->y < 0 || s->z < 0)
    return -1;
  int64_t n = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(s->x), static_cast<int64_t>(s->y), &n) ||
      __builtin_mul_overflow(n, static_cast<int64_t>(s->z), &n))
    return -1;
  return n;
}

} // namespace

int64_t voxel_mask_data_bytes(const KubIntSize3D *size, int32_t encoding) {
  const int64_t n = voxel_count(size);
  if (n < 0)
    return -1;
  // The extra byte is always there, so 10 voxels take 2 bytes, 8 voxels also take 2, and an empty
  // box takes 1.
  if (encoding == KUB_VOXEL_MASK_BITS)
    return n / 8 + 1;
  if (encoding == KUB_VOXEL_MASK_BYTES)
    return n;
  return -1;
}

VoxelMask *new_voxel_mask(const KubIntVector3D *origin,
                          const KubIntSize3D *size,
                          const KubIntSize3D *volume_size,
                          int32_t encoding) {
  if (!origin || !size || !volume_size)
    return nullptr;
  const int64_t d = voxel_mask_data_bytes(size, encoding);
  if (d < 0 || static_cast<uint64_t>(d) > SIZE_MAX / 2)
    return nullptr;
  // Until release() the unique_ptr frees the struct when the data allocation below fails.
  std::unique_ptr<VoxelMask> m(new (std::nothrow) VoxelMask{});
  if (!m)
    return nullptr;
  // An empty byte-encoded box has d = 0 and still gets one byte. The trailing () zero-fills the
  // array, so a new mask has no members.
  m->data = new (std::nothrow) uint8_t[static_cast<size_t>(std::max<int64_t>(d, 1))]();
  if (!m->data)
    return nullptr;
  m->origin = *origin;
  m->size = *size;
  m->volume_size = *volume_size;
  m->encoding = encoding;
  return m.release();
}

void delete_voxel_mask(VoxelMask *mask) {
  if (!mask)
    return;
  delete[] mask->data;
  delete mask;
}

VoxelMask *copy_voxel_mask(const VoxelMask *mask) {
  if (!mask)
    return nullptr;
  VoxelMask *c = new_voxel_mask(&mask->origin, &mask->size, &mask->volume_size, mask->encoding);
  // Both masks have the same size and encoding, so the source's byte count fits the copy exactly.
  if (c)
    std::memcpy(c->data, mask->data, static_cast<size_t>(voxel_mask_data_bytes(&mask->size, mask->encoding)));
  return c;
}

void set_voxel_mask_member(VoxelMask *m, int32_t x, int32_t y, int32_t z, bool member) {
  // The cast on z makes the whole index 64-bit. In a 4 x 3 x 2 box, voxel (1, 2, 1) has i = (1 * 3
  // + 2) * 4 + 1 = 21, which is bit 5 of byte 2.
  const int64_t i = (static_cast<int64_t>(z) * m->size.y + y) * m->size.x + x;
  if (m->encoding == KUB_VOXEL_MASK_BITS) {
    const uint8_t bit = static_cast<uint8_t>(1u << (i & 7));
    m->data[i >> 3] =
        member ? static_cast<uint8_t>(m->data[i >> 3] | bit) : static_cast<uint8_t>(m->data[i >> 3] & ~bit);
  } else {
    m->data[i] = member ? 1 : 0;
  }
}

size_t get_serialized_size_of_voxel_mask(const VoxelMask *mask) {
  if (!mask)
    return 0;
  return 40u + static_cast<size_t>(voxel_mask_data_bytes(&mask->size, mask->encoding));
}

// The buffer must hold get_serialized_size_of_voxel_mask() bytes. The order of the ten words is
// the file layout and must stay in step with read_serialized_voxel_mask.
size_t serialize_voxel_mask(const VoxelMask *m, uint8_t *p) {
  const int32_t words[10] = {m->origin.x,
                             m->origin.y,
                             m->origin.z,
                             m->size.x,
                             m->size.y,
                             m->size.z,
                             m->volume_size.x,
                             m->volume_size.y,
                             m->volume_size.z,
                             m->encoding};
  for (int i = 0; i < 10; ++i)
    kub::put_le_i32(p + 4 * i, words[i]);
  const size_t d = static_cast<size_t>(voxel_mask_data_bytes(&m->size, m->encoding));
  std::memcpy(p + 40, m->data, d);
  return 40 + d;
}

VoxelMask *read_serialized_voxel_mask(kub::ByteReader &in) {
  int32_t w[10];
  for (int32_t &v : w)
    v = in.i32();
  // One test after the ten reads covers them all; no word is used before it.
  if (in.failed()) {
    kub::report(kub::Level::error, "Err: voxel mask header truncated\n");
    return nullptr;
  }
  const KubIntVector3D origin{w[0], w[1], w[2]};
  const KubIntSize3D size{w[3], w[4], w[5]};
  const KubIntSize3D volume_size{w[6], w[7], w[8]};
  const int32_t encoding = w[9];
  // Tested before the size, so that a d of -1 below can only come from the box extents.
  if (encoding != KUB_VOXEL_MASK_BITS && encoding != KUB_VOXEL_MASK_BYTES) {
    kub::report(kub::Level::error, "Err: unknown voxel mask encoding %d\n", encoding);
    return nullptr;
  }
  const int64_t d = voxel_mask_data_bytes(&size, encoding);
  // Comparing with the bytes left before allocating keeps a damaged header from requesting a huge
  // array. A 10 x 10 x 10 bit mask needs 1000 / 8 + 1 = 126 bytes.
  if (d < 0 || static_cast<uint64_t>(d) > in.remaining()) {
    kub::report(kub::Level::error, "Err: voxel mask of %d x %d x %d voxels does not fit the %zu bytes left\n",
                size.x,
                size.y,
                size.z,
                in.remaining());
    return nullptr;
  }
  VoxelMask *m = new_voxel_mask(&origin, &size, &volume_size, encoding);
  if (!m) {
    kub::report(kub::Level::error, "Err: voxel mask allocation\n");
    return nullptr;
  }
  std::memcpy(m->data, in.take(static_cast<size_t>(d)), static_cast<size_t>(d));
  return m;
}

VoxelMask *get_voxel_mask_from_serialized_data(const void *buffer, size_t length) {
  if (!buffer)
    return nullptr;
  kub::ByteReader in(buffer, length);
  return read_serialized_voxel_mask(in);
}

VoxelMask *make_voxel_mask_from_volume(const KubRawVolumeData *volume, int32_t channel) {
  if (!volume || channel < 0 || channel >= volume->matrix_size->c)
    return nullptr;
  const int32_t unit = volume->voxel_unit[channel];
  // Signed bytes may be read as unsigned because only zero or non-zero matters: -1 reads as 255
  // and still counts.
  if (unit != KUB_VOXEL_UNIT_UINT8 && unit != KUB_VOXEL_UNIT_SINT8) {
    kub::report(kub::Level::error, "Err: voxel mask needs a byte channel (unit %d)\n", unit);
    return nullptr;
  }
  const KubIntSize4D &ms = *volume->matrix_size;
  const uint8_t *v = static_cast<const uint8_t *>(volume->data[channel]);
  // Inverted start values let the first non-zero voxel set both bounds; hi[0] still at -1 after
  // the scan means there was none.
  int32_t lo[3] = {ms.x, ms.y, ms.z}, hi[3] = {-1, -1, -1};
  for (int32_t z = 0; z < ms.z; ++z)
    for (int32_t y = 0; y < ms.y; ++y) {
      const uint8_t *row = v + (static_cast<int64_t>(z) * ms.y + y) * ms.x;
      int32_t x0 = 0;
      while (x0 < ms.x && row[x0] == 0)
        ++x0;
      if (x0 == ms.x)
        continue;
      // Needs no lower bound: the row has a non-zero voxel at x0, where the search stops at the
      // latest.
      int32_t x1 = ms.x - 1;
      while (row[x1] == 0)
        --x1;
      lo[0] = std::min(lo[0], x0);
      hi[0] = std::max(hi[0], x1);
      lo[1] = std::min(lo[1], y);
      hi[1] = std::max(hi[1], y);
      lo[2] = std::min(lo[2], z);
      hi[2] = std::max(hi[2], z);
    }
  if (hi[0] < 0)
    return nullptr;
  const KubIntVector3D origin{lo[0], lo[1], lo[2]};
  // Both bounds are inclusive, hence the + 1: hits from x = 3 to x = 7 give origin 3 and size 5.
  const KubIntSize3D size{hi[0] - lo[0] + 1, hi[1] - lo[1] + 1, hi[2] - lo[2] + 1};
  const KubIntSize3D volume_size{ms.x, ms.y, ms.z};
  VoxelMask *m = new_voxel_mask(&origin, &size, &volume_size, KUB_VOXEL_MASK_BITS);
  if (!m)
    return nullptr;
  int64_t i = 0;
  for (int32_t z = 0; z < size.z; ++z)
    for (int32_t y = 0; y < size.y; ++y) {
      const uint8_t *row = v + (static_cast<int64_t>(z + lo[2]) * ms.y + (y + lo[1])) * ms.x + lo[0];
      // i advances for non-members too, so it stays equal to the box's voxel index.
      for (int32_t x = 0; x < size.x; ++x, ++i)
        if (row[x])
          m->data[i >> 3] = static_cast<uint8_t>(m->data[i >> 3] | (1u << (i & 7)));
    }
  return m;
}

void paint_voxel_mask_into_volume(const VoxelMask *m, KubRawVolumeData *target) {
  if (!m || !target || target->voxel_unit[0] != KUB_VOXEL_UNIT_UINT8)
    return;
  uint8_t *v = static_cast<uint8_t *>(target->data[0]);
  const KubIntSize3D vs{target->matrix_size->x, target->matrix_size->y, target->matrix_size->z};
  // Only the part of the box inside the volume is written.
  const auto lo = [](int32_t o) { return std::max<int64_t>(0, -static_cast<int64_t>(o)); };
  // Box-relative end of the overlap. With 100 voxels, origin 95 and size 10 the range is 0 to 5
  // (voxels 95 to 99); origin -3 starts at 3. A box wholly outside gives an empty range.
  const auto hi = [](int32_t n, int32_t v, int32_t o) { return std::min<int64_t>(n, static_cast<int64_t>(v) - o); };
  const int64_t x0 = lo(m->origin.x), x1 = hi(m->size.x, vs.x, m->origin.x);
  const int64_t y0 = lo(m->origin.y), y1 = hi(m->size.y, vs.y, m->origin.y);
  const int64_t z0 = lo(m->origin.z), z1 = hi(m->size.z, vs.z, m->origin.z);
  for (int64_t z = z0; z < z1; ++z)
    for (int64_t y = y0; y < y1; ++y) {
      uint8_t *row = v + ((z + m->origin.z) * vs.y + (y + m->origin.y)) * vs.x;
      // Non-members are left alone, so painting several masks into one target forms their union.
      for (int64_t x = x0; x < x1; ++x)
        if (voxel_mask_member(m, static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(z)))
          row[x + m->origin.x] = 1;
    }
}

KubRawVolumeData *make_volume_from_voxel_mask(const VoxelMask *m) {
  if (!m || m->volume_size.x <= 0 || m->volume_size.y <= 0 || m->volume_size.z <= 0)
    return nullptr;
  KubRawVolumeData *vol = KUB_NewSingleChannelRawVolumeData(&m->volume_size, KUB_VOXEL_UNIT_UINT8, KUB_VOXEL_TYPE_GREY);
  // A failed allocation needs no test here: painting ignores a null target and the nullptr is
  // returned.
  paint_voxel_mask_into_volume(m, vol);
  return vol;
}
