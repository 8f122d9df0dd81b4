// Writes the seed corpora: valid instances of every format a fuzz target reads, made by the system's
// own writers (and, for DICOM, which the system only reads, by a small element writer here).
//   kub_fuzz_seeds OUTDIR   ->   OUTDIR/<target>/<seed>

#include "testing/dicom_writer.h"
#include "formats/dti_file.h"
#include "formats/mpg_file.h"
#include "files/object_files.h"
#include "formats/raw_volume_file.h"
#include "files/work_session.h"
#include "fuzz/fuzz_support.h"
#include "link/object_group.h"
#include "objects/voxel_mask.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Output root, set by main before the first seed function runs, because target_dir() builds its
// paths on it. Seeds reach the disk in two ways: put() writes bytes that are already in memory,
// and path_of() hands a path to a format writer that creates the file itself. Both add to
// g_written.
fs::path g_out;
int g_written = 0;

// Creates the directory on demand, missing parents included, so OUTDIR need not exist beforehand.
// A directory that is already there is no error.
fs::path target_dir(const char* target) {
  fs::path d = g_out / target;
  fs::create_directories(d);
  return d;
}

// Truncates, so a second run into the same OUTDIR replaces a seed of the same name instead of
// appending to it.
void put(const char* target, const char* name, const std::vector<uint8_t>& bytes) {
  std::ofstream f(target_dir(target) / name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ++g_written;
}

// Stores the characters alone: no terminating zero and no extra newline, so the text must carry
// its own line ends.
void put_text(const char* target, const char* name, const std::string& text) {
  put(target, name, std::vector<uint8_t>(text.begin(), text.end()));
}

// Counts the seed when the path is handed out, since put() is not involved, so call it once per
// file. At the call sites the returned string is a temporary that lives until the writer call
// ends, which keeps its c_str() valid there.
std::string path_of(const char* target, const char* name) {
  ++g_written;
  return (target_dir(target) / name).string();
}

// Three channels of different units on a 3 x 2 x 2 matrix.
KubRawVolumeData* mixed_volume() {
  // The fourth number is the channel count, and units and types need one entry per channel. The
  // loop bound 12 is the voxel count of one channel, 3 x 2 x 2.
  KubIntSize4D size{3, 2, 2, 3};
  const int32_t units[] = {KUB_VOXEL_UNIT_SINT16, KUB_VOXEL_UNIT_FLOAT32, KUB_VOXEL_UNIT_UINT32};
  const int32_t types[] = {KUB_VOXEL_TYPE_GREY, KUB_VOXEL_TYPE_GREY, KUB_VOXEL_TYPE_RGBA};
  KubRawVolumeData* v = KUB_NewRawVolumeData(&size, units, types);
  for (int i = 0; i < 12; ++i) {
    // Runs from -1000 to 2300, so the channel holds both signs and stays within int16.
    kub_channel<int16_t>(v, 0)[i] = static_cast<int16_t>(i * 300 - 1000);
    kub_channel<float>(v, 1)[i] = 0.25f * static_cast<float>(i);
    kub_channel<uint32_t>(v, 2)[i] = 0x11223300u + static_cast<uint32_t>(i);
  }
  // The caller owns the volume; both callers put it in a RawVolumePtr at once.
  return v;
}

void volume_seeds() {
  kub::RawVolumePtr v{mixed_volume()};
  // The size query and the serializer go together: the buffer is allocated at exactly the reported
  // size and the serializer gets no length, so both must see the same unchanged volume.
  std::vector<uint8_t> b(KUB_GetSerializedSizeOfRawVolumeData(v.get()));
  KUB_SerializeRawVolumeData(v.get(), b.data());
  put("serialized_volume", "mixed_units", b);
  for (int32_t ch = 0; ch < 3; ++ch) {
    std::vector<uint8_t> c(KUB_GetSerializedSizeOfSingleChannel(v.get(), ch));
    KUB_SerializeSingleChannel(v.get(), ch, c.data());
    put("serialized_volume", ("channel_" + std::to_string(ch)).c_str(), c);
  }
  KubIntSize3D one{1, 1, 1};
  kub::RawVolumePtr tiny{KUB_NewSingleChannelRawVolumeData(&one, KUB_VOXEL_UNIT_FLOAT64, KUB_VOXEL_TYPE_GREY)};
  std::vector<uint8_t> t(KUB_GetSerializedSizeOfRawVolumeData(tiny.get()));
  KUB_SerializeRawVolumeData(tiny.get(), t.data());
  put("serialized_volume", "one_voxel", t);
}

void object_group_seeds() {
  // Eight matches the eight objects added below, the nested group being the last. They are passed
  // as raw pointers and not deleted here.
  kub::ObjectGroupPtr g{KUB_NewObjectGroup(8)};
  const float c[3] = {1.5f, 2.5f, 3.5f}, a[3] = {1, 0, 0}, b[3] = {0, 1, 0}, z[3] = {0, 0, 1};
  const float rgba[4] = {1.0f, 0.5f, 0.25f, 1.0f};
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_SPHERE, KUB_NewSphereObject(c, 2.0f), rgba);
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_ELLIPSOID, KUB_NewEllipsoidObject(c, a, b, z, 1, 2, 3), rgba);
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_SEGMENT, KUB_NewSegmentObject(a, b, 0.5f, 0), rgba);
  KubSegmentsObject* s = KUB_NewSegmentsObject(2);
  // Each list has to fit the count given at creation: 2 segments x 3 coordinates = 6 floats for
  // the starts and 6 for the ends.
  s->start_points = {0, 0, 0, 1, 1, 1};
  s->end_points = {1, 0, 0, 2, 2, 2};
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_SEGMENTS, s, rgba);
  KubPolylineObject* p = KUB_NewPolylineObject(3);
  KUB_AddColorsToPolylineObject(p);
  for (int i = 0; i < 9; ++i)
    p->points[static_cast<size_t>(i)] = static_cast<float>(i);
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_POLYLINE, p, rgba);
  KubTubeObject* t = KUB_NewTubeObject(2);
  t->radii = {0.5f, 0.75f};
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_TUBE, t, rgba);
  KubTriangleMeshObject* m = KUB_NewTriangleMeshObject(1, 3);
  // One triangle takes 3 indices, each below the vertex count of 3; vertices and normals take 3 x
  // 3 = 9 floats each.
  m->triangles = {0, 1, 2};
  m->vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  m->vertex_normals = {0, 0, 1, 0, 0, 1, 0, 0, 1};
  KUB_AddColorsToTriangleMeshObject(m);
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_TRIANGLE_MESH, m, rgba);
  KubObjectGroup* inner = KUB_NewObjectGroup(1);
  KUB_AddObjectToGroup(inner, KUB_OBJECT_POLYLINE, KUB_NewPolylineObject(2), rgba);
  KUB_AddObjectToGroup(g.get(), KUB_OBJECT_GROUP, inner, rgba);
  std::vector<uint8_t> bytes(KUB_GetSerializedSizeOfObjectGroup(g.get()));
  // A size of zero or a nonzero result ends the program with status 1, so a missing every_type
  // seed cannot go unnoticed.
  if (bytes.empty() || KUB_SerializeObjectGroup(g.get(), bytes.data()) != 0) {
    std::fprintf(stderr, "seeds: object group not serializable\n");
    std::exit(1);
  }
  put("object_group", "every_type", bytes);
  kub::ObjectGroupPtr empty{KUB_NewObjectGroup(0)};
  std::vector<uint8_t> e(KUB_GetSerializedSizeOfObjectGroup(empty.get()));
  KUB_SerializeObjectGroup(empty.get(), e.data());
  put("object_group", "empty", e);
}

