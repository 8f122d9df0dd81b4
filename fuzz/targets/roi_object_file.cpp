// ROI object file reader against a live application context: any file adds exactly one ROI or
// changes nothing.

#include "files/object_files.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kub_fuzz::silence_console();
  kub_fuzz::fresh_app();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t before = app->roi_list->count;
  const bool read = read_roi_object_file(kub_fuzz::scratch().put(data, size)) == 0;
  kub_fuzz::trace("roi object file", read);
  if (read) {
    KUB_FUZZ_CHECK(app->roi_list->count == before + 1);
    kub_fuzz::fresh_app(); // keep every run on the same context
  } else {
    KUB_FUZZ_CHECK(app->roi_list->count == before);
  }
  return 0;
}
