#pragma once
// Dispatch on a channel's voxel unit: calls f(T{}) with the unit's element type.

#include "volume/raw_volume.h"

#include <cstdint>

namespace kub {

// false (f not called) for an unknown unit code.
template <class F> bool with_unit(int32_t unit, F&& f) {
  switch (unit) {
  case KUB_VOXEL_UNIT_UINT8:
    f(uint8_t{});
    return true;
  case KUB_VOXEL_UNIT_SINT8:
    f(int8_t{});
    return true;
  case KUB_VOXEL_UNIT_UINT16:
    f(uint16_t{});
    return true;
  case KUB_VOXEL_UNIT_SINT16:
    f(int16_t{});
    return true;
  case KUB_VOXEL_UNIT_UINT32:
    f(uint32_t{});
    return true;
  case KUB_VOXEL_UNIT_SINT32:
    f(int32_t{});
    return true;
  case KUB_VOXEL_UNIT_FLOAT32:
    f(float{});
    return true;
  case KUB_VOXEL_UNIT_FLOAT64:
    f(double{});
    return true;
  default:
    return false;
  }
}

} // namespace kub
