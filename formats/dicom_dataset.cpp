// DICOM data set walker: elements, sequences and items, lengths checked against their container.

#include "formats/dicom_dataset.h"

#include "base/byte_order.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kub::dicom {
namespace {

// Walker::walk and walk_items call each other once per nesting level, so this limit also bounds
// the call stack on a file that nests without end.
constexpr int k_max_depth = 24; // nested sequences; deeper is no image header

// Takes the two raw header bytes. The same test picks the header layout of an element and tells an
// explicit data set from an implicit one when no transfer syntax is named.
bool is_vr(uint8_t a, uint8_t b) {
  static const char* const list[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO", "LT",
                                     "OB", "OD", "OF", "OL", "OV", "OW", "PN", "SH", "SL", "SQ", "SS", "ST",
                                     "SV", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "UV"};
  for (const char* v : list)
    if (a == static_cast<uint8_t>(v[0]) && b == static_cast<uint8_t>(v[1]))
      return true;
  return false;
}

// True for VRs with a 12-byte header: two reserved bytes, then a 32-bit length. Every entry must
// also be in is_vr's list, and a VR missing here would have its reserved bytes read as a 16-bit
// length, which puts the walk out of step.
bool has_long_length(const char* vr) {
  static const char* const list[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
  for (const char* v : list)
    if (std::strcmp(vr, v) == 0)
      return true;
  return false;
}

std::string tag_text(uint16_t g, uint16_t e) {
  char b[16];
  std::snprintf(b, sizeof b, "(%04X,%04X)", g, e);
  return b;
}

// Recursive descent over the bytes. walk reads elements and hands sequences to walk_items, which
// calls walk for each item. All share one position passed by reference, and a false return unwinds
// the whole descent with the reason left in the data set.
class Walker {
public:
  // Both arguments are kept by reference, so the byte vector must not be moved or resized while
  // the walker is in use.
  Walker(const std::vector<uint8_t>& b, DataSet& ds) : b_(b), ds_(ds) {}

  // Elements from pos up to end (or up to the delimiter `until` when until_tag is set). Returns false
  // with the data set's error set.
  bool walk(int64_t& pos, int64_t end, bool explicit_vr, Elements& out, int depth, bool stop_at_item_end,
            bool meta_only = false) {
    while (pos < end) {
      // Eight bytes is the shortest header in either syntax, so everything up to h[7] may be read
      // after this check. The 12-byte form checks again for itself.
      if (end - pos < 8)
        return fail(pos, "an element header is cut short by the end of its container");
      const uint8_t* h = b_.data() + pos;
      const uint16_t g = get_le16(h), e = get_le16(h + 2);
      // Returns with pos still on the first element outside group 0002, so the caller can go on
      // from there in the syntax of the data set proper.
      if (meta_only && g != 0x0002)
        return true;
      // Tags of group FFFE carry no VR and must be caught before the VR is looked at. Only an item
      // of undefined length may end here; item starts and sequence delimiters are consumed by
      // walk_items.
      if (g == 0xFFFE) {
        const uint32_t len = get_le32(h + 4);
        if (e == 0xE00D && stop_at_item_end) {
          pos += 8;
          if (len != 0)
            return fail(pos - 8, "an item delimiter with a non-zero length");
          stop_at_item_end = false;
          return true;
        }
        return fail(pos, "item or delimiter " + tag_text(g, e) + " outside a sequence");
      }
      // Stops at zero filling, which would otherwise read as a long run of empty elements.
      if (g == 0 && e == 0)
        return fail(pos, "invalid element (0000,0000)");
      Element el;
      el.group = g;
      el.element = e;
      int64_t header = 8;
      int64_t len = 0;
      // Syntax for nested items, which can differ from that of the element holding them: it turns
      // implicit below when the VR is UN or not recognised.
      bool item_syntax_implicit = !explicit_vr;
      if (explicit_vr && is_vr(h[4], h[5])) {
        el.vr[0] = static_cast<char>(h[4]);
        el.vr[1] = static_cast<char>(h[5]);
        if (has_long_length(el.vr)) {
          if (end - pos < 12)
            return fail(pos, "an element header is cut short by the end of its container");
          const uint32_t l = get_le32(h + 8);
          // Lengths are widened to 64 bits so that -1 can mean undefined while large 32-bit
          // lengths stay positive.
          len = l == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(l);
          header = 12;
          if (std::strcmp(el.vr, "UN") == 0)
            item_syntax_implicit = true; // the contents of UN are implicit VR
        } else {
          len = get_le16(h + 6);
        }
      } else if (explicit_vr) {
        // No VR an explicit writer would give: the older header rules.
        if ((h[4] == 0xFF && h[5] == 0xFF) || h[5] < 0x41) {
          // Bytes 10 02 00 00 land here because the second one, 02, is below 41 hex; read together
          // they give a length of 528.
          const uint32_t l = get_le32(h + 4);
          len = l == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(l);
        } else {
          // Read as signed, so a value from 8000 hex upwards comes out negative and is refused
          // below instead of passing for the -1 of an undefined length.
          len = static_cast<int16_t>(get_le16(h + 6));
          // For pixel data, bytes 00 80 00 00 have a zero in the upper half, so all four are read
          // again as one length, 32768.
          if (len == 0 && (g == 0x7F88 || g == 0x7FE0 || g == 0xFFFE))
            len = static_cast<int32_t>(get_le32(h + 4));
          if (len < 0)
            return fail(pos, "element " + tag_text(g, e) + " has a negative length");
        }
        item_syntax_implicit = true;
      } else {
        const uint32_t l = get_le32(h + 4);
        len = l == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(l);
      }
      el.offset = pos + header;
      el.length = len;
      pos = el.offset;
      // With no length given, the end is found only by walking the contents to their delimiter.
      // el.length stays -1, so value() yields nothing for such an element and a sequence is
      // reached through its items.
      if (len < 0) {
        if (depth >= k_max_depth)
          return fail(pos, "sequences nested too deeply");
        if (g == 0x7FE0 && e == 0x0010) {
          el.encapsulated = true;
          if (!skip_fragments(pos, end))
            return false;
        } else if (!walk_items(pos, end, -1, item_syntax_implicit ? false : explicit_vr, el, depth + 1)) {
          return false;
        }
      } else {
        // The limit is the end of the enclosing container, not of the file, so a nested value
        // cannot reach into its parent's next element. Subtracting keeps the comparison free of
        // overflow.
        if (end - pos < len) {
          char msg[160];
          std::snprintf(msg,
                        sizeof msg,
                        "the value of %s needs %lld bytes, %lld are left",
                        tag_text(g, e).c_str(),
                        static_cast<long long>(len),
                        static_cast<long long>(end - pos));
          return fail(pos, msg);
        }
        const bool sq = std::strcmp(el.vr, "SQ") == 0;
        // Implicit headers do not name sequences, so a value without VR is tried as one when it
        // starts with an item tag (FFFE,E000). At least 8 bytes are needed to hold that item
        // header.
        const bool maybe_items = !sq && el.vr[0] == 0 && len >= 8 && get_le16(b_.data() + pos) == 0xFFFE &&
                                 get_le16(b_.data() + pos + 2) == 0xE000;
        if ((sq || maybe_items) && depth < k_max_depth) {
          // Items of a defined-length sequence. An implicit value that only looks like items is kept
          // opaque when it does not walk.
          int64_t p = pos;
          // The trial runs on a copy of the element and its own position p, so a failed attempt
          // leaves neither half-read items in el nor a moved pos.
          Element trial = el;
          const std::string saved = ds_.error;
          const int64_t saved_at = ds_.error_offset;
          if (walk_items(p, pos + len, pos + len, item_syntax_implicit ? false : explicit_vr, trial, depth + 1))
            el.items = std::move(trial.items);
          else if (sq)
            return false;
          else {
            // fail() keeps the first error only, so the trial's message has to be removed here.
            // Left in place, it would hide a later real error and mark a fully walked file as
            // stopped.
            ds_.error = saved;
            ds_.error_offset = saved_at;
          }
        } else if (sq) {
          // Only a declared SQ is refused at the depth limit; an implicit value that merely
          // resembles items stays opaque there.
          return fail(pos, "sequences nested too deeply");
        }
        pos += len;
      }
      // Added only once its value has been checked or walked, so after a failure the list holds
      // just the complete elements before the break.
      out.push_back(std::move(el));
    }
    // The container ended before the (FFFE,E00D) that an item of undefined length must have.
    if (stop_at_item_end)
      return fail(pos, "an item of undefined length has no delimiter");
    return true;
  }

  bool ok() const { return ds_.error.empty(); }

private:
  // Items of a sequence from pos: up to seq_end when defined (>= 0), else up to (FFFE,E0DD).
  bool walk_items(int64_t& pos, int64_t end, int64_t seq_end, bool explicit_vr, Element& seq, int depth) {
    const int64_t limit = seq_end >= 0 ? seq_end : end;
    while (true) {
      // A defined sequence ends exactly at its length. Being tested before the header is read,
      // this also accepts an empty sequence.
      if (seq_end >= 0 && pos == seq_end)
        return true;
      if (limit - pos < 8)
        return fail(pos, seq_end >= 0 ? "a sequence's items overrun its length"
                                      : "a sequence of undefined length has no delimiter");
      const uint8_t* h = b_.data() + pos;
      const uint16_t g = get_le16(h), e = get_le16(h + 2);
      const uint32_t l = get_le32(h + 4);
      // The header is stepped over before it is judged, hence the pos - 8 in the errors that
      // concern the header itself.
      pos += 8;
      // A delimiter counts only when the length is undefined. Inside a sequence of defined length
      // it falls through to the next check and is an error.
      if (g == 0xFFFE && e == 0xE0DD && seq_end < 0)
        return l == 0 ? true : fail(pos - 8, "a sequence delimiter with a non-zero length");
      if (g != 0xFFFE || e != 0xE000)
        return fail(pos - 8, "a sequence holds " + tag_text(g, e) + " where an item belongs");
      Elements item;
      // The item's own delimiter ends it, and walk moves pos past that delimiter. The depth is
      // passed on unchanged because an item and its sequence count as one level.
      if (l == 0xFFFFFFFFu) {
        if (!walk(pos, limit, explicit_vr, item, depth, true))
          return false;
      } else {
        if (limit - pos < static_cast<int64_t>(l))
          return fail(pos, "an item overruns its sequence");
        // walk never passes the end it is given, so on success pos equals item_end and the next
        // item header starts there.
        const int64_t item_end = pos + l;
        if (!walk(pos, item_end, explicit_vr, item, depth, false))
          return false;
      }
      seq.items.push_back(std::move(item));
    }
  }

  // Encapsulated pixel data: items of defined length up to (FFFE,E0DD).
  bool skip_fragments(int64_t& pos, int64_t end) {
    // Fragments are stepped over by length without looking at their bytes, as compressed data may
    // contain anything, including bytes that look like a delimiter.
    while (true) {
      if (end - pos < 8)
        return fail(pos, "encapsulated pixel data has no sequence delimiter");
      const uint8_t* h = b_.data() + pos;
      const uint16_t g = get_le16(h), e = get_le16(h + 2);
      const uint32_t l = get_le32(h + 4);
      pos += 8;
      if (g == 0xFFFE && e == 0xE0DD)
        return true;
      // A fragment of undefined length is refused, since there would be no way to tell where it
      // ends.
      if (g != 0xFFFE || e != 0xE000 || l == 0xFFFFFFFFu)
        return fail(pos - 8, "encapsulated pixel data holds something other than fragments");
      if (end - pos < static_cast<int64_t>(l))
        return fail(pos, "a pixel data fragment runs past the end of the file");
      pos += l;
    }
  }

  // The innermost cause is reported first and kept while the callers unwind. It returns false so
  // that a caller can report and leave in one statement.
  bool fail(int64_t at, const std::string& why) {
    if (ds_.error.empty()) {
      ds_.error = why;
      ds_.error_offset = at;
    }
    return false;
  }

  const std::vector<uint8_t>& b_;
  DataSet& ds_;
};

// Cuts the padding at both ends and leaves blanks inside the text alone. A value made only of
// padding gives an empty string.
std::string trimmed(const uint8_t* p, size_t n) {
  size_t a = 0, b = n;
  while (a < b && (p[a] == ' ' || p[a] == 0))
    ++a;
  while (b > a && (p[b - 1] == ' ' || p[b - 1] == 0))
    --b;
  return std::string(reinterpret_cast<const char*>(p + a), b - a);
}

} // namespace

// The first match wins when a tag occurs twice. The pointer refers into the list and is invalid
// once the list is changed or destroyed.
const Element* find_in(const Elements& list, uint16_t group, uint16_t element) {
  for (const Element& e : list)
    if (e.group == group && e.element == element)
      return &e;
  return nullptr;
}

const Element* DataSet::find(uint16_t group, uint16_t element) const { return find_in(elements, group, element); }

// The element must belong to this data set, as its offset counts from the start of bytes. An empty
// value gives length 0 with a non-null pointer, which sets it apart from a missing one.
const uint8_t* DataSet::value(const Element* e, size_t* length) const {
  if (!e || e->length < 0 || e->offset < 0 || e->offset + e->length > static_cast<int64_t>(bytes.size())) {
    if (length)
      *length = 0;
    return nullptr;
  }
  if (length)
    *length = static_cast<size_t>(e->length);
  return bytes.data() + e->offset;
}

// An element that is present but empty returns true with empty text. On false, out keeps its
// former content.
bool DataSet::text(const Elements& in, uint16_t group, uint16_t element, std::string& out) const {
  size_t n = 0;
  const Element* e = find_in(in, group, element);
  const uint8_t* p = value(e, &n);
  if (!e || e->length < 0)
    return false;
  out = p ? trimmed(p, n) : std::string();
  return true;
}

bool DataSet::text(uint16_t group, uint16_t element, std::string& out) const {
  return text(elements, group, element, out);
}

// Reads up to the first component that does not parse: "0.5\0.25" gives 2 numbers, while "3\\7"
// gives 1 because its middle component is empty. Entries of out past the returned count are not
// written.
int DataSet::numbers(const Elements& in, uint16_t group, uint16_t element, double* out, int n) const {
  std::string s;
  if (!text(in, group, element, s))
    return 0;
  int count = 0;
  const char* p = s.c_str();
  while (count < n && *p) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(p, &end);
    // Stops at text that is no number and at one outside the range of a double; the numbers before
    // it still count.
    if (end == p || errno == ERANGE)
      break;
    out[count++] = v;
    p = end;
    // Skips blanks between a number and its separator, and returns when the end of the string is
    // reached.
    while (*p == ' ' || *p == '\0')
      if (!*p++)
        return count;
    if (*p != '\\')
      break;
    ++p;
  }
  return count;
}

