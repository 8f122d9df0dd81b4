#pragma once
// MPG description file: the MPG setting of a KubDtiData as text, and the MPG rotation that re-expresses
// the directions in the frame of two axes read from the file.
//
// Current format, one item per line, blanks between fields ("%f" / "%d"):
//   1        "#Ryx-II MPG description file (not used in earlier Ryx)"
//   2        axis u: x y z
//   3        axis v: x y z
//   4        N = num_DTI_channels
//   5        S = num_So_channels
//   6..5+N   per channel: b x y z
// Older format (no header): n; one b value; n lines of x y z. It describes n + 1 channels, channel 0
// the single b=0 channel.
//
// The reader parses the whole file before it touches the record: a file that does not parse or whose
// counts do not fit the volume leaves the setting as it was. GUI thread.

#include "dti/dti_data.h"

#include <cstdint>

inline constexpr char KUB_MPG_FILE_HEADER[] = "#Ryx-II MPG description file (not used in earlier Ryx)";

// Writes the setting of dti_data with identity axes; 0, or -1 (nothing written, previous file kept).
int32_t write_mpg_file(const KubDtiData* dti_data, const char* path);
// Reads either format into dti_data and, for the current format, rotates by its axes. 0 when the
// setting was applied; -1 when the file cannot be opened, does not parse or is refused
// ("Error: Invalid MPG axes.  Setting unchanged.\n"), with dti_data untouched.
int32_t read_mpg_file(KubDtiData* dti_data, const char* path);
// Replaces every MPG vector g of the DTI channels by (g·u, g·v, g·(u×v)); identity axes do nothing.
void rotate_mpg_vectors(KubDtiData* dti_data, const KubVector3D* u, const KubVector3D* v);
