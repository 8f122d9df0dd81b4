// DICOM element reader and directory import, on small files built here byte by byte.

#include "formats/dicom.h"
#include "testing/dicom_writer.h"
#include "testing/files_test_util.h"

#include "base/byte_order.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using kub_test::ConsoleCapture;
using kub_test::TempDir;

// Says what comes before the data set: raw puts nothing, preamble puts 128 zero bytes and then
// "DICM", and dicm_at_0 puts "DICM" as the very first four bytes.
enum class Start { raw, preamble, dicm_at_0 };

// One data set, element by element, explicit or implicit VR little-endian.
class DicomWriter {
public:
  explicit DicomWriter(bool explicit_vr) : explicit_(explicit_vr) {}

  // Appends one element and returns the writer, so calls can be chained. Elements land in call
  // order and nothing sorts them, so the caller keeps the tags ascending. vr must have at least
  // two characters, even for an implicit writer, which then drops it.
  DicomWriter& raw(uint16_t g, uint16_t e, const char* vr, const std::vector<uint8_t>& value) {
    le16(g);
    le16(e);
    const std::string v = vr;
    if (explicit_) {
      body_.push_back(static_cast<uint8_t>(v[0]));
      body_.push_back(static_cast<uint8_t>(v[1]));
      // These four VRs have a 12-byte header: tag, VR, two zero bytes, 32-bit length. The other
      // explicit headers take 8 bytes with a 16-bit length, so such a value must stay below 65536
      // bytes or the cast cuts its length.
      if (v == "OB" || v == "OW" || v == "SQ" || v == "UN") {
        le16(0);
        le32(static_cast<uint32_t>(value.size()));
      } else {
        le16(static_cast<uint16_t>(value.size()));
      }
    } else {
      // Implicit VR has no type letters: the 32-bit length follows the tag directly, which makes
      // every header 8 bytes long.
      le32(static_cast<uint32_t>(value.size()));
    }
    body_.insert(body_.end(), value.begin(), value.end());
    return *this;
  }
  // Pads an odd text with one space, as DICOM values have even length: "5" is stored as "5 " with
  // length 2, while "ACME" stays at 4.
  DicomWriter& text(uint16_t g, uint16_t e, const char* vr, std::string s) {
    if (s.size() % 2)
      s += ' ';
    return raw(g, e, vr, std::vector<uint8_t>(s.begin(), s.end()));
  }
  DicomWriter& us(uint16_t g, uint16_t e, uint16_t v) {
    return raw(g, e, "US", {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
  }
  // Writes the samples as (7FE0,0010) with VR OW, low byte first. The cast to uint16_t keeps the
  // bit pattern of a negative sample.
  DicomWriter& pixels(const std::vector<int16_t>& px) {
    std::vector<uint8_t> b(px.size() * 2);
    for (size_t i = 0; i < px.size(); ++i)
      kub::put_le16(&b[2 * i], static_cast<uint16_t>(px[i]));
    return raw(0x7FE0, 0x0010, "OW", b);
  }

  // Builds the whole file from a copy of the body, so one writer can give the same data set with
  // different starts. Only the prefix depends on start; the choice of explicit or implicit was
  // already fixed when the elements were appended.
  std::vector<uint8_t> bytes(Start start) const {
    std::vector<uint8_t> out;
    if (start == Start::preamble)
      out.assign(128, 0);
    if (start != Start::raw)
      out.insert(out.end(), {'D', 'I', 'C', 'M'});
    out.insert(out.end(), body_.begin(), body_.end());
    return out;
  }

private:
  void le16(uint16_t v) {
    body_.push_back(static_cast<uint8_t>(v));
    body_.push_back(static_cast<uint8_t>(v >> 8));
  }
  void le32(uint32_t v) {
    le16(static_cast<uint16_t>(v));
    le16(static_cast<uint16_t>(v >> 16));
  }
  bool explicit_;
  std::vector<uint8_t> body_;
};

// A full slice is 4 x 4 samples of 2 bytes, thus 32 bytes. The byte counts in the expected
// messages rest on this.
constexpr int kX = 4;
constexpr int kY = 4;

// One slice file to be built. The tests fill it by position, so the order of the fields must not
// change; trailing fields left out take the defaults below.
struct SliceFile {
  int instance;
  float z;
  bool explicit_vr = true;
  Start start = Start::preamble;
  const char* spacing = "10"; // nullptr: element absent
  const char* fov = "20";     // nullptr: element absent
  const char* pixel_spacing = nullptr;
  // Changes only the number of samples written, never the rows and columns in the header. With kX
  // * kY - 1 the file still claims a 4 x 4 slice but holds 15 samples, or 30 bytes.
  int pixel_count = kX * kY;
};

// Gives each sample a value that names its origin: sample 14 of instance 3 is 314. A slice has 16
// samples, below the step of 100, so two instances never share a value and a misplaced slice shows
// up.
int16_t pixel_value(int instance, int i) { return static_cast<int16_t>(instance * 100 + i); }

// Writes the elements in ascending tag order with the pixel data last. The tests depend on that:
// the pixel value ends exactly at the end of the file, and any truncation cuts into it.
std::vector<uint8_t> make_slice(const SliceFile& s) {
  DicomWriter w(s.explicit_vr);
  w.text(0x0008, 0x0020, "DA", "20260101")
      .text(0x0008, 0x0070, "LO", "ACME")
      .text(0x0008, 0x0080, "LO", "Test Hospital!")
      .text(0x0008, 0x1090, "LO", "Scanner9")
      .text(0x0010, 0x0010, "PN", "Doe^Jane")
      .text(0x0010, 0x0020, "LO", "ID42");
  if (s.spacing)
    w.text(0x0018, 0x0088, "DS", s.spacing);
  if (s.fov)
    w.text(0x0018, 0x1100, "DS", s.fov);
  char pos[64];
  // Values of a multi-valued DICOM text are separated by a backslash, so z = 30 gives "0\0\30". x
  // and y stay 0, which makes the slices differ along z only.
  std::snprintf(pos, sizeof pos, "0\\0\\%g", static_cast<double>(s.z));
  w.text(0x0020, 0x0013, "IS", std::to_string(s.instance)).text(0x0020, 0x0032, "DS", pos);
  w.us(0x0028, 0x0010, kY).us(0x0028, 0x0011, kX);
  if (s.pixel_spacing)
    w.text(0x0028, 0x0030, "DS", s.pixel_spacing);
  std::vector<int16_t> px(static_cast<size_t>(s.pixel_count));
  for (int i = 0; i < s.pixel_count; ++i)
    px[static_cast<size_t>(i)] = pixel_value(s.instance, i);
  w.pixels(px);
  return w.bytes(s.start);
}

// Scrambles the file names so that name order is not slice order: instances 1, 2, 3 become IM37,
// IM74, IM10. As 101 is prime, instances 1 to 100 get distinct names and no file overwrites
// another.
void write_directory(const TempDir& dir, const std::vector<SliceFile>& files) {
  for (const auto& f : files)
    kub_test::write_bytes(dir.file("IM" + std::to_string(f.instance * 37 % 101)), make_slice(f));
}

// Result of one import. volume owns what the reader returned and is empty if the import gave null.
struct Loaded {
  kub::RawVolumePtr volume;
  float voxel_size = -1.0f;
  std::string description;
};

Loaded load(const TempDir& dir) {
  Loaded l;
  // Filled beforehand so that a refused import can be shown to leave the caller's text alone: the
  // tests then expect "old text" back.
  char desc[5120] = "old text";
  l.volume.reset(read_dicom_directory(dir.path().string().c_str(), &l.voxel_size, desc, sizeof desc));
  l.description = desc;
  return l;
}

// The array is indexed slice first, then row, then column, the reverse of the argument order here.
int16_t voxel(const KubRawVolumeData* v, int ch, int x, int y, int z) {
  return kub_array3d<int16_t>(v, ch)[z][y][x];
}

// ---- element reader ----

struct ElementCase {
  const char* name;
  bool explicit_vr;
  Start start;
};
const ElementCase k_element_cases[] = {
    {"explicit, preamble", true, Start::preamble},
    {"explicit, raw data set", true, Start::raw},
    {"implicit, preamble", false, Start::preamble},
    {"implicit, raw data set", false, Start::raw},
    {"explicit, DICM at 0", true, Start::dicm_at_0},
};

// Writes the same slice in each encoding and expects the same answers from every getter, so the
// reader has to work out both the start of the data set and the VR form from the bytes alone.
TEST(DicomElementReader, FindsElementsInEveryEncoding) {
  TempDir dir;
  for (const auto& c : k_element_cases) {
    SCOPED_TRACE(c.name);
    SliceFile s{7, 30.0f, c.explicit_vr, c.start};
    const std::string path = dir.file("one");
    kub_test::write_bytes(path, make_slice(s));
    ConsoleCapture console;
    EXPECT_EQ(get_dicom_instance_number(path.c_str()), 7);
    KubVector3D p{};
    ASSERT_EQ(get_dicom_image_position(path.c_str(), &p), 0);
    EXPECT_EQ(p.z, 30.0f);
    int32_t x = 0, y = 0;
    ASSERT_EQ(get_dicom_matrix_size(path.c_str(), &x, &y), 0);
    EXPECT_EQ(x, kX);
    EXPECT_EQ(y, kY);
    float d = 0, f = 0;
    EXPECT_EQ(get_dicom_slice_spacing(path.c_str(), &d), 0);
    EXPECT_EQ(d, 10.0f);
    EXPECT_EQ(get_dicom_reconstruction_diameter(path.c_str(), &f), 0);
    EXPECT_EQ(f, 20.0f);
    int32_t len = 0;
    const int64_t off = get_dicom_pixel_data_offset(path.c_str(), &len);
    EXPECT_EQ(len, kX * kY * 2);
    const auto bytes = kub_test::read_bytes(path);
    // Offset plus length must meet the file size whatever the prefix and header sizes are, so this
    // one check fits all the encodings without listing offsets.
    ASSERT_EQ(off + len, static_cast<int64_t>(bytes.size())); // pixel data is the last element
    EXPECT_EQ(static_cast<int16_t>(kub::get_le16(&bytes[static_cast<size_t>(off)])), pixel_value(7, 0));
    EXPECT_EQ(get_dicom_pixel_spacing(path.c_str(), nullptr, nullptr), -1); // absent
    // The message is expected for the one case with "DICM" at position 0 and must be absent for
    // the others.
    EXPECT_EQ(console.contains("DICOM identifier found at position:0\n"), c.start == Start::dicm_at_0);
  }
}

// Header rules that the writer above does not produce: a (0,0) pair, the pixel-group length rule,
// and values or headers that run past the end of the file.
TEST(DicomElementReader, LengthRulesAndBrokenHeaders) {
  TempDir dir;
  const std::string path = dir.file("h");
  // Appends the low n bytes of v, lowest first; n is at most 4.
  auto le = [](std::vector<uint8_t>& b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i)
      b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  {
    SCOPED_TRACE("(0,0) ends the search");
    std::vector<uint8_t> b;
    // A zero tag, length 2 and a 2-byte value, followed by a well-formed instance number 5. The
    // search must end at the zero tag, so the 5 behind it is not reported.
    le(b, 0, 4);
    le(b, 2, 4);
    b.insert(b.end(), {'1', ' '});
    DicomWriter w(true);
    w.text(0x0020, 0x0013, "IS", "5");
    auto rest = w.bytes(Start::raw);
    b.insert(b.end(), rest.begin(), rest.end());
    kub_test::write_bytes(path, b);
    ConsoleCapture console;
    EXPECT_EQ(get_dicom_instance_number(path.c_str()), -1);
    EXPECT_TRUE(console.contains("Invalid pair of group ID and element ID\n"));
  }
  {
    SCOPED_TRACE("short VR with length 0 in a pixel group takes b0..b3");
    // (7FE0,0010) "XY" with b2 b3 = 0: length = le32("XY\0\0") = 0x5958, far past this file's end.
    std::vector<uint8_t> b;
    le(b, 0x7FE0, 2);
    le(b, 0x0010, 2);
    b.insert(b.end(), {'X', 'Y', 0, 0});
    // Leaves only 16 bytes behind the 8-byte header, where the header claims 0x5958 = 22872.
    b.resize(b.size() + 16, 1);
    kub_test::write_bytes(path, b);
    int32_t len = 0;
    EXPECT_EQ(find_dicom_element(path.c_str(), 0x7FE0, 0x0010, &len, nullptr, 0), -1);
    // Same header with enough bytes behind it is found, with that length.
    b.resize(8 + 0x5958, 2);
    kub_test::write_bytes(path, b);
    EXPECT_EQ(find_dicom_element(path.c_str(), 0x7FE0, 0x0010, &len, nullptr, 0), 8);
    EXPECT_EQ(len, 0x5958);
  }
  {
    SCOPED_TRACE("a sequence of undefined length is skipped as a unit; without its delimiter the walk stops");
    // (0008,1140) SQ undefined, one item of undefined length holding (0020,0013) = "0", then the
    // file's own (0020,0013) = "12".
    auto build = [&](bool delimited) {
      // The order is the SQ header, the item header, the nested element, optionally the two
      // delimiters, and then the file's own element. Both instance numbers share one tag, so only
      // correct skipping tells them apart.
      std::vector<uint8_t> b;
      le(b, 0x0008, 2);
      le(b, 0x1140, 2);
      b.insert(b.end(), {'S', 'Q', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
      le(b, 0xFFFE, 2);
      le(b, 0xE000, 2);
      le(b, 0xFFFFFFFF, 4);
      DicomWriter nested(true);
      nested.text(0x0020, 0x0013, "IS", "0");
      auto inner = nested.bytes(Start::raw);
      b.insert(b.end(), inner.begin(), inner.end());
      if (delimited) {
        // The item must be closed before the sequence: first (FFFE,E00D), then (FFFE,E0DD), each
        // with length 0.
        for (uint32_t e : {0xE00Du, 0xE0DDu}) {
          le(b, 0xFFFE, 2);
          le(b, e, 2);
          le(b, 0, 4);
        }
      }
      DicomWriter w(true);
      w.text(0x0020, 0x0013, "IS", "12");
      auto rest = w.bytes(Start::raw);
      b.insert(b.end(), rest.begin(), rest.end());
      return b;
    };
    kub_test::write_bytes(path, build(true));
    EXPECT_EQ(get_dicom_instance_number(path.c_str()), 12);
    int32_t len = 0;
    EXPECT_EQ(find_dicom_element(path.c_str(), 0xFFFE, 0xE000, &len, nullptr, 0), -1); // items are not elements
    // The value starts at 12, since an explicit SQ header is tag 4, VR 2, reserved 2 and length 4.
    EXPECT_EQ(find_dicom_element(path.c_str(), 0x0008, 0x1140, &len, nullptr, 0), 12);
    // The undefined length 0xFFFFFFFF comes back as -1 in the signed 32-bit result.
    EXPECT_EQ(len, -1);
    // Without delimiters nothing marks where the sequence ends, so the "12" behind it is not found
    // either.
    kub_test::write_bytes(path, build(false));
    EXPECT_EQ(get_dicom_instance_number(path.c_str()), -1); // the nested "0" is never taken for it
  }
  EXPECT_EQ(get_dicom_instance_number(dir.file("missing").c_str()), -1);
}

// Every truncation of a good file: the reader stops at the end, and finds exactly the elements whose
// value lies wholly inside what is left.
TEST(DicomElementReader, TruncatedFilesNeverReadPastTheEnd) {
  TempDir dir;
  for (bool explicit_vr : {true, false}) {
    SCOPED_TRACE(explicit_vr ? "explicit" : "implicit");
    const auto full = make_slice(SliceFile{3, 10.0f, explicit_vr, Start::preamble});
    const std::string good = dir.file("good");
    kub_test::write_bytes(good, full);
    int32_t len = 0;
    // Here the value starts at 264 and is the 6 characters "0\0\10", so pos_end is 270. Both
    // encodings give the same numbers, because the elements up to this one have 8-byte headers
    // either way.
    const int64_t pos_off = find_dicom_element(good.c_str(), 0x0020, 0x0032, &len, nullptr, 0);
    ASSERT_GT(pos_off, 0);
    const int64_t pos_end = pos_off + len;
    // Confirms that the pixel data lies behind the position, so that the cuts below include files
    // with a readable position but incomplete pixels. The call overwrites len, which is why
    // pos_end is computed first.
    ASSERT_GT(get_dicom_pixel_data_offset(good.c_str(), &len), pos_end);
    const std::string cut = dir.file("cut");
    ConsoleCapture console;
    // Stops one short of the full size, so each file lacks at least the last pixel byte.
    for (size_t n = 0; n < full.size(); ++n) {
      kub_test::write_bytes(cut, std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(n)));
      KubVector3D p{};
      // The comparison pins the exact boundary: a cut at 269 bytes must fail and one at 270 must
      // succeed.
      EXPECT_EQ(get_dicom_image_position(cut.c_str(), &p) == 0, static_cast<int64_t>(n) >= pos_end) << n;
      int32_t l = 0;
      EXPECT_EQ(get_dicom_pixel_data_offset(cut.c_str(), &l), -1) << n; // its value never fits
    }
  }
}

// ---- directory import ----

std::vector<SliceFile> two_channels() {
  // instance 1..6, positions 10 20 30 per channel; encodings mixed; the first file has spacing 0.
  return {
      {1, 10.0f, true, Start::preamble, "0"},
      {2, 20.0f, false, Start::preamble},
      {3, 30.0f, true, Start::raw},
      {4, 10.0f, false, Start::raw},
      {5, 20.0f, true, Start::dicm_at_0},
      {6, 30.0f, false, Start::preamble},
  };
}

TEST(DicomDirectory, TwoChannelsAreCountedFlippedAndResampled) {
  TempDir dir;
  write_directory(dir, two_channels());
  ConsoleCapture console;
  Loaded l = load(dir);
  ASSERT_TRUE(l.volume);
  const KubIntSize4D m = *l.volume->matrix_size;
  EXPECT_EQ(m.x, kX);
  EXPECT_EQ(m.y, kY);
  // Six files over three distinct positions make two files per position, hence two channels.
  EXPECT_EQ(m.c, 2);
  // FOV 20 over 4 columns: 5 mm; DBS 0 falls back to the position distance 10: ratio 2, depth 3 -> 6.
  EXPECT_EQ(m.z, 6);
  EXPECT_FLOAT_EQ(l.voxel_size, 5.0f);
  for (int ch = 0; ch < 2; ++ch) {
    EXPECT_EQ(l.volume->voxel_unit[ch], KUB_VOXEL_UNIT_SINT16);
    EXPECT_EQ(l.volume->voxel_type[ch], KUB_VOXEL_TYPE_GREY);
  }
  const std::string& out = console.text();
  EXPECT_TRUE(console.contains("Found 6 files\n")) << out;
  EXPECT_TRUE(console.contains("Number of channels: 2\n")) << out;
  // Only instance 1 carries the spacing 0 while the others have 10. The fallback is still
  // expected, and it gives the same 10 mm from the positions.
  EXPECT_TRUE(console.contains(kub::Level::warning, "Warning: DBS not found in DICOM or 0 (IMAGE_POSITION used instead)\n")) << out;
  EXPECT_FALSE(console.contains("Warning: FOV")) << out;
  EXPECT_TRUE(console.contains("Recognized volume: 4 x 4 x 3 x 2\n")) << out;
  EXPECT_TRUE(console.contains("Voxel size: 5.000000 mm\n")) << out;
  EXPECT_TRUE(console.contains("Flip in Z\n")) << out;
  EXPECT_TRUE(console.contains("Interpolating in z direction (ratio:2.000)... done\n")) << out;

  // Before resampling, plane p of channel ch held instance ch*3 + 3 - p (flipped). Resampled plane k
  // samples source depth 0.4 k: the end planes are exact, the others lie between their neighbours.
  for (int ch = 0; ch < 2; ++ch) {
    SCOPED_TRACE(ch);
    for (int i = 0; i < kX * kY; ++i) {
      const int x = i % kX, y = i / kX;
      EXPECT_EQ(voxel(l.volume.get(), ch, x, y, 0), pixel_value(ch * 3 + 3, i));
      EXPECT_EQ(voxel(l.volume.get(), ch, x, y, 5), pixel_value(ch * 3 + 1, i));
      for (int k = 1; k < 5; ++k) {
        // The step is (3 - 1) / (6 - 1) = 0.4, which maps the last new plane onto the last old
        // one. For k = 3, channel 0, sample 0: zz is 1.2, p is 1 and f is 0.2, so the result is
        // 200 * 0.8 + 100 * 0.2 = 180. The largest k gives 1.6, so plane p + 1 still exists.
        const double zz = 0.4 * k;
        const int p = static_cast<int>(zz);
        const double f = zz - p;
        const double expect = pixel_value(ch * 3 + 3 - p, i) * (1 - f) + pixel_value(ch * 3 + 2 - p, i) * f;
        // The stored voxels are integers, so a deviation of up to 1 is accepted for the conversion
        // from the interpolated value.
        EXPECT_NEAR(voxel(l.volume.get(), ch, x, y, k), expect, 1.0) << "k " << k;
      }
    }
  }
}

TEST(DicomDirectory, DescriptionComesFromTheFirstFile) {
  TempDir dir;
  write_directory(dir, two_channels());
  ConsoleCapture console;
  Loaded l = load(dir);
  ASSERT_TRUE(l.volume);
  // The ID is printed before the name, although the name has the lower tag. The texts in
  // make_slice have even lengths, so no padding space can appear in this string.
  EXPECT_EQ(l.description,
            "Data Source: DICOM\nLocal DICOM directory: \n" + dir.path().string() +
                "\nInstitution: Test Hospital!\nDate: 20260101\nPatient: ID42 Doe^Jane\nScanner: ACME Scanner9\n");
}

// Slices are placed by their positions: a gap in the numbering drops nothing from a complete grid.
TEST(DicomDirectory, AGapInTheNumberingDropsNoSliceOfACompleteGrid) {
  TempDir dir;
  write_directory(dir, {{1, 10.0f}, {2, 20.0f}, {4, 30.0f}});
  kub_test::write_text(dir.file("notes.txt"), "not a DICOM file");
  std::filesystem::create_directory(dir.path() / "sub");
  ConsoleCapture console;
  Loaded l = load(dir);
  ASSERT_TRUE(l.volume);
  // The count covers the directory entries, not the usable slices: three slices, notes.txt and the
  // subdirectory. The last two must not disturb the volume recognized below.
  EXPECT_TRUE(console.contains("Found 5 files\n")) << console.text();
  EXPECT_TRUE(console.contains("Number of channels: 1\n"));
  EXPECT_TRUE(console.contains("Recognized volume: 4 x 4 x 3 x 1\n")) << console.text();
  // DBS 10 over 5 mm voxels: depth 3 -> 6; flipped, so plane 0 is instance 4.
  EXPECT_EQ(l.volume->matrix_size->z, 6);
  EXPECT_EQ(voxel(l.volume.get(), 0, 1, 0, 0), pixel_value(4, 1));
  EXPECT_EQ(voxel(l.volume.get(), 0, 1, 0, 5), pixel_value(1, 1));
}

TEST(DicomDirectory, IsotropicDataKeepsItsDepthAndDescendingPositionsAreNotFlipped) {
  TempDir dir;
  // DBS 5 = FOV 20 / 4: ratio 1; positions descend, so no flip.
  write_directory(dir, {{1, 30.0f, true, Start::preamble, "5"}, {2, 25.0f}, {3, 20.0f}});
  ConsoleCapture console;
  Loaded l = load(dir);
  ASSERT_TRUE(l.volume);
  // Only instance 1 says 5 mm; the other two keep the default 10. Depth 3 with ratio 1 therefore
  // needs the value of instance 1, which also matches the 5 mm between the positions.
  EXPECT_EQ(l.volume->matrix_size->z, 3);
  EXPECT_TRUE(console.contains("Interpolating in z direction (ratio:1.000)... done\n")) << console.text();
  EXPECT_FALSE(console.contains("Flip in Z"));
  // Without a flip, plane p holds instance p + 1. Column 2 of row 3 is sample 3 * 4 + 2 = 14.
  for (int p = 0; p < 3; ++p)
    EXPECT_EQ(voxel(l.volume.get(), 0, 2, 3, p), pixel_value(p + 1, 14));
}

// Fixes how the new depth is rounded: the product is formed in float and then cut, not rounded to
// nearest. Four slices give 6.67 and so 6 planes, while three and six give exactly 5 and 10.
// Computing in double would lose a plane in those two cases.
TEST(DicomDirectory, NewDepthIsTheSinglePrecisionProductOfDepthAndRatio) {
  // FOV 4.8 over 4 columns: 1.2 mm voxels. The float ratio 2 / 1.2 times the slice count lands on an
  // integer in single precision (3 x 5/3 = 5) where the double product falls just below it.
  struct Case {
    const char* spacing;
    int slices;
    int depth;
    const char* ratio;
  };
  const Case cases[] = {
      {"2", 3, 5, "(ratio:1.667)"},
      {"2", 6, 10, "(ratio:1.667)"},
      {"2", 4, 6, "(ratio:1.667)"},
      {"1.2", 3, 3, "(ratio:1.000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.spacing) + " x " + std::to_string(c.slices));
    TempDir dir;
    std::vector<SliceFile> files;
    // The positions descend by the same step as the spacing element, so header and geometry agree
    // and no flip takes place.
    for (int k = 0; k < c.slices; ++k)
      files.push_back({k + 1, 10.0f - std::stof(c.spacing) * static_cast<float>(k), true, Start::preamble, c.spacing, "4.8"});
    write_directory(dir, files);
    ConsoleCapture console;
    Loaded l = load(dir);
    ASSERT_TRUE(l.volume);
    EXPECT_EQ(l.volume->matrix_size->z, c.depth);
    EXPECT_TRUE(console.contains(c.ratio)) << console.text();
  }
}

// 2026-12-18: a header's geometry could make the import allocate and resample far beyond the pixel
// data the files hold (found by fuzzing the directory import).
TEST(DicomDirectory, HeadersAloneNeverSizeTheVolume) {
  {
    SCOPED_TRACE("no file holds a whole slice");
    TempDir dir;
    std::vector<SliceFile> files;
    for (int k = 0; k < 3; ++k) {
      files.push_back({k + 1, 10.0f - static_cast<float>(k)});
      files.back().pixel_count = kX * kY - 1;
    }
    write_directory(dir, files);
    ConsoleCapture console;
    EXPECT_FALSE(load(dir).volume);
    EXPECT_TRUE(console.contains("holds 30 bytes of pixel data where a 4 x 4 slice needs 32\n")) << console.text();
  }
  {
    SCOPED_TRACE("more than 16 planes per slice keep the depth");
    TempDir dir;
    std::vector<SliceFile> files;
    for (int k = 0; k < 3; ++k) // 100 mm slices over 1.2 mm voxels: ratio 83
      files.push_back({k + 1, 10.0f - 100.0f * static_cast<float>(k), true, Start::preamble, "100", "4.8"});
    write_directory(dir, files);
    ConsoleCapture console;
    Loaded l = load(dir);
    ASSERT_TRUE(l.volume);
    // Resampling with the full ratio would make 3 * 83.33 = 250 planes. Beyond the limit the
    // import still succeeds, but with the 3 planes it read.
    EXPECT_EQ(l.volume->matrix_size->z, 3);
    EXPECT_TRUE(console.contains(kub::Level::warning, "depth kept")) << console.text();
    // The line the warning breaks stays information.
    EXPECT_TRUE(console.contains(kub::Level::info, "Interpolating in z direction (ratio:83.333)... \n")) << console.text();
  }
}

TEST(DicomDirectory, FieldOfViewFallsBackToPixelSpacing) {
  TempDir dir;
  // The null field of view leaves out (0018,1100), so the 2.5 mm voxel can only come from the
  // pixel spacing. The second file repeats this in implicit VR.
  SliceFile a{1, 10.0f, true, Start::preamble, "10", nullptr, "2.5\\2.5"};
  SliceFile b{2, 20.0f, false, Start::preamble, "10", nullptr, "2.5\\2.5"};
  write_directory(dir, {a, b});
  ConsoleCapture console;
  Loaded l = load(dir);
  ASSERT_TRUE(l.volume);
  EXPECT_TRUE(console.contains(kub::Level::warning, "Warning: FOV not found in DICOM (PIXEL_DIMENSION used instead)\n"));
  EXPECT_FLOAT_EQ(l.voxel_size, 2.5f);
  EXPECT_EQ(l.volume->matrix_size->z, 8); // 2 slices x 10 / 2.5
}

// A slice position that does not hold one file of every volume is refused, naming where.
TEST(DicomDirectory, AnIncompleteGridIsRefusedNamingTheFile) {
  TempDir dir;
  // Seven files: two channels of three slices (positions 10 20 30 twice) and one more at 40.
  write_directory(dir, {{1, 10.0f, true, Start::preamble, "10"}, {2, 20.0f}, {3, 30.0f}, {4, 10.0f}, {5, 20.0f},
                        {6, 30.0f}, {7, 40.0f}});
  ConsoleCapture console;
  Loaded l = load(dir);
  EXPECT_FALSE(l.volume);
  // Slices are counted from 1 in order of position, so 40 mm is slice 4 of 4. The named file is
  // that of instance 7, IM57.
  EXPECT_TRUE(console.contains(kub::Level::error, "Err: slice 4 of 4 (at 40.00 mm along the normal, " + dir.file("IM" + std::to_string(7 * 37 % 101)) +
                               ") has 1 file where others have 2"))
      << console.text();
  EXPECT_EQ(l.description, "old text");
}

// A diffusion series through the workstation's import: one channel per volume in acquisition order,
// slices stacked as numbered and flipped when they rise in z, whatever the file numbering or layout.
TEST(DicomDirectory, VolumesBecomeChannelsInAcquisitionOrder) {
  struct Case {
    const char* name;
    bool numbered_down, volume_fastest, enhanced;
  };
  const Case cases[] = {
      {"slice-fastest", false, false, false},
      {"volume-fastest, numbered down", true, true, false},
      {"enhanced multi-frame", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // One series is written in different layouts, and the same volume is expected each time, apart
    // from the flip message.
    kub_test::dicom::Series s;
    kub_test::dicom::six_directions(s);
    s.numbered_down = c.numbered_down;
    s.volume_fastest = c.volume_fastest;
    // The enhanced form puts the whole series into a single file, so slices and volumes have to
    // come from its frames and not from a file count.
    if (c.enhanced)
      kub_test::dicom::write_file(dir.file("multi.dcm"), s.enhanced());
    else
      s.write(dir.path().string());
    ConsoleCapture console;
    Loaded l = load(dir);
    ASSERT_TRUE(l.volume) << console.text();
    EXPECT_TRUE(console.contains("Number of channels: 7\n")) << console.text();
    EXPECT_TRUE(console.contains("Recognized volume: 5 x 4 x 4 x 7\n")) << console.text();
    // Pixel spacing 2 (no reconstruction diameter: 5 columns x 2 mm), slices 3 mm apart: 4 -> 6 planes.
    EXPECT_TRUE(console.contains(kub::Level::warning, "Warning: FOV not found in DICOM (PIXEL_DIMENSION used instead)\n"));
    EXPECT_TRUE(console.contains("Interpolating in z direction (ratio:1.500)... done\n")) << console.text();
    // Numbering that rises in z has to be flipped to bring the highest slice to plane 0; numbering
    // that goes down already has it there.
    EXPECT_EQ(console.contains("Flip in Z\n"), !c.numbered_down) << console.text();
    ASSERT_EQ(l.volume->matrix_size->z, 6);
    EXPECT_FLOAT_EQ(l.voxel_size, 2.0f);
    for (int ch = 0; ch < 7; ++ch) {
      // Plane 0 is the highest slice either way: flipped when numbered up, stacked so when numbered down.
      EXPECT_EQ(voxel(l.volume.get(), ch, 3, 2, 0), s.value(ch, 3, 2, 3)) << ch;
      // value takes the slice before row and column, so x = 3, y = 2 in the volume is (slice, 2,
      // 3) here. Only planes 0 and 5 are compared, as the end planes are copied without blending.
      EXPECT_EQ(voxel(l.volume.get(), ch, 3, 2, 5), s.value(ch, 0, 2, 3)) << ch;
    }
    EXPECT_NE(l.description.find("Scanner: "), std::string::npos);
  }
}

// Absent elements leave their labels and separators in place. That is why "Patient:" is followed
// by two spaces, and "ACME" by the one that would precede the model.
TEST(DicomDescription, MissingElementsGiveEmptyTexts) {
  TempDir dir;
  DicomWriter w(false);
  w.text(0x0008, 0x0070, "LO", "ACME");
  const std::string path = dir.file("bare");
  kub_test::write_bytes(path, w.bytes(Start::raw));
  char desc[512];
  write_dicom_description("/data/dicom/", path.c_str(), desc, sizeof desc);
  EXPECT_STREQ(desc,
               "Data Source: DICOM\nLocal DICOM directory: \n/data/dicom/\nInstitution: \nDate: \nPatient:  \n"
               "Scanner: ACME \n");
  // The capacity includes the terminator: 23 characters and the zero byte fill the 24 bytes.
  char tiny[24];
  write_dicom_description("/data/dicom/", path.c_str(), tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "Data Source: DICOM\nLoca"); // cut at the capacity, still terminated
}

// A slice file cut short refuses the whole directory, naming that file: no slice silently left 0.
TEST(DicomDirectory, AShortSliceFileIsRefusedByName) {
  TempDir dir;
  SliceFile short_one{2, 20.0f};
  short_one.pixel_count = kX * kY - 1;
  write_directory(dir, {{1, 10.0f, true, Start::preamble, "10"}, short_one, {3, 30.0f}});
  ConsoleCapture console;
  EXPECT_FALSE(load(dir).volume);
  EXPECT_TRUE(console.contains(kub::Level::error, "Err: " + dir.file("IM" + std::to_string(2 * 37 % 101)) +
                               " holds 30 bytes of pixel data where a 4 x 4 slice needs 32"))
      << console.text();
}

// Covers an empty directory, a directory whose only file breaks off early, and a path that does
// not exist. Each must give null and leave the description as it was.
TEST(DicomDirectory, NothingToImportGivesNull) {
  struct Case {
    const char* name;
    std::vector<SliceFile> files;
  };
  const Case cases[] = {
      {"empty directory", {}},
      {"one slice cut in its header", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_directory(dir, c.files);
    // Both cases have an empty file list, so the name decides whether the cut file is added by
    // hand.
    if (c.files.empty() && std::string(c.name) != "empty directory") {
      auto bytes = make_slice({1, 10.0f});
      // The first 198 bytes hold the elements up to the scanner name. The cut at 200 falls inside
      // the next header, before the position, the matrix size and the pixels.
      bytes.resize(200);
      kub_test::write_bytes(dir.file("IM1"), bytes);
    }
    ConsoleCapture console;
    Loaded l = load(dir);
    EXPECT_FALSE(l.volume);
    EXPECT_EQ(l.description, "old text");
  }
  ConsoleCapture console;
  float v = -1;
  char desc[16] = "keep";
  EXPECT_EQ(read_dicom_directory("/nonexistent/dicom/dir", &v, desc, sizeof desc), nullptr);
  EXPECT_STREQ(desc, "keep");
}

// read_dicom_slice gets its byte offset from the caller, so plain bytes without any DICOM header
// are enough here. The arguments after the volume are channel, slice and offset.
TEST(DicomSlice, RefusesMissingFilesAndShortData) {
  TempDir dir;
  KubIntSize3D size{kX, kY, 2};
  kub::RawVolumePtr v{KUB_NewSingleChannelRawVolumeData(&size, KUB_VOXEL_UNIT_SINT16, KUB_VOXEL_TYPE_GREY)};
  ASSERT_TRUE(v);
  const std::string path = dir.file("px");
  // One slice needs 32 bytes; the 3 extra make offset 3 the last one that fits.
  std::vector<uint8_t> b(kX * kY * 2 + 3);
  // The bytes run from 1 to 35 and none is zero, so a voxel still at 0 was not written.
  for (size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<uint8_t>(i + 1);
  kub_test::write_bytes(path, b);
  ConsoleCapture console;
  EXPECT_EQ(read_dicom_slice(dir.file("none").c_str(), v.get(), 0, 0, 0), -1);
  EXPECT_TRUE(console.contains("File (" + dir.file("none") + ") not found\n"));
  EXPECT_EQ(read_dicom_slice(path.c_str(), v.get(), 0, 1, 4), -1); // 4 + 32 > 35 bytes
  EXPECT_EQ(read_dicom_slice(path.c_str(), v.get(), 0, 2, 0), -1); // no slice 2
  // Slice 1 was the target of the refused read at offset 4 and must still be untouched.
  EXPECT_EQ(voxel(v.get(), 0, 0, 0, 1), 0);
  // 3 + 32 = 35 ends exactly at the end of the file and is accepted.
  ASSERT_EQ(read_dicom_slice(path.c_str(), v.get(), 0, 1, 3), 0);
  // The bytes at offsets 3 and 4 are 4 and 5, low byte first, which gives 1284.
  EXPECT_EQ(voxel(v.get(), 0, 0, 0, 1), static_cast<int16_t>(4 | (5 << 8)));
  // Reading slice 1 must not spill into slice 0.
  EXPECT_EQ(voxel(v.get(), 0, 0, 0, 0), 0);
}

} // namespace