int DataSet::numbers(uint16_t group, uint16_t element, double* out, int n) const {
  return numbers(elements, group, element, out, n);
}

// Only whole values are counted, so 5 bytes give 2 numbers. The VR is not consulted; the caller
// must know that the element is of this type.
int DataSet::unsigned16(uint16_t group, uint16_t element, uint16_t* out, int n) const {
  size_t len = 0;
  const uint8_t* p = value(find(group, element), &len);
  int count = 0;
  for (; p && count < n && len >= 2 * static_cast<size_t>(count + 1); ++count)
    out[count] = get_le16(p + 2 * count);
  return count;
}

int DataSet::float32(uint16_t group, uint16_t element, double* out, int n) const {
  size_t len = 0;
  const uint8_t* p = value(find(group, element), &len);
  int count = 0;
  for (; p && count < n && len >= 4 * static_cast<size_t>(count + 1); ++count) {
    // The bit pattern is put together from little-endian bytes and copied, which avoids unaligned
    // access and does not depend on the host's byte order.
    const uint32_t u = get_le32(p + 4 * count);
    float f;
    std::memcpy(&f, &u, 4);
    out[count] = f;
  }
  return count;
}

int DataSet::float64(const Elements& in, uint16_t group, uint16_t element, double* out, int n) const {
  size_t len = 0;
  const uint8_t* p = value(find_in(in, group, element), &len);
  int count = 0;
  for (; p && count < n && len >= 8 * static_cast<size_t>(count + 1); ++count) {
    // The low 32-bit word comes first in the file, so the second word is shifted into the upper
    // half.
    const uint64_t u = static_cast<uint64_t>(get_le32(p + 8 * count)) |
                       (static_cast<uint64_t>(get_le32(p + 8 * count + 4)) << 32);
    double d;
    std::memcpy(&d, &u, 8);
    out[count] = d;
  }
  return count;
}

