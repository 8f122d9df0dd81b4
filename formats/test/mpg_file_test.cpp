// MPG description file in both formats, its refusals, and the MPG rotation.

#include "base/atomic_file.h"
#include "formats/mpg_file.h"
#include "testing/files_test_util.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using kub_test::ConsoleCapture;
using kub_test::TempDir;

// A record bound to a volume of `channels` channels of 2 x 2 x 1 voxels.
struct DtiFixture {
  explicit DtiFixture(int channels) {
    KubIntSize4D size{2, 2, 1, channels};
    // Units and types need one entry per channel, since they are handed to the volume as bare
    // arrays next to its size.
    std::vector<int32_t> units(static_cast<size_t>(channels), KUB_VOXEL_UNIT_SINT16);
    std::vector<int32_t> types(static_cast<size_t>(channels), KUB_VOXEL_TYPE_GREY);
    volume.reset(KUB_NewRawVolumeData(&size, units.data(), types.data()));
    dti.reset(KUBdti_NewDiffusionTensorImageData(volume.get(), channels));
  }
  // Members are destroyed in reverse order: volume stands first so that it outlives the record
  // bound to it.
  kub::RawVolumePtr volume;
  kub::DtiDataPtr dti;
};

// Compares counts, ready flag and the channels in use with exact equality. The first check is an
// ASSERT because the loop indexes both records by the count of a; a mismatch ends this helper
// only, and the calling test goes on.
void expect_same_setting(const KubDtiData& a, const KubDtiData& b) {
  ASSERT_EQ(a.num_DTI_channels, b.num_DTI_channels);
  EXPECT_EQ(a.num_So_channels, b.num_So_channels);
  EXPECT_EQ(a.ready, b.ready);
  for (int i = 0; i < a.num_DTI_channels; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a.b_values[i], b.b_values[i]);
    EXPECT_EQ(a.MPG_vectors[i].x, b.MPG_vectors[i].x);
    EXPECT_EQ(a.MPG_vectors[i].y, b.MPG_vectors[i].y);
    EXPECT_EQ(a.MPG_vectors[i].z, b.MPG_vectors[i].z);
  }
}

TEST(MpgFile, ExportThenImportReproducesTheSettingWithoutRotation) {
  TempDir dir;
  DtiFixture src(10), dst(10);
  // Numbers that survive six decimals: 800.5 and 1500.25 are exact in binary, and 0.333333f
  // printed as 0.333333 parses back to the same float. This is what permits the exact comparison
  // after the import.
  float b[9] = {0, 0, 800, 800.5f, 1000, 1000, 1200, 1200, 1500.25f};
  KubVector3D g[9] = {{0, 0, 0},       {0, 0, 0},      {0.707f, 0, 0.707f}, {-0.707f, 0, 0.707f}, {0, 1, 0},
                      {0.25f, -0.5f, 0.125f}, {1, 0, 0}, {0, 0, -1},          {0.333333f, 0.666667f, -0.5f}};
  ASSERT_EQ(KUBdti_SetPropertiesOfDiffusionTensorImageData(src.dti.get(), 9, 2, b, g), 1);
  // The target starts with 10 channels and one So channel, so an import that changed nothing would
  // show against the source's 9 and 2.
  KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(dst.dti.get(), 10);
  const std::string path = dir.file("scheme.txt");
  ASSERT_EQ(write_mpg_file(src.dti.get(), path.c_str()), 0);
  const auto bytes = kub_test::read_bytes(path);
  const std::string text(bytes.begin(), bytes.end());
  // After the header line come the two axes, the channel count 9, the So count 2, then b, x, y, z
  // per channel. The axes written are the identity, so reading the file back rotates nothing.
  const std::string head = "#Ryx-II MPG description file (not used in earlier Ryx)\n1.0 0.0 0.0\n0.0 1.0 0.0\n9\n2\n"
                           "0.000000 0.000000 0.000000 0.000000\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.find("\n1500.250000 0.333333 0.666667 -0.500000\n"), std::string::npos) << text;
  ConsoleCapture console;
  ASSERT_EQ(read_mpg_file(dst.dti.get(), path.c_str()), 0);
  expect_same_setting(*src.dti, *dst.dti);
  EXPECT_FALSE(console.contains("rotated")) << console.text();
  // A leftover temporary file would show up as a second name.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"scheme.txt"});
}

