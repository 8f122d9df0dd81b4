// Series assembly of a DICOM directory: files -> slices and volumes by geometry, pixel values, the
// diffusion encoding of each volume; and the batch tool's diffusion data set built from it.

#include "formats/dicom_series.h"

#include "formats/dicom.h"
#include "formats/dicom_dataset.h"

#include "base/byte_order.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <sys/stat.h>

namespace kub::dicom {
namespace {

// Turns a directory of DICOM files into one grid of signed 16-bit volumes, then into the channels,
// gradients and geometry of a diffusion data set. Files are parsed into one FileInfo per slice
// image, with geometry, rescale values and diffusion encoding looked up through a Scope and
// mosaics cut into their slices. The assembly picks one series, drops derived images, sorts by
// position and acquisition order, and checks that the grid is complete before it copies pixels.
// read_dicom_dwi() builds on that result and reorders the volumes. Failures come back as false
// with a text; lesser findings gather in notes.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 1023 characters is cut off. The result is built in buf before it is returned, so a
// caller may pass the c_str() of the very string it assigns to, as read_file() does with why.
std::string format(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

using Vec = std::array<double, 3>;

double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec cross(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const Vec& a) { return std::sqrt(dot(a, a)); }

// The cast to unsigned char is needed because toupper() is undefined for negative values, which
// plain char can hold for non-ASCII bytes.
std::string upper(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// b and direction mean something only when their has_ flag is set. A direction is stored only
// after unit_direction() accepted it, so it has length 1; b = 0 images normally have none.
struct Encoding {
  bool has_b = false;
  double b = 0;
  bool has_direction = false;
  Vec direction{0, 0, 0};
  bool isotropic = false;   // the file says so (directionality ISOTROPIC)
  bool image_frame = false; // direction along row, column and normal (GE), not patient axes
  const char* source = "";
};

// One slice image of one file. Fields that the file does not supply keep the defaults below, and
// the has_ flags tell a real value from a default. file equals path only for a plain single-frame
// image; frames and mosaic slices get a suffix in path, and the check for numbering gaps relies on
// that difference.
struct FileInfo {
  std::string path; // for messages: the file, and its frame in a multi-frame file
  std::string file;
  std::string series;
  bool has_instance = false;
  long long instance = 0;
  // Seconds since midnight; -1 means unknown, so a comparison must first test both sides for >= 0.
  double acquisition_time = -1;
  int rows = 0, cols = 0;
  bool has_iop = false, has_ipp = false;
  // The default lets rows run along x and columns along y, so the geometry code can work without
  // an orientation.
  double iop[6] = {1, 0, 0, 0, 1, 0};
  Vec ipp{0, 0, 0};
  // Index 0 is the step from row to row, which lies along the column direction; index 1 is the
  // step along a row. Output x therefore takes index 1 and y index 0.
  double pixel_spacing[2] = {0, 0}; // row spacing, column spacing
  bool has_pixel_spacing = false;
  bool spacing_from_diameter = false;
  double thickness = 0, between = 0;
  double slope = 1, intercept = 0;
  bool is_unsigned = false;
  bool derived = false;
  std::string derived_what;
  Encoding enc;
  std::vector<uint16_t> pixels; // rows·cols as stored (reinterpret for signed)
  double along = 0;             // position along the normal
};

// Seconds of a DICOM TM value hhmmss.frac; -1 when it does not parse.
double seconds_of(const std::string& tm) {
  if (tm.size() < 2)
    return -1;
  int h = 0, m = 0;
  double s = 0;
  // Missing minutes or seconds stay 0, so "10" gives 36000. "101530.5" splits into 10, 15 and 30.5
  // and gives 36000 + 900 + 30.5 = 36930.5.
  if (std::sscanf(tm.c_str(), "%2d%2d%lf", &h, &m, &s) < 1)
    return -1;
  return h * 3600.0 + m * 60.0 + s;
}

// Scales v to length 1. A zero, tiny or non-finite vector returns false and leaves out untouched,
// so the null gradient written for a b = 0 image counts as no direction.
bool unit_direction(const double* v, Vec& out) {
  const Vec d{v[0], v[1], v[2]};
  const double n = norm(d);
  if (!std::isfinite(n) || n < 1e-3)
    return false;
  out = {d[0] / n, d[1] / n, d[2] / n};
  return true;
}

// Where a frame's attributes are looked up, first found wins: the first items of its functional
// groups (per frame, then shared), then the top level and its MR Diffusion Sequence. Other nested
// elements are never seen.
struct Scope {
  const DataSet* ds = nullptr;
  // The order of this list is the order of precedence. The pointers lead into ds, so the data set
  // must outlive the Scope and must not change while it is used.
  std::vector<const Elements*> lists;

  // item is one entry of a functional groups sequence, and its elements are themselves sequences.
  // The first item of each is listed, directly followed by the gradient direction sequence
  // (0018,9076) nested in it, since where() does not descend by itself.
  void add_groups(const Elements& item) {
    for (const Element& e : item)
      if (!e.items.empty()) {
        lists.push_back(&e.items[0]);
        for (const Element& inner : e.items[0])
          if (inner.group == 0x0018 && inner.element == 0x9076 && !inner.items.empty())
            lists.push_back(&inner.items[0]);
      }
  }
  // Has to run after add_groups(), or a value at the top level would hide the one given for the
  // frame.
  void add_top_level() {
    lists.push_back(&ds->elements);
    const Element* diffusion = ds->find(0x0018, 0x9117);
    if (diffusion && !diffusion->items.empty()) {
      lists.push_back(&diffusion->items[0]);
      const Element* directions = find_in(diffusion->items[0], 0x0018, 0x9076);
      if (directions && !directions->items.empty())
        lists.push_back(&directions->items[0]);
    }
  }
  // The first list that holds the element decides. If its value there turns out to be unreadable,
  // later lists are not tried.
  const Elements* where(uint16_t g, uint16_t e) const {
    for (const Elements* l : lists)
      if (find_in(*l, g, e))
        return l;
    return nullptr;
  }
  // Gives the count of values read, 0 when no list has the element. Callers compare it with the
  // exact count they need before they touch out.
  int numbers(uint16_t g, uint16_t e, double* out, int n) const {
    const Elements* l = where(g, e);
    return l ? ds->numbers(*l, g, e, out, n) : 0;
  }
  int float64(uint16_t g, uint16_t e, double* out, int n) const {
    const Elements* l = where(g, e);
    return l ? ds->float64(*l, g, e, out, n) : 0;
  }
  bool text(uint16_t g, uint16_t e, std::string& out) const {
    const Elements* l = where(g, e);
    return l && ds->text(*l, g, e, out);
  }
};

// Standard elements come first, vendor elements only if they gave no b value. The standard ones go
// through scope and can differ from frame to frame; the vendor ones are read from ds, so the
// frames of one file would share them.
void read_encoding(const DataSet& ds, const Scope& scope, const std::string& manufacturer, Encoding& enc) {
  double v[3];
  if (scope.float64(0x0018, 0x9087, v, 1) == 1 && std::isfinite(v[0])) {
    // b has to be taken out of v here, because the direction read below reuses v. The Siemens
    // branches keep the same order.
    enc.has_b = true;
    enc.b = v[0];
    enc.source = "(0018,9087)/(0018,9089)";
    std::string directionality;
    if (scope.text(0x0018, 0x9075, directionality))
      enc.isotropic = upper(directionality) == "ISOTROPIC";
    if (scope.float64(0x0018, 0x9089, v, 3) == 3 && unit_direction(v, enc.direction))
      enc.has_direction = true;
  }
  if (enc.has_b)
    return;
  const std::string maker = upper(manufacturer);
  // GE must stand at the start of the name: searched for anywhere, the two letters would also
  // match inside words such as IMAGE. The longer names may appear at any place.
  if (maker.rfind("GE", 0) == 0) {
    if (ds.numbers(0x0043, 0x1039, v, 1) == 1 && std::isfinite(v[0])) {
      double b = v[0];
      // A stored 1000000800 becomes 800; ordinary b values lie far below the limit and pass
      // unchanged.
      if (b >= 1e9)
        b -= 1e9; // some versions add 10^9 to the b value
      enc.has_b = true;
      enc.b = b;
      enc.source = "GE (0043,1039)/(0019,10BB-10BD)";
      // These components refer to the image's own axes. describe() needs this mark to turn them
      // into patient axes, which is possible only once the orientation is known.
      enc.image_frame = true;
      double g[3];
      // The three components sit in separate elements. If one is missing, or the vector is null, b
      // remains valid and just the direction stays unset.
      if (ds.numbers(0x0019, 0x10BB, &g[0], 1) == 1 && ds.numbers(0x0019, 0x10BC, &g[1], 1) == 1 &&
          ds.numbers(0x0019, 0x10BD, &g[2], 1) == 1 && unit_direction(g, enc.direction))
        enc.has_direction = true;
    }
  } else if (maker.find("PHILIPS") != std::string::npos) {
    if (ds.float32(0x2001, 0x1003, v, 1) == 1 && std::isfinite(v[0])) {
      enc.has_b = true;
      enc.b = v[0];
      enc.source = "Philips (2001,1003)/(2005,10B0-10B2)";
      double g[3];
      if (ds.float32(0x2005, 0x10B0, &g[0], 1) == 1 && ds.float32(0x2005, 0x10B1, &g[1], 1) == 1 &&
          ds.float32(0x2005, 0x10B2, &g[2], 1) == 1 && unit_direction(g, enc.direction))
        enc.has_direction = true;
    }
  } else if (maker.find("SIEMENS") != std::string::npos) {
    if (ds.numbers(0x0019, 0x100C, v, 1) == 1 && std::isfinite(v[0])) {
      enc.has_b = true;
      enc.b = v[0];
      enc.source = "Siemens (0019,100C)/(0019,100E)";
      if (ds.float64(0x0019, 0x100E, v, 3) == 3 && unit_direction(v, enc.direction))
        enc.has_direction = true;
    } else {
      // Without a b value in (0019,100C) the CSA header is searched. Its B_value is required; a
      // missing DiffusionGradientDirection still leaves a usable b = 0 encoding.
      size_t n = 0;
      const uint8_t* csa = ds.value(ds.find(0x0029, 0x1010), &n);
      if (csa && csa_numbers(csa, n, "B_value", v, 1) == 1 && std::isfinite(v[0])) {
        enc.has_b = true;
        enc.b = v[0];
        enc.source = "Siemens CSA header";
        if (csa_numbers(csa, n, "DiffusionGradientDirection", v, 3) == 3 && unit_direction(v, enc.direction))
          enc.has_direction = true;
      }
    }
  }
}

// What the assembly does with a file: not_dicom and not_image are counted and skipped, while
// refused can stop the whole run, depending on the series it belongs to.
enum class FileKind { image, not_dicom, not_image, refused };

// Reads one file; refused files set why (naming what is wrong, not the file).
bool describe(const DataSet& ds, const Scope& scope, FileInfo& f, std::string& why);
bool split_mosaic(const DataSet& ds, const FileInfo& whole, std::vector<FileInfo>& out, std::string& why);

// Reads one file's images into frames. A refused file whose series is known names it in series.
FileKind read_file(const std::string& path, std::vector<FileInfo>& frames, std::string& why, std::string& series) {
  DataSet ds;
  const ReadResult r = read_dataset(path.c_str(), ds);
  if (r == ReadResult::not_regular)
    return FileKind::not_dicom;
  // series is still empty here, and the caller takes a refusal without a series as fatal, as the
  // file might belong to the images being read.
  if (r == ReadResult::no_file) {
    why = "cannot be read (" + ds.error + ")";
    return FileKind::refused;
  }
  if (r == ReadResult::too_large) {
    why = "is " + ds.error;
    return FileKind::refused;
  }
  // Tested before the parse error below. A stray text or binary file also fails to parse, but
  // without the DICM mark or one of these elements it is skipped and does not stop the run.
  const bool looks_dicom = ds.dicm || ds.find(0x0008, 0x0016) || ds.find(0x0020, 0x000E) ||
                           ds.find(0x0028, 0x0010) || ds.find(0x7FE0, 0x0010);
  if (!looks_dicom)
    return FileKind::not_dicom;
  if (r == ReadResult::broken) {
    why = "is not a readable DICOM file: " + ds.error + format(" (at byte %lld)", static_cast<long long>(ds.error_offset));
    return FileKind::refused;
  }
  FileInfo f;
  f.path = f.file = path;
  double v[6];
  uint16_t u = 0;
  // The series UID is the grouping key. Without it the series number stands in, for example
  // "series number 5".
  if (!ds.text(0x0020, 0x000E, f.series)) {
    if (ds.numbers(0x0020, 0x0011, v, 1) == 1)
      f.series = format("series number %g", v[0]);
  }
  // Set before the checks that follow, so that their refusals name a series. The "(no UID)" text
  // must match the key under which assemble_dicom_series() groups images without a series.
  series = f.series.empty() ? std::string("(no UID)") : f.series;
  // Frames: one, or as many as the per-frame functional groups describe.
  size_t count = 1;
  const Element* per_frame = ds.find(0x5200, 0x9230);
  const Element* shared = ds.find(0x5200, 0x9229);
  // Several frames are accepted only with exactly one per-frame item each, since position and
  // encoding are looked up there. The limit of 65536 also bounds count before it is multiplied
  // into byte sizes.
  if (ds.numbers(0x0028, 0x0008, v, 1) == 1 && v[0] > 1) {
    if (!per_frame || static_cast<double>(per_frame->items.size()) != v[0] || v[0] > 65536) {
      why = format("holds %g frames without a per-frame description of each: enhanced multi-frame DICOM is not "
                   "read; convert it to single-frame files or to NIfTI with its bval / bvec (for example "
                   "with dcm2niix) and read that",
                   v[0]);
      return FileKind::refused;
    }
    count = static_cast<size_t>(v[0]);
  } else if (per_frame && per_frame->items.size() > 1) {
    why = format("has %zu per-frame functional groups but no number of frames (0028,0008): enhanced multi-frame "
                 "DICOM is not read; convert it to single-frame files or to NIfTI (for example with "
                 "dcm2niix) and read that",
                 per_frame->items.size());
    return FileKind::refused;
  }
  std::string kind;
  ds.text(0x0008, 0x0008, kind);
  // Matches the word anywhere in the image type. Such an image goes through describe() as a whole
  // first and is then cut into slices.
  const bool mosaic = upper(kind).find("MOSAIC") != std::string::npos;
  const Element* px = ds.find(0x7FE0, 0x0010);
  if (!px)
    px = ds.find(0x7F88, 0x0010);
  // Objects without pixels are skipped and do not count as refused, so they can lie beside the
  // images without blocking the series.
  if (!px)
    return FileKind::not_image;
  if (px->encapsulated) {
    why = "holds compressed pixel data (" + transfer_syntax_name(ds.transfer_syntax) +
          "), which is not read; decompress the series first";
    return FileKind::refused;
  }
  if (ds.unsigned16(0x0028, 0x0010, &u, 1) != 1 || u == 0) {
    why = "has no rows (0028,0010)";
    return FileKind::refused;
  }
  f.rows = u;
  if (ds.unsigned16(0x0028, 0x0011, &u, 1) != 1 || u == 0) {
    why = "has no columns (0028,0011)";
    return FileKind::refused;
  }
  f.cols = u;
  // A missing element is accepted as one sample; the same goes for the bits allocated below. The
  // byte count check further down still applies to such files.
  if (ds.unsigned16(0x0028, 0x0002, &u, 1) == 1 && u != 1) {
    why = format("has %u samples per pixel; only grey images are read", u);
    return FileKind::refused;
  }
  if (ds.unsigned16(0x0028, 0x0100, &u, 1) == 1 && u != 16) {
    why = format("has %u bits allocated; only 16-bit pixels are read", u);
    return FileKind::refused;
  }
  // Pixels are taken as signed only when the pixel representation is present and equals 1; a
  // missing element means unsigned.
  f.is_unsigned = !(ds.unsigned16(0x0028, 0x0103, &u, 1) == 1 && u == 1);
  const size_t plane = static_cast<size_t>(f.rows) * static_cast<size_t>(f.cols);
  // Two bytes per pixel: a single 128 x 128 slice needs 32768. More data than this is accepted, as
  // a value may carry padding.
  const size_t need = plane * 2 * count;
  size_t have = 0;
  const uint8_t* p = ds.value(px, &have);
  if (!p || have < need) {
    if (count == 1)
      why = format("holds %zu bytes of pixel data where a %d x %d slice needs %zu", have, f.cols, f.rows, need);
    else
      why = format("holds %zu bytes of pixel data where %zu frames of %d x %d need %zu", have, count, f.cols, f.rows, need);
    return FileKind::refused;
  }
  // The bound keeps the conversion to long long defined, which it would not be for a value outside
  // that type's range.
  if (ds.numbers(0x0020, 0x0013, v, 1) == 1 && std::isfinite(v[0]) && std::fabs(v[0]) < 1e15) {
    f.has_instance = true;
    f.instance = static_cast<long long>(v[0]);
  }
  std::string tm;
  if (ds.text(0x0008, 0x0032, tm))
    f.acquisition_time = seconds_of(tm);
  for (size_t frame = 0; frame < count; ++frame) {
    // Each frame starts from the fields common to the file, and describe() then fills in its own.
    FileInfo fi = f;
    Scope scope;
    scope.ds = &ds;
    // Per-frame groups, then shared groups, then the top level: adding them in another order would
    // change which value wins. A single-frame file with one per-frame item uses that item too.
    if (per_frame && frame < per_frame->items.size())
      scope.add_groups(per_frame->items[frame]);
    if (shared && !shared->items.empty())
      scope.add_groups(shared->items[0]);
    scope.add_top_level();
    if (count > 1) {
      fi.path = format("%s (frame %zu)", path.c_str(), frame + 1);
      // The file has one instance number for all of its frames, which could not order them, so the
      // frame index replaces it.
      fi.has_instance = true; // frames are stored in acquisition order within each slice
      fi.instance = static_cast<long long>(frame);
    }
    // Frames appended before a failing one stay in frames. They cannot pass as a complete series,
    // because the refusal is recorded under the same series and is fatal if that series is chosen.
    if (!describe(ds, scope, fi, why)) {
      if (count > 1)
        why = format("frame %zu %s", frame + 1, why.c_str());
      return FileKind::refused;
    }
    fi.pixels.resize(plane);
    const uint8_t* fp = p + frame * plane * 2;
    // Reads the two bytes as little-endian whatever the byte order of the host. Signed values keep
    // their bit pattern and are reinterpreted when the voxels are written.
    for (size_t i = 0; i < plane; ++i)
      fi.pixels[i] = get_le16(fp + 2 * i);
    if (mosaic)
      return split_mosaic(ds, fi, frames, why) ? FileKind::image : FileKind::refused;
    frames.push_back(std::move(fi));
  }
  return FileKind::image;
}

// A Siemens mosaic: n slices tiled row by row in a grid of ceil(sqrt(n)) tiles a side. Its image
// position is that of the whole mosaic's first pixel; tile t lies t slice spacings along the CSA
// slice normal from the first tile, whose corner is half the difference of the sizes inward.
bool split_mosaic(const DataSet& ds, const FileInfo& whole, std::vector<FileInfo>& out, std::string& why) {
  double v[3];
  int n = 0;
  uint16_t u = 0;
  size_t csa_size = 0;
  const uint8_t* csa = ds.value(ds.find(0x0029, 0x1010), &csa_size);
  // The CSA count is preferred and must lie in 1 to 4096; failing that, (0019,100A) is used. n
  // stays 0 if neither gives a count.
  if (csa && csa_numbers(csa, csa_size, "NumberOfImagesInMosaic", v, 1) == 1 && v[0] >= 1 && v[0] <= 4096)
    n = static_cast<int>(v[0]);
  else if (ds.unsigned16(0x0019, 0x100A, &u, 1) == 1 && u >= 1)
    n = u;
  const auto refuse = [&](const char* what) {
    why = std::string("is a Siemens mosaic ") + what + "; convert the series to NIfTI with its bval / bvec (for "
          "example with dcm2niix) and read that";
    return false;
  };
  if (n < 1)
    return refuse("without its number of images (CSA NumberOfImagesInMosaic or (0019,100A))");
  // 36 slices give 6 tiles a side, 37 give 7 with the rest of the grid empty. Subtracting 1e-9
  // keeps a rounding error in the root of a perfect square from adding a tile.
  const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n)) - 1e-9));
  if (whole.cols % side || whole.rows % side)
    return refuse("whose size is not a grid of its tiles");
  // Slice positions are computed from these three, so the defaults in FileInfo would yield a
  // plausible but wrong stack.
  if (!whole.has_iop || !whole.has_ipp || !whole.has_pixel_spacing)
    return refuse("without its orientation, position or pixel spacing");
  // The spacing between slices includes any gap between them, so it goes before the thickness. A
  // mosaic of one slice needs neither.
  const double gap = whole.between > 0 ? whole.between : whole.thickness;
  if (!(gap > 0) && n > 1)
    return refuse("without its slice spacing (0018,0088) or thickness (0018,0050)");
  const int tc = whole.cols / side, tr = whole.rows / side;
  const Vec row{whole.iop[0], whole.iop[1], whole.iop[2]}, col{whole.iop[3], whole.iop[4], whole.iop[5]};
  Vec normal = cross(row, col);
  // The header's normal may point opposite to row x column. It decides which way the slices
  // advance, so it replaces the computed one when it is usable.
  if (csa && csa_numbers(csa, csa_size, "SliceNormalVector", v, 3) == 3) {
    Vec given;
    if (unit_direction(v, given))
      normal = given;
  }
  Vec corner;
  // With 384 columns, 64-pixel tiles and 2 mm pixels the shift along the row is 2 * (384 - 64) / 2
  // = 320 mm. The spacing indices are crossed because index 1 belongs to the row direction.
  for (int a = 0; a < 3; ++a)
    corner[a] = whole.ipp[a] + row[a] * whole.pixel_spacing[1] * (whole.cols - tc) / 2.0 +
                col[a] * whole.pixel_spacing[0] * (whole.rows - tr) / 2.0;
  for (int t = 0; t < n; ++t) {
    // The copy hands encoding, instance number and acquisition time on to each slice. Slices of
    // one mosaic thus share an instance number, and mosaics sort into volumes by it within every
    // slice position.
    FileInfo f = whole;
    f.path = format("%s (mosaic slice %d)", whole.path.c_str(), t + 1);
    f.cols = tc;
    f.rows = tr;
    for (int a = 0; a < 3; ++a)
      f.ipp[a] = corner[a] + t * gap * normal[a];
    f.pixels.assign(static_cast<size_t>(tc) * static_cast<size_t>(tr), 0);
    // Tile 7 in a grid 6 tiles wide lies at column 7 % 6 = 1 and row 7 / 6 = 1, so with 64-pixel
    // tiles it starts at pixel (64, 64).
    const int ox = (t % side) * tc, oy = (t / side) * tr;
    for (int j = 0; j < tr; ++j)
      for (int i = 0; i < tc; ++i)
        f.pixels[static_cast<size_t>(j) * tc + i] =
            whole.pixels[static_cast<size_t>(oy + j) * static_cast<size_t>(whole.cols) + static_cast<size_t>(ox + i)];
    out.push_back(std::move(f));
  }
  return true;
}

