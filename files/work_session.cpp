// Work session file writer and reader.

#include "files/work_session.h"
#include "base/owner.h"

#include "dti/dti_data.h"
#include "base/atomic_file.h"
#include "files/data_source.h"
#include "objects/app_context.h"
#include "objects/panel_state.h"
#include "objects/roi_object.h"
#include "objects/study_object.h"
#include "base/byte_order.h"
#include "base/console.h"
#include "base/memory_budget.h"
#include "base/regular_file.h"
#include "base/ui_hooks.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <string>
#include <vector>

namespace {

constexpr size_t k_header_size = sizeof KUB_SESSION_FILE_HEADER - 1;
static_assert(k_header_size == 51);
constexpr int32_t k_info_string_size = kub_memo_text_size; // 5120

KubStoreMemoHook g_store_memo = nullptr;

using FilePtr = kub::FilePtr;

// The detour through uint16_t keeps the upper half of the slot zero: id -1 is stored as 65535
// (0x0000FFFF), not as 0xFFFFFFFF. id_of_slot masks the low 16 bits and turns 65535 back into -1.
int32_t id_slot(int16_t id) { return static_cast<int32_t>(static_cast<uint16_t>(id)); }
int16_t id_of_slot(int32_t slot) { return static_cast<int16_t>(static_cast<uint16_t>(slot & 0xFFFF)); }

// Copies the pointers in list order; a null list gives an empty vector. The objects stay with the
// list, and the cast is unchecked, so T must be the type the list really holds.
template <class T> std::vector<T*> list_items(const KubObjectList* list) {
  std::vector<T*> out;
  for (const KubObjectListNode* n = list ? list->head : nullptr; n; n = n->next)
    out.push_back(static_cast<T*>(n->data));
  return out;
}

void put_i32(kub::AtomicFile& out, int32_t v) {
  uint8_t b[4];
  kub::put_le_i32(b, v);
  out.write(b, 4);
}

// One table entry of the file and where its bytes lie in the file image.
struct Entry {
  int16_t id;
  int32_t size;
  // Borrowed from the file image in read_work_session_file and null until take_objects sets it, so
  // that buffer has to live until the last object is installed.
  const uint8_t* data;
};

// Frees the volume before the record, because the pointer to it is read from the record. It serves
// the reader's early returns; once the record is released to install_dti_data it no longer
// applies.
struct DtiOwner {
  void operator()(KubDtiData* d) const noexcept {
    if (d)
      KUB_DeleteRawVolumeData(d->volume);
    KUBdti_DeleteDiffusionTensorImageData(d);
  }
};

void refuse_corrupt(const char* path) {
  kub::report(kub::Level::error, "Err: work session file (%s) is truncated or corrupted. Nothing loaded.\n", path);
}

// Reads one table, printing "%d/%d %ld\n" per entry; false when it does not fit the file.
bool read_table(kub::ByteReader& in, std::vector<Entry>& table) {
  const int32_t n = in.i32();
  in.i32(); // current id: not used
  // Two int32 make 8 bytes per entry, so with 100 bytes left a count above 12 cannot be true.
  // Testing this before the resize keeps a damaged count from asking for a huge table.
  if (in.failed() || n < 0 || static_cast<size_t>(n) > in.remaining() / 8)
    return false;
  table.resize(static_cast<size_t>(n));
  for (Entry& e : table) {
    e.id = id_of_slot(in.i32());
    e.size = in.i32();
    kub_console("%d/%d %ld\n", e.id, n, static_cast<long>(e.size));
    // take_objects casts the size to size_t, where a negative one would turn into an enormous
    // length.
    if (e.size < 0)
      return false;
  }
  return !in.failed();
}

// Attaches each entry to its bytes in the file image; false when they run past its end.
bool take_objects(kub::ByteReader& in, std::vector<Entry>& table) {
  for (Entry& e : table) {
    // The file holds no offsets: blocks lie back to back, so a start follows from the sizes before
    // it.
    e.data = in.take(static_cast<size_t>(e.size));
    if (!e.data)
      return false;
  }
  return true;
}

bool roi_is_valid(const Entry& e) {
  // Parses into a throwaway record that starts zeroed, so members the parser has not reached are
  // null when they go to the delete functions. Both deletes run whether or not the parse
  // succeeded, as a failed one may have allocated already.
  ROI_OBJECT probe{};
  const bool ok = get_roi_object_from_serialized_data(&probe, e.data, static_cast<size_t>(e.size)) == 0;
  delete_slice_view_state(probe.geometry);
  delete_voxel_mask(probe.voxel_mask);
  return ok;
}

// The object type is the first int32 of the serialized data. A block under 4 bytes yields -1
// instead of a read past its end.
int32_t type_of(const Entry& e) { return e.size >= 4 ? kub::get_le_i32(e.data) : -1; }

// A study can only be filled into a record of its type; this probe is released again. The study
// counters it advances are reset when the session is installed.
bool study_is_valid(const Entry& e) {
  kub::objects::StudyRecordPtr probe{new_study_object(type_of(e))};
  return probe && get_study_object_from_serialized_data(probe.get(), e.data, static_cast<size_t>(e.size)) == 0;
}

void show_page(int32_t mode) {
  app->page_mode = mode;
  kub_ui_refresh(mode == KUB_PAGE_ROI_EDITOR ? KubRefresh::page_roi : KubRefresh::page_study);
}

// After a load the counters stand at the number of objects loaded; loaded ids may lie above that.
// The counters have no setter, so throwaway records move them past the highest loaded id.
// New objects get ids above every loaded id.
void continue_roi_ids_above(int16_t max_id) {
  // The counter moves up and never down: with counter 3 and highest id 7 it becomes 8, with
  // counter 9 it stays. INT16_MAX is left out because adding 1 would not fit int16_t. Without
  // loaded objects max_id is -1, which is below any non-negative counter.
  if (max_id >= get_roi_object_id_counter() && max_id < INT16_MAX)
    set_roi_object_id_counter(static_cast<int16_t>(max_id + 1));
}

void continue_study_ids_above(int16_t max_id) {
  if (max_id >= get_study_object_id_counter() && max_id < INT16_MAX)
    set_study_object_id_counter(static_cast<int16_t>(max_id + 1));
}

// Ids identify objects in the lists and in the results of an analysis: a file that repeats one (written
// by hand or by another tool) would have one object shadow the other. Later repeats get free ids.
void make_ids_unique(std::vector<Entry>& entries, const char* what) {
  std::vector<bool> used(size_t{1} << 16, false);
  auto slot = [](int16_t id) { return static_cast<size_t>(static_cast<uint16_t>(id)); };
  // All ids of the file are marked before any is handed out, so a replacement cannot take an id
  // that a later entry owns. Ids 5, 5, 0 become 5, 1, 0: the second 5 skips 0, although that comes
  // later in the file.
  for (const Entry& e : entries)
    used[slot(e.id)] = true;
  std::vector<bool> seen(size_t{1} << 16, false);
  int32_t next = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    if (!seen[slot(e.id)]) {
      seen[slot(e.id)] = true;
      continue;
    }
    // next keeps its place between repeats, so the search passes over 0 to 32767 once in total;
    // negative ids are not given out.
    while (next <= INT16_MAX && used[static_cast<size_t>(next)])
      ++next;
    if (next > INT16_MAX)
      return; // 32768 objects: nothing left to give
    kub_console("Notice: %s %zu of the session repeats id %d; it gets id %d\n", what, i + 1, e.id, next);
    e.id = static_cast<int16_t>(next);
    used[static_cast<size_t>(next)] = seen[static_cast<size_t>(next)] = true;
  }
}

