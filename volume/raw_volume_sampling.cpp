// Sampling a channel at a real position: nearest and trilinear.

#include "volume/raw_volume_detail.h"

using namespace kub::raw_volume_detail;

// ---- sampling ----

uint8_t KUB_GetValueOf3DArray8(uint8_t*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z) {
  // Truncation is toward zero, so positions between -1 and 0 still read index 0: x = -0.7 gives
  // column 0 and x = 2.9 gives column 2. From -1 down or from nx up the result is 0.
  return nearest(a, nx, ny, nz, x, y, z);
}
uint16_t KUB_GetValueOf3DArray16(uint16_t*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z) {
  return nearest(a, nx, ny, nz, x, y, z);
}
uint32_t KUB_GetValueOf3DArray32(uint32_t*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z) {
  return nearest(a, nx, ny, nz, x, y, z);
}
float KUB_GetValueOf3DArrayFLOAT32(float*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z) {
  return nearest(a, nx, ny, nz, x, y, z);
}
double KUB_GetValueOf3DArrayFLOAT64(double*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z) {
  return nearest(a, nx, ny, nz, x, y, z);
}

int16_t KUB_GetValueOf3DArraySINT16i(int16_t*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z) {
  // trilinear reads the tables unchecked, so null and empty matrices stop here. An axis of one
  // voxel passes: axis_cell then uses index 0 twice with fraction 0.
  if (!a || nx <= 0 || ny <= 0 || nz <= 0)
    return 0;
  // Halfway between -3 and -4 the sum is -3.5 and the result -3.
  return truncate_sample<int16_t>(trilinear(a, nx, ny, nz, x, y, z));
}
uint16_t KUB_GetValueOf3DArrayUINT16i(uint16_t*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z) {
  if (!a || nx <= 0 || ny <= 0 || nz <= 0)
    return 0;
  return truncate_sample<uint16_t>(trilinear(a, nx, ny, nz, x, y, z));
}
uint8_t KUB_GetValueOf3DArrayUINT8i(uint8_t*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z) {
  if (!a || nx <= 0 || ny <= 0 || nz <= 0)
    return 0;
  // Halfway between 10 and 13 gives 11.5, returned as 11, not rounded up.
  return truncate_sample<uint8_t>(trilinear(a, nx, ny, nz, x, y, z));
}
int8_t KUB_GetValueOf3DArraySINT8i(int8_t*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z) {
  if (!a || nx <= 0 || ny <= 0 || nz <= 0)
    return 0;
  return truncate_sample<int8_t>(trilinear(a, nx, ny, nz, x, y, z));
}
float KUB_GetValueOf3DArrayFLOAT32i(float*** a, int32_t nx, int32_t ny, int32_t nz, float x, float y, float z) {
  if (!a || nx <= 0 || ny <= 0 || nz <= 0)
    return 0.0f;
  // A NaN or infinite voxel among the eight corners makes the result NaN or infinite even at
  // weight 0, since every corner is multiplied in.
  return trilinear(a, nx, ny, nz, x, y, z);
}
