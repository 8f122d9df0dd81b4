#pragma once
// Checks of a diffusion scheme as it arrives from outside (DTI files, sessions, MPG files): numbers
// that are not finite are refused, since every tensor, map and line computed from them would be NaN or
// inf; diffusion-weighted directions that cannot be told apart (zero length, or the same axis as an
// earlier one, leaving fewer than six axes) are accepted with a warning.

#include "volume/raw_volume.h"

#include <cstdint>
#include <string>

namespace kub {

// Empty when b[0..n) and g[0..n) are all finite; otherwise the refusal, e.g.
// "b value of channel 3 is nan".
std::string mpg_not_finite(const float* b, const KubVector3D* g, int32_t n);
// Empty when every diffusion-weighted channel (b > 0, from so on) has a direction and at least six
// distinct axes remain (repeats are fine beyond that); otherwise a warning line (ending in a line feed)
// naming the first few channels that add no axis.
std::string mpg_degenerate_directions(const float* b, const KubVector3D* g, int32_t n, int32_t so);

} // namespace kub
