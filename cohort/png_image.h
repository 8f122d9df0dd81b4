#pragma once
// RGB pictures for the reports: a plain 8-bit RGB raster, written as PNG through libpng (atomic: the
// bytes go through base/atomic_file, so a failed write leaves the previous picture).

#include <cstdint>
#include <string>
#include <vector>

namespace kub::cohort {

struct RgbImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels; // width · height · 3, rows top to bottom

  RgbImage() = default;
  RgbImage(int32_t w, int32_t h, uint8_t grey = 0)
      : width(w), height(h), pixels(static_cast<size_t>(w) * static_cast<size_t>(h) * 3, grey) {}
  uint8_t* at(int32_t x, int32_t y) { return pixels.data() + (static_cast<size_t>(y) * width + x) * 3; }
  const uint8_t* at(int32_t x, int32_t y) const { return pixels.data() + (static_cast<size_t>(y) * width + x) * 3; }
  // Copies tile into this image with its top-left corner at (x0, y0), clipped at the edges.
  void paste(const RgbImage& tile, int32_t x0, int32_t y0);
};

// 0, or -1 with error set.
int32_t write_png(const std::string& path, const RgbImage& image, std::string& error);
// Reads an 8-bit RGB or RGBA PNG (alpha dropped); false with error set. For tests and checks.
bool read_png(const std::string& path, RgbImage& image, std::string& error);

} // namespace kub::cohort
