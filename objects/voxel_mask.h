#pragma once
// VoxelMask: a box of voxels with one membership flag per voxel, in one of two encodings, as kept by
// voxelgroup ROIs and study region selections. Voxel index i = (z size.y + y) size.x + x within the box.
//
// Serialized VoxelMask (40 + d bytes, little-endian):
//   OFFSET SIZE DESCRIPTION
//        0   12 int32 origin x, y, z
//       12   12 int32 size x, y, z
//       24   12 int32 volume size x, y, z
//       36    4 int32 encoding (6354 bits, 1465 bytes)
//       40    d data: bits: size.x size.y size.z / 8 + 1 bytes, bit (i mod 8) of byte i / 8;
//               bytes: one byte per voxel, non-zero = member

#include "base/byte_order.h"
#include "base/owner.h"
#include "volume/raw_volume.h"

#include <cstddef>
#include <cstdint>
#include <memory>

enum : int32_t {
  KUB_VOXEL_MASK_BITS = 6354,  // one bit per voxel
  KUB_VOXEL_MASK_BYTES = 1465, // one byte per voxel
};

struct VoxelMask {
  KubIntVector3D origin;    // first voxel of the box in the volume
  KubIntSize3D size;        // box extent, each >= 0
  KubIntSize3D volume_size; // matrix size of the volume the mask was made from
  int32_t encoding;         // KUB_VOXEL_MASK_BITS or KUB_VOXEL_MASK_BYTES
  uint8_t *data;            // owned, voxel_mask_data_bytes() bytes, zero at creation
};

// Data bytes of a box in an encoding; -1 for an unknown encoding or a negative size.
int64_t voxel_mask_data_bytes(const KubIntSize3D *size, int32_t encoding);

// CONSTRUCTOR: zero-filled mask; nullptr for an unknown encoding, a negative size or no memory.
VoxelMask *new_voxel_mask(const KubIntVector3D *origin,
                          const KubIntSize3D *size,
                          const KubIntSize3D *volume_size,
                          int32_t encoding);
// DESTRUCTOR: ignores nullptr.
void delete_voxel_mask(VoxelMask *mask);
// New copy, or nullptr (also for a null source).
VoxelMask *copy_voxel_mask(const VoxelMask *mask);

// Member flag of box-relative voxel (x, y, z), which must lie inside the box.
inline bool voxel_mask_member(const VoxelMask *m, int32_t x, int32_t y, int32_t z) {
  const int64_t i = (static_cast<int64_t>(z) * m->size.y + y) * m->size.x + x;
  return m->encoding == KUB_VOXEL_MASK_BITS ? (m->data[i >> 3] >> (i & 7)) & 1 : m->data[i] != 0;
}
// Sets the flag of box-relative voxel (x, y, z) inside the box.
void set_voxel_mask_member(VoxelMask *m, int32_t x, int32_t y, int32_t z, bool member);

size_t get_serialized_size_of_voxel_mask(const VoxelMask *mask);     // 40 + data bytes, 0 for nullptr
size_t serialize_voxel_mask(const VoxelMask *mask, uint8_t *buffer); // returns the bytes written
// Reads one serialized mask from `in`; nullptr (one console line) for an unknown encoding, a negative
// size, or a box whose data does not fit the bytes left.
VoxelMask *read_serialized_voxel_mask(kub::ByteReader &in);
// The same over a buffer of `length` bytes.
VoxelMask *get_voxel_mask_from_serialized_data(const void *buffer, size_t length);

// Bit-packed mask over the bounding box of the non-zero voxels of one byte channel (unit 0 or 1);
// nullptr when the channel has no such voxel, is not a byte channel, or memory runs out.
VoxelMask *make_voxel_mask_from_volume(const KubRawVolumeData *volume, int32_t channel);
// New one-channel byte volume of the mask's volume size: members 1 (clipped to the volume), others 0.
KubRawVolumeData *make_volume_from_voxel_mask(const VoxelMask *mask);
// Sets to 1 the voxels of target (one unsigned 8-bit channel) that are members of the mask, at the
// mask's voxel coordinates, clipped to target's size; target's size need not be the mask's volume size.
void paint_voxel_mask_into_volume(const VoxelMask *mask, KubRawVolumeData *target);

namespace kub::objects {
using VoxelMaskPtr = Owner<VoxelMask, &delete_voxel_mask>;
} // namespace kub::objects
