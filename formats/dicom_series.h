#pragma once
// A directory of DICOM images assembled by geometry: files grouped by series, slices ordered along
// the slice normal (Image Orientation and Image Position Patient), volumes by acquisition order
// (instance numbers within each slice position: slice-fastest and volume-fastest numbering give the
// same order), and the diffusion encoding of each volume read from the files. An enhanced multi-frame
// file counts as its frames, each described by its per-frame functional groups (then the shared
// ones), in frame order; a Siemens mosaic counts as its tiles, placed along the CSA slice normal.
// Anything that does not make a complete grid is refused, naming the file; compressed pixel data,
// mosaics without their tile count and multi-frame files without per-frame groups are refused by
// name. Only regular files are opened.
//
// Diffusion encoding, first found wins: (0018,9087) b value and (0018,9089) direction (top level or
// in the MR Diffusion Sequence), else by manufacturer GE (0043,1039) with (0019,10BB/BC/BD), Philips
// (2001,1003) with (2005,10B0/B1/B2), Siemens (0019,100C) with (0019,100E) or the CSA header's
// B_value and DiffusionGradientDirection. Directions are patient (LPS) vectors, GE's in the image frame
// (along the row, against the column, along the normal) turned into patient axes; derived images
// (trace, ADC, isotropic: a DERIVED image type or b > 0 without a direction) are left out.
//
// Frames: voxel (i, j, k) of the assembled grid is column i, row j of slice k; slices ascend along
// the normal row × column. The engine's voxel frame is that grid's axes.

#include "formats/nifti_io.h"
#include "volume/raw_volume.h"
#include "dti/dti_data.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kub::dicom {

// One acquisition as the files give it.
struct Assembled {
  int32_t entries = 0;          // directory entries seen
  int32_t x = 0, y = 0, z = 0;  // columns, rows, slices
  int32_t volumes = 0;          // in acquisition order
  std::vector<int16_t> voxels;  // volumes blocks of x·y·z, x fastest, slices ascending along the normal
  double origin[3] = {};        // LPS mm of voxel (0, 0, 0)
  double axis[3][3] = {};       // LPS unit vectors of i, j, k
  double spacing[3] = {1, 1, 1}; // mm along i, j, k (k: from the positions; one slice: thickness)
  bool slices_numbered_down = false; // the first volume's instance numbers fall along the normal
  bool has_pixel_spacing = false;    // else 1 mm in plane
  bool encoding = false;        // every volume has a b value (and a direction when b > 0)
  std::vector<double> b;        // per volume
  std::vector<std::array<double, 3>> direction_lps; // per volume, unit (0 for b = 0)
  std::vector<std::string> first_file; // per volume, its file at slice 0 (with its frame number)
  std::string description_file;        // the file of volume 0, slice 0
  std::string encoding_source;  // which attributes gave it
  std::string notes;            // lines: what was left out, scaled, assumed
};

// Assembles the series in directory (the largest one when several). false with error set (one line,
// naming the file) when the files do not make a complete, readable grid.
bool assemble_dicom_series(const std::string& directory, Assembled& out, std::string& error);

// The affine of the assembled grid: voxel index -> RAS mm.
kub::cli::NiftiGeometry dicom_geometry(const Assembled& series);

// A diffusion data set for the batch tool: So channels (b = 0) first, then the diffusion-weighted
// channels, each group in acquisition order, on the acquired grid (or resampled along k to the
// in-plane voxel size with resample). The MPG setting is ready only when the files carry an encoding
// the engine accepts; directions are in the volume's voxel frame.
struct DicomDwi {
  RawVolumePtr volume;
  DtiDataPtr dti; // dti->volume is volume.get()
  kub::cli::NiftiGeometry geometry;
  std::vector<int32_t> source_volumes; // per channel, its volume in acquisition order
  std::string description;             // data source description of the first file
  std::string notes;                   // one line each
  std::string not_ready_reason;        // when the setting is not ready: why
};

bool read_dicom_dwi(const std::string& directory, bool resample, DicomDwi& out, std::string& error);

// Parses a Siemens CSA header (SV10 or the older layout): the first value of a named entry as
// numbers; the count read, at most n.
int csa_numbers(const uint8_t* data, size_t size, const char* name, double* out, int n);

} // namespace kub::dicom
