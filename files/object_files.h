#pragma once
// ROI object file and study object file: one ROI or one study, saved on its own to be read into
// another session. The id is not stored; a loaded object gets a new one, and a study's listed ROI ids
// are dropped on reading because loaded ROIs get new ids too.
//
// ROI object file (little-endian):
//   OFFSET SIZE DESCRIPTION
//   0      36   "#This is a ROI object file of Ryx-II", no line end, no NUL
//   36     12   int32 x, y, z of the volume the ROI was drawn on
//   48     R    serialized ROI_OBJECT (objects/roi_object.h); its first int32 is the type
// Study object file:
//   0      38   "#This is a study object file of Ryx-II", no line end, no NUL
//   38     12   int32 x, y, z
//   50     S    serialized STUDY_OBJECT (objects/study_object.h); its first int32 is the type
//
// Readers check the whole object before anything is created: a refused file leaves the lists, the
// current objects and the panels as they were. GUI thread only (`app` must exist).

#include <cstddef>
#include <cstdint>

inline constexpr char KUB_ROI_FILE_HEADER[] = "#This is a ROI object file of Ryx-II";
inline constexpr char KUB_STUDY_FILE_HEADER[] = "#This is a study object file of Ryx-II";
inline constexpr char KUB_STUDY_FILE_REFUSED[] = "This is NOT a Ryx-II study file.";

// Writes the current ROI; 0, or -1 (no current ROI, or the file could not be written: previous kept).
int32_t write_roi_object_file(const char* path);
// Reads a ROI file into a new current ROI (new id); 0 when one was added, -1 when nothing changed.
int32_t read_roi_object_file(const char* path);
// Writes the current study (warning box first when a selection lists ROI ids); 0 / -1 as above.
int32_t write_study_object_file(const char* path);
// Reads a study file into a new current study (new id, listed ids dropped, status 1 becomes 2).
int32_t read_study_object_file(const char* path);

// ---- File menu commands (remembered paths shared by each import / export pair) ----
void export_roi_object_command();   // "/File/Export/ROI object "
void import_roi_object_command();   // "/File/Import/ROI object "
void export_study_object_command(); // "/File/Export/Study object "
void import_study_object_command(); // "/File/Import/Study object "
