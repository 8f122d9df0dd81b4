// The renderer's raw volume file: header reader and whole-file reader. Any file gives a volume whose
// channels fit the file, or nullptr; the two readers agree on the header.

#include "formats/raw_volume_file.h"

#include "fuzz/fuzz_support.h"

#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kub_fuzz::silence_console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* path = kub_fuzz::scratch().put(data, size);
  KubIntSize4D header{};
  // Sized for the largest channel count because the real count is known only once the header has
  // been read; the comparison further down uses just the first m.c entries.
  std::vector<int32_t> units(KUB_RAW_VOLUME_FILE_MAX_CHANNELS), types(KUB_RAW_VOLUME_FILE_MAX_CHANNELS);
  const int64_t offset = read_raw_volume_file_header(path, &header, units.data(), types.data());
  KUB_FUZZ_CHECK(offset == -1 || (offset >= 0 && static_cast<uint64_t>(offset) <= size));

  // Starts at -1 so that the later check for exactly 0 can pass only if the reader stored a value
  // itself.
  float voxel_size = -1.0f;
  char description[256] = "";
  int32_t result = -1;
  kub::RawVolumePtr v{read_raw_volume_file(path, &voxel_size, description, sizeof description, &result)};
  kub_fuzz::trace("raw volume file", v != nullptr);
  if (!v) {
    KUB_FUZZ_CHECK(result != KUB_RAW_FILE_OK);
    return 0;
  }
  KUB_FUZZ_CHECK(result == KUB_RAW_FILE_OK && offset >= 0);
  const KubIntSize4D& m = *v->matrix_size;
  KUB_FUZZ_CHECK(m.x == header.x && m.y == header.y && m.z == header.z && m.c == header.c);
  // Adds up voxels times bytes per unit over the channels. Two channels of 1000 voxels at 2 bytes
  // each give 4000, so a file of 3999 bytes must not have produced such a volume.
  size_t body = 0;
  for (int32_t ch = 0; ch < m.c; ++ch) {
    KUB_FUZZ_CHECK(v->voxel_unit[ch] == units[static_cast<size_t>(ch)]);
    body += static_cast<size_t>(KUB_GetNumberOfVoxels(v.get())) *
            static_cast<size_t>(KUB_GetBytesOfVoxelUnit(v->voxel_unit[ch]));
  }
  KUB_FUZZ_CHECK(body <= size);
  KUB_FUZZ_CHECK(voxel_size == 0.0f);
  return 0;
}
