#pragma once
// The renderer link's wire contract: board names, board layouts, request and message codes. Both the
// client (link/ipc.h) and the renderer (renderer/) are written against these constants and nothing
// else; all integers and floats on the boards are 32-bit little-endian.
//
// Board names are "%s(%04d)" of a base name and the board number; the POSIX shared-memory object is
// "/" + name. The renderer creates the broadcast, message and request boards (mode 0600) and removes
// them when it exits; a data board is created by the side that sends the data, exactly the
// serialized size, and removed by its creator when the transfer is over.
//
// Request board (written by the client):
//   OFFSET  SIZE  DESCRIPTION
//   0       4     request type
//   4       4     not written
//   8       40    client ID, NUL-padded text of at most 32 characters
//   48      464   request body (per request type); byte 511 is never used by a request
//
// Message board (written by the renderer; cleared by the client):
//   OFFSET  SIZE  DESCRIPTION
//   0       4     message type; -123 = no message
//   8       32    text (the client writes "   " when it clears the board)
//   40      4     for message 22: the accepted request type; -123 = none
//   48      464   message body
//
// Broadcast board (written by the renderer, read by the client):
//   OFFSET  SIZE  DESCRIPTION
//   0       4     server status: 0 free, 1 connected
//   8       32    ID of the connected client, NUL-padded (32 characters fill it with no NUL)
//   40      16    four int32, carried, not interpreted
//   72      12    cursor position, three float32 x y z, voxel coordinates
//   96      12    box VOI origin, three int32
//   108     12    box VOI size, three int32
//   144     8     two 32-bit values, carried
//   160     1     one signed byte, carried
//   168     52    thirteen 32-bit values; 180: oblique plane axis u, 192: axis v (three float32 each)
//
// Data board: exactly the serialized bytes of one volume, one channel or one object group.

#include <cstddef>
#include <cstdint>

// Request types.
enum : int32_t {
  KUBipc_REQUEST_TYPE_CONNECT = 211,
  KUBipc_REQUEST_TYPE_DISCONNECT = 212,
  KUBipc_REQUEST_TYPE_UPLOAD_VOLUMEDATA = 221,
  KUBipc_REQUEST_TYPE_REPLACE_VOLUMEDATA = 222,
  KUBipc_REQUEST_TYPE_CLOSE_DATABOARD = 233,
  KUBipc_REQUEST_TYPE_LOCK_VOLUMEDATA = 234,
  KUBipc_REQUEST_TYPE_UNLOCK_VOLUMEDATA = 235,
  KUBipc_REQUEST_TYPE_DOWNLOAD_VOLUMEDATA = 236,
  KUBipc_REQUEST_TYPE_OBJECT_GROUP_DONE = 251,
  KUBipc_REQUEST_TYPE_VOXEL_SIZE = 322,
  KUBipc_REQUEST_TYPE_CURSOR_POSITION = 464,
  KUBipc_REQUEST_TYPE_BOX_VOI = 465,
  KUBipc_REQUEST_TYPE_CREATE_OBJECT_GROUP = 511,
  KUBipc_REQUEST_TYPE_DOWNLOAD_OBJECT_GROUP = 512,
  KUBipc_REQUEST_TYPE_REMOVE_OBJECT_GROUP = 514,
};

// Message types.
enum : int32_t {
  KUBipc_MESSAGE_TYPE_REQUEST_ACCEPTED = 22,
  KUBipc_MESSAGE_TYPE_DATA_UPLOAD_COMPLETED = 55,
  KUBipc_MESSAGE_TYPE_DATA_DOWNLOAD_COMPLETED = 66,
  KUBipc_MESSAGE_TYPE_DATA_OBJECT_GROUP_CREATED = 77,
};

// "None" everywhere: no message, no accepted request, an unreadable server status.
constexpr int32_t KUBipc_NONE = -123;

// Server status on the broadcast board.
constexpr int32_t KUBipc_SERVER_FREE = 0;
constexpr int32_t KUBipc_SERVER_CONNECTED = 1;

// Default number of board reads of any wait (65,535 × 20), and the program's (65,535 × 100).
constexpr int32_t KUBipc_DEFAULT_POLL_COUNT = 1310700;
constexpr int32_t KUBipc_PROGRAM_POLL_COUNT = 6553500;

namespace kub::ipc {

inline constexpr const char *broadcast_base = "KUB_IPC_BB";
inline constexpr const char *message_base = "KUB_IPC_MB";
inline constexpr const char *request_base = "KUB_IPC_RB";
inline constexpr const char *data_base = "KUB_IPC_DB";
// Message text of a volume, channel or object group the renderer refused because it would take the
// renderer past its memory budget (message type -123, acceptance taken back).
inline constexpr const char *memory_budget_text = "MEMORY_BUDGET_EXCEEDED";

constexpr size_t max_client_id = 32; // characters

// Request board.
constexpr size_t rb_type = 0;
constexpr size_t rb_client_id = 8;
constexpr size_t rb_client_id_size = 40;
constexpr size_t rb_body = 48;
constexpr size_t rb_last_body_byte = 511; // unused by every request; the renderer's re-send probe
constexpr size_t request_board_size = 512;

// Message board.
constexpr size_t mb_type = 0;
constexpr size_t mb_text = 8;
constexpr size_t mb_text_size = 32;
constexpr size_t mb_accepted = 40;
constexpr size_t mb_body = 48;
constexpr size_t message_board_size = 512;

// Request and message body.
constexpr size_t body_size = 464;
constexpr size_t body_words = body_size / 4;

// Broadcast board.
constexpr size_t bb_status = 0;
constexpr size_t bb_client_id = 8;
constexpr size_t bb_client_id_size = 32;
constexpr size_t bb_carried_ints = 40;  // four int32
constexpr size_t bb_cursor = 72;        // three float32
constexpr size_t bb_box_origin = 96;    // three int32
constexpr size_t bb_box_size = 108;     // three int32
constexpr size_t bb_carried_pair = 144; // two 32-bit values
constexpr size_t bb_carried_byte = 160; // one signed byte
constexpr size_t bb_view_values = 168;  // thirteen 32-bit values
constexpr size_t bb_view_value_count = 13;
constexpr size_t bb_oblique_u = 180;             // view value 3..5 (0-based)
constexpr size_t bb_oblique_v = 192;             // view value 6..8
constexpr size_t broadcast_board_min_size = 224; // what a client needs
constexpr size_t broadcast_board_size = 256;     // what our renderer creates

static_assert(rb_body + body_size == request_board_size);
static_assert(mb_body + body_size == message_board_size);
static_assert(rb_client_id + rb_client_id_size == rb_body);
static_assert(mb_text + mb_text_size == mb_accepted);
static_assert(bb_client_id + bb_client_id_size == bb_carried_ints);
static_assert(bb_carried_ints + 16 <= bb_cursor && bb_cursor + 12 <= bb_box_origin);
static_assert(bb_box_origin + 12 == bb_box_size && bb_box_size + 12 <= bb_carried_pair);
static_assert(bb_view_values + 4 * 3 == bb_oblique_u && bb_oblique_u + 12 == bb_oblique_v);
static_assert(bb_view_values + 4 * bb_view_value_count <= broadcast_board_min_size);
static_assert(broadcast_board_min_size <= broadcast_board_size);

} // namespace kub::ipc
