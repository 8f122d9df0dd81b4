// The client state (one per process) and the primitives of the renderer link: boards, status,
// messages and requests, the data board, and the single-request operations. The transfer sequences
// built on them are in ipc_transfer.cpp.

#include "link/ipc.h"

#include "link/shm_board.h"
#include "base/byte_order.h"
#include "base/console.h"

#include <algorithm>
#include <chrono>
#include <array>
#include <cstring>
#include <memory>
#include <string>

namespace {

using kub::ipc::ShmHandle;
namespace ipc = kub::ipc;

// The record handed out by KUBipc_NewBroadcastInfo: box_voi points into the same allocation.
struct BroadcastInfoBlock {
  KubIpcBroadcastInfo info;
  KubIntVector3D origin;
  KubIntSize3D size;
};

// Everything the client remembers between calls. No lock guards it, so calls from several threads
// need an order of their own. The body buffer serves both directions: requests are sent from it,
// and reading a message overwrites it.
struct ClientState {
  char client_id[ipc::max_client_id + 1] = {};
  int32_t board_number = -1;
  std::array<std::string, 4> names; // KubIpcBoard order
  ShmHandle broadcast;
  ShmHandle message;
  ShmHandle request;
  ShmHandle data;            // the client's current data board
  bool data_created = false; // the client created it (an upload) and removes it
  std::array<uint8_t, ipc::body_size> body{};
  int32_t poll_count = KUBipc_DEFAULT_POLL_COUNT;
  int32_t busy_retry_limit = 0;
  int32_t program_poll_count = KUBipc_PROGRAM_POLL_COUNT;
  double wait_seconds = KUBipc_DEFAULT_WAIT_SECONDS;
  std::string last_failure;
  KubIpcBroadcastInfo *info = nullptr;