// Builds the real ROIs by parsing the entries a second time; roi_is_valid has accepted the same
// bytes, so the result is not tested again. If a record cannot be added, the loop ends and the
// ROIs installed so far stay.
void install_rois(const std::vector<Entry>& rois) {
  for (const Entry& e : rois) {
    const int32_t type = type_of(e);
    ROI_OBJECT* roi = add_new_roi_object(type);
    if (!roi)
      return;
    get_roi_object_from_serialized_data(roi, e.data, static_cast<size_t>(e.size));
    // Set after the parse, so that the id from the table, possibly changed by make_ids_unique, has
    // the last word.
    roi->id = e.id;
    show_page(KUB_PAGE_ROI_EDITOR);
    if (app->roi_editor)
      app->roi_editor->view_sync[type] = 0;
    rebuild_freehand_mask(roi->geometry);
    load_roi_object_into_editor(roi);
    app->current_roi_id = roi->id;
    kub_ui_refresh(KubRefresh::roi_list);
  }
}

void install_studies(const std::vector<Entry>& studies) {
  for (const Entry& e : studies) {
    STUDY_OBJECT* study = add_new_study_object(type_of(e));
    if (!study)
      return;
    get_study_object_from_serialized_data(study, e.data, static_cast<size_t>(e.size));
    study->id = e.id;
    // The file carries settings but no results, so a study saved as done cannot come back as done.
    if (study->status == KUB_STUDY_DONE)
      study->status = KUB_STUDY_RESTORED;
    RoiSelection* selections[3] = {};
    const int32_t n = get_study_selections(study, selections);
    for (int32_t i = 0; i < n; ++i)
      if (selections[i])
        rebuild_freehand_mask(selections[i]->geometry);
    show_page(KUB_PAGE_STUDY_PERFORMER);
    load_study_object_into_panel(study);
    app->current_study_id = study->id;
    kub_ui_refresh(KubRefresh::study_list);
    store_panel_state_to_study_object();
  }
}

