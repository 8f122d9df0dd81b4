#pragma once
// Track lines in the field's exchange formats: MRtrix .tck, TrackVis .trk (version 2) and TRX (.trx, a
// zip of header.json, positions.3.float32 and offsets.uint64), read and written, and VTK polydata (.vtk)
// written. Lines come from the drawn (visible) pairs
// of a tracking or modeling result, tip to tip through the seed, and are written in millimetres:
//   .tck  RAS mm (the affine applied to the voxel-index nodes)
//   .trk  TrackVis "voxmm": (node + 0.5) · voxel size, with the affine as vox_to_ras
//   .trx  RAS mm, the affine as VOXEL_TO_RASMM
// Every writer puts the file beside the target under a temporary name and renames it over the target
// when complete.
//
// TrackVis header (1000 bytes, little-endian), the fields written:
//   OFFSET SIZE  DESCRIPTION
//   0      6     "TRACK\0"
//   6      6     int16 dim[3]
//   12     12    float voxel_size[3]
//   24     12    float origin[3] (0)
//   36     2     int16 n_scalars (0)
//   238    2     int16 n_properties (0)
//   440    64    float vox_to_ras[4][4], row major
//   948    4     char voxel_order[4] ("RAS", "LAS", ...)
//   988    4     int32 n_count
//   992    4     int32 version (2)
//   996    4     int32 hdr_size (1000)
// then per line: int32 m, m · 3 float32.

#include "formats/nifti_io.h"
#include "dti/fiber_tracking.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kub::cli {

using TrackLine = std::vector<KubVector3D>; // nodes in voxel-index coordinates

// The drawn (visible) pairs of a packed result, each as one line from the forward tip through the seed
// (written once) to the backward tip. Empty halves are skipped.
std::vector<TrackLine> collect_drawn_lines(const KubFibeTrakBuffer* result);

enum class TrackFormat : int32_t { none = 0, tck, trk, trx, txt, vtk };
// By extension: .tck, .trk, .trx, .txt, .vtk; none otherwise.
TrackFormat track_format_of(const std::string& path);

// 0, or -1 with error set (the previous file stays).
int32_t write_tck(const std::string& path,
                  const std::vector<TrackLine>& lines,
                  const NiftiGeometry& geometry,
                  std::string& error);
int32_t write_trk(const std::string& path,
                  const std::vector<TrackLine>& lines,
                  const NiftiGeometry& geometry,
                  std::string& error);
int32_t write_trx(const std::string& path,
                  const std::vector<TrackLine>& lines,
                  const NiftiGeometry& geometry,
                  std::string& error);
// VTK legacy polydata, version 4.2 (the version other tools' readers take), binary: POINTS in RAS mm
// (big-endian float) and LINES (big-endian int32 counts and point indices).
int32_t write_vtk(const std::string& path,
                  const std::vector<TrackLine>& lines,
                  const NiftiGeometry& geometry,
                  std::string& error);
// .tck, .trk, .trx or .vtk by the path's extension; -1 with error set for any other name.
int32_t write_track_lines(const std::string& path,
                          const std::vector<TrackLine>& lines,
                          const NiftiGeometry& geometry,
                          std::string& error);

// The drawn lines of a packed result straight into a file of path's format (.tck .trk .trx .vtk), the
// points of a .tck converted on up to threads threads without an intermediate copy of the lines.
// Returns the number of lines written, or -1 with error set (the previous file stays).
int64_t write_drawn_lines(const std::string& path,
                          const KubFibeTrakBuffer* result,
                          const NiftiGeometry& geometry,
                          int32_t threads,
                          std::string& error);

// ---- reading ----
// Lines of a track file in world millimetres (RAS), with what the file says about its grid.
struct TrackFile {
  TrackFormat format = TrackFormat::none;
  std::vector<std::vector<KubVector3D>> lines; // RAS mm
  bool has_grid = false;                       // the file gave a voxel grid (trk, trx)
  int32_t dims[3] = {0, 0, 0};
  float voxel_mm[3] = {0, 0, 0};
  double affine[4][4] = {};  // voxel -> RAS mm, when has_grid
  int64_t declared_count = -1; // lines the header declares (-1: none)
};
// Reads .tck (Float32/64, LE/BE), .trk (version 1 or 2, scalars and properties skipped) or .trx
// (positions float16/32/64, offsets uint32/64). false with error set (the file's name and what is
// wrong) and out untouched on any failure.
bool read_track_file(const std::string& path, TrackFile& out, std::string& error);
// Total length in mm of a line.
double track_line_length(const std::vector<KubVector3D>& line);

// The workstation's "/File/Export/Track lines (.tck / .trk) " writer: the drawn pairs of result in the
// format of path's extension, the affine being the voxel size of dti_data on the diagonal. Returns the
// number of lines written, or -1 with a console line.
int32_t export_track_lines(const KubFibeTrakBuffer* result, const KubDtiData* dti_data, const char* path);

} // namespace kub::cli
