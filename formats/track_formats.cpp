// Track line writers: .tck, .trk, .trx; see track_formats.h for frames and layouts.

#include "formats/track_formats.h"

#include "dti/dti_data.h"
#include "base/atomic_file.h"
#include "base/parallel_run.h"
#include "base/console.h"
#include "base/owner.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <zip.h>

// Converts track lines between voxel nodes in memory and .tck, .trk, .trx and .vtk files, reading
// back the first three. On the way out, collect_drawn_lines joins the two halves of each visible
// pair, write_track_lines picks a writer by extension, and the writer builds the whole file in
// memory before save puts it on disk; write_drawn_lines is a parallel route for .tck. On the way
// in, read_track_file fills a private TrackFile through one of three parsers and hands it over
// only on success, with points in world millimetres. Values are copied as raw bytes, so the code
// depends on a little-endian host.
static_assert(std::endian::native == std::endian::little, "track files are written in host order");

namespace kub::cli {
namespace {

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Appends the bytes as they lie in memory. Through put, the type of the argument decides the field
// width, which is why callers cast to int32_t and the like first.
void put_bytes(std::vector<uint8_t>& out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}
template <class T> void put(std::vector<uint8_t>& out, T v) { put_bytes(out, &v, sizeof v); }
// Overwrites inside the existing size and does not grow the vector, so the header must already
// have its full length.
template <class T> void put_at(std::vector<uint8_t>& out, size_t offset, T v) {
  std::memcpy(out.data() + offset, &v, sizeof v);
}

size_t count_nodes(const std::vector<TrackLine>& lines) {
  size_t n = 0;
  for (const auto& l : lines)
    n += l.size();
  return n;
}

// "RAS"-style letters of the voxel axes: for each axis the world axis it mostly runs along.
void voxel_order(const NiftiGeometry& g, char out[4]) {
  // Works down each column, since a column holds the world direction of one voxel axis. Column (0,
  // 2, 0) gives 'A' and (-2, 0, 0) gives 'L'. On a tie the lower row wins, because the comparison
  // is strict.
  for (int c = 0; c < 3; ++c) {
    int best = 0;
    for (int r = 1; r < 3; ++r)
      if (std::fabs(g.affine[r][c]) > std::fabs(g.affine[best][c]))
        best = r;
    const bool plus = g.affine[best][c] >= 0;
    out[c] = best == 0 ? (plus ? 'R' : 'L') : best == 1 ? (plus ? 'A' : 'P') : (plus ? 'S' : 'I');
  }
  out[3] = '\0';
}

int32_t save(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
  // The file goes out in one atomic call after it is complete in memory, so a writer that fails
  // earlier has not touched the path.
  if (write_file_atomically(path.c_str(), bytes.data(), bytes.size()) != 0) {
    error = "cannot write \"" + path + "\"";
    return -1;
  }
  return 0;
}

using ZipSourcePtr = kub::Owner<zip_source_t, &zip_source_free>;

// A zip archive in memory: the named members stored uncompressed (so that readers can map them).
bool build_zip(const std::vector<std::pair<std::string, const std::vector<uint8_t>*>>& members,
               std::vector<uint8_t>& out,
               std::string& error) {
  zip_error_t ze;
  zip_error_init(&ze);
  // The archive is written into this growable buffer source and not to a file, so the finished
  // bytes can go through save like those of the other formats.
  ZipSourcePtr src(zip_source_buffer_create(nullptr, 0, 0, &ze));
  zip_error_fini(&ze);
  if (!src) {
    error = "zip buffer could not be made";
    return false;
  }
  // Once opened, the archive holds one reference and gives it up on close or discard; the Owner
  // keeps the other. Without the extra reference the buffer would be gone before it could be read.
  zip_source_keep(src.get()); // survives zip_close: the archive bytes are read back from it
  zip_error_init(&ze);
  zip_t* za = zip_open_from_source(src.get(), ZIP_TRUNCATE, &ze);
  zip_error_fini(&ze);
  if (!za) {
    error = "zip archive could not be opened";
    return false;
  }
  for (const auto& [name, data] : members) {
    // libzip only borrows the member data and reads it in zip_close, so the vectors must stay
    // alive and unchanged until then. An empty vector is passed as null with length 0.
    zip_source_t* s = zip_source_buffer(za, data->empty() ? nullptr : data->data(), data->size(), 0);
    const zip_int64_t idx = s ? zip_file_add(za, name.c_str(), s, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0) {
      // zip_file_add takes over the source only when it succeeds, so after a failure it still has
      // to be freed here.
      if (s)
        zip_source_free(s);
      zip_discard(za);
      error = "zip member " + name + " could not be added";
      return false;
    }
    // Storing replaces the default compression, so the bytes of each member lie in the archive
    // exactly as they were built.
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  if (zip_close(za) != 0) {
    // The message belongs to the archive handle, so it is copied before the discard. A failed
    // zip_close leaves the archive open, which is why the discard is needed at all.
    error = std::string("zip archive could not be finished: ") + zip_strerror(za);
    zip_discard(za);
    return false;
  }
  zip_stat_t st;
  zip_stat_init(&st);
  // The source is opened last in this chain, so it is open only when the size is known, and the
  // failure path has nothing to close.
  if (zip_source_stat(src.get(), &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || zip_source_open(src.get()) != 0) {
    error = "zip archive could not be read back";
    return false;
  }
  out.resize(static_cast<size_t>(st.size));
  const zip_int64_t got = out.empty() ? 0 : zip_source_read(src.get(), out.data(), out.size());
  zip_source_close(src.get());
  if (got != static_cast<zip_int64_t>(out.size())) {
    error = "zip archive could not be read back";
    return false;
  }
  return true;
}

} // namespace

// Returns the lines in pair order and in voxel coordinates. The number of lines can be smaller
// than nPairs, since hidden, missing and empty pairs leave no entry.
std::vector<TrackLine> collect_drawn_lines(const KubFibeTrakBuffer* result) {
  std::vector<TrackLine> lines;
  if (!result || !result->pairs)
    return lines;
  lines.reserve(static_cast<size_t>(std::max(result->nPairs, 0)));
  // Both limits are needed: nPairs says how many slots are in use, and nSeedCandidates bounds the
  // index as well.
  for (int32_t i = 0; i < result->nPairs && i < result->nSeedCandidates; ++i) {
    const KubTrakLinePair* p = result->pairs[i];
    // Only the exact value 1 counts as drawn; any other value skips the pair.
    if (!p || p->visible != 1)
      continue;
    TrackLine line;
    const KubTrakLineBuffer* f = p->forward;
    const KubTrakLineBuffer* b = p->backward;
    // Both halves begin with the seed. When a backward half exists, the forward loop stops at node
    // 1 and the backward half supplies the seed; otherwise it runs down to node 0. So 3 forward
    // and 4 backward nodes give 2 + 4 = 6.
    const bool has_b = b && b->nNodes > 0;
    line.reserve(static_cast<size_t>((f ? f->nNodes : 0) + (b ? b->nNodes : 0)));
    if (f && f->nNodes > 0)
      for (int32_t k = f->nNodes - 1; k >= (has_b ? 1 : 0); --k)
        line.push_back(KubVector3D{f->X()[k], f->Y()[k], f->Z()[k]});
    if (has_b)
      for (int32_t k = 0; k < b->nNodes; ++k)
        line.push_back(KubVector3D{b->X()[k], b->Y()[k], b->Z()[k]});
    // A pair whose halves are null or empty is dropped, so no line without nodes reaches a writer
    // from here.
    if (!line.empty())
      lines.push_back(std::move(line));
  }
  return lines;
}

// The comparison is case-sensitive and looks at the end of the path alone, so "a.TCK" yields none.
// A .txt name is recognised, yet write_track_lines and read_track_file both turn it down.
TrackFormat track_format_of(const std::string& path) {
  if (ends_with(path, ".tck"))
    return TrackFormat::tck;
  if (ends_with(path, ".trk"))
    return TrackFormat::trk;
  if (ends_with(path, ".trx"))
    return TrackFormat::trx;
  if (ends_with(path, ".txt"))
    return TrackFormat::txt;
  if (ends_with(path, ".vtk"))
    return TrackFormat::vtk;
  return TrackFormat::none;
}

// Nodes come in as voxel coordinates and are stored in world millimetres. Returns 0, or -1 with
// the reason in error.
int32_t write_tck(const std::string& path,
                  const std::vector<TrackLine>& lines,
                  const NiftiGeometry& geometry,
                  std::string& error) {
  try {
    // The data offset is part of the header text: grow it until the text fits in front of it.
    std::string header;
    size_t offset = 0;
    // Repeats until the offset printed equals the length of the text that contains it. With two
    // lines, offset 0 gives 72 bytes, 72 gives 73, and 73 gives 73 again, which stops the loop.
    // Growing from two to three digits may cost one more round, and four passes cover that.
    for (int pass = 0; pass < 4; ++pass) {
      char buf[512];
      std::snprintf(buf,
                    sizeof buf,
                    "mrtrix tracks\ndatatype: Float32LE\ncount: %zu\ntotal_count: %zu\nfile: . %zu\nEND\n",
                    lines.size(),
                    lines.size(),
                    offset);
      header = buf;
      if (header.size() == offset)
        break;
      offset = header.size();
    }
    // Sized once, then filled in place: a float triple per node, a NaN triple after each line.
    std::vector<uint8_t> bytes(header.size() + (count_nodes(lines) + lines.size() + 1) * 12);
    std::memcpy(bytes.data(), header.data(), header.size());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float nans[3] = {nan, nan, nan}, infs[3] = {inf, inf, inf};
    // Runs over exactly the space reserved above: 8 nodes in 2 lines take 8 + 2 + 1 = 11 triples,
    // 132 bytes. Each copy must have its counterpart in that sum, or the last one would pass the
    // end.
    uint8_t* at = bytes.data() + header.size();
    for (const auto& line : lines) {
      for (const auto& v : line) {
        const KubVector3D r = voxel_to_ras(geometry, v);
        const float xyz[3] = {r.x, r.y, r.z};
        std::memcpy(at, xyz, 12);
        at += 12;
      }
      std::memcpy(at, nans, 12);
      at += 12;
    }
    // Marks the regular end of the data. read_tck uses it to tell a finished file from one that
    // was cut short.
    std::memcpy(at, infs, 12);
    return save(path, bytes, error);
  } catch (const std::bad_alloc&) {
    error = "out of memory";
    return -1;
  }
}

int32_t write_trk(const std::string& path,
                  const std::vector<TrackLine>& lines,
                  const NiftiGeometry& geometry,
                  std::string& error) {
  try {
    // The line count is stored as an int32 in the header, so a larger number could not be written
    // truthfully.
    if (lines.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      error = "too many lines for a .trk file";
      return -1;
    }
    // Every field not set below stays zero. That includes the scalar and property counts at 36 and
    // 238, so each node is just three floats.
    std::vector<uint8_t> bytes(1000, 0);
    std::memcpy(bytes.data(), "TRACK", 6);
    for (int a = 0; a < 3; ++a) {
      // The field is 16 bits wide, so a larger dimension is held at 32767 and does not wrap to a
      // negative number.
      put_at(bytes, 6 + 2 * a, static_cast<int16_t>(std::min(geometry.size[a], 32767)));
      put_at(bytes, 12 + 4 * a, geometry.voxel_mm[a]);
    }
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        put_at(bytes, 440 + 4 * (4 * r + c), static_cast<float>(geometry.affine[r][c]));
    char order[4];
    voxel_order(geometry, order);
    std::memcpy(bytes.data() + 948, order, 4);
    put_at(bytes, 988, static_cast<int32_t>(lines.size()));
    put_at(bytes, 992, int32_t{2});
    put_at(bytes, 996, int32_t{1000});
    bytes.reserve(1000 + lines.size() * 4 + count_nodes(lines) * 12);
    for (const auto& line : lines) {
      put(bytes, static_cast<int32_t>(line.size()));
      for (const auto& v : line) {
        // Voxel indices refer to voxel centres, while this frame has its origin at the corner of
        // the first voxel, hence the half. Index 7 with 2 mm voxels is stored as 15. The affine is
        // left out on purpose of the frame: a reader applies the header matrix itself.
        put(bytes, (v.x + 0.5f) * geometry.voxel_mm[0]);
        put(bytes, (v.y + 0.5f) * geometry.voxel_mm[1]);
        put(bytes, (v.z + 0.5f) * geometry.voxel_mm[2]);
      }
    }
    return save(path, bytes, error);
  } catch (const std::bad_alloc&) {
    error = "out of memory";
    return -1;
  }
}

int32_t write_trx(const std::string& path,
                  const std::vector<TrackLine>& lines,
                  const NiftiGeometry& geometry,
                  std::string& error) {
  try {
    const size_t nodes = count_nodes(lines);
    std::vector<uint8_t> positions, offsets;
    positions.reserve(nodes * 12);
    offsets.reserve((lines.size() + 1) * 8);
    // Counts nodes, not bytes. Lines of 6 and 2 nodes give the offsets 0, 6 and 8, where each line
    // ends at the offset of the next.
    uint64_t at = 0;
    for (const auto& line : lines) {
      put(offsets, at);
      for (const auto& v : line) {
        const KubVector3D r = voxel_to_ras(geometry, v);
        put(positions, r.x);
        put(positions, r.y);
        put(positions, r.z);
      }
      at += line.size();
    }
    put(offsets, at); // closing offset: NB_VERTICES
    // json_numbers finds these values by their quoted key, so a renamed key has to change in
    // read_trx as well.
    std::string json = "{\"DIMENSIONS\": [" + std::to_string(geometry.size[0]) + ", " +
                       std::to_string(geometry.size[1]) + ", " + std::to_string(geometry.size[2]) +
                       "], \"NB_STREAMLINES\": " + std::to_string(lines.size()) +
                       ", \"NB_VERTICES\": " + std::to_string(nodes) + ", \"VOXEL_TO_RASMM\": [";
    for (int r = 0; r < 4; ++r) {
      json += r ? ", [" : "[";
      for (int c = 0; c < 4; ++c) {
        char num[64];
        // Nine significant digits are enough to restore any float exactly, and whole numbers
        // appear without a decimal point.
        std::snprintf(num, sizeof num, c ? ", %.9g" : "%.9g", geometry.affine[r][c]);
        json += num;
      }
      json += "]";
    }
    json += "]}\n";
    const std::vector<uint8_t> header(json.begin(), json.end());
    std::vector<uint8_t> zip;
    // The archive only points to these three vectors, which live until the end of the block and so
    // outlast the call.
    if (!build_zip(
            {{"header.json", &header}, {"positions.3.float32", &positions}, {"offsets.uint64", &offsets}}, zip, error))
      return -1;
    return save(path, zip, error);
  } catch (const std::bad_alloc&) {
    error = "out of memory";
    return -1;
  }
}

int32_t write_vtk(const std::string& path,
                  const std::vector<TrackLine>& lines,
                  const NiftiGeometry& geometry,
                  std::string& error) {
  try {
    const size_t nodes = count_nodes(lines);
    // The LINES section lists one count per line plus one index per node, so it is this sum, not
    // the node count alone, that has to stay within a 32-bit integer.
    if (nodes + lines.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      error = "too many points for a .vtk file";
      return -1;
    }
    // Binary data in the legacy VTK format is big-endian, so both the coordinates and the indices
    // are swapped on the way out.
    auto put_be32 = [](std::vector<uint8_t>& out, uint32_t v) { put(out, __builtin_bswap32(v)); };
    std::string head = "# vtk DataFile Version 4.2\nRyx track lines (RAS mm)\nBINARY\nDATASET POLYDATA\nPOINTS " +
                       std::to_string(nodes) + " float\n";
    std::vector<uint8_t> bytes(head.begin(), head.end());
    // 16 bytes per node are 12 for the coordinates and 4 for its index; each line adds a 4-byte
    // count, and the 64 cover the text in between.
    bytes.reserve(bytes.size() + nodes * 16 + lines.size() * 4 + 64);
    for (const auto& line : lines)
      for (const auto& v : line) {
        const KubVector3D r = voxel_to_ras(geometry, v);
        for (float c : {r.x, r.y, r.z})
          put_be32(bytes, std::bit_cast<uint32_t>(c));
      }
    // The second number is the total length of the index list: 8 nodes in 2 lines give 10.
    const std::string mid =
        "\nLINES " + std::to_string(lines.size()) + " " + std::to_string(nodes + lines.size()) + "\n";
    put_bytes(bytes, mid.data(), mid.size());
    // Not reset between lines, because indices refer to the common point list. Lines of 6 and 2
    // nodes become "6, 0 to 5" and "2, 6, 7". The points above must therefore have been written in
    // the same order.
    uint32_t at = 0;
    for (const auto& line : lines) {
      put_be32(bytes, static_cast<uint32_t>(line.size()));
      for (size_t k = 0; k < line.size(); ++k)
        put_be32(bytes, at++);
    }
    bytes.push_back('\n');
    return save(path, bytes, error);
  } catch (const std::bad_alloc&) {
    error = "out of memory";
    return -1;
  }
}

// The extension alone decides, so a name that matches none of the four cases fails before anything
// is built or written.
int32_t write_track_lines(const std::string& path,
                          const std::vector<TrackLine>& lines,
                          const NiftiGeometry& geometry,
                          std::string& error) {
  switch (track_format_of(path)) {
  case TrackFormat::tck:
    return write_tck(path, lines, geometry, error);
  case TrackFormat::trk:
    return write_trk(path, lines, geometry, error);
  case TrackFormat::trx:
    return write_trx(path, lines, geometry, error);
  case TrackFormat::vtk:
    return write_vtk(path, lines, geometry, error);
  default:
    error = "\"" + path + "\": track lines are written as .tck, .trk, .trx or .vtk";
    return -1;
  }
}

// Returns the number of lines written or -1. For .tck it fills the output straight from the pairs,
// without building TrackLine copies, and must keep the same selection, node order and layout as
// collect_drawn_lines followed by write_tck.
int64_t write_drawn_lines(const std::string& path,
                          const KubFibeTrakBuffer* result,
                          const NiftiGeometry& geometry,
                          int32_t threads,
                          std::string& error) {
  try {
    if (track_format_of(path) != TrackFormat::tck) {
      const std::vector<TrackLine> lines = collect_drawn_lines(result);
      return write_track_lines(path, lines, geometry, error) == 0 ? static_cast<int64_t>(lines.size()) : -1;
    }
    // Each drawn pair: its first output triple and its node count (seed once), then the header.
    struct Drawn {
      const KubTrakLinePair* pair;
      size_t at;
      int32_t nodes;
    };
    std::vector<Drawn> drawn;
    size_t triples = 0;
    for (int32_t i = 0; result && result->pairs && i < result->nPairs && i < result->nSeedCandidates; ++i) {
      const KubTrakLinePair* p = result->pairs[i];
      if (!p || p->visible != 1)
        continue;
      const int32_t nf = p->forward ? std::max<int32_t>(p->forward->nNodes, 0) : 0;
      const int32_t nb = p->backward ? std::max<int32_t>(p->backward->nNodes, 0) : 0;
      // Has to match what fill writes for this pair, or it would run into the next pair's space.
      // With 3 forward and 4 backward nodes it is 4 + 2 = 6; with 3 forward nodes alone it is 3.
      const int32_t n = nb > 0 ? nb + std::max(nf - 1, 0) : nf;
      if (n == 0)
        continue;
      // The position is fixed before any worker starts. Lines of 6 and 2 nodes begin at triples 0
      // and 7 and leave triples at 10, which is where the Inf triple goes.
      drawn.push_back(Drawn{p, triples, n});
      triples += static_cast<size_t>(n) + 1; // and the NaN triple after it
    }
    std::string header;
    size_t offset = 0;
    // The same search for a stable offset as in write_tck. It has to finish before the buffer is
    // sized, since all output positions build on the header length.
    for (int pass = 0; pass < 4; ++pass) {
      char buf[512];
      std::snprintf(buf,
                    sizeof buf,
                    "mrtrix tracks\ndatatype: Float32LE\ncount: %zu\ntotal_count: %zu\nfile: . %zu\nEND\n",
                    drawn.size(),
                    drawn.size(),
                    offset);
      header = buf;
      if (header.size() == offset)
        break;
      offset = header.size();
    }
    std::vector<uint8_t> bytes(header.size() + (triples + 1) * 12);
    std::memcpy(bytes.data(), header.data(), header.size());
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Each entry of drawn owns a separate byte range and everything else is only read, so several
    // workers can run this at once without a lock.
    auto fill = [&](size_t first, size_t last) {
      for (size_t d = first; d < last; ++d) {
        const Drawn& w = drawn[d];
        uint8_t* at = bytes.data() + header.size() + w.at * 12;
        // Moves the write position on by one triple per call, so the order of the calls below is
        // the order of nodes in the file.
        auto node = [&](const KubTrakLineBuffer* h, int32_t k) {
          const KubVector3D r = voxel_to_ras(geometry, KubVector3D{h->X()[k], h->Y()[k], h->Z()[k]});
          const float xyz[3] = {r.x, r.y, r.z};
          std::memcpy(at, xyz, 12);
          at += 12;
        };
        const KubTrakLineBuffer* f = w.pair->forward;
        const KubTrakLineBuffer* b = w.pair->backward;
        const bool has_b = b && b->nNodes > 0;
        if (f && f->nNodes > 0)
          for (int32_t k = f->nNodes - 1; k >= (has_b ? 1 : 0); --k)
            node(f, k);
        if (has_b)
          for (int32_t k = 0; k < b->nNodes; ++k)
            node(b, k);
        const float nans[3] = {nan, nan, nan};
        std::memcpy(at, nans, 12);
      }
    };
    // A thread count of zero or less is treated as 1, and more than 4 as 4.
    const size_t workers = std::clamp<size_t>(static_cast<size_t>(std::max(threads, 1)), 1, 4);
    // Rounds up so that no entry is left over: 10 entries for 4 workers give shares of 3, 3, 3 and
    // 1. Rounding up can also mean fewer shares than workers, as 5 entries make 3 shares of at
    // most 2. With nothing drawn, share is 0, and the test on the next line avoids dividing by it.
    const size_t share = (drawn.size() + workers - 1) / workers;
    const auto shares = static_cast<int32_t>(share > 0 ? (drawn.size() + share - 1) / share : 0);
    RunOptions options;
    options.name = "tck points";
    options.caller_runs_last = true;
    run_parallel(
        shares,
        [&](int32_t w) {
          const size_t first = static_cast<size_t>(w) * share;
          // The last share may be shorter, so its end is held at the size of drawn.
          fill(first, std::min(drawn.size(), first + share));
        },
        options);
    const float infs[3] = {inf, inf, inf};
    // With no drawn lines, triples is 0 and the file consists of the header and this triple.
    std::memcpy(bytes.data() + header.size() + triples * 12, infs, 12);
    if (save(path, bytes, error) != 0)
      return -1;
    return static_cast<int64_t>(drawn.size());
  } catch (const std::bad_alloc&) {
    error = "out of memory";
    return -1;
  }
}

// ---- reading ----

namespace {

bool read_whole(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = "cannot open \"" + path + "\": " + std::strerror(errno);
    return false;
  }
  bytes.clear();
  uint8_t buf[1 << 16];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
    bytes.insert(bytes.end(), buf, buf + got);
  // fread returns 0 both at the end of the file and on an error, so the flag has to be asked for,
  // and before fclose ends the life of the handle.
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) {
    error = "reading \"" + path + "\" failed";
    return false;
  }
  return true;
}

// Copies bytes instead of casting the pointer, since fields may lie at unaligned addresses. The
// caller must have checked that sizeof(T) bytes are there; swap reverses them for data of the
// other byte order.
template <class T> T get_at(const uint8_t* p, bool swap) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if (swap) {
    uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof v);
    for (size_t i = 0; i < sizeof(T) / 2; ++i)
      std::swap(b[i], b[sizeof(T) - 1 - i]);
    std::memcpy(&v, b, sizeof v);
  }
  return v;
}