void sync_toggles_off() {
  // install_rois clears just the toggles of the ROI types it loads; this pass, run after both
  // installs, clears the others as well.
  if (StudyPerformerState* p = app->study_performer)
    for (int32_t type : {KUB_STUDY_FIBER_TRACKING, KUB_STUDY_DIFFUSION_PROFILE, KUB_STUDY_VOXEL_STATISTICS})
      for (int32_t& s : p->panels[type].view_sync)
        s = 0;
  if (RoiEditorState* e = app->roi_editor)
    for (int32_t& s : e->view_sync)
      s = 0;
}

} // namespace

void set_store_memo_text_hook(KubStoreMemoHook hook) { g_store_memo = hook; }

// Writes the tables first and the blocks later, so sizes are measured before the objects are
// serialized. Pointers and sizes are kept in vectors for the block loops; lists and objects must
// not change in between, or the tables would no longer match the blocks.
int32_t write_work_session_file(const char* path) {
  if (!app)
    return -1;
  if (!app->dti_data || !app->dti_data->volume) {
    kub::report(kub::Level::error, "Err: no data to save in a work session\n");
    return -1;
  }
  kub::AtomicFile out(path);
  if (!out.ok())
    return -1;
  out.write(KUB_SESSION_FILE_HEADER, k_header_size);
  put_i32(out, k_info_string_size);
  kub_console("info_string_size: %d\n", k_info_string_size);
  const uint32_t dti_size = KUBdti_GetSerializedSizeOfDiffusionTensorImageData(app->dti_data);
  // The file stores this size as int32: a value above INT32_MAX would read back as negative and be
  // refused.
  if (dti_size == 0 || dti_size > static_cast<uint32_t>(INT32_MAX)) {
    kub::report(kub::Level::error, "Err: DTI data of %u bytes does not fit a work session file\n", dti_size);
    out.abandon();
    return -1;
  }
  put_i32(out, static_cast<int32_t>(dti_size));
  kub_console("dti_serialized_size: %d\n", static_cast<int32_t>(dti_size));

  // The study table comes before the ROI table, while the blocks further down go ROIs first. The
  // reader follows the same two orders.
  const std::vector<STUDY_OBJECT*> studies = list_items<STUDY_OBJECT>(app->study_list);
  std::vector<size_t> study_sizes;
  put_i32(out, static_cast<int32_t>(studies.size()));
  put_i32(out, id_slot(app->current_study_id));
  for (const STUDY_OBJECT* s : studies) {
    study_sizes.push_back(get_serialized_size_of_study_object(s));
    put_i32(out, id_slot(s->id));
    put_i32(out, static_cast<int32_t>(study_sizes.back()));
  }
  const std::vector<ROI_OBJECT*> rois = list_items<ROI_OBJECT>(app->roi_list);
  std::vector<size_t> roi_sizes;
  put_i32(out, static_cast<int32_t>(rois.size()));
  put_i32(out, id_slot(app->current_roi_id));
  for (const ROI_OBJECT* r : rois) {
    roi_sizes.push_back(get_serialized_size_of_roi_object(r));
    put_i32(out, id_slot(r->id));
    put_i32(out, static_cast<int32_t>(roi_sizes.back()));
  }

  // Brings app->memo_text up to date, so it has to run before the copy below.
  if (g_store_memo)
    g_store_memo();
  // Zero-filled, and the copy stops at 5119 characters, so at least one NUL ends the memo and no
  // stray bytes reach the file.
  char memo[k_info_string_size] = {};
  std::memcpy(memo, app->memo_text, strnlen(app->memo_text, k_info_string_size - 1));
  out.write(memo, sizeof memo);

  // One scratch buffer, grown to the largest block.
  std::vector<uint8_t> buffer;
  // Growing may move the buffer, so a pointer from an earlier call must not be used after the next
  // one. The first request is the DTI size, already known to be above 0, so null here means that
  // memory ran out.
  auto block = [&](size_t size) -> uint8_t* {
    try {
      if (buffer.size() < size)
        buffer.resize(size);
    } catch (...) {
      kub::report(kub::Level::error, "Err: failed to malloc(%d bytes)\n", static_cast<int>(size));
      return nullptr;
    }
    return buffer.data();
  };
  uint8_t* p = block(dti_size);
  if (!p)
    return -1;
  if (KUBdti_SerializeDiffusionTensorImageData(app->dti_data, p) != 1) {
    kub::report(kub::Level::error, "Err: failed to serialize DTI data\n");
    return -1;
  }
  out.write(p, dti_size);
  for (size_t i = 0; i < rois.size(); ++i) {
    if (!(p = block(roi_sizes[i])))
      return -1;
    serialize_roi_object(rois[i], p);
    out.write(p, roi_sizes[i]);
  }
  for (size_t i = 0; i < studies.size(); ++i) {
    if (!(p = block(study_sizes[i])))
      return -1;
    serialize_study_object(studies[i], p);
    out.write(p, study_sizes[i]);
  }
  return out.commit() ? 0 : -1;
}

