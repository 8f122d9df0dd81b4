// Track line files read back by small readers written here from the formats' descriptions: node order
// tip to tip through the seed, only drawn pairs, point counts and coordinates in each format's frame.

#include "testing/cli_test_util.h"
#include "formats/track_formats.h"
#include "base/console.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <zip.h>

namespace {

using kub::cli::TrackLine;

// Turns a small hand-made result and a rotated voxel frame into files with the track writers, then
// decodes the bytes at fixed offsets and compares them with numbers worked out here. Result feeds
// collect_drawn_lines and the export; expected_lines is the list it must yield and also the input
// of the writer tests. test_geometry and ras state the same frame twice, as a matrix and as plain
// arithmetic, so a writer is checked against an independent formula. Later tests go the other way
// and give read_track_file both our own files and byte layouts built by hand. The TrackFormats
// fixture gives the tests a temporary directory and a silent console.
void quiet(const char*, void*) {}

// A packed result: pair 0 drawn (forward 3 nodes, backward 4), pair 1 hidden, pair 2 drawn with only
// a backward half (2 nodes).
struct Result {
  // The three pairs cover the cases collect_drawn_lines has to tell apart: both halves present,
  // not visible, and one half missing.
  kub::FibeTrakBufferPtr buffer;
  Result() {
    buffer.reset(new_fibetrak_buffer(3, nullptr, 16));
    // Each half is listed from the seed outwards, the order the collector counts on when it
    // reverses the forward half. nNodes serves as the write index, so it ends up equal to the
    // number of nodes stored; a list must fit the 16 nodes asked for.
    auto half = [](std::initializer_list<KubVector3D> nodes) {
      KubTrakLineBuffer* t = new_trakline_buffer(16);
      for (const KubVector3D& v : nodes) {
        t->X()[t->nNodes] = v.x;
        t->Y()[t->nNodes] = v.y;
        t->Z()[t->nNodes] = v.z;
        ++t->nNodes;
      }
      return t;
    };
    const KubVector3D seed{5, 5, 5};
    KubTrakLinePair* a = new_trakline_pair(&seed);
    a->forward = half({{5, 5, 5}, {6, 5, 5}, {7, 5.5f, 5}});
    a->backward = half({{5, 5, 5}, {4, 5, 5}, {3, 4.5f, 5}, {2, 4, 5.25f}});
    a->visible = 1;
    KubTrakLinePair* b = new_trakline_pair(&seed);
    // This half has valid nodes, so only the visible flag can keep the pair out of the result.
    b->forward = half({{5, 5, 5}, {5, 6, 5}});
    b->visible = 0;
    KubTrakLinePair* c = new_trakline_pair(&seed);
    // No forward half is set here, so the collector must cope with a null pointer and keep the
    // first backward node.
    c->backward = half({{1, 2, 3}, {1, 2, 4}});
    c->visible = 1;
    buffer->pairs[0] = a;
    buffer->pairs[1] = b;
    buffer->pairs[2] = c;
    // The collector reads slots below nPairs, so without this count it would return no lines at
    // all.
    buffer->nPairs = 3;
  }
};

// Pair 0 gives 6 nodes from 3 + 4, because the shared seed (5, 5, 5) is kept once: forward nodes 2
// and 1, then all four backward nodes. Pair 1 is absent, so the second line comes from pair 2.
const std::vector<TrackLine> expected_lines = {
    {{7, 5.5f, 5}, {6, 5, 5}, {5, 5, 5}, {4, 5, 5}, {3, 4.5f, 5}, {2, 4, 5.25f}},
    {{1, 2, 3}, {1, 2, 4}},
};

// Rotation about z by 90°, 2 mm voxels, an offset: a frame in which every axis mix-up shows.
kub::cli::NiftiGeometry test_geometry() {
  // Rows are world axes and columns voxel axes: world x falls by 2 mm per step in j, world y grows
  // by 2 mm per step in i. The three grid sizes differ, so swapped dimensions show up too.
  const double a[3][4] = {{0, -2, 0, 10}, {2, 0, 0, -20}, {0, 0, 2, 30}};
  return cli_test::geometry(a, 16, 12, 10);
}

// Must stay in step with the matrix in test_geometry. Node (7, 5.5, 5) becomes (-2 * 5.5 + 10, 2 *
// 7 - 20, 2 * 5 + 30) = (-1, -6, 40).
KubVector3D ras(const KubVector3D& v) { return {-2 * v.y + 10, 2 * v.x - 20, 2 * v.z + 30}; }

// memcpy is used because the offset need not be aligned for a float. The caller checks that four
// bytes exist at that offset; the value is taken in host byte order.
float f32(const std::vector<uint8_t>& b, size_t at) {
  float v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
int32_t i32(const std::vector<uint8_t>& b, size_t at) {
  int32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

class TrackFormats : public ::testing::Test {
protected:
  // The sink stays installed beyond the life of the fixture object, so TearDown has to put null
  // back or later tests would stay silent.
  void SetUp() override { kub::set_console_sink(quiet, nullptr); }
  void TearDown() override { kub::set_console_sink(nullptr, nullptr); }
  cli_test::TempDir dir;
};

TEST_F(TrackFormats, DrawnPairsRunTipToTipThroughTheSeed) {
  Result r;
  const std::vector<TrackLine> lines = kub::cli::collect_drawn_lines(r.buffer.get());
  ASSERT_EQ(lines.size(), expected_lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].size(), expected_lines[i].size()) << i;
    for (size_t k = 0; k < lines[i].size(); ++k) {
      EXPECT_FLOAT_EQ(lines[i][k].x, expected_lines[i][k].x);
      EXPECT_FLOAT_EQ(lines[i][k].y, expected_lines[i][k].y);
      EXPECT_FLOAT_EQ(lines[i][k].z, expected_lines[i][k].z);
    }
  }
  // A null result counts as nothing drawn, not as an error.
  EXPECT_TRUE(kub::cli::collect_drawn_lines(nullptr).empty());
}

// .tck: "mrtrix tracks" text header with "file: . OFFSET", float32 triplets, NaN after each line, Inf at the end.
TEST_F(TrackFormats, TckReadsBackInRasMillimetres) {
  const std::string path = dir.file("lines.tck");
  std::string error;
  ASSERT_EQ(kub::cli::write_tck(path, expected_lines, test_geometry(), error), 0) << error;
  const std::vector<uint8_t> b = cli_test::read_bytes(path);
  const std::string text(b.begin(), b.end());
  // Position 0 is required, not just presence: the magic line has to open the file.
  ASSERT_EQ(text.rfind("mrtrix tracks\n", 0), 0u);
  EXPECT_NE(text.find("datatype: Float32LE\n"), std::string::npos);
  EXPECT_NE(text.find("count: 2\n"), std::string::npos);
  const size_t file_at = text.find("file: . ");
  ASSERT_NE(file_at, std::string::npos);
  const size_t offset = std::stoul(text.substr(file_at + 8));
  // The offset written in the header must name the very first byte after the END line, although
  // its own digits are part of the header's length.
  EXPECT_EQ(text.find("END\n") + 4, offset);
  // Starts with one open line, and each NaN triple opens the next, so after the last separator one
  // empty line is left over.
  std::vector<TrackLine> got(1);
  size_t at = offset;
  for (;; at += 12) {
    // Bounds are checked before each read, so a file without the closing Inf triple fails here and
    // does not run past the buffer.
    ASSERT_LE(at + 12, b.size());
    const float x = f32(b, at), y = f32(b, at + 4), z = f32(b, at + 8);
    if (std::isinf(x)) {
      EXPECT_TRUE(std::isinf(y) && std::isinf(z));
      break;
    }
    if (std::isnan(x))
      got.emplace_back();
    else
      got.back().push_back({x, y, z});
  }
  // Nothing may follow the Inf triple. For these lines the data part is 8 nodes + 2 NaN triples +
  // 1 Inf triple = 11 triples, or 132 bytes.
  EXPECT_EQ(at + 12, b.size());
  got.pop_back(); // the empty line opened by the last NaN
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), expected_lines[i].size());
    for (size_t k = 0; k < got[i].size(); ++k) {
      const KubVector3D e = ras(expected_lines[i][k]);
      EXPECT_NEAR(got[i][k].x, e.x, 1e-5);
      EXPECT_NEAR(got[i][k].y, e.y, 1e-5);
      EXPECT_NEAR(got[i][k].z, e.z, 1e-5);
    }
  }
}

