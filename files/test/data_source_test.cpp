// DTI file, raw volume file and the data source replacement that every import goes through.

#include "base/atomic_file.h"
#include "files/data_source.h"
#include "formats/dicom.h"
#include "formats/dti_file.h"
#include "formats/raw_volume_file.h"
#include "testing/files_test_util.h"

#include "base/byte_order.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using kub_test::AppTest;
using kub_test::dti_bytes;
using kub_test::items_of;
using kub_test::volume_bytes;

// A DTI record of its own (volume owned with it) with a custom setting.
struct OwnedDti {
  // The setting has 9 channels, the first 2 with b = 0 and no direction, which leaves 7
  // directions. They all have unit length, for example 0.36 + 0.64 = 1 for (0.6, 0.8, 0). The
  // tests pass c = 10, so the volume has one channel more than the setting uses.
  OwnedDti(int32_t x, int32_t y, int32_t z, int32_t c, int32_t seed) {
    volume.reset(kub_test::make_dwi_volume(x, y, z, c, seed));
    dti.reset(KUBdti_NewDiffusionTensorImageData(volume.get(), c));
    float b[9] = {0, 0, 700, 700, 700, 900, 900, 900, 900};
    KubVector3D g[9] = {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.6f, 0.8f, 0}, {0, 0.6f, 0.8f},
                        {0.8f, 0, 0.6f}, {-0.6f, 0.8f, 0}};
    KUBdti_SetPropertiesOfDiffusionTensorImageData(dti.get(), 9, 2, b, g);
    dti->voxel_size = 2.0f;
  }
  // Members are destroyed in reverse order, so the DTI record goes first, while the volume it
  // points to still exists. Keep this order.
  kub::RawVolumePtr volume;
  kub::DtiDataPtr dti;
};

struct ReadDti {
  kub::RawVolumePtr volume;
  kub::DtiDataPtr dti;
};

// The volume that comes with the record gets an owner of its own, as in OwnedDti. After a refused
// file both pointers are empty, so callers only need to test dti.
ReadDti read_dti(const std::string& path, char* desc, size_t cap) {
  ReadDti r;
  r.dti.reset(read_dti_file(path.c_str(), desc, cap));
  if (r.dti)
    r.volume.reset(r.dti->volume);
  return r;
}

using DtiFile = AppTest;

TEST_F(DtiFile, WriteThenReadReproducesEveryField) {
  OwnedDti src(3, 3, 2, 10, 7);
  const std::string path = dir.file("data.dti");
  ASSERT_EQ(write_dti_file(src.dti.get(), path.c_str()), 0);
  const auto bytes = kub_test::read_bytes(path);
  const auto body = dti_bytes(src.dti.get());
  // Equal sizes prove that nothing follows the body; the next two checks then cover the 47 header
  // bytes and everything behind them.
  ASSERT_EQ(bytes.size(), 47 + body.size());
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 47), "# DTI data including ZENTRAVIEW raw volume data");
  EXPECT_TRUE(std::equal(body.begin(), body.end(), bytes.begin() + 47));

  char desc[256] = "unchanged";
  ReadDti back = read_dti(path, desc, sizeof desc);
  ASSERT_TRUE(back.dti);
  // Both records are turned into bytes by the same helper, so one comparison covers them all, and
  // a difference in any of them fails here.
  EXPECT_EQ(dti_bytes(back.dti.get()), body); // volume, counts, b values, directions, voxel size, ready
  EXPECT_EQ(std::string(desc), "Data Source: DTI file\nFile name: " + path + "\n");
  EXPECT_TRUE(console.contains("Notice: just creating DTI data with NULL volume\n"));
  // The listing also shows that the save left no temporary file next to the result.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"data.dti"});
}