// Works in two halves. The first loads the file into memory, splits it into entries and parses the
// objects as a trial, returning -1 at a fault; the second installs them and has no failure return.
// A new check belongs in the first half, or a refused file would leave the session half replaced.
int32_t read_work_session_file(const char* path) {
  if (!app)
    return -1;
  // Never blocks on a FIFO: only a regular file is opened.
  FilePtr f{path ? kub::open_regular_file(path, nullptr) : nullptr};
  struct stat st{};
  if (!f || ::fstat(::fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
    kub::report(kub::Level::error, "Err: failed to fopen(%s)\n", path ? path : "");
    return -1;
  }
  // The file's bytes and the volume made from them: a shortage is said as such, not as a damaged file.
  const std::string shortage =
      kub::memory_shortage(std::string("reading (") + path + ")", 2 * static_cast<uint64_t>(st.st_size));
  if (!shortage.empty()) {
    kub::report(kub::Level::error, "Err: %s\n", shortage.c_str());
    return -1;
  }
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(static_cast<size_t>(st.st_size));
  } catch (...) {
    kub::report(kub::Level::error, "Err: failed to malloc(%d bytes)\n", static_cast<int>(st.st_size));
    return -1;
  }
  // An empty file passes here with 0 == 0 and is turned away by the header check.
  if (std::fread(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) {
    kub::report(kub::Level::error, "Err: failed to read (%s)\n", path);
    return -1;
  }
  f.reset();

  kub::ByteReader in(bytes.data(), bytes.size());
  const uint8_t* header = in.take(k_header_size);
  if (!header || std::memcmp(header, KUB_SESSION_FILE_HEADER, k_header_size) != 0) {
    kub_beep();
    show_message_box("Warning", "This is NOT a Ryx-II WORK file.", 240, 100);
    return -1;
  }
  const int32_t info_size = in.i32();
  const int32_t dti_size = in.i32();
  if (in.failed()) {
    refuse_corrupt(path);
    return -1;
  }
  kub_console("info_string_size: %d\n", info_size);
  kub_console("dti_serialized_size: %d\n", dti_size);
  std::vector<Entry> studies, rois;
  if (!read_table(in, studies) || !read_table(in, rois) || info_size < 0 || dti_size < 0) {
    refuse_corrupt(path);
    return -1;
  }
  const uint8_t* memo = in.take(static_cast<size_t>(info_size));
  const uint8_t* dti_bytes = in.take(static_cast<size_t>(dti_size));
  if (!memo || !dti_bytes || !take_objects(in, rois) || !take_objects(in, studies)) {
    refuse_corrupt(path);
    return -1;
  }

  kub_console("Notice: just creating DTI data with NULL volume\n");
  // The constructor's empty record (one zero-filled block) without its warnings: the file fills it.
  std::unique_ptr<KubDtiData, DtiOwner> dti{static_cast<KubDtiData*>(std::calloc(1, sizeof(KubDtiData)))};
  if (!dti) {
    kub::report(kub::Level::error, "Err: failed to create DTI data\n");
    return -1;
  }
  // Success is 1 here, unlike the object parsers, which return 0. A record without a volume is
  // refused too.
  if (KUBdti_GetDiffusionTensorImageDataFromSerializedData(dti.get(), dti_bytes, static_cast<size_t>(dti_size)) != 1 ||
      !dti->volume) {
    refuse_corrupt(path);
    return -1;
  }
  for (const Entry& e : rois)
    if (!roi_is_valid(e)) {
      refuse_corrupt(path);
      return -1;
    }
  for (const Entry& e : studies)
    if (!study_is_valid(e)) {
      refuse_corrupt(path);
      return -1;
    }

  // Everything was read: replace the session.
  const size_t memo_chars = strnlen(reinterpret_cast<const char*>(memo),
                                    std::min(static_cast<size_t>(info_size), sizeof app->memo_text - 1));
  // The memo in the file may lack a NUL or be longer than memo_text; its length was cut to both
  // limits, and the terminator is added by hand. A size of 0 gives an empty memo.
  std::memcpy(app->memo_text, memo, memo_chars);
  app->memo_text[memo_chars] = '\0';
  kub_ui_refresh(KubRefresh::memo);
  // Ownership moves to the application here. The steps that follow use app->volume and
  // app->dti_data, so this has to come first.
  install_dti_data(dti.release());
  transfer_volume_to_renderer(app->volume);
  send_voxel_size_to_renderer(app->dti_data->voxel_size);
  prepare_views_for_new_volume(0);
  // Has to precede the installs, or the loaded objects would be cleaned up with the old ones.
  clean_up_objects();

  char notice[128];
  std::snprintf(notice,
                sizeof notice,
                "Objects loaded: %d studies / %d ROIs.",
                static_cast<int>(studies.size()),
                static_cast<int>(rois.size()));
  kub_beep();
  show_message_box("Notice", notice, 240, 100);

  // The final ids are settled before the installs copy them into the objects and before the
  // highest ids are searched below. ROIs are installed ahead of studies, because studies refer to
  // ROIs by id.
  make_ids_unique(rois, "ROI");
  make_ids_unique(studies, "study");
  install_rois(rois);
  kub_ui_refresh(KubRefresh::roi_list);
  kub_console("%d ROI objects\n", static_cast<int>(rois.size()));
  install_studies(studies);
  kub_ui_refresh(KubRefresh::study_list);
  sync_toggles_off();
  kub_console("%d study objects\n", static_cast<int>(studies.size()));
  show_page(KUB_PAGE_STUDY_PERFORMER);

  int16_t max_roi = -1, max_study = -1;
  for (const Entry& e : rois)
    max_roi = std::max(max_roi, e.id);
  for (const Entry& e : studies)
    max_study = std::max(max_study, e.id);
  continue_roi_ids_above(max_roi);
  continue_study_ids_above(max_study);
  return 0;
}

void open_work_data_command() {
  if (!app)
    return;
  if (app->dti_data && app->dti_data->ready == 1) {
    kub_beep();
    if (ask_question("Important Notice", "Discard current session data?", 240, 100) != KUB_QUESTION_OK)
      return;
  }
  // The dialog's choice lands in the remembered buffer itself, which the save command uses too.
  char* path = get_remembered_path(KubPathSlot::session);
  if (select_file(path, kub_path_capacity, nullptr) != KUB_FILE_OK)
    return;
  if (read_work_session_file(path) != 0)
    return;
  show_page(KUB_PAGE_STUDY_PERFORMER);
  set_status_message(" Session data loaded.");
  std::snprintf(app->memo_text, sizeof app->memo_text, "Data Source: Ryx.II session file: \nFile name: %s\n", path);
}

void save_work_data_command() {
  if (!app)
    return;
  char* path = get_remembered_path(KubPathSlot::session);
  if (select_file(path, kub_path_capacity, nullptr) == KUB_FILE_OK)
    write_work_session_file(path);
}