std::vector<uint8_t> dti_bytes(const KubDtiData* d) {
  std::vector<uint8_t> b(KUBdti_GetSerializedSizeOfDiffusionTensorImageData(d));
  KUBdti_SerializeDiffusionTensorImageData(d, b.data());
  return b;
}

void dti_seeds() {
  kub::RawVolumePtr v{kub_fuzz::make_volume(2, 2, 2, 8)};
  // d is declared after v and therefore destroyed first, while the volume it was created on still
  // exists.
  kub::DtiDataPtr d{KUBdti_NewDiffusionTensorImageData(v.get(), 8)};
  KUBdti_SetPropertiesOfDiffusionTensorImageDataAsSingleSoDefault(d.get(), 8);
  d->voxel_size = 2.0f;
  put("serialized_dti", "single_so", dti_bytes(d.get()));
  write_dti_file(d.get(), path_of("dti_file", "single_so").c_str());
  // Reconfigures the same record, so the single-So seeds above must be written before this call.
  // Of the 8 channels, 2 are now So and 6 remain for diffusion.
  KUBdti_SetPropertiesOfDiffusionTensorImageDataAsMultiSoDefault(d.get(), 8, 2);
  put("serialized_dti", "two_so", dti_bytes(d.get()));
  write_mpg_file(d.get(), path_of("mpg_file", "current_format").c_str());
  // The first line decides the format, and here it is a plain count instead of the header: 6, then
  // one b value, then six directions. 0.707 twice gives a length of about 1, as 2 x 0.707 x 0.707
  // = 0.9997.
  put_text("mpg_file", "older_format", "6\n1000.0\n1 0 0\n0 1 0\n0 0 1\n0.707 0.707 0\n0.707 0 0.707\n0 0.707 0.707\n");
  // The 7 has to equal the number of four-column rows: one row of zeros plus the six that begin
  // with 1000.
  put_text("mpg_file",
           "rotated",
           std::string(KUB_MPG_FILE_HEADER) + "\n0.0 1.0 0.0\n1.0 0.0 0.0\n7\n1\n0 0 0 0\n" +
               "1000 1 0 0\n1000 0 1 0\n1000 0 0 1\n1000 0.707 0.707 0\n1000 0.707 0 0.707\n1000 0 0.707 0.707\n");

  kub::RawVolumePtr m{mixed_volume()};
  write_raw_volume_file(m.get(), path_of("raw_volume_file", "mixed_units").c_str());
  write_raw_volume_file(v.get(), path_of("raw_volume_file", "dwi").c_str());
}