int DataSet::float64(uint16_t group, uint16_t element, double* out, int n) const {
  return float64(elements, group, element, out, n);
}

// Compares the whole UID, so padding must be trimmed first. A UID not listed here counts as
// compressed, and parse_dataset then walks that data set as explicit VR.
Syntax classify_transfer_syntax(const std::string& uid) {
  if (uid.empty())
    return Syntax::unknown;
  if (uid == "1.2.840.10008.1.2")
    return Syntax::implicit_le;
  if (uid == "1.2.840.10008.1.2.1")
    return Syntax::explicit_le;
  if (uid == "1.2.840.10008.1.2.2")
    return Syntax::big_endian;
  if (uid == "1.2.840.10008.1.2.1.99")
    return Syntax::deflated;
  return Syntax::compressed; // JPEG, JPEG-LS, JPEG 2000, RLE, MPEG, HTJ2K, ...
}

std::string transfer_syntax_name(const std::string& uid) {
  struct Name {
    const char* prefix;
    const char* name;
  };
  // Matched by prefix in this order: the deflated UID must come before the explicit one, which is
  // a prefix of it. An entry can cover a family, as the one ending in 4.9 does for 4.90 and 4.91.
  static const Name names[] = {{"1.2.840.10008.1.2.1.99", "deflated explicit VR little endian"},
                               {"1.2.840.10008.1.2.1", "explicit VR little endian"},
                               {"1.2.840.10008.1.2.2", "explicit VR big endian"},
                               {"1.2.840.10008.1.2.4.50", "JPEG baseline"},
                               {"1.2.840.10008.1.2.4.51", "JPEG extended"},
                               {"1.2.840.10008.1.2.4.57", "JPEG lossless"},
                               {"1.2.840.10008.1.2.4.70", "JPEG lossless"},
                               {"1.2.840.10008.1.2.4.80", "JPEG-LS"},
                               {"1.2.840.10008.1.2.4.81", "JPEG-LS"},
                               {"1.2.840.10008.1.2.4.9", "JPEG 2000"},
                               {"1.2.840.10008.1.2.4.10", "MPEG"},
                               {"1.2.840.10008.1.2.4.20", "HTJ2K"},
                               {"1.2.840.10008.1.2.5", "RLE"}};
  // Compared whole, because this UID is a prefix of every entry in the table.
  if (uid == "1.2.840.10008.1.2")
    return "implicit VR little endian";
  for (const Name& n : names)
    if (uid.rfind(n.prefix, 0) == 0)
      return n.name;
  return "compressed (" + uid + ")";
}

