#pragma once
// The DTI file: the whole KubDtiData (volume and MPG setting) behind a fixed text header.
//
//   OFFSET SIZE DESCRIPTION (little-endian)
//   0      47   "# DTI data including ZENTRAVIEW raw volume data", no line end, no NUL
//   47     S    serialized KubDtiData (dti/dti_data.h), S = file size - 47
//
// GUI thread (the refusal is a message box).

#include "dti/dti_data.h"

#include <cstddef>
#include <cstdint>

inline constexpr char KUB_DTI_FILE_HEADER[] = "# DTI data including ZENTRAVIEW raw volume data";
inline constexpr size_t KUB_DTI_FILE_HEADER_SIZE = sizeof KUB_DTI_FILE_HEADER - 1; // 47

// Reads a DTI file into a new record whose volume is new too: the caller owns both (delete the volume
// with KUB_DeleteRawVolumeData, the record with KUBdti_DeleteDiffusionTensorImageData). nullptr when
// the file cannot be opened (silently), has a wrong header ("This is NOT a DTI file." in a "Warning"
// box) or does not hold a complete serialized record (one console line). On success description
// (capacity bytes) receives "Data Source: DTI file\nFile name: %s\n"; otherwise it is left as it was.
KubDtiData* read_dti_file(const char* path, char* description, size_t capacity);

// Writes dti_data and its volume as a DTI file; 0, or -1 (line printed, previous file kept).
int32_t write_dti_file(const KubDtiData* dti_data, const char* path);