  ~ClientState() {
    release_data_board();
    KUBipc_DeleteBroadcastInfo(info);
  }
  // Removes the board's name only if this client created the board and the name still leads to
  // that same board. It needs both the old name and the open handle, so it has to run before the
  // names change and before the handle closes. A second call finds data_created false and removes
  // nothing.
  void release_data_board() noexcept {
    if (data_created && !names[KUBipc_DATA_BOARD].empty())
      ipc::unlink_board_if_same(names[KUBipc_DATA_BOARD], data);
    data.close();
    data_created = false;
  }
};

// Built on first use and destroyed at normal process exit, when the destructor also removes a data
// board this client uploaded.
ClientState &state() {
  static ClientState s;
  return s;
}

// The data board has no entry here, so the read and write primitives answer -1 for it; its
// contents go through the upload and download functions instead.
const ShmHandle *board_of(KubIpcBoard b) {
  ClientState &s = state();
  switch (b) {
  case KUBipc_BROADCAST_BOARD:
    return &s.broadcast;
  case KUBipc_MESSAGE_BOARD:
    return &s.message;
  case KUBipc_REQUEST_BOARD:
    return &s.request;
  default:
    return nullptr;
  }
}

// Status and client ID of the broadcast board in one mapping; false when unreadable.
bool read_status_and_id(int32_t *status, char id[ipc::bb_client_id_size + 1]) {
  uint8_t raw[ipc::bb_client_id + ipc::bb_client_id_size];
  if (!state().broadcast.read(0, raw, sizeof raw))
    return false;
  *status = kub::get_le_i32(raw + ipc::bb_status);
  std::memcpy(id, raw + ipc::bb_client_id, ipc::bb_client_id_size);
  // The field on the board may be filled to its last byte without a terminator, so the caller's
  // buffer has one byte more for it.
  id[ipc::bb_client_id_size] = '\0';
  return true;
}

bool id_is_mine(const char *id) { return std::strncmp(id, state().client_id, ipc::bb_client_id_size) == 0; }

// Free, or connected to this client.
bool may_send() {
  int32_t status = KUBipc_NONE;
  char id[ipc::bb_client_id_size + 1];
  if (!read_status_and_id(&status, id))
    return false;
  return status == KUBipc_SERVER_FREE || (status == KUBipc_SERVER_CONNECTED && id_is_mine(id));
}

bool write_int(const ShmHandle &h, size_t offset, int32_t v) {
  uint8_t raw[4];
  kub::put_le_i32(raw, v);
  return h.write(offset, raw, 4);
}

bool write_client_id() {
  // The whole field is written, zero-padded, so a short ID leaves no tail of a longer one behind:
  // "ab" written over "abcd" reads back as "ab", not "abcd" with two letters changed.
  uint8_t field[ipc::rb_client_id_size] = {};
  std::memcpy(field, state().client_id, std::strlen(state().client_id));
  return state().request.write(ipc::rb_client_id, field, sizeof field);
}

// Type, ID and body as three writes.
bool write_request(int32_t type) {
  ClientState &s = state();
  return write_int(s.request, ipc::rb_type, type) && write_client_id() &&
         s.request.write(ipc::rb_body, s.body.data(), s.body.size());
}

// Call this before setting the words of a new request; words it does not set would otherwise carry
// values from the last request or message.
void clear_body() { state().body.fill(0); }

std::string open_name(KubIpcBoard b) { return state().names[static_cast<size_t>(b)]; }

void set_failure(std::string why) {
  try {
    state().last_failure = std::move(why);
  } catch (...) {
  }
}

// The bound of one wait: the poll count, the wait's time limit, and the renderer's boards still being
// there (a renderer that exits removes them; polling boards nobody serves would only burn the count).
class WaitBound {
public:
  // The poll count is copied here, so a change made during a wait counts from the next one, while
  // the time limit is looked up at each check.
  WaitBound() : left_(state().poll_count), start_(std::chrono::steady_clock::now()) {}
  // true while the wait may take another board read.
  bool next() {
    // With a poll count of 3, next() returns true three times and then false. Running out this way
    // records no reason, so last_failure keeps its earlier text.
    if (left_-- <= 0)
      return false;
    // The board and clock checks below run on passes 256, 512 and so on, which keeps the other
    // passes cheap. A wait can therefore overrun its time limit by up to 255 board reads, and one
    // with a poll count under 256 ends by the count alone.
    if ((++passes_ & 255) != 0)
      return true;
    ClientState &s = state();
    if ((s.broadcast.valid() && !ipc::board_still_named(s.broadcast)) ||
        (s.request.valid() && !ipc::board_still_named(s.request))) {
      set_failure("the renderer on board " + std::to_string(s.board_number) + " is gone (its boards were removed)");
      return false;
    }
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() > s.wait_seconds) {
      set_failure("the renderer on board " + std::to_string(s.board_number) + " did not answer within " +
                  std::to_string(static_cast<int>(s.wait_seconds)) + " s");
      return false;
    }
    return true;
  }

private:
  int32_t left_;
  uint32_t passes_ = 0;
  std::chrono::steady_clock::time_point start_;
};

// Opens a renderer board of at least min_size bytes that is this user's own; otherwise an invalid
// handle and the reason in last_failure.
ShmHandle open_private(const std::string &name, bool writable, size_t min_size) {
  // Each refusal below closes the handle before returning it, so callers need to test nothing but
  // valid(). The reason is stored first, for KUBipc_GetLastFailure.
  ShmHandle h = ShmHandle::open_existing(name, writable);
  if (!h.valid()) {
    set_failure("no renderer on board " + std::to_string(state().board_number) + " (" + name + " does not exist)");
    return h;
  }
  if (h.size() < min_size) { // no access may run past its end
    set_failure(name + " is too small for its layout");
    h.close();
    return h;
  }
  const std::string why = ipc::board_not_private(name, h);
  if (!why.empty()) {
    kub_console("Refused board: %s\n", why.c_str());
    set_failure("refused board: " + why);
    h.close();
  }
  return h;
}

} // namespace

// ---- client set-up ----

