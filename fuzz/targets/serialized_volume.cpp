// Serialized volume and single channel (the data board of every volume and channel transfer): any
// bytes give a volume or nullptr, and a volume read re-serializes to the bytes it was read from.

#include "fuzz/fuzz_support.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kub_fuzz::silence_console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (kub::RawVolumePtr v{KUB_GetRawVolumeDataFromSerializedData(data, size)}) {
    const size_t n = KUB_GetSerializedSizeOfRawVolumeData(v.get());
    KUB_FUZZ_CHECK(n > 0 && n <= size);
    std::vector<uint8_t> again(n);
    KUB_FUZZ_CHECK(KUB_SerializeRawVolumeData(v.get(), again.data()) == 0);
    KUB_FUZZ_CHECK(std::memcmp(again.data(), data, n) == 0);
  }
  if (kub::RawVolumePtr v{KUB_GetSingleChannelFromSerializedData(data, size)}) {
    KUB_FUZZ_CHECK(v->matrix_size->c == 1);
    const size_t n = KUB_GetSerializedSizeOfSingleChannel(v.get(), 0);
    KUB_FUZZ_CHECK(n > 0 && n <= size);
    std::vector<uint8_t> again(n);
    KUB_FUZZ_CHECK(KUB_SerializeSingleChannel(v.get(), 0, again.data()) == 0);
    KUB_FUZZ_CHECK(std::memcmp(again.data(), data, n) == 0);
  }
  return 0;
}
