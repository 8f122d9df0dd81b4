// DICOM element reader and directory loader. The reader walks element headers from the start of the
// data set on every query; only the few elements the import needs are ever looked at.

#include "formats/dicom.h"

#include "base/byte_order.h"
#include "base/console.h"

#include <algorithm>
#include <cstdarg>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Size of an open file, -1 when unknown.
int64_t file_size_of(std::FILE* f) {
  struct stat st{};
  if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode))
    return -1;
  return static_cast<int64_t>(st.st_size);
}

bool read_at(std::FILE* f, int64_t offset, void* out, size_t n) {
  if (::fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0)
    return false;
  return std::fread(out, 1, n, f) == n;
}

bool is_long_vr(uint8_t b0, uint8_t b1) {
  return (b0 == 'O' && (b1 == 'B' || b1 == 'W')) || (b0 == 'S' && b1 == 'Q') || (b0 == 'U' && b1 == 'N');
}

bool is_pixel_group(uint16_t group) { return group == 0x7F88 || group == 0x7FE0 || group == 0xFFFE; }

// Text value of an element as a NUL-terminated string cut at its first NUL; false when missing.
bool read_text(const char* path, uint16_t group, uint16_t element, std::string& out) {
  char buffer[1024];
  int32_t length = 0;
  if (find_dicom_element(path, group, element, &length, buffer, sizeof buffer - 1) < 0)
    return false;
  size_t n = length > 0 ? std::min(static_cast<size_t>(length), sizeof buffer - 1) : 0;
  buffer[n] = '\0';
  out.assign(buffer, std::strlen(buffer));
  return true;
}

std::string text_or_empty(const char* path, uint16_t group, uint16_t element) {
  std::string s;
  read_text(path, group, element, s);
  return s;
}

// Appends printf output to a bounded buffer, silently cut at capacity - 1.
void append(char* buffer, size_t capacity, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void append(char* buffer, size_t capacity, const char* fmt, ...) {
  if (!buffer || capacity == 0)
    return;
  size_t used = std::strlen(buffer);
  if (used + 1 >= capacity)
    return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buffer + used, capacity - used, fmt, ap);
  va_end(ap);
}

void flip_in_z(KubRawVolumeData* v) {
  const KubIntSize4D& m = *v->matrix_size;
  const size_t plane = static_cast<size_t>(m.x) * static_cast<size_t>(m.y);
  for (int32_t ch = 0; ch < m.c; ++ch) {
    int16_t* d = kub_channel<int16_t>(v, ch);
    for (int32_t lo = 0, hi = m.z - 1; lo < hi; ++lo, --hi)
      std::swap_ranges(d + plane * lo, d + plane * (lo + 1), d + plane * hi);
  }
}

// Trilinear resampling of every channel to depth nz (x and y unchanged); nullptr when out of memory.
KubRawVolumeData* resample_in_z(const KubRawVolumeData* src, int32_t nz) {
  const KubIntSize4D& m = *src->matrix_size;
  KubIntSize4D size{m.x, m.y, nz, m.c};
  kub::RawVolumePtr dst{KUB_NewRawVolumeData(&size, src->voxel_unit, src->voxel_type)};
  if (!dst)
    return nullptr;
  const float sx = static_cast<float>(m.x - 1) / static_cast<float>(m.x - 1);
  const float sy = static_cast<float>(m.y - 1) / static_cast<float>(m.y - 1);
  // A depth of 1 has no spacing: the single plane samples source plane 0.
  const float sz = nz > 1 ? static_cast<float>(m.z - 1) / static_cast<float>(nz - 1) : 0.0f;
  for (int32_t ch = 0; ch < m.c; ++ch) {
    int16_t*** a = kub_array3d<int16_t>(src, ch);
    int16_t* out = kub_channel<int16_t>(dst.get(), ch);
    for (int32_t k = 0; k < nz; ++k) {
      const float zz = static_cast<float>(k) * sz;
      for (int32_t j = 0; j < m.y; ++j) {
        const float yy = static_cast<float>(j) * sy;
        for (int32_t i = 0; i < m.x; ++i)
          *out++ = KUB_GetValueOf3DArraySINT16i(a, m.x, m.y, m.z, static_cast<float>(i) * sx, yy, zz);
      }
    }
  }
  return dst.release();
}

} // namespace