void KUBipc_SetPollCount(int32_t n) { state().poll_count = n < 1 ? 1 : n; }
int32_t KUBipc_GetPollCount() { return state().poll_count; }
// Zero, negative and NaN values all fail the comparison and become one millisecond, so the limit
// stays positive.
void KUBipc_SetWaitSeconds(double seconds) { state().wait_seconds = seconds > 0 ? seconds : 0.001; }
double KUBipc_GetWaitSeconds() { return state().wait_seconds; }
const char *KUBipc_GetLastFailure() { return state().last_failure.c_str(); }
void KUBipc_SetBusyRetryLimit(int32_t n) { state().busy_retry_limit = n; }
int32_t KUBipc_GetBusyRetryLimit() { return state().busy_retry_limit; }
void KUBipc_SetProgramPollCount(int32_t n) { state().program_poll_count = n < 1 ? 1 : n; }
int32_t KUBipc_GetProgramPollCount() { return state().program_poll_count; }

// Drops the previous link completely before checking the arguments, so a failed call does not
// leave the old boards open. On success all three renderer boards are open; this does not connect
// yet, which takes KUBipc_SendConnectionRequest.
int32_t KUBipc_InitializeClient(const char *client_id, int32_t board_number) {
  ClientState &s = state();
  s.broadcast.close();
  s.message.close();
  s.request.close();
  // Must come before the names are reassigned below: the old data board is removed by its old
  // name, and with the new name in place it would stay behind.
  s.release_data_board();
  KUBipc_DeleteBroadcastInfo(s.info);
  s.info = nullptr;

  s.board_number = board_number;
  s.info = KUBipc_NewBroadcastInfo();
  if (!s.info) {
    kub_console("broadcaster NULL\n");
    return -1;
  }
  // An ID of exactly max_client_id bytes is accepted, since client_id has one more byte for the
  // terminator. Later strlen calls on it rely on this limit.
  if (!client_id || std::strlen(client_id) > ipc::max_client_id) {
    kub_console("too long client ID\n");
    return -1;
  }
  std::memset(s.client_id, 0, sizeof s.client_id);
  std::memcpy(s.client_id, client_id, std::strlen(client_id));
  s.names[KUBipc_BROADCAST_BOARD] = ipc::board_name(ipc::broadcast_base, board_number);
  s.names[KUBipc_MESSAGE_BOARD] = ipc::board_name(ipc::message_base, board_number);
  s.names[KUBipc_REQUEST_BOARD] = ipc::board_name(ipc::request_base, board_number);
  s.names[KUBipc_DATA_BOARD] = ipc::board_name(ipc::data_base, board_number);

  // A board smaller than its layout counts as missing; one another user could have made or could
  // write is refused by name.
  s.last_failure.clear();
  // The boards are opened in a chain, each only if the one before it succeeded, so last_failure
  // names the first board that failed. The broadcast board is opened for reading, the other two
  // for writing as well.
  s.broadcast = open_private(s.names[KUBipc_BROADCAST_BOARD], false, ipc::broadcast_board_min_size);
  if (s.broadcast.valid())
    s.message = open_private(s.names[KUBipc_MESSAGE_BOARD], true, ipc::message_board_size);
  if (s.message.valid())
    s.request = open_private(s.names[KUBipc_REQUEST_BOARD], true, ipc::request_board_size);
  // Because of the chain, a valid request board means that all three are open. Otherwise the ones
  // already opened are closed again, so no half-open link remains.
  if (!s.request.valid()) {
    s.broadcast.close();
    s.message.close();
    return -1;
  }
  return 0;
}

// The data board is released first, while its name is still known. Clearing the names then makes
// later uploads and downloads fail early on an empty name. The client ID, the body buffer and the
// wait limits are kept.
void KUBipc_CloseClient() {
  ClientState &s = state();
  s.release_data_board();
  s.broadcast.close();
  s.message.close();
  s.request.close();
  KUBipc_DeleteBroadcastInfo(s.info);
  s.info = nullptr;
  s.board_number = -1;
  for (auto &n : s.names)
    n.clear();
}

