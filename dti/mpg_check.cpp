/*
 * Screens a diffusion scheme in two independent passes that only read the arrays and return a
 * message, empty when there is nothing to say. The first stops at the first NaN or infinity. The
 * second compares each diffusion-weighted direction with the earlier ones and counts distinct
 * axes. Its tests are written so that NaN fails them, but its counts are meaningful only for input
 * that passed the first.
 */
#include "dti/mpg_check.h"

#include <cmath>
#include <cstdio>

namespace kub {

std::string mpg_not_finite(const float* b, const KubVector3D* g, int32_t n) {
  char text[128];
  for (int32_t i = 0; i < n; ++i) {
    if (!std::isfinite(b[i])) {
      std::snprintf(text, sizeof text, "b value of channel %d is %g", i + 1, static_cast<double>(b[i]));
      return text;
    }
    if (!std::isfinite(g[i].x) || !std::isfinite(g[i].y) || !std::isfinite(g[i].z)) {
      std::snprintf(text,
                    sizeof text,
                    "MPG vector of channel %d is (%g, %g, %g)",
                    i + 1,
                    static_cast<double>(g[i].x),
                    static_cast<double>(g[i].y),
                    static_cast<double>(g[i].z));
      return text;
    }
  }
  return {};
}

std::string mpg_degenerate_directions(const float* b, const KubVector3D* g, int32_t n, int32_t so) {
  auto length = [](const KubVector3D& v) {
    return std::sqrt(static_cast<double>(v.x) * v.x + static_cast<double>(v.y) * v.y + static_cast<double>(v.z) * v.z);
  };
  std::string list;
  int32_t listed = 0, weighted = 0, distinct = 0, missing = 0;
  // Counts every finding but stores the text of the first four only, so listed - 4 is the number
  // left for the tail.
  auto note = [&](const char* item) {
    if (listed < 4)
      list += (listed ? "; " : "") + std::string(item);
    ++listed;
  };
  const int32_t first = so < 0 ? 0 : so;
  for (int32_t i = first; i < n; ++i) {
    if (!(b[i] > 0.0f))
      continue;
    ++weighted;
    const double li = length(g[i]);
    char item[96] = "";
    if (!(li > 1e-6)) {
      std::snprintf(item, sizeof item, "channel %d has no direction", i + 1);
      ++missing;
      note(item);
      continue;
    }
    int32_t same = -1;
    // The earliest matching channel ends the search. Taking |c| makes opposite vectors one axis:
    // (1,0,0) followed by (-1,0,0) gives c = -1, so the second is a repeat and distinct stays 1.
    for (int32_t j = first; j < i && same < 0; ++j) {
      const double lj = length(g[j]);
      if (!(b[j] > 0.0f) || !(lj > 1e-6))
        continue;
      const double c = (static_cast<double>(g[i].x) * g[j].x + static_cast<double>(g[i].y) * g[j].y +
                        static_cast<double>(g[i].z) * g[j].z) /
                       (li * lj);
      if (std::fabs(c) > 0.99995) // within about half a degree: the same axis for a tensor
        same = j;
    }
    if (same < 0) {
      ++distinct;
    } else {
      std::snprintf(item, sizeof item, "channel %d repeats the axis of channel %d", i + 1, same + 1);
      note(item);
    }
  }
  // Repeated axes are a sound design (more signal) as long as six distinct ones remain for the tensor.
  if (weighted == 0 || (missing == 0 && distinct >= 6))
    return {};
  char head[192];
  std::snprintf(head,
                sizeof head,
                "Warning: MPG directions that cannot be told apart (%d distinct axes among %d diffusion-weighted "
                "channels; a tensor needs 6): ",
                distinct,
                weighted);
  // With seven findings the list holds four and the tail reads "; 3 more".
  char tail[64] = "";
  if (listed > 4)
    std::snprintf(tail, sizeof tail, "; %d more", listed - 4);
  return head + list + tail + "\n";
}

} // namespace kub