TEST_F(DtiFile, RefusesWhatIsNotAWholeDtiFile) {
  OwnedDti src(3, 3, 2, 10, 7);
  const std::string good = dir.file("good.dti");
  ASSERT_EQ(write_dti_file(src.dti.get(), good.c_str()), 0);
  const auto bytes = kub_test::read_bytes(good);
  // Both helpers return a changed copy, so each case starts from the same good file.
  auto cut = [&](size_t n) { return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(n)); };
  auto flipped = [&](size_t at, uint8_t v) {
    auto b = bytes;
    b[at] = v;
    return b;
  };
  // Serialized volume: x y z c at 47, 51, 55, 59.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool header_box;
  };
  // The box is expected only when the 47 header bytes themselves are wrong; damage further on is
  // refused without it. Byte 50 is the highest byte of the little-endian x at 47, so 0x80 there
  // sets the sign bit and turns 3 into a negative number. Cutting at 55 keeps x and y and loses z
  // and c.
  const Case cases[] = {
      {"empty", {}, true},
      {"shorter than the header", cut(20), true},
      {"header byte changed", flipped(5, 'X'), true},
      {"header only", cut(47), false},
      {"inside the volume header", cut(55), false},
      {"inside the voxels", cut(47 + 40), false},
      {"inside the MPG setting", cut(bytes.size() - 30), false},
      {"last byte missing", cut(bytes.size() - 1), false},
      {"channel count 300", flipped(59, 44), false}, // 300 = 0x12C: low byte 0x2C with 0x01 kept below
      {"negative x", flipped(50, 0x80), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = c.bytes;
    // flipped changes a single byte, but 300 needs two: 44 at offset 59 plus 1 * 256 at offset 60.
    // Without this second byte the file would claim 44 channels.
    if (std::string(c.name) == "channel count 300")
      b[60] = 0x01;
    const std::string path = dir.file("bad.dti");
    kub_test::write_bytes(path, b);
    // Boxes from the case before would otherwise satisfy or spoil the check at the end of this
    // one.
    user.boxes.clear();
    // The text is a marker: the reader may fill the description only once the file has been
    // accepted.
    char desc[64] = "unchanged";
    ReadDti r = read_dti(path, desc, sizeof desc);
    EXPECT_FALSE(r.dti);
    EXPECT_STREQ(desc, "unchanged");
    EXPECT_EQ(user.saw_box("Warning", "This is NOT a DTI file."), c.header_box);
  }
  char desc[8] = "";
  EXPECT_FALSE(read_dti(dir.file("missing.dti"), desc, sizeof desc).dti);
}

TEST_F(DtiFile, AFailedSaveKeepsThePreviousFile) {
  OwnedDti src(3, 3, 2, 10, 7);
  const std::string path = dir.file("keep.dti");
  kub_test::write_text(path, "previous");
  kub::set_atomic_file_write_failure(2);
  EXPECT_EQ(write_dti_file(src.dti.get(), path.c_str()), -1);
  // The injected failure is switched off again before the checks, so that it cannot reach later
  // writes.
  kub::set_atomic_file_write_failure(0);
  // The 8 bytes are the length of "previous", so the old content was neither emptied nor partly
  // overwritten.
  EXPECT_EQ(kub_test::read_bytes(path).size(), 8u);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"keep.dti"});
}

// ---- import_data_source ----

