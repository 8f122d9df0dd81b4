// DTI file reading: a sound file reads back without warnings about the empty record the reader fills,
// and numbers that are not finite (b values, MPG vectors, voxel size) are refused with their reason.

#include "formats/dti_file.h"
#include "testing/files_test_util.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kub_test::ConsoleCapture;
using kub_test::TempDir;

TEST(DtiFile, ReadsBackQuietlyAndRefusesNumbersThatAreNotFinite) {
  TempDir dir;
  kub::RawVolumePtr volume{kub_test::make_dwi_volume(3, 2, 2, 8, 1)};
  kub::DtiDataPtr d{KUBdti_NewDiffusionTensorImageData(volume.get(), 8)};
  ASSERT_EQ(KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(d.get(), 8), 1);
  d->voxel_size = 2.0f;
  const std::string path = dir.file("good.dti");
  ASSERT_EQ(write_dti_file(d.get(), path.c_str()), 0);
  const std::vector<uint8_t> good = kub_test::read_bytes(path);
  {
    ConsoleCapture console;
    char description[256] = "";
    kub::DtiDataPtr back{read_dti_file(path.c_str(), description, sizeof description)};
    ASSERT_TRUE(back);
    // The volume inside the record gets an owner of its own; declared after back, it is released
    // before the record that points to it.
    kub::RawVolumePtr owned{back->volume};
    EXPECT_EQ(back->voxel_size, 2.0f);
    EXPECT_EQ(console.text().find("Warning"), std::string::npos) << console.text();
    EXPECT_NE(console.text().find("Notice: just creating DTI data with NULL volume\n"), std::string::npos);
  }
  // Byte offsets of the numbers to damage: after the header, the serialized volume and 8 more
  // bytes come eight 4-byte b values, then eight vectors of three floats (12 bytes each), then the
  // voxel size. So b0 + 4 is the second b value and g0 + 12 * 4 + 8 the z of the fifth vector; the
  // messages count channels from 1.
  const size_t b0 = KUB_DTI_FILE_HEADER_SIZE + KUB_GetSerializedSizeOfRawVolumeData(volume.get()) + 8;
  const size_t g0 = b0 + 4 * 8, vs = g0 + 12 * 8;
  struct Case {
    const char* name;
    size_t offset;
    float value;
    const char* reason;
  };
  const Case cases[] = {
      {"NaN b value", b0 + 4, std::nanf(""), "b value of channel 2 is nan"},
      {"inf MPG vector", g0 + 12 * 4 + 8, INFINITY, "MPG vector of channel 5 is"},
      {"NaN voxel size", vs, std::nanf(""), "voxel size is nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting again from the sound bytes leaves a single damaged number per case, so the reason
    // printed belongs to that number.
    std::vector<uint8_t> bad = good;
    std::memcpy(&bad[c.offset], &c.value, 4);
    kub_test::write_bytes(path, bad);
    ConsoleCapture console;
    char description[256] = "";
    EXPECT_EQ(read_dti_file(path.c_str(), description, sizeof description), nullptr);
    EXPECT_NE(console.text().find(c.reason), std::string::npos) << console.text();
  }
}

// Under a memory limit too tight for the file, the refusal says how much it needs instead of calling the
// file incomplete. (The limit is set in a child; sanitizer runtimes cannot run under such a limit.)
TEST(DtiFile, MemoryShortageIsSaidAsSuch) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer runtime cannot live under a data limit";
#else
  TempDir dir;
  kub::RawVolumePtr volume{kub_test::make_dwi_volume(64, 64, 40, 8, 1)}; // 2.6 MB of voxels
  kub::DtiDataPtr d{KUBdti_NewDiffusionTensorImageData(volume.get(), 8)};
  ASSERT_EQ(KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(d.get(), 8), 1);
  const std::string path = dir.file("big.dti");
  ASSERT_EQ(write_dti_file(d.get(), path.c_str()), 0);
  // After the fork the child's memory is its own, so its console text has to come back through
  // this pipe.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    std::string text;
    kub::set_console_sink([](const char* t, void* u) { *static_cast<std::string*>(u) += t; }, &text);
    // The sixth field of statm is data plus stack, in pages. If it cannot be read the count is 0
    // and the limit below is a flat 2 MB.
    FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long long pages[6] = {};
    if (statm) {
      if (std::fscanf(statm, "%llu %llu %llu %llu %llu %llu", &pages[0], &pages[1], &pages[2], &pages[3], &pages[4],
                      &pages[5]) != 6)
        pages[5] = 0;
      std::fclose(statm);
    }
    const rlim_t data = static_cast<rlim_t>(pages[5] * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE)));
    // 2 << 20 is 2,097,152 bytes, less than the 64 * 64 * 40 * 8 * 2 = 2,621,440 bytes of voxels,
    // so new memory for the volume cannot be had.
    struct rlimit limit {data + (2u << 20), data + (2u << 20)}; // 2 MB beyond what the process holds
    ::setrlimit(RLIMIT_DATA, &limit);
    KubDtiData* back = read_dti_file(path.c_str(), nullptr, 0);
    const std::string report = (back ? "read\n" : "") + text;
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  // The parent has closed its own write end, so read returns 0 once the child exits; otherwise the
  // loop would wait forever. Reading comes before waitpid so that a long report cannot block the
  // child on a full pipe.
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    report.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal, such as the abort after an uncaught exception, fails here.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(report.find("Err: reading (" + path + ") needs 5."), std::string::npos) << report;
  EXPECT_NE(report.find("of memory,"), std::string::npos) << report;
  EXPECT_EQ(report.find("does not hold complete DTI data"), std::string::npos) << report;
#endif
}

} // namespace
