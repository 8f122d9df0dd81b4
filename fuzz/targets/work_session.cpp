// Work session file reader against a live application context (no renderer: its transfers fail at
// once): any file replaces data and objects, or leaves volume, DTI data and memo as they were.

#include "files/work_session.h"

#include "fuzz/fuzz_support.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> volume_bytes() {
  std::vector<uint8_t> b(KUB_GetSerializedSizeOfRawVolumeData(app->volume));
  KUB_SerializeRawVolumeData(app->volume, b.data());
  return b;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kub_fuzz::silence_console();
  kub_fuzz::fresh_app();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> volume = volume_bytes();
  const std::string memo = app->memo_text;
  const KubDtiData* dti = app->dti_data;
  const bool read = read_work_session_file(kub_fuzz::scratch().put(data, size)) == 0;
  kub_fuzz::trace("work session", read);
  if (read) {
    KUB_FUZZ_CHECK(app->volume != nullptr && app->dti_data != nullptr);
    kub_fuzz::fresh_app();
    return 0;
  }
  KUB_FUZZ_CHECK(volume_bytes() == volume);
  KUB_FUZZ_CHECK(app->dti_data == dti);
  KUB_FUZZ_CHECK(memo == app->memo_text);
  return 0;
}
