// DICOM element queries and the workstation's directory loader, on the data set walker and the series
// assembly (dicom_dataset, dicom_series).

#include "formats/dicom.h"
#include "base/owner.h"

#include "formats/dicom_dataset.h"
#include "formats/dicom_series.h"
#include "formats/notes.h"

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

using FilePtr = kub::FilePtr;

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

// Text value of an element as a NUL-terminated string cut at its first NUL; false when missing.
bool read_text(const char* path, uint16_t group, uint16_t element, std::string& out) {
  char buffer[1024];
  int32_t length = 0;
  // One byte is held back for the terminator. length reports the element's full length, not the
  // bytes copied: a value of 3000 bytes gives 3000, with 1023 in the buffer, so n is cut to 1023.
  // A length of -1 gives an empty string, still with true.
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
  // The buffer must already hold a terminated string. With capacity 10 and 7 characters used,
  // vsnprintf gets room for 3 bytes: 2 characters and the NUL.
  size_t used = std::strlen(buffer);
  if (used + 1 >= capacity)
    return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buffer + used, capacity - used, fmt, ap);
  va_end(ap);
}

// Swaps whole planes from both ends inwards: with 5 planes, 0 and 4 then 1 and 3 change places and
// plane 2 stays. Samples are handled as int16_t, so the channels must have that type.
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
  // x and y must be at least 2, which the caller checks: their scale is then 1, but 0 / 0 for a
  // size of 1. The z scale maps the end planes onto each other, so 3 planes resampled to 5 are
  // read at 0, 0.5, 1, 1.5 and 2.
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

// Parses the file anew on each call, so several queries cost several reads. Returns the offset of
// the value, or -1 with the outputs untouched. At most capacity bytes are copied and no NUL is
// added; *length gets the full length, capped at INT32_MAX, or -1 if it is negative.
int64_t find_dicom_element(const char* path,
                           uint16_t group,
                           uint16_t element,
                           int32_t* length,
                           void* value,
                           size_t capacity) {
  if (!path)
    return -1;
  kub::dicom::DataSet ds;
  const kub::dicom::ReadResult r = kub::dicom::read_dataset(path, ds);
  // A data set reported as broken is still searched, for the elements it does hold.
  if (r != kub::dicom::ReadResult::ok && r != kub::dicom::ReadResult::broken)
    return -1;
  // The prefix normally follows a 128-byte preamble; found at position 0, the preamble is absent.
  if (ds.bytes.size() >= 4 && std::memcmp(ds.bytes.data(), "DICM", 4) == 0)
    kub_console("DICOM identifier found at position:0\n");
  const kub::dicom::Element* e = ds.find(group, element);
  if (!e) {
    if (ds.error.rfind("invalid element (0000,0000)", 0) == 0)
      kub_console("Invalid pair of group ID and element ID\n");
    return -1;
  }
  const int32_t len = e->length < 0 ? -1 : static_cast<int32_t>(std::min<int64_t>(e->length, INT32_MAX));
  if (value && capacity > 0 && len > 0)
    std::memcpy(value, ds.bytes.data() + e->offset, std::min(static_cast<size_t>(len), capacity));
  if (length)
    *length = len;
  return e->offset;
}

int32_t get_dicom_instance_number(const char* path) {
  std::string s;
  if (!read_text(path, 0x0020, 0x0013, s))
    return -1;
  char* end = nullptr;
  errno = 0;
  // Base 10 keeps leading zeros from meaning octal: "0012" is 12. Blanks used as padding on either
  // side do no harm. errno is cleared first because strtol sets it on overflow but never resets
  // it; the int32 limits matter where long has 64 bits.
  const long n = std::strtol(s.c_str(), &end, 10);
  if (end == s.c_str() || errno == ERANGE || n < INT32_MIN || n > INT32_MAX)
    return -1;
  return static_cast<int32_t>(n);
}

int32_t get_dicom_image_position(const char* path, KubVector3D* position) {
  std::string s;
  KubVector3D p{};
  // The values are separated by one backslash. They go to p first and are copied when all three
  // were read, so a text with two numbers leaves *position as it was.
  if (!read_text(path, 0x0020, 0x0032, s) || std::sscanf(s.c_str(), "%f\\%f\\%f", &p.x, &p.y, &p.z) != 3)
    return -1;
  if (position)
    *position = p;
  return 0;
}