float half_to_float(uint16_t h) {
  // One sign bit, five exponent bits and ten mantissa bits. A normal value is (1024 + man) *
  // 2^(exp - 25): 0x3c00 has exp 15 and man 0, so 1024 * 2^-10 = 1, and 0x3800 with exp 14 gives
  // 0.5. Exponent 0 has no implied leading bit, and 31 stands for infinity or NaN.
  const uint32_t sign = (h >> 15) & 1u, exp = (h >> 10) & 0x1fu, man = h & 0x3ffu;
  float v;
  if (exp == 0)
    v = std::ldexp(static_cast<float>(man), -24);
  else if (exp == 31)
    v = man ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  else
    v = std::ldexp(static_cast<float>(man | 0x400u), static_cast<int>(exp) - 25);
  return sign ? -v : v;
}

bool read_tck(const std::string& path, const std::vector<uint8_t>& b, TrackFile& t, std::string& error) {
  // The header is looked for in the first 64 KiB only, so binary data is not searched to the end
  // of a large file. An END line further on counts as absent.
  const std::string text(reinterpret_cast<const char*>(b.data()), std::min<size_t>(b.size(), 1 << 16));
  // The first line is "mrtrix tracks", possibly padded with spaces.
  const size_t first_end = text.find('\n');
  std::string first = text.substr(0, first_end == std::string::npos ? 0 : first_end);
  while (!first.empty() && (first.back() == ' ' || first.back() == '\r'))
    first.pop_back();
  if (first != "mrtrix tracks") {
    error = "\"" + path + "\" is not an MRtrix track file (no \"mrtrix tracks\" line)";
    return false;
  }
  // The line breaks on both sides make sure END stands alone on its line and is not part of a
  // value.
  const size_t end = text.find("\nEND\n");
  if (end == std::string::npos) {
    error = "\"" + path + "\": the header has no END line";
    return false;
  }
  std::string datatype;
  // Stays -1 when no usable "file" key turns up, which the range check below then catches together
  // with offsets that are too small.
  long long offset = -1;
  std::istringstream lines(text.substr(0, end));
  std::string line;
  // Unknown keys and lines without a colon are skipped. If a key is repeated, the last value
  // stands.
  while (std::getline(lines, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    const std::string key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
      value.erase(value.begin());
    if (key == "datatype")
      datatype = value;
    else if (key == "file" && value.rfind(". ", 0) == 0)
      offset = std::atoll(value.c_str() + 2);
    else if (key == "count")
      t.declared_count = std::atoll(value.c_str());
  }
  const bool f32 = datatype == "Float32LE" || datatype == "Float32BE";
  const bool f64 = datatype == "Float64LE" || datatype == "Float64BE";
  if (!f32 && !f64) {
    error = "\"" + path + "\": datatype \"" + datatype + "\" (Float32 or Float64, LE or BE, expected)";
    return false;
  }
  // end + 5 is the first byte after the END line, so the data cannot overlap the header. An offset
  // equal to the file size is accepted and means that there is no data.
  if (offset < static_cast<long long>(end + 5) || static_cast<size_t>(offset) > b.size()) {
    error = "\"" + path + "\": the data offset (file: . N) is missing or outside the file";
    return false;
  }
  const bool swap = datatype.size() > 2 && datatype.compare(datatype.size() - 2, 2, "BE") == 0;
  const size_t width = f32 ? 4 : 8;
  std::vector<KubVector3D> current;
  bool ended = false;
  // Only whole triples are read; a few bytes left over at the end are ignored.
  for (size_t at = static_cast<size_t>(offset); at + 3 * width <= b.size(); at += 3 * width) {
    double v[3];
    for (int k = 0; k < 3; ++k)
      v[k] = f32 ? get_at<float>(b.data() + at + k * width, swap) : get_at<double>(b.data() + at + k * width, swap);
    if (std::isinf(v[0]) && std::isinf(v[1]) && std::isinf(v[2])) {
      ended = true;
      break;
    }
    // Closes the current line, and the triple itself is not stored. Two separators in a row
    // therefore produce a line without nodes. The clear afterwards gives the moved-from vector a
    // defined, empty state.
    if (std::isnan(v[0]) && std::isnan(v[1]) && std::isnan(v[2])) {
      t.lines.push_back(std::move(current));
      current.clear();
      continue;
    }
    current.push_back(KubVector3D{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])});
  }
  if (!current.empty())
    t.lines.push_back(std::move(current)); // a file cut short keeps the lines it holds
  // A low count is an error only when the Inf triple is missing too. With the end mark present, or
  // with a negative declared count, the lines found are accepted as they are.
  if (!ended && t.declared_count >= 0 && static_cast<int64_t>(t.lines.size()) < t.declared_count) {
    error = "\"" + path + "\" is truncated: " + std::to_string(t.lines.size()) + " of " +
            std::to_string(t.declared_count) + " lines";
    return false;
  }
  return true;
}