std::vector<uint8_t> roi_bytes(const ROI_OBJECT* r) {
  std::vector<uint8_t> b(get_serialized_size_of_roi_object(r));
  serialize_roi_object(r, b.data());
  return b;
}

std::vector<uint8_t> study_bytes(const STUDY_OBJECT* s) {
  std::vector<uint8_t> b(get_serialized_size_of_study_object(s));
  serialize_study_object(s, b.data());
  return b;
}

void object_seeds() {
  // The add, load and write calls below work on the application context, so a new one comes first.
  kub_fuzz::fresh_app();
  // Indexed by the type constant, so the names must stay in the order of the constants, which have
  // to start at 0. The same holds for study_names.
  const char* roi_names[] = {"spherical", "freehand", "voxelgroup"};
  for (int32_t type = KUB_ROI_SPHERICAL; type <= KUB_ROI_VOXELGROUP; ++type) {
    ROI_OBJECT* r = add_new_roi_object(type);
    SliceViewState* g = r->geometry;
    // Must agree with the number of points filled in below.
    g->num_points = 3;
    g->points[0] = {1, 1};
    g->points[1] = {3, 1};
    g->points[2] = {2, 2};
    if (type == KUB_ROI_VOXELGROUP) {
      KubIntVector3D o{1, 0, 0};
      KubIntSize3D s{2, 2, 2};
      KubIntSize3D vs{4, 3, 2};
      // The new object's mask is released before its pointer is overwritten; otherwise it would
      // leak.
      delete_voxel_mask(r->voxel_mask);
      // The 2 x 2 x 2 box at offset (1, 0, 0) fits the 4 x 3 x 2 volume: in x it covers 1 to 2 of
      // 0 to 3. The two members set next are opposite corners of the box.
      r->voxel_mask = new_voxel_mask(&o, &s, &vs, KUB_VOXEL_MASK_BITS);
      set_voxel_mask_member(r->voxel_mask, 0, 0, 0, true);
      set_voxel_mask_member(r->voxel_mask, 1, 1, 1, true);
    }
    // write_roi_object_file() receives only a path and no object, so r is loaded into the editor
    // before it is called.
    load_roi_object_into_editor(r);
    put("serialized_roi", roi_names[type], roi_bytes(r));
    write_roi_object_file(path_of("roi_object_file", roi_names[type]).c_str());
  }
  const char* study_names[] = {"fiber_tracking", "diffusion_profile", "voxel_statistics", "fiber_modeling"};
  for (int32_t type = KUB_STUDY_FIBER_TRACKING; type <= KUB_STUDY_FIBER_MODELING; ++type) {
    STUDY_OBJECT* s = add_new_study_object(type);
    std::snprintf(s->summary_string, sizeof s->summary_string, "summary %d", type);
    put("serialized_study", study_names[type], study_bytes(s));
    write_study_object_file(path_of("study_object_file", study_names[type]).c_str());
  }
  // Written while the context still holds everything the two loops added. The fresh context that
  // follows gives the session without objects.
  write_work_session_file(path_of("work_session", "four_studies_three_rois").c_str());
  kub_fuzz::fresh_app();
  write_work_session_file(path_of("work_session", "no_objects").c_str());
}

