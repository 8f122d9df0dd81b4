// The renderer's reader of graphics object groups (request 512's data board): any bytes give a group
// or nullptr; a group read writes out to exactly as many bytes, and reading that form again gives the
// same form.

#include "link/object_group.h"

#include "fuzz/fuzz_support.h"

#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kub_fuzz::silence_console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kub::ObjectGroupPtr g{KUB_GetObjectGroupFromSerializedData(data, size)};
  if (!g)
    return 0;
  const size_t n = KUB_GetSerializedSizeOfObjectGroup(g.get());
  KUB_FUZZ_CHECK(n == size);
  std::vector<uint8_t> once(n);
  KUB_FUZZ_CHECK(KUB_SerializeObjectGroup(g.get(), once.data()) == 0);
  kub::ObjectGroupPtr h{KUB_GetObjectGroupFromSerializedData(once.data(), once.size())};
  KUB_FUZZ_CHECK(h != nullptr);
  std::vector<uint8_t> twice(KUB_GetSerializedSizeOfObjectGroup(h.get()));
  KUB_FUZZ_CHECK(KUB_SerializeObjectGroup(h.get(), twice.data()) == 0);
  KUB_FUZZ_CHECK(once == twice);
  return 0;
}
