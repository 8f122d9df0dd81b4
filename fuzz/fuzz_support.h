#pragma once
// Shared pieces of the fuzz targets: a silent console, a per-process scratch file for the readers
// that take a path (a memfd reached through /proc/self/fd, falling back to a file in /tmp named after
// the pid), and a small application context for the readers that fill `app`.

#include "dti/dti_data.h"
#include "objects/app_context.h"
#include "objects/roi_object.h"
#include "objects/study_object.h"
#include "base/console.h"
#include "volume/raw_volume.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace kub_fuzz {

// Readers print a line for every refusal; at fuzzing speed that is only noise.
inline void silence_console() {
  kub::set_console_sink([](const char*, void*) {}, nullptr);
}

// Aborts with a message; a failed invariant is a finding like a crash.
[[noreturn]] inline void invariant_failed(const char* what) {
  std::fprintf(stderr, "fuzz invariant failed: %s\n", what);
  std::abort();
}
#define KUB_FUZZ_CHECK(cond)                                                                                           \
  do {                                                                                                                 \
    if (!(cond))                                                                                                       \
      ::kub_fuzz::invariant_failed(#cond);                                                                             \
  } while (0)

// With KUB_FUZZ_TRACE set, says whether the reader took the input: for checking that seeds are valid.
inline void trace(const char* what, bool accepted) {
  static const bool on = std::getenv("KUB_FUZZ_TRACE") != nullptr;
  if (on)
    std::fprintf(stderr, "%s: %s\n", what, accepted ? "accepted" : "refused");
}

// One scratch file per process, rewritten with each input.
class ScratchFile {
public:
  ScratchFile() {
    fd_ = static_cast<int>(::syscall(SYS_memfd_create, "kub_fuzz", 0u));
    if (fd_ >= 0) {
      path_ = "/proc/self/fd/" + std::to_string(fd_);
    } else {
      path_ = "/tmp/kub_fuzz_" + std::to_string(::getpid()) + ".bin";
      fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      unlink_ = true;
    }
    if (fd_ < 0)
      invariant_failed("no scratch file");
  }
  ~ScratchFile() {
    ::close(fd_);
    if (unlink_)
      ::unlink(path_.c_str());
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Replaces the whole content; returns the path readers open.
  const char* put(const uint8_t* data, size_t size) {
    if (::ftruncate(fd_, 0) != 0)
      invariant_failed("ftruncate");
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0)
        invariant_failed("pwrite");
      done += static_cast<size_t>(n);
    }
    return path_.c_str();
  }
  const char* path() const { return path_.c_str(); }

private:
  int fd_ = -1;
  bool unlink_ = false;
  std::string path_;
};

inline ScratchFile& scratch() {
  static ScratchFile f;
  return f;
}

// c signed 16-bit grey channels of x·y·z voxels with varying values.
inline KubRawVolumeData* make_volume(int32_t x, int32_t y, int32_t z, int32_t c) {
  KubIntSize4D size{x, y, z, c};
  std::vector<int32_t> units(static_cast<size_t>(c), KUB_VOXEL_UNIT_SINT16);
  std::vector<int32_t> types(static_cast<size_t>(c), KUB_VOXEL_TYPE_GREY);
  KubRawVolumeData* v = KUB_NewRawVolumeData(&size, units.data(), types.data());
  if (!v)
    return nullptr;
  const int64_t n = KUB_GetNumberOfVoxels(v);
  for (int32_t ch = 0; ch < c; ++ch)
    for (int64_t i = 0; i < n; ++i)
      kub_channel<int16_t>(v, ch)[i] = static_cast<int16_t>(1000 + ch * 37 + i * 11);
  return v;
}

// A fresh application context (lists, an 8-channel 4 x 3 x 2 volume with ready single-So DTI data)
// as the object file and session readers expect; the previous one is released.
inline void fresh_app() {
  if (app)
    delete_app_context(app);
  reset_roi_object_counters();
  reset_study_object_counters();
  app = new_app_context();
  if (!app || create_object_lists() != 1)
    invariant_failed("application context");
  app->volume = make_volume(4, 3, 2, 8);
  if (!app->volume || create_dti_data(app->volume, &app->dti_data) != 1)
    invariant_failed("application volume");
  app->dti_data->voxel_size = 1.5f;
  compute_seed_spacings();
  std::snprintf(app->memo_text, sizeof app->memo_text, "%s", "fuzz memo");
}

} // namespace kub_fuzz