bool read_trk(const std::string& path, const std::vector<uint8_t>& b, TrackFile& t, std::string& error) {
  if (b.size() < 1000 || std::memcmp(b.data(), "TRACK", 5) != 0) {
    error = "\"" + path + "\" is not a TrackVis file (no TRACK header)";
    return false;
  }
  int32_t hdr = get_at<int32_t>(b.data() + 996, false);
  // The header size doubles as a test of byte order: if it is not 1000 as read, it is read again
  // swapped, and the same choice then applies to every other field.
  const bool swap = hdr != 1000;
  if (swap)
    hdr = get_at<int32_t>(b.data() + 996, true);
  if (hdr != 1000) {
    error = "\"" + path + "\": header size " + std::to_string(hdr) + " (1000 expected)";
    return false;
  }
  for (int a = 0; a < 3; ++a) {
    t.dims[a] = get_at<int16_t>(b.data() + 6 + 2 * a, swap);
    t.voxel_mm[a] = get_at<float>(b.data() + 12 + 4 * a, swap);
    // Written as a negated comparison so that NaN is refused along with zero and negative sizes.
    // The points are divided by this value further down.
    if (!(t.voxel_mm[a] > 0) || !std::isfinite(t.voxel_mm[a])) {
      error = "\"" + path + "\": voxel size " + std::to_string(t.voxel_mm[a]);
      return false;
    }
  }
  const int32_t scalars = get_at<int16_t>(b.data() + 36, swap), properties = get_at<int16_t>(b.data() + 238, swap);
  if (scalars < 0 || properties < 0) {
    error = "\"" + path + "\": negative scalar or property count";
    return false;
  }
  const int32_t version = get_at<int32_t>(b.data() + 992, swap);
  double m[4][4];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      m[r][c] = version >= 2 ? get_at<float>(b.data() + 440 + 4 * (4 * r + c), swap) : 0.0;
  // Covers files below version 2, whose matrix was set to zero just above, as well as newer ones
  // that left it empty. With 2 mm voxels, voxel 1 then lies at 2 mm.
  if (m[3][3] == 0.0) // no vox_to_ras: the voxel size on the diagonal
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        m[r][c] = r == c ? (r < 3 ? t.voxel_mm[r] : 1.0) : 0.0;
  std::memcpy(t.affine, m, sizeof m);
  t.has_grid = true;
  t.declared_count = get_at<int32_t>(b.data() + 988, swap);
  size_t at = 1000;
  while (at + 4 <= b.size()) {
    const int32_t n = get_at<int32_t>(b.data() + at, swap);
    at += 4;
    // The size of one line's record: 2 points with 1 scalar each and 2 properties take (2 * 4 + 2)
    // * 4 = 40 bytes. A negative n wraps to a huge number here without harm, because n is tested
    // before the result is used.
    const size_t need = (static_cast<size_t>(n) * static_cast<size_t>(3 + scalars) + static_cast<size_t>(properties)) * 4;
    // Compared with the bytes that are left, not by adding to the position. The check also comes
    // before the reserve, so a damaged count cannot ask for more memory than the file size
    // justifies.
    if (n < 0 || need > b.size() - at) {
      error = "\"" + path + "\" is truncated or damaged at line " + std::to_string(t.lines.size() + 1);
      return false;
    }
    std::vector<KubVector3D> line;
    line.reserve(static_cast<size_t>(n));
    for (int32_t k = 0; k < n; ++k) {
      // The step between points includes the scalars, which are passed over; the properties after
      // the last point are passed over by adding need.
      const uint8_t* p = b.data() + at + static_cast<size_t>(k) * (3 + scalars) * 4;
      double v[3];
      for (int a = 0; a < 3; ++a)
        v[a] = get_at<float>(p + 4 * a, swap) / t.voxel_mm[a] - 0.5; // voxmm: the voxel corner at 0
      line.push_back(KubVector3D{static_cast<float>(m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2] + m[0][3]),
                                 static_cast<float>(m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2] + m[1][3]),
                                 static_cast<float>(m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2] + m[2][3])});
    }
    at += need;
    t.lines.push_back(std::move(line));
  }
  // A count of 0 is taken as not stated, so any number of lines passes. Otherwise it has to match
  // exactly, unlike in read_tck, where only too few lines are an error.
  if (t.declared_count > 0 && static_cast<int64_t>(t.lines.size()) != t.declared_count) {
    error = "\"" + path + "\" holds " + std::to_string(t.lines.size()) + " lines; its header declares " +
            std::to_string(t.declared_count);
    return false;
  }
  return true;
}