ReadResult parse_dataset(std::vector<uint8_t> bytes, DataSet& out) {
  out = DataSet{};
  out.bytes = std::move(bytes);
  const std::vector<uint8_t>& b = out.bytes;
  const int64_t size = static_cast<int64_t>(b.size());
  int64_t pos = 0;
  // The marker at offset 0 is tried before the one behind the 128-byte preamble. With neither, the
  // walk starts at byte 0 as a raw data set.
  if (size >= 4 && std::memcmp(b.data(), "DICM", 4) == 0) {
    pos = 4;
    out.dicm = true;
  } else if (size >= 132 && std::memcmp(b.data() + 128, "DICM", 4) == 0) {
    pos = 132;
    out.dicm = true;
  }
  Walker w(b, out);
  // The meta group: explicit VR unless its first header carries none.
  if (size - pos >= 8 && get_le16(b.data() + pos) == 0x0002) {
    const bool meta_explicit = is_vr(b[static_cast<size_t>(pos) + 4], b[static_cast<size_t>(pos) + 5]);
    // Meta elements go into the same top-level list as the rest, so find() reaches them too. pos
    // is left at the first element of the data set proper.
    if (!w.walk(pos, size, meta_explicit, out.elements, 0, false, true))
      return ReadResult::broken;
    out.text(0x0002, 0x0010, out.transfer_syntax);
  }
  const Syntax syntax = classify_transfer_syntax(out.transfer_syntax);
  // Refused before the walk, which reads plain little-endian bytes only. The meta elements already
  // read stay available.
  if (syntax == Syntax::big_endian || syntax == Syntax::deflated) {
    out.error = transfer_syntax_name(out.transfer_syntax) + " transfer syntax is not read";
    out.error_offset = pos;
    return ReadResult::broken;
  }
  // A named syntax decides. Without one, the first element is examined for a VR, and fewer than 8
  // remaining bytes count as implicit.
  if (syntax == Syntax::implicit_le)
    out.explicit_vr = false;
  else if (syntax == Syntax::unknown)
    out.explicit_vr = size - pos >= 8 && is_vr(b[static_cast<size_t>(pos) + 4], b[static_cast<size_t>(pos) + 5]);
  else
    out.explicit_vr = true;
  // Goes on from where the meta group ended. With no bytes left this succeeds at once, so an empty
  // file gives ok and no elements.
  if (!w.walk(pos, size, out.explicit_vr, out.elements, 0, false))
    return ReadResult::broken;
  return ReadResult::ok;
}

