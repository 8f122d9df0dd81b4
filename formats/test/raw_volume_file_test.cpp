// The renderer's raw volume file: golden bytes, round trips of every unit, where the reader finds the
// data, and refusal of every header that does not fit itself or the file.

#include "base/atomic_file.h"
#include "formats/raw_volume_file.h"
#include "base/console.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The tests write raw volume files, by the writer or as raw bytes, into a scratch directory and
// check what the two readers return. The fixture makes that directory, sends console output into
// the one global string below, and undoes both after each test. A small two-channel volume and its
// expected file bytes serve as the common reference: one test compares the writer with them,
// others pad or cut them. The remaining tests pass hand-written headers or make a write fail.
std::string g_console;
void capture(const char *text, void *) { g_console += text; }

// TearDown also runs when a test stops at a failed ASSERT, so state shared by the whole process,
// the sink and the write failure, is reset there and not at the end of each test.
class RawVolumeFile : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so this must be a writable array, and dir_ may copy it
    // only after the call.
    char tmpl[] = "/tmp/kub_raw_file_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    g_console.clear();
    kub::set_console_sink(capture, nullptr);
  }
  void TearDown() override {
    kub::set_console_sink(nullptr, nullptr);
    // A test that stops early could leave the write failure armed, which would then break writes
    // in the next test.
    kub::set_atomic_file_write_failure(0);
    std::filesystem::remove_all(dir_);
  }
  std::string path(const char *name) const { return dir_ + "/" + name; }
  // Stream buffer iterators pass every byte on, whitespace included, as a binary comparison needs.
  // A file that cannot be opened gives an empty vector.
  static std::vector<uint8_t> bytes_of(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  static void put(const std::string &p, const std::vector<uint8_t> &b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  // The copy goes by the string's length and not to the first NUL, so the zero data bytes in the
  // header cases reach the file.
  static void put(const std::string &p, const std::string &s) { put(p, std::vector<uint8_t>(s.begin(), s.end())); }
  std::string dir_;
};

// Each channel has 2 * 2 * 1 = 4 voxels, so channel 0 takes 8 bytes of int16 and channel 1 takes
// 16 of float. The two widths make the data part 24 bytes and show a channel that starts at the
// wrong offset.
kub::RawVolumePtr two_channel_volume() {
  const KubIntSize4D size{2, 2, 1, 2};
  const int32_t units[2] = {KUB_VOXEL_UNIT_SINT16, KUB_VOXEL_UNIT_FLOAT32};
  const int32_t types[2] = {0, 0};
  kub::RawVolumePtr v(KUB_NewRawVolumeData(&size, units, types));
  const int16_t a[4] = {1, -2, 300, -32768};
  const float f[4] = {0.5f, -1.0f, 2.0f, 1e-3f};
  std::memcpy(v->data[0], a, sizeof a);
  std::memcpy(v->data[1], f, sizeof f);
  return v;
}

const char k_golden_header[] = "# ZENTRAVIEW raw format file with header\n"
                               "2 2 1 2\n"
                               "3 6 \n"
                               "0 0 \n"
                               "24 uncompressed\n";
// The data part of two_channel_volume(), little-endian.
const std::array<uint8_t, 24> k_golden_data = {
    /* 0x00 */ 0x01,
    0x00,
    0xfe,
    0xff,
    0x2c,
    0x01,
    0x00,
    0x80,
    0x00,
    0x00,
    0x00,
    0x3f,
    0x00,
    0x00,
    0x80,
    0xbf,
    /* 0x10 */ 0x00,
    0x00,
    0x00,
    0x40,
    0x6f,
    0x12,
    0x83,
    0x3a,
};

std::vector<uint8_t> golden() {
  // strlen leaves out the closing NUL of the literal: 75 header bytes plus 24 data bytes give a
  // file of 99.
  std::vector<uint8_t> g(k_golden_header, k_golden_header + std::strlen(k_golden_header));
  g.insert(g.end(), k_golden_data.begin(), k_golden_data.end());
  return g;
}

TEST_F(RawVolumeFile, WriterProducesTheGoldenBytesAndReaderReadsThem) {
  auto v = two_channel_volume();
  const std::string p = path("two.raw");
  ASSERT_EQ(write_raw_volume_file(v.get(), p.c_str()), 0);
  EXPECT_EQ(bytes_of(p), golden());

  KubIntSize4D size{};
  // The header reader is given no array lengths, so both arrays have room for the largest channel
  // count.
  int32_t units[KUB_RAW_VOLUME_FILE_MAX_CHANNELS];
  int32_t types[KUB_RAW_VOLUME_FILE_MAX_CHANNELS];
  // The return value is the offset of the first data byte, here 75.
  EXPECT_EQ(read_raw_volume_file_header(p.c_str(), &size, units, types),
            static_cast<int64_t>(std::strlen(k_golden_header)));
  EXPECT_EQ(size.c, 2);
  EXPECT_EQ(units[0], 3);
  EXPECT_EQ(units[1], 6);

  // Starts away from zero so that the check below proves the reader stored 0; the header has no
  // voxel size to report.
  float voxel = 7.0f;
  char description[256];
  int32_t result = -1;
  kub::RawVolumePtr back(read_raw_volume_file(p.c_str(), &voxel, description, sizeof description, &result));
  ASSERT_TRUE(back);
  EXPECT_EQ(result, KUB_RAW_FILE_OK);
  EXPECT_EQ(voxel, 0.0f);
  EXPECT_EQ(std::string(description), "Data Source: ZENTRAVIEW file: \nFile name: " + p + "\n");
  EXPECT_EQ(std::memcmp(back->data[0], v->data[0], 8), 0);
  EXPECT_EQ(std::memcmp(back->data[1], v->data[1], 16), 0);
  EXPECT_EQ(g_console, "");
}

TEST_F(RawVolumeFile, EveryUnitAndTypeSurvivesARoundTrip) {
  // One channel for each unit code 0 to 7, so the channel index doubles as the unit in the loops
  // below.
  const KubIntSize4D size{3, 2, 2, 8};
  int32_t units[8], types[8];
  for (int32_t u = 0; u < 8; ++u) {
    units[u] = u;
    types[u] = u == KUB_VOXEL_UNIT_UINT32 ? KUB_VOXEL_TYPE_RGBA : (u == 5 ? 9 : 0); // other codes carried
  }
  kub::RawVolumePtr v(KUB_NewRawVolumeData(&size, units, types));
  // 3 * 2 * 2 = 12 voxels per channel. The pattern depends on channel and byte position, so
  // swapped channels or shifted bytes fail the comparison.
  for (int32_t c = 0; c < 8; ++c)
    for (int32_t i = 0; i < 12 * KUB_GetBytesOfVoxelUnit(c); ++i)
      static_cast<uint8_t *>(v->data[c])[i] = static_cast<uint8_t>(c * 37 + i * 11);
  const std::string p = path("all.raw");
  ASSERT_EQ(write_raw_volume_file(v.get(), p.c_str()), 0);
  kub::RawVolumePtr back(read_raw_volume_file(p.c_str(), nullptr, nullptr, 0));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->matrix_size->c, 8);
  EXPECT_EQ(back->matrix_size->x, 3);
  EXPECT_EQ(back->matrix_size->z, 2);
  for (int32_t c = 0; c < 8; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(back->voxel_unit[c], c);
    EXPECT_EQ(back->voxel_type[c], types[c]);
    EXPECT_EQ(std::memcmp(back->data[c], v->data[c], 12 * static_cast<size_t>(KUB_GetBytesOfVoxelUnit(c))), 0);
  }
}