class ImportDataSource : public AppTest {
protected:
  void SetUp() override {
    AppTest::SetUp();
    create_default_objects();
    // One ROI beyond the defaults makes the starting list differ from the one expected after an
    // import. If the import left the old objects in place, the count of 3 in
    // expect_default_objects would fail.
    add_new_roi_object(KUB_ROI_FREEHAND);
    console.clear();
  }
  // What must not change when an import is refused.
  struct Snapshot {
    // Address and content are both kept. The address shows a record exchanged for an equal one,
    // and the bytes show a change made inside the same record.
    KubRawVolumeData* volume;
    std::vector<uint8_t> volume_bytes;
    KubDtiData* dti;
    std::vector<uint8_t> dti_bytes;
    std::vector<int16_t> roi_ids, study_ids;
    int16_t current_roi, current_study;
    std::string memo;
  };
  Snapshot snapshot() const {
    Snapshot s{app->volume, volume_bytes(app->volume), app->dti_data, dti_bytes(app->dti_data), {}, {}, app->current_roi_id,
               app->current_study_id, app->memo_text};
    for (auto* r : items_of<ROI_OBJECT>(app->roi_list))
      s.roi_ids.push_back(r->id);
    for (auto* st : items_of<STUDY_OBJECT>(app->study_list))
      s.study_ids.push_back(st->id);
    return s;
  }
  // Takes a second snapshot and compares field by field, so a failure names the part that changed.
  // A new field in Snapshot needs a line here too.
  void expect_unchanged(const Snapshot& s) const {
    const Snapshot now = snapshot();
    EXPECT_EQ(now.volume, s.volume);
    EXPECT_EQ(now.volume_bytes, s.volume_bytes);
    EXPECT_EQ(now.dti, s.dti);
    EXPECT_EQ(now.dti_bytes, s.dti_bytes);
    EXPECT_EQ(now.roi_ids, s.roi_ids);
    EXPECT_EQ(now.study_ids, s.study_ids);
    EXPECT_EQ(now.current_roi, s.current_roi);
    EXPECT_EQ(now.current_study, s.current_study);
    EXPECT_EQ(now.memo, s.memo);
  }
  // After a successful import: the default objects only, on the study performer page.
  void expect_default_objects() const {
    const auto rois = items_of<ROI_OBJECT>(app->roi_list);
    const auto studies = items_of<STUDY_OBJECT>(app->study_list);
    // The sizes are asserted before the loop because it indexes both lists up to 2; a shorter list
    // ends this helper instead of reading past its end.
    ASSERT_EQ(rois.size(), 3u);
    ASSERT_EQ(studies.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(rois[i]->id, i);
      EXPECT_EQ(rois[i]->type, i);
      EXPECT_EQ(studies[i]->id, i);
      EXPECT_EQ(studies[i]->type, i);
    }
    EXPECT_EQ(app->page_mode, KUB_PAGE_STUDY_PERFORMER);
    EXPECT_TRUE(console.contains("ROI cleaned in ZENTRAVIEW.\n"));
    EXPECT_TRUE(console.contains("Clean-up old objects OK\n"));
    EXPECT_TRUE(console.contains("Transfering to ZENTRAVIEW... done\n"));
    EXPECT_TRUE(console.contains(kub::Level::warning, "Warning: Voxel size is not specified in ZENTRAVIEW.\n")); // no renderer here
  }
};

TEST_F(ImportDataSource, DtiFileReplacesDataAndObjectsInTheSameVolumeRecord) {
  OwnedDti src(3, 3, 2, 10, 7);
  const std::string path = dir.file("in.dti");
  ASSERT_EQ(write_dti_file(src.dti.get(), path.c_str()), 0);
  // Other holders keep this pointer across an import, so the new voxels have to appear behind the
  // same address. That is why the address is compared as well as the bytes.
  KubRawVolumeData* const record = app->volume;
  user.files = {path};
  // With no loader the path is read as a DTI file. The fixture's data is ready, which is why
  // exactly one question is expected.
  ASSERT_EQ(import_data_source(get_remembered_path(KubPathSlot::dti), kub_path_capacity, nullptr), 1);
  ASSERT_EQ(user.questions.size(), 1u);
  EXPECT_EQ(user.questions[0].title, "Important Notice");
  EXPECT_EQ(user.questions[0].text, "Discard current session data?");
  EXPECT_EQ(app->volume, record);
  EXPECT_EQ(app->dti_data->volume, record);
  EXPECT_EQ(volume_bytes(app->volume), volume_bytes(src.volume.get()));
  EXPECT_EQ(dti_bytes(app->dti_data), dti_bytes(src.dti.get())); // setting and voxel size 2.0 kept
  EXPECT_STREQ(app->memo_text, ("Data Source: DTI file\nFile name: " + path + "\n").c_str());
  EXPECT_STREQ(get_remembered_path(KubPathSlot::dti), path.c_str());
  EXPECT_TRUE(user.value_labels.empty()); // the file has its voxel size
  EXPECT_TRUE(console.contains("  MPG setting seems to be ready for analysis\n"));
  expect_default_objects();
  EXPECT_EQ(user.status.back(), " initialized.");
}