TEST(MpgFile, AxesOfTheFileRotateTheDirections) {
  TempDir dir;
  DtiFixture f(8);
  const std::string path = dir.file("rot.txt");
  // The axes are u = (0,1,0) and v = (1,0,0), and the third is w = u x v = (0,0,-1). A direction g
  // becomes (u · g, v · g, w · g), so (0.5, 0.25, 2) turns into (0.25, 0.5, -2).
  std::string text = std::string(KUB_MPG_FILE_HEADER) + "\n0 1 0\n1 0 0\n7\n1\n0 0 0 0\n";
  // Opposite directions share an axis: (-1,0,0) in channel 6 repeats channel 2 and (0,0,-1) in
  // channel 7 repeats channel 4, which leaves four axes.
  text += "1000 1 0 0\n1000 0 1 0\n1000 0 0 1\n1000 0.5 0.25 2\n1000 -1 0 0\n1000 0 0 -1\n";
  kub_test::write_text(path, text);
  ConsoleCapture console;
  ASSERT_EQ(read_mpg_file(f.dti.get(), path.c_str()), 0);
  EXPECT_EQ(f.dti->ready, 1);
  // Six weighted channels on four axes: taken, with the warning.
  EXPECT_EQ(console.text(),
            "Warning: MPG directions that cannot be told apart (4 distinct axes among 6 diffusion-weighted channels; "
            "a tensor needs 6): channel 6 repeats the axis of channel 2; channel 7 repeats the axis of channel 4\n"
            "MPG vectors rotated by:\n\tu=(0.000000,1.000000,0.000000)\n\tv=(1.000000,0.000000,0.000000)\n"
            "\tw=(0.000000,0.000000,-1.000000)\n");
  EXPECT_TRUE(console.contains(kub::Level::warning, "Warning: MPG directions that cannot be told apart"));
  const KubVector3D expect[7] = {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, -1}, {0.25f, 0.5f, -2}, {0, -1, 0}, {0, 0, 1}};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.dti->MPG_vectors[i].x, expect[i].x);
    EXPECT_EQ(f.dti->MPG_vectors[i].y, expect[i].y);
    EXPECT_EQ(f.dti->MPG_vectors[i].z, expect[i].z);
    EXPECT_EQ(f.dti->b_values[i], i == 0 ? 0.0f : 1000.0f);
  }
}

TEST(MpgRotation, IdentityDoesNothingAndParallelAxesFlattenTheThirdComponent) {
  DtiFixture f(8);
  ASSERT_EQ(KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(f.dti.get(), 7), 1);
  const KubDtiData before = *f.dti;
  ConsoleCapture console;
  const KubVector3D ex{1, 0, 0}, ey{0, 1, 0};
  rotate_mpg_vectors(f.dti.get(), &ex, &ey);
  expect_same_setting(before, *f.dti);
  EXPECT_EQ(console.text(), "");

  // With v = 2u the cross product is zero, so the third component vanishes, and as v is not
  // normalized the second doubles the first: (a, b, c) becomes (a, 2a, 0).
  const KubVector3D u{1, 0, 0}, v{2, 0, 0};
  rotate_mpg_vectors(f.dti.get(), &u, &v);
  EXPECT_TRUE(console.contains("\tw=(0.000000,0.000000,0.000000)\n")) << console.text();
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(f.dti->MPG_vectors[i].x, before.MPG_vectors[i].x);
    EXPECT_FLOAT_EQ(f.dti->MPG_vectors[i].y, 2 * before.MPG_vectors[i].x);
    EXPECT_EQ(f.dti->MPG_vectors[i].z, 0.0f);
    EXPECT_EQ(f.dti->b_values[i], before.b_values[i]);
  }
}

TEST(MpgFile, OlderFormatDescribesOneSoChannelAndOneBValue) {
  TempDir dir;
  DtiFixture f(7);
  const std::string path = dir.file("old.txt");
  // Without the header line the file is read in the older layout: n = 6, one b value for all
  // directions, then n lines of x y z. An So channel with b = 0 goes in front, giving n + 1 = 7
  // channels, so the fourth direction, (0.6, 0.8, 0), is found at index 4.
  kub_test::write_text(path, "6\n700.0\n1 0 0\n0 1 0\n0 0 1\n0.6 0.8 0\n0 0.6 0.8\n0.8 0 0.6\n");
  ConsoleCapture console;
  ASSERT_EQ(read_mpg_file(f.dti.get(), path.c_str()), 0);
  EXPECT_EQ(f.dti->num_DTI_channels, 7);
  EXPECT_EQ(f.dti->num_So_channels, 1);
  EXPECT_EQ(f.dti->ready, 1);
  EXPECT_EQ(f.dti->b_values[0], 0.0f);
  EXPECT_EQ(f.dti->MPG_vectors[0].x, 0.0f);
  for (int i = 1; i < 7; ++i)
    EXPECT_EQ(f.dti->b_values[i], 700.0f);
  EXPECT_EQ(f.dti->MPG_vectors[4].x, 0.6f);
  EXPECT_EQ(f.dti->MPG_vectors[4].y, 0.8f);
  EXPECT_EQ(f.dti->MPG_vectors[6].z, 0.6f);
  EXPECT_FALSE(console.contains("rotated"));
}

