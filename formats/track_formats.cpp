// Track line writers: .tck, .trk, .trx; see track_formats.h for frames and layouts.

#include "formats/track_formats.h"

#include "dti/dti_data.h"
#include "base/atomic_file.h"
#include "base/console.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <zip.h>

static_assert(std::endian::native == std::endian::little, "track files are written in host order");

namespace kub::cli {
namespace {

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

void put_bytes(std::vector<uint8_t>& out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}
template <class T> void put(std::vector<uint8_t>& out, T v) { put_bytes(out, &v, sizeof v); }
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
  if (write_file_atomically(path.c_str(), bytes.data(), bytes.size()) != 0) {
    error = "cannot write \"" + path + "\"";
    return -1;
  }
  return 0;
}

struct ZipSourceFree {
  void operator()(zip_source_t* s) const noexcept { zip_source_free(s); }
};

// A zip archive in memory: the named members stored uncompressed (so that readers can map them).
bool build_zip(const std::vector<std::pair<std::string, const std::vector<uint8_t>*>>& members,
               std::vector<uint8_t>& out,
               std::string& error) {
  zip_error_t ze;
  zip_error_init(&ze);
  std::unique_ptr<zip_source_t, ZipSourceFree> src(zip_source_buffer_create(nullptr, 0, 0, &ze));
  zip_error_fini(&ze);
  if (!src) {
    error = "zip buffer could not be made";
    return false;
  }
  zip_source_keep(src.get()); // survives zip_close: the archive bytes are read back from it
  zip_error_init(&ze);
  zip_t* za = zip_open_from_source(src.get(), ZIP_TRUNCATE, &ze);
  zip_error_fini(&ze);
  if (!za) {
    error = "zip archive could not be opened";
    return false;
  }
  for (const auto& [name, data] : members) {
    zip_source_t* s = zip_source_buffer(za, data->empty() ? nullptr : data->data(), data->size(), 0);
    const zip_int64_t idx = s ? zip_file_add(za, name.c_str(), s, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0) {
      if (s)
        zip_source_free(s);
      zip_discard(za);
      error = "zip member " + name + " could not be added";
      return false;
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  if (zip_close(za) != 0) {
    error = std::string("zip archive could not be finished: ") + zip_strerror(za);
    zip_discard(za);
    return false;
  }
  zip_stat_t st;
  zip_stat_init(&st);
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

std::vector<TrackLine> collect_drawn_lines(const KubFibeTrakBuffer* result) {
  std::vector<TrackLine> lines;
  if (!result || !result->pairs)
    return lines;
  for (int32_t i = 0; i < result->nPairs && i < result->nSeedCandidates; ++i) {
    const KubTrakLinePair* p = result->pairs[i];
    if (!p || p->visible != 1)
      continue;
    TrackLine line;
    const KubTrakLineBuffer* f = p->forward;
    const KubTrakLineBuffer* b = p->backward;
    const bool has_b = b && b->nNodes > 0;
    if (f && f->nNodes > 0)
      for (int32_t k = f->nNodes - 1; k >= (has_b ? 1 : 0); --k)
        line.push_back(KubVector3D{f->X()[k], f->Y()[k], f->Z()[k]});
    if (has_b)
      for (int32_t k = 0; k < b->nNodes; ++k)
        line.push_back(KubVector3D{b->X()[k], b->Y()[k], b->Z()[k]});
    if (!line.empty())
      lines.push_back(std::move(line));
  }
  return lines;
}

TrackFormat track_format_of(const std::string& path) {
  if (ends_with(path, ".tck"))
    return TrackFormat::tck;
  if (ends_with(path, ".trk"))
    return TrackFormat::trk;
  if (ends_with(path, ".trx"))
    return TrackFormat::trx;
  if (ends_with(path, ".txt"))
    return TrackFormat::txt;
  return TrackFormat::none;
}

int32_t write_tck(const std::string& path,
                  const std::vector<TrackLine>& lines,
                  const NiftiGeometry& geometry,
                  std::string& error) {
  try {
    // The data offset is part of the header text: grow it until the text fits in front of it.
    std::string header;
    size_t offset = 0;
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
    std::vector<uint8_t> bytes(header.begin(), header.end());
    bytes.reserve(bytes.size() + (count_nodes(lines) + lines.size() + 1) * 12);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const auto& line : lines) {
      for (const auto& v : line) {
        const KubVector3D r = voxel_to_ras(geometry, v);
        put(bytes, r.x);
        put(bytes, r.y);
        put(bytes, r.z);
      }
      put(bytes, nan);
      put(bytes, nan);
      put(bytes, nan);
    }
    put(bytes, inf);
    put(bytes, inf);
    put(bytes, inf);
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
    if (lines.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      error = "too many lines for a .trk file";
      return -1;
    }
    std::vector<uint8_t> bytes(1000, 0);
    std::memcpy(bytes.data(), "TRACK", 6);
    for (int a = 0; a < 3; ++a) {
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
    std::string json = "{\"DIMENSIONS\": [" + std::to_string(geometry.size[0]) + ", " +
                       std::to_string(geometry.size[1]) + ", " + std::to_string(geometry.size[2]) +
                       "], \"NB_STREAMLINES\": " + std::to_string(lines.size()) +
                       ", \"NB_VERTICES\": " + std::to_string(nodes) + ", \"VOXEL_TO_RASMM\": [";
    for (int r = 0; r < 4; ++r) {
      json += r ? ", [" : "[";
      for (int c = 0; c < 4; ++c) {
        char num[64];
        std::snprintf(num, sizeof num, c ? ", %.9g" : "%.9g", geometry.affine[r][c]);
        json += num;
      }
      json += "]";
    }
    json += "]}\n";
    const std::vector<uint8_t> header(json.begin(), json.end());
    std::vector<uint8_t> zip;
    if (!build_zip(
            {{"header.json", &header}, {"positions.3.float32", &positions}, {"offsets.uint64", &offsets}}, zip, error))
      return -1;
    return save(path, zip, error);
  } catch (const std::bad_alloc&) {
    error = "out of memory";
    return -1;
  }
}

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
  default:
    error = "\"" + path + "\": track lines are written as .tck, .trk or .trx";
    return -1;
  }
}

int32_t export_track_lines(const KubFibeTrakBuffer* result, const KubDtiData* dti_data, const char* path) {
  if (!result || !dti_data || !dti_data->volume || !path) {
    kub_console("Err: no track lines to export\n");
    return -1;
  }
  try {
    const std::vector<TrackLine> lines = collect_drawn_lines(result);
    const NiftiGeometry g = geometry_from_voxel_size(dti_data->volume, dti_data->voxel_size);
    std::string error;
    if (write_track_lines(path, lines, g, error) != 0) {
      kub_console("Err: %s\n", error.c_str());
      return -1;
    }
    return static_cast<int32_t>(lines.size());
  } catch (const std::bad_alloc&) {
    kub_console("Err: out of memory\n");
    return -1;
  }
}

} // namespace kub::cli