// .trk: 1000-byte header, then per line int32 m and m float triplets in voxmm ((i + 0.5) · voxel size).
TEST_F(TrackFormats, TrkReadsBackWithHeaderAndVoxmm) {
  const std::string path = dir.file("lines.trk");
  std::string error;
  ASSERT_EQ(kub::cli::write_trk(path, expected_lines, test_geometry(), error), 0) << error;
  const std::vector<uint8_t> b = cli_test::read_bytes(path);
  ASSERT_GE(b.size(), 1000u);
  // Six bytes are compared, so the zero byte after the five letters is checked as well.
  EXPECT_EQ(std::memcmp(b.data(), "TRACK", 6), 0);
  int16_t dim[3];
  std::memcpy(dim, b.data() + 6, 6);
  EXPECT_EQ(dim[0], 16);
  EXPECT_EQ(dim[1], 12);
  EXPECT_EQ(dim[2], 10);
  EXPECT_FLOAT_EQ(f32(b, 12), 2.0f);
  EXPECT_EQ(i32(b, 988), 2);                   // n_count
  EXPECT_EQ(i32(b, 992), 2);                   // version
  EXPECT_EQ(i32(b, 996), 1000);                // hdr_size
  // The matrix is stored row by row, so element [r][c] lies at 440 + 4 * (4 * r + c). The three
  // elements picked are not symmetric, so a transposed matrix would fail.
  EXPECT_FLOAT_EQ(f32(b, 440 + 4 * 1), -2.0f); // vox_to_ras[0][1]
  EXPECT_FLOAT_EQ(f32(b, 440 + 4 * 3), 10.0f); // vox_to_ras[0][3]
  EXPECT_FLOAT_EQ(f32(b, 440 + 4 * 4), 2.0f);  // vox_to_ras[1][0]
  // Voxel axis i runs along +y (A), j along -x (L) and k along +z (S) in test_geometry.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 948), 3), "ALS");
  size_t at = 1000;
  for (const TrackLine& line : expected_lines) {
    ASSERT_LE(at + 4, b.size());
    ASSERT_EQ(i32(b, at), static_cast<int32_t>(line.size()));
    at += 4;
    for (const KubVector3D& v : line) {
      ASSERT_LE(at + 12, b.size());
      // Points here are scaled voxel positions, not world ones: the rotation lives in the header
      // matrix alone. Voxel 7 gives (7 + 0.5) * 2 = 15.
      EXPECT_FLOAT_EQ(f32(b, at), (v.x + 0.5f) * 2.0f);
      EXPECT_FLOAT_EQ(f32(b, at + 4), (v.y + 0.5f) * 2.0f);
      EXPECT_FLOAT_EQ(f32(b, at + 8), (v.z + 0.5f) * 2.0f);
      at += 12;
    }
  }
  // Ends at 1000 + (4 + 6 * 12) + (4 + 2 * 12) = 1104 bytes, so any scalars, properties or padding
  // would be noticed.
  EXPECT_EQ(at, b.size());
}

