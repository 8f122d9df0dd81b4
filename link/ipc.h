#pragma once
// The renderer link's client: one per process, on the GUI thread. It opens the renderer's broadcast,
// message and request boards (link/ipc_layout.h), writes requests, busy-polls for replies and reads
// the renderer's broadcast state; bulk data travels on a data board per transfer. Every wait is
// bounded by the poll count (board reads); nothing sleeps. Results are 0 / -1 or a pointer / nullptr,
// failures print their line on the console. Not thread-safe: strictly one request at a time.

#include "link/ipc_layout.h"
#include "base/owner.h"
#include "link/object_group.h"
#include "volume/raw_volume.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// The renderer's broadcast state as last read by KUBipc_GetBroadcastInfo. Made by
// KUBipc_NewBroadcastInfo only: box_voi points into the record's own allocation, so copy its values,
// never the record, and never release box_voi's parts on their own.
struct KubIpcBroadcastInfo {
  int32_t server_status;       // 0 free, 1 connected; -123 until read
  char client_id[36];          // connected client's ID, NUL-terminated (at most 32 characters)
  KubVector2D carried_pair;    // board offset 144, carried, not interpreted
  int32_t carried_ints[4];     // board offset 40, carried
  int32_t carried_byte;        // board offset 160 (signed byte, widened), carried
  KubVector3D cursor_position; // board offset 72, voxel coordinates
  KubIntBox3D box_voi;         // origin from 96, size from 108; both records owned by this record
  float view_values[13];       // board offset 168 on; [3..5] oblique axis u, [6..8] oblique axis v
};

// Which of the client's three boards a primitive accesses.
enum KubIpcBoard : int32_t {
  KUBipc_BROADCAST_BOARD = 0,
  KUBipc_MESSAGE_BOARD = 1,
  KUBipc_REQUEST_BOARD = 2,
  KUBipc_DATA_BOARD = 3, // names only (KUBipc_GetBoardName)
};

// ---- client set-up ----
// Number of board reads of every wait (default 1,310,700; values < 1 count as 1).
void KUBipc_SetPollCount(int32_t n);
int32_t KUBipc_GetPollCount();
// The poll count KUBipc_ReceiveRawVolumeData sets before it starts (default 6,553,500, the program's).
void KUBipc_SetProgramPollCount(int32_t n);
int32_t KUBipc_GetProgramPollCount();
// Time bound of every wait besides its poll count (default KUBipc_DEFAULT_WAIT_SECONDS). A wait also
// ends at once when the renderer's boards have been removed (the renderer is gone).
#define KUBipc_DEFAULT_WAIT_SECONDS 60.0
void KUBipc_SetWaitSeconds(double seconds);
double KUBipc_GetWaitSeconds();
// Why the last initialisation or wait failed, one line without its line feed ("" when none is known):
// no renderer on the board, a board refused because another user owns it or may open it, the renderer
// gone, or no answer within the time bound.
const char *KUBipc_GetLastFailure();
// Bound on the two "Server busy" retry loops of KUBipc_ReceiveRawVolumeData: n waits in all; n <= 0
// (the default) retries without limit.
void KUBipc_SetBusyRetryLimit(int32_t n);
int32_t KUBipc_GetBusyRetryLimit();
// Stores the board number and ID, formats the board names and opens the three renderer boards.
// "broadcaster NULL\n" / "too long client ID\n" (more than 32 characters) and -1; -1 silently when a
// board cannot be opened (those already opened are closed). A board owned by another user, or that
// other users may open, is refused ("Refused board: <why>\n") as if missing: its owner could feed this
// client any data. Re-initialising closes the old boards.
int32_t KUBipc_InitializeClient(const char *client_id, int32_t board_number);
// Closes the boards (and a data board still held) and releases the client's broadcast record.
void KUBipc_CloseClient();
// The client's name of a board ("" before initialisation); returns out or nullptr if it does not fit.
const char *KUBipc_GetBoardName(KubIpcBoard board, char *out, size_t capacity);
int32_t KUBipc_GetBoardNumber(); // -1 until initialised

// CONSTRUCTOR / DESTRUCTOR of a broadcast record: status -123, everything else 0. Delete ignores nullptr.
KubIpcBroadcastInfo *KUBipc_NewBroadcastInfo();
void KUBipc_DeleteBroadcastInfo(KubIpcBroadcastInfo *info);
// Copies the broadcast board into info; -1 for nullptr or an unreadable board (info unchanged).
int32_t KUBipc_GetBroadcastInfo(KubIpcBroadcastInfo *info);