const char *KUBipc_GetBoardName(KubIpcBoard board, char *out, size_t capacity) {
  if (!out || board < KUBipc_BROADCAST_BOARD || board > KUBipc_DATA_BOARD)
    return nullptr;
  const std::string &n = state().names[static_cast<size_t>(board)];
  // The terminator counts too: a name of 10 characters needs a capacity of 11. Nothing is written
  // to out when it does not fit.
  if (n.size() + 1 > capacity)
    return nullptr;
  std::memcpy(out, n.c_str(), n.size() + 1);
  return out;
}

int32_t KUBipc_GetBoardNumber() { return state().board_number; }

// Returns a pointer into a larger block that also holds the box's origin and size. The caller owns
// it and must free it with KUBipc_DeleteBroadcastInfo; a structure copy of the record still points
// into this block and must not outlive it.
KubIpcBroadcastInfo *KUBipc_NewBroadcastInfo() {
  auto block = std::make_unique<BroadcastInfoBlock>();
  std::memset(&block->info, 0, sizeof block->info);
  block->origin = {0, 0, 0};
  block->size = {0, 0, 0};
  block->info.server_status = KUBipc_NONE;
  block->info.box_voi.origin = &block->origin;
  block->info.box_voi.size = &block->size;
  return &block.release()->info;
}

// Accepts null. Any other pointer must come from KUBipc_NewBroadcastInfo, because the cast takes
// it for the start of a whole block.
void KUBipc_DeleteBroadcastInfo(KubIpcBroadcastInfo *info) {
  // info is the first member of its block (both standard-layout).
  std::unique_ptr<BroadcastInfoBlock> block(reinterpret_cast<BroadcastInfoBlock *>(info));
}

// Copies the board's layout in a single read and then decodes the copy, so the fields come from
// the same read. If that read fails, the caller's record stays as it was.
int32_t KUBipc_GetBroadcastInfo(KubIpcBroadcastInfo *info) {
  if (!info)
    return -1;
  uint8_t raw[ipc::broadcast_board_min_size];
  if (!state().broadcast.read(0, raw, sizeof raw))
    return -1;
  info->server_status = kub::get_le_i32(raw + ipc::bb_status);
  std::memset(info->client_id, 0, sizeof info->client_id);
  std::memcpy(info->client_id, raw + ipc::bb_client_id, ipc::bb_client_id_size);
  for (size_t i = 0; i < 4; ++i)
    info->carried_ints[i] = kub::get_le_i32(raw + ipc::bb_carried_ints + 4 * i);
  info->cursor_position.x = kub::get_le_f32(raw + ipc::bb_cursor);
  info->cursor_position.y = kub::get_le_f32(raw + ipc::bb_cursor + 4);
  info->cursor_position.z = kub::get_le_f32(raw + ipc::bb_cursor + 8);
  // A record the caller set up itself may have no origin or size; those parts are then skipped and
  // the rest is still filled.
  if (info->box_voi.origin) {
    info->box_voi.origin->x = kub::get_le_i32(raw + ipc::bb_box_origin);
    info->box_voi.origin->y = kub::get_le_i32(raw + ipc::bb_box_origin + 4);
    info->box_voi.origin->z = kub::get_le_i32(raw + ipc::bb_box_origin + 8);
  }
  if (info->box_voi.size) {
    info->box_voi.size->x = kub::get_le_i32(raw + ipc::bb_box_size);
    info->box_voi.size->y = kub::get_le_i32(raw + ipc::bb_box_size + 4);
    info->box_voi.size->z = kub::get_le_i32(raw + ipc::bb_box_size + 8);
  }
  info->carried_pair.x = kub::get_le_f32(raw + ipc::bb_carried_pair);
  info->carried_pair.y = kub::get_le_f32(raw + ipc::bb_carried_pair + 4);
  info->carried_byte = static_cast<int8_t>(raw[ipc::bb_carried_byte]);
  for (size_t i = 0; i < ipc::bb_view_value_count; ++i)
    info->view_values[i] = kub::get_le_f32(raw + ipc::bb_view_values + 4 * i);
  return 0;
}

// ---- board primitives ----

