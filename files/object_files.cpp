// ROI and study object files.

#include "files/object_files.h"
#include "base/owner.h"

#include "base/atomic_file.h"
#include "files/data_source.h"
#include "objects/app_context.h"
#include "objects/panel_state.h"
#include "objects/renderer_objects.h"
#include "objects/roi_object.h"
#include "objects/study_object.h"
#include "base/byte_order.h"
#include "base/console.h"
#include "base/ui_hooks.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <vector>

namespace {

// The NUL that ends each literal is not counted, so the matrix size follows the last header
// character directly, at offset 36 or 38.
constexpr size_t k_roi_header = sizeof KUB_ROI_FILE_HEADER - 1;     // 36
constexpr size_t k_study_header = sizeof KUB_STUDY_FILE_HEADER - 1; // 38

using FilePtr = kub::FilePtr;

// The whole file; false (silently) when it cannot be opened, sized or read.
bool load_whole_file(const char* path, std::vector<uint8_t>& out) {
  // A null path becomes an empty FilePtr, because fopen must not be given a null name.
  FilePtr f{path ? std::fopen(path, "rb") : nullptr};
  if (!f)
    return false;
  struct stat st{};
  // Opening for reading can succeed on a directory or a pipe, where st_size does not tell how many
  // bytes can be read, so only regular files go on.
  if (::fstat(::fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  try {
    out.resize(static_cast<size_t>(st.st_size));
  } catch (...) {
    return false;
  }
  // An empty file counts as loaded (0 == 0) and is turned away by the callers' header length
  // check; a file that shrank after fstat gives a short count and false.
  return std::fread(out.data(), 1, out.size(), f.get()) == out.size();
}

// Gives 0, 0, 0 while no volume is loaded. The writers store this result and check_matrix_size
// compares against it, so both sides treat a missing volume alike.
void matrix_size_of_app(int32_t xyz[3]) {
  const KubIntSize4D* m = app && app->volume ? app->volume->matrix_size : nullptr;
  xyz[0] = m ? m->x : 0;
  xyz[1] = m ? m->y : 0;
  xyz[2] = m ? m->z : 0;
}

// Console warning when the stored matrix size is not the loaded volume's; the object opens anyway.
void check_matrix_size(const uint8_t* p) {
  // The caller must have checked that 12 bytes follow p. With 128, 128, 40 stored and 128, 128, 50
  // loaded, x and y match and the value at p + 8 differs; the return keeps it to one warning
  // however many axes differ.
  int32_t have[3];
  matrix_size_of_app(have);
  for (int i = 0; i < 3; ++i) {
    if (kub::get_le_i32(p + 4 * i) != have[i]) {
      kub_console("Volume data matrix size mismatch. Open anyway.\n");
      return;
    }
  }
}

// Header, matrix size and the serialized object, through a temporary file.
int32_t write_object_file(const char* path,
                          const char* header,
                          size_t header_size,
                          const std::unique_ptr<uint8_t[]>& body,
                          size_t body_size) {
  // Opened only after the caller has serialized the object, so a serializing failure never gets as
  // far as the file.
  kub::AtomicFile out(path);
  if (!out.ok())
    return -1;
  int32_t xyz[3];
  matrix_size_of_app(xyz);
  uint8_t m[12];
  for (int i = 0; i < 3; ++i)
    kub::put_le_i32(m + 4 * i, xyz[i]);
  // The order of these writes is the file layout: the body starts at 36 + 12 = 48 for a ROI and 38
  // + 12 = 50 for a study. Their results are not looked at one by one; commit decides between 0
  // and -1.
  out.write(header, header_size);
  out.write(m, sizeof m);
  out.write(body.get(), body_size);
  return out.commit() ? 0 : -1;
}

// A ROI parsed into a record of our own, to learn whether the bytes hold a whole ROI before the
// list is touched.
bool roi_bytes_are_valid(const uint8_t* data, size_t length) {
  // The probe is a local that enters no list, so what parsing attaches to it has to be released
  // here, after a failed parse as well as after a good one.
  ROI_OBJECT probe{};
  const bool ok = get_roi_object_from_serialized_data(&probe, data, length) == 0;
  delete_slice_view_state(probe.geometry);
  delete_voxel_mask(probe.voxel_mask);
  return ok;
}

// page_mode is set before the refresh is requested, so a view that reads it while refreshing finds
// the new page. Every mode other than the ROI editor refreshes the study page.
void show_page(int32_t mode) {
  if (!app)
    return;
  app->page_mode = mode;
  kub_ui_refresh(mode == KUB_PAGE_ROI_EDITOR ? KubRefresh::page_roi : KubRefresh::page_study);
}

} // namespace

int32_t write_roi_object_file(const char* path) {
  ROI_OBJECT* roi = app ? get_current_roi_object() : nullptr;
  if (!roi)
    return -1;
  const size_t size = get_serialized_size_of_roi_object(roi);
  std::unique_ptr<uint8_t[]> buffer{new (std::nothrow) uint8_t[size > 0 ? size : 1]};
  if (!buffer || size == 0)
    return -1;
  // The serializer must produce exactly the size computed before, since the buffer was allocated
  // for that size and the whole buffer goes into the file.
  if (serialize_roi_object(roi, buffer.get()) != size) {
    kub::report(kub::Level::error, "Err: failed to serialize ROI object\n");
    return -1;
  }
  return write_object_file(path, KUB_ROI_FILE_HEADER, k_roi_header, buffer, size);
}

int32_t read_roi_object_file(const char* path) {
  if (!app)
    return -1;
  std::vector<uint8_t> bytes;
  if (!load_whole_file(path, bytes))
    return -1;
  // The length is tested first, so memcmp never reads past the end of a short or empty file.
  if (bytes.size() < k_roi_header || std::memcmp(bytes.data(), KUB_ROI_FILE_HEADER, k_roi_header) != 0) {
    kub_beep();
    show_message_box("Warning", "This is NOT a Ryx-II ROI file.", 240, 100);
    return -1;
  }
  if (bytes.size() < k_roi_header + 12) {
    kub::report(kub::Level::error, "Err: ROI object file (%s) ends before its matrix size\n", path);
    return -1;
  }
  check_matrix_size(bytes.data() + k_roi_header);
  // A file of exactly 48 bytes gets this far with length 0. The probe below therefore has to run
  // before anything is read from body.
  const uint8_t* body = bytes.data() + k_roi_header + 12;
  const size_t length = bytes.size() - k_roi_header - 12;
  if (!roi_bytes_are_valid(body, length))
    return -1;

  // Readable without a length check of its own because the probe has already accepted these bytes
  // as a whole ROI.
  const int32_t type = kub::get_le_i32(body);
  ROI_OBJECT* roi = add_new_roi_object(type);
  if (!roi)
    return -1;
  get_roi_object_from_serialized_data(roi, body, length);
  show_page(KUB_PAGE_ROI_EDITOR);
  if (app->roi_editor)
    app->roi_editor->view_sync[type] = 0;
  // The mask is rebuilt before the editor loads the ROI, so the editor is handed the finished
  // geometry.
  rebuild_freehand_mask(roi->geometry);
  load_roi_object_into_editor(roi);
  kub_ui_refresh(KubRefresh::roi_list);
  if (app->show_roi_objects)
    refresh_roi_objects();
  return 0;
}

int32_t write_study_object_file(const char* path) {
  STUDY_OBJECT* study = app ? get_current_study_object() : nullptr;
  if (!study)
    return -1;
  const RoiSelection* selections[3] = {};
  // The cast picks the overload that fills pointers to const, matching the array above; writing a
  // study only looks at its selections.
  const int32_t n = get_study_selections(static_cast<const STUDY_OBJECT*>(study), selections);
  for (int32_t i = 0; i < n; ++i) {
    if (selections[i] && selections[i]->num_ids > 0) {
      kub_beep();
      show_message_box("Warning",
                       "Listed ROI IDs can NOT be saved\nin study object file. Restore them\nmanually after loading "
                       "the files of\nthe study and the ROIs refered.",
                       240,
                       160);
      // One box is enough even when several selections list ids. It only informs, and the save
      // goes on afterwards.
      break;
    }
  }
  const size_t size = get_serialized_size_of_study_object(study);
  std::unique_ptr<uint8_t[]> buffer{new (std::nothrow) uint8_t[size > 0 ? size : 1]};
  if (!buffer || size == 0)
    return -1;
  if (serialize_study_object(study, buffer.get()) != size) {
    kub::report(kub::Level::error, "Err: failed to serialize study object\n");
    return -1;
  }
  return write_object_file(path, KUB_STUDY_FILE_HEADER, k_study_header, buffer, size);
}

int32_t read_study_object_file(const char* path) {
  if (!app)
    return -1;
  std::vector<uint8_t> bytes;
  if (!load_whole_file(path, bytes))
    return -1;
  if (bytes.size() < k_study_header || std::memcmp(bytes.data(), KUB_STUDY_FILE_HEADER, k_study_header) != 0) {
    kub_beep();
    show_message_box("Warning", KUB_STUDY_FILE_REFUSED, 240, 100);
    return -1;
  }
  // The minimum is 38 + 12 + 4 = 54 bytes. The last four hold the type, which is needed to create
  // the record before the rest of the study has been parsed.
  if (bytes.size() < k_study_header + 12 + 4) {
    kub::report(kub::Level::error, "Err: study object file (%s) ends before its study\n", path);
    return -1;
  }
  check_matrix_size(bytes.data() + k_study_header);
  const uint8_t* body = bytes.data() + k_study_header + 12;
  const size_t length = bytes.size() - k_study_header - 12;

  // The record must come from add_new_study_object; when the bytes then turn out not to hold a whole
  // study it is removed again and the previous study selected back.
  const int16_t previous = app->current_study_id;
  STUDY_OBJECT* study = add_new_study_object(kub::get_le_i32(body));
  if (!study)
    return -1;
  if (get_study_object_from_serialized_data(study, body, length) != 0) {
    remove_study_object_by_id(study->id);
    // Cleared before the search, so that the current id does not keep naming the removed record
    // when the previous study cannot be found.
    app->current_study_id = -1;
    if (STUDY_OBJECT* p = find_study_object_by_id(previous))
      select_study_object(p);
    kub_ui_refresh(KubRefresh::study_list);
    return -1;
  }
  if (study->status == KUB_STUDY_DONE)
    study->status = KUB_STUDY_RESTORED;
  RoiSelection* selections[3] = {};
  const int32_t n = get_study_selections(study, selections);
  for (int32_t i = 0; i < n; ++i) {
    if (!selections[i])
      continue;
    // Must happen before the study is loaded into its panel. A stored id 3 would otherwise select
    // whichever ROI has id 3 in this session.
    selections[i]->num_ids = 0;
    rebuild_freehand_mask(selections[i]->geometry);
    // The type comes from the file and is used as an index here, so it is limited to the four
    // panels 0 to 3.
    if (app->study_performer && study->type >= 0 && study->type < 4)
      app->study_performer->panels[study->type].view_sync[i] = 0;
  }
  show_page(KUB_PAGE_STUDY_PERFORMER);
  load_study_object_into_panel(study);
  kub_ui_refresh(KubRefresh::study_list);
  return 0;
}

// The page changes before the dialog opens, so it stays changed when the dialog is cancelled.
void export_roi_object_command() {
  show_page(KUB_PAGE_ROI_EDITOR);
  char* path = get_remembered_path(KubPathSlot::roi_object);
  if (select_file(path, kub_path_capacity, nullptr) == KUB_FILE_OK)
    write_roi_object_file(path);
}

void import_roi_object_command() {
  char* path = get_remembered_path(KubPathSlot::roi_object);
  if (select_file(path, kub_path_capacity, nullptr) != KUB_FILE_OK)
    return;
  read_roi_object_file(path);
  // A successful read has already shown this page; the call matters after a refused file, when the
  // editor page is opened all the same.
  show_page(KUB_PAGE_ROI_EDITOR);
}

void export_study_object_command() {
  show_page(KUB_PAGE_STUDY_PERFORMER);
  char* path = get_remembered_path(KubPathSlot::study_object);
  if (select_file(path, kub_path_capacity, nullptr) == KUB_FILE_OK)
    write_study_object_file(path);
}

// Unlike the export, a cancelled dialog leaves the current page alone, because the page is
// switched only after a file was chosen.
void import_study_object_command() {
  char* path = get_remembered_path(KubPathSlot::study_object);
  if (select_file(path, kub_path_capacity, nullptr) != KUB_FILE_OK)
    return;
  read_study_object_file(path);
  show_page(KUB_PAGE_STUDY_PERFORMER);
}