int64_t find_dicom_element(const char* path,
                           uint16_t group,
                           uint16_t element,
                           int32_t* length,
                           void* value,
                           size_t capacity) {
  if (!path)
    return -1;
  FilePtr f{std::fopen(path, "rb")};
  if (!f)
    return -1;
  const int64_t size = file_size_of(f.get());
  if (size < 0)
    return -1;

  int64_t pos = 0;
  uint8_t magic[4];
  if (size >= 4 && read_at(f.get(), 0, magic, 4) && std::memcmp(magic, "DICM", 4) == 0) {
    pos = 4;
    kub_console("DICOM identifier found at position:0\n");
  } else if (size >= 132 && read_at(f.get(), 128, magic, 4) && std::memcmp(magic, "DICM", 4) == 0) {
    pos = 132;
  }

  uint8_t h[12];
  while (size - pos >= 8) {
    if (!read_at(f.get(), pos, h, 8))
      return -1;
    const uint16_t g = kub::get_le16(h);
    const uint16_t e = kub::get_le16(h + 2);
    if (g == 0 && e == 0) {
      kub_console("Invalid pair of group ID and element ID\n");
      return -1;
    }
    int64_t header = 8;
    int32_t len;
    if ((h[4] == 0xFF && h[5] == 0xFF) || h[5] < 0x41) {
      len = kub::get_le_i32(h + 4);
    } else if (is_long_vr(h[4], h[5])) {
      if (size - pos < 12 || !read_at(f.get(), pos + 8, h + 8, 4))
        return -1;
      len = kub::get_le_i32(h + 8);
      header = 12;
    } else {
      len = static_cast<int16_t>(kub::get_le16(h + 6));
      if (len == 0 && is_pixel_group(g))
        len = kub::get_le_i32(h + 4);
    }
    const int64_t value_pos = pos + header;
    if (len > 0 && size - value_pos < len)
      return -1; // the value would run past the end of the file
    if (g == group && e == element) {
      if (value && capacity > 0 && len > 0) {
        const size_t n = std::min(static_cast<size_t>(len), capacity);
        if (!read_at(f.get(), value_pos, value, n))
          return -1;
      }
      if (length)
        *length = len;
      return value_pos;
    }
    pos = value_pos + (len > 0 ? len : 0);
  }
  return -1;
}

int32_t get_dicom_instance_number(const char* path) {
  std::string s;
  if (!read_text(path, 0x0020, 0x0013, s))
    return -1;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(s.c_str(), &end, 10);
  if (end == s.c_str() || errno == ERANGE || n < INT32_MIN || n > INT32_MAX)
    return -1;
  return static_cast<int32_t>(n);
}

int32_t get_dicom_image_position(const char* path, KubVector3D* position) {
  std::string s;
  KubVector3D p{};
  if (!read_text(path, 0x0020, 0x0032, s) || std::sscanf(s.c_str(), "%f\\%f\\%f", &p.x, &p.y, &p.z) != 3)
    return -1;
  if (position)
    *position = p;
  return 0;
}

int32_t get_dicom_matrix_size(const char* path, int32_t* x, int32_t* y) {
  uint8_t b[2];
  int32_t len = 0;
  if (find_dicom_element(path, 0x0028, 0x0011, &len, b, 2) < 0 || len < 2)
    return -1;
  const int32_t cols = kub::get_le16(b);
  if (find_dicom_element(path, 0x0028, 0x0010, &len, b, 2) < 0 || len < 2)
    return -1;
  const int32_t rows = kub::get_le16(b);
  if (x)
    *x = cols;
  if (y)
    *y = rows;
  return 0;
}

namespace {
int32_t read_float(const char* path, uint16_t group, uint16_t element, float* out) {
  std::string s;
  float v = 0.0f;
  if (!read_text(path, group, element, s) || std::sscanf(s.c_str(), "%f", &v) != 1)
    return -1;
  if (out)
    *out = v;
  return 0;
}
} // namespace

int32_t get_dicom_slice_spacing(const char* path, float* spacing) { return read_float(path, 0x0018, 0x0088, spacing); }

int32_t get_dicom_reconstruction_diameter(const char* path, float* diameter) {
  return read_float(path, 0x0018, 0x1100, diameter);
}

int32_t get_dicom_pixel_spacing(const char* path, float* row, float* column) {
  std::string s;
  float a = 0.0f, b = 0.0f;
  if (!read_text(path, 0x0028, 0x0030, s) || std::sscanf(s.c_str(), "%f\\%f", &a, &b) != 2)
    return -1;
  if (row)
    *row = a;
  if (column)
    *column = b;
  return 0;
}

int64_t get_dicom_pixel_data_offset(const char* path, int32_t* length) {
  static const uint16_t tags[3][2] = {{0x7F88, 0x0010}, {0x7FE0, 0x0010}, {0xFFFE, 0xE000}};
  for (const auto& t : tags) {
    int64_t off = find_dicom_element(path, t[0], t[1], length, nullptr, 0);
    if (off >= 0)
      return off;
  }
  return -1;
}

