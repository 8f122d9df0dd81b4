// NIfTI reading and writing for the batch tool; see nifti_io.h for the frames and the rules.

#include "formats/nifti_io.h"
#include "formats/notes.h"

#include "base/regular_file.h"
#include "base/atomic_file.h"
#include "base/parallel_run.h"
#include "base/console.h"
#include "base/memory_budget.h"
#include "base/owner.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>
#include <atomic>
#include <fstream>
#include <functional>
#include <exception>
#include <mutex>
#include <libdeflate.h>
#include <memory>
#include <system_error>
#include <thread>
#include <limits>
#include <new>
#include <nifti2_io.h>
#include <sstream>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The sizes matter twice: parse_nifti copies file bytes into these structs with memcpy, and
// check_raw_header reads single fields at fixed byte offsets. A struct with different padding has
// to stop the build instead of misreading files.
static_assert(sizeof(nifti_1_header) == 348, "NIfTI-1 header is 348 bytes");
static_assert(sizeof(nifti_2_header) == 540, "NIfTI-2 header is 540 bytes");
// Output headers and 16-bit or float voxels go to disk as they lie in memory, so the files are
// little-endian only because the host is. Reading handles both orders through the swap flags.
static_assert(std::endian::native == std::endian::little, "voxel bytes are written in host order");

namespace kub::cli {
namespace {

// The comparison is strict: b = 49.9 is a b=0 volume, b = 50 is diffusion-weighted. plan_channels
// and the loops that fill the b arrays must share this limit, otherwise num_so would no longer
// match the channel order.
constexpr float b0_limit = 50.0f;                   // b below this is a b=0 volume
constexpr size_t read_chunk = size_t{1} << 20;      // bytes per gzread
constexpr size_t max_table_bytes = size_t{1} << 20; // gradient tables are small text files
constexpr size_t nifti1_head_bytes = 352;            // header and the empty extension field
// Each member is compressed without reference to the others. Smaller members give the threads more
// even shares but compress a little worse.
constexpr size_t nifti_gzip_member_bytes = size_t{1} << 20; // data bytes per gzip member
constexpr int nifti_gzip_level = 1; // libdeflate: most of the gain at a fraction of the time

// Text beyond 1023 characters is cut off. The attribute lets the compiler check the arguments
// against the format string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// A .nii or .nii.gz read as a byte stream: gzip members (one or several) are inflated with their
// check sums and lengths verified; anything else is read as it is.
class ByteStream {
public:
  // The first two bytes, not the file name, decide whether the data are inflated. After a failed
  // open or a failed zlib setup file_ is null, is_open() is false and open_error() holds the
  // reason.
  ByteStream(const std::string& path) : path_(path) {
    file_ = kub::open_regular_file(path.c_str(), &open_error_);
    if (!file_)
      return;
    // A file shorter than two bytes yields EOF here, matches no gzip mark and is read as plain
    // data. The rewind puts both bytes back and clears the end-of-file state.
    int c0 = std::fgetc(file_), c1 = std::fgetc(file_);
    gzip_ = c0 == 0x1f && c1 == 0x8b;
    std::rewind(file_);
    // 15 + 16 asks zlib for the largest window and the gzip wrapper only, which makes inflate
    // compare the check sum and length at each member's end. On failure the file is closed and
    // nulled so that the destructor does not call inflateEnd on a stream that was not set up.
    if (gzip_ && inflateInit2(&z_, 15 + 16) != Z_OK) {
      std::fclose(file_);
      file_ = nullptr;
      open_error_ = std::strerror(ENOMEM);
    }
    inflating_ = gzip_;
  }
  ~ByteStream() {
    if (gzip_ && file_)
      inflateEnd(&z_);
    if (file_)
      std::fclose(file_);
  }
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  bool is_open() const { return file_ != nullptr; }
  const std::string& open_error() const { return open_error_; }