TEST_F(ImportDataSource, ZentraviewFileAsksForTheVoxelSizeUntilPositive) {
  // Taken before the export. The volume is then overwritten by a 2 x 2 x 2 one, so a match at the
  // end can only come from the file.
  const auto before = volume_bytes(app->volume);
  user.files = {dir.file("vol.raw")};
  export_zentraview_file_command();
  ASSERT_EQ(user.initial_names.back(), "exported.raw");
  // Replace the volume by another one, then import the export back.
  KUB_SwapRawVolumeData(app->volume, kub::RawVolumePtr{kub_test::make_dwi_volume(2, 2, 2, 8, 3)}.get());
  user.files = {dir.file("vol.raw")};
  // The first two answers are not positive and make the dialog come back; the third ends it. Hence
  // three labels, each time with the prefill 1.0 and not the refused answer.
  user.values = {"0", "-2", "2.5"};
  user.answer = KUB_QUESTION_OK;
  import_zentraview_file_command();
  EXPECT_EQ(volume_bytes(app->volume), before);
  EXPECT_EQ(user.value_labels, std::vector<std::string>(3, "voxel size(mm)"));
  EXPECT_EQ(user.value_prefills, std::vector<std::string>(3, "1.0"));
  ASSERT_TRUE(app->dti_data);
  // 2.5 has an exact binary form, so comparing the float for equality is sound.
  EXPECT_EQ(app->dti_data->voxel_size, 2.5f);
  EXPECT_EQ(app->dti_data->volume, app->volume);
  EXPECT_EQ(app->dti_data->ready, 1); // single-So default for 8 channels
  EXPECT_TRUE(console.contains("Volume data OK. Replacing.\n"));
  EXPECT_TRUE(console.contains("Voxel size is specified as 2.500000 mm.\n"));
  EXPECT_STREQ(app->memo_text, ("Data Source: ZENTRAVIEW file: \nFile name: " + dir.file("vol.raw") + "\n").c_str());
  expect_default_objects();
}

TEST_F(ImportDataSource, ACancelledVoxelSizeDialogKeepsItsPrefilledValue) {
  user.files = {dir.file("vol.raw")};
  export_zentraview_file_command();
  user.files = {dir.file("vol.raw")};
  import_zentraview_file_command();
  // No value was queued, which stands for a cancelled dialog. It must not be asked again, unlike a
  // zero or negative entry, and the prefilled 1.0 is taken.
  ASSERT_EQ(user.value_labels.size(), 1u);
  EXPECT_EQ(app->dti_data->voxel_size, 1.0f);
}