int32_t read_dicom_slice(const char* path, KubRawVolumeData* volume, int32_t channel, int32_t slice, int64_t offset) {
  if (!volume || !volume->matrix_size || channel < 0 || channel >= volume->matrix_size->c || slice < 0 ||
      slice >= volume->matrix_size->z || offset < 0) {
    kub_console("Err: read_dicom_slice: no such channel or slice\n");
    return -1;
  }
  FilePtr f{path ? std::fopen(path, "rb") : nullptr};
  if (!f) {
    kub_console("File (%s) not found\n", path ? path : "");
    return -1;
  }
  const KubIntSize4D& m = *volume->matrix_size;
  const int64_t bytes = KUB_GetBytesOfVoxelUnit(volume->voxel_unit[channel]);
  const int64_t plane = static_cast<int64_t>(m.x) * m.y * bytes;
  const int64_t size = file_size_of(f.get());
  if (size < 0 || offset > size || size - offset < plane) {
    kub_console("Err: pixel data of (%s) shorter than %d x %d\n", path, m.x, m.y);
    return -1;
  }
  // Read into scratch first so that a failed read leaves the plane as it was.
  std::vector<uint8_t> scratch(static_cast<size_t>(plane));
  if (!read_at(f.get(), offset, scratch.data(), scratch.size())) {
    kub_console("Err: failed to read pixel data of (%s)\n", path);
    return -1;
  }
  uint8_t* dst = static_cast<uint8_t*>(volume->data[channel]) + plane * slice;
  std::memcpy(dst, scratch.data(), scratch.size());
  return 0;
}

void write_dicom_description(const char* directory, const char* first_file, char* description, size_t capacity) {
  if (!description || capacity == 0)
    return;
  description[0] = '\0';
  append(description, capacity, "Data Source: DICOM\n");
  append(description, capacity, "Local DICOM directory: \n%s\n", directory ? directory : "");
  append(description, capacity, "Institution: %s\n", text_or_empty(first_file, 0x0008, 0x0080).c_str());
  append(description, capacity, "Date: %s\n", text_or_empty(first_file, 0x0008, 0x0020).c_str());
  append(description,
         capacity,
         "Patient: %s %s\n",
         text_or_empty(first_file, 0x0010, 0x0020).c_str(),
         text_or_empty(first_file, 0x0010, 0x0010).c_str());
  append(description,
         capacity,
         "Scanner: %s %s\n",
         text_or_empty(first_file, 0x0008, 0x0070).c_str(),
         text_or_empty(first_file, 0x0008, 0x1090).c_str());
}