// ---- board primitives (each maps the board, copies, unmaps; -1 if the board cannot be mapped) ----
int32_t KUBipc_ReadIntFromBoard(KubIpcBoard board, size_t offset, int32_t *value);
// Reads at most capacity-1 characters up to a NUL; out is always NUL-terminated.
int32_t KUBipc_ReadTextFromBoard(KubIpcBoard board, size_t offset, char *out, size_t capacity);
int32_t KUBipc_ReadBytesFromBoard(KubIpcBoard board, size_t offset, void *out, size_t n);
int32_t KUBipc_WriteIntToBoard(KubIpcBoard board, size_t offset, int32_t value);
// Writes the text and its NUL.
int32_t KUBipc_WriteTextToBoard(KubIpcBoard board, size_t offset, const char *text);
int32_t KUBipc_WriteBytesToBoard(KubIpcBoard board, size_t offset, const void *in, size_t n);

// ---- status and messages ----
int32_t KUBipc_GetServerStatus(); // broadcast status, -123 if unreadable
int32_t KUBipc_IsServerFree();    // 1 / 0
int32_t KUBipc_IsConnectedToMe(); // 1 / 0
// Copy 464 bytes (board byte order) into / out of the client's body buffer.
void KUBipc_SetMessageBody(const void *words);
void KUBipc_GetMessageBody(void *words);
// One little-endian word of the body buffer; index 0..115 (others ignored / 0).
void KUBipc_SetMessageBodyInt(int32_t index, int32_t value);
void KUBipc_SetMessageBodyFloat(int32_t index, float value);
int32_t KUBipc_GetMessageBodyInt(int32_t index);
float KUBipc_GetMessageBodyFloat(int32_t index);
int32_t KUBipc_ReadMessage();                   // message type (-123 if unreadable); refreshes the body buffer
int32_t KUBipc_IsRequestAccepted(int32_t type); // 1 if the board shows message 22 for type
int32_t KUBipc_WaitForMessage(int32_t type);    // 0 once the board shows type (then 50 more reads) / -1
int32_t KUBipc_ClearMessageBoard();             // -123 at 0, "   " at 8, -123 at 40; 0 / -1

// ---- requests ----
// Writes type, ID and the body buffer; with wait, rewrites them every pass until message 22 for type
// (the message board is cleared first, so an old acceptance cannot answer). Refused (-1) unless the
// server is free or connected to this client.
int32_t KUBipc_SendRequest(int32_t type, int32_t wait);
int32_t KUBipc_SendConnectionRequest();
int32_t KUBipc_SendDisconnectionRequest();

// ---- data board ----
// Create a data board of the serialized size (a stale one is removed first) and serialize into it; the
// board stays until KUBipc_CloseDataBoard. "volume to be uploaded NULL\n" / "hFM_DB == NULL\n" and -1.
int32_t KUBipc_UploadRawVolumeData(const KubRawVolumeData *volume);
int32_t KUBipc_UploadSingleChannelOfRawVolumeData(const KubRawVolumeData *volume, int32_t channel);
int32_t KUBipc_UploadObjectGroup(const KubObjectGroup *group);
// CONSTRUCTOR: reads the renderer's data board (checked against its real size); nullptr if it does
// not exist or does not hold a readable volume.
KubRawVolumeData *KUBipc_DownloadRawVolumeData();
// Releases the client's data board (removing it when the client created it); 0.
int32_t KUBipc_CloseDataBoard();

// ---- single-request operations ----
int32_t KUBipc_SendVoxelSize(float voxel_size_mm);              // 322, not waited
int32_t KUBipc_SendCursorPosition(const KubVector3D *position); // 464, waited
int32_t KUBipc_SendBoxVOI(const KubIntBox3D *box);              // 465, waited
// 514 waited, then the message board is cleared; -1 when the renderer did not accept it.
int32_t KUBipc_RemoveObjectGroup(int32_t id);

// ---- sequences ----
// CONSTRUCTOR: connect, lock, upload (221 → 55), download, close (233), unlock, disconnect; the
// renderer's current volume or nullptr after its "... Exit now.\n" line.
KubRawVolumeData *KUBipc_ReceiveRawVolumeData();
// Replaces the renderer's volume (222); -1 also when the renderer did not report completion.
int32_t KUBipc_SendRawVolumeData(const KubRawVolumeData *volume);
// Appends one channel to the renderer's volume (236) inside connect / lock; -1 also when the renderer
// did not report completion.
int32_t KUBipc_SendSingleChannelOfRawVolumeData(const KubRawVolumeData *volume, int32_t channel);
// Creates a group in the renderer (511 → 77) and sends group as its contents; *id_out the new id.
int32_t KUBipc_TransferObjectGroup(const KubObjectGroup *group, int32_t *id_out);
// Sends group as the new contents of id (512 → 66, then 251).
int32_t KUBipc_UpdateObjectGroup(const KubObjectGroup *group, int32_t id);

namespace kub {
using BroadcastInfoPtr = Owner<KubIpcBroadcastInfo, &KUBipc_DeleteBroadcastInfo>;
} // namespace kub
