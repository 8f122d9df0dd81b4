#pragma once
// The renderer's raw volume file: a short text header describing a KubRawVolumeData, then its channel
// blocks. Reader and writer only; the import and export commands add their dialogs. The file carries
// no voxel size.
//
//   LINE / PART  CONTENT
//   1            "# ZENTRAVIEW raw format file with header\n" exactly (41 bytes)
//   2            "%d %d %d %d\n": x, y, z, c
//   3            c times "%d " (voxel unit codes), then "\n"
//   4            c times "%d " (voxel type codes), then "\n"
//   5            "%d uncompressed\n": P, the byte length of the data part
//   data         the channels in order, x·y·z elements each (little-endian, x fastest, then y, z);
//                P = sum over channels of x·y·z·bytes(unit). The reader takes the data as the file's
//                last P bytes; the writer puts it directly after line 5.

#include "volume/raw_volume.h"

#include <cstddef>
#include <cstdint>

constexpr const char* KUB_RAW_VOLUME_FILE_HEADER = "# ZENTRAVIEW raw format file with header\n";
constexpr int32_t KUB_RAW_VOLUME_FILE_MAX_CHANNELS = 1024; // what the header tables hold

// Outcome of reading a raw volume file.
enum : int32_t {
  KUB_RAW_FILE_OK = 0,
  KUB_RAW_FILE_EMPTY = 1,     // missing or empty file
  KUB_RAW_FILE_NOT_RAW = 2,   // header mismatch: the caller says "This is NOT a ZENTRAVIEW file."
  KUB_RAW_FILE_MALFORMED = 3, // header readable but inconsistent with itself or with the file's size
  KUB_RAW_FILE_NO_MEMORY = 4,
  KUB_RAW_FILE_IO_ERROR = 5,
};

// Reads the header; the data offset (file size − P), or -1 when the file is not a raw volume file or
// its header does not fit the file. size, units and types (tables of KUB_RAW_VOLUME_FILE_MAX_CHANNELS)
// receive the header's values; each may be nullptr.
int64_t read_raw_volume_file_header(const char* path, KubIntSize4D* size, int32_t* units, int32_t* types);

// CONSTRUCTOR: the volume of a raw volume file, or nullptr with one console line (none for a missing
// or empty file, nor for a file that is not a raw volume file). voxel_size receives 0 (the format has
// none); description (capacity bytes, may be nullptr) receives "Data Source: ZENTRAVIEW file: \nFile
// name: %s\n" on success and for a missing or empty file; result (may be nullptr) one of KUB_RAW_FILE_*.
// KUB_RAW_FILE_NOT_RAW and KUB_RAW_FILE_MALFORMED are a refused header (read_raw_volume_file_header's
// -1): the import then shows "This is NOT a ZENTRAVIEW file.".
KubRawVolumeData* read_raw_volume_file(
    const char* path, float* voxel_size, char* description, size_t capacity, int32_t* result = nullptr);

// Writes every channel of volume to path through a temporary file renamed over it when complete;
// 0 / -1 (one console line; the previous file stays).
int32_t write_raw_volume_file(const KubRawVolumeData* volume, const char* path);