int32_t KUBipc_ReadIntFromBoard(KubIpcBoard board, size_t offset, int32_t *value) {
  const ShmHandle *h = board_of(board);
  uint8_t raw[4];
  if (!h || !value || !h->read(offset, raw, 4))
    return -1;
  *value = kub::get_le_i32(raw);
  return 0;
}

int32_t KUBipc_ReadTextFromBoard(KubIpcBoard board, size_t offset, char *out, size_t capacity) {
  const ShmHandle *h = board_of(board);
  if (!h || !out || capacity == 0 || offset >= h->size())
    return -1;
  // Limits the read to what the buffer and the board can both hold. With capacity 64 at offset 100
  // of a 120-byte board, min(63, 20) gives 20 bytes.
  const size_t n = std::min(capacity - 1, h->size() - offset);
  std::string tmp(n, '\0');
  if (!h->read(offset, tmp.data(), n))
    return -1;
  // Text on the board may lack a terminator, so the search for one stops at the n bytes read and
  // the terminator is added to the output here.
  const size_t len = strnlen(tmp.data(), n);
  std::memcpy(out, tmp.data(), len);
  out[len] = '\0';
  return 0;
}

int32_t KUBipc_ReadBytesFromBoard(KubIpcBoard board, size_t offset, void *out, size_t n) {
  const ShmHandle *h = board_of(board);
  return h && out && h->read(offset, out, n) ? 0 : -1;
}

int32_t KUBipc_WriteIntToBoard(KubIpcBoard board, size_t offset, int32_t value) {
  const ShmHandle *h = board_of(board);
  return h && write_int(*h, offset, value) ? 0 : -1;
}

int32_t KUBipc_WriteTextToBoard(KubIpcBoard board, size_t offset, const char *text) {
  const ShmHandle *h = board_of(board);
  return h && text && h->write(offset, text, std::strlen(text) + 1) ? 0 : -1;
}

int32_t KUBipc_WriteBytesToBoard(KubIpcBoard board, size_t offset, const void *in, size_t n) {
  const ShmHandle *h = board_of(board);
  return h && in && h->write(offset, in, n) ? 0 : -1;
}

// ---- status and messages ----

int32_t KUBipc_GetServerStatus() {
  int32_t v = 0;
  // An unreadable board is reported as KUBipc_NONE, so the caller cannot tell it from a board that
  // holds that status.
  return KUBipc_ReadIntFromBoard(KUBipc_BROADCAST_BOARD, ipc::bb_status, &v) == 0 ? v : KUBipc_NONE;
}

int32_t KUBipc_IsServerFree() { return KUBipc_GetServerStatus() == KUBipc_SERVER_FREE ? 1 : 0; }

int32_t KUBipc_IsConnectedToMe() {
  int32_t status = KUBipc_NONE;
  char id[ipc::bb_client_id_size + 1];
  if (!read_status_and_id(&status, id))
    return 0;
  return status == KUBipc_SERVER_CONNECTED && id_is_mine(id) ? 1 : 0;
}

// Takes a full body of body_size bytes and copies it unconverted, so its words must already be
// little-endian. The Int and Float setters below convert each value themselves.
void KUBipc_SetMessageBody(const void *words) {
  if (words)
    std::memcpy(state().body.data(), words, ipc::body_size);
}

void KUBipc_GetMessageBody(void *words) {
  if (words)
    std::memcpy(words, state().body.data(), ipc::body_size);
}

// Word index i occupies bytes 4i to 4i + 3, so index 3 is bytes 12 to 15. An index outside the
// body is ignored without a sign to the caller.
void KUBipc_SetMessageBodyInt(int32_t index, int32_t value) {
  if (index >= 0 && static_cast<size_t>(index) < ipc::body_words)
    kub::put_le_i32(state().body.data() + 4 * index, value);
}

void KUBipc_SetMessageBodyFloat(int32_t index, float value) {
  if (index >= 0 && static_cast<size_t>(index) < ipc::body_words)
    kub::put_le_f32(state().body.data() + 4 * index, value);
}

