#pragma once
// A DICOM data set walked as the standard lays it out: the Part 10 meta group (always explicit VR
// little-endian) after the 128-byte preamble and "DICM" (or "DICM" at 0, or a raw data set), then the
// data set in the syntax its transfer syntax names (explicit or implicit VR little-endian). A raw
// data set without meta group is explicit when its first element carries a VR.
//
// Sequences of defined and undefined length are parsed into their items; item and sequence
// delimiters end what they delimit, so a top-level lookup never sees a nested element. Every length
// is checked against what encloses it. Big-endian and deflated transfer syntaxes are refused by name;
// compressed (encapsulated) pixel data is recognised and named, never decoded.
//
// Explicit VR, element header (little-endian):
//   OFFSET SIZE DESCRIPTION
//   0      2    group
//   2      2    element
//   4      2    VR, two letters
//   6      2    length (VRs with 16-bit lengths), or 2 reserved bytes followed by
//   8      4    length (OB OD OF OL OV OW SQ SV UC UN UR UT UV); 0xFFFFFFFF: undefined
// Implicit VR: group, element, 4-byte length. Items (FFFE,E000) and delimiters (FFFE,E00D / E0DD)
// have no VR in either syntax. An unknown VR in an explicit data set is read as older writers meant
// it: bytes 4-7 as a 32-bit length when byte 5 is below 'A' (or bytes 4-5 are FF FF), else a 16-bit
// length at bytes 6-7 (a 0 there in group 7F88, 7FE0 or FFFE takes bytes 4-7 instead).
//
// Any thread; a DataSet is a plain value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kub::dicom {

struct Element;
using Elements = std::vector<Element>;

struct Element {
  uint16_t group = 0;
  uint16_t element = 0;
  char vr[3] = {0, 0, 0}; // two letters, or empty (implicit syntax, items)
  int64_t offset = 0;     // value offset in the file
  int64_t length = 0;     // value length; -1 for an undefined length
  std::vector<Elements> items; // a sequence's items (also parsed from implicit values that hold items)
  bool encapsulated = false;   // pixel data of undefined length: compressed fragments
};

struct DataSet {
  std::vector<uint8_t> bytes;  // the whole file
  Elements elements;           // top level, file order
  bool dicm = false;           // Part 10 marker present
  bool explicit_vr = true;     // syntax of the data set
  std::string transfer_syntax; // (0002,0010), trailing blanks and NULs cut; empty when absent
  std::string error;           // empty when the whole file was walked; else why the walk stopped
  int64_t error_offset = -1;   // where it stopped

  // Top-level element, or nullptr.
  const Element* find(uint16_t group, uint16_t element) const;
  // Value bytes of an element (nullptr, 0 when the element is missing or of undefined length).
  const uint8_t* value(const Element* e, size_t* length) const;
  // Text value with leading and trailing blanks and NULs cut; false when missing.
  bool text(uint16_t group, uint16_t element, std::string& out) const;
  bool text(const Elements& in, uint16_t group, uint16_t element, std::string& out) const;
  // Backslash-separated decimal numbers (DS, IS); the count read, at most n.
  int numbers(uint16_t group, uint16_t element, double* out, int n) const;
  int numbers(const Elements& in, uint16_t group, uint16_t element, double* out, int n) const;
  // Binary values: US (2 bytes), FL (4), FD (8) each; the count read, at most n.
  int unsigned16(uint16_t group, uint16_t element, uint16_t* out, int n) const;
  int float32(uint16_t group, uint16_t element, double* out, int n) const;
  int float64(uint16_t group, uint16_t element, double* out, int n) const;
  int float64(const Elements& in, uint16_t group, uint16_t element, double* out, int n) const;
};

// Elements found in a list (top level or an item).
const Element* find_in(const Elements& list, uint16_t group, uint16_t element);

enum class ReadResult {
  ok,           // walked to the end
  no_file,      // cannot be opened or read (error says why)
  not_regular,  // not a regular file (FIFO, device, directory): never opened for reading
  too_large,    // larger than max_bytes
  broken,       // walked part way: error, error_offset and the elements before it are set
};

// Reads the file at path (regular files only, at most max_bytes) and walks it. The data set is filled
// as far as it could be walked in every case but no_file / not_regular / too_large.
ReadResult read_dataset(const char* path, DataSet& out, int64_t max_bytes = int64_t{1} << 31);
// Walks bytes already in memory.
ReadResult parse_dataset(std::vector<uint8_t> bytes, DataSet& out);

// What a transfer syntax means for this reader.
enum class Syntax { implicit_le, explicit_le, big_endian, deflated, compressed, unknown };
Syntax classify_transfer_syntax(const std::string& uid);
// A short name: "JPEG baseline", "JPEG 2000", "RLE", "explicit VR big endian", ...
std::string transfer_syntax_name(const std::string& uid);

} // namespace kub::dicom
