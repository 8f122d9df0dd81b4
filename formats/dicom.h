#pragma once
// DICOM directory import of the workstation: element queries on one file and the loader that turns
// a directory of single-frame files into a signed 16-bit multi-channel volume (one channel per volume
// of the acquisition), flipped and resampled along z to isotropic voxels.
//
// Files are walked as data sets (formats/dicom_dataset.h): a query sees top-level elements only,
// never one nested in a sequence. The directory is assembled by geometry (formats/dicom_series.h):
// slices ordered along the normal, volumes by acquisition order, and refused, naming the file, when
// the files do not make a complete grid. Only regular files are opened.
//
// Every query reopens the file and walks it from the start. Any one thread at a time per call.

#include "volume/raw_volume.h"

#include <cstddef>
#include <cstdint>

// Offset of the value of top-level (group, element) in the file, or -1 (missing, unreadable, or behind
// a (0,0) header: "Invalid pair of group ID and element ID\n"). A file whose walk breaks still gives
// the elements before the break. "DICOM identifier found at position:0\n" when the file starts with
// "DICM". length receives the value length (-1: undefined); when value is given, min(length, capacity)
// value bytes are copied into it (no NUL is added).
int64_t find_dicom_element(const char* path,
                           uint16_t group,
                           uint16_t element,
                           int32_t* length,
                           void* value,
                           size_t capacity);

// Element readers; each returns -1 when its element is missing or does not parse, else 0 (or the value).
int32_t get_dicom_instance_number(const char* path);                          // (0020,0013) "%d"; -1 missing
int32_t get_dicom_image_position(const char* path, KubVector3D* position);    // (0020,0032) "%f\%f\%f"
int32_t get_dicom_matrix_size(const char* path, int32_t* x, int32_t* y);      // (0028,0011), (0028,0010)
int32_t get_dicom_slice_spacing(const char* path, float* spacing);            // (0018,0088) "%f"
int32_t get_dicom_reconstruction_diameter(const char* path, float* diameter); // (0018,1100) "%f"
int32_t get_dicom_pixel_spacing(const char* path, float* row, float* column); // (0028,0030) "%f\%f"
// Offset of the pixel values: (7F88,0010), (7FE0,0010), (FFFE,E000) tried in this order; -1 missing.
int64_t get_dicom_pixel_data_offset(const char* path, int32_t* length);

// Reads x·y elements of the channel's unit at offset into plane `slice` of `channel`, as stored.
// 0, or -1 with a console line ("File (%s) not found\n", a bad channel or slice, too few bytes);
// on failure the plane is left as it was.
int32_t read_dicom_slice(const char* path, KubRawVolumeData* volume, int32_t channel, int32_t slice, int64_t offset);

// Clears description (capacity bytes) and writes the data source description of the first file.
void write_dicom_description(const char* directory, const char* first_file, char* description, size_t capacity);

// The DICOM import loader: the volume (caller owns; KUB_DeleteRawVolumeData) or nullptr with an "Err"
// line naming the file that breaks the grid. voxel_size receives field of view / x (0 when unknown);
// description receives the data source description. Slices are stacked in acquisition order, then
// flipped when the first two rise in patient z; the slice distance is the spacing between slices
// unless the image positions disagree with it.
KubRawVolumeData* read_dicom_directory(const char* directory, float* voxel_size, char* description, size_t capacity);