// ---- DICOM: a minimal element writer ----

struct DicomWriter {
  std::vector<uint8_t> b;
  // Selects the header layout in element(); it applies to the whole buffer, including the file
  // meta element that dicom_slice() writes.
  bool explicit_vr;
  // Low byte first, whatever the host's byte order: 0x7FE0 becomes E0 7F.
  void u16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(v >> 16));
  }
  // Writes the tag as two separate 16-bit numbers, so (7FE0,0010) gives E0 7F 10 00; a single
  // 32-bit write would swap group and element. The caller supplies a value of even length.
  void element(uint16_t group, uint16_t element, const char* vr, const void* value, uint32_t length) {
    u16(group);
    u16(element);
    const std::string w = vr;
    if (!explicit_vr) {
      // Implicit VR: the type is not stored and the length takes 32 bits, an 8-byte header in all.
      u32(length);
    } else if (w == "OB" || w == "OW" || w == "SQ" || w == "UN") {
      b.push_back(static_cast<uint8_t>(vr[0]));
      b.push_back(static_cast<uint8_t>(vr[1]));
      // These types have two reserved bytes before a 32-bit length, making the header 12 bytes.
      // Without them a reader would take the length from the wrong place.
      u16(0);
      u32(length);
    } else {
      b.push_back(static_cast<uint8_t>(vr[0]));
      b.push_back(static_cast<uint8_t>(vr[1]));
      // The short form has only 16 bits for the length, so a value here must not exceed 65535
      // bytes.
      u16(static_cast<uint16_t>(length));
    }
    const auto* p = static_cast<const uint8_t*>(value);
    b.insert(b.end(), p, p + length);
  }
  void text(uint16_t group, uint16_t el, const char* vr, std::string s) {
    // DICOM values have even length: "2.0" is stored as four characters, and the length passed on
    // includes the pad.
    if (s.size() % 2)
      s += ' ';
    element(group, el, vr, s.data(), static_cast<uint32_t>(s.size()));
  }
  void us(uint16_t group, uint16_t el, uint16_t v) {
    const uint8_t x[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    element(group, el, "US", x, 2);
  }
};

