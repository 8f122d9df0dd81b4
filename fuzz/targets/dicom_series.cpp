// The batch tool's DICOM series reader on a directory of up to 16 files cut from one input: byte 0
// holds the file count n (low four bits, n - 1) and --resample (bit 7), then n - 1 little-endian 16-bit
// lengths; the rest is the last file. Any
// directory gives a data set whose channels, setting and geometry agree with each other, or a refusal.

#include "formats/dicom_series.h"
#include "fuzz/fuzz_support.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Directory {
  fs::path path = fs::temp_directory_path() / ("kub_fuzz_dicom_series_" + std::to_string(::getpid()));
  Directory() { fs::create_directories(path); }
  ~Directory() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void clear() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path, ec))
      fs::remove(e.path(), ec);
  }
  void put(const std::string& name, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen((path / name).c_str(), "wb");
    if (!f || (size && std::fwrite(data, 1, size, f) != size))
      kub_fuzz::invariant_failed("scratch directory");
    std::fclose(f);
  }
};

Directory& directory() {
  static Directory d;
  return d;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kub_fuzz::silence_console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  const size_t n = (data[0] & 0x0F) + 1u;
  if (1 + 2 * (n - 1) > size)
    return 0;
  size_t at = 1 + 2 * (n - 1);
  Directory& d = directory();
  d.clear();
  for (size_t i = 0; i < n; ++i) {
    size_t len = size - at;
    if (i + 1 < n)
      len = std::min(len, static_cast<size_t>(data[1 + 2 * i] | data[2 + 2 * i] << 8));
    d.put("IM" + std::to_string(i), data + at, len);
    at += len;
  }
  kub::dicom::DicomDwi dwi;
  std::string error;
  const bool ok = kub::dicom::read_dicom_dwi(d.path.string(), (data[0] & 0x80) != 0, dwi, error);
  kub_fuzz::trace("dicom series", ok);
  if (!ok) {
    KUB_FUZZ_CHECK(!error.empty());
    return 0;
  }
  const KubIntSize4D& m = *dwi.volume->matrix_size;
  KUB_FUZZ_CHECK(m.c >= 1 && m.c <= 1024); // a multi-frame file holds many volumes
  KUB_FUZZ_CHECK(static_cast<size_t>(m.c) == dwi.source_volumes.size());
  for (int32_t c = 0; c < m.c; ++c)
    KUB_FUZZ_CHECK(dwi.volume->voxel_unit[c] == KUB_VOXEL_UNIT_SINT16);
  KUB_FUZZ_CHECK(dwi.geometry.size[0] == m.x && dwi.geometry.size[1] == m.y && dwi.geometry.size[2] == m.z);
  for (int r = 0; r < 3; ++r)
    for (int a = 0; a < 4; ++a)
      KUB_FUZZ_CHECK(std::isfinite(dwi.geometry.affine[r][a]));
  KUB_FUZZ_CHECK(dwi.dti && dwi.dti->volume == dwi.volume.get());
  if (dwi.dti->ready == 1) {
    KUB_FUZZ_CHECK(dwi.dti->num_So_channels >= 1 && dwi.dti->num_DTI_channels == m.c);
    for (int32_t c = 0; c < dwi.dti->num_DTI_channels; ++c)
      KUB_FUZZ_CHECK(std::isfinite(dwi.dti->b_values[c]));
  } else {
    KUB_FUZZ_CHECK(!dwi.not_ready_reason.empty());
  }
  return 0;
}