// Fills f from the scope. Only an unusable orientation makes it fail; other missing or invalid
// values keep their defaults, and the caller decides whether the series can do without them.
// f.cols must be set before the call, as the diameter fallback divides by it.
bool describe(const DataSet& ds, const Scope& scope, FileInfo& f, std::string& why) {
  double v[6];
  if (scope.numbers(0x0020, 0x0037, v, 6) == 6) {
    bool finite = true;
    for (double x : v)
      finite = finite && std::isfinite(x);
    const Vec r{v[0], v[1], v[2]}, c{v[3], v[4], v[5]};
    // A loose test: for unit vectors the length of the cross product is the sine of the angle, so
    // 0.5 corresponds to 30 degrees. It also ensures that the assembly can later divide by these
    // lengths and by that of the normal.
    if (!finite || norm(r) < 0.5 || norm(c) < 0.5 || norm(cross(r, c)) < 0.5) {
      why = "has an image orientation (0020,0037) that is not two perpendicular directions";
      return false;
    }
    std::copy(v, v + 6, f.iop);
    f.has_iop = true;
  }
  if (scope.numbers(0x0020, 0x0032, v, 3) == 3 && std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2])) {
    f.ipp = {v[0], v[1], v[2]};
    f.has_ipp = true;
  }
  if (scope.numbers(0x0028, 0x0030, v, 2) == 2 && v[0] > 0 && v[1] > 0 && std::isfinite(v[0]) && std::isfinite(v[1])) {
    f.pixel_spacing[0] = v[0];
    f.pixel_spacing[1] = v[1];
    f.has_pixel_spacing = true;
  }
  if (!f.has_pixel_spacing && scope.numbers(0x0018, 0x1100, v, 1) == 1 && v[0] > 0 && std::isfinite(v[0])) {
    // Square pixels over the reconstruction diameter.
    f.pixel_spacing[0] = f.pixel_spacing[1] = v[0] / f.cols;
    f.has_pixel_spacing = f.spacing_from_diameter = true;
  }
  if (scope.numbers(0x0018, 0x0050, v, 1) == 1 && v[0] > 0 && std::isfinite(v[0]))
    f.thickness = v[0];
  if (scope.numbers(0x0018, 0x0088, v, 1) == 1 && v[0] > 0 && std::isfinite(v[0]))
    f.between = v[0];
  // A slope of 0 would turn the whole image into one grey value, so it is ignored and the default
  // 1 stays.
  if (scope.numbers(0x0028, 0x1053, v, 1) == 1 && std::isfinite(v[0]) && v[0] != 0)
    f.slope = v[0];
  if (scope.numbers(0x0028, 0x1052, v, 1) == 1 && std::isfinite(v[0]))
    f.intercept = v[0];
  std::string image_type;
  // A frame's type (MR Image Frame Type), else the image's.
  if (scope.text(0x0008, 0x9007, image_type) || ds.text(0x0008, 0x0008, image_type)) {
    const std::string t = upper(image_type);
    if (t.rfind("DERIVED", 0) == 0) {
      f.derived = true;
      f.derived_what = "derived";
    }
    // A word counts only as a complete value between backslashes: FA does not match in FAST, nor
    // ADC in EADC. If several words match, the last one in this list becomes the label.
    for (const char* word : {"ADC", "TRACEW", "TRACE", "ISOTROPIC", "EADC", "FA"}) {
      const std::string w = word;
      size_t at = 0;
      while ((at = t.find(w, at)) != std::string::npos) {
        const bool start = at == 0 || t[at - 1] == '\\';
        const bool end = at + w.size() == t.size() || t[at + w.size()] == '\\';
        if (start && end) {
          f.derived = true;
          f.derived_what = word;
          break;
        }
        at += w.size();
      }
    }
  }
  std::string manufacturer;
  ds.text(0x0008, 0x0070, manufacturer);
  read_encoding(ds, scope, manufacturer, f.enc);
  // Must run after the orientation was read above and after read_encoding().
  if (f.enc.image_frame && f.enc.has_direction) {
    // Along the row, against the column, along the normal: into patient axes.
    const Vec r{f.iop[0], f.iop[1], f.iop[2]}, c{f.iop[3], f.iop[4], f.iop[5]};
    const Vec n = cross(r, c);
    const Vec g = f.enc.direction;
    double lps[3];
    // With r, c and n along x, y and z, the stored (0, 1, 0) becomes (0, -1, 0): the second
    // component counts against the column direction.
    for (int a = 0; a < 3; ++a)
      lps[a] = g[0] * r[a] - g[1] * c[a] + g[2] * n[a];
    if (!unit_direction(lps, f.enc.direction))
      f.enc.has_direction = false;
  }
  // Comes last, so this label replaces one taken from the image type.
  if (f.enc.isotropic) {
    f.derived = true;
    f.derived_what = "ISOTROPIC";
  }
  return true;
}

