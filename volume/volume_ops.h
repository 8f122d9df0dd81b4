#pragma once
// Operations on whole channels of a KubRawVolumeData: logic on binary channels (masks), neighbourhoods
// and spherical structuring elements, boundary voxels, dilation and erosion, padding and cropping,
// flipping, value range and histogram, and the resize of 2D slice images for zoomed drawing.
// A binary channel holds only 0 and 1 (1.0 for the float units); every mask operation refuses others.
// The voxel-surface graphics of a mask build object groups and therefore live in link/voxel_surface.h.
//
// Status results are 0 for success and -1 for failure; a failed operation leaves the volume as it was.
// No shared state; an operation that changes a volume needs exclusive use of it.

#include "volume/raw_volume.h"
#include "base/owner.h"

#include <cstdint>
#include <vector>

// Voxel offsets inside a sphere, ordered by increasing distance; offset 0 is (0, 0, 0).
// Used as connectivity (6, 18, 26) and as structuring element of dilation and erosion.
struct KubNeighbourhood {
  int32_t num_offsets = 0;           // entries in each array below
  std::vector<int32_t> offset_x;     // [num_offsets] x displacement
  std::vector<int32_t> offset_y;     // [num_offsets] y displacement
  std::vector<int32_t> offset_z;     // [num_offsets] z displacement
  std::vector<float> distance;       // [num_offsets] Euclidean length of the displacement
  std::vector<int32_t> flat_offset;  // [num_offsets] k·x·y + j·x + i for matrix_size; empty until set
  KubIntSize3D matrix_size{0, 0, 0}; // size the flat offsets were computed for
  float radius = 0.0f;               // construction radius
  int32_t bound = 0;                 // largest |displacement| on any axis
};

// Bin counts for every integer value from minimum to maximum.
struct KubHistogram {
  int32_t num_bins = 0;        // maximum - minimum + 1
  int32_t minimum = 0;         // smallest value found (truncated to an integer)
  int32_t maximum = 0;         // largest value found
  int32_t max_count = 0;       // largest bin count
  int32_t mode_bin = 0;        // index of the first bin holding max_count; its value is minimum + mode_bin
  std::vector<int32_t> counts; // [num_bins] count of value minimum + i
};

// ---- binary channels ----
// 1 if every voxel is 0 or 1 (integers: no bit but bit 0 set; floats: exactly 0.0 or 1.0), else 0.
int32_t KUB_CheckBinaryChannel(const KubRawVolumeData *v, int32_t ch);
// Swaps 0 and 1 of a binary channel; -1 (nothing changed) for a channel that is not binary.
int32_t KUB_InvertBinaryChannel(KubRawVolumeData *v, int32_t ch);
// Target channel op= mask channel for op "OR", "XOR", "AND" or "NAND" (compared exactly). Both binary and
// of equal x, y, z, else -1 and nothing changes; any other name prints "Invalid operator <%s>\n", -1.
int32_t KUB_BinaryOperationOfRawVolumeData(
    KubRawVolumeData *target, int32_t target_ch, const KubRawVolumeData *mask, int32_t mask_ch, const char *op);

// ---- neighbourhoods ----
// CONSTRUCTOR: connectivity 6, 18 or 26 (radius 1.1, 1.5, 1.8); nullptr for any other code.
KubNeighbourhood *KUB_NewNeighbourhood(int32_t connectivity);
// CONSTRUCTOR: every (i, j, k) with i²+j²+k² <= radius²; nullptr for a radius below 1.0 (or not finite).
KubNeighbourhood *KUB_NewSphericalElement(float radius);
// Computes flat_offset for a matrix of that size; 0 / -1 (nullptr or a non-positive size).
int32_t KUB_SetNeighbourhoodMatrix(KubNeighbourhood *nb, const KubIntSize3D *size);
// DESTRUCTOR: ignores nullptr.
void KUB_DeleteNeighbourhood(KubNeighbourhood *nb);

// ---- morphology (binary channels only) ----
// Keeps the 1-voxels with at least one 0 neighbour (outside the volume counts as 0); 0 / -1.
int32_t KUB_ExtractBoundaryVoxels(KubRawVolumeData *v, int32_t ch, int32_t connectivity);
// Dilation by the spherical element of that radius (1.0: centre and its 6 face neighbours); 0 / -1.
int32_t KUB_DilateBinaryChannel(KubRawVolumeData *v, int32_t ch, float radius);
// Erosion: invert, dilate, invert; 0 / -1.
int32_t KUB_ErodeBinaryChannel(KubRawVolumeData *v, int32_t ch, float radius);

// ---- geometry ----
// In place: every channel grows by n voxels on each side of each axis. Mode 0 zeros, 1 mirror,
// 2 replicate the edge voxels. 0 / -1 (n < 0, unknown mode, size overflow, allocation).
int32_t KUB_PadRawVolumeData(KubRawVolumeData *v, int32_t n, int32_t mode);
// In place: removes n voxels on each side of each axis; -1 unless every axis keeps at least one voxel.
int32_t KUB_CropRawVolumeData(KubRawVolumeData *v, int32_t n);
// Reverses axis "X"/"x", "Y"/"y" or "Z"/"z" of one channel inside box (nullptr: whole channel).
// A box not inside the volume or another axis name changes nothing (-1).
int32_t KUB_FlipRawVolumeData(KubRawVolumeData *v, int32_t ch, const KubIntBox3D *box, const char *axis);

// ---- statistics ----
// Float minimum and maximum of the channel over box (nullptr: whole channel); 0 / -1 (bad channel or box).
int32_t KUB_GetValueRangeOfChannel(
    const KubRawVolumeData *v, int32_t ch, const KubIntBox3D *box, float *minimum, float *maximum);
// CONSTRUCTOR: histogram of the values truncated to integers over box (nullptr: whole channel); values
// outside -32768..32767 count in the nearest end of that range, NaN is not counted. nullptr on bad input.
KubHistogram *KUB_GetHistogramOfChannel(const KubRawVolumeData *v, int32_t ch, const KubIntBox3D *box);
// DESTRUCTOR: ignores nullptr.
void KUB_DeleteHistogram(KubHistogram *h);

// ---- 2D images ----
// Resamples every channel to new_x × new_y, corner-aligned bilinear, truncated to the channel's type;
// the last destination row repeats the row above it. Mode 0 per channel in its own unit; mode 1 packed
// RGBA channels (unit 4) per colour component, other channels as mode 0. The new contents replace
// the image's. 0 / -1 (nothing changed).
int32_t KUB_ResizeRawImageData(KubRawImageData *img, int32_t new_x, int32_t new_y, int32_t mode);

namespace kub {
using NeighbourhoodPtr = Owner<KubNeighbourhood, &KUB_DeleteNeighbourhood>;
using HistogramDeleter = Releaser<&KUB_DeleteHistogram>;
using HistogramPtr = Owner<KubHistogram, &KUB_DeleteHistogram>;
} // namespace kub
