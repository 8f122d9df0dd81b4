// DICOM data set walker and the CSA header parser on one input: every element, item and value the
// walker reports lies inside the bytes (and inside its item), and the typed readers stay in bounds.

#include "formats/dicom_dataset.h"
#include "formats/dicom_series.h"

#include "fuzz/fuzz_support.h"

#include <cstring>
#include <vector>

namespace {

void check(const kub::dicom::DataSet& ds, const kub::dicom::Elements& list, int64_t begin, int64_t end, int depth) {
  KUB_FUZZ_CHECK(depth < 64);
  for (const kub::dicom::Element& e : list) {
    KUB_FUZZ_CHECK(e.offset >= begin && e.offset <= end);
    if (e.length >= 0)
      KUB_FUZZ_CHECK(e.offset + e.length <= end);
    else
      KUB_FUZZ_CHECK(e.length == -1);
    const int64_t item_begin = e.offset;
    const int64_t item_end = e.length >= 0 ? e.offset + e.length : end;
    for (const kub::dicom::Elements& item : e.items) {
      check(ds, item, item_begin, item_end, depth + 1);
      double n[4];
      ds.numbers(item, 0x0020, 0x0013, n, 4);
      ds.float64(item, 0x0018, 0x9089, n, 3);
    }
    size_t len = 0;
    const uint8_t* v = ds.value(&e, &len);
    if (v)
      KUB_FUZZ_CHECK(v >= ds.bytes.data() && v + len <= ds.bytes.data() + ds.bytes.size());
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kub_fuzz::silence_console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kub::dicom::DataSet ds;
  const kub::dicom::ReadResult r = kub::dicom::parse_dataset(std::vector<uint8_t>(data, data + size), ds);
  kub_fuzz::trace("dicom data set", r == kub::dicom::ReadResult::ok);
  KUB_FUZZ_CHECK(r == kub::dicom::ReadResult::ok || r == kub::dicom::ReadResult::broken);
  KUB_FUZZ_CHECK((r == kub::dicom::ReadResult::ok) == ds.error.empty());
  KUB_FUZZ_CHECK(ds.bytes.size() == size);
  check(ds, ds.elements, 0, static_cast<int64_t>(size), 0);
  double n[6];
  uint16_t u[4];
  std::string s;
  ds.numbers(0x0020, 0x0032, n, 6);
  ds.unsigned16(0x0028, 0x0010, u, 4);
  ds.float32(0x2001, 0x1003, n, 6);
  ds.float64(0x0019, 0x100E, n, 6);
  ds.text(0x0008, 0x0070, s);
  // The CSA parser takes any bytes: the whole input, and the CSA element when there is one.
  kub::dicom::csa_numbers(data, size, "B_value", n, 1);
  size_t len = 0;
  const uint8_t* csa = ds.value(ds.find(0x0029, 0x1010), &len);
  if (csa)
    kub::dicom::csa_numbers(csa, len, "DiffusionGradientDirection", n, 3);
  return 0;
}