// Compares the six direction cosines one by one with a tolerance of 0.001, which absorbs
// differences in how the decimal text was rounded.
bool same_orientation(const FileInfo& a, const FileInfo& b) {
  for (int i = 0; i < 6; ++i)
    if (std::fabs(a.iop[i] - b.iop[i]) > 1e-3)
      return false;
  return true;
}

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

} // namespace

// Walks the header's tags and writes up to n numbers of the first tag called name to out. Returns
// how many were written; 0 also stands for a missing tag or a malformed header, in which case out
// may be partly filled. The walk keeps pos <= size, as the unsigned size - pos would wrap round
// otherwise.
int csa_numbers(const uint8_t* data, size_t size, const char* name, double* out, int n) {
  if (!data || size < 16 || n <= 0)
    return 0;
  size_t pos = 0;
  // Headers that start with SV10 have 8 more bytes before the tag count. The minimum size of 16
  // checked above covers both layouts up to the first tag.
  if (std::memcmp(data, "SV10", 4) == 0)
    pos = 8;
  const uint32_t tags = get_le32(data + pos);
  pos += 8;
  if (tags == 0 || tags > 1000)
    return 0;
  for (uint32_t t = 0; t < tags; ++t) {
    if (size - pos < 84)
      return 0;
    // A name that fills its 64 bytes has no terminator of its own; the extra byte supplies it for
    // strcmp().
    char tag_name[65];
    std::memcpy(tag_name, data + pos, 64);
    tag_name[64] = '\0';
    const int32_t items = static_cast<int32_t>(get_le32(data + pos + 76));
    pos += 84;
    if (items < 0 || items > 1000)
      return 0;
    const bool wanted = std::strcmp(tag_name, name) == 0;
    int got = 0;
    for (int32_t i = 0; i < items; ++i) {
      if (size - pos < 16)
        return 0;
      const uint32_t len = get_le32(data + pos + 4);
      pos += 16;
      if (len > size - pos)
        return 0;
      // Items that are empty or not numeric are passed over without leaving a hole, so the values
      // found stand next to each other in out.
      if (wanted && got < n && len > 0) {
        std::string s(reinterpret_cast<const char*>(data + pos), len);
        s = s.c_str(); // up to its NUL
        char* end = nullptr;
        const double v = std::strtod(s.c_str(), &end);
        if (end != s.c_str())
          out[got++] = v;
      }
      // Item data is padded to a multiple of 4: a length of 5 takes up 8 bytes. Widening to size_t
      // first keeps the addition from wrapping.
      const size_t padded = (static_cast<size_t>(len) + 3) & ~size_t{3};
      // The last item may lack its padding; the limit then stops at the end of the data.
      pos += std::min(padded, size - pos);
    }
    if (wanted)
      return got;
  }
  return 0;
}

