// Serialized study (inside the study object file and the work session file), read into a fresh study
// of the type its first word names: any bytes fill it or leave it as it was; a study read serializes,
// and reads back, to the same bytes.

#include "fuzz/fuzz_support.h"

#include <vector>

namespace {

std::vector<uint8_t> bytes_of(const STUDY_OBJECT* s) {
  std::vector<uint8_t> b(get_serialized_size_of_study_object(s));
  KUB_FUZZ_CHECK(!b.empty() && serialize_study_object(s, b.data()) == b.size());
  return b;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kub_fuzz::silence_console();
  kub_fuzz::fresh_app();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4)
    return 0;
  const int32_t type =
      static_cast<int32_t>(data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24);
  kub::objects::StudyRecordPtr s{new_study_object(type)};
  if (!s)
    return 0;
  const std::vector<uint8_t> fresh = bytes_of(s.get());
  if (get_study_object_from_serialized_data(s.get(), data, size) != 0) {
    KUB_FUZZ_CHECK(bytes_of(s.get()) == fresh); // a refusal changes nothing
    return 0;
  }
  const std::vector<uint8_t> once = bytes_of(s.get());
  kub::objects::StudyRecordPtr again{new_study_object(s->type)};
  KUB_FUZZ_CHECK(again != nullptr);
  KUB_FUZZ_CHECK(get_study_object_from_serialized_data(again.get(), once.data(), once.size()) == 0);
  KUB_FUZZ_CHECK(bytes_of(again.get()) == once);
  return 0;
}