TEST_F(RawVolumeFile, DataIsTheLastPBytesOfTheFile) {
  // Bytes between line 5 and the data are skipped: the data part is located from the end.
  std::vector<uint8_t> g(k_golden_header, k_golden_header + std::strlen(k_golden_header));
  g.insert(g.end(), {'p', 'a', 'd', '\n'});
  g.insert(g.end(), k_golden_data.begin(), k_golden_data.end());
  const std::string p = path("padded.raw");
  put(p, g);
  EXPECT_EQ(read_raw_volume_file_header(p.c_str(), nullptr, nullptr, nullptr), static_cast<int64_t>(g.size() - 24));
  kub::RawVolumePtr back(read_raw_volume_file(p.c_str(), nullptr, nullptr, 0));
  ASSERT_TRUE(back);
  // Indices run z, y, x with x fastest, so [0][1][0] is the third value of channel 0.
  EXPECT_EQ(kub_array3d<int16_t>(back.get(), 0)[0][1][0], 300);
  EXPECT_EQ(kub_array3d<float>(back.get(), 1)[0][0][1], -1.0f);
}

TEST_F(RawVolumeFile, MissingOrEmptyFileGivesTheDescriptionAndNoVolume) {
  const std::string empty = path("empty.raw");
  put(empty, std::string());
  for (const std::string &p : {empty, path("missing.raw")}) {
    SCOPED_TRACE(p);
    float voxel = 3.0f;
    // Unlike a refused header, an empty or missing file still has its description written and its
    // voxel size zeroed.
    char description[256] = "unchanged";
    int32_t result = -1;
    EXPECT_EQ(read_raw_volume_file(p.c_str(), &voxel, description, sizeof description, &result), nullptr);
    EXPECT_EQ(result, KUB_RAW_FILE_EMPTY);
    EXPECT_EQ(voxel, 0.0f);
    EXPECT_EQ(std::string(description), "Data Source: ZENTRAVIEW file: \nFile name: " + p + "\n");
    EXPECT_EQ(read_raw_volume_file_header(p.c_str(), nullptr, nullptr, nullptr), -1);
  }
}