bool assemble_dicom_series(const std::string& directory, Assembled& out, std::string& error) {
  // Clears results of an earlier call. After a failure out may still hold the entry count and some
  // notes, so only a true result makes it usable.
  out = Assembled{};
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> paths;
  // The error_code overloads do not throw. A failure midway ends the loop and is reported below,
  // so a partial listing is not taken for the whole directory.
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    paths.push_back(it->path().string());
    if (paths.size() > 1000000) {
      error = "more than 10^6 entries in \"" + directory + "\"";
      return false;
    }
  }
  if (ec) {
    error = "cannot list \"" + directory + "\": " + ec.message();
    return false;
  }
  out.entries = static_cast<int32_t>(paths.size());
  // Directory order is unspecified. Sorting makes the notes, the reference file and the choice
  // between equals repeatable.
  std::sort(paths.begin(), paths.end());

  std::vector<FileInfo> files;
  struct Refused {
    std::string what, series;
  };
  std::vector<Refused> refused; // readable as DICOM, not as images of ours: fatal in the series read
  int not_dicom = 0, not_image = 0, not_regular = 0;
  for (const std::string& path : paths) {
    struct stat st{};
    // lstat() looks at the entry itself, so symbolic links pass this test and go on to
    // read_file().
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      ++not_regular; // directories, FIFOs, sockets, devices: never opened
      continue;
    }
    std::string why, series_of;
    switch (read_file(path, files, why, series_of)) {
    case FileKind::image:
      break;
    case FileKind::not_dicom:
      ++not_dicom;
      break;
    case FileKind::not_image:
      ++not_image;
      break;
    case FileKind::refused:
      if (series_of.empty()) { // not even its series is known
        error = path + " " + why;
        return false;
      }
      refused.push_back({path + " " + why, series_of});
      break;
    }
  }
  if (not_regular)
    out.notes += format("%d entr%s skipped (not regular files)\n", not_regular, not_regular == 1 ? "y" : "ies");
  if (not_dicom)
    out.notes += format("%d file%s skipped (not DICOM)\n", not_dicom, not_dicom == 1 ? "" : "s");
  if (not_image)
    out.notes += format("%d DICOM file%s skipped (no pixel data)\n", not_image, not_image == 1 ? "" : "s");
  if (files.empty() && refused.empty()) {
    error = "no DICOM image in \"" + directory + "\"";
    return false;
  }

  // Series: the largest; the others are named.
  std::map<std::string, std::vector<size_t>> by_series;
  std::map<std::string, size_t> refused_in;
  for (size_t i = 0; i < files.size(); ++i)
    by_series[files[i].series.empty() ? std::string("(no UID)") : files[i].series].push_back(i);
  for (const Refused& r : refused) {
    // Creates an empty entry, so a series in which every file was refused still takes part in the
    // choice below.
    by_series[r.series];
    ++refused_in[r.series];
  }
  // Refused files count too. The largest series is then chosen even if it is unreadable, and the
  // run fails with the reason instead of quietly reading a smaller one. count() is asked first
  // because operator[] would insert an entry.
  auto total = [&](const auto& it) { return it->second.size() + (refused_in.count(it->first) ? refused_in[it->first] : 0); };
  auto chosen = by_series.begin();
  for (auto it = by_series.begin(); it != by_series.end(); ++it)
    if (total(it) > total(chosen))
      chosen = it;
  // One refused file is enough to fail the chosen series, since its slice would be absent;
  // refusals in other series end up as a note.
  for (const Refused& r : refused)
    if (r.series == chosen->first) {
      error = r.what;
      return false;
    }
  if (!refused.empty())
    out.notes += format("%zu unusable file%s of other series left out (%s)\n",
                        refused.size(),
                        refused.size() == 1 ? "" : "s",
                        refused.front().what.c_str());
  if (by_series.size() > 1) {
    out.notes += format("%zu series in the directory; reading %s (%zu files), leaving out",
                        by_series.size(),
                        chosen->first.c_str(),
                        total(chosen));
    for (auto it = by_series.begin(); it != by_series.end(); ++it)
      if (it != chosen)
        out.notes += format(" %s (%zu)", it->first.c_str(), total(it));
    out.notes += "\n";
  }
  std::vector<FileInfo> series;
  // The moves leave empty shells in files, and the indices in by_series refer to it, so neither
  // may be used for images after this.
  for (size_t i : chosen->second)
    series.push_back(std::move(files[i]));
  files.clear();

  // Numbering gaps among single-frame files: whole volumes could be missing without breaking the grid.
  {
    std::vector<long long> numbers;
    for (const FileInfo& f : series)
      if (f.has_instance && f.file == f.path)
        numbers.push_back(f.instance);
    std::sort(numbers.begin(), numbers.end());
    long long missing = 0, first_missing = 0;
    // For 1, 2, 5 this counts 2 missing numbers, the first being 3. Repeated numbers add nothing.
    // The finding is only a warning, and numbering need not be continuous for the grid checks to
    // pass.
    for (size_t i = 1; i < numbers.size(); ++i)
      if (numbers[i] > numbers[i - 1] + 1) {
        if (!missing)
          first_missing = numbers[i - 1] + 1;
        missing += numbers[i] - numbers[i - 1] - 1;
      }
    if (missing)
      out.notes += format("Warning: the instance numbers %lld to %lld of the series miss %lld (the first %lld): "
                          "check that no file is missing\n",
                          numbers.front(), numbers.back(), missing, first_missing);
  }

  // Derived images (trace, ADC, isotropic) are not acquisitions.
  bool any_direction = false, any_original = false;
  // Both flags describe the whole series, so they have to be complete before the filter below
  // looks at the first image.
  for (const FileInfo& f : series) {
    any_direction = any_direction || f.enc.has_direction;
    any_original = any_original || !f.derived;
  }
  {
    std::vector<FileInfo> kept;
    std::map<std::string, int> left_out;
    for (FileInfo& f : series) {
      // Once some image has a direction, a weighted image without one is treated as an average
      // over directions. If no image has a direction, nothing is dropped for lack of one.
      const bool no_direction = any_direction && f.enc.has_b && f.enc.b >= 1 && !f.enc.has_direction;
      // Derived images go only when there are others to keep; a series made up of derived images
      // alone is read as it is.
      if ((f.derived && any_original) || no_direction)
        ++left_out[f.derived ? f.derived_what : std::string("b > 0 without a direction")];
      else
        kept.push_back(std::move(f));
    }
    for (const auto& [what, count] : left_out)
      out.notes += format("left out %d derived image%s (%s: trace, ADC or isotropic, not acquired)\n",
                          count,
                          count == 1 ? "" : "s",
                          what.c_str());
    series = std::move(kept);
  }
  if (series.empty()) {
    error = "no acquired image in \"" + directory + "\"";
    return false;
  }

  // One grid: same size, orientation and pixel spacing in every file.
  const FileInfo& ref = series.front();
  for (const FileInfo& f : series) {
    if (f.rows != ref.rows || f.cols != ref.cols) {
      error = format("%s is %d x %d where %s is %d x %d: not one series",
                     f.path.c_str(), f.cols, f.rows, ref.path.c_str(), ref.cols, ref.rows);
      return false;
    }
    if (f.has_iop != ref.has_iop || !same_orientation(f, ref)) {
      error = f.path + " has another image orientation than " + ref.path + ": not one series";
      return false;
    }
    if (f.has_pixel_spacing != ref.has_pixel_spacing ||
        std::fabs(f.pixel_spacing[0] - ref.pixel_spacing[0]) > 1e-4 ||
        std::fabs(f.pixel_spacing[1] - ref.pixel_spacing[1]) > 1e-4) {
      error = f.path + " has another pixel spacing than " + ref.path + ": not one series";
      return false;
    }
    // A single image can do without a position, since there is nothing to order; its origin is
    // then 0, 0, 0.
    if (!f.has_ipp && series.size() > 1) {
      error = f.path + " has no image position (0020,0032): its slice cannot be placed";
      return false;
    }
  }
  if (!ref.has_iop)
    out.notes += "Warning: no image orientation (0020,0037); rows along x and columns along y assumed\n";
  // Row and column are scaled to length 1, and so is their cross product, which is shorter than 1
  // when they are not exactly perpendicular. Distances along these axes then come out in mm.
  const Vec row{ref.iop[0], ref.iop[1], ref.iop[2]}, col{ref.iop[3], ref.iop[4], ref.iop[5]};
  const Vec rn{row[0] / norm(row), row[1] / norm(row), row[2] / norm(row)};
  const Vec cn{col[0] / norm(col), col[1] / norm(col), col[2] / norm(col)};
  Vec normal = cross(rn, cn);
  const double nn = norm(normal);
  normal = {normal[0] / nn, normal[1] / nn, normal[2] / nn};

  // Slices: positions along the normal, grouped where they coincide.
  for (FileInfo& f : series)
    f.along = dot(f.ipp, normal);
  // A stable sort keeps images at equal positions in the order they were read, which follows the
  // sorted paths.
  std::stable_sort(series.begin(), series.end(), [](const FileInfo& a, const FileInfo& b) { return a.along < b.along; });
  std::vector<std::vector<size_t>> slices;
  for (size_t i = 0; i < series.size(); ++i) {
    // Measured from the first image of the slice and not from the previous one, so small steps
    // cannot add up: at 10.00, 10.03 and 10.06 mm the third image opens a new slice.
    if (slices.empty() || series[i].along - series[slices.back().front()].along > 0.05)
      slices.emplace_back();
    slices.back().push_back(i);
  }
  const double px_row = ref.has_pixel_spacing ? ref.pixel_spacing[0] : 1.0;
  const double px_col = ref.has_pixel_spacing ? ref.pixel_spacing[1] : 1.0;
  for (const auto& s : slices)
    for (size_t i : s) {
      const Vec d{series[i].ipp[0] - series[s[0]].ipp[0],
                  series[i].ipp[1] - series[s[0]].ipp[1],
                  series[i].ipp[2] - series[s[0]].ipp[2]};
      // Images at one height must also coincide within the plane. A shift of more than half a
      // pixel along row or column points to a second stack at the same height.
      if (std::fabs(dot(d, rn)) > 0.5 * px_col || std::fabs(dot(d, cn)) > 0.5 * px_row) {
        error = series[i].path + " lies beside " + series[s[0]].path + " in the same slice: not one grid";
        return false;
      }
    }

  // Volumes: within every slice, acquisition order.
  auto earlier = [](const FileInfo& a, const FileInfo& b) {
    // A criterion is used when both images have it and it differs: instance number first, then
    // acquisition time, then the path as a last resort.
    if (a.has_instance && b.has_instance && a.instance != b.instance)
      return a.instance < b.instance;
    if (a.acquisition_time >= 0 && b.acquisition_time >= 0 && a.acquisition_time != b.acquisition_time)
      return a.acquisition_time < b.acquisition_time;
    return a.path < b.path;
  };
  // From here on slices[k][v] is the image of slice k in volume v, provided that all slices hold
  // equally many images, which is checked next.
  for (auto& s : slices)
    std::sort(s.begin(), s.end(), [&](size_t a, size_t b) { return earlier(series[a], series[b]); });

  size_t most = 0;
  for (const auto& s : slices)
    most = std::max(most, s.size());
  // Stops at the first slice that holds fewer images than the fullest one. Without equal counts,
  // entry v would belong to different volumes in different slices.
  for (size_t k = 0; k < slices.size(); ++k) {
    if (slices[k].size() == most)
      continue;
    error = format("slice %zu of %zu (at %.2f mm along the normal, %s) has %zu file%s where others have %zu: a "
                   "file is missing or was not read",
                   k + 1,
                   slices.size(),
                   series[slices[k][0]].along,
                   series[slices[k][0]].path.c_str(),
                   slices[k].size(),
                   slices[k].size() == 1 ? "" : "s",
                   most);
    // Name the gap in the numbering when there is one.
    std::vector<std::pair<long long, size_t>> numbers;
    for (size_t i = 0; i < series.size(); ++i)
      if (series[i].has_instance)
        numbers.emplace_back(series[i].instance, i);
    std::sort(numbers.begin(), numbers.end());
    // Just one absent number is looked for: 4 followed by 6 names 5. Longer gaps are left to the
    // general message.
    for (size_t i = 1; i < numbers.size(); ++i)
      if (numbers[i].first == numbers[i - 1].first + 2) {
        error += format(" (no file has instance number %lld, between %s and %s)",
                        numbers[i].first - 1,
                        file_name(series[numbers[i - 1].second].path).c_str(),
                        file_name(series[numbers[i].second].path).c_str());
        break;
      }
    return false;
  }
  const size_t nz = slices.size(), nv = most;
  // With two slices there is a single gap and nothing to compare it with.
  if (nz > 2) {
    std::vector<double> gaps;
    for (size_t k = 1; k < nz; ++k)
      gaps.push_back(series[slices[k][0]].along - series[slices[k - 1][0]].along);
    // A missing slice widens a gap; none is ever narrower than the true spacing.
    const double least = *std::min_element(gaps.begin(), gaps.end());
    for (size_t k = 0; k < gaps.size(); ++k)
      if (gaps[k] > 1.2 * least) {
        error = format("%s and %s are %.3f mm apart where other slices are %.3f mm apart: a slice is missing "
                       "or the slices are not one stack",
                       series[slices[k][0]].path.c_str(),
                       series[slices[k + 1][0]].path.c_str(),
                       gaps[k],
                       least);
        return false;
      }
  }
  // Multiplied as doubles, because an integer product could overflow before the comparison. The
  // limit also keeps the slice and volume counts within int32_t.
  if (static_cast<double>(ref.cols) * ref.rows * static_cast<double>(nz) * static_cast<double>(nv) > 2e9) {
    error = "the series is too large";
    return false;
  }

  // Diffusion encoding per volume, the same at every slice.
  bool all_b = true, any_b = false;
  for (const FileInfo& f : series) {
    all_b = all_b && f.enc.has_b;
    any_b = any_b || f.enc.has_b;
  }
  // The encoding is all or nothing: if one image lacks it, b and direction_lps stay zero for every
  // volume.
  out.encoding = all_b;
  if (any_b && !all_b)
    out.notes += "Warning: only some files carry a diffusion encoding; none is used\n";
  if (all_b) {
    for (size_t v = 0; v < nv; ++v) {
      const FileInfo& a = series[slices[0][v]];
      for (size_t k = 1; k < nz; ++k) {
        const FileInfo& b = series[slices[k][v]];
        // The tolerance grows with b: 1 at b = 0, and 1 + 5 = 6 at b = 1000.
        const bool same_b = std::fabs(a.enc.b - b.enc.b) <= 1 + 0.005 * std::fabs(a.enc.b);
        // A dot product of 0.999 allows about 2.6 degrees. Opposite directions do not match here.
        const bool same_dir = a.enc.has_direction == b.enc.has_direction &&
                              (!a.enc.has_direction || dot(a.enc.direction, b.enc.direction) > 0.999);
        if (!same_b || !same_dir) {
          error = format("volume %zu has b=%g in %s but b=%g in %s (or another direction): the files do not sort "
                         "into volumes",
                         v + 1,
                         a.enc.b,
                         a.path.c_str(),
                         b.enc.b,
                         b.path.c_str());
          return false;
        }
      }
    }
    out.encoding_source = series[slices[0][0]].enc.source;
  }

  // Geometry.
  out.x = ref.cols;
  out.y = ref.rows;
  out.z = static_cast<int32_t>(nz);
  out.volumes = static_cast<int32_t>(nv);
  // The first and last slice of the first volume. The sort by position makes first the lowest one
  // along the normal.
  const FileInfo& first = series[slices[0][0]];
  const FileInfo& last = series[slices[nz - 1][0]];
  for (int a = 0; a < 3; ++a) {
    out.origin[a] = first.ipp[a];
    out.axis[0][a] = rn[a];
    out.axis[1][a] = cn[a];
  }
  out.spacing[0] = px_col;
  out.spacing[1] = px_row;
  if (nz > 1) {
    // The slice axis comes from the positions, not from the normal, so a slanted stack keeps its
    // real direction. 60 slices that span 118 mm give 118 / 59 = 2 mm. The span cannot be 0, as
    // neighbouring slices lie more than 0.05 mm apart.
    const Vec span{last.ipp[0] - first.ipp[0], last.ipp[1] - first.ipp[1], last.ipp[2] - first.ipp[2]};
    const double len = norm(span);
    out.spacing[2] = len / static_cast<double>(nz - 1);
    for (int a = 0; a < 3; ++a)
      out.axis[2][a] = span[a] / len;
  } else {
    // A single slice has no neighbour to measure: the stated spacing is used, then the thickness,
    // then 1 mm.
    out.spacing[2] = first.between > 0 ? first.between : first.thickness > 0 ? first.thickness : 1.0;
    for (int a = 0; a < 3; ++a)
      out.axis[2][a] = normal[a];
  }
  out.has_pixel_spacing = ref.has_pixel_spacing;
  if (ref.spacing_from_diameter)
    out.notes += format("no pixel spacing (0028,0030): %g mm from the reconstruction diameter over %d columns\n",
                        ref.pixel_spacing[1], ref.cols);
  // True when the images were numbered against the normal, for instance 60 at the lowest slice and
  // 1 at the highest. Slices of one mosaic share a number and give false.
  out.slices_numbered_down = nz > 1 && first.has_instance && last.has_instance && first.instance > last.instance;

  // Pixels: as stored when every file has one slope and no intercept and the values fit; else the
  // rescaled values on one scale.
  bool plain = true;
  double peak = 0;
  for (const FileInfo& f : series) {
    // The loop goes on after plain has turned false, because peak has to cover all pixels before
    // the scale can be set.
    plain = plain && f.slope == first.slope && f.intercept == 0;
    for (uint16_t u : f.pixels) {
      const double raw = f.is_unsigned ? u : static_cast<int16_t>(u);
      peak = std::max(peak, std::fabs(raw * f.slope + f.intercept));
      // An unsigned value above 32767 would turn negative in the signed output, so the whole
      // series takes the rescaling path.
      if (f.is_unsigned && u > 32767)
        plain = false;
    }
  }
  double scale = 1;
  if (!plain) {
    // A peak of 65534 gives the factor 0.5. It is one factor for all files, so grey values remain
    // comparable between slices and volumes; small peaks are not stretched.
    scale = peak > 32767 ? 32767 / peak : 1;
    out.notes += format("grey values rescaled (slope and intercept of each file) and multiplied by %g to fit "
                        "signed 16 bits\n",
                        scale);
  } else if (first.slope != 1) {
    out.notes += format("grey values as stored; every file has the rescale slope %g\n", first.slope);
  }
  const size_t plane = static_cast<size_t>(out.x) * static_cast<size_t>(out.y);
  out.voxels.assign(plane * nz * nv, 0);
  out.b.assign(nv, 0);
  out.direction_lps.assign(nv, Vec{0, 0, 0});
  out.first_file.resize(nv);
  // Takes file, not path, because path may end in a frame or slice suffix that does not exist on
  // disk.
  out.description_file = series[slices[0][0]].file;
  for (size_t v = 0; v < nv; ++v) {
    const FileInfo& f0 = series[slices[0][v]];
    out.first_file[v] = f0.path;
    if (all_b) {
      out.b[v] = f0.enc.b;
      if (f0.enc.has_direction)
        out.direction_lps[v] = f0.enc.direction;
    }
    for (size_t k = 0; k < nz; ++k) {
      FileInfo& f = series[slices[k][v]];
      // Volumes lie one after another, each a run of slices: with 60 slices, slice 3 of volume 2
      // starts at plane 2 * 60 + 3 = 123, counting from 0.
      int16_t* dst = out.voxels.data() + (v * nz + k) * plane;
      for (size_t i = 0; i < plane; ++i) {
        const uint16_t u = f.pixels[i];
        if (plain) {
          // Signed pixels get their sign back here, and unsigned ones are known to be at most
          // 32767.
          dst[i] = static_cast<int16_t>(u);
        } else {
          const double real = (f.is_unsigned ? u : static_cast<int16_t>(u)) * f.slope + f.intercept;
          dst[i] = static_cast<int16_t>(std::clamp(std::lround(real * scale), -32768L, 32767L));
        }
      }
      std::vector<uint16_t>().swap(f.pixels); // copied: the file's share of memory goes
    }
  }
  return true;
}

