// PNG encoding into memory through libpng, then one atomic file write.

#include "cohort/png_image.h"

#include "base/atomic_file.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <png.h>

namespace kub::cohort {

// Pastes tiles into an RGB picture and turns such pictures into PNG files and back. For writing,
// write_png checks the buffer, has encode run libpng into a byte vector through append_bytes, and
// hands the finished bytes to one file write. read_png goes through libpng's simplified interface
// instead.
void RgbImage::paste(const RgbImage& tile, int32_t x0, int32_t y0) {
  for (int32_t y = 0; y < tile.height; ++y) {
    const int32_t ty = y0 + y;
    // Rows outside the picture are dropped, as are columns below, so a tile may hang over an edge
    // and x0 or y0 may be negative.
    if (ty < 0 || ty >= height)
      continue;
    for (int32_t x = 0; x < tile.width; ++x) {
      const int32_t tx = x0 + x;
      if (tx < 0 || tx >= width)
        continue;
      std::memcpy(at(tx, ty), tile.at(x, y), 3);
    }
  }
}

namespace {

void append_bytes(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
// Must exist: given a null flush callback, libpng falls back to its own, which treats the io
// pointer as a FILE.
void no_flush(png_structp) {}

// libpng reports through longjmp; keep the frames between setjmp and png_* calls free of objects with
// destructors.
bool encode(const RgbImage& image, std::vector<uint8_t>& bytes, std::string& error) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) {
    error = "cannot start the PNG encoder";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    error = "cannot start the PNG encoder";
    return false;
  }
  // A libpng error in the calls below jumps back here with a nonzero value. Both structs are
  // freed, and bytes may hold a partial stream.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    error = "the PNG encoder failed";
    return false;
  }
  png_set_write_fn(png, &bytes, append_bytes, no_flush);
  png_set_IHDR(png,
               info,
               static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height),
               8,
               PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int32_t y = 0; y < image.height; ++y)
    png_write_row(png, const_cast<png_bytep>(image.at(0, y)));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

} // namespace

int32_t write_png(const std::string& path, const RgbImage& image, std::string& error) {
  // encode reads width * 3 bytes per row unchecked, so a buffer of another size is refused: 2 x 2
  // pixels need 12 bytes.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3) {
    error = "no picture to write to \"" + path + "\"";
    return -1;
  }
  std::vector<uint8_t> bytes;
  if (!encode(image, bytes, error))
    return -1;
  if (write_file_atomically(path.c_str(), bytes.data(), bytes.size()) != 0) {
    error = "cannot write \"" + path + "\"";
    return -1;
  }
  return 0;
}

bool read_png(const std::string& path, RgbImage& image, std::string& error) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) {
    error = "\"" + path + "\" is not a readable PNG: " + img.message;
    return false;
  }
  img.format = PNG_FORMAT_RGB;
  RgbImage out(static_cast<int32_t>(img.width), static_cast<int32_t>(img.height));
  // Stride 0 means tightly packed rows, matching the width * 3 layout. image is replaced only
  // after this succeeds.
  if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) {
    error = "\"" + path + "\" is not a readable PNG: " + img.message;
    png_image_free(&img);
    return false;
  }
  image = std::move(out);
  return true;
}

} // namespace kub::cohort