// The numbers after "key": in a JSON text, in order (a flat scan of the value).
std::vector<double> json_numbers(const std::string& json, const char* key) {
  std::vector<double> out;
  // The quotes are part of the search, so a longer key that merely contains this name does not
  // match. The first occurrence is used, and a missing key gives an empty list.
  const size_t k = json.find(std::string("\"") + key + "\"");
  if (k == std::string::npos)
    return out;
  size_t at = json.find(':', k);
  if (at == std::string::npos)
    return out;
  ++at;
  // Brackets are counted but leave no trace in the result, so a 4 by 4 matrix comes out as 16
  // numbers, row by row. The scan stops when the outermost bracket closes; a plain number outside
  // brackets ends it at once.
  int depth = 0;
  while (at < json.size()) {
    const char c = json[at];
    if (c == '[') {
      ++depth;
      ++at;
    } else if (c == ']') {
      if (--depth <= 0)
        break;
      ++at;
    } else if (c == ',' && depth == 0) {
      break;
    } else if (c == '}' && depth == 0) {
      break;
    } else if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) {
      char* end = nullptr;
      out.push_back(std::strtod(json.c_str() + at, &end));
      at = static_cast<size_t>(end - json.c_str());
      if (depth == 0)
        break;
    } else {
      ++at;
    }
  }
  return out;
}

