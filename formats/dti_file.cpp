// DTI file reader and writer.

#include "formats/dti_file.h"
#include "base/owner.h"

#include "base/regular_file.h"
#include "base/atomic_file.h"
#include "base/console.h"
#include "base/memory_budget.h"
#include "base/ui_hooks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <new>
#include <sys/stat.h>

namespace {

using FilePtr = kub::FilePtr;

} // namespace

// Tests run from cheap to costly: header, memory budget, then reading and decoding the body. The
// record stays in a smart pointer until the last return, so each early return frees it; release()
// then hands the record and the volume it points to over to the caller.
KubDtiData* read_dti_file(const char* path, char* description, size_t capacity) {
  if (!path)
    return nullptr;
  std::string why;
  FilePtr f{kub::open_regular_file(path, &why)};
  if (!f) {
    if (why.rfind("not a regular file", 0) == 0) // a missing file stays silent, as it always was
      kub::report(kub::Level::error, "Err: cannot open (%s): %s\n", path, why.c_str());
    return nullptr;
  }
  struct stat st{};
  // The size is taken from the open handle, so it describes the file that is being read. When
  // fstat fails it is 0, which the header test below refuses.
  const int64_t size = ::fstat(::fileno(f.get()), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;

  char header[KUB_DTI_FILE_HEADER_SIZE];
  // The size test comes first because body is later computed as size minus the header length and
  // would wrap for a shorter file. The stored header has no NUL, hence memcmp over exactly 47
  // bytes.
  if (size < static_cast<int64_t>(KUB_DTI_FILE_HEADER_SIZE) || std::fread(header, 1, sizeof header, f.get()) != sizeof header ||
      std::memcmp(header, KUB_DTI_FILE_HEADER, sizeof header) != 0) {
    show_message_box("Warning", "This is NOT a DTI file.", 240, 100);
    return nullptr;
  }

  kub_console("Notice: just creating DTI data with NULL volume\n");
  // The empty record the constructor makes (one zero-filled block), without its warnings about a
  // record that is not meant to be used as it is: the file fills it.
  kub::DtiDataPtr dti{static_cast<KubDtiData*>(std::calloc(1, sizeof(KubDtiData)))};
  if (!dti) {
    kub::report(kub::Level::error, "Err: failed to create DTI data\n");
    return nullptr;
  }
  const size_t body = static_cast<size_t>(size) - KUB_DTI_FILE_HEADER_SIZE;
  // The bytes and the volume made from them: a shortage is said as such, not as a damaged file.
  const std::string shortage = kub::memory_shortage(std::string("reading (") + path + ")", 2 * uint64_t{body});
  if (!shortage.empty()) {
    kub::report(kub::Level::error, "Err: %s\n", shortage.c_str());
    return nullptr;
  }
  // A file that ends right after its header has body 0. It still gets a one-byte block and goes on
  // to the deserializer with length 0.
  std::unique_ptr<uint8_t[]> buffer{new (std::nothrow) uint8_t[body > 0 ? body : 1]};
  if (!buffer) {
    kub::report(kub::Level::error, "Err: failed to allocate memory for DTI data\n");
    return nullptr;
  }
  if (std::fread(buffer.get(), 1, body, f.get()) != body) {
    kub::report(kub::Level::error, "Err: failed to read DTI data from (%s)\n", path);
    return nullptr;
  }
  f.reset();
  if (KUBdti_GetDiffusionTensorImageDataFromSerializedData(dti.get(), buffer.get(), body) != 1 || !dti->volume) {
    kub::report(kub::Level::error, "Err: (%s) does not hold complete DTI data\n", path);
    return nullptr;
  }
  if (description && capacity > 0)
    std::snprintf(description, capacity, "Data Source: DTI file\nFile name: %s\n", path);
  return dti.release();
}

// The record is serialized completely in memory before the output file is created, so a record
// that cannot be serialized leaves the file at path as it was.
int32_t write_dti_file(const KubDtiData* dti_data, const char* path) {
  if (!dti_data || !dti_data->volume)
    return -1;
  const uint32_t size = KUBdti_GetSerializedSizeOfDiffusionTensorImageData(dti_data);
  std::unique_ptr<uint8_t[]> buffer{new (std::nothrow) uint8_t[size > 0 ? size : 1]};
  if (!buffer) {
    kub::report(kub::Level::error, "Err: failed to malloc(%u bytes)\n", size);
    return -1;
  }
  // A size of 0 counts as a failed serialization. It is tested first, so the one-byte stand-by
  // buffer is not handed to the serializer.
  if (size == 0 || KUBdti_SerializeDiffusionTensorImageData(dti_data, buffer.get()) != 1) {
    kub::report(kub::Level::error, "Err: failed to serialize DTI data\n");
    return -1;
  }
  kub::AtomicFile out(path);
  if (!out.ok())
    return -1;
  out.write(KUB_DTI_FILE_HEADER, KUB_DTI_FILE_HEADER_SIZE);
  out.write(buffer.get(), size);
  return out.commit() ? 0 : -1;
}
