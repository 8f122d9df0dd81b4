// Reader and writer of the renderer's raw volume file. The reader checks the header against itself and
// against the file's real size before it allocates anything; the writer goes through AtomicFile.

#include "formats/raw_volume_file.h"
#include "base/owner.h"

#include "base/regular_file.h"
#include "base/atomic_file.h"
#include "base/console.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr size_t header_line_length = 41;
// Enough for line 1 and four lines of up to 1024 codes of any int32.
constexpr size_t header_read_limit = 64 * 1024;

using FilePtr = kub::FilePtr;

// What parse_header finds out. units and types hold size.c entries once the channel count has
// passed its checks; data_offset is set last, so it is meaningful only after KUB_RAW_FILE_OK.
struct Header {
  KubIntSize4D size{};
  std::vector<int32_t> units;
  std::vector<int32_t> types;
  int64_t data_bytes = 0; // P
  int64_t data_offset = 0;
};

// scanf-like fields over the header bytes.
class Fields {
public:
  Fields(const char *p, size_t n) : p_(p), n_(n) {}
  void skip_space() {
    while (pos_ < n_ && std::isspace(static_cast<unsigned char>(p_[pos_])))
      ++pos_;
  }
  // Reads an optional sign and decimal digits after leading whitespace, newlines included. *out
  // changes only when the number lies in [lo, hi]; the position moves on even after a failure, so
  // a failed read cannot be retried from the same object.
  bool integer(int64_t lo, int64_t hi, int64_t *out) {
    skip_space();
    bool negative = false;
    if (pos_ < n_ && (p_[pos_] == '-' || p_[pos_] == '+'))
      negative = p_[pos_++] == '-';
    int64_t v = 0;
    size_t digits = 0;
    while (pos_ < n_ && std::isdigit(static_cast<unsigned char>(p_[pos_]))) {
      // Stops before the next step could overflow: with v at most (INT64_MAX - 9) / 10, v * 10 + 9
      // still fits in int64_t.
      if (v > (INT64_MAX - 9) / 10)
        return false;
      v = v * 10 + (p_[pos_++] - '0');
      ++digits;
    }
    if (digits == 0)
      return false;
    v = negative ? -v : v;
    if (v < lo || v > hi)
      return false;
    *out = v;
    return true;
  }
  bool int32(int32_t *out) {
    int64_t v = 0;
    if (!integer(INT32_MIN, INT32_MAX, &v))
      return false;
    *out = static_cast<int32_t>(v);
    return true;
  }
  bool word(const char *expected) {
    skip_space();
    const size_t start = pos_;
    while (pos_ < n_ && !std::isspace(static_cast<unsigned char>(p_[pos_])))
      ++pos_;
    return std::string(p_ + start, pos_ - start) == expected;
  }
  // Skips no whitespace first: the newline must follow the last word directly, and a '\r' or a
  // space before it makes the header fail.
  bool line_end() {
    if (pos_ < n_ && p_[pos_] == '\n') {
      ++pos_;
      return true;
    }
    return false;
  }
  size_t position() const { return pos_; }

private:
  const char *p_;
  size_t n_;
  size_t pos_ = header_line_length;
};

