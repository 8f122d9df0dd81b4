// MPG description file, both formats (the first line decides): any file applies a complete setting
// or leaves the record exactly as it was.

#include "formats/mpg_file.h"

#include "fuzz/fuzz_support.h"

#include <cstring>

namespace {

KubRawVolumeData* volume() {
  static KubRawVolumeData* v = kub_fuzz::make_volume(2, 2, 2, 40); // room for every count up to 40
  return v;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kub_fuzz::silence_console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kub::DtiDataPtr d{KUBdti_NewDiffusionTensorImageData(volume(), 31)};
  KUB_FUZZ_CHECK(d != nullptr);
  KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(d.get(), 31);
  KubDtiData before;
  std::memcpy(&before, d.get(), sizeof before);
  const bool read = read_mpg_file(d.get(), kub_fuzz::scratch().put(data, size)) == 0;
  kub_fuzz::trace("mpg file", read);
  if (!read) {
    KUB_FUZZ_CHECK(std::memcmp(&before, d.get(), sizeof before) == 0);
    return 0;
  }
  KUB_FUZZ_CHECK(d->num_DTI_channels <= volume()->matrix_size->c);
  KUB_FUZZ_CHECK(d->num_DTI_channels - d->num_So_channels >= 6 || d->ready == 0);
  return 0;
}