TEST_F(ImportDataSource, RawFileRoundTripsEveryUnit) {
  // 3 * 2 * 2 = 12 voxels in each of 8 channels, one channel for each unit code from 0 to 7, so
  // every voxel width passes through the same file.
  KubIntSize4D size{3, 2, 2, 8};
  const int32_t units[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  const int32_t types[8] = {0, 0, 0, 0, 2, 0, 0, 0};
  kub::RawVolumePtr v{KUB_NewRawVolumeData(&size, units, types)};
  ASSERT_TRUE(v);
  for (int ch = 0; ch < 8; ++ch) {
    auto* p = static_cast<uint8_t*>(v->data[ch]);
    const size_t n = 12 * static_cast<size_t>(KUB_GetBytesOfVoxelUnit(units[ch]));
    // The value depends on channel and position: channel 0 starts 1, 14, 27 and channel 1 starts
    // 32, 45. Swapped channels, shifted data or reversed bytes therefore show up in the
    // comparison.
    for (size_t i = 0; i < n; ++i)
      p[i] = static_cast<uint8_t>(ch * 31 + i * 13 + 1);
  }
  const std::string path = dir.file("all_units.raw");
  ASSERT_EQ(write_raw_volume_file(v.get(), path.c_str()), 0);
  // Starts at -1 so that the 0 expected below proves the loader wrote it.
  float voxel = -1;
  char desc[256] = "";
  kub::RawVolumePtr back{read_zentraview_volume(path.c_str(), &voxel, desc, sizeof desc)};
  ASSERT_TRUE(back);
  EXPECT_EQ(volume_bytes(back.get()), volume_bytes(v.get()));
  EXPECT_EQ(voxel, 0.0f);
  EXPECT_TRUE(user.boxes.empty());
}

TEST_F(ImportDataSource, DicomDirectoryBringsItsOwnVoxelSize) {
  // The smallest DICOM set the reader accepts: raw data sets, implicit VR, 2 x 2 pixels, one slice.
  auto element = [](std::vector<uint8_t>& b, uint16_t g, uint16_t e, const std::string& v) {
    // Implicit VR puts 8 bytes before each value: group and element with 2 bytes each, then a
    // 4-byte length, all little-endian. No type code is stored.
    uint8_t h[8];
    kub::put_le16(h, g);
    kub::put_le16(h + 2, e);
    kub::put_le32(h + 4, static_cast<uint32_t>(v.size()));
    b.insert(b.end(), h, h + 8);
    b.insert(b.end(), v.begin(), v.end());
  };
  for (int i = 1; i <= 2; ++i) {
    std::vector<uint8_t> b;
    // DICOM values have an even length, hence the space after the digit. This is the slice spacing
    // of 4 mm; the next element is a reconstruction diameter of 8 mm, which over 2 columns also
    // gives 4 mm, the voxel size expected below.
    element(b, 0x0018, 0x0088, "4 ");
    element(b, 0x0018, 0x1100, "8 ");
    element(b, 0x0020, 0x0013, std::to_string(i) + " ");
    element(b, 0x0020, 0x0032, "0\\0\\" + std::to_string(10 * i));
    // The length is passed explicitly because the second byte is 0; built from the bare literal,
    // the string would stop after one character.
    element(b, 0x0028, 0x0010, std::string("\x02\x00", 2));
    element(b, 0x0028, 0x0011, std::string("\x02\x00", 2));
    // 2 x 2 pixels of 2 bytes make 8 bytes.
    element(b, 0x7FE0, 0x0010, std::string(8, static_cast<char>(i)));
    kub_test::write_bytes(dir.file("slice" + std::to_string(i)), b);
  }
  user.files = {dir.path().string()};
  ASSERT_EQ(import_data_source(get_remembered_path(KubPathSlot::dicom), kub_path_capacity, read_dicom_directory), 1);
  EXPECT_TRUE(user.value_labels.empty());
  EXPECT_EQ(app->dti_data->voxel_size, 4.0f);
  EXPECT_EQ(app->volume->matrix_size->c, 1);
  EXPECT_EQ(app->dti_data->ready, 0); // one channel is no DTI acquisition
  EXPECT_EQ(std::string(app->memo_text).rfind("Data Source: DICOM\n", 0), 0u);
  EXPECT_EQ(user.status.back(), " MPG not ready.");
  expect_default_objects();
}

TEST_F(ImportDataSource, NothingChangesWhenTheImportDoesNotHappen) {
  const std::string dti_path = dir.file("ok.dti");
  {
    OwnedDti src(3, 3, 2, 10, 7);
    ASSERT_EQ(write_dti_file(src.dti.get(), dti_path.c_str()), 0);
  }
  const auto good = kub_test::read_bytes(dti_path);
  // Only the last 5 bytes are missing, so the header is accepted and the refusal comes late in
  // reading, when a careless import could already have replaced something.
  kub_test::write_bytes(dir.file("cut.dti"), std::vector<uint8_t>(good.begin(), good.end() - 5));
  kub_test::write_text(dir.file("text.raw"), "hello\n");
  // The header line is right and the data has the announced 8 bytes, so it is the word "zipped"
  // that the loader has to refuse.
  kub_test::write_text(dir.file("words.raw"), "# ZENTRAVIEW raw format file with header\n2 2 1 1\n3 \n0 \n8 zipped\n12345678");
  std::filesystem::create_directory(dir.path() / "empty_dicom");
  struct Case {
    const char* name;
    int32_t answer;
    std::vector<std::string> files;
    KubVolumeLoader loader;
  };
  const Case cases[] = {
      {"question declined", KUB_QUESTION_CANCEL, {dti_path}, nullptr},
      {"file dialog cancelled", KUB_QUESTION_OK, {}, nullptr},
      {"truncated DTI file", KUB_QUESTION_OK, {dir.file("cut.dti")}, nullptr},
      {"raw file as DTI file", KUB_QUESTION_OK, {dir.file("text.raw")}, nullptr},
      {"not a ZENTRAVIEW file", KUB_QUESTION_OK, {dir.file("text.raw")}, read_zentraview_volume},
      {"not uncompressed", KUB_QUESTION_OK, {dir.file("words.raw")}, read_zentraview_volume},
      {"missing raw file", KUB_QUESTION_OK, {dir.file("none.raw")}, read_zentraview_volume},
      {"empty DICOM directory", KUB_QUESTION_OK, {(dir.path() / "empty_dicom").string()}, read_dicom_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run on the same fixture, so the snapshot is taken anew each time and a failure is
    // reported for the case that caused it.
    const Snapshot before = snapshot();
    user.answer = c.answer;
    user.files.assign(c.files.begin(), c.files.end());
    // A local buffer replaces the remembered slot, so no path carries over from one case to the
    // next.
    char path[kub_path_capacity] = "";
    EXPECT_EQ(import_data_source(path, sizeof path, c.loader), 0);
    expect_unchanged(before);
    // The voxel size may be asked for only after a volume was read, which happens in none of these
    // cases.
    EXPECT_TRUE(user.value_labels.empty());
  }
  EXPECT_TRUE(user.saw_box("Warning", "This is NOT a ZENTRAVIEW file."));
  EXPECT_TRUE(user.saw_box("Warning", "This is NOT a DTI file."));
}

TEST_F(ImportDataSource, NoQuestionWhileTheMpgSettingIsNotReady) {
  app->dti_data->ready = 0;
  // If the question were asked, this answer would stop the import and the result would be 0. A
  // result of 1 thus confirms the empty question list.
  user.answer = KUB_QUESTION_CANCEL;
  OwnedDti src(3, 3, 2, 10, 7);
  const std::string path = dir.file("in.dti");
  ASSERT_EQ(write_dti_file(src.dti.get(), path.c_str()), 0);
  user.files = {path};
  EXPECT_EQ(import_data_source(get_remembered_path(KubPathSlot::dti), kub_path_capacity, nullptr), 1);
  EXPECT_TRUE(user.questions.empty());
}

TEST_F(ImportDataSource, MpgCommandsSetTheStatusLine) {
  user.files = {dir.file("scheme.txt")};
  export_mpg_file_command();
  EXPECT_EQ(user.status.back(), "MPG vector data exported.");
  // Replaces the exported setting by one with 7 channels, so the 8 found after the import must
  // have come from the file.
  KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(app->dti_data, 7);
  user.files = {dir.file("scheme.txt")};
  console.clear();
  import_mpg_file_command();
  EXPECT_EQ(user.status.back(), "MPG vector data imported.");
  EXPECT_EQ(app->dti_data->num_DTI_channels, 8);
  EXPECT_TRUE(console.contains(" DTI channels: 8\n")) << console.text();
  // Both commands offer the same remembered path.
  EXPECT_EQ(user.offered_paths.back(), dir.file("scheme.txt"));
}

TEST_F(ImportDataSource, ARefusedMpgFileStillReportsButAMissingOneDoesNothing) {
  // Starts from 7 channels with 1 So channel. The refused file also names 7 channels but 2 So
  // channels, so num_So_channels is the value that would reveal a partly applied setting.
  ASSERT_EQ(KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(app->dti_data, 7), 1);
  std::string lines;
  for (int i = 0; i < 7; ++i)
    lines += "1000 1 0 0\n";
  // 7 channels minus 2 So channels leave 5 directions, one short of the 6 that a symmetric tensor
  // with 6 unknowns needs.
  kub_test::write_text(dir.file("five.txt"), "#Ryx-II MPG description file (not used in earlier Ryx)\n"
                                             "1 0 0\n0 1 0\n7\n2\n" + lines);
  struct Case {
    const char* name;
    std::string file;
    bool reported;
  };
  const Case cases[] = {
      {"N - S = 5", dir.file("five.txt"), true},
      {"no such file", dir.file("missing.txt"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user.status.clear();
    user.files = {c.file};
    console.clear();
    import_mpg_file_command();
    EXPECT_EQ(app->dti_data->num_DTI_channels, 7);
    EXPECT_EQ(app->dti_data->num_So_channels, 1);
    // A file that could be opened still ends with the summary and the status text, even though its
    // setting was refused. A missing file must leave both the console and the status line empty.
    if (c.reported) {
      ASSERT_FALSE(user.status.empty());
      EXPECT_EQ(user.status.back(), "MPG vector data imported.");
      EXPECT_TRUE(console.contains("Error: Invalid MPG axes.  Setting unchanged.\n")) << console.text();
      EXPECT_TRUE(console.contains(" DTI channels: 7\n")) << console.text();
    } else {
      EXPECT_TRUE(user.status.empty());
      EXPECT_EQ(console.text(), "");
    }
  }
}

} // namespace
