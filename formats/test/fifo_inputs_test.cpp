// Inputs that are not regular files: a FIFO given as an image, a gradient table, a DTI, raw volume or
// MPG file is refused at once with the reason instead of blocking the reader until a writer appears.

#include "formats/dti_file.h"
#include "formats/mpg_file.h"
#include "formats/nifti_io.h"
#include "formats/raw_volume_file.h"
#include "testing/files_test_util.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using kub_test::ConsoleCapture;
using kub_test::TempDir;

// Releases a reader blocked on the FIFO (by opening its other end) if it is still blocked after a few
// seconds, so that a regression fails the test instead of hanging it.
class FifoRelease {
public:
  explicit FifoRelease(std::string path)
      : path_(std::move(path)), thread_([this] {
          for (int i = 0; i < 300 && !done_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          while (!done_) {
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
              released_ = true;
              ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~FifoRelease() {
    done_ = true;
    thread_.join();
  }
  bool released() const { return released_; }

private:
  std::string path_;
  std::atomic<bool> done_{false}, released_{false};
  std::thread thread_;
};

TEST(FifoInputs, AreRefusedAtOnceWithTheReason) {
  TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A NIfTI image whose .bval is the FIFO.
  const std::string image = dir.file("dwi.nii");
  ASSERT_EQ(::symlink(fifo.c_str(), image.c_str()), 0);
  struct Case {
    const char* name;
    std::function<bool(std::string&)> read; // true when refused; the reason in the string
  };
  const Case cases[] = {
      {"NIfTI image",
       [&](std::string& why) {
         kub::cli::NiftiImage img;
         return !kub::cli::read_nifti_image(image, img, why);
       }},
      {"DTI file",
       [&](std::string& why) {
         ConsoleCapture console;
         const bool refused = read_dti_file(fifo.c_str(), nullptr, 0) == nullptr;
         why = console.text();
         return refused;
       }},
      {"raw volume file",
       [&](std::string& why) {
         float voxel = 0;
         int32_t result = 0;
         kub::RawVolumePtr v(read_raw_volume_file(fifo.c_str(), &voxel, nullptr, 0, &result));
         why.clear(); // its result code says no more than "missing or empty"
         return !v && result == KUB_RAW_FILE_EMPTY;
       }},
      {"MPG file",
       [&](std::string& why) {
         kub::RawVolumePtr volume{kub_test::make_dwi_volume(2, 2, 2, 8, 1)};
         kub::DtiDataPtr d{KUBdti_NewDiffusionTensorImageData(volume.get(), 8)};
         ConsoleCapture console;
         const bool refused = read_mpg_file(d.get(), fifo.c_str()) == -1;
         why = console.text();
         return refused;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FifoRelease release(fifo);
    std::string why;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.read(why));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(release.released()) << "the reader blocked on the FIFO";
    if (!why.empty() || std::string(c.name) != "raw volume file") {
      EXPECT_NE(why.find("not a regular file (a FIFO)"), std::string::npos) << why;
    }
  }
}

} // namespace
