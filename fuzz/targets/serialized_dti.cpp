// Serialized DTI data (inside the DTI file and the work session file): any bytes fill the record or
// leave it untouched; a record read serializes, and reads back, to the same bytes.

#include "fuzz/fuzz_support.h"

#include <cstring>
#include <vector>

namespace {

struct Record {
  KubDtiData* d = KUBdti_NewDiffusionTensorImageData(nullptr, 0);
  ~Record() {
    if (d)
      KUB_DeleteRawVolumeData(d->volume);
    KUBdti_DeleteDiffusionTensorImageData(d);
  }
};

std::vector<uint8_t> bytes_of(const KubDtiData* d) {
  std::vector<uint8_t> b(KUBdti_GetSerializedSizeOfDiffusionTensorImageData(d));
  KUB_FUZZ_CHECK(!b.empty() && KUBdti_SerializeDiffusionTensorImageData(d, b.data()) == 1);
  return b;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kub_fuzz::silence_console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Record r;
  KUB_FUZZ_CHECK(r.d != nullptr);
  KubDtiData before;
  std::memcpy(&before, r.d, sizeof before);
  if (KUBdti_GetDiffusionTensorImageDataFromSerializedData(r.d, data, size) != 1) {
    KUB_FUZZ_CHECK(std::memcmp(&before, r.d, sizeof before) == 0); // a refusal changes nothing
    return 0;
  }
  KUB_FUZZ_CHECK(r.d->volume != nullptr);
  KUB_FUZZ_CHECK(r.d->num_DTI_channels >= 0 && r.d->num_DTI_channels <= 256);
  const std::vector<uint8_t> once = bytes_of(r.d);
  KUB_FUZZ_CHECK(once.size() <= size);
  Record again;
  KUB_FUZZ_CHECK(KUBdti_GetDiffusionTensorImageDataFromSerializedData(again.d, once.data(), once.size()) == 1);
  KUB_FUZZ_CHECK(bytes_of(again.d) == once);
  return 0;
}