// KUB_RAW_FILE_OK, _NOT_RAW (not this format at all) or _MALFORMED (why says what does not fit).
int32_t parse_header(const char *buf, size_t n, int64_t file_size, Header *h, std::string *why) {
  if (n < header_line_length || std::memcmp(buf, KUB_RAW_VOLUME_FILE_HEADER, header_line_length) != 0)
    return KUB_RAW_FILE_NOT_RAW;
  Fields f(buf, n);
  KubIntSize4D &s = h->size;
  if (!f.int32(&s.x) || !f.int32(&s.y) || !f.int32(&s.z) || !f.int32(&s.c))
    return KUB_RAW_FILE_NOT_RAW;
  if (s.x < 1 || s.y < 1 || s.z < 1 || s.c < 1) {
    *why = "matrix " + std::to_string(s.x) + "x" + std::to_string(s.y) + "x" + std::to_string(s.z) + " x " +
           std::to_string(s.c) + "(ch) is empty";
    return KUB_RAW_FILE_MALFORMED;
  }
  if (s.c > KUB_RAW_VOLUME_FILE_MAX_CHANNELS) {
    *why = std::to_string(s.c) + " channels, more than " + std::to_string(KUB_RAW_VOLUME_FILE_MAX_CHANNELS);
    return KUB_RAW_FILE_MALFORMED;
  }
  // The tables are sized only now, when the channel count is known to lie between 1 and
  // KUB_RAW_VOLUME_FILE_MAX_CHANNELS, so a header cannot ask for more than 1024 entries.
  h->units.assign(static_cast<size_t>(s.c), 0);
  h->types.assign(static_cast<size_t>(s.c), 0);
  for (auto &u : h->units)
    if (!f.int32(&u))
      return KUB_RAW_FILE_NOT_RAW;
  for (auto &t : h->types)
    if (!f.int32(&t))
      return KUB_RAW_FILE_NOT_RAW;
  if (!f.integer(0, INT64_MAX, &h->data_bytes) || !f.word("uncompressed") || !f.line_end())
    return KUB_RAW_FILE_NOT_RAW;

  // x * y cannot overflow, since two int32 values multiply to less than 2^62 in int64_t; the step
  // to z can, and is checked.
  int64_t voxels = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(s.x) * s.y, static_cast<int64_t>(s.z), &voxels)) {
    *why = "matrix too large";
    return KUB_RAW_FILE_MALFORMED;
  }
  int64_t expected = 0;
  for (int32_t ch = 0; ch < s.c; ++ch) {
    const int32_t bytes = KUB_GetBytesOfVoxelUnit(h->units[static_cast<size_t>(ch)]);
    if (bytes == 0) {
      *why = "unknown voxel unit " + std::to_string(h->units[static_cast<size_t>(ch)]) + " in channel " +
             std::to_string(ch);
      return KUB_RAW_FILE_MALFORMED;
    }
    int64_t block = 0;
    if (__builtin_mul_overflow(voxels, static_cast<int64_t>(bytes), &block) ||
        __builtin_add_overflow(expected, block, &expected)) {
      *why = "matrix too large";
      return KUB_RAW_FILE_MALFORMED;
    }
  }
  if (h->data_bytes != expected) {
    *why = "data length " + std::to_string(h->data_bytes) + " does not match the matrix (" + std::to_string(expected) +
           " bytes)";
    return KUB_RAW_FILE_MALFORMED;
  }
  // The data is counted from the end of the file. With 1000 bytes and P = 320 it starts at 680;
  // the text header has to end at or before that byte, and a gap between the two is accepted.
  const int64_t header_end = static_cast<int64_t>(f.position());
  if (file_size - h->data_bytes < header_end) {
    *why = "file of " + std::to_string(file_size) + " bytes is shorter than its header says (" +
           std::to_string(header_end) + " + " + std::to_string(h->data_bytes) + ")";
    return KUB_RAW_FILE_MALFORMED;
  }
  h->data_offset = file_size - h->data_bytes;
  return KUB_RAW_FILE_OK;
}

// Takes the size from the open file, not from the path, so it belongs to the file being read; -1
// stands for a failed fstat or something that is not a regular file.
int64_t file_size_of(std::FILE *f) {
  struct stat st {};
  if (::fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))
    return -1;
  return static_cast<int64_t>(st.st_size);
}

// Opens path and reads its header; the open file is kept for the data.
int32_t open_and_parse(const char *path, FilePtr *file, Header *h, std::string *why) {
  if (!path)
    return KUB_RAW_FILE_EMPTY;
  FilePtr f(kub::open_regular_file(path, why));
  if (!f)
    return KUB_RAW_FILE_EMPTY;
  const int64_t size = file_size_of(f.get());
  if (size <= 0)
    return size == 0 ? KUB_RAW_FILE_EMPTY : KUB_RAW_FILE_NOT_RAW;
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(size, header_read_limit)));
  if (std::fread(buf.data(), 1, buf.size(), f.get()) != buf.size()) {
    *why = "cannot read the header";
    return KUB_RAW_FILE_IO_ERROR;
  }
  const int32_t r = parse_header(buf.data(), buf.size(), size, h, why);
  // The file is handed over only with a header that fits; after other results *file is left as it
  // was.
  if (r == KUB_RAW_FILE_OK)
    *file = std::move(f);
  return r;
}

// Reverses the bytes of each element on a big-endian host and does nothing elsewhere. Reversal is
// its own inverse, so the writer uses the same function to go from native to file order.
void swap_to_native(void *block, int64_t count, int32_t bytes) {
  if constexpr (std::endian::native == std::endian::big) {
    auto *p = static_cast<uint8_t *>(block);
    for (int64_t i = 0; i < count; ++i, p += bytes)
      for (int32_t a = 0, b = bytes - 1; a < b; ++a, --b)
        std::swap(p[a], p[b]);
  } else {
    (void)block;
    (void)count;
    (void)bytes;
  }
}

} // namespace

int64_t read_raw_volume_file_header(const char *path, KubIntSize4D *size, int32_t *units, int32_t *types) {
  FilePtr f;
  Header h;
  std::string why;
  if (open_and_parse(path, &f, &h, &why) != KUB_RAW_FILE_OK)
    return -1;
  if (size)
    *size = h.size;
  for (int32_t ch = 0; ch < h.size.c; ++ch) {
    if (units)
      units[ch] = h.units[static_cast<size_t>(ch)];
    if (types)
      types[ch] = h.types[static_cast<size_t>(ch)];
  }
  return h.data_offset;
}