// An index outside the body gives 0, the same as a word that really holds 0.
int32_t KUBipc_GetMessageBodyInt(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= ipc::body_words)
    return 0;
  return kub::get_le_i32(state().body.data() + 4 * index);
}

float KUBipc_GetMessageBodyFloat(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= ipc::body_words)
    return 0.0f;
  return kub::get_le_f32(state().body.data() + 4 * index);
}

namespace {

// The message type, with the body copied into the body buffer; *budget set when the renderer refused
// the last transfer as beyond its memory budget.
int32_t read_message(bool *budget) {
  uint8_t raw[ipc::message_board_size];
  if (!state().message.read(0, raw, sizeof raw))
    return KUBipc_NONE;
  // Done for whatever message is on the board, wanted or not, so a request body prepared earlier
  // is lost here. If the read above fails, the buffer and *budget keep their values.
  std::memcpy(state().body.data(), raw + ipc::mb_body, ipc::body_size);
  const int32_t type = kub::get_le_i32(raw + ipc::mb_type);
  if (budget) {
    // The comparison includes the terminator (n + 1 bytes), so a longer text that merely begins
    // with these words does not count as a refusal.
    const size_t n = std::strlen(ipc::memory_budget_text);
    *budget = type == KUBipc_NONE && std::memcmp(raw + ipc::mb_text, ipc::memory_budget_text, n + 1) == 0;
  }
  return type;
}

} // namespace

int32_t KUBipc_ReadMessage() { return read_message(nullptr); }

int32_t KUBipc_IsRequestAccepted(int32_t type) {
  // Reads past neither the accepted word nor into the shared body buffer, unlike read_message.
  // KUBipc_SendRequest depends on that: it writes the same body again on each pass of its wait.
  uint8_t raw[ipc::mb_accepted + 4];
  if (!state().message.read(0, raw, sizeof raw))
    return 0;
  return kub::get_le_i32(raw + ipc::mb_type) == KUBipc_MESSAGE_TYPE_REQUEST_ACCEPTED &&
                 kub::get_le_i32(raw + ipc::mb_accepted) == type
             ? 1
             : 0;
}

// Looks at the board as it stands, so a message of this type left from an earlier exchange ends
// the wait at once; clear the board before starting the exchange. On success the message's body is
// in the body buffer.
int32_t KUBipc_WaitForMessage(int32_t type) {
  for (WaitBound bound; bound.next();) {
    bool budget = false;
    const int32_t seen = read_message(type == KUBipc_MESSAGE_TYPE_DATA_DOWNLOAD_COMPLETED ? &budget : nullptr);
    if (budget) { // the renderer refused the data it was to take: no completion will come
      set_failure("the renderer refused the data: it would exceed the renderer's memory budget");
      return -1;
    }
    if (seen == type) {
      // Each of these reads copies the body again, so the caller gets it as it stands after the
      // last one. They do not count against the bound, and the type is not compared again.
      for (int j = 0; j < 50; ++j)
        KUBipc_ReadMessage();
      return 0;
    }
  }
  return -1;
}

int32_t KUBipc_ClearMessageBoard() {
  const ShmHandle &m = state().message;
  // The text has to go along with the type: a KUBipc_NONE type beside an old memory budget text
  // would be taken for a new refusal. Three blanks and a terminator make the 4 bytes. The body on
  // the board is left alone.
  const bool ok = write_int(m, ipc::mb_type, KUBipc_NONE) && m.write(ipc::mb_text, "   ", 4) &&
                  write_int(m, ipc::mb_accepted, KUBipc_NONE);
  return ok ? 0 : -1;
}

// ---- requests ----

int32_t KUBipc_SendRequest(int32_t type, int32_t wait) {
  // The caller fills the body buffer beforehand. Without wait, 0 means that the request was
  // written, not that the renderer accepted it; with wait, it means that an acceptance naming this
  // type was seen.
  if (!may_send())
    return -1;
  // An acceptance left from an earlier request of the same type must not answer this one.
  if (wait)
    KUBipc_ClearMessageBoard();
  if (!write_request(type))
    return -1;
  if (!wait)
    return 0;
  for (WaitBound bound; bound.next();) {
    // The request is written again before each look at the message board, from a body buffer that
    // nothing in this loop changes.
    if (!write_request(type))
      return -1;
    if (KUBipc_IsRequestAccepted(type))
      return 0;
  }
  return -1;
}