TEST(MpgFile, RefusedFilesLeaveTheSettingUntouched) {
  const std::string h = std::string(KUB_MPG_FILE_HEADER) + "\n1 0 0\n0 1 0\n";
  // Channel lines for the 0-based indices from up to n - 1, with directions cycling through x, y
  // and z. Two calls around a handwritten line place it: lines(3, 0), a bad line and lines(8, 4)
  // make eight lines with the bad one as channel 4.
  auto lines = [](int n, int from) {
    std::string s;
    for (int i = from; i < n; ++i)
      s += "1000 " + std::to_string(i % 3 == 0) + " " + std::to_string(i % 3 == 1) + " " + std::to_string(i % 3 == 2) + "\n";
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
    const char* line; // expected console text (substring)
  };
  // The counts need an So channel, at least 6 weighted ones (N - S) and N within the volume's 10
  // channels. In the overflow case -961633966 - 1759383096 is -2721017062, which wraps in 32 bits
  // to 1573950234 and would pass for plenty of weighted channels. Cutting 6 characters off h
  // removes its second axis line.
  const Case cases[] = {
      {"N - S = 5", h + "8\n3\n" + lines(8, 0), "Error: Invalid MPG axes.  Setting unchanged.\n"},
      {"N above the volume's channels", h + "11\n1\n" + lines(11, 0), "Error: Invalid MPG axes.  Setting unchanged.\n"},
      {"no So channel", h + "8\n0\n" + lines(8, 0), "Error: Invalid MPG axes.  Setting unchanged.\n"},
      {"negative So count", h + "8\n-2\n" + lines(8, 0), "Error: Invalid MPG axes.  Setting unchanged.\n"},
      {"counts whose difference overflows", h + "-961633966\n1759383096\n" + lines(8, 0),
       "Error: Invalid MPG axes.  Setting unchanged.\n"},
      {"older, n = 5", "5\n1000\n" + lines(5, 0), "Error: Invalid MPG axes.  Setting unchanged.\n"},
      {"older, n + 1 above the channels", "10\n1000\n" + lines(10, 0), "Error: Invalid MPG axes.  Setting unchanged.\n"},
      {"fewer channel lines than N", h + "8\n1\n" + lines(7, 0), "unreadable MPG description file"},
      {"a number that does not parse", h + "8\n1\n" + lines(4, 0) + "1000 x 0 0\n" + lines(8, 5),
       "unreadable MPG description file"},
      {"axes missing", h.substr(0, h.size() - 6), "unreadable MPG description file"},
      {"older, directions cut short", "6\n1000\n1 0 0\n0 1", "unreadable MPG description file"},
      {"empty file", "", "unreadable MPG description file"},
      {"NaN b value", h + "8\n1\n" + lines(3, 0) + "nan 1 0 0\n" + lines(8, 4), "b value of channel 4 is nan"},
      {"inf direction", h + "8\n1\n" + lines(6, 0) + "1000 0 inf 0\n" + lines(8, 7), "MPG vector of channel 7 is"},
      {"NaN rotation axis", std::string(KUB_MPG_FILE_HEADER) + "\nnan 0 0\n0 1 0\n8\n1\n" + lines(8, 0),
       "rotation axes are not finite"},
      {"older, NaN b value", "7\nnan\n" + lines(7, 0), "b value of channel 2 is nan"},
      {"header with a carriage return", std::string(KUB_MPG_FILE_HEADER) + "\r\n1 0 0\n0 1 0\n8\n1\n" + lines(8, 0),
       "unreadable MPG description file"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new record with a valid setting of 8 channels, so one case cannot affect
    // the next.
    DtiFixture f(10);
    ASSERT_EQ(KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(f.dti.get(), 8), 1);
    const KubDtiData before = *f.dti;
    const std::string path = dir.file("bad.txt");
    kub_test::write_text(path, c.text);
    ConsoleCapture console;
    EXPECT_EQ(read_mpg_file(f.dti.get(), path.c_str()), -1);
    EXPECT_TRUE(console.contains(c.line)) << console.text();
    expect_same_setting(before, *f.dti);
  }
  DtiFixture f(10);
  EXPECT_EQ(read_mpg_file(f.dti.get(), dir.file("missing.txt").c_str()), -1);
}

TEST(MpgFile, AFailedExportKeepsThePreviousFile) {
  TempDir dir;
  DtiFixture f(8);
  ASSERT_EQ(KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(f.dti.get(), 8), 1);
  const std::string path = dir.file("keep.txt");
  kub_test::write_text(path, "previous");
  ConsoleCapture console;
  // Makes the export's write fail on purpose. The switch lives outside this test, so it goes back
  // to 0 right after the call; left on, it would reach into later writes.
  kub::set_atomic_file_write_failure(4);
  EXPECT_EQ(write_mpg_file(f.dti.get(), path.c_str()), -1);
  kub::set_atomic_file_write_failure(0);
  EXPECT_EQ(kub_test::read_bytes(path), std::vector<uint8_t>({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
}

} // namespace