// Builds one 4 x 4 slice with its elements in ascending tag order. The callers use instances 1 to
// 3 at z = 10, 12 and 14, which agrees with the spacing of 2.0 written below.
std::vector<uint8_t> dicom_slice(bool part10, bool explicit_vr, int instance, float z) {
  DicomWriter w{{}, explicit_vr};
  if (part10) {
    // A Part 10 file starts with a 128-byte preamble and the letters DICM; the raw variants begin
    // directly with the first element.
    w.b.assign(128, 0);
    w.b.insert(w.b.end(), {'D', 'I', 'C', 'M'});
    w.text(0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1");
  }
  w.text(0x0008, 0x0020, "DA", "20261218");
  w.text(0x0008, 0x0070, "LO", "Ryx");
  w.text(0x0008, 0x0080, "LO", "Institute");
  w.text(0x0010, 0x0010, "PN", "Phantom^One");
  w.text(0x0010, 0x0020, "LO", "P0001");
  w.text(0x0018, 0x0088, "DS", "2.0");
  w.text(0x0018, 0x1100, "DS", "8.0");
  w.text(0x0020, 0x0013, "IS", std::to_string(instance));
  char pos[64];
  // The backslash separates the values of a multi-valued element: z = 10 gives 0.0\0.0\10.0.
  std::snprintf(pos, sizeof pos, "0.0\\0.0\\%.1f", static_cast<double>(z));
  w.text(0x0020, 0x0032, "DS", pos);
  w.us(0x0028, 0x0010, 4);
  w.us(0x0028, 0x0011, 4);
  w.text(0x0028, 0x0030, "DS", "2.0\\2.0");
  // 4 x 4 pixels of 2 bytes. The loop sets only the low bytes, so the pixels are 0, 6, 12 up to 90
  // and their high bytes stay zero.
  std::vector<uint8_t> pixels(32);
  for (size_t i = 0; i < pixels.size(); i += 2)
    pixels[i] = static_cast<uint8_t>(i * 3);
  w.element(0x7FE0, 0x0010, "OW", pixels.data(), 32);
  return w.b;
}

void dicom_seeds() {
  put("dicom", "part10_explicit", dicom_slice(true, true, 1, 10.0f));
  put("dicom", "raw_explicit", dicom_slice(false, true, 2, 12.0f));
  put("dicom", "raw_implicit", dicom_slice(false, false, 3, 14.0f));
  // A directory of three slices of one channel, packed as the dicom_directory target cuts it.
  const std::vector<uint8_t> a = dicom_slice(true, true, 1, 10.0f), b = dicom_slice(false, true, 2, 12.0f),
                             c = dicom_slice(false, false, 3, 14.0f);
  // Only the first two lengths are stored, low byte first; the target takes the rest as the third
  // file. The first slice has 374 bytes, 0x0176, and is stored as 76 01.
  std::vector<uint8_t> packed = {static_cast<uint8_t>(a.size()),
                                 static_cast<uint8_t>(a.size() >> 8),
                                 static_cast<uint8_t>(b.size()),
                                 static_cast<uint8_t>(b.size() >> 8)};
  for (const auto* f : {&a, &b, &c})
    packed.insert(packed.end(), f->begin(), f->end());
  put("dicom_directory", "three_slices", packed);

  // Data sets of a diffusion series: every syntax, both sequence kinds, each vendor's tags, a CSA
  // header, compressed pixel data.
  using namespace kub_test::dicom;
  struct Kind {
    const char* name;
    Vendor vendor;
    bool explicit_vr, part10, nested;
  };
  const Kind kinds[] = {{"standard_explicit_nested", Vendor::standard, true, true, true},
                        {"sequence_implicit_nested", Vendor::standard_sequence, false, true, true},
                        {"ge_raw", Vendor::ge, true, false, false},
                        {"philips_implicit", Vendor::philips, false, true, false},
                        {"siemens", Vendor::siemens, true, true, false},
                        {"siemens_csa", Vendor::siemens_csa, true, true, true}};
  for (const Kind& k : kinds) {
    // A new Series for each kind, so no setting carries over from the one before.
    Series s;
    s.x = 3;
    s.y = 2;
    s.z = 2;
    six_directions(s);
    s.vendor = k.vendor;
    s.explicit_vr = k.explicit_vr;
    s.part10 = k.part10;
    s.nested_sequences = k.nested;
    put("dicom_dataset", k.name, s.bytes(1, 1));
    put("dicom", k.name, s.bytes(2, 0));
    // The whole series for the series reader: 7 volumes of 2 slices would be 14 files; the packing
    // holds 16.
    std::vector<uint8_t> pack = {13}; // 14 files
    std::vector<std::vector<uint8_t>> files;
    // This order fixes both the length table and the file bodies below, which must match one to
    // one.
    for (int v = 0; v < s.volumes(); ++v)
      for (int z = 0; z < s.z; ++z)
        files.push_back(s.bytes(v, z));
    // Stops before the last file, whose length is implied by the end of the input: 14 files give
    // 13 lengths. Each length must fit in 16 bits.
    for (size_t i = 0; i + 1 < files.size(); ++i) {
      pack.push_back(static_cast<uint8_t>(files[i].size()));
      pack.push_back(static_cast<uint8_t>(files[i].size() >> 8));
    }
    for (const auto& f : files)
      pack.insert(pack.end(), f.begin(), f.end());
    put("dicom_series", k.name, pack);
    // Changes only the top bit of the first byte, so the low four bits still say 14 files and the
    // rest of the pack can be reused.
    pack[0] = 13 | 0x80; // --resample
    put("dicom_series", (std::string(k.name) + "_resampled").c_str(), pack);
  }
  Series s;
  s.x = 2;
  s.y = 2;
  s.z = 1;
  six_directions(s);
  s.transfer_syntax = "1.2.840.10008.1.2.4.70";
  s.edit = [](Writer& w, int, int) { w.encapsulated({{0xFF, 0xD8, 0xFF, 0xD9}}); };
  put("dicom_dataset", "encapsulated", s.bytes(0, 0));
  // Removes the hook, so that the next data set does not get the encapsulated pixel data too.
  s.edit = nullptr;
  s.transfer_syntax = "1.2.840.10008.1.2.2";
  put("dicom_dataset", "big_endian", s.bytes(0, 0));
  // An enhanced multi-frame file of 7 volumes x 2 slices, as one data set and as a directory.
  Series e;
  e.x = 3;
  e.y = 2;
  e.z = 2;
  six_directions(e);
  e.volume_fastest = true;
  const std::vector<uint8_t> multi = e.enhanced();
  put("dicom_dataset", "enhanced", multi);
  // A count byte of 0 means one file and no length table, so the data set follows at once and may
  // be longer than 16 bits could express.
  std::vector<uint8_t> one = {0};
  one.insert(one.end(), multi.begin(), multi.end());
  put("dicom_series", "enhanced", one);
  e.explicit_vr = false;
  put("dicom_dataset", "enhanced_implicit", e.enhanced(false));
  // Siemens mosaics of 3 slices (2 x 2 tiles), 7 volumes.
  Series m;
  m.x = 2;
  m.y = 2;
  m.z = 3;
  six_directions(m);
  m.vendor = Vendor::siemens_csa;
  put("dicom_dataset", "mosaic", m.mosaic(1));
  // The low four bits hold the count minus one, so 6 stands for seven files, and six lengths
  // follow.
  std::vector<uint8_t> mosaics = {6}; // 7 files
  std::vector<std::vector<uint8_t>> each;
  for (int v = 0; v < m.volumes(); ++v)
    each.push_back(m.mosaic(v));
  for (size_t i = 0; i + 1 < each.size(); ++i) {
    mosaics.push_back(static_cast<uint8_t>(each[i].size()));
    mosaics.push_back(static_cast<uint8_t>(each[i].size() >> 8));
  }
  for (const auto& f : each)
    mosaics.insert(mosaics.end(), f.begin(), f.end());
  put("dicom_series", "mosaics", mosaics);
}

// A single-file NIfTI-1 image of 4 x 3 x 2 voxels and 1 + 6 int16 volumes with its FSL gradient
// texts, packed as the nifti target reads them. Written here byte by byte, so that the seed does not
// depend on the writer under test.
void nifti_seeds() {
  // The 348-byte header plus 4 bytes after it, all zero, so that only the fields that matter need
  // to be set. The voxels are appended from byte 352.
  std::vector<uint8_t> h(352, 0);
  auto i16 = [&](size_t at, int16_t v) {
    h[at] = static_cast<uint8_t>(v);
    h[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto i32 = [&](size_t at, int32_t v) {
    for (int k = 0; k < 4; ++k)
      h[at + k] = static_cast<uint8_t>(v >> (8 * k));
  };
  auto f32 = [&](size_t at, float v) {
    uint32_t u;
    // Copies the bit pattern of the float; a cast would store the integer 352 instead of 352.0f.
    std::memcpy(&u, &v, 4);
    i32(at, static_cast<int32_t>(u));
  };
  i32(0, 348);
  // The first entry is the number of dimensions in use, 4; then come x, y, z and the 7 volumes.
  // The unused ones are 1.
  const int16_t dims[8] = {4, 4, 3, 2, 7, 1, 1, 1};
  for (int k = 0; k < 8; ++k)
    i16(40 + 2 * k, dims[k]);
  i16(70, 4);  // int16
  i16(72, 16); // bits per voxel
  const float pixdim[8] = {1, 2, 2, 2, 1, 0, 0, 0};
  for (int k = 0; k < 8; ++k)
    f32(76 + 4 * k, pixdim[k]);
  // Must equal the size of h before the voxels are appended; change both together.
  f32(108, 352.0f); // vox_offset
  f32(112, 1.0f);   // scl_slope
  // Four bytes, so the terminating zero is copied too and the magic ends exactly at byte 348.
  std::memcpy(h.data() + 344, "n+1", 4);
  for (int v = 0; v < 7; ++v)
    for (int i = 0; i < 24; ++i) {
      // The first volume runs from 1000 to 1023 and the weighted ones lie lower, from 410 to 433
      // for v = 1. Each volume differs, so a mix-up of volumes shows in the values.
      const int16_t x = static_cast<int16_t>(v ? 400 + 10 * v + i : 1000 + i);
      h.push_back(static_cast<uint8_t>(x));
      h.push_back(static_cast<uint8_t>(x >> 8));
    }
  const std::string bval = "0 1000 1000 1000 1000 1000 1000\n";
  // One row per axis and one column per volume, in the order of bval: the second column is (0.707,
  // 0, 0.707).
  const std::string bvec = "0 0.707 -0.707 0 0 0.707 -0.707\n0 0 0 0.707 0.707 0.707 0.707\n"
                           "0 0.707 0.707 0.707 -0.707 0 0\n";
  // Two 16-bit lengths, low byte first. The texts have 32 and 93 bytes, so the high bytes can be a
  // constant 0; a text of 256 bytes or more would need a real one.
  std::vector<uint8_t> packed = {static_cast<uint8_t>(bval.size()), 0, static_cast<uint8_t>(bvec.size()), 0};
  packed.insert(packed.end(), bval.begin(), bval.end());
  packed.insert(packed.end(), bvec.begin(), bvec.end());
  packed.insert(packed.end(), h.begin(), h.end());
  put("nifti", "dwi_int16", packed);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kub_fuzz_seeds OUTDIR\n");
    return 2;
  }
  kub_fuzz::silence_console();
  // Has to precede the seed functions, which all write below it.
  g_out = argv[1];
  volume_seeds();
  object_group_seeds();
  dti_seeds();
  object_seeds();
  dicom_seeds();
  nifti_seeds();
  // object_seeds() leaves its last context in place, and it is released here.
  if (app)
    delete_app_context(app);
  std::printf("kub_fuzz_seeds: %d seeds in %s\n", g_written, g_out.c_str());
  return 0;
}
