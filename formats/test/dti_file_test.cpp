// DTI file reading: a sound file reads back without warnings about the empty record the reader fills,
// and numbers that are not finite (b values, MPG vectors, voxel size) are refused with their reason.

#include "formats/dti_file.h"
#include "testing/files_test_util.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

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
    kub::RawVolumePtr owned{back->volume};
    EXPECT_EQ(back->voxel_size, 2.0f);
    EXPECT_EQ(console.text().find("Warning"), std::string::npos) << console.text();
    EXPECT_NE(console.text().find("Notice: just creating DTI data with NULL volume\n"), std::string::npos);
  }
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
    std::vector<uint8_t> bad = good;
    std::memcpy(&bad[c.offset], &c.value, 4);
    kub_test::write_bytes(path, bad);
    ConsoleCapture console;
    char description[256] = "";
    EXPECT_EQ(read_dti_file(path.c_str(), description, sizeof description), nullptr);
    EXPECT_NE(console.text().find(c.reason), std::string::npos) << console.text();
  }
}

} // namespace
