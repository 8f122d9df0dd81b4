#pragma once
// The work session file: the memo text, the whole KubDtiData (volume and MPG setting) and every ROI
// and study with its settings (not the results), with their ids, so that studies listing ROIs by id
// stay valid. Any number of studies and ROIs is written and read.
//
// Layout (little-endian; an id slot is an int32 whose low 16 bits hold the id, upper bits 0):
//   PART              SIZE         DESCRIPTION
//   header            51           "#Ryx-II work session file (not used in earlier Ryx)", no NUL
//   info_string_size  4            int32, 5120
//   dti size          4            int32 D
//   study count       4            int32 n_s
//   current study     4            id slot (read, not used)
//   study table       8 n_s        per study in list order: id slot, int32 serialized size
//   ROI count         4            int32 n_r
//   current ROI       4            id slot (read, not used)
//   ROI table         8 n_r        per ROI in list order: id slot, int32 serialized size
//   memo              5120         NUL-terminated memo text (at most 5119 characters), zero-filled
//   DTI data          D            serialized KubDtiData
//   ROIs              sum          serialized ROI_OBJECTs in table order
//   studies           sum          serialized STUDY_OBJECTs in table order
//
// The reader checks the whole file and parses every object before it replaces anything; a refused
// file leaves data, objects and memo as they were. After a load the id counters continue above the
// highest loaded id. GUI thread only (`app` must exist).

#include <cstdint>

inline constexpr char KUB_SESSION_FILE_HEADER[] = "#Ryx-II work session file (not used in earlier Ryx)";

// 0, or -1 ("Err: failed to fopen(%s)\n" or another line; the previous file stays).
int32_t write_work_session_file(const char* path);
// 0 when the session replaced the data and objects, -1 when nothing changed.
int32_t read_work_session_file(const char* path);

// Copies the memo widget's text into app->memo_text before a save; ui/ installs its store_memo_text.
using KubStoreMemoHook = void (*)();
void set_store_memo_text_hook(KubStoreMemoHook hook);

// ---- File menu commands ----
void open_work_data_command(); // "/File/Open work data"
void save_work_data_command(); // "/File/Save work data"