  // Up to n bytes into out; -1 with error set on damage or a read error, 0 at the end.
  long read(uint8_t* out, size_t n, std::string& error) {
    if (!gzip_) {
      const size_t got = std::fread(out, 1, n, file_);
      if (got < n && std::ferror(file_)) {
        error = format("reading \"%s\": %s", path_.c_str(), std::strerror(errno));
        return -1;
      }
      return static_cast<long>(got);
    }
    z_.next_out = out;
    // avail_out is a 32-bit count, so one call delivers at most 1 GiB. Callers that need more have
    // to loop, as gz_read_more and read_exactly do.
    z_.avail_out = static_cast<uInt>(std::min(n, size_t{1} << 30));
    const uInt asked = z_.avail_out;
    while (z_.avail_out > 0) {
      if (z_.avail_in == 0) {
        const size_t got = std::fread(in_, 1, sizeof in_, file_);
        if (got == 0) {
          if (std::ferror(file_)) {
            error = format("reading \"%s\": %s", path_.c_str(), std::strerror(errno));
            return -1;
          }
          // The file ended inside a member. This is an error even when the call has already
          // produced some bytes, so that a cut-off file does not pass for a shorter one.
          if (inflating_) {
            error = format("\"%s\" is damaged: the gzip stream ends before its end mark and check sum", path_.c_str());
            return -1;
          }
          break;
        }
        z_.next_in = in_;
        z_.avail_in = static_cast<uInt>(got);
        if (!inflating_) { // another member follows
          if (inflateReset(&z_) != Z_OK) {
            error = format("\"%s\" is damaged", path_.c_str());
            return -1;
          }
          inflating_ = true;
        }
      }
      // Input is left over after a member's end, so the next member starts in the middle of the
      // buffer. inflateReset keeps next_in and avail_in, and decoding continues at that byte. The
      // reset above covers the other case, a buffer that ended exactly with the member.
      if (!inflating_) {
        if (inflateReset(&z_) != Z_OK) {
          error = format("\"%s\" is damaged", path_.c_str());
          return -1;
        }
        inflating_ = true;
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        inflating_ = false; // check sum and length verified by inflate
        continue;
      }
      // Z_BUF_ERROR only says that no progress was possible with the present buffers; the loop
      // then refills the input and goes on.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        error = format("\"%s\" is damaged: %s", path_.c_str(), z_.msg ? z_.msg : "invalid compressed data");
        return -1;
      }
    }
    return static_cast<long>(asked - z_.avail_out);
  }

private:
  std::string path_;
  FILE* file_ = nullptr;
  std::string open_error_;
  bool gzip_ = false;
  // True from the start of a member until its end mark was verified. At the end of the file it
  // tells a complete stream (false) from a cut-off one (true).
  bool inflating_ = false;
  z_stream z_{};
  uint8_t in_[1 << 16];
};

// Reads up to want bytes more into bytes; false on a read error or damage (error set).
bool gz_read_more(ByteStream& f, std::vector<uint8_t>& bytes, size_t want, std::string& error) {
  // The buffer grows chunk by chunk, so memory follows the data that really arrive and not the
  // size a damaged header declares.
  while (want > 0) {
    const size_t n = std::min(want, read_chunk);
    const size_t old = bytes.size();
    bytes.resize(old + n);
    size_t filled = 0;
    while (filled < n) {
      const long got = f.read(bytes.data() + old + filled, n - filled, error);
      if (got < 0) {
        // Takes back the current chunk only; chunks completed before the error stay in bytes.
        bytes.resize(old);
        return false;
      }
      if (got == 0)
        break;
      filled += static_cast<size_t>(got);
    }
    bytes.resize(old + filled);
    // A short result still returns true. The caller has to compare bytes.size() with what it
    // needs.
    if (filled < n)
      return true; // end of data
    want -= n;
  }
  return true;
}

// 0 stands for a type that cannot be read as a number. RGB24 gets 0 here as well; parse_nifti sets
// its 3 bytes itself, so that the header of an RGB file can still be examined.
int32_t bytes_of_datatype(int32_t datatype) {
  switch (datatype) {
  case DT_UINT8:
  case DT_INT8:
    return 1;
  case DT_INT16:
  case DT_UINT16:
    return 2;
  case DT_INT32:
  case DT_UINT32:
  case DT_FLOAT32:
    return 4;
  case DT_FLOAT64:
  case DT_INT64:
  case DT_UINT64:
    return 8;
  default:
    return 0;
  }
}

const char* datatype_name(int32_t datatype) {
  switch (datatype) {
  case DT_UINT8:
    return "uint8";
  case DT_INT8:
    return "int8";
  case DT_INT16:
    return "int16";
  case DT_UINT16:
    return "uint16";
  case DT_INT32:
    return "int32";
  case DT_UINT32:
    return "uint32";
  case DT_FLOAT32:
    return "float32";
  case DT_FLOAT64:
    return "float64";
  case DT_INT64:
    return "int64";
  case DT_UINT64:
    return "uint64";
  case DT_RGB24:
    return "rgb24";
  case DT_COMPLEX64:
    return "complex64";
  default:
    return "unknown";
  }
}

// The bytes are first brought into host order in b, then copied into the typed value, so p needs
// no alignment. Example: the big-endian int16 bytes 01 02 become 02 01 in b and give 258. 64-bit
// integers beyond 2^53 lose their lowest digits in the double.
double element_as_double(const uint8_t* p, int32_t datatype, bool swap) {
  uint8_t b[8];
  const int32_t n = bytes_of_datatype(datatype);
  for (int32_t i = 0; i < n; ++i)
    b[i] = swap ? p[n - 1 - i] : p[i];
  switch (datatype) {
  case DT_UINT8:
    return b[0];
  case DT_INT8:
    return static_cast<int8_t>(b[0]);
  case DT_INT16: {
    int16_t v;
    std::memcpy(&v, b, 2);
    return v;
  }
  case DT_UINT16: {
    uint16_t v;
    std::memcpy(&v, b, 2);
    return v;
  }
  case DT_INT32: {
    int32_t v;
    std::memcpy(&v, b, 4);
    return v;
  }
  case DT_UINT32: {
    uint32_t v;
    std::memcpy(&v, b, 4);
    return v;
  }
  case DT_FLOAT32: {
    float v;
    std::memcpy(&v, b, 4);
    return v;
  }
  case DT_FLOAT64: {
    double v;
    std::memcpy(&v, b, 8);
    return v;
  }
  case DT_INT64: {
    int64_t v;
    std::memcpy(&v, b, 8);
    return static_cast<double>(v);
  }
  case DT_UINT64: {
    uint64_t v;
    std::memcpy(&v, b, 8);
    return static_cast<double>(v);
  }
  default:
    return 0.0;
  }
}

using NimPtr = kub::Owner<nifti_image, &nifti_image_free>;

// Header facts of one file, and its whole byte content when voxels were asked for.
struct ParsedNifti {
  int32_t version = 0;
  // dims[0] is the number of dimensions; sizes past it are set to 1, so products over dims[1] to
  // dims[7] hold for a 3D file too.
  int32_t dims[8] = {};
  int32_t datatype = 0;
  int32_t nbyper = 0;
  bool swap = false;
  // Ready for use as value * slope + inter: a file without scaling has 1 and 0 here, not the
  // stored zeros.
  double slope = 0.0, inter = 0.0;
  uint64_t nvox = 0;
  uint64_t vox_offset = 0;
  NiftiGeometry geometry;
};

// Copies the field out by bytes because header may lie at any alignment; reversing those bytes
// serves every field width.
template <typename T> T raw_field(const uint8_t* header, size_t offset, bool swap) {
  uint8_t b[sizeof(T)];
  std::memcpy(b, header + offset, sizeof b);
  if (swap)
    std::reverse(b, b + sizeof b);
  T v;
  std::memcpy(&v, b, sizeof v);
  return v;
}

// The stored fields nifti_clib mends on conversion (a voxel offset inside the header becomes the
// header's end, a zero size becomes 1, a NaN voxel size 1 mm): checked as they are in the file, so that
// a damaged header is refused instead of shifting or stretching every voxel.
bool check_raw_header(const uint8_t* header, int32_t version, bool swap, const std::string& path, std::string& error) {
  // The header plus the four bytes that announce extensions: 348 + 4 and 540 + 4. Voxels of a
  // single-file image cannot start earlier.
  const int64_t first = version == 1 ? 352 : 544;
  int64_t dim[8] = {};
  double pixdim[4] = {};
  double offset = 0;
  // Both versions hold the same fields at different offsets and widths. pixdim[1], for instance,
  // is a float at byte 80 in version 1 and a double at byte 112 in version 2.
  for (int i = 0; i < 8; ++i)
    dim[i] = version == 1 ? raw_field<int16_t>(header, 40 + 2 * static_cast<size_t>(i), swap)
                          : raw_field<int64_t>(header, 16 + 8 * static_cast<size_t>(i), swap);
  for (int i = 1; i <= 3; ++i)
    pixdim[i] = version == 1 ? raw_field<float>(header, 76 + 4 * static_cast<size_t>(i), swap)
                             : raw_field<double>(header, 104 + 8 * static_cast<size_t>(i), swap);
  offset = version == 1 ? static_cast<double>(raw_field<float>(header, 108, swap))
                        : static_cast<double>(raw_field<int64_t>(header, 168, swap));
  // Version 1 stores the offset as a float, so it can be NaN or a fraction: 352.5 is refused, 352
  // passes. The finite test has to come first, since a NaN would slip through the < comparison.
  if (!std::isfinite(offset) || offset < static_cast<double>(first) || offset != std::floor(offset)) {
    error = format("\"%s\": voxel offset %g is not a whole number of bytes at or after the header's end (%lld)",
                   path.c_str(),
                   offset,
                   static_cast<long long>(first));
    return false;
  }
  if (dim[0] < 1 || dim[0] > 7) {
    error = format("\"%s\": %lld dimensions (NIfTI allows 1 to 7)", path.c_str(), static_cast<long long>(dim[0]));
    return false;
  }
  // Only the dimensions in use are tested; the entries past dim[0] have no meaning and are
  // ignored.
  for (int i = 1; i <= dim[0]; ++i)
    if (dim[i] < 1) {
      error = format("\"%s\": dimension %d has size %lld", path.c_str(), i, static_cast<long long>(dim[i]));
      return false;
    }
  for (int i = 1; i <= 3 && i <= dim[0]; ++i)
    if (!std::isfinite(pixdim[i])) {
      error = format("\"%s\": voxel size %d is %g", path.c_str(), i, pixdim[i]);
      return false;
    }
  return true;
}

// What a reader checks between the header and the voxels (counts, memory); false with error set.
using HeaderCheck = std::function<bool(const ParsedNifti&, std::string&)>;

// Parses the header (and with want_voxels every byte up to the end of the voxels, after check) of path.
bool parse_nifti(const std::string& path,
                 bool want_voxels,
                 ParsedNifti& out,
                 std::vector<uint8_t>& bytes,
                 std::string& error,
                 const HeaderCheck& check = {}) {
  // The work has two stages. The header is read, checked and turned into out; with want_voxels,
  // the caller's check then runs and the voxels follow. bytes holds the file from byte 0 on, so
  // the voxels start at bytes[vox_offset].
  ByteStream f(path);
  if (!f.is_open()) {
    error = format("cannot open \"%s\": %s", path.c_str(), f.open_error().c_str());
    return false;
  }
  bytes.clear();
  // The version is still unknown, so the longer header is asked for. In a version 1 file the
  // surplus bytes already belong to the extension field or the voxels and simply stay in bytes. A
  // shorter file is no error at this point.
  if (!gz_read_more(f, bytes, sizeof(nifti_2_header), error))
    return false;
  if (bytes.size() < sizeof(nifti_1_header)) {
    error = format("\"%s\" is too short for a NIfTI header (%zu bytes)", path.c_str(), bytes.size());
    return false;
  }
  // This field serves as version and byte-order mark in one: 348 or 540 as read means host order,
  // the same numbers after a byte swap mean the other order.
  int32_t sizeof_hdr = 0;
  std::memcpy(&sizeof_hdr, bytes.data(), 4);
  const int32_t swapped = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(sizeof_hdr)));
  int32_t version = 0;
  if (sizeof_hdr == 348 || swapped == 348)
    version = 1;
  else if (sizeof_hdr == 540 || swapped == 540)
    version = 2;
  else {
    error = format("\"%s\" is not a NIfTI file (header size field %d)", path.c_str(), sizeof_hdr);
    return false;
  }
  const bool raw_swap = sizeof_hdr != 348 && sizeof_hdr != 540;
  if (!check_raw_header(bytes.data(), version, raw_swap, path, error))
    return false;
  NimPtr nim;
  size_t header_size = 0;
  if (version == 1) {
    nifti_1_header h;
    std::memcpy(&h, bytes.data(), sizeof h);
    if (std::memcmp(h.magic, "ni1", 4) == 0) {
      error = format("\"%s\" is a two-file NIfTI (.hdr/.img); give a single-file .nii or .nii.gz", path.c_str());
      return false;
    }
    if (std::memcmp(h.magic, "n+1", 4) != 0) {
      error = format("\"%s\" has no NIfTI-1 magic (an ANALYZE file?)", path.c_str());
      return false;
    }
    nim.reset(nifti_convert_n1hdr2nim(h, path.c_str()));
    header_size = 348;
  } else {
    if (bytes.size() < sizeof(nifti_2_header)) {
      error = format("\"%s\" is too short for a NIfTI-2 header (%zu bytes)", path.c_str(), bytes.size());
      return false;
    }
    nifti_2_header h;
    std::memcpy(&h, bytes.data(), sizeof h);
    if (std::memcmp(h.magic, "n+2", 4) != 0) {
      error = format("\"%s\" has no single-file NIfTI-2 magic", path.c_str());
      return false;
    }
    nim.reset(nifti_convert_n2hdr2nim(h, path.c_str()));
    header_size = 540;
  }
  if (!nim) {
    error = format("\"%s\": the NIfTI header is inconsistent", path.c_str());
    return false;
  }
  out.version = version;
  out.swap = nim->byteorder != nifti_short_order();
  const int64_t ndim = nim->dim[0];
  if (ndim < 1 || ndim > 7) {
    error = format("\"%s\": %lld dimensions (NIfTI allows 1 to 7)", path.c_str(), static_cast<long long>(ndim));
    return false;
  }
  uint64_t nvox = 1;
  for (int i = 1; i <= 7; ++i) {
    // The int32 bound lets dims be used as plain loop limits later on.
    const int64_t d = i <= ndim ? nim->dim[i] : 1;
    if (d < 1 || d > std::numeric_limits<int32_t>::max()) {
      error = format("\"%s\": dimension %d has size %lld", path.c_str(), i, static_cast<long long>(d));
      return false;
    }
    // Tested by division before multiplying, because the product itself would wrap silently.
    if (nvox > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(d)) {
      error = format("\"%s\": the voxel count overflows", path.c_str());
      return false;
    }
    nvox *= static_cast<uint64_t>(d);
    out.dims[i] = static_cast<int32_t>(d);
  }
  out.dims[0] = static_cast<int32_t>(ndim);
  out.datatype = static_cast<int32_t>(nim->datatype);
  out.nbyper = bytes_of_datatype(out.datatype);
  if (out.nbyper == 0 && out.datatype != DT_RGB24) {
    error =
        format("\"%s\": voxel type %s (%d) is not supported", path.c_str(), datatype_name(out.datatype), out.datatype);
    return false;
  }
  if (out.datatype == DT_RGB24)
    out.nbyper = 3;
  out.nvox = nvox;
  // Tested again on the library's converted value, since this is the offset that all later reads
  // use.
  if (nim->iname_offset < static_cast<int64_t>(header_size) + 4) {
    error = format(
        "\"%s\": voxel offset %lld lies inside the header", path.c_str(), static_cast<long long>(nim->iname_offset));
    return false;
  }
  out.vox_offset = static_cast<uint64_t>(nim->iname_offset);
  out.slope = nim->scl_slope;
  out.inter = nim->scl_inter;
  // In NIfTI a slope of 0 means that no scaling is stored. The intercept is dropped with it, so
  // such voxels keep their raw values.
  if (!std::isfinite(out.slope) || out.slope == 0.0) {
    out.slope = 1.0;
    out.inter = 0.0;
  }
  if (!std::isfinite(out.inter))
    out.inter = 0.0;

  // Geometry: mm, sform before qform before the voxel size.
  double unit = 1.0;
  // Meters and microns are converted to mm; any other or missing unit code is taken as mm.
  if (nim->xyz_units == NIFTI_UNITS_METER)
    unit = 1000.0;
  else if (nim->xyz_units == NIFTI_UNITS_MICRON)
    unit = 0.001;
  NiftiGeometry& g = out.geometry;
  for (int a = 0; a < 3; ++a) {
    g.size[a] = out.dims[a + 1];
    // The sign of a voxel size carries no length and is dropped. Zero or a non-finite size becomes
    // 1 mm, so voxel_mm is positive for everything that divides by it.
    const double p = std::fabs(nim->pixdim[a + 1]) * unit;
    g.voxel_mm[a] = std::isfinite(p) && p > 0 ? static_cast<float>(p) : 1.0f;
  }
  g.sform_code = static_cast<int32_t>(nim->sform_code);
  g.qform_code = static_cast<int32_t>(nim->qform_code);
  const nifti_dmat44* m = nullptr;
  if (g.sform_code > 0)
    m = &nim->sto_xyz;
  else if (g.qform_code > 0)
    m = &nim->qto_xyz;
  // Starts as false when neither code is set, so a missing matrix and one with a NaN or infinite
  // entry both end in the fallback below.
  bool finite = m != nullptr;
  for (int r = 0; m && r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      finite = finite && std::isfinite(m->m[r][c]);
  if (finite) {
    g.has_affine = 1;
    // The unit factor applies to the first three rows, which yield lengths; the last row stays as
    // it is.
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        g.affine[r][c] = m->m[r][c] * (r < 3 ? unit : 1.0);
  } else {
    // The fallback is a plain diagonal of voxel sizes. voxel_mm already includes the unit, so it
    // is not applied again. has_affine = 0 also makes read_gradients take a bvec table without a
    // sign change.
    g.has_affine = 0;
    g.sform_code = g.qform_code = 0;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        g.affine[r][c] = r == c ? (r < 3 ? g.voxel_mm[r] : 1.0) : 0.0;
  }
  // A header-only call ends here: bytes then holds at most 540 bytes, and no gzip check sum has
  // been compared.
  if (!want_voxels)
    return true;

  // The tests build on each other: the first shows that nvox * nbyper does not wrap, the second
  // that adding the offset does not, the third that the sum fits memory sizes.
  const uint64_t limit = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(out.nbyper);
  if (nvox > limit || out.vox_offset > std::numeric_limits<uint64_t>::max() - nvox * out.nbyper ||
      out.vox_offset + nvox * out.nbyper > std::numeric_limits<size_t>::max() / 2) {
    error = format("\"%s\": the declared voxel data are too large", path.c_str());
    return false;
  }
  // Runs after the size tests and before any voxel is read, so a caller can refuse a wrong shape
  // or a lack of memory at the cost of a header.
  if (check && !check(out, error))
    return false;
  // needed counts from the start of the file, like bytes, so the part that came along with the
  // header is not read twice.
  const uint64_t needed = out.vox_offset + nvox * static_cast<uint64_t>(out.nbyper);
  if (needed > bytes.size() && !gz_read_more(f, bytes, static_cast<size_t>(needed - bytes.size()), error))
    return false;
  if (bytes.size() < needed) {
    error = format("\"%s\" is truncated: the header declares %llu voxel bytes at offset %llu, the file holds %zu "
                   "bytes",
                   path.c_str(),
                   static_cast<unsigned long long>(nvox * out.nbyper),
                   static_cast<unsigned long long>(out.vox_offset),
                   bytes.size());
    return false;
  }
  // The rest of the stream is read (and dropped) so that a gzip file's check sum and length are
  // verified: a damaged byte among the voxels is otherwise taken as data.
  std::vector<uint8_t> rest;
  // A chunk that comes back short marks the end of the stream. Bytes after the voxels are dropped
  // and do not make the file invalid.
  for (;;) {
    rest.clear();
    if (!gz_read_more(f, rest, read_chunk, error))
      return false;
    if (rest.size() < read_chunk)
      break;
  }
  return true;
}

