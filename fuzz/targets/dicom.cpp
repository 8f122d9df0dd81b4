// DICOM element reader and slice reader on one file: every element query returns an offset inside
// the file or -1, and a slice read at the pixel data offset fills a plane or leaves it as it was.

#include "formats/dicom.h"

#include "fuzz/fuzz_support.h"

#include <cstring>
#include <vector>

namespace {

struct Tag {
  uint16_t group, element;
};
constexpr Tag k_tags[] = {{0x0020, 0x0013},
                          {0x0020, 0x0032},
                          {0x0028, 0x0011},
                          {0x0028, 0x0010},
                          {0x0018, 0x0088},
                          {0x0018, 0x1100},
                          {0x0028, 0x0030},
                          {0x0008, 0x0080},
                          {0x0010, 0x0010},
                          {0x7FE0, 0x0010}};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kub_fuzz::silence_console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* path = kub_fuzz::scratch().put(data, size);
  for (const Tag& t : k_tags) {
    int32_t length = 0;
    char value[64];
    const int64_t at = find_dicom_element(path, t.group, t.element, &length, value, sizeof value);
    KUB_FUZZ_CHECK(at == -1 || (at >= 0 && static_cast<uint64_t>(at) <= size));
  }
  get_dicom_instance_number(path);
  KubVector3D position{};
  get_dicom_image_position(path, &position);
  int32_t x = 0, y = 0;
  get_dicom_matrix_size(path, &x, &y);
  float f = 0.0f, g = 0.0f;
  get_dicom_slice_spacing(path, &f);
  get_dicom_reconstruction_diameter(path, &f);
  get_dicom_pixel_spacing(path, &f, &g);

  int32_t length = 0;
  const int64_t offset = get_dicom_pixel_data_offset(path, &length);
  kub_fuzz::trace("dicom pixel data", offset >= 0);
  KUB_FUZZ_CHECK(offset == -1 || (offset >= 0 && static_cast<uint64_t>(offset) <= size));
  static kub::RawVolumePtr v{kub_fuzz::make_volume(4, 4, 2, 2)};
  const size_t plane = 16 * sizeof(int16_t);
  std::vector<uint8_t> before(plane);
  std::memcpy(before.data(), kub_array3d<int16_t>(v.get(), 1)[1][0], plane);
  // Offsets the reader did not vouch for too: the slice reader checks them itself.
  const int64_t at = offset >= 0 ? offset : static_cast<int64_t>(size / 2);
  if (read_dicom_slice(path, v.get(), 1, 1, at) != 0)
    KUB_FUZZ_CHECK(std::memcmp(before.data(), kub_array3d<int16_t>(v.get(), 1)[1][0], plane) == 0);
  else
    KUB_FUZZ_CHECK(static_cast<uint64_t>(at) + plane <= size);
  KUB_FUZZ_CHECK(read_dicom_slice(path, v.get(), 2, 0, 0) != 0); // channel outside the volume
  KUB_FUZZ_CHECK(read_dicom_slice(path, v.get(), 0, 2, 0) != 0); // slice outside the volume
  return 0;
}
