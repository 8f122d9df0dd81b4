// DTI file reader: any file gives a complete record with its own volume, or nullptr.

#include "formats/dti_file.h"

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kub_fuzz::silence_console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char description[256] = "unchanged";
  KubDtiData* d = read_dti_file(kub_fuzz::scratch().put(data, size), description, sizeof description);
  kub_fuzz::trace("dti file", d != nullptr);
  if (!d) {
    KUB_FUZZ_CHECK(std::strcmp(description, "unchanged") == 0);
    return 0;
  }
  KUB_FUZZ_CHECK(d->volume != nullptr);
  KUB_FUZZ_CHECK(KUBdti_GetSerializedSizeOfDiffusionTensorImageData(d) + KUB_DTI_FILE_HEADER_SIZE <= size);
  KUB_DeleteRawVolumeData(d->volume);
  KUBdti_DeleteDiffusionTensorImageData(d);
  return 0;
}