int32_t get_dicom_matrix_size(const char* path, int32_t* x, int32_t* y) {
  // Columns (0028,0011) give x and rows (0028,0010) give y, both 16-bit. len < 2 also refuses a
  // length of -1, which would leave b unset. Neither output is written unless both were found.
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
  // Takes the number at the start of the text and ignores what follows; *out is untouched on
  // failure.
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
  // Tried in this order, and the first hit wins. (7FE0,0010) is the standard pixel data element;
  // the item tag (FFFE,E000) comes last, so it counts only when both others are absent. *length is
  // that of the tag found and can be -1.
  static const uint16_t tags[3][2] = {{0x7F88, 0x0010}, {0x7FE0, 0x0010}, {0xFFFE, 0xE000}};
  for (const auto& t : tags) {
    int64_t off = find_dicom_element(path, t[0], t[1], length, nullptr, 0);
    if (off >= 0)
      return off;
  }
  return -1;
}

// Copies one plane of stored bytes as they are, without byte swapping or scaling, so the channel's
// voxel unit must match the samples in the file.
int32_t read_dicom_slice(const char* path, KubRawVolumeData* volume, int32_t channel, int32_t slice, int64_t offset) {
  if (!volume || !volume->matrix_size || channel < 0 || channel >= volume->matrix_size->c || slice < 0 ||
      slice >= volume->matrix_size->z || offset < 0) {
    kub::report(kub::Level::error, "Err: read_dicom_slice: no such channel or slice\n");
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
  // offset is compared with size first, so the subtraction cannot go negative; a remainder smaller
  // than one plane is refused.
  if (size < 0 || offset > size || size - offset < plane) {
    kub::report(kub::Level::error, "Err: pixel data of (%s) shorter than %d x %d\n", path, m.x, m.y);
    return -1;
  }
  // Read into scratch first so that a failed read leaves the plane as it was.
  std::vector<uint8_t> scratch(static_cast<size_t>(plane));
  if (!read_at(f.get(), offset, scratch.data(), scratch.size())) {
    kub::report(kub::Level::error, "Err: failed to read pixel data of (%s)\n", path);
    return -1;
  }
  uint8_t* dst = static_cast<uint8_t*>(volume->data[channel]) + plane * slice;
  std::memcpy(dst, scratch.data(), scratch.size());
  return 0;
}

void write_dicom_description(const char* directory, const char* first_file, char* description, size_t capacity) {
  if (!description || capacity == 0)
    return;
  // append looks for the end of the string, so an empty one must be in place first.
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

// The caller owns the returned volume. Its depth is resampled so that the slice distance comes
// close to the in-plane voxel size. *voxel_size is 0 when that size is unknown, and the
// description may already be written when nullptr comes back.
KubRawVolumeData* read_dicom_directory(const char* directory, float* voxel_size, char* description, size_t capacity) {
  if (!directory)
    return nullptr;
  kub_console("DICOM directory: %s\n", directory);
  kub::dicom::Assembled s;
  std::string error;
  const bool assembled = kub::dicom::assemble_dicom_series(directory, s, error);
  kub_console("Found %d files\n", static_cast<int>(s.entries));
  kub::report_notes(s.notes);
  if (!assembled) {
    kub::report(kub::Level::error, "Err: %s\n", error.c_str());
    return nullptr;
  }
  const int32_t x = s.x, y = s.y, z = s.z, c = s.volumes;
  kub_console("Number of channels: %d\n", c);
  const char* first = s.description_file.c_str();
  write_dicom_description(directory, first, description, capacity);

  // Slice distance: the file's spacing between slices, unless the positions say otherwise.
  float d = 0.0f;
  const float geometric = static_cast<float>(s.spacing[2]);
  // !(d > 0) also catches NaN. With image positions 2.0 apart, a header value of 2.01 is kept
  // (within 1 %), while 2.5 gives way to 2.0. A single slice has no distance to compare, so the
  // header's value stands, or 0.
  if (get_dicom_slice_spacing(first, &d) != 0 || !(d > 0.0f)) {
    kub::report(kub::Level::warning, "Warning: DBS not found in DICOM or 0 (IMAGE_POSITION used instead)\n");
    d = z > 1 ? geometric : 0.0f;
  } else if (z > 1 && std::fabs(d - geometric) > 0.01f * geometric) {
    kub::report(kub::Level::warning,
                "Warning: DBS %f differs from the distance of the image positions %f (IMAGE_POSITION used)\n",
                static_cast<double>(d),
                static_cast<double>(geometric));
    d = geometric;
  }

  float fov = 0.0f;
  // The field of view is later divided by x to get the pixel size, so the fallbacks multiply a
  // pixel spacing by x. With none found it is 0.
  if (get_dicom_reconstruction_diameter(first, &fov) != 0) {
    kub::report(kub::Level::warning, "Warning: FOV not found in DICOM (PIXEL_DIMENSION used instead)\n");
    float px = 0.0f, py = 0.0f;
    if (get_dicom_pixel_spacing(first, &px, &py) == 0)
      fov = static_cast<float>(x) * px;
    else // a multi-frame file keeps it in its functional groups
      fov = s.has_pixel_spacing ? static_cast<float>(x * s.spacing[1]) : 0.0f;
  }

  kub_console("Recognized volume: %d x %d x %d x %d\n", x, y, z, c);
  KubIntSize4D size{x, y, z, c};
  std::vector<int32_t> units(static_cast<size_t>(c), KUB_VOXEL_UNIT_SINT16);
  std::vector<int32_t> types(static_cast<size_t>(c), KUB_VOXEL_TYPE_GREY);
  kub::RawVolumePtr volume{KUB_NewRawVolumeData(&size, units.data(), types.data())};
  if (!volume) {
    kub::report(kub::Level::error, "Err: failed to allocate the DICOM volume\n");
    return nullptr;
  }

  // 240 mm over 128 columns gives 1.875 mm. r is how many such voxels fit one slice distance: 3.75
  // mm gives 2. An unusable v makes r 0, which ends in the depth being kept.
  const float v = fov / static_cast<float>(x);
  const bool v_known = std::isfinite(v) && v > 0.0f;
  if (voxel_size)
    *voxel_size = v_known ? v : 0.0f;
  const float r = v_known ? d / v : 0.0f;
  kub_console("Voxel size: %f mm\n", v);

  // Slices stacked in the order they were acquired (numbered), volumes as channels.
  const size_t plane = static_cast<size_t>(x) * static_cast<size_t>(y);
  for (int32_t ch = 0; ch < c; ++ch) {
    int16_t* dst = kub_channel<int16_t>(volume.get(), ch);
    for (int32_t k = 0; k < z; ++k) {
      // Turns the order round for slices numbered downwards: with 3 slices, plane 0 comes from
      // slice 2.
      const int32_t src = s.slices_numbered_down ? z - 1 - k : k;
      const int16_t* from = s.voxels.data() + (static_cast<size_t>(ch) * z + src) * plane;
      std::copy(from, from + plane, dst + plane * static_cast<size_t>(k));
    }
  }
  // The z coordinate of stacked plane k, found through the same index mapping as the copy above;
  // the two must change together.
  auto stacked_z = [&](int32_t k) {
    const int32_t src = s.slices_numbered_down ? z - 1 - k : k;
    return s.origin[2] + src * s.spacing[2] * s.axis[2][2];
  };
  // If z rises with the plane number the stack is turned over, so plane 0 ends up with the highest
  // z, the head side in DICOM patient coordinates. Equal values cause no flip.
  if (z >= 2 && stacked_z(0) < stacked_z(1)) {
    kub_console("Flip in Z\n");
    flip_in_z(volume.get());
  }

  kub_console("Interpolating in z direction (ratio:%3.3f)... ", r);
  // z x r in single precision, as the ratio itself: 3 slices at ratio 5/3 give 5 planes, not 4.
  const float depth = std::trunc(static_cast<float>(z) * r);
  // More than 16 interpolated planes per slice is no acquisition geometry: a header says so.
  // The line above ends before a warning or an error of its own.
  if (!(depth >= 1.0f) || depth > 32767.0f || depth > 16.0f * static_cast<float>(z)) {
    kub_console("\n");
    kub::report(kub::Level::warning, "Warning: slice distance or voxel size unusable; depth kept\n");
  } else if (x < 2 || y < 2 || z < 2) {
    kub_console("\n");
    kub::report(kub::Level::warning, "Warning: too few voxels to interpolate in z direction; depth kept\n");
  } else if (static_cast<int32_t>(depth) != z) {
    // The tests above keep the cast to int32_t in range and meet resample_in_z's need for at least
    // 2 voxels in x and y. 20 slices at ratio 2 give 40 planes.
    KubRawVolumeData* resampled = resample_in_z(volume.get(), static_cast<int32_t>(depth));
    if (!resampled) {
      kub_console("\n");
      kub::report(kub::Level::error, "Err: failed to allocate the resampled volume\n");
      return nullptr;
    }
    volume.reset(resampled);
  }
  kub_console("done\n");
  return volume.release();
}