KubRawVolumeData* read_dicom_directory(const char* directory, float* voxel_size, char* description, size_t capacity) {
  if (!directory)
    return nullptr;
  kub_console("DICOM directory: %s\n", directory);
  std::string base = directory;
  if (base.empty() || base.back() != '/')
    base += '/';

  // Entries straight from the file system, in its order; no shell, no temporary file.
  std::vector<std::string> paths;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
    paths.push_back(base + it->path().filename().string());
  kub_console("Found %d files\n", static_cast<int>(paths.size()));

  // k-th file = the first entry with instance number k; ordering stops at the first missing k.
  std::vector<int32_t> first_with(paths.size() + 2, -1);
  for (size_t i = 0; i < paths.size(); ++i) {
    const int32_t n = get_dicom_instance_number(paths[i].c_str());
    if (n >= 1 && static_cast<size_t>(n) < first_with.size() && first_with[n] < 0)
      first_with[n] = static_cast<int32_t>(i);
  }
  std::vector<const std::string*> ordered;
  for (size_t k = 1; k < first_with.size() && first_with[k] >= 0; ++k)
    ordered.push_back(&paths[first_with[k]]);
  const int32_t n_files = static_cast<int32_t>(ordered.size());
  if (n_files == 0) {
    kub_console("Err: no DICOM file with instance number 1 in %s\n", directory);
    return nullptr;
  }

  std::vector<KubVector3D> positions(ordered.size());
  std::vector<char> has_position(ordered.size());
  for (size_t k = 0; k < ordered.size(); ++k)
    has_position[k] = get_dicom_image_position(ordered[k]->c_str(), &positions[k]) == 0;
  int32_t c = 0;
  if (has_position[0])
    for (size_t k = 0; k < ordered.size(); ++k)
      c += has_position[k] && positions[k].x == positions[0].x && positions[k].y == positions[0].y &&
           positions[k].z == positions[0].z;
  kub_console("Number of channels: %d\n", c);
  if (c == 0) {
    kub_console("Err: no image position in %s\n", ordered[0]->c_str());
    return nullptr;
  }

  const char* first = ordered[0]->c_str();
  write_dicom_description(directory, first, description, capacity);

  int32_t x = 0, y = 0;
  if (get_dicom_matrix_size(first, &x, &y) != 0 || x <= 0 || y <= 0) {
    kub_console("Err: matrix size not found in DICOM (%s)\n", first);
    return nullptr;
  }

  float d = 0.0f;
  if (get_dicom_slice_spacing(first, &d) != 0 || !(d > 0.0f)) {
    kub_console("Warning: DBS not found in DICOM or 0 (IMAGE_POSITION used instead)\n");
    d = 0.0f;
    if (n_files >= 2 && has_position[0] && has_position[1]) {
      const double dx = positions[1].x - positions[0].x;
      const double dy = positions[1].y - positions[0].y;
      const double dz = positions[1].z - positions[0].z;
      d = static_cast<float>(std::sqrt(dx * dx + dy * dy + dz * dz));
    }
  }

  float fov = 0.0f;
  if (get_dicom_reconstruction_diameter(first, &fov) != 0) {
    kub_console("Warning: FOV not found in DICOM (PIXEL_DIMENSION used instead)\n");
    float px = 0.0f, py = 0.0f;
    fov = get_dicom_pixel_spacing(first, &px, &py) == 0 ? static_cast<float>(x) * px : 0.0f;
  }

  const int32_t z = n_files / c;
  kub_console("Recognized volume: %d x %d x %d x %d\n", x, y, z, c);
  // The volume is made only for files that hold its pixels: a header may claim any matrix.
  const int64_t plane_bytes = static_cast<int64_t>(x) * y * 2;
  bool any_whole = false;
  for (int32_t k = 0; k < z * c && !any_whole; ++k) {
    int32_t len = 0;
    any_whole = get_dicom_pixel_data_offset(ordered[k]->c_str(), &len) >= 0 && len >= plane_bytes;
  }
  if (!any_whole) {
    kub_console("Err: no DICOM file holds a whole %d x %d slice\n", x, y);
    return nullptr;
  }
  KubIntSize4D size{x, y, z, c};
  std::vector<int32_t> units(static_cast<size_t>(c), KUB_VOXEL_UNIT_SINT16);
  std::vector<int32_t> types(static_cast<size_t>(c), KUB_VOXEL_TYPE_GREY);
  kub::RawVolumePtr volume{KUB_NewRawVolumeData(&size, units.data(), types.data())};
  if (!volume) {
    kub_console("Err: failed to allocate the DICOM volume\n");
    return nullptr;
  }

  const float v = fov / static_cast<float>(x);
  const bool v_known = std::isfinite(v) && v > 0.0f;
  if (voxel_size)
    *voxel_size = v_known ? v : 0.0f;
  const float r = v_known ? d / v : 0.0f;
  kub_console("Voxel size: %f mm\n", v);

  for (int32_t k = 0; k < z * c; ++k) {
    const char* file = ordered[k]->c_str();
    int32_t len = 0;
    const int64_t off = get_dicom_pixel_data_offset(file, &len);
    if (off < 0) {
      kub_console("Warning: no pixel data in (%s)\n", file);
      continue;
    }
    if (len < plane_bytes) {
      kub_console("Warning: pixel data of (%s) shorter than %d x %d x 2 bytes; slice left 0\n", file, x, y);
      continue;
    }
    read_dicom_slice(file, volume.get(), k / z, k % z, off);
  }

  if (n_files >= 2 && has_position[0] && has_position[1] && positions[0].z < positions[1].z) {
    kub_console("Flip in Z\n");
    flip_in_z(volume.get());
  }

  kub_console("Interpolating in z direction (ratio:%3.3f)... ", r);
  // z x r in single precision, as the ratio itself: 3 slices at ratio 5/3 give 5 planes, not 4.
  const float depth = std::trunc(static_cast<float>(z) * r);
  // More than 16 interpolated planes per slice is no acquisition geometry: a header says so.
  if (!(depth >= 1.0f) || depth > 32767.0f || depth > 16.0f * static_cast<float>(z)) {
    kub_console("\nWarning: slice distance or voxel size unusable; depth kept\n");
  } else if (x < 2 || y < 2 || z < 2) {
    kub_console("\nWarning: too few voxels to interpolate in z direction; depth kept\n");
  } else if (static_cast<int32_t>(depth) != z) {
    KubRawVolumeData* resampled = resample_in_z(volume.get(), static_cast<int32_t>(depth));
    if (!resampled) {
      kub_console("\nErr: failed to allocate the resampled volume\n");
      return nullptr;
    }
    volume.reset(resampled);
  }
  kub_console("done\n");
  return volume.release();
}