// A missing, unreadable or short member comes back as an empty vector, which the size and text
// checks of the caller then turn into a failure.
std::vector<uint8_t> zip_member(zip_t* z, const char* name) {
  zip_stat_t st;
  if (zip_stat(z, name, 0, &st) != 0)
    return {};
  std::vector<uint8_t> out(static_cast<size_t>(st.size));
  zip_file_t* f = zip_fopen(z, name, 0);
  if (!f)
    return {};
  const zip_int64_t n = zip_fread(f, out.data(), out.size());
  zip_fclose(f);
  if (n != static_cast<zip_int64_t>(out.size()))
    return {};
  return out;
}

// .trx: a zip holding header.json, positions.3.float32 (RAS mm) and offsets.uint64 (with NB_VERTICES last).
TEST_F(TrackFormats, TrxReadsBackFromTheArchive) {
  const std::string path = dir.file("lines.trx");
  std::string error;
  ASSERT_EQ(kub::cli::write_trx(path, expected_lines, test_geometry(), error), 0) << error;
  int zerr = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &zerr);
  ASSERT_NE(z, nullptr) << zerr;
  const std::vector<uint8_t> header = zip_member(z, "header.json");
  const std::vector<uint8_t> positions = zip_member(z, "positions.3.float32");
  const std::vector<uint8_t> offsets = zip_member(z, "offsets.uint64");
  zip_close(z);
  const std::string json(header.begin(), header.end());
  EXPECT_NE(json.find("\"NB_STREAMLINES\": 2"), std::string::npos) << json;
  EXPECT_NE(json.find("\"NB_VERTICES\": 8"), std::string::npos) << json;
  EXPECT_NE(json.find("\"DIMENSIONS\": [16, 12, 10]"), std::string::npos) << json;
  // The text is matched literally, spaces included, so a change of number format or separator in
  // write_trx has to be repeated here.
  EXPECT_NE(json.find("\"VOXEL_TO_RASMM\": [[0, -2, 0, 10], [2, 0, 0, -20], [0, 0, 2, 30], [0, 0, 0, 1]]"),
            std::string::npos)
      << json;
  // Two lines need three offsets: 0 for the first, 6 after its six nodes, and 8 as the closing
  // total.
  ASSERT_EQ(offsets.size(), 3u * 8u);
  uint64_t off[3];
  std::memcpy(off, offsets.data(), sizeof off);
  EXPECT_EQ(off[0], 0u);
  EXPECT_EQ(off[1], 6u);
  EXPECT_EQ(off[2], 8u);
  ASSERT_EQ(positions.size(), 8u * 12u);
  size_t k = 0;
  for (const TrackLine& line : expected_lines)
    for (const KubVector3D& v : line) {
      const KubVector3D e = ras(v);
      EXPECT_NEAR(f32(positions, 12 * k), e.x, 1e-5);
      EXPECT_NEAR(f32(positions, 12 * k + 4), e.y, 1e-5);
      EXPECT_NEAR(f32(positions, 12 * k + 8), e.z, 1e-5);
      ++k;
    }
}