using ZipPtr = kub::Owner<zip_t, &zip_discard>; // closed without writing

bool zip_member(zip_t* z, zip_uint64_t index, std::vector<uint8_t>& out) {
  zip_stat_t st;
  // The size stated in the archive is limited to 2^34 bytes before it is used to allocate memory.
  if (zip_stat_index(z, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || st.size > (uint64_t{1} << 34))
    return false;
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (!f)
    return false;
  out.resize(static_cast<size_t>(st.size));
  const zip_int64_t got = out.empty() ? 0 : zip_fread(f, out.data(), out.size());
  zip_fclose(f);
  // A short read or a read error, which is negative, both count as failure, so a member is either
  // complete or refused.
  return got == static_cast<zip_int64_t>(out.size());
}

bool read_trx(const std::string& path, TrackFile& t, std::string& error) {
  int code = 0;
  ZipPtr z(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!z) {
    error = "\"" + path + "\" is not a TRX archive (not a zip file)";
    return false;
  }
  std::vector<uint8_t> header, positions, offsets;
  std::string pos_type, off_type;
  const zip_int64_t n = zip_get_num_entries(z.get(), 0);
  // The element type is part of a member's name, so it is cut off after the 12 characters of
  // "positions.3." or the 8 of "offsets.". Names with a slash are left out of these two matches,
  // and all other members are ignored.
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
    if (!name)
      continue;
    const std::string s = name;
    bool ok = true;
    if (s == "header.json")
      ok = zip_member(z.get(), static_cast<zip_uint64_t>(i), header);
    else if (s.rfind("positions.3.", 0) == 0 && s.find('/') == std::string::npos) {
      pos_type = s.substr(12);
      ok = zip_member(z.get(), static_cast<zip_uint64_t>(i), positions);
    } else if (s.rfind("offsets.", 0) == 0 && s.find('/') == std::string::npos) {
      off_type = s.substr(8);
      ok = zip_member(z.get(), static_cast<zip_uint64_t>(i), offsets);
    }
    if (!ok) {
      error = "\"" + path + "\": member " + s + " cannot be read";
      return false;
    }
  }
  // Tests the type names and not the data, so an archive with no points and empty positions is
  // still valid.
  if (header.empty() || pos_type.empty() || off_type.empty()) {
    error = "\"" + path + "\": a TRX archive needs header.json, positions.3.* and offsets.*";
    return false;
  }
  const std::string json(header.begin(), header.end());
  const std::vector<double> nb_lines = json_numbers(json, "NB_STREAMLINES"), nb_points = json_numbers(json, "NB_VERTICES");
  const std::vector<double> dims = json_numbers(json, "DIMENSIONS"), aff = json_numbers(json, "VOXEL_TO_RASMM");
  if (nb_lines.size() != 1 || nb_points.size() != 1 || nb_lines[0] < 0 || nb_points[0] < 0) {
    error = "\"" + path + "\": header.json lacks NB_STREAMLINES or NB_VERTICES";
    return false;
  }
  const size_t lines = static_cast<size_t>(nb_lines[0]), points = static_cast<size_t>(nb_points[0]);
  const size_t pw = pos_type == "float16" ? 2 : pos_type == "float32" ? 4 : pos_type == "float64" ? 8 : 0;
  const size_t ow = off_type == "uint32" ? 4 : off_type == "uint64" ? 8 : 0;
  if (pw == 0 || ow == 0) {
    error = "\"" + path + "\": positions." + pos_type + " / offsets." + off_type + " are not read";
    return false;
  }
  // Positions must fit exactly, while offsets need one entry per line at least: a closing entry
  // may be there or not. This check is what keeps the lambdas below inside their buffers.
  if (positions.size() != points * 3 * pw || offsets.size() < lines * ow) {
    error = "\"" + path + "\": the positions or offsets do not match NB_VERTICES / NB_STREAMLINES";
    return false;
  }
  // The grid is optional, because the positions are already in world millimetres. Without these
  // two fields the lines are still read and has_grid is not set here.
  if (dims.size() == 3 && aff.size() == 16) {
    t.has_grid = true;
    for (int a = 0; a < 3; ++a)
      t.dims[a] = static_cast<int32_t>(dims[static_cast<size_t>(a)]);
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        t.affine[r][c] = aff[static_cast<size_t>(4 * r + c)];
    for (int c = 0; c < 3; ++c)
      t.voxel_mm[c] = static_cast<float>(std::sqrt(t.affine[0][c] * t.affine[0][c] + t.affine[1][c] * t.affine[1][c] +
                                                   t.affine[2][c] * t.affine[2][c]));
  }
  t.declared_count = static_cast<int64_t>(lines);
  auto offset = [&](size_t i) -> uint64_t {
    // The end of the last line is taken from NB_VERTICES and not from the archive, so files with
    // and without a closing offset read alike.
    if (i >= lines)
      return points;
    return ow == 4 ? get_at<uint32_t>(offsets.data() + 4 * i, false) : get_at<uint64_t>(offsets.data() + 8 * i, false);
  };
  // k counts single coordinates, so point p has its x, y and z at 3p, 3p + 1 and 3p + 2.
  auto coord = [&](size_t k) -> float {
    const uint8_t* p = positions.data() + k * pw;
    return pw == 2 ? half_to_float(get_at<uint16_t>(p, false))
           : pw == 4 ? get_at<float>(p, false)
                     : static_cast<float>(get_at<double>(p, false));
  };
  for (size_t i = 0; i < lines; ++i) {
    const uint64_t a = offset(i), e = offset(i + 1);
    // Offsets may repeat, which gives an empty line, but must not fall or pass the number of
    // points. It has to be checked before the reserve, where e - a would wrap if a were larger.
    if (a > e || e > points) {
      error = "\"" + path + "\": offsets out of order at line " + std::to_string(i + 1);
      return false;
    }
    std::vector<KubVector3D> line;
    line.reserve(static_cast<size_t>(e - a));
    for (uint64_t k = a; k < e; ++k)
      line.push_back(KubVector3D{coord(3 * k), coord(3 * k + 1), coord(3 * k + 2)});
    t.lines.push_back(std::move(line));
  }
  return true;
}

} // namespace