TEST_F(RawVolumeFile, HeadersThatDoNotFitAreRefused) {
  const std::string data(24, '\0');
  struct Case {
    const char *name;
    std::string text;
    int32_t result;
  };
  const std::string line1 = "# ZENTRAVIEW raw format file with header\n";
  const Case cases[] = {
      {"other first line",
       "# ZENTRAVIEW raw format file with headers\n2 2 1 2\n3 6 \n0 0 \n24 uncompressed\n" + data,
       KUB_RAW_FILE_NOT_RAW},
      {"first line without line feed",
       "# ZENTRAVIEW raw format file with header 2 2 1 2\n3 6 \n0 0 \n24 uncompressed\n",
       KUB_RAW_FILE_NOT_RAW},
      {"DTI file", "# DTI data including ZENTRAVIEW raw volume data" + data, KUB_RAW_FILE_NOT_RAW},
      {"missing size line", line1, KUB_RAW_FILE_NOT_RAW},
      {"missing type line", line1 + "2 2 1 2\n3 6 \n", KUB_RAW_FILE_NOT_RAW},
      {"compressed", line1 + "2 2 1 2\n3 6 \n0 0 \n24 compressed\n" + data, KUB_RAW_FILE_NOT_RAW},
      {"no line end after the word", line1 + "2 2 1 2\n3 6 \n0 0 \n24 uncompressed", KUB_RAW_FILE_NOT_RAW},
      {"letters for a size", line1 + "2 x 1 2\n3 6 \n0 0 \n24 uncompressed\n" + data, KUB_RAW_FILE_NOT_RAW},
      {"size beyond int32", line1 + "2 2 4294967297 2\n3 6 \n0 0 \n24 uncompressed\n" + data, KUB_RAW_FILE_NOT_RAW},
      {"no channels", line1 + "2 2 1 0\n\n\n0 uncompressed\n", KUB_RAW_FILE_MALFORMED},
      {"zero width", line1 + "0 2 1 1\n3 \n0 \n0 uncompressed\n", KUB_RAW_FILE_MALFORMED},
      {"negative depth", line1 + "2 2 -1 1\n3 \n0 \n8 uncompressed\n" + data, KUB_RAW_FILE_MALFORMED},
      {"1025 channels", line1 + "1 1 1 1025\n", KUB_RAW_FILE_MALFORMED},
      {"unknown unit", line1 + "2 2 1 2\n3 8 \n0 0 \n24 uncompressed\n" + data, KUB_RAW_FILE_MALFORMED},
      {"P larger than the matrix",
       line1 + "2 2 1 2\n3 6 \n0 0 \n25 uncompressed\n" + data + "x",
       KUB_RAW_FILE_MALFORMED},
      {"P smaller than the matrix", line1 + "2 2 1 2\n3 6 \n0 0 \n23 uncompressed\n" + data, KUB_RAW_FILE_MALFORMED},
      {"huge matrix",
       line1 + "2147483647 2147483647 2147483647 1\n7 \n0 \n8 uncompressed\n" + data,
       KUB_RAW_FILE_MALFORMED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path("bad.raw");
    put(p, c.text);
    // All cases share one test, so the text of the case before must go, or the console check below
    // would see it.
    g_console.clear();
    int32_t result = -1;
    char description[64] = "unchanged";
    EXPECT_EQ(read_raw_volume_file(p.c_str(), nullptr, description, sizeof description, &result), nullptr);
    EXPECT_EQ(result, c.result);
    EXPECT_STREQ(description, "unchanged");
    EXPECT_EQ(read_raw_volume_file_header(p.c_str(), nullptr, nullptr, nullptr), -1);
    // Not this format: the caller's notice says so; inconsistent: one console line says why.
    EXPECT_EQ(g_console.empty(), c.result == KUB_RAW_FILE_NOT_RAW) << g_console;
  }
}

TEST_F(RawVolumeFile, TruncatedFilesAreRefusedAtEveryLength) {
  const std::vector<uint8_t> g = golden();
  const std::string p = path("cut.raw");
  // Starts at 1 because an empty file has its own result and test. The last length, 98, has a
  // whole header but 23 of its 24 data bytes. The code differs with where the cut falls, so the
  // test only demands that it is not OK.
  for (size_t n = 1; n < g.size(); ++n) {
    SCOPED_TRACE(n);
    put(p, std::vector<uint8_t>(g.begin(), g.begin() + static_cast<long>(n)));
    int32_t result = -1;
    EXPECT_EQ(read_raw_volume_file(p.c_str(), nullptr, nullptr, 0, &result), nullptr);
    EXPECT_NE(result, KUB_RAW_FILE_OK);
  }
}

TEST_F(RawVolumeFile, FailedWriteKeepsThePreviousFile) {
  auto v = two_channel_volume();
  const std::string p = path("keep.raw");
  ASSERT_EQ(write_raw_volume_file(v.get(), p.c_str()), 0);
  const auto before = bytes_of(p);
  kub::set_atomic_file_write_failure(3);
  EXPECT_EQ(write_raw_volume_file(v.get(), p.c_str()), -1);
  // Disarmed before the later writes, so that their -1 comes from the missing directory and the
  // null volume alone.
  kub::set_atomic_file_write_failure(0);
  EXPECT_EQ(bytes_of(p), before);
  size_t files = 0;
  // The directory is new for each test, so the one entry expected is keep.raw itself.
  for (const auto &e : std::filesystem::directory_iterator(dir_)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u); // no temporary file left
  EXPECT_EQ(write_raw_volume_file(v.get(), (dir_ + "/no/such/dir/x.raw").c_str()), -1);
  EXPECT_EQ(write_raw_volume_file(nullptr, p.c_str()), -1);
}

} // namespace