int32_t KUBipc_SendConnectionRequest() {
  if (!KUBipc_IsServerFree())
    return -1;
  // Connecting is confirmed by the broadcast board showing this client's ID, not by an acceptance
  // message. Two clients may both have seen the renderer free, and the ID tells which of them it
  // took.
  if (!write_int(state().request, ipc::rb_type, KUBipc_REQUEST_TYPE_CONNECT) || !write_client_id())
    return -1;
  for (WaitBound bound; bound.next();)
    if (KUBipc_IsConnectedToMe())
      return 0;
  // The renderer may still take up the connection after this client has stopped waiting, so a
  // disconnection is sent after it. Its result does not matter, as the call has failed either way,
  // but its own wait can make the failure take up to about twice as long.
  clear_body();
  KUBipc_SendRequest(KUBipc_REQUEST_TYPE_DISCONNECT, 1);
  return -1;
}

int32_t KUBipc_SendDisconnectionRequest() {
  int32_t status = KUBipc_NONE;
  char id[ipc::bb_client_id_size + 1];
  if (!read_status_and_id(&status, id))
    return -1;
  // Nothing is connected, so there is nothing to end and the call succeeds without writing a
  // request.
  if (status == KUBipc_SERVER_FREE)
    return 0;
  // Another client's connection is not ours to end, nor its request board entry ours to overwrite.
  if (status == KUBipc_SERVER_CONNECTED && !id_is_mine(id))
    return -1;
  // Written directly rather than through KUBipc_SendRequest, whose may_send check would refuse a
  // status that is neither free nor connected. Success is the renderer turning free, not an
  // acceptance message.
  if (!write_int(state().request, ipc::rb_type, KUBipc_REQUEST_TYPE_DISCONNECT) || !write_client_id())
    return -1;
  for (WaitBound bound; bound.next();)
    if (KUBipc_IsServerFree())
      return 0;
  return -1;
}

// ---- data board ----

namespace {

// Creates the client's data board of `size` bytes (removing a stale one) and lets fill() write it.
template <class Fill> int32_t upload(size_t size, Fill fill) {
  ClientState &s = state();
  // A client holds one uploaded board at a time, so the previous upload disappears here, even if
  // the new one then fails.
  s.release_data_board();
  const std::string name = open_name(KUBipc_DATA_BOARD);
  if (name.empty() || size == 0)
    return -1;
  // Exclusive creation fails on a name that already exists, so a board left under this name has to
  // go first.
  ipc::unlink_board(name);
  ShmHandle h = ShmHandle::create_exclusive(name, size);
  if (!h.valid()) {
    kub_console("hFM_DB == NULL\n");
    return -1;
  }
  // Serialized privately, then copied in: a peer shrinking the board fails the copy, not the process.
  if (ipc::write_whole(h, size, fill) != 0) {
    h.close();
    ipc::unlink_board(name);
    return -1;
  }
  // Ownership is recorded only after the board is completely written, so the state never refers to
  // a partial upload. The board then stays until the next upload, KUBipc_CloseDataBoard, a new
  // set-up, KUBipc_CloseClient or normal exit.
  s.data = std::move(h);
  s.data_created = true;
  return 0;
}

} // namespace

int32_t KUBipc_UploadRawVolumeData(const KubRawVolumeData *volume) {
  if (!volume) {
    kub_console("volume to be uploaded NULL\n");
    return -1;
  }
  return upload(KUB_GetSerializedSizeOfRawVolumeData(volume),
                [volume](void *p) { return KUB_SerializeRawVolumeData(volume, p); });
}

