/*
 * Writer encodes elements one at a time into bytes keyed by tag, so a data set can be filled in
 * whatever order suits the caller and body() joins it in tag order; sequences nest by taking other
 * Writers as items. Series holds one description of a scan (geometry, numbering, b values,
 * directions, pixel formula) and renders it through Writer as single-frame files, one enhanced
 * multi-frame file or one mosaic per volume. The caller fills b and direction with one entry per
 * volume before rendering. Numbering and positions come from instance() and position(), so the
 * renderings of one Series can be compared with each other and with value().
 */
#pragma once
// Test support: a small DICOM writer (explicit or implicit VR little-endian, Part 10 with its meta
// group or a raw data set, sequences of defined and undefined length) and a generator of single-frame
// diffusion series with known geometry, numbering and each vendor's encoding tags.

#include "base/byte_order.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kub_test::dicom {

// In explicit VR these types have two reserved bytes and a 32-bit length after the VR, where the
// others have a bare 16-bit length. header() relies on this to pick the layout; a type wrongly
// listed or left out would shift every byte that follows it.
inline bool long_vr(const std::string& vr) {
  for (const char* v : {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"})
    if (vr == v)
      return true;
  return false;
}

// Appends the low 16 bits, low byte first; higher bits of v are dropped, which le32 uses to write
// its upper half.
inline void le16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// Low half first: 0x01020304 is appended as 04 03 02 01.
inline void le32(std::vector<uint8_t>& b, uint32_t v) {
  le16(b, v & 0xFFFF);
  le16(b, v >> 16);
}

// One data set; elements are kept sorted by tag.
class Writer {
public:
  // The VR kind is fixed for the life of the writer. Items passed to sequence() are already
  // encoded by their own writers, so they must be built with the same kind as the writer that
  // receives them.
  explicit Writer(bool explicit_vr = true) : explicit_(explicit_vr) {}
  bool explicit_vr() const { return explicit_; }

  // The step through which the simple setters pass. DICOM values have even length, so an odd one
  // gets a zero byte for UI and OB and a space otherwise, and the length is taken after that: the
  // UID "1.2.3" is stored with length 6. Setting a tag again replaces the earlier element, which
  // mosaic() depends on when it changes what file() wrote.
  Writer& raw(uint16_t g, uint16_t e, const std::string& vr, std::vector<uint8_t> value) {
    if (value.size() % 2)
      value.push_back(vr == "UI" || vr == "OB" ? 0 : ' ');
    std::vector<uint8_t> b;
    header(b, g, e, vr, static_cast<uint32_t>(value.size()));
    b.insert(b.end(), value.begin(), value.end());
    elements_[key(g, e)] = b;
    return *this;
  }
  Writer& text(uint16_t g, uint16_t e, const std::string& vr, const std::string& s) {
    return raw(g, e, vr, std::vector<uint8_t>(s.begin(), s.end()));
  }
  Writer& us(uint16_t g, uint16_t e, uint16_t v) { return raw(g, e, "US", {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); }
  // An FD value holds its doubles back to back, eight bytes each, so a three-component direction
  // takes 24 bytes; the same pattern serves fl() with four bytes each.
  Writer& fd(uint16_t g, uint16_t e, const std::vector<double>& v) {
    std::vector<uint8_t> b(8 * v.size());
    for (size_t i = 0; i < v.size(); ++i)
      kub::put_le_f64(&b[8 * i], v[i]);
    return raw(g, e, "FD", b);
  }
  Writer& fl(uint16_t g, uint16_t e, const std::vector<float>& v) {
    std::vector<uint8_t> b(4 * v.size());
    for (size_t i = 0; i < v.size(); ++i)
      kub::put_le_f32(&b[4 * i], v[i]);
    return raw(g, e, "FL", b);
  }
  // Decimal strings are text with backslashes between the values. Eight significant digits keep a
  // number within the 16 characters a DS value may have, at the price of rounding: 1/sqrt(2) is
  // stored as 0.70710678, so readers must be compared with a tolerance.
  Writer& decimals(uint16_t g, uint16_t e, const std::vector<double>& v, const char* vr = "DS") {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.8g", v[i]);
      s += (i ? "\\" : "") + std::string(buf);
    }
    return text(g, e, vr, s);
  }
  // A sequence of items; undefined lengths end with their delimiters.
  Writer& sequence(uint16_t g, uint16_t e, const std::vector<Writer>& items, bool undefined_sequence, bool undefined_items) {
    // The body is built before the header because a defined length must count the item headers and
    // item delimiters too. One item with a single FD direction is 32 bytes, so with an item of
    // undefined length the sequence length is 8 + 32 + 8 = 48.
    std::vector<uint8_t> body;
    for (const Writer& item : items) {
      const std::vector<uint8_t> ib = item.body();
      // Item tags and delimiters carry no VR in either encoding, hence the direct writes instead
      // of header().
      le16(body, 0xFFFE);
      le16(body, 0xE000);
      le32(body, undefined_items ? 0xFFFFFFFFu : static_cast<uint32_t>(ib.size()));
      body.insert(body.end(), ib.begin(), ib.end());
      if (undefined_items) {
        le16(body, 0xFFFE);
        le16(body, 0xE00D);
        le32(body, 0);
      }
    }
    // This delimiter closes a sequence whose header says 0xFFFFFFFF; without it a reader would
    // take the elements after the sequence for further items.
    if (undefined_sequence) {
      le16(body, 0xFFFE);
      le16(body, 0xE0DD);
      le32(body, 0);
    }
    std::vector<uint8_t> b;
    header(b, g, e, "SQ", undefined_sequence ? 0xFFFFFFFFu : static_cast<uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    elements_[key(g, e)] = b;
    return *this;
  }
  // Samples are stored as 16-bit two's complement, so negative values survive the cast when the
  // reader honours a pixel representation of 1.
  Writer& pixels(const std::vector<int16_t>& px) {
    std::vector<uint8_t> b(px.size() * 2);
    for (size_t i = 0; i < px.size(); ++i)
      kub::put_le16(&b[2 * i], static_cast<uint16_t>(px[i]));
    return raw(0x7FE0, 0x0010, "OW", b);
  }
  // Encapsulated (compressed) pixel data: an empty offset table and the fragments.
  Writer& encapsulated(const std::vector<std::vector<uint8_t>>& fragments) {
    // Built by hand because raw() would write the real size, while encapsulated data is marked by
    // an undefined length. It uses the same tag as pixels(), so whichever is called last wins.
    // Fragments go in unpadded and should have even length.
    std::vector<uint8_t> b;
    header(b, 0x7FE0, 0x0010, "OB", 0xFFFFFFFFu);
    // One pass more than there are fragments: pass 0 writes the zero-length item that stands for
    // the offset table, pass f writes fragment f - 1. Two fragments thus give three items.
    for (size_t f = 0; f <= fragments.size(); ++f) {
      const std::vector<uint8_t> none;
      const std::vector<uint8_t>& frag = f == 0 ? none : fragments[f - 1];
      le16(b, 0xFFFE);
      le16(b, 0xE000);
      le32(b, static_cast<uint32_t>(frag.size()));
      b.insert(b.end(), frag.begin(), frag.end());
    }
    le16(b, 0xFFFE);
    le16(b, 0xE0DD);
    le32(b, 0);
    elements_[key(0x7FE0, 0x0010)] = b;
    return *this;
  }
  // Removes an element so that a test can drop a tag from an otherwise complete file; a tag that
  // is not there is ignored.
  void erase(uint16_t g, uint16_t e) { elements_.erase(key(g, e)); }

  // The map iterates in ascending key order, which is the tag order DICOM requires, whatever the
  // order of the setter calls.
  std::vector<uint8_t> body() const {
    std::vector<uint8_t> out;
    for (const auto& [k, b] : elements_)
      out.insert(out.end(), b.begin(), b.end());
    return out;
  }

  // A Part 10 file: preamble, "DICM", the meta group (explicit VR), then the data set.
  std::vector<uint8_t> part10(const std::string& sop_class = "1.2.840.10008.5.1.4.1.1.4",
                              const std::string& sop_instance = "1.2.3.4.5.6.7",
                              const std::string& transfer_syntax = "") const {
    // The meta group is explicit VR little-endian even when the data set is implicit, so it gets a
    // writer of its own instead of inheriting explicit_.
    Writer meta(true);
    meta.raw(0x0002, 0x0001, "OB", {0, 1});
    meta.text(0x0002, 0x0002, "UI", sop_class);
    meta.text(0x0002, 0x0003, "UI", sop_instance);
    // A transfer syntax given by the caller changes just this label; the data set is still encoded
    // by the writer's own VR kind.
    meta.text(0x0002, 0x0010, "UI",
              transfer_syntax.empty() ? (explicit_ ? "1.2.840.10008.1.2.1" : "1.2.840.10008.1.2") : transfer_syntax);
    meta.text(0x0002, 0x0012, "UI", "1.2.826.0.1.3680043.99");
    const std::vector<uint8_t> mb = meta.body();
    // The group length counts the bytes after its own element, so the other meta elements must be
    // encoded first and this one is made separately and placed ahead of them.
    Writer length(true);
    std::vector<uint8_t> gl;
    le32(gl, static_cast<uint32_t>(mb.size()));
    length.raw(0x0002, 0x0000, "UL", gl);
    std::vector<uint8_t> out(128, 0);
    out.insert(out.end(), {'D', 'I', 'C', 'M'});
    const std::vector<uint8_t> lb = length.body();
    out.insert(out.end(), lb.begin(), lb.end());
    out.insert(out.end(), mb.begin(), mb.end());
    const std::vector<uint8_t> db = body();
    out.insert(out.end(), db.begin(), db.end());
    return out;
  }

private:
  // Group in the high half, element in the low half: (0018,9087) becomes 0x00189087, so numeric
  // order equals tag order.
  static uint32_t key(uint16_t g, uint16_t e) { return (static_cast<uint32_t>(g) << 16) | e; }
  // Explicit VR takes 8 bytes for a short type such as US and 12 for a long one such as SQ.
  // Implicit VR drops the type and takes 8 bytes with a 32-bit length, so vr matters there for
  // raw()'s padding but not for the header.
  void header(std::vector<uint8_t>& b, uint16_t g, uint16_t e, const std::string& vr, uint32_t length) const {
    le16(b, g);
    le16(b, e);
    if (explicit_ && g != 0xFFFE) {
      b.push_back(static_cast<uint8_t>(vr[0]));
      b.push_back(static_cast<uint8_t>(vr[1]));
      if (long_vr(vr)) {
        le16(b, 0);
        le32(b, length);
      } else {
        // Just the low 16 bits are written, so a value of a short VR must stay below 65536 bytes.
        le16(b, length);
      }
    } else {
      le32(b, length);
    }
  }
  bool explicit_;
  std::map<uint32_t, std::vector<uint8_t>> elements_;
};

// Replaces an existing file. The directory must exist already, since ofstream does not create one.
inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A Siemens CSA header (SV10) with numeric entries.
inline std::vector<uint8_t> csa_header(const std::vector<std::pair<std::string, std::vector<double>>>& entries) {
  // Every part written below is a multiple of four bytes long, so aligning the whole buffer also
  // aligns each value.
  std::vector<uint8_t> b = {'S', 'V', '1', '0', 4, 3, 2, 1};
  le32(b, static_cast<uint32_t>(entries.size()));
  le32(b, 77);
  for (const auto& [name, values] : entries) {
    // Names sit in a fixed field of 64 bytes filled up with zeros, so a name must not be longer
    // than that.
    std::vector<uint8_t> tag(64, 0);
    std::copy(name.begin(), name.end(), tag.begin());
    b.insert(b.end(), tag.begin(), tag.end());
    le32(b, static_cast<uint32_t>(values.size())); // vm
    b.insert(b.end(), {'F', 'D', 0, 0});
    le32(b, 3);                                    // syngodt
    le32(b, static_cast<uint32_t>(values.size())); // items
    le32(b, 77);
    for (double v : values) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.8f", v);
      const std::string s = buf;
      // The length counts the closing zero but not the padding: 1000 becomes "1000.00000000", 13
      // characters, so 14 is written three times in the item header and the value takes 16 bytes.
      // A reader has to round up to four to find the next item.
      const uint32_t len = static_cast<uint32_t>(s.size() + 1);
      for (int i = 0; i < 4; ++i)
        le32(b, i == 2 ? 77 : len);
      b.insert(b.end(), s.begin(), s.end());
      b.push_back(0);
      while (b.size() % 4)
        b.push_back(0);
    }
  }
  return b;
}

// Selects how file() records b value and direction, and with it the manufacturer name. standard,
// standard_sequence and none share a neutral maker; none writes no diffusion elements at all.
enum class Vendor { standard, standard_sequence, ge, philips, siemens, siemens_csa, none };

using Vec3 = std::array<double, 3>;

// A diffusion series of single-frame files. Volume v, slice k (ascending along the normal
// row × column), row j, column i gets value(v, k, j, i).
struct Series {
  int x = 5, y = 4, z = 4;                 // columns, rows, slices
  Vec3 row{1, 0, 0}, col{0, 1, 0};         // image orientation (unit)
  Vec3 origin{-10, 20, 30};                // LPS of slice 0's first voxel
  double pixel_spacing[2] = {2.0, 2.0};    // row spacing (along col), column spacing (along row)
  double slice_gap = 3.0;                  // mm between slice centres
  bool numbered_down = false;              // instance numbers fall along the normal
  bool volume_fastest = false;             // instance = slice · V + volume, else volume · Z + slice
  bool explicit_vr = true;
  bool part10 = true;
  Vendor vendor = Vendor::standard;
  std::vector<double> b;                   // per volume
  // Must be as long as b, since both are indexed by volume without a check; entries for b = 0 are
  // needed but not written as directions.
  std::vector<Vec3> direction;             // per volume, LPS
  std::vector<int> derived;                // volumes written as DERIVED trace images (b > 0, no direction)
  bool nested_sequences = false;           // sequences holding a (0020,0013) of their own
  bool ge_b_offset = false;                // GE b values written as 10^9 + b
  std::function<void(Writer&, int v, int k)> edit; // last changes to a file
  // The default makes each voxel's origin readable from its value: volume 1, slice 2, row 3,
  // column 4 gives 1235. Values stay distinct up to 10 columns, rows and slices, and at the
  // default size they fit int16_t up to volume 32.
  std::function<int16_t(int v, int k, int j, int i)> value = [](int v, int k, int j, int i) {
    return static_cast<int16_t>(1000 * v + 100 * k + 10 * j + i + 1);
  };

  int volumes() const { return static_cast<int>(b.size()); }
  // Row cross column, of unit length as long as the two are unit vectors at right angles; the
  // defaults give (0, 0, 1).
  Vec3 normal() const {
    return {row[1] * col[2] - row[2] * col[1], row[2] * col[0] - row[0] * col[2], row[0] * col[1] - row[1] * col[0]};
  }
  // Slice k lies k gaps along the normal from origin, whatever the numbering: with the defaults
  // slice 2 is at (-10, 20, 36).
  Vec3 position(int k) const {
    const Vec3 n = normal();
    return {origin[0] + k * slice_gap * n[0], origin[1] + k * slice_gap * n[1], origin[2] + k * slice_gap * n[2]};
  }
  // Maps every (volume, slice) pair to its own number from 1 to volumes() · z. With 7 volumes of 4
  // slices, volume 1 slice 2 is 1 · 4 + 2 + 1 = 7, or 2 · 7 + 1 + 1 = 16 with volume_fastest;
  // numbered_down first turns slice 2 into 1, giving 6 and 9.
  int instance(int v, int k) const {
    const int ka = numbered_down ? z - 1 - k : k;
    return volume_fastest ? ka * volumes() + v + 1 : v * z + ka + 1;
  }

  // Builds the data set in the order geometry, diffusion encoding, pixels. edit runs last, so it
  // can replace or erase anything set here.
  Writer file(int v, int k) const {
    Writer w(explicit_vr);
    const bool is_derived = std::find(derived.begin(), derived.end(), v) != derived.end();
    w.text(0x0008, 0x0008, "CS", is_derived ? "DERIVED\\PRIMARY\\DIFFUSION\\TRACEW" : "ORIGINAL\\PRIMARY\\DIFFUSION\\NONE");
    w.text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.4");
    w.text(0x0008, 0x0018, "UI", "1.2.826.0.1.3680043.99." + std::to_string(instance(v, k)));
    w.text(0x0008, 0x0020, "DA", "20260101");
    w.text(0x0008, 0x0060, "CS", "MR");
    const char* maker = vendor == Vendor::ge        ? "GE MEDICAL SYSTEMS"
                        : vendor == Vendor::philips ? "Philips Medical Systems"
                        : vendor == Vendor::siemens || vendor == Vendor::siemens_csa ? "SIEMENS"
                                                                                       : "ACME";
    w.text(0x0008, 0x0070, "LO", maker);
    w.text(0x0008, 0x0080, "LO", "Test Hospital");
    w.text(0x0008, 0x1090, "LO", "Model 9");
    w.text(0x0010, 0x0010, "PN", "Doe^Jane");
    w.text(0x0010, 0x0020, "LO", "ID42");
    w.text(0x0018, 0x0050, "DS", "2.5");
    w.decimals(0x0018, 0x0088, {slice_gap});
    w.text(0x0020, 0x000D, "UI", "1.2.826.0.1.3680043.99.1");
    w.text(0x0020, 0x000E, "UI", "1.2.826.0.1.3680043.99.2");
    w.text(0x0020, 0x0011, "IS", "3");
    // Siemens counts acquisitions per volume; the others number one acquisition.
    const bool siemens = vendor == Vendor::siemens || vendor == Vendor::siemens_csa;
    w.text(0x0020, 0x0012, "IS", std::to_string(siemens ? v + 1 : 1));
    w.text(0x0020, 0x0013, "IS", std::to_string(instance(v, k)));
    const Vec3 p = position(k);
    w.decimals(0x0020, 0x0032, {p[0], p[1], p[2]});
    w.decimals(0x0020, 0x0037, {row[0], row[1], row[2], col[0], col[1], col[2]});
    w.us(0x0028, 0x0002, 1);
    w.text(0x0028, 0x0004, "CS", "MONOCHROME2");
    w.us(0x0028, 0x0010, static_cast<uint16_t>(y));
    w.us(0x0028, 0x0011, static_cast<uint16_t>(x));
    w.decimals(0x0028, 0x0030, {pixel_spacing[0], pixel_spacing[1]});
    // 16 bits allocated and stored, high bit 15, signed. These four elements must agree with the
    // int16_t samples that pixels() writes.
    w.us(0x0028, 0x0100, 16);
    w.us(0x0028, 0x0101, 16);
    w.us(0x0028, 0x0102, 15);
    w.us(0x0028, 0x0103, 1);
    if (nested_sequences) {
      // A referenced-study sequence of undefined length and a defined-length one, each with an item
      // holding a (0020,0013) = 0 that must not be taken for the file's own.
      Writer item(explicit_vr);
      item.text(0x0008, 0x1150, "UI", "1.2.3").text(0x0020, 0x0013, "IS", "0");
      // Group 0008 sorts before 0020, so a reader meets the nested zeros before the real instance
      // number. The three calls mix defined and undefined lengths, so skipping a sequence has to
      // work both by counting and by delimiters.
      w.sequence(0x0008, 0x1110, {item}, true, true);
      w.sequence(0x0008, 0x1111, {item, item}, false, false);
      w.sequence(0x0008, 0x1140, {item}, true, false);
    }
    const double bv = b[static_cast<size_t>(v)];
    const Vec3 g = direction[static_cast<size_t>(v)];
    // Volumes with b = 0 and derived ones have no direction. In a derived volume the b value stays
    // above zero, so the missing direction distinguishes it from a directional one.
    const bool has_dir = !is_derived && bv > 0;
    switch (vendor) {
    case Vendor::standard:
      w.fd(0x0018, 0x9087, {bv});
      if (has_dir)
        w.fd(0x0018, 0x9089, {g[0], g[1], g[2]});
      break;
    case Vendor::standard_sequence: {
      // The MR Diffusion Sequence: b value, directionality and a direction sequence.
      Writer item(explicit_vr), direction_item(explicit_vr);
      item.fd(0x0018, 0x9087, {bv});
      item.text(0x0018, 0x9075, "CS", has_dir ? "DIRECTIONAL" : "NONE");
      if (has_dir) {
        direction_item.fd(0x0018, 0x9089, {g[0], g[1], g[2]});
        item.sequence(0x0018, 0x9076, {direction_item}, false, true);
      }
      w.sequence(0x0018, 0x9117, {item}, true, false);
      break;
    }
    case Vendor::ge: {
      // GE gives the direction in the image frame: along the row, against the column, along the normal.
      const Vec3 n = normal();
      // With the default orientation the LPS direction (0.7, 0.7, 0) becomes (0.7, -0.7, 0). A
      // reader must undo the sign of the second component and the rotation to get back to LPS.
      const Vec3 gi{g[0] * row[0] + g[1] * row[1] + g[2] * row[2], -(g[0] * col[0] + g[1] * col[1] + g[2] * col[2]),
                    g[0] * n[0] + g[1] * n[1] + g[2] * n[2]};
      // A private creator at element 0010 reserves elements 1000 to 10FF of its group, so a reader
      // can tell whose private tags follow.
      w.text(0x0019, 0x0010, "LO", "GEMS_ACQU_01");
      w.text(0x0043, 0x0010, "LO", "GEMS_PARM_01");
      w.decimals(0x0043, 0x1039, {ge_b_offset ? bv + 1e9 : bv, 8, 0, 0}, "IS");
      // Here b = 0 gets an explicit zero vector, while a derived volume with b > 0 gets no
      // direction elements.
      if (has_dir || bv == 0) {
        w.decimals(0x0019, 0x10BB, {has_dir ? gi[0] : 0.0});
        w.decimals(0x0019, 0x10BC, {has_dir ? gi[1] : 0.0});
        w.decimals(0x0019, 0x10BD, {has_dir ? gi[2] : 0.0});
      }
      break;
    }
    case Vendor::philips:
      w.text(0x2001, 0x0010, "LO", "Philips Imaging DD 001");
      w.text(0x2005, 0x0010, "LO", "Philips MR Imaging DD 001");
      w.fl(0x2001, 0x1003, {static_cast<float>(bv)});
      // In this encoding the components are present for every volume: a derived one shows b > 0
      // with a zero vector instead of lacking the elements.
      w.fl(0x2005, 0x10B0, {static_cast<float>(has_dir ? g[0] : 0)});
      w.fl(0x2005, 0x10B1, {static_cast<float>(has_dir ? g[1] : 0)});
      w.fl(0x2005, 0x10B2, {static_cast<float>(has_dir ? g[2] : 0)});
      break;
    case Vendor::siemens:
      w.text(0x0019, 0x0010, "LO", "SIEMENS MR HEADER");
      // An integer string, so a fractional b value is cut to its whole part.
      w.text(0x0019, 0x100C, "IS", std::to_string(static_cast<int>(bv)));
      if (has_dir)
        w.fd(0x0019, 0x100E, {g[0], g[1], g[2]});
      break;
    case Vendor::siemens_csa: {
      w.text(0x0029, 0x0010, "LO", "SIEMENS CSA HEADER");
      const Vec3 n = normal();
      // B_value follows other entries, so it has to be found by name, not by place.
      std::vector<std::pair<std::string, std::vector<double>>> e = {
          {"EchoLinePosition", {32}}, {"SliceNormalVector", {n[0], n[1], n[2]}}, {"B_value", {bv}}};
      if (has_dir)
        e.push_back({"DiffusionGradientDirection", {g[0], g[1], g[2]}});
      w.raw(0x0029, 0x1010, "OB", csa_header(e));
      break;
    }
    case Vendor::none:
      break;
    }
    // Row by row, column fastest, as DICOM stores a frame.
    std::vector<int16_t> px(static_cast<size_t>(x * y));
    for (int j = 0; j < y; ++j)
      for (int i = 0; i < x; ++i)
        px[static_cast<size_t>(j * x + i)] = value(v, k, j, i);
    w.pixels(px);
    if (edit)
      edit(w, v, k);
    return w;
  }

  std::string transfer_syntax; // empty: the one of the VR kind
  // The instance UID passed to the meta group is the one file() puts in (0008,0018); the two are
  // meant to match within a file. Without part10 the bytes start directly with the first element.
  std::vector<uint8_t> bytes(int v, int k) const {
    const Writer w = file(v, k);
    return part10 ? w.part10("1.2.840.10008.5.1.4.1.1.4", "1.2.826.0.1.3680043.99." + std::to_string(instance(v, k)),
                             transfer_syntax)
                  : w.body();
  }
  // The whole series as one enhanced multi-frame file: frames in acquisition (instance) order, each
  // with its position, diffusion encoding and frame type; orientation and pixel measures shared.
  std::vector<uint8_t> enhanced(bool undefined_lengths = true) const {
    // Uses geometry, numbering, b, direction, derived and value, but not vendor, nested_sequences,
    // edit or part10: the result is a Part 10 file with the standard diffusion elements.
    const int frames = volumes() * z;
    std::vector<std::pair<int, int>> order(static_cast<size_t>(frames));
    // instance() gives each pair a different number in 1..frames, so every slot is filled exactly
    // once and frame f holds instance f + 1.
    for (int v = 0; v < volumes(); ++v)
      for (int k = 0; k < z; ++k)
        order[static_cast<size_t>(instance(v, k) - 1)] = {v, k};
    Writer w(explicit_vr);
    w.text(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY\\DIFFUSION\\NONE");
    w.text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.4.1");
    w.text(0x0008, 0x0018, "UI", "1.2.826.0.1.3680043.99.500");
    w.text(0x0008, 0x0060, "CS", "MR");
    w.text(0x0008, 0x0070, "LO", "Philips Medical Systems");
    w.text(0x0020, 0x000D, "UI", "1.2.826.0.1.3680043.99.1");
    w.text(0x0020, 0x000E, "UI", "1.2.826.0.1.3680043.99.5");
    w.text(0x0020, 0x0013, "IS", "1");
    w.text(0x0028, 0x0008, "IS", std::to_string(frames));
    w.us(0x0028, 0x0002, 1);
    w.text(0x0028, 0x0004, "CS", "MONOCHROME2");
    w.us(0x0028, 0x0010, static_cast<uint16_t>(y));
    w.us(0x0028, 0x0011, static_cast<uint16_t>(x));
    w.us(0x0028, 0x0100, 16);
    w.us(0x0028, 0x0101, 16);
    w.us(0x0028, 0x0102, 15);
    w.us(0x0028, 0x0103, 1);
    Writer orientation(explicit_vr), measures(explicit_vr), shared(explicit_vr);
    orientation.decimals(0x0020, 0x0037, {row[0], row[1], row[2], col[0], col[1], col[2]});
    measures.decimals(0x0028, 0x0030, {pixel_spacing[0], pixel_spacing[1]});
    measures.text(0x0018, 0x0050, "DS", "2.5");
    measures.decimals(0x0018, 0x0088, {slice_gap});
    shared.sequence(0x0020, 0x9116, {orientation}, false, false);
    shared.sequence(0x0028, 0x9110, {measures}, undefined_lengths, false);
    w.sequence(0x5200, 0x9229, {shared}, false, false);
    std::vector<Writer> dimensions;
    // The order of these pointers fixes the meaning of the index values written per frame: stack,
    // position in the stack, volume. Changing one list means changing the other.
    for (uint16_t e : {0x9056, 0x9057, 0x9128}) {
      Writer d(explicit_vr);
      std::vector<uint8_t> at;
      // An AT value is a tag stored as two 16-bit numbers, group first, not as one 32-bit number.
      le16(at, 0x0020);
      le16(at, e);
      d.raw(0x0020, 0x9165, "AT", at);
      d.raw(0x0020, 0x9167, "AT", {0x20, 0x00, 0x11, 0x91}); // in the Frame Content Sequence
      dimensions.push_back(d);
    }
    w.sequence(0x0020, 0x9222, dimensions, false, false);
    std::vector<Writer> items;
    std::vector<int16_t> px;
    for (const auto& [v, k] : order) {
      const bool is_derived = std::find(derived.begin(), derived.end(), v) != derived.end();
      const double bv = b[static_cast<size_t>(v)];
      const Vec3 g = direction[static_cast<size_t>(v)];
      Writer item(explicit_vr), content(explicit_vr), position(explicit_vr), diffusion(explicit_vr),
          gradient(explicit_vr), type(explicit_vr);
      // Dimension index values: stack, position in the stack, volume (the pointers below).
      std::vector<uint8_t> index;
      le32(index, 1);
      // Position in the stack follows k along the normal, so with numbered_down it runs against
      // the frame order.
      le32(index, static_cast<uint32_t>(k + 1));
      le32(index, static_cast<uint32_t>(v + 1));
      content.raw(0x0020, 0x9157, "UL", index);
      content.text(0x0020, 0x9056, "SH", "1");
      std::vector<uint8_t> in_stack, temporal;
      le32(in_stack, static_cast<uint32_t>(k + 1));
      le32(temporal, static_cast<uint32_t>(v + 1));
      content.raw(0x0020, 0x9057, "UL", in_stack);
      content.raw(0x0020, 0x9128, "UL", temporal);
      const Vec3 p = position_of(k);
      position.decimals(0x0020, 0x0032, {p[0], p[1], p[2]});
      diffusion.fd(0x0018, 0x9087, {bv});
      // derived is tested first, so such a volume is ISOTROPIC whatever its b value, and the
      // gradient sequence below is left out for it.
      diffusion.text(0x0018, 0x9075, "CS", is_derived ? "ISOTROPIC" : bv > 0 ? "DIRECTIONAL" : "NONE");
      if (!is_derived && bv > 0) {
        gradient.fd(0x0018, 0x9089, {g[0], g[1], g[2]});
        diffusion.sequence(0x0018, 0x9076, {gradient}, undefined_lengths, undefined_lengths);
      }
      type.text(0x0008, 0x9007, "CS", is_derived ? "DERIVED\\PRIMARY\\DIFFUSION\\ISOTROPIC" : "ORIGINAL\\PRIMARY\\DIFFUSION\\NONE");
      item.sequence(0x0020, 0x9111, {content}, undefined_lengths, false)
          .sequence(0x0020, 0x9113, {position}, false, undefined_lengths)
          .sequence(0x0018, 0x9117, {diffusion}, undefined_lengths, undefined_lengths)
          .sequence(0x0018, 0x9226, {type}, false, false);
      items.push_back(item);
      // Samples are appended in the same pass as the frame's item, which keeps the n-th item and
      // the n-th block of x · y samples together.
      for (int j = 0; j < y; ++j)
        for (int i = 0; i < x; ++i)
          px.push_back(value(v, k, j, i));
    }
    w.sequence(0x5200, 0x9230, items, undefined_lengths, undefined_lengths);
    w.pixels(px);
    return w.part10("1.2.840.10008.5.1.4.1.1.4.1", "1.2.826.0.1.3680043.99.500", transfer_syntax);
  }
  Vec3 position_of(int k) const { return position(k); }

  // Volume v as a Siemens mosaic: the z slices tiled row by row, ceil(sqrt(z)) tiles a side, in slice
  // order along the CSA slice normal (against the normal when numbered down).
  std::vector<uint8_t> mosaic(int v) const {
    // The small subtraction keeps rounding in the square root from pushing a perfect square up to
    // the next side. 4 slices give 2 tiles a side, 5 give 3.
    const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(z)) - 1e-9));
    const int mc = side * x, mr = side * y;
    // Starts from the file of the slice in the first tile and then overwrites what differs in a
    // mosaic. edit has already run inside file(), so its changes to the elements set below are
    // lost.
    Writer w = file(v, numbered_down ? z - 1 : 0);
    w.text(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY\\DIFFUSION\\NONE\\ND\\MOSAIC");
    w.text(0x0008, 0x0070, "LO", "SIEMENS");
    w.text(0x0020, 0x0013, "IS", std::to_string(v + 1));
    w.text(0x0020, 0x0012, "IS", std::to_string(v + 1));
    w.us(0x0028, 0x0010, static_cast<uint16_t>(mr));
    w.us(0x0028, 0x0011, static_cast<uint16_t>(mc));
    // Rows and columns now describe the whole mosaic, so this is where the size of one tile is
    // recorded; it has four values, hence raw() instead of us().
    std::vector<uint16_t> matrix = {0, static_cast<uint16_t>(x), static_cast<uint16_t>(y), 0};
    std::vector<uint8_t> m;
    for (uint16_t e : matrix)
      le16(m, e);
    w.raw(0x0018, 0x1310, "US", m);
    const Vec3 n = normal();
    // Tiles run along the normal written in the CSA header, so when numbering falls the normal is
    // reversed and the first tile is slice z - 1.
    const double sign = numbered_down ? -1.0 : 1.0;
    const Vec3 first = position(numbered_down ? z - 1 : 0);
    // The position is that of the mosaic's corner if the whole mosaic were centred on the first
    // slice. With the defaults the mosaic is 10 × 8, so (-10, 20, 30) moves by 5 mm along the row
    // and 4 mm along the column to (-15, 16, 30). A reader must add this shift back.
    Vec3 corner;
    for (int a = 0; a < 3; ++a)
      corner[a] = first[a] - row[a] * pixel_spacing[1] * (mc - x) / 2.0 - col[a] * pixel_spacing[0] * (mr - y) / 2.0;
    w.decimals(0x0020, 0x0032, {corner[0], corner[1], corner[2]});
    const double bv = b[static_cast<size_t>(v)];
    const Vec3 g = direction[static_cast<size_t>(v)];
    std::vector<std::pair<std::string, std::vector<double>>> e = {
        {"NumberOfImagesInMosaic", {static_cast<double>(z)}},
        {"SliceNormalVector", {sign * n[0], sign * n[1], sign * n[2]}},
        {"B_value", {bv}}};
    if (bv > 0)
      e.push_back({"DiffusionGradientDirection", {g[0], g[1], g[2]}});
    w.text(0x0029, 0x0010, "LO", "SIEMENS CSA HEADER");
    w.raw(0x0029, 0x1010, "OB", csa_header(e));
    // Zero-filled because the tiles after the last slice stay empty, four of nine for 5 slices.
    std::vector<int16_t> px(static_cast<size_t>(mc * mr), 0);
    // t counts tiles and k is the slice shown there. With 5 slices of 5 × 4 voxels, tile 4 is in
    // tile row 1 and tile column 1, so its first sample is at row 4, column 5 of a mosaic 15
    // samples wide.
    for (int t = 0; t < z; ++t) {
      const int k = numbered_down ? z - 1 - t : t;
      for (int j = 0; j < y; ++j)
        for (int i = 0; i < x; ++i)
          px[static_cast<size_t>((t / side * y + j) * mc + t % side * x + i)] = value(v, k, j, i);
    }
    w.pixels(px);
    return w.part10("1.2.840.10008.5.1.4.1.1.4", "1.2.826.0.1.3680043.99.7" + std::to_string(v), transfer_syntax);
  }
  // Multiplying modulo the prime 1009 scrambles the names yet keeps them distinct for up to 1009
  // volumes: volumes 0, 1 and 2 get 0, 856 and 703.
  void write_mosaics(const std::string& directory) const {
    for (int v = 0; v < volumes(); ++v)
      write_file(directory + "/MOSAIC" + std::to_string((v * 7919) % 1009), mosaic(v));
  }

  // File name of volume v, slice k: not in acquisition order, so that listing order helps nothing.
  std::string name(int v, int k) const {
    // Unique while instance numbers stay below the prime 100003. Instance 1 is IM7919 and instance
    // 13 is IM2944.
    const int n = instance(v, k);
    return "IM" + std::to_string((n * 7919) % 100003);
  }
  void write(const std::string& directory) const {
    for (int v = 0; v < volumes(); ++v)
      for (int k = 0; k < z; ++k)
        write_file(directory + "/" + name(v, k), bytes(v, k));
  }
};

// Six non-collinear directions plus one b = 0, the smallest tensor acquisition.
inline void six_directions(Series& s, double b = 1000) {
  // Sets b and direction together so that they stay the same length; the other fields of the
  // series are left alone.
  s.b = {0, b, b, b, b, b, b};
  const double r = 1 / std::sqrt(2.0);
  // Each coordinate plane holds two unit directions. Their difference isolates one off-diagonal
  // tensor element and their sums determine the three diagonal ones, so the six measurements fix
  // all six unknowns.
  s.direction = {{0, 0, 0}, {r, 0, r}, {-r, 0, r}, {0, r, r}, {0, r, -r}, {r, r, 0}, {-r, r, 0}};
}

} // namespace kub_test::dicom