// Memory a reader needs beyond the file's bytes: per_voxel bytes for each voxel. Empty when it fits.
bool memory_fits(const ParsedNifti& p, uint64_t per_voxel, const std::string& path, std::string& error) {
  // Counts the file's bytes plus per_voxel more for each voxel. An int16 image of 128 x 128 x 60 x
  // 65 has 63,897,600 voxels; the diffusion reader adds 8 bytes to the 2 stored ones, which makes
  // about 639 MB.
  const uint64_t need = p.vox_offset + p.nvox * (static_cast<uint64_t>(p.nbyper) + per_voxel);
  const std::string shortage = kub::memory_shortage(format("reading \"%s\"", path.c_str()), need);
  if (shortage.empty())
    return true;
  error = shortage;
  return false;
}

// One volume's encoding. read_gradients fills g with whatever length the table has; after
// plan_channels the directions of the volumes it kept are unit vectors.
struct Gradient {
  float b;
  double g[3];
};

// Numbers of a text table, row by row; false with error for anything that is not a number.
bool read_table(const std::string& path, std::vector<std::vector<double>>& rows, std::string& error) {
  std::string why;
  std::FILE* file = kub::open_regular_file(path.c_str(), &why);
  if (!file) {
    error = format("cannot open \"%s\": %s", path.c_str(), why.c_str());
    return false;
  }
  kub::FilePtr owned(file);
  std::string text;
  char buf[4096];
  for (size_t got; (got = std::fread(buf, 1, sizeof buf, file)) > 0;) {
    text.append(buf, got);
    // Tested after each block, so a wrong file given as a table is given up soon after 1 MiB
    // instead of being read whole.
    if (text.size() > max_table_bytes) {
      error = format("\"%s\" is too large for a gradient table", path.c_str());
      return false;
    }
  }
  std::istringstream lines(text);
  std::string line;
  int32_t line_no = 0;
  while (std::getline(lines, line)) {
    ++line_no;
    // Everything from a # to the end of the line is a comment.
    const size_t hash = line.find('#');
    if (hash != std::string::npos)
      line.resize(hash);
    std::vector<double> row;
    const char* p = line.c_str();
    while (*p) {
      // Commas, blanks, tabs and the carriage return of a CRLF line all separate numbers, so
      // "1,0,0" and "1 0 0" give the same row.
      while (*p == ' ' || *p == '\t' || *p == '\r' || *p == ',')
        ++p;
      if (!*p)
        break;
      char* end = nullptr;
      const double v = std::strtod(p, &end);
      // end == p means that no number starts here. The finite test is needed because strtod also
      // accepts nan and inf.
      if (end == p || !std::isfinite(v)) {
        error = format("\"%s\" line %d: \"%.20s\" is not a number", path.c_str(), line_no, p);
        return false;
      }
      row.push_back(v);
      p = end;
    }
    // Blank lines and lines that hold only a comment add no row, so rows.size() can be compared
    // with the number of volumes.
    if (!row.empty())
      rows.push_back(std::move(row));
  }
  return true;
}