int32_t KUBipc_UploadSingleChannelOfRawVolumeData(const KubRawVolumeData *volume, int32_t channel) {
  // The channel is checked against the volume before upload runs, so a bad index leaves an earlier
  // uploaded board in place.
  if (!volume || !volume->matrix_size || channel < 0 || channel >= volume->matrix_size->c)
    return -1;
  return upload(KUB_GetSerializedSizeOfSingleChannel(volume, channel),
                [volume, channel](void *p) { return KUB_SerializeSingleChannel(volume, channel, p); });
}

int32_t KUBipc_UploadObjectGroup(const KubObjectGroup *group) {
  if (!group)
    return -1;
  return upload(KUB_GetSerializedSizeOfObjectGroup(group),
                [group](void *p) { return KUB_SerializeObjectGroup(group, p); });
}

KubRawVolumeData *KUBipc_DownloadRawVolumeData() {
  const std::string name = open_name(KUBipc_DATA_BOARD);
  if (name.empty())
    return nullptr;
  // The handle stays local and is not stored in the client state, so releasing the data board
  // later does not remove a board that was merely read here.
  ShmHandle h = ShmHandle::open_existing(name, false);
  if (!h.valid())
    return nullptr;
  const std::string why = ipc::board_not_private(name, h);
  if (!why.empty()) {
    kub_console("Refused board: %s\n", why.c_str());
    set_failure("refused board: " + why);
    return nullptr;
  }
  // A private copy of the board's real size bounds the reader, whatever its header claims, and
  // stays whole whatever the peer does to the board meanwhile.
  const std::vector<uint8_t> bytes = ipc::read_whole(h);
  if (bytes.empty())
    return nullptr;
  return KUB_GetRawVolumeDataFromSerializedData(bytes.data(), bytes.size());
}

// Can be called with no board open, and reports 0 in that case too.
int32_t KUBipc_CloseDataBoard() {
  state().release_data_board();
  return 0;
}

// ---- single-request operations ----

int32_t KUBipc_SendVoxelSize(float voxel_size_mm) {
  clear_body();
  KUBipc_SetMessageBodyFloat(0, voxel_size_mm);
  // Sent without waiting, so the result tells whether the request could be written and not whether
  // the renderer took the value.
  if (KUBipc_SendRequest(KUBipc_REQUEST_TYPE_VOXEL_SIZE, 0) != 0) {
    kub_console("Missed <KUBipc_MESSAGE_TYPE_REQUEST_ACCEPTED>\n");
    return -1;
  }
  return 0;
}

int32_t KUBipc_SendCursorPosition(const KubVector3D *position) {
  if (!position)
    return -1;
  clear_body();
  KUBipc_SetMessageBodyFloat(0, position->x);
  KUBipc_SetMessageBodyFloat(1, position->y);
  KUBipc_SetMessageBodyFloat(2, position->z);
  return KUBipc_SendRequest(KUBipc_REQUEST_TYPE_CURSOR_POSITION, 1);
}

// Words 0 to 2 carry the origin and words 3 to 5 the size, as integers. A box lacking either part
// is refused before the body buffer is touched.
int32_t KUBipc_SendBoxVOI(const KubIntBox3D *box) {
  if (!box || !box->origin || !box->size)
    return -1;
  clear_body();
  KUBipc_SetMessageBodyInt(0, box->origin->x);
  KUBipc_SetMessageBodyInt(1, box->origin->y);
  KUBipc_SetMessageBodyInt(2, box->origin->z);
  KUBipc_SetMessageBodyInt(3, box->size->x);
  KUBipc_SetMessageBodyInt(4, box->size->y);
  KUBipc_SetMessageBodyInt(5, box->size->z);
  return KUBipc_SendRequest(KUBipc_REQUEST_TYPE_BOX_VOI, 1);
}

int32_t KUBipc_RemoveObjectGroup(int32_t id) {
  clear_body();
  KUBipc_SetMessageBodyInt(0, id);
  const int32_t r = KUBipc_SendRequest(KUBipc_REQUEST_TYPE_REMOVE_OBJECT_GROUP, 1);
  // Takes the acceptance off the board whether or not the request succeeded; the result was saved
  // above, so a failed clearing does not change it.
  KUBipc_ClearMessageBoard();
  return r;
}