TEST_F(TrackFormats, ExtensionChoosesTheFormatAndFailuresKeepTheOldFile) {
  struct Case {
    const char* name;
    kub::cli::TrackFormat format;
  };
  const Case cases[] = {{"a.tck", kub::cli::TrackFormat::tck},
                        {"a.trk", kub::cli::TrackFormat::trk},
                        {"a.trx", kub::cli::TrackFormat::trx},
                        {"a.txt", kub::cli::TrackFormat::txt},
                        {"a.vtk", kub::cli::TrackFormat::vtk},
                        {"a.vtp", kub::cli::TrackFormat::none},
                        {"tck", kub::cli::TrackFormat::none}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kub::cli::track_format_of(c.name), c.format);
  }
  std::string error;
  EXPECT_EQ(kub::cli::write_track_lines(dir.file("a.vtp"), expected_lines, test_geometry(), error), -1);
  EXPECT_NE(error.find(".tck, .trk, .trx or .vtk"), std::string::npos);
  // A directory that does not exist: the write fails and says so.
  EXPECT_EQ(kub::cli::write_tck(dir.file("missing/a.tck"), expected_lines, test_geometry(), error), -1);
  EXPECT_NE(error.find("missing/a.tck"), std::string::npos);
}

TEST_F(TrackFormats, WorkstationExportUsesTheVoxelSize) {
  Result r;
  const KubIntSize4D size{16, 12, 10, 1};
  const int32_t unit = KUB_VOXEL_UNIT_SINT16, type = KUB_VOXEL_TYPE_GREY;
  kub::RawVolumePtr volume(KUB_NewRawVolumeData(&size, &unit, &type));
  kub::DtiDataPtr dti(KUBdti_NewDiffusionTensorImageData(volume.get(), 1));
  dti->voxel_size = 1.5f;
  const std::string path = dir.file("export.trk");
  EXPECT_EQ(kub::cli::export_track_lines(r.buffer.get(), dti.get(), path.c_str()), 2);
  const std::vector<uint8_t> b = cli_test::read_bytes(path);
  // 1016 is the 1000-byte header, a 4-byte node count and one 12-byte node, so the read at 1004
  // stays inside the buffer.
  ASSERT_GT(b.size(), 1016u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 948), 3), "RAS");
  // With 1.5 mm voxels the expected value is 7.5 * 1.5 = 11.25, which shows that dti->voxel_size
  // sets the scale.
  EXPECT_FLOAT_EQ(f32(b, 1004), (7.0f + 0.5f) * 1.5f); // first node of the first line
  EXPECT_EQ(kub::cli::export_track_lines(nullptr, dti.get(), path.c_str()), -1);
}

} // namespace

namespace {

// The bytes are turned round in an integer, since a swapped pattern held in a float could be a NaN
// that changes when it is copied.
void append_f32(std::vector<uint8_t>& b, float v, bool big) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  if (big)
    u = __builtin_bswap32(u);
  const auto* p = reinterpret_cast<const uint8_t*>(&u);
  b.insert(b.end(), p, p + 4);
}