bool invert3(const double m[3][3], double inv[3][3]) {
  // The inverse is the adjugate divided by the determinant. read_gradients passes unit columns,
  // whose determinant lies between -1 and 1, so 1e-12 measures how close the axes are to lying in
  // one plane, whatever the voxel size.
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (!std::isfinite(det) || std::fabs(det) < 1e-12)
    return false;
  inv[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
  inv[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  inv[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  inv[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
  inv[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  inv[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  inv[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
  inv[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  inv[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
  return true;
}

// The gradients of n volumes in the voxel frame (directions not yet normalised).
bool read_gradients(const std::string& image_path,
                    const NiftiDwiOptions& options,
                    const NiftiGeometry& geometry,
                    int32_t n,
                    std::vector<Gradient>& out,
                    std::string& notes,
                    std::string& error) {
  // Every volume starts with b = 0 and no direction.
  out.assign(static_cast<size_t>(n), Gradient{0.0f, {0, 0, 0}});
  // A gradient table given by the caller takes precedence; the bval and bvec files are then not
  // opened at all.
  if (!options.grad_path.empty()) {
    std::vector<std::vector<double>> rows;
    if (!read_table(options.grad_path, rows, error))
      return false;
    // The table needs one row for each volume of the file, b=0 volumes and later dropped ones
    // included, because rows are matched to volumes by index.
    if (rows.size() != static_cast<size_t>(n)) {
      error = format("\"%s\" holds %zu rows for %d volumes", options.grad_path.c_str(), rows.size(), n);
      return false;
    }
    // RAS direction -> voxel axes: the inverse of the affine's 3 × 3 part with unit columns.
    double r[3][3], inv[3][3];
    // Dividing each column by its length takes the voxel size out and leaves pure axis directions;
    // otherwise anisotropic voxels would bend the vectors. An affine diag(-2, 2, 2.5) becomes
    // diag(-1, 1, 1), and the RAS direction (1, 0, 0) becomes (-1, 0, 0) in voxel axes. A zero
    // column is replaced by the matching unit axis.
    for (int c = 0; c < 3; ++c) {
      const double len =
          std::sqrt(geometry.affine[0][c] * geometry.affine[0][c] + geometry.affine[1][c] * geometry.affine[1][c] +
                    geometry.affine[2][c] * geometry.affine[2][c]);
      for (int rr = 0; rr < 3; ++rr)
        r[rr][c] = len > 0 ? geometry.affine[rr][c] / len : (rr == c ? 1.0 : 0.0);
    }
    if (!invert3(r, inv)) {
      error =
          format("\"%s\": the affine is singular; directions cannot be taken into the voxel frame", image_path.c_str());
      return false;
    }
    for (int32_t i = 0; i < n; ++i) {
      const auto& row = rows[static_cast<size_t>(i)];
      if (row.size() != 4) {
        error =
            format("\"%s\" row %d holds %zu numbers (x y z b expected)", options.grad_path.c_str(), i + 1, row.size());
        return false;
      }
      // A row reads x y z b, so the b value is its fourth number.
      out[static_cast<size_t>(i)].b = static_cast<float>(row[3]);
      for (int a = 0; a < 3; ++a)
        out[static_cast<size_t>(i)].g[a] = inv[a][0] * row[0] + inv[a][1] * row[1] + inv[a][2] * row[2];
    }
    notes += format("Gradient table %s: RAS directions taken into the voxel frame through the affine.\n",
                    options.grad_path.c_str());
    return true;
  }
  const std::string base = nifti_base_name(image_path);
  // Each path can be given on its own; a missing one is derived from the image name, dwi.nii.gz
  // giving dwi.bval and dwi.bvec.
  const std::string bval = options.bval_path.empty() ? base + ".bval" : options.bval_path;
  const std::string bvec = options.bvec_path.empty() ? base + ".bvec" : options.bvec_path;
  std::vector<std::vector<double>> vals, vecs;
  if (!read_table(bval, vals, error) || !read_table(bvec, vecs, error))
    return false;
  std::vector<double> b;
  // All numbers are strung together, so the b values may stand in one row, one column or several
  // lines.
  for (const auto& row : vals)
    b.insert(b.end(), row.begin(), row.end());
  if (b.size() != static_cast<size_t>(n)) {
    error = format("\"%s\" holds %zu b values for %d volumes", bval.c_str(), b.size(), n);
    return false;
  }
  // Both layouts are accepted. For three volumes a 3 x 3 table fits both, and the row layout wins
  // because cols3 requires !rows3.
  const bool rows3 = vecs.size() == 3 && vecs[0].size() == static_cast<size_t>(n) &&
                     vecs[1].size() == static_cast<size_t>(n) && vecs[2].size() == static_cast<size_t>(n);
  bool cols3 = !rows3 && vecs.size() == static_cast<size_t>(n);
  for (const auto& row : vecs)
    cols3 = cols3 && row.size() == 3;
  if (!rows3 && !cols3) {
    error = format("\"%s\" is neither 3 rows of %d nor %d rows of 3 numbers", bvec.c_str(), n, n);
    return false;
  }
  // FSL's vectors count x the other way round when the affine has a positive determinant. With
  // diag(2, 2, 2) the determinant is 8, and (0.6, 0.8, 0) becomes (-0.6, 0.8, 0).
  // write_fsl_gradients applies the same rule in the other direction, so the two must change
  // together.
  const bool flip = geometry.has_affine && affine_determinant(geometry) > 0.0;
  for (int32_t i = 0; i < n; ++i) {
    Gradient& gr = out[static_cast<size_t>(i)];
    gr.b = static_cast<float>(b[static_cast<size_t>(i)]);
    for (int a = 0; a < 3; ++a)
      gr.g[a] = rows3 ? vecs[static_cast<size_t>(a)][static_cast<size_t>(i)]
                      : vecs[static_cast<size_t>(i)][static_cast<size_t>(a)];
    if (flip)
      gr.g[0] = -gr.g[0];
  }
  notes += flip ? "bvec: x component negated into the voxel frame (affine determinant > 0, FSL convention).\n"
                : "bvec: taken as the voxel frame (affine determinant < 0 or no affine, FSL convention).\n";
  return true;
}

// What the channel plan found, to say why a setting cannot be made.
struct PlanFacts {
  int32_t weighted = 0;     // volumes with b >= 50
  int32_t no_direction = 0; // of them, without a direction
  // Counts only volumes that have a direction, so it is 0 when every weighted volume lacks one;
  // kept_b then stays 0 as well.
  size_t shells = 0;
  std::string shell_list; // " 1000 2000"
  float kept_b = 0;       // the shell kept
};

// Which volumes become channels, in order: b=0 first, then the DWI shell nearest b=1000.
bool plan_channels(std::vector<Gradient>& grads,
                   std::vector<int32_t>& order,
                   PlanFacts& facts,
                   std::string& notes,
                   std::string& error) {
  // Both lists hold volume indices in file order. That order survives all later steps, so channels
  // within a group follow the acquisition.
  std::vector<int32_t> so, dwi;
  int32_t no_direction = 0;
  for (size_t i = 0; i < grads.size(); ++i) {
    Gradient& g = grads[i];
    // A negative or non-finite b value refuses the whole file, since no sensible group exists for
    // it.
    if (!std::isfinite(g.b) || g.b < 0) {
      error = format("volume %zu has b value %g", i, static_cast<double>(g.b));
      return false;
    }
    if (g.b < b0_limit) {
      so.push_back(static_cast<int32_t>(i));
      continue;
    }
    ++facts.weighted;
    // Directions are brought to unit length in place, so callers read them from grads through
    // order. Writing the test as !(len > 1e-6) makes a NaN length count as a missing direction
    // too.
    const double len = std::sqrt(g.g[0] * g.g[0] + g.g[1] * g.g[1] + g.g[2] * g.g[2]);
    if (!(len > 1e-6)) {
      ++no_direction;
      continue;
    }
    for (double& c : g.g)
      c /= len;
    dwi.push_back(static_cast<int32_t>(i));
  }
  facts.no_direction = no_direction;
  if (no_direction > 0)
    notes += format("Warning: %d diffusion-weighted volumes without a direction were dropped.\n", no_direction);
  // Without an unweighted volume there is no reference signal, so this is an error, while too few
  // directions are left for the MPG setting to refuse.
  if (so.empty()) {
    error = "no b=0 volume (b below 50)";
    return false;
  }
  // Shells: sorted b values, a new shell where a value lies more than 10% + 20 above the shell's start.
  std::vector<float> bs;
  for (int32_t i : dwi)
    bs.push_back(grads[static_cast<size_t>(i)].b);
  std::sort(bs.begin(), bs.end());
  std::vector<std::pair<float, float>> shells; // [start, end]
  // Each value is compared with the start of the shell, not with its predecessor, so closely
  // spaced values cannot stretch a shell without end. For 990, 1000, 1010, 2000 the limit is 990 *
  // 1.1 + 20 = 1109: the first three form one shell with middle 1000, and 2000 opens the next.
  for (float b : bs) {
    if (shells.empty() || b > shells.back().first * 1.1f + 20.0f)
      shells.push_back({b, b});
    else
      shells.back().second = b;
  }
  facts.shells = shells.size();
  for (const auto& sh : shells)
    facts.shell_list += format(" %g", static_cast<double>(0.5f * (sh.first + sh.second)));
  if (shells.size() == 1)
    facts.kept_b = 0.5f * (shells[0].first + shells[0].second);
  if (shells.size() > 1) {
    size_t best = 0;
    // A shell is judged by the middle of its range. The strict < below keeps the lower shell on a
    // tie: of 700 and 1300, both 300 away, 700 stays.
    auto distance = [](const std::pair<float, float>& s) { return std::fabs(0.5f * (s.first + s.second) - 1000.0f); };
    for (size_t s = 1; s < shells.size(); ++s)
      if (distance(shells[s]) < distance(shells[best]))
        best = s;
    std::vector<int32_t> kept;
    // Shell ranges do not overlap, so the range alone picks the members. Walking dwi instead of
    // the sorted values keeps the acquisition order.
    for (int32_t i : dwi) {
      const float b = grads[static_cast<size_t>(i)].b;
      if (b >= shells[best].first && b <= shells[best].second)
        kept.push_back(i);
    }
    const std::string& list = facts.shell_list;
    facts.kept_b = 0.5f * (shells[best].first + shells[best].second);
    notes += format("Warning: %zu b-value shells (b =%s); kept the shell at b = %g (%zu volumes) and %zu b=0 "
                    "volumes, dropped %zu volumes.\n",
                    shells.size(),
                    list.c_str(),
                    static_cast<double>(0.5f * (shells[best].first + shells[best].second)),
                    kept.size(),
                    so.size(),
                    dwi.size() - kept.size());
    dwi = kept;
  }
  // order[channel] is the volume that feeds the channel. Volumes with b = 0, 1000, 1000, 0 give
  // the order 0, 3, 1, 2.
  order = so;
  order.insert(order.end(), dwi.begin(), dwi.end());
  if (order.size() > static_cast<size_t>(KUB_DTI_MAX_CHANNELS)) {
    error = format("%zu channels; Ryx holds at most %d", order.size(), KUB_DTI_MAX_CHANNELS);
    return false;
  }
  return true;
}

void float_to_int16(const float* src, int16_t* dst, size_t n, float scale) {
  for (size_t i = 0; i < n; ++i) {
    // Non-finite values become 0. Clamping precedes the cast, because a value outside 16 bits
    // would otherwise change its sign or worse. lround rounds halves away from zero: 2.5 becomes
    // 3.
    const float v = std::isfinite(src[i]) ? src[i] * scale : 0.0f;
    dst[i] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0f, 32767.0f)));
  }
}

// Trilinear sample of one channel at real voxel position (p0, p1, p2), clamped to the grid.
float sample(const float* c, const int32_t n[3], double p0, double p1, double p2) {
  const double p[3] = {p0, p1, p2};
  int32_t i0[3], i1[3];
  double w[3];
  // For each axis i0 and i1 are the neighbours and w is the weight of i1. Position 2.25 gives i0 =
  // 2, i1 = 3, w = 0.25, hence 0.75 of voxel 2 and 0.25 of voxel 3. At the last voxel i1 equals
  // i0, so nothing beyond the grid is read.
  for (int a = 0; a < 3; ++a) {
    const double q = std::clamp(p[a], 0.0, static_cast<double>(n[a] - 1));
    i0[a] = static_cast<int32_t>(std::floor(q));
    i1[a] = std::min(i0[a] + 1, n[a] - 1);
    w[a] = q - i0[a];
  }
  auto at = [&](int32_t x, int32_t y, int32_t z) {
    return static_cast<double>(c[(static_cast<size_t>(z) * n[1] + y) * n[0] + x]);
  };
  double v = 0;
  for (int dz = 0; dz < 2; ++dz)
    for (int dy = 0; dy < 2; ++dy)
      for (int dx = 0; dx < 2; ++dx) {
        const double wt = (dx ? w[0] : 1 - w[0]) * (dy ? w[1] : 1 - w[1]) * (dz ? w[2] : 1 - w[2]);
        // Neighbours of weight 0 are skipped, so a NaN or infinity there does not spoil a sample
        // that lies exactly on a voxel.
        if (wt != 0)
          v += wt * at(dx ? i1[0] : i0[0], dy ? i1[1] : i0[1], dz ? i1[2] : i0[2]);
      }
  return static_cast<float>(v);
}

// Whole-integer types whose values fit 16 bits as stored (uint16 after a check): read straight into the
// channels, without a float copy of the image.
bool reads_directly(const ParsedNifti& p) {
  const bool type = p.datatype == DT_INT16 || p.datatype == DT_UINT16 || p.datatype == DT_UINT8 || p.datatype == DT_INT8;
  // Stored scaling rules the direct path out, because the raw integers would then not be the
  // values of the image.
  return type && p.slope == 1.0 && p.inter == 0.0;
}

// Volume v's elements (n of them, nbyper bytes each, in file order) into 16 bits; false when a uint16
// value does not fit.
bool widen_volume(const uint8_t* in, int16_t* out, size_t n, const ParsedNifti& p) {
  // For two-byte types in and out may be the same memory: each element is copied out completely
  // before its slot is written. One-byte types need separate buffers, since the output grows over
  // input not yet read.
  switch (p.datatype) {
  case DT_UINT8:
    for (size_t i = 0; i < n; ++i)
      out[i] = in[i];
    return true;
  case DT_INT8:
    for (size_t i = 0; i < n; ++i)
      out[i] = static_cast<int8_t>(in[i]);
    return true;
  default: { // int16, uint16: 2 bytes, possibly swapped
    // The flag is gathered over the whole volume instead of leaving the loop early. A uint16 value
    // of 40000 is stored as -25536 and makes the function return false, upon which the caller
    // reads the image again as float.
    int32_t over = 0;
    for (size_t i = 0; i < n; ++i) {
      uint16_t v;
      std::memcpy(&v, in + 2 * i, 2);
      if (p.swap)
        v = static_cast<uint16_t>((v >> 8) | (v << 8));
      out[i] = static_cast<int16_t>(v);
      over |= p.datatype == DT_UINT16 && v > 32767u;
    }
    return over == 0;
  }
  }
}

// Reads the volumes of order into the channels of volume; a plain file volume by volume on up to
// threads threads, a gzip file in one pass. 1 done, 0 when the values need scaling (nothing is
// reported; the caller reads the image as float), -1 with error set (a short file, a read error).
int32_t read_channels_directly(const std::string& path,
                               const ParsedNifti& p,
                               const std::vector<int32_t>& order,
                               KubRawVolumeData* volume,
                               int32_t threads,
                               std::string& error) {
  const uint64_t per_volume = static_cast<uint64_t>(p.dims[1]) * p.dims[2] * p.dims[3];
  const uint64_t volume_bytes = per_volume * static_cast<uint64_t>(p.nbyper);
  const uint64_t total = p.nvox * static_cast<uint64_t>(p.nbyper);
  // With at most 8 bytes per voxel, this bound on nvox means that total did not wrap, and the
  // second test then covers adding the offset.
  if (p.nvox > std::numeric_limits<uint64_t>::max() / 8 || p.vox_offset > std::numeric_limits<uint64_t>::max() - total) {
    error = format("\"%s\": the declared voxel data are too large", path.c_str());
    return -1;
  }
  const int32_t n = p.dims[0] >= 4 ? p.dims[4] : 1;
  // The inverse of order: the channel for each volume of the file, -1 for a dropped one. With
  // order 0, 3, 1, 2, volume 3 feeds channel 1.
  std::vector<int32_t> channel_of(static_cast<size_t>(n), -1);
  for (size_t c = 0; c < order.size(); ++c)
    channel_of[static_cast<size_t>(order[c])] = static_cast<int32_t>(c);
  // uint16 values above 32767 anywhere in the file make the float path scale the whole image.
  const bool every_volume = p.datatype == DT_UINT16;
  // Elements of two bytes are read straight into the channel's memory and adjusted there; one-byte
  // elements pass through a scratch buffer.
  const bool in_place = p.nbyper == 2;
  auto truncated = [&](uint64_t have) {
    error = format("\"%s\" is truncated: the header declares %llu voxel bytes at offset %llu, the file holds %llu "
                   "bytes",
                   path.c_str(),
                   static_cast<unsigned long long>(total),
                   static_cast<unsigned long long>(p.vox_offset),
                   static_cast<unsigned long long>(have));
  };

  uint8_t magic[2] = {0, 0};
  // O_NONBLOCK makes the open return at once even if the path has come to name a pipe; it has no
  // effect on reading a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = format("cannot open \"%s\": %s", path.c_str(), std::strerror(errno));
    return -1;
  }
  const bool gz = ::pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
  if (!gz) {
    struct stat st{};
    const bool sized = ::fstat(fd, &st) == 0;
    // Comparing sizes before the threads start lets the message name both byte counts and spares a
    // partial read.
    if (!sized || static_cast<uint64_t>(st.st_size) < p.vox_offset + total) {
      ::close(fd);
      truncated(sized ? static_cast<uint64_t>(st.st_size) : 0);
      return -1;
    }
    // next deals out the volumes one at a time, so a slow volume does not hold up the rest. bad
    // and fits are only ever moved away from their starting value, so the threads need no lock for
    // them.
    std::atomic<int32_t> next{0}, bad{0}, fits{1};
    auto work = [&] {
      std::vector<uint8_t> scratch;
      for (int32_t v = next.fetch_add(1); v < n; v = next.fetch_add(1)) {
        const int32_t ch = channel_of[static_cast<size_t>(v)];
        // Dropped volumes are skipped, except in a uint16 file, where they are still scanned for
        // values that do not fit.
        if (ch < 0 && !every_volume)
          continue;
        int16_t* dst = nullptr;
        uint8_t* buf = nullptr;
        if (ch >= 0 && in_place) {
          dst = kub_channel<int16_t>(volume, ch);
          buf = reinterpret_cast<uint8_t*>(dst);
        } else {
          // The scratch buffer holds the raw volume and behind it room for the same voxels as 16
          // bits. A dropped volume is widened into that tail, and only the verdict on its range is
          // used.
          scratch.resize(static_cast<size_t>(volume_bytes) + static_cast<size_t>(per_volume) * 2);
          buf = scratch.data();
          dst = ch >= 0 ? kub_channel<int16_t>(volume, ch)
                        : reinterpret_cast<int16_t*>(scratch.data() + static_cast<size_t>(volume_bytes));
        }
        uint64_t at = 0;
        // pread takes its own file offset, so all threads share one descriptor without disturbing
        // each other. It may return less than asked, hence the loop; each request stays at or
        // below 1 GiB.
        while (at < volume_bytes) {
          const ssize_t got = ::pread(fd,
                                      buf + at,
                                      static_cast<size_t>(std::min<uint64_t>(volume_bytes - at, uint64_t{1} << 30)),
                                      static_cast<off_t>(p.vox_offset + static_cast<uint64_t>(v) * volume_bytes + at));
          // A result of 0 is an error as well: the size was checked before, so the file has become
          // shorter in the meantime.
          if (got <= 0) {
            bad.store(1);
            return;
          }
          at += static_cast<uint64_t>(got);
        }
        if (!widen_volume(buf, dst, static_cast<size_t>(per_volume), p))
          fits.store(0);
      }
    };
    // A count of 0 or less means one thread per hardware thread. The clamp to 1..8 also covers a
    // hardware count reported as 0.
    const int32_t t = std::clamp(threads > 0 ? threads : static_cast<int32_t>(std::thread::hardware_concurrency()), 1, 8);
    RunOptions options;
    options.name = "nifti read";
    options.caller_runs_last = true;
    run_parallel(std::min(t, n), [&](int32_t) { work(); }, options);
    ::close(fd);
    if (bad.load()) {
      error = format("reading \"%s\": read error", path.c_str());
      return -1;
    }
    return fits.load();
  }
  ::close(fd);
  // A gzip stream cannot jump to a volume, so this path inflates everything once, in file order
  // and on one thread.
  ByteStream f(path);
  if (!f.is_open()) {
    error = format("cannot open \"%s\": %s", path.c_str(), f.open_error().c_str());
    return -1;
  }
  uint64_t have = 0;
  bool damaged = false;
  // Returns false both at the end of the stream and on damage. damaged tells them apart: for
  // damage f.read has already set error, and the truncation message must not replace it.
  auto read_exactly = [&](uint8_t* into, uint64_t bytes) {
    while (bytes > 0) {
      const long got = f.read(into, static_cast<size_t>(std::min<uint64_t>(bytes, uint64_t{1} << 30)), error);
      if (got < 0)
        damaged = true;
      if (got <= 0)
        return false;
      have += static_cast<uint64_t>(got);
      into += got;
      bytes -= static_cast<uint64_t>(got);
    }
    return true;
  };
  // vox_offset is at least 352 for a parsed file, so the buffer is not empty and each step moves
  // forward.
  std::vector<uint8_t> scratch(static_cast<size_t>(std::min<uint64_t>(p.vox_offset, uint64_t{1} << 20)));
  for (uint64_t skip = p.vox_offset; skip > 0;) {
    const uint64_t step = std::min<uint64_t>(skip, scratch.size());
    if (!read_exactly(scratch.data(), step)) {
      if (!damaged)
        truncated(have);
      return -1;
    }
    skip -= step;
  }
  bool fits = true;
  for (int32_t v = 0; v < n; ++v) {
    const int32_t ch = channel_of[static_cast<size_t>(v)];
    int16_t* dst = nullptr;
    uint8_t* buf = nullptr;
    if (ch >= 0 && in_place) {
      dst = kub_channel<int16_t>(volume, ch);
      buf = reinterpret_cast<uint8_t*>(dst);
    } else {
      scratch.resize(static_cast<size_t>(volume_bytes) + static_cast<size_t>(per_volume) * 2);
      buf = scratch.data();
      dst = ch >= 0 ? kub_channel<int16_t>(volume, ch)
                    : reinterpret_cast<int16_t*>(scratch.data() + static_cast<size_t>(volume_bytes));
    }
    if (!read_exactly(buf, volume_bytes)) {
      if (!damaged)
        truncated(have);
      return -1;
    }
    // Every volume is read to move the stream on, but a dropped one is examined only for uint16
    // data.
    if ((ch >= 0 || every_volume) && !widen_volume(buf, dst, static_cast<size_t>(per_volume), p))
      fits = false;
  }
  // The rest of the stream is read too, so that the check sums of every member are verified.
  scratch.resize(std::max<size_t>(scratch.size(), 1 << 16));
  for (;;) {
    const long got = f.read(scratch.data(), scratch.size(), error);
    if (got < 0)
      return -1;
    if (got == 0)
      break;
  }
  // Reached only after the last check sum passed, so 1 and 0 both speak of an undamaged file.
  return fits ? 1 : 0;
}

// Declared early because read_nifti_dwi_impl needs it; the definition stands in the second unnamed
// namespace further down.
bool read_image(const std::string& path, NiftiImage& image, std::string& error, const HeaderCheck& check);

bool read_nifti_dwi_impl(const std::string& path, const NiftiDwiOptions& options, NiftiDwi& out, std::string& error) {
  // Shape and memory are settled by the header alone, before a byte of voxels is decompressed.
  const HeaderCheck shape = [&](const ParsedNifti& p, std::string& e) {
    // Trailing dimensions of size 1 are harmless; any larger one would mean several 4D sets in one
    // file.
    for (int i = 5; i <= 7; ++i)
      if (p.dims[i] > 1) {
        e = format("\"%s\" has %d dimensions; diffusion data are 4D", path.c_str(), p.dims[0]);
        return false;
      }
    const int32_t volumes = p.dims[0] >= 4 ? p.dims[4] : 1;
    if (volumes < 7) {
      e = format("\"%s\" holds %d volume(s); diffusion data need at least 7 (one b=0 and six directions)",
                 path.c_str(),
                 volumes);
      return false;
    }
    // Float copy, then the signed 16-bit volume (and its resampled grid, at most the same again).
    return options.header_only || memory_fits(p, sizeof(float) + 2 * sizeof(int16_t), path, e);
  };
  ParsedNifti header;
  {
    std::vector<uint8_t> head;
    // The first pass takes the header alone, so gradients, shells and grid are settled before
    // voxels cost time or memory.
    if (!parse_nifti(path, false, header, head, error))
      return false;
  }
  // Called by hand, because parse_nifti runs its check only when voxels are wanted. read_image
  // gets the same function again and applies it to the header it reads anew.
  if (!shape(header, error))
    return false;
  const int32_t n = header.dims[0] >= 4 ? header.dims[4] : 1;
  std::string notes;
  std::vector<Gradient> grads;
  if (!read_gradients(path, options, header.geometry, n, grads, notes, error))
    return false;
  std::vector<int32_t> order;
  PlanFacts facts;
  // Reusing error as argument and target works because format copies the old text into its own
  // buffer before the assignment.
  if (!plan_channels(grads, order, facts, notes, error)) {
    error = format("\"%s\": %s", path.c_str(), error.c_str());
    return false;
  }

  NiftiGeometry g = header.geometry;
  const float* mm = g.voxel_mm;
  // The smallest edge becomes the target voxel size. Edges within 0.1% of it count as equal, so
  // rounding in the header does not turn 2 x 2 x 2.001 mm into an anisotropic grid.
  const float d = std::min({mm[0], mm[1], mm[2]});
  const bool anisotropic = std::max({mm[0], mm[1], mm[2]}) > d * 1.001f;
  // Three outcomes for anisotropic voxels: resample wins when both options are set, native_grid
  // keeps the grid with a note, and without either the file is refused.
  if (anisotropic && !options.resample && options.native_grid) {
    notes += format("Anisotropic voxels (%g x %g x %g mm) kept on the acquired grid.\n",
                    static_cast<double>(mm[0]),
                    static_cast<double>(mm[1]),
                    static_cast<double>(mm[2]));
  } else if (anisotropic && !options.resample) {
    error = format("\"%s\" has anisotropic voxels (%g x %g x %g mm); Ryx needs isotropic voxels (--resample "
                   "resamples to %g mm)",
                   path.c_str(),
                   static_cast<double>(mm[0]),
                   static_cast<double>(mm[1]),
                   static_cast<double>(mm[2]),
                   static_cast<double>(d));
    return false;
  }
  const int32_t src[3] = {g.size[0], g.size[1], g.size[2]};
  int32_t dst[3] = {src[0], src[1], src[2]};
  double factor[3] = {1, 1, 1}; // source voxels per target voxel
  const bool resample = anisotropic && options.resample;
  if (resample) {
    for (int a = 0; a < 3; ++a) {
      // Taken before voxel_mm[a] is overwritten below, because mm points into g.
      factor[a] = static_cast<double>(d) / mm[a];
      // The first and last voxel centres stay inside the source grid. 60 slices of 5 mm at d = 2.5
      // have factor 0.5 and give 59 / 0.5 + 1 = 119 slices, the last one at source position 59.
      // The 1e-4 keeps a quotient just under a whole number from losing a slice.
      dst[a] = static_cast<int32_t>(std::floor((src[a] - 1) / factor[a] + 1e-4)) + 1;
      // Only the axis columns shrink. The translation stays, since target voxel 0 and source voxel
      // 0 share their centre.
      for (int r = 0; r < 3; ++r)
        g.affine[r][a] *= factor[a];
      g.voxel_mm[a] = d;
      g.size[a] = dst[a];
    }
    // The product is taken in 64 bits, because the finer grid can exceed 32 bits even though the
    // source did not.
    if (static_cast<int64_t>(dst[0]) * dst[1] * dst[2] > std::numeric_limits<int32_t>::max()) {
      error = format("\"%s\": the resampled grid is too large", path.c_str());
      return false;
    }
    notes += format("Resampled %dx%dx%d (%g x %g x %g mm) to %dx%dx%d isotropic %g mm voxels.\n",
                    src[0],
                    src[1],
                    src[2],
                    static_cast<double>(mm[0]),
                    static_cast<double>(mm[1]),
                    static_cast<double>(mm[2]),
                    dst[0],
                    dst[1],
                    dst[2],
                    static_cast<double>(d));
  }

  // From here on channels are counted, not volumes: k leaves out the dropped ones.
  const int32_t k = static_cast<int32_t>(order.size());
  const KubIntSize4D size{dst[0], dst[1], dst[2], k};
  std::vector<int32_t> units(static_cast<size_t>(k), KUB_VOXEL_UNIT_SINT16);
  std::vector<int32_t> types(static_cast<size_t>(k), KUB_VOXEL_TYPE_GREY);
  RawVolumePtr volume(options.header_only ? nullptr : KUB_NewRawVolumeData(&size, units.data(), types.data()));
  if (!volume && !options.header_only) {
    error = format("\"%s\": no memory for a %dx%dx%dx%d volume", path.c_str(), dst[0], dst[1], dst[2], k);
    return false;
  }
  float scale = 1.0f;
  // With header_only both reading paths are skipped and volume stays null.
  bool read_directly = options.header_only; // nothing to read
  if (!read_directly && !resample && reads_directly(header)) {
    // A result of 0 is no failure: some uint16 value needs scaling. The float path below then
    // writes every channel anew, so nothing of the direct pass remains.
    const int32_t r = read_channels_directly(path, header, order, volume.get(), options.threads, error);
    if (r < 0)
      return false;
    read_directly = r == 1;
  }
  if (!read_directly) {
    NiftiImage image;
    // Reads the file a second time, now as float, including volumes that will not become channels;
    // the peak below is therefore taken over the whole image.
    if (!read_image(path, image, error, shape))
      return false;
    // One scale for all channels so that signal ratios, and with them the tensors, are unchanged.
    float peak = 0.0f, low = 0.0f, high = 0.0f;
    // Non-finite voxels are left out, since a single infinity would make the scale 0.
    for (float v : image.voxels)
      if (std::isfinite(v)) {
        peak = std::max(peak, std::fabs(v));
        low = std::min(low, v);
        high = std::max(high, v);
      }
    // Whole numbers that fit 16 bits are kept as they are. Otherwise the largest magnitude maps to
    // 30000: a peak of 60000 gives scale 0.5, and 1200 is stored as 600. An image of zeros keeps
    // scale 1, which avoids dividing by 0.
    if (!(image.integral && low >= -32768.0f && high <= 32767.0f)) {
      scale = peak > 0 ? 30000.0f / peak : 1.0f;
      notes += format("Voxel values (%s, range %g .. %g) mapped into 16 bits with scale %g (grey = value x scale).\n",
                      datatype_name(image.datatype),
                      static_cast<double>(low),
                      static_cast<double>(high),
                      static_cast<double>(scale));
    }
    const size_t src_voxels = static_cast<size_t>(src[0]) * src[1] * src[2];
    const size_t dst_voxels = static_cast<size_t>(dst[0]) * dst[1] * dst[2];
    std::vector<float> resampled(resample ? dst_voxels : 0);
    for (int32_t ch = 0; ch < k; ++ch) {
      // Channels are picked from the image by volume index through order, so source volumes need
      // not be contiguous.
      const float* channel = image.voxels.data() + static_cast<size_t>(order[static_cast<size_t>(ch)]) * src_voxels;
      if (resample) {
        size_t idx = 0;
        for (int32_t z = 0; z < dst[2]; ++z)
          for (int32_t y = 0; y < dst[1]; ++y)
            for (int32_t x = 0; x < dst[0]; ++x)
              resampled[idx++] = sample(channel, src, x * factor[0], y * factor[1], z * factor[2]);
        channel = resampled.data();
      }
      float_to_int16(channel, kub_channel<int16_t>(volume.get(), ch), dst_voxels, scale);
    }
  }

  std::vector<float> b(static_cast<size_t>(k));
  std::vector<KubVector3D> dirs(static_cast<size_t>(k));
  int32_t num_so = 0;
  // order lists the b=0 volumes first, so counting them here yields exactly the length of the
  // leading So group. Their small b values and any direction are set to zero.
  for (int32_t ch = 0; ch < k; ++ch) {
    const Gradient& gr = grads[static_cast<size_t>(order[static_cast<size_t>(ch)])];
    if (gr.b < b0_limit) {
      ++num_so;
      b[static_cast<size_t>(ch)] = 0.0f;
      dirs[static_cast<size_t>(ch)] = KubVector3D{0, 0, 0};
    } else {
      b[static_cast<size_t>(ch)] = gr.b;
      dirs[static_cast<size_t>(ch)] =
          KubVector3D{static_cast<float>(gr.g[0]), static_cast<float>(gr.g[1]), static_cast<float>(gr.g[2])};
    }
  }
  // Without a volume: the constructor's zero-filled record, without its warnings about the volume.
  DtiDataPtr dti(options.header_only ? static_cast<KubDtiData*>(std::calloc(1, sizeof(KubDtiData)))
                                     : KUBdti_NewDiffusionTensorImageData(volume.get(), k));
  if (!dti) {
    error = "no memory for the DTI data";
    return false;
  }
  std::string reason;
  // A refused setting does not fail the read: the volume is still returned, with the reason in
  // not_ready_reason and in the notes.
  if (!KUBdti_SetPropertiesOfDiffusionTensorImageData(dti.get(), k, num_so, b.data(), dirs.data())) {
    const int32_t kept = k - num_so;
    // The most basic cause is named first, and each later message relies on the earlier cases
    // being ruled out. The last one covers a single shell with too few or too many directions.
    if (facts.weighted == 0)
      reason = format("all %d volumes are b=0 (b below 50): there is no diffusion-weighted volume to fit", n);
    else if (facts.no_direction == facts.weighted)
      reason = format("all %d diffusion-weighted volumes have a zero gradient vector (check the .bvec file)",
                      facts.weighted);
    else if (facts.shells > 1)
      reason = format("the b values split into %zu shells (b =%s); the shell kept (b = %g) has %d directions, "
                      "a tensor fit needs 6 to %d",
                      facts.shells,
                      facts.shell_list.c_str(),
                      static_cast<double>(facts.kept_b),
                      kept,
                      KUB_DTI_MAX_DEFAULT_DWI);
    else
      reason = format("%d diffusion-weighted volumes%s; a tensor fit needs 6 to %d directions",
                      kept,
                      facts.no_direction > 0
                          ? format(" (%d more have a zero gradient vector)", facts.no_direction).c_str()
                          : "",
                      KUB_DTI_MAX_DEFAULT_DWI);
    notes += "Warning: MPG setting NOT ready: " + reason + ".\n";
  }
  // On an anisotropic grid that was kept as acquired this is the smallest edge; the full set of
  // sizes is in the geometry.
  dti->voxel_size = d;
  notes += format("Channels: %d b=0 (So) first, then %d diffusion-weighted.\n", num_so, k - num_so);

  // out is not written before this point, so every refusal above leaves the caller's result as it
  // was.
  out.volume = std::move(volume);
  out.dti = std::move(dti);
  out.size = size;
  out.geometry = g;
  out.grey_scale = scale;
  out.source_volumes = order;
  out.notes = notes;
  out.not_ready_reason = reason;
  return true;
}

} // namespace

NiftiGeometry geometry_from_voxel_size(const KubRawVolumeData* volume, float voxel_size) {
  NiftiGeometry g;
  // A size that is zero, negative or NaN becomes 1 mm, which keeps the affine invertible.
  const float v = voxel_size > 0 ? voxel_size : 1.0f;
  if (volume && volume->matrix_size) {
    g.size[0] = volume->matrix_size->x;
    g.size[1] = volume->matrix_size->y;
    g.size[2] = volume->matrix_size->z;
  }
  for (int a = 0; a < 3; ++a)
    g.voxel_mm[a] = v;
  // The grid's first voxel lies at the origin and all axes point along RAS. The determinant is
  // positive, so write_fsl_gradients negates x when it is given this geometry.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      g.affine[r][c] = r == c ? (r < 3 ? v : 1.0) : 0.0;
  return g;
}

// The gradient code uses only the sign, which tells whether the voxel axes form a right-handed
// system in RAS.
double affine_determinant(const NiftiGeometry& geometry) {
  const auto& m = geometry.affine;
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

KubVector3D voxel_to_ras(const NiftiGeometry& geometry, const KubVector3D& voxel) {
  const auto& m = geometry.affine;
  const double v[3] = {voxel.x, voxel.y, voxel.z};
  double r[3];
  // The translation m[i][3] is added, so this maps positions and does not suit directions.
  for (int i = 0; i < 3; ++i)
    r[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2] + m[i][3];
  return KubVector3D{static_cast<float>(r[0]), static_cast<float>(r[1]), static_cast<float>(r[2])};
}

std::string nifti_base_name(const std::string& path) {
  // Suffixes are compared with their case. A name with another ending is returned whole, so the
  // tables belonging to image.img are looked for as image.img.bval and image.img.bvec.
  if (ends_with(path, ".nii.gz"))
    return path.substr(0, path.size() - 7);
  if (ends_with(path, ".nii"))
    return path.substr(0, path.size() - 4);
  return path;
}

bool is_nifti_name(const std::string& path) { return ends_with(path, ".nii") || ends_with(path, ".nii.gz"); }

bool read_nifti_image(const std::string& path, NiftiImage& image, std::string& error) {
  // Beyond the file's bytes a plain image needs just its float copy, hence 4 bytes per voxel.
  return read_image(path, image, error, [&](const ParsedNifti& p, std::string& e) {
    return memory_fits(p, sizeof(float), path, e);
  });
}

namespace {
bool read_image(const std::string& path, NiftiImage& image, std::string& error, const HeaderCheck& check) {
  try {
    // Keeps nifti_clib's own messages down; problems reach the user through error.
    nifti_set_debug_level(0);
    ParsedNifti p;
    std::vector<uint8_t> bytes;
    if (!parse_nifti(path, true, p, bytes, error, check))
      return false;
    // A colour voxel has three components, and element_as_double would return 0 for it.
    if (p.datatype == DT_RGB24) {
      error = format("\"%s\": RGB images are not read", path.c_str());
      return false;
    }
    NiftiImage img;
    img.version = p.version;
    std::memcpy(img.dims, p.dims, sizeof img.dims);
    img.datatype = p.datatype;
    img.geometry = p.geometry;
    img.voxels.resize(static_cast<size_t>(p.nvox));
    const uint8_t* at = bytes.data() + p.vox_offset;
    bool integral = true;
    for (size_t i = 0; i < img.voxels.size(); ++i, at += p.nbyper) {
      // Scaling is done in double and rounded to float once. integral is judged on that result, so
      // an integer file with a fractional slope does not count as integral.
      const double v = element_as_double(at, p.datatype, p.swap) * p.slope + p.inter;
      const float f = static_cast<float>(v);
      img.voxels[i] = f;
      integral = integral && std::isfinite(f) && std::nearbyint(f) == f;
    }
    img.integral = integral ? 1 : 0;
    // The caller's image is replaced only after every voxel was converted.
    image = std::move(img);
    return true;
  } catch (const std::bad_alloc&) {
    error = format("\"%s\": out of memory", path.c_str());
    return false;
  }
}

} // namespace

bool read_nifti_dwi(const std::string& path, const NiftiDwiOptions& options, NiftiDwi& out, std::string& error) {
  try {
    // Turns running out of memory in any step into an ordinary error; the smart pointers and
    // vectors have released their parts by then.
    return read_nifti_dwi_impl(path, options, out, error);
  } catch (const std::bad_alloc&) {
    error = format("\"%s\": out of memory", path.c_str());
    return false;
  }
}

KubRawVolumeData* read_nifti_volume(const char* path, float* voxel_size, char* description, size_t capacity) {
  if (!path)
    return nullptr;
  NiftiDwi dwi;
  std::string error;
  // The default options apply, so the gradient tables must lie beside the image under its base
  // name.
  if (!read_nifti_dwi(path, NiftiDwiOptions{}, dwi, error)) {
    kub::report(kub::Level::error, "Err: %s\n", error.c_str());
    return nullptr;
  }
  report_notes(dwi.notes);
  if (voxel_size)
    *voxel_size = dwi.dti->voxel_size;
  if (description && capacity > 0)
    std::snprintf(description, capacity, "Data Source: NIfTI file\nFile name: %s\n", path);
  // The caller receives the volume alone. The record in dwi goes away on return, and with it the
  // MPG setting; apply_nifti_gradient_scheme can later put the same scheme into another record.
  return dwi.volume.release();
}

// Repeats header, tables and channel plan without touching voxels. Since plan_channels is the one
// used when the volume was read, channel numbers agree for a volume that came from the same file.
// 1 means applied, 0 refused with a line printed.
int32_t apply_nifti_gradient_scheme(const char* path, KubDtiData* dti_data) {
  if (!path || !dti_data || !dti_data->volume)
    return 0;
  try {
    ParsedNifti p;
    std::vector<uint8_t> bytes;
    std::string error, notes;
    if (!parse_nifti(path, false, p, bytes, error)) {
      kub::report(kub::Level::error, "Err: %s\n", error.c_str());
      return 0;
    }
    const int32_t n = p.dims[0] >= 4 ? p.dims[4] : 1;
    std::vector<Gradient> grads;
    std::vector<int32_t> order;
    PlanFacts facts;
    if (!read_gradients(path, NiftiDwiOptions{}, p.geometry, n, grads, notes, error) ||
        !plan_channels(grads, order, facts, notes, error)) {
      kub::report(kub::Level::error, "Err: %s\n", error.c_str());
      return 0;
    }
    const int32_t k = static_cast<int32_t>(order.size());
    // Fewer channels than the volume holds are accepted, more are not: their signals would not
    // exist.
    if (k > dti_data->volume->matrix_size->c) {
      kub::report(kub::Level::error,
                  "Err: \"%s\" describes %d channels, the volume has %d\n",
                  path,
                  k,
                  dti_data->volume->matrix_size->c);
      return 0;
    }
    std::vector<float> b(static_cast<size_t>(k));
    std::vector<KubVector3D> dirs(static_cast<size_t>(k));
    int32_t num_so = 0;
    for (int32_t ch = 0; ch < k; ++ch) {
      const Gradient& gr = grads[static_cast<size_t>(order[static_cast<size_t>(ch)])];
      const bool so = gr.b < b0_limit;
      num_so += so ? 1 : 0;
      b[static_cast<size_t>(ch)] = so ? 0.0f : gr.b;
      dirs[static_cast<size_t>(ch)] =
          so ? KubVector3D{0, 0, 0}
             : KubVector3D{static_cast<float>(gr.g[0]), static_cast<float>(gr.g[1]), static_cast<float>(gr.g[2])};
    }
    // The setting is tried on a copy that shares the volume pointer, and copied back only when
    // accepted, so a refusal leaves dti_data unchanged.
    KubDtiData trial = *dti_data;
    if (!KUBdti_SetPropertiesOfDiffusionTensorImageData(&trial, k, num_so, b.data(), dirs.data())) {
      kub::report(kub::Level::error,
                  "Err: \"%s\": %d diffusion-weighted channels do not make an MPG setting\n",
                  path,
                  k - num_so);
      return 0;
    }
    *dti_data = trial;
    report_notes(notes);
    return 1;
  } catch (const std::bad_alloc&) {
    kub::report(kub::Level::error, "Err: out of memory\n");
    return 0;
  }
}

namespace {

// The 352 bytes before the voxels of a single-file NIfTI-1 image (header, no extension), and the size of
// its voxel data. false with error set.
bool make_nifti1_head(const std::string& path,
                      const NiftiOutput& output,
                      uint8_t head[nifti1_head_bytes],
                      size_t& data_bytes,
                      std::string& error,
                      bool needs_data = true) {
  // All output headers come from here. The data pointer is required unless the caller brings the
  // voxels already compressed, as write_nifti_gzip_pieces does.
  const NiftiGeometry& g = output.geometry;
  if (g.size[0] < 1 || g.size[1] < 1 || g.size[2] < 1 || output.volumes < 1 || (needs_data && !output.data)) {
    error = format("\"%s\": nothing to write", path.c_str());
    return false;
  }
  // Version 1 stores dimensions as signed 16-bit numbers.
  if (g.size[0] > 32767 || g.size[1] > 32767 || g.size[2] > 32767 || output.volumes > 32767) {
    error = format("\"%s\": the matrix does not fit a NIfTI-1 header", path.c_str());
    return false;
  }
  int32_t nbyper = 0;
  switch (output.type) {
  case NiftiType::uint8:
    nbyper = 1;
    break;
  case NiftiType::int16:
    nbyper = 2;
    break;
  case NiftiType::float32:
    nbyper = 4;
    break;
  case NiftiType::rgb24:
    nbyper = 3;
    break;
  }
  // A single volume is written as a 3D image. The third argument 0 below keeps the library from
  // allocating voxels, since only the header is wanted.
  const int64_t dims[8] = {output.volumes > 1 ? 4 : 3, g.size[0], g.size[1], g.size[2], output.volumes, 1, 1, 1};
  NimPtr nim(nifti_make_new_nim(dims, static_cast<int>(output.type), 0));
  if (!nim) {
    error = format("\"%s\": no NIfTI header could be made", path.c_str());
    return false;
  }
  for (int a = 0; a < 3; ++a)
    nim->pixdim[a + 1] = g.voxel_mm[a];
  nim->dx = g.voxel_mm[0];
  nim->dy = g.voxel_mm[1];
  nim->dz = g.voxel_mm[2];
  nim->pixdim[4] = nim->dt = 1.0;
  nim->xyz_units = NIFTI_UNITS_MM;
  nim->time_units = NIFTI_UNITS_SEC;
  // A known code is used for both transforms when the other is missing: sform 0 and qform 2 give 2
  // and 2. Without any code both become scanner coordinates, so readers do not ignore the matrix.
  const int32_t sform = g.sform_code > 0 ? g.sform_code : (g.qform_code > 0 ? g.qform_code : NIFTI_XFORM_SCANNER_ANAT);
  const int32_t qform = g.qform_code > 0 ? g.qform_code : sform;
  nifti_dmat44 m;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      m.m[r][c] = g.affine[r][c];
  nim->sform_code = sform;
  nim->qform_code = qform;
  nim->sto_xyz = m;
  nim->sto_ijk = nifti_dmat44_inverse(m);
  double dx, dy, dz;
  // The qform holds only a rotation, an offset and a handedness sign, so a sheared affine survives
  // exactly only in the sform. The sizes returned in dx, dy, dz are dropped; the header keeps
  // those of the geometry.
  nifti_dmat44_to_quatern(m,
                          &nim->quatern_b,
                          &nim->quatern_c,
                          &nim->quatern_d,
                          &nim->qoffset_x,
                          &nim->qoffset_y,
                          &nim->qoffset_z,
                          &dx,
                          &dy,
                          &dz,
                          &nim->qfac);
  nim->qto_xyz = m;
  // Slope 0 marks unscaled data, so readers take the stored numbers as they are.
  nim->scl_slope = 0.0;
  nim->scl_inter = 0.0;
  nim->intent_code = output.intent_code;
  std::snprintf(nim->descrip, sizeof nim->descrip, "%s", output.description.c_str());
  nim->nifti_type = NIFTI_FTYPE_NIFTI1_1;
  nim->iname_offset = nifti1_head_bytes;
  nifti_1_header hdr;
  if (nifti_convert_nim2n1hdr(nim.get(), &hdr) != 0) {
    error = format("\"%s\": the NIfTI header could not be made", path.c_str());
    return false;
  }
  // Set by hand after the conversion, so that the offset and the single-file mark match the 352
  // bytes produced here.
  hdr.vox_offset = static_cast<float>(nifti1_head_bytes);
  std::memcpy(hdr.magic, "n+1", 4);
  std::memset(head, 0, nifti1_head_bytes); // bytes 348..351: no extension
  std::memcpy(head, &hdr, sizeof hdr);
  // The first factor is widened to size_t, so the product is not formed in 32 bits.
  data_bytes = static_cast<size_t>(g.size[0]) * g.size[1] * g.size[2] * static_cast<size_t>(output.volumes) * nbyper;
  return true;
}

using CompressorPtr = kub::Owner<libdeflate_compressor, &libdeflate_free_compressor>;

// One gzip member of a file being written: the bytes [begin, end) of its data, or its header
// (begin == header_member), compressed into packed.
constexpr size_t header_member = ~size_t{0};
struct Member {
  // Index into the files being written; compression stores its result in the member, and the
  // writing step collects the members of each file by this index.
  size_t file;
  size_t begin, end;
  std::vector<uint8_t> packed;
  // Stays false when no compressor could be made or compression returned nothing; the join
  // afterwards looks only at this flag.
  bool ok = false;
};

// Runs body(i) for i in [0, n) on up to threads shares of the project's runner, each taking the next i.
// The first exception of a share (memory running out) is rethrown here after the join, by the runner.
template <class Body> void parallel_for(size_t n, int32_t threads, const char* name, const Body& body) {
  std::atomic<size_t> next{0};
  // No more shares than items are started, and a thread count of 0 or less still gives one share.
  const auto shares = static_cast<int32_t>(std::min(n, static_cast<size_t>(std::max(threads, 1))));
  RunOptions options;
  options.name = name;
  options.caller_runs_last = true;
  run_parallel(shares,
               [&](int32_t) {
                 // The shared counter hands each i to exactly one share. The order of completion
                 // is open, so body may write only to what belongs to i.
                 for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1))
                   body(i);
               },
               options);
}

} // namespace

int32_t write_nifti_images(const std::vector<NiftiOutputFile>& files, int32_t threads, std::string& error) {
  try {
    std::vector<std::array<uint8_t, nifti1_head_bytes>> heads(files.size());
    std::vector<size_t> data_bytes(files.size());
    std::vector<bool> packed(files.size());
    // All headers are made before anything is compressed or opened, so one impossible image stops
    // the batch without leaving a trace on disk.
    for (size_t f = 0; f < files.size(); ++f) {
      if (!make_nifti1_head(files[f].path, files[f].output, heads[f].data(), data_bytes[f], error))
        return -1;
      // With by_name the ending .gz decides; otherwise the choice is made by the caller, whatever
      // the name.
      packed[f] = files[f].gzip == NiftiGzip::by_name ? ends_with(files[f].path, ".gz")
                                                       : files[f].gzip == NiftiGzip::always;
    }
    // Compressed files are cut into members of a few MiB, compressed side by side; gzip readers take
    // a sequence of members as one stream.
    std::vector<Member> members;
    for (size_t f = 0; f < files.size(); ++f) {
      if (!packed[f])
        continue;
      members.push_back(Member{f, header_member, 0, {}, false}); // the header is a member of its own
      size_t at = 0;
      // 2.5 MiB of data become three members of 1, 1 and 0.5 MiB, in addition to the header's.
      // They are appended in file order, and the writing step relies on that.
      do {
        const size_t end = std::min(data_bytes[f], at + nifti_gzip_member_bytes);
        members.push_back(Member{f, at, end, {}, false});
        at = end;
      } while (at < data_bytes[f]);
    }
    parallel_for(members.size(), threads, "nifti gzip", [&](size_t i) {
      Member& m = members[i];
      // One compressor and one output buffer per thread; each member is kept at its exact size.
      thread_local CompressorPtr c;
      thread_local std::vector<uint8_t> space;
      if (!c)
        c.reset(libdeflate_alloc_compressor(nifti_gzip_level));
      if (!c)
        return;
      const auto* data = static_cast<const uint8_t*>(files[m.file].output.data);
      // The header member has no range in the voxel data and takes its bytes from heads.
      const uint8_t* in = m.begin == header_member ? heads[m.file].data() : data + m.begin;
      const size_t n = m.begin == header_member ? nifti1_head_bytes : m.end - m.begin;
      // The bound is the most the result can need, so a return of 0 would mean failure and not a
      // tight buffer.
      const size_t bound = libdeflate_gzip_compress_bound(c.get(), n);
      if (space.size() < bound)
        space.resize(bound);
      const size_t got = libdeflate_gzip_compress(c.get(), in, n, space.data(), bound);
      m.packed.assign(space.begin(), space.begin() + static_cast<std::ptrdiff_t>(got));
      m.ok = got > 0;
    });
    // Checked before any output file is created; one failed member gives up the whole batch.
    for (const Member& m : members)
      if (!m.ok) {
        error = format("\"%s\": gzip failed", files[m.file].path.c_str());
        return -1;
      }
    // Every file is written to its temporary name first; the names change only once all are complete.
    std::vector<std::unique_ptr<AtomicFile>> out(files.size());
    // Bytes and not vector<bool>: the threads set neighbouring entries at the same time, and
    // packed bits would share memory.
    std::vector<uint8_t> failed(files.size(), 0);
    parallel_for(files.size(), threads, "nifti write", [&](size_t f) {
      auto file = std::make_unique<AtomicFile>(files[f].path.c_str());
      bool ok = file->ok();
      if (packed[f]) {
        // Members were appended in order for each file, header first, so writing them as they come
        // yields the right stream.
        for (const Member& m : members)
          if (m.file == f)
            ok = ok && file->write(m.packed.data(), m.packed.size());
      } else {
        ok = ok && file->write(heads[f].data(), nifti1_head_bytes) &&
             file->write(files[f].output.data, data_bytes[f]);
      }
      ok = ok && file->sync(); // the files reach the disk side by side; the renames follow
      failed[f] = ok ? 0 : 1;
      out[f] = std::move(file);
    });
    for (size_t f = 0; f < files.size(); ++f)
      if (failed[f]) {
        error = format("\"%s\": write failed", files[f].path.c_str());
        return -1; // every temporary file goes with its AtomicFile
      }
    // Runs on one thread after every file was written and synced; a write error in any file
    // therefore keeps all the old files in place.
    for (size_t f = 0; f < files.size(); ++f)
      if (!out[f]->commit()) {
        error = format("\"%s\": write failed", files[f].path.c_str());
        return -1;
      }
    return 0;
  } catch (const std::bad_alloc&) {
    error = "out of memory while writing the images";
    return -1;
  }
}

// Compresses one piece into a complete gzip member of its own. The result can stand in the members
// list that write_nifti_gzip_pieces appends after the header. The compressor and the buffer stay
// with the calling thread, so pieces can be made side by side.
bool gzip_member(const void* data, size_t size, std::vector<uint8_t>& out) {
  try {
    thread_local CompressorPtr c;
    thread_local std::vector<uint8_t> space;
    if (!c)
      c.reset(libdeflate_alloc_compressor(nifti_gzip_level));
    if (!c)
      return false;
    const size_t bound = libdeflate_gzip_compress_bound(c.get(), size);
    // The buffer only grows; out receives a copy of the exact size.
    if (space.size() < bound)
      space.resize(bound);
    const size_t got = libdeflate_gzip_compress(c.get(), data, size, space.data(), bound);
    out.assign(space.begin(), space.begin() + static_cast<std::ptrdiff_t>(got));
    return got > 0;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

int32_t write_nifti_gzip_pieces(const std::vector<NiftiGzipPieces>& files, int32_t threads, std::string& error) {
  try {
    std::vector<std::vector<uint8_t>> heads(files.size());
    for (size_t f = 0; f < files.size(); ++f) {
      uint8_t head[nifti1_head_bytes];
      size_t data_bytes = 0;
      // The voxels arrive already compressed, so no data pointer is needed. The caller has to see
      // to it that the members, inflated in their order, give exactly the voxels the header
      // declares.
      if (!make_nifti1_head(files[f].path, files[f].output, head, data_bytes, error, false))
        return -1;
      if (!gzip_member(head, nifti1_head_bytes, heads[f])) {
        error = format("\"%s\": gzip failed", files[f].path.c_str());
        return -1;
      }
    }
    std::vector<std::unique_ptr<AtomicFile>> out(files.size());
    std::vector<uint8_t> failed(files.size(), 0);
    parallel_for(files.size(), threads, "nifti write", [&](size_t f) {
      auto file = std::make_unique<AtomicFile>(files[f].path.c_str());
      bool ok = file->ok() && file->write(heads[f].data(), heads[f].size());
      // An empty piece is what a failed compression can leave behind, and it fails the file
      // instead of being left out.
      for (const auto& m : files[f].members)
        ok = ok && !m.empty() && file->write(m.data(), m.size());
      ok = ok && file->sync(); // the files reach the disk side by side; the renames follow
      failed[f] = ok ? 0 : 1;
      out[f] = std::move(file);
    });
    // The first failed file in list order is reported, whichever thread failed first. Returning
    // here drops all temporary files, as no rename has happened yet.
    for (size_t f = 0; f < files.size(); ++f)
      if (failed[f]) {
        error = format("\"%s\": write failed", files[f].path.c_str());
        return -1;
      }
    for (size_t f = 0; f < files.size(); ++f)
      if (!out[f]->commit()) {
        error = format("\"%s\": write failed", files[f].path.c_str());
        return -1;
      }
    return 0;
  } catch (const std::bad_alloc&) {
    error = "out of memory while writing the images";
    return -1;
  }
}

int32_t write_nifti_image(const std::string& path, const NiftiOutput& output, std::string& error) {
  // One file on one share, with the name deciding about gzip.
  return write_nifti_images({NiftiOutputFile{path, output, NiftiGzip::by_name}}, 1, error);
}

int32_t write_fsl_gradients(const std::string& base,
                            const KubDtiData* dti_data,
                            const NiftiGeometry& geometry,
                            std::string& error) {
  if (!dti_data) {
    error = "no DTI data";
    return -1;
  }
  const int32_t n = dti_data->num_DTI_channels;
  // The image written beside these files always carries this affine, so FSL's rule applies to it.
  const bool flip = affine_determinant(geometry) > 0.0;
  std::string bval, bvec[3];
  for (int32_t i = 0; i < n; ++i) {
    // No separator stands before the first value. %g prints up to six significant digits, so 1000
    // appears as 1000.
    bval += format(i ? " %g" : "%g", static_cast<double>(dti_data->b_values[i]));
    const KubVector3D& g = dti_data->MPG_vectors[i];
    // The negation undoes the one in read_gradients, so a written pair reads back into the same
    // voxel-frame vectors. Zero is left alone to avoid printing -0.000000 for the b=0 channels.
    const double c[3] = {flip && g.x != 0.0f ? -g.x : g.x, g.y, g.z};
    for (int a = 0; a < 3; ++a)
      bvec[a] += format(i ? " %.6f" : "%.6f", c[a]);
  }
  bval += "\n";
  // Three rows of n numbers, the layout read_gradients tries first.
  const std::string vec = bvec[0] + "\n" + bvec[1] + "\n" + bvec[2] + "\n";
  // The files are replaced one after the other, the b values first; when that write fails, the
  // directions are not written.
  if (write_file_atomically((base + ".bval").c_str(), bval.data(), bval.size()) != 0 ||
      write_file_atomically((base + ".bvec").c_str(), vec.data(), vec.size()) != 0) {
    error = format("\"%s.bval/.bvec\": write failed", base.c_str());
    return -1;
  }
  return 0;
}

} // namespace kub::cli
