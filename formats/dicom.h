#pragma once
// DICOM directory import: a small element reader of our own (Part 10 files with the 128-byte preamble
// and "DICM", or raw data sets; little-endian, explicit or implicit VR) and the loader that turns a
// directory of single-frame files into a signed 16-bit multi-channel volume, flipped and resampled
// along z to isotropic voxels.
//
// Element header, little-endian:
//   OFFSET SIZE DESCRIPTION
//   0      2    group
//   2      2    element
//   4      4    b0 b1 b2 b3:
//                 b0 = b1 = 0xFF, or b1 < 'A': implicit VR, length = b0..b3 (int32), header 8 bytes
//                 VR "OB" "OW" "SQ" "UN": length = the 4 bytes at offset 8 (int32), header 12 bytes
//                 any other VR: length = b2 b3 (int16), header 8 bytes; a 0 length in group 0x7F88,
//                 0x7FE0 or 0xFFFE is b0..b3 (int32) instead
// A non-positive length skips nothing (sequences of undefined length are walked into). An element
// whose header or value runs past the end of the file ends the search.
//
// Every query reopens the file and searches from the start. GUI thread or any one thread at a time.

#include "volume/raw_volume.h"

#include <cstddef>
#include <cstdint>

// Offset of the value of (group, element) in the file, or -1 (missing, unreadable, or a (0,0) header:
// "Invalid pair of group ID and element ID\n"). length receives the value length (may be <= 0); when
// value is given, min(length, capacity) value bytes are copied into it (no NUL is added).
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

// The DICOM import loader: the volume (caller owns; KUB_DeleteRawVolumeData) or nullptr. voxel_size
// receives field of view / x (0 when unknown); description receives the data source description.
KubRawVolumeData* read_dicom_directory(const char* directory, float* voxel_size, char* description, size_t capacity);