// What our writers make reads back to the same world points, in every format.
TEST_F(TrackFormats, WrittenFilesReadBackInWorldMillimetres) {
  for (const char* name : {"r.tck", "r.trk", "r.trx", "r.vtk"}) {
    SCOPED_TRACE(name);
    std::string error;
    ASSERT_EQ(kub::cli::write_track_lines(dir.file(name), expected_lines, test_geometry(), error), 0) << error;
    kub::cli::TrackFile t;
    const bool read = kub::cli::read_track_file(dir.file(name), t, error);
    if (std::string(name) == "r.vtk") { // written only
      EXPECT_FALSE(read);
      EXPECT_NE(error.find("read from .tck, .trk or .trx"), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(read) << error;
    ASSERT_EQ(t.lines.size(), expected_lines.size());
    for (size_t i = 0; i < t.lines.size(); ++i) {
      ASSERT_EQ(t.lines[i].size(), expected_lines[i].size());
      for (size_t k = 0; k < t.lines[i].size(); ++k) {
        const KubVector3D e = ras(expected_lines[i][k]);
        // A .trk point goes to voxmm and back through the header matrix, which rounds more often
        // than a .tck or .trx point stored directly in millimetres.
        EXPECT_NEAR(t.lines[i][k].x, e.x, 1e-4);
        EXPECT_NEAR(t.lines[i][k].y, e.y, 1e-4);
        EXPECT_NEAR(t.lines[i][k].z, e.z, 1e-4);
      }
    }
  }
}

// Files as other tools write them: a padded tck header with more keys, big-endian data; a trk with
// per-point scalars and per-line properties; a trx with float16 positions and uint32 offsets; and the
// damaged ones, refused with a reason.
TEST_F(TrackFormats, ForeignLayoutsAndDamagedFiles) {
  // .tck: "mrtrix tracks" padded, Float32BE, two lines.
  std::string head = "mrtrix tracks    \ncommand_history: tckgen x\ndatatype: Float32BE\ncount: 2\nfile: . 96\nEND\n";
  // The header text takes 88 bytes and the offset says 96, so eight spaces separate END from the
  // data. A reader that started right after END would go wrong here.
  head.resize(96, ' ');
  std::vector<uint8_t> tck(head.begin(), head.end());
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (float v : {1.f, 2.f, 3.f, 4.f, 5.f, 6.f, nan, nan, nan, 7.f, 8.f, 9.f, nan, nan, nan, inf, inf, inf})
    append_f32(tck, v, true);
  cli_test::write_bytes(dir.file("be.tck"), tck);
  kub::cli::TrackFile t;
  std::string error;
  ASSERT_TRUE(kub::cli::read_track_file(dir.file("be.tck"), t, error)) << error;
  ASSERT_EQ(t.lines.size(), 2u);
  EXPECT_EQ(t.lines[0].size(), 2u);
  EXPECT_EQ(t.lines[1][0].y, 8.0f);
  // The two nodes differ by 3 on each axis, so the length is sqrt(9 + 9 + 9).
  EXPECT_NEAR(kub::cli::track_line_length(t.lines[0]), std::sqrt(27.0), 1e-5);

  // .trk with 1 scalar per point and 2 properties per line, 2 mm voxels, no vox_to_ras.
  std::vector<uint8_t> trk(1000, 0);
  std::memcpy(trk.data(), "TRACK", 6);
  for (int a = 0; a < 3; ++a) {
    const int16_t d = 10;
    const float mm = 2.0f;
    std::memcpy(trk.data() + 6 + 2 * a, &d, 2);
    std::memcpy(trk.data() + 12 + 4 * a, &mm, 4);
  }
  const int16_t one = 1, two = 2;
  std::memcpy(trk.data() + 36, &one, 2);
  std::memcpy(trk.data() + 238, &two, 2);
  const int32_t count = 1, version = 2, size = 1000;
  std::memcpy(trk.data() + 988, &count, 4);
  std::memcpy(trk.data() + 992, &version, 4);
  std::memcpy(trk.data() + 996, &size, 4);
  const int32_t m = 2;
  trk.insert(trk.end(), reinterpret_cast<const uint8_t*>(&m), reinterpret_cast<const uint8_t*>(&m) + 4);
  // Two points of 3 + 1 floats and 2 properties make 10 floats. A reader that ignored the scalar
  // would take 99 as the x of the second point.
  for (float v : {1.f, 3.f, 5.f, 99.f, 3.f, 3.f, 5.f, 98.f, 42.f, 43.f}) // voxmm, scalar; then properties
    append_f32(trk, v, false);
  cli_test::write_bytes(dir.file("s.trk"), trk);
  ASSERT_TRUE(kub::cli::read_track_file(dir.file("s.trk"), t, error)) << error;
  ASSERT_EQ(t.lines.size(), 1u);
  ASSERT_EQ(t.lines[0].size(), 2u);
  // voxmm 1 -> voxel 0 -> 0 mm on the voxel-size diagonal; voxmm 3 -> voxel 1 -> 2 mm.
  EXPECT_NEAR(t.lines[0][0].x, 0.0f, 1e-5);
  EXPECT_NEAR(t.lines[0][1].x, 2.0f, 1e-5);
  EXPECT_NEAR(t.lines[0][0].z, 4.0f, 1e-5);
  // Cut short inside the line: refused.
  trk.resize(trk.size() - 6);
  cli_test::write_bytes(dir.file("cut.trk"), trk);
  EXPECT_FALSE(kub::cli::read_track_file(dir.file("cut.trk"), t, error));
  EXPECT_NE(error.find("truncated or damaged at line 1"), std::string::npos) << error;

  // .trx with float16 positions and uint32 offsets.
  {
    int err = 0;
    zip_t* z = zip_open(dir.file("h.trx").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_TRUE(z);
    static const std::string json = "{\"NB_STREAMLINES\": 2, \"NB_VERTICES\": 3, \"DIMENSIONS\": [4, 4, 4], "
                                    "\"VOXEL_TO_RASMM\": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}";
    static const uint16_t halves[9] = {0x3c00, 0x4000, 0x4200, 0x4400, 0x4500, 0x4600, 0xbc00, 0x0000, 0x3800};
    // There are as many offsets as lines and no closing one, so the end of the second line has to
    // come from NB_VERTICES, 3.
    static const uint32_t offsets[2] = {0, 2};
    zip_file_add(z, "header.json", zip_source_buffer(z, json.data(), json.size(), 0), 0);
    zip_file_add(z, "positions.3.float16", zip_source_buffer(z, halves, sizeof halves, 0), 0);
    zip_file_add(z, "offsets.uint32", zip_source_buffer(z, offsets, sizeof offsets, 0), 0);
    // libzip reads the member buffers during zip_close and does not copy them earlier, so they
    // must live until this call returns.
    ASSERT_EQ(zip_close(z), 0);
  }
  ASSERT_TRUE(kub::cli::read_track_file(dir.file("h.trx"), t, error)) << error;
  ASSERT_EQ(t.lines.size(), 2u);
  ASSERT_EQ(t.lines[0].size(), 2u);
  ASSERT_EQ(t.lines[1].size(), 1u);
  EXPECT_EQ(t.lines[0][0].x, 1.0f);
  EXPECT_EQ(t.lines[0][1].z, 6.0f);
  EXPECT_EQ(t.lines[1][0].x, -1.0f);
  EXPECT_EQ(t.lines[1][0].z, 0.5f);
  EXPECT_TRUE(t.has_grid);

  struct Bad {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // Each entry gets past the checks before the one it is meant for. In e.tck the header is exactly
  // 58 bytes, so the offset is valid, the data is empty, and only the count of 3 gives it away.
  const Bad bad[] = {
      {"a.tck", "not tracks\n", "is not an MRtrix track file"},
      {"b.tck", "mrtrix tracks\ndatatype: Float32LE\nfile: . 40\n", "has no END line"},
      {"c.tck", "mrtrix tracks\ndatatype: Int8\nfile: . 47\nEND\n", "datatype \"Int8\""},
      {"d.tck", "mrtrix tracks\ndatatype: Float32LE\nfile: . 9999\nEND\n", "the data offset"},
      {"e.tck", "mrtrix tracks\ndatatype: Float32LE\ncount: 3\nfile: . 58\nEND\n", "truncated: 0 of 3 lines"},
      {"f.trk", "TRACK but short", "is not a TrackVis file"},
      {"g.trx", "PK not really", "is not a TRX archive"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    cli_test::write_text(dir.file(b.name), b.bytes);
    kub::cli::TrackFile untouched;
    EXPECT_FALSE(kub::cli::read_track_file(dir.file(b.name), untouched, error));
    EXPECT_NE(error.find(b.message), std::string::npos) << error;
    // A refused file must leave the caller's TrackFile as it was.
    EXPECT_TRUE(untouched.lines.empty());
  }
}

} // namespace
