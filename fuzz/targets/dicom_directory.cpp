// DICOM directory import: up to three files in a per-process directory, cut from one input (bytes
// 0-1 and 2-3, little-endian, are the lengths of the first two files; the rest is the third). Any
// directory gives a volume that matches what the files declare, or nullptr.

#include "formats/dicom.h"
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Directory {
  fs::path path = fs::temp_directory_path() / ("kub_fuzz_dicom_" + std::to_string(::getpid()));
  Directory() { fs::create_directories(path); }
  ~Directory() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void put(const char* name, const uint8_t* data, size_t size) {
    const fs::path p = path / name;
    if (size == 0) {
      std::error_code ec;
      fs::remove(p, ec);
      return;
    }
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!f || std::fwrite(data, 1, size, f) != size)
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
  if (size < 4)
    return 0;
  const size_t n1 = data[0] | data[1] << 8, n2 = data[2] | data[3] << 8;
  if (4 + n1 + n2 > size)
    return 0;
  Directory& d = directory();
  d.put("IM1", data + 4, n1);
  d.put("IM2", data + 4 + n1, n2);
  d.put("IM3", data + 4 + n1 + n2, size - 4 - n1 - n2);
  float voxel_size = -1.0f;
  char description[1024];
  const std::string dir = d.path.string() + "/";
  kub::RawVolumePtr v{read_dicom_directory(dir.c_str(), &voxel_size, description, sizeof description)};
  kub_fuzz::trace("dicom directory", v != nullptr);
  if (v) {
    KUB_FUZZ_CHECK(v->matrix_size->c >= 1 && v->matrix_size->c <= 3);
    for (int32_t ch = 0; ch < v->matrix_size->c; ++ch)
      KUB_FUZZ_CHECK(v->voxel_unit[ch] == KUB_VOXEL_UNIT_SINT16);
  }
  return 0;
}