// The parsers fill a local TrackFile, which may be half full when they fail. It is moved to out
// only after success, so out keeps its old content on any error and is replaced as a whole
// otherwise.
bool read_track_file(const std::string& path, TrackFile& out, std::string& error) {
  try {
    TrackFile t;
    t.format = track_format_of(path);
    bool ok = false;
    if (t.format == TrackFormat::trx) {
      ok = read_trx(path, t, error);
    } else if (t.format == TrackFormat::tck || t.format == TrackFormat::trk) {
      // Only .tck and .trk are loaded whole here; read_trx opens its archive by path.
      std::vector<uint8_t> bytes;
      if (!read_whole(path, bytes, error))
        return false;
      ok = t.format == TrackFormat::tck ? read_tck(path, bytes, t, error) : read_trk(path, bytes, t, error);
    } else {
      error = "\"" + path + "\": track lines are read from .tck, .trk or .trx";
    }
    if (!ok)
      return false;
    out = std::move(t);
    return true;
  } catch (const std::bad_alloc&) {
    error = "\"" + path + "\": out of memory";
    return false;
  }
}

double track_line_length(const std::vector<KubVector3D>& line) {
  double len = 0;
  // Starts at the second node, so a line of one node, or of none, has length 0. The result is in
  // the unit of the points: millimetres for lines from read_track_file, voxels for those from
  // collect_drawn_lines.
  for (size_t k = 1; k < line.size(); ++k) {
    const double dx = line[k].x - line[k - 1].x, dy = line[k].y - line[k - 1].y, dz = line[k].z - line[k - 1].z;
    len += std::sqrt(dx * dx + dy * dy + dz * dz);
  }
  return len;
}

// Reports failures on the console instead of through an error string. Returns the number of lines
// written, which may be 0 when nothing is drawn, or -1.
int32_t export_track_lines(const KubFibeTrakBuffer* result, const KubDtiData* dti_data, const char* path) {
  if (!result || !dti_data || !dti_data->volume || !path) {
    kub::report(kub::Level::error, "Err: no track lines to export\n");
    return -1;
  }
  try {
    const std::vector<TrackLine> lines = collect_drawn_lines(result);
    // The frame is built from the volume and the voxel size alone, so no orientation from an image
    // file enters the export.
    const NiftiGeometry g = geometry_from_voxel_size(dti_data->volume, dti_data->voxel_size);
    std::string error;
    if (write_track_lines(path, lines, g, error) != 0) {
      kub::report(kub::Level::error, "Err: %s\n", error.c_str());
      return -1;
    }
    return static_cast<int32_t>(lines.size());
  } catch (const std::bad_alloc&) {
    kub::report(kub::Level::error, "Err: out of memory\n");
    return -1;
  }
}

} // namespace kub::cli