ReadResult read_dataset(const char* path, DataSet& out, int64_t max_bytes) {
  out = DataSet{};
  if (!path) {
    out.error = "no path";
    return ReadResult::no_file;
  }
  // Checked by path first because merely opening a device or FIFO can block or have side effects.
  struct stat st{};
  if (::stat(path, &st) != 0) {
    out.error = std::strerror(errno);
    return ReadResult::no_file;
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = "not a regular file";
    return ReadResult::not_regular;
  }
  // O_NONBLOCK: a FIFO put in the file's place after the check must not block the open.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    out.error = std::strerror(errno);
    return ReadResult::no_file;
  }
  // Closes the descriptor on every return below, including the early ones in the read loop.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Checks the file that was really opened, which may no longer be the one seen by path, and
  // refreshes st so that the size used below belongs to it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.error = "not a regular file";
    return ReadResult::not_regular;
  }
  if (st.st_size > max_bytes) {
    out.error = "larger than " + std::to_string(max_bytes) + " bytes";
    return ReadResult::too_large;
  }
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(static_cast<size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    out.error = "out of memory";
    return ReadResult::no_file;
  }
  // read may deliver less than asked for, so the loop runs until the size from fstat is reached.
  // Bytes appended to the file after that are not read.
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR)
      continue;
    // A return of 0 before the buffer is full means the file has become shorter; parsing the rest
    // would take zero filling for file content.
    if (n <= 0) {
      out.error = n < 0 ? std::strerror(errno) : "the file shrank while it was read";
      return ReadResult::no_file;
    }
    got += static_cast<size_t>(n);
  }
  return parse_dataset(std::move(bytes), out);
}

} // namespace kub::dicom