// Builds the voxel-to-world matrix. Column a is image axis a times its spacing, and the last
// column is the centre of the first voxel.
kub::cli::NiftiGeometry dicom_geometry(const Assembled& s) {
  kub::cli::NiftiGeometry g;
  g.size[0] = s.x;
  g.size[1] = s.y;
  g.size[2] = s.z;
  for (int a = 0; a < 3; ++a)
    g.voxel_mm[a] = static_cast<float>(s.spacing[a]);
  // DICOM counts x towards the patient's left and y towards the back, NIfTI towards the right and
  // the front, so the first two rows change sign. A 2 mm step along DICOM +x gives -2 in the first
  // row.
  static const double lps_to_ras[3] = {-1, -1, 1};
  for (int r = 0; r < 3; ++r) {
    for (int a = 0; a < 3; ++a)
      g.affine[r][a] = lps_to_ras[r] * s.axis[a][r] * s.spacing[a];
    g.affine[r][3] = lps_to_ras[r] * s.origin[r];
  }
  g.affine[3][3] = 1;
  g.has_affine = 1;
  g.sform_code = 1;
  g.qform_code = 1;
  return g;
}

// Works on a local result, so out is unchanged when false is returned. Unusable diffusion
// information is no failure: the volume is still delivered and not_ready_reason says why the
// gradients are not set.
bool read_dicom_dwi(const std::string& directory, bool resample, DicomDwi& out, std::string& error) {
  Assembled s;
  if (!assemble_dicom_series(directory, s, error))
    return false;
  DicomDwi result;
  result.notes = s.notes;

  // Channels: b = 0 volumes first, then the weighted ones, each in acquisition order.
  std::vector<int32_t> order;
  int32_t so = 0;
  if (s.encoding) {
    // Values below 1 count as b = 0, the same limit as in the filter for derived images. With b =
    // 0, 1000, 0, 1000 the order becomes 0, 2, 1, 3 and so is 2.
    for (int32_t v = 0; v < s.volumes; ++v)
      if (s.b[static_cast<size_t>(v)] < 1)
        order.push_back(v);
    so = static_cast<int32_t>(order.size());
    for (int32_t v = 0; v < s.volumes; ++v)
      if (s.b[static_cast<size_t>(v)] >= 1)
        order.push_back(v);
  } else {
    // Without an encoding the volumes stay in acquisition order and so remains 0.
    for (int32_t v = 0; v < s.volumes; ++v)
      order.push_back(v);
  }
  if (static_cast<int32_t>(order.size()) > 1024) {
    error = format("%d volumes are more than a volume of Ryx holds", s.volumes);
    return false;
  }

  kub::cli::NiftiGeometry g = dicom_geometry(s);
  int32_t dst[3] = {s.x, s.y, s.z};
  double factor[3] = {1, 1, 1};
  // The smallest spacing becomes the new voxel edge, so no axis loses resolution. Differences
  // within 0.1 percent count as isotropic.
  const double edge = std::min({s.spacing[0], s.spacing[1], s.spacing[2]});
  const bool anisotropic = std::max({s.spacing[0], s.spacing[1], s.spacing[2]}) > edge * 1.001;
  if (resample && anisotropic) {
    for (int a = 0; a < 3; ++a) {
      factor[a] = edge / s.spacing[a];
      // factor is the step in source voxels per new voxel. 20 slices of 3 mm at an edge of 1 mm
      // give floor(19 * 3) + 1 = 58, and the last one falls on source slice 19. The 1e-4 makes up
      // for a quotient that rounds just below a whole number.
      dst[a] = static_cast<int32_t>(std::floor((g.size[a] - 1) / factor[a] + 1e-4)) + 1;
      // Only the three axis columns shrink. The first voxel centre stays where it was, so the
      // translation column needs no change.
      for (int r = 0; r < 3; ++r)
        g.affine[r][a] *= factor[a];
      g.voxel_mm[a] = static_cast<float>(edge);
      g.size[a] = dst[a];
    }
    // Checked again because resampling multiplies the voxel count that the assembly had accepted.
    if (static_cast<double>(dst[0]) * dst[1] * dst[2] * static_cast<double>(order.size()) > 2e9) {
      error = "the resampled grid is too large";
      return false;
    }
    result.notes += format("Resampled %dx%dx%d (%g x %g x %g mm) to %dx%dx%d isotropic %g mm voxels.\n",
                           s.x, s.y, s.z, s.spacing[0], s.spacing[1], s.spacing[2], dst[0], dst[1], dst[2], edge);
  } else if (anisotropic) {
    result.notes += format("Voxels %g x %g x %g mm kept as acquired (--resample makes them isotropic)\n",
                           s.spacing[0], s.spacing[1], s.spacing[2]);
  }

  const int32_t c = static_cast<int32_t>(order.size());
  KubIntSize4D size{dst[0], dst[1], dst[2], c};
  std::vector<int32_t> units(static_cast<size_t>(c), KUB_VOXEL_UNIT_SINT16);
  std::vector<int32_t> types(static_cast<size_t>(c), KUB_VOXEL_TYPE_GREY);
  result.volume.reset(KUB_NewRawVolumeData(&size, units.data(), types.data()));
  if (!result.volume) {
    error = "out of memory for the DICOM volume";
    return false;
  }
  const size_t src_block = static_cast<size_t>(s.x) * s.y * s.z;
  for (int32_t ch = 0; ch < c; ++ch) {
    // order leads from the channel to the volume it came from, so the sorting by b takes effect
    // here.
    const int16_t* src = s.voxels.data() + src_block * static_cast<size_t>(order[static_cast<size_t>(ch)]);
    int16_t* o = kub_channel<int16_t>(result.volume.get(), ch);
    // Without a change of grid the values are copied exactly, with no pass through floating point.
    if (dst[0] == s.x && dst[1] == s.y && dst[2] == s.z) {
      std::copy(src, src + src_block, o);
      continue;
    }
    for (int32_t k = 0; k < dst[2]; ++k)
      for (int32_t j = 0; j < dst[1]; ++j)
        for (int32_t i = 0; i < dst[0]; ++i) {
          const double p[3] = {i * factor[0], j * factor[1], k * factor[2]};
          const int32_t n[3] = {s.x, s.y, s.z};
          int32_t i0[3], i1[3];
          double w[3];
          for (int a = 0; a < 3; ++a) {
            // Keeps a position that rounding pushed just past the last voxel inside the source. i1
            // is limited too, so at the far edge both neighbours are the same voxel.
            const double q = std::clamp(p[a], 0.0, static_cast<double>(n[a] - 1));
            i0[a] = static_cast<int32_t>(std::floor(q));
            i1[a] = std::min(i0[a] + 1, n[a] - 1);
            w[a] = q - i0[a];
          }
          double v = 0;
          // Trilinear interpolation over the 8 surrounding voxels. Bits 0, 1 and 2 of d pick the
          // upper neighbour in x, y and z: d = 5 means upper x, lower y, upper z. The weights add
          // up to 1.
          for (int d = 0; d < 8; ++d) {
            const int32_t xi = d & 1 ? i1[0] : i0[0], yi = d & 2 ? i1[1] : i0[1], zi = d & 4 ? i1[2] : i0[2];
            const double wt = (d & 1 ? w[0] : 1 - w[0]) * (d & 2 ? w[1] : 1 - w[1]) * (d & 4 ? w[2] : 1 - w[2]);
            if (wt != 0)
              v += wt * src[(static_cast<size_t>(zi) * s.y + yi) * s.x + xi];
          }
          *o++ = static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
        }
  }
  result.source_volumes = order;
  result.geometry = g;

  // The channel count is limited for this call; a volume with more channels ends in the not-ready
  // branch below and gets no gradients.
  KubDtiData* d = KUBdti_NewDiffusionTensorImageData(result.volume.get(), std::min(c, KUB_DTI_MAX_CHANNELS));
  if (!d) {
    error = "out of memory for the DTI data";
    return false;
  }
  result.dti.reset(d);
  // Takes the x spacing of the final grid, after any resampling.
  result.dti->voxel_size = static_cast<float>(g.voxel_mm[0]);
  if (!s.has_pixel_spacing)
    result.notes += "Warning: no pixel spacing (0028,0030) in the files; 1 mm assumed\n";
  if (!s.encoding) {
    result.not_ready_reason =
        "the DICOM files carry no diffusion encoding: MPG setting is NOT ready (give --mpg MPG_FILE)";
  } else if (so < 1 || c - so < KUB_DTI_MIN_DWI || c > KUB_DTI_MAX_CHANNELS) {
    // Needs at least one b = 0 volume, enough weighted ones and a channel count within the limit
    // of the DTI data.
    result.not_ready_reason = format("the DICOM files' diffusion encoding (%s) gives %d b=0 and %d weighted volumes, "
                                     "not a tensor acquisition: MPG setting is NOT ready",
                                     s.encoding_source.c_str(), so, c - so);
  } else {
    std::vector<float> b(static_cast<size_t>(c));
    std::vector<KubVector3D> vec(static_cast<size_t>(c));
    for (int32_t ch = 0; ch < c; ++ch) {
      const size_t v = static_cast<size_t>(order[static_cast<size_t>(ch)]);
      // Small values below 1 become exactly 0 here, and their vectors are null as well, whatever
      // the files say.
      b[static_cast<size_t>(ch)] = ch < so ? 0.0f : static_cast<float>(s.b[v]);
      const Vec& dl = s.direction_lps[v];
      // Projects the patient direction onto the image axes, as gradients are given in the frame of
      // the voxel grid. If the rows run along patient y, the direction (0, 1, 0) becomes x = 1.
      // Resampling leaves the axes alone, so the original ones still hold.
      vec[static_cast<size_t>(ch)] = ch < so ? KubVector3D{0, 0, 0}
                                             : KubVector3D{static_cast<float>(dot(dl, Vec{s.axis[0][0], s.axis[0][1], s.axis[0][2]})),
                                                           static_cast<float>(dot(dl, Vec{s.axis[1][0], s.axis[1][1], s.axis[1][2]})),
                                                           static_cast<float>(dot(dl, Vec{s.axis[2][0], s.axis[2][1], s.axis[2][2]}))};
    }
    if (KUBdti_SetPropertiesOfDiffusionTensorImageData(result.dti.get(), c, so, b.data(), vec.data()) != 1) {
      result.not_ready_reason = "the DICOM files' diffusion encoding was refused by the engine: MPG setting is NOT ready";
    } else {
      result.notes += format("diffusion encoding from %s: %d b=0 and %d weighted volumes\n",
                             s.encoding_source.c_str(), so, c - so);
    }
  }

  // Starts as an empty string, so the description is empty if nothing gets written to it.
  char description[2048] = "";
  const std::string first = s.description_file;
  std::string dir = directory;
  if (dir.empty() || dir.back() != '/')
    dir += '/';
  write_dicom_description(dir.c_str(), first.c_str(), description, sizeof description);
  result.description = description;
  // The first and only change to out, made once all steps that can fail are done.
  out = std::move(result);
  return true;
}

} // namespace kub::dicom