KubRawVolumeData *
read_raw_volume_file(const char *path, float *voxel_size, char *description, size_t capacity, int32_t *result) {
  // r stands for *result or for this local, so the code below can set the outcome without asking
  // whether the caller wants it.
  int32_t dummy = 0;
  int32_t &r = result ? *result : dummy;
  if (voxel_size)
    *voxel_size = 0.0f;
  auto describe = [&] {
    if (description && capacity > 0)
      std::snprintf(description, capacity, "Data Source: ZENTRAVIEW file: \nFile name: %s\n", path ? path : "");
  };
  FilePtr f;
  Header h;
  std::string why;
  r = open_and_parse(path, &f, &h, &why);
  if (r == KUB_RAW_FILE_EMPTY) {
    describe();
    return nullptr;
  }
  if (r != KUB_RAW_FILE_OK) {
    // why stays empty for KUB_RAW_FILE_NOT_RAW, which is how such a file passes without a console
    // line.
    if (!why.empty())
      kub::report(kub::Level::error, "Err: %s: %s\n", path, why.c_str());
    return nullptr;
  }
  // v owns the volume until release() at the end, so the error returns below free it.
  kub::RawVolumePtr v(KUB_NewRawVolumeData(&h.size, h.units.data(), h.types.data()));
  if (!v) {
    kub::report(kub::Level::error, "Err: %s: out of memory for %dx%dx%d x %d(ch)\n", path, h.size.x, h.size.y, h.size.z, h.size.c);
    r = KUB_RAW_FILE_NO_MEMORY;
    return nullptr;
  }
  // The header read has already moved the position by up to 64 KiB, possibly into the data, so the
  // seek is needed before the channels are read in sequence.
  if (fseeko(f.get(), static_cast<off_t>(h.data_offset), SEEK_SET) != 0) {
    kub::report(kub::Level::error, "Err: %s: cannot reach the data at byte %lld\n", path, static_cast<long long>(h.data_offset));
    r = KUB_RAW_FILE_IO_ERROR;
    return nullptr;
  }
  const int64_t voxels = KUB_GetNumberOfVoxels(v.get());
  for (int32_t ch = 0; ch < h.size.c; ++ch) {
    const int32_t bytes = KUB_GetBytesOfVoxelUnit(h.units[static_cast<size_t>(ch)]);
    const size_t n = static_cast<size_t>(voxels) * static_cast<size_t>(bytes);
    if (std::fread(v->data[ch], 1, n, f.get()) != n) {
      kub::report(kub::Level::error, "Err: %s: cannot read channel %d\n", path, ch);
      r = KUB_RAW_FILE_IO_ERROR;
      return nullptr;
    }
    swap_to_native(v->data[ch], voxels, bytes);
  }
  describe();
  r = KUB_RAW_FILE_OK;
  return v.release();
}

int32_t write_raw_volume_file(const KubRawVolumeData *volume, const char *path) {
  if (!volume || !volume->matrix_size || !path) {
    kub::report(kub::Level::error, "Err: write_raw_volume_file: no volume or no file name\n");
    return -1;
  }
  const KubIntSize4D &s = *volume->matrix_size;
  const int64_t voxels = KUB_GetNumberOfVoxels(volume);
  int64_t total = 0;
  // The units are checked and P is summed before the output is opened, so an unknown unit ends the
  // call without touching the file at path.
  for (int32_t ch = 0; ch < s.c; ++ch) {
    const int32_t bytes = KUB_GetBytesOfVoxelUnit(volume->voxel_unit[ch]);
    if (bytes == 0) {
      kub::report(kub::Level::error, "Err: %s: unknown voxel unit %d in channel %d\n", path, volume->voxel_unit[ch], ch);
      return -1;
    }
    total += voxels * bytes;
  }
  kub::AtomicFile out(path);
  if (!out.ok())
    return -1;
  out.print("%s", KUB_RAW_VOLUME_FILE_HEADER);
  out.print("%d %d %d %d\n", s.x, s.y, s.z, s.c);
  for (int32_t ch = 0; ch < s.c; ++ch)
    out.print("%d ", volume->voxel_unit[ch]);
  out.print("\n");
  for (int32_t ch = 0; ch < s.c; ++ch)
    out.print("%d ", volume->voxel_type[ch]);
  out.print("\n");
  // "%d" in the format; a data part beyond 2 GiB gets all of its digits rather than a wrapped count.
  out.print("%lld uncompressed\n", static_cast<long long>(total));
  // out.ok() is asked before each channel, so the loop ends early after a failed write; commit()
  // below then decides the result.
  for (int32_t ch = 0; ch < s.c && out.ok(); ++ch) {
    const int32_t bytes = KUB_GetBytesOfVoxelUnit(volume->voxel_unit[ch]);
    const size_t n = static_cast<size_t>(voxels) * static_cast<size_t>(bytes);
    if constexpr (std::endian::native == std::endian::big) {
      // Swaps a copy, because the volume belongs to the caller and is const.
      std::vector<uint8_t> copy(static_cast<const uint8_t *>(volume->data[ch]),
                                static_cast<const uint8_t *>(volume->data[ch]) + n);
      swap_to_native(copy.data(), voxels, bytes);
      out.write(copy.data(), n);
    } else {
      out.write(volume->data[ch], n);
    }
  }
  return out.commit() ? 0 : -1;
}
