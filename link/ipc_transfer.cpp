// The transfer sequences of the renderer link: the renderer's volume at start-up, replacing it,
// appending channels, and object groups. Each is a fixed order of requests and waits over the
// primitives of ipc.cpp; the console lines are the system's own.

#include "link/ipc.h"
#include "base/console.h"

namespace {

// The body buffer is shared by requests and replies: reading a message overwrites it, and a
// request sends whatever it holds. Zeroing it keeps words of an earlier reply out of a request
// that takes no arguments.
void clear_body() {
  const uint8_t zeros[kub::ipc::body_size] = {};
  KUBipc_SetMessageBody(zeros);
}

// A retry loop may go on only while the renderer can still answer this client.
bool still_mine() { return KUBipc_IsServerFree() || KUBipc_IsConnectedToMe(); }

// Disconnects, prints the line, returns nullptr.
KubRawVolumeData *exit_now(const char *line) {
  // The result is ignored because the printed line and the nullptr already report the failure.
  // After a failed connection the request is simply refused unless the server is free or connected
  // to this client.
  KUBipc_SendDisconnectionRequest();
  kub_console("%s", line);
  return nullptr;
}

} // namespace

KubRawVolumeData *KUBipc_ReceiveRawVolumeData() {
  // The program's count is five times the default (6,553,500 against 1,310,700 board reads). It is
  // not put back on return, so later waits use it too.
  KUBipc_SetPollCount(KUBipc_GetProgramPollCount());
  if (KUBipc_SendConnectionRequest() != 0)
    return exit_now("Failed <KUBipc_SendConnectionRequest>. Exit now.\n");
  clear_body();
  if (KUBipc_SendRequest(KUBipc_REQUEST_TYPE_LOCK_VOLUMEDATA, 1) != 0)
    return exit_now("Failed <KUBipc_REQUEST_TYPE_LOCK_VOLUMEDATA>. Exit now.\n");

  // A completion message left from an earlier upload must not stand for this one.
  KUBipc_ClearMessageBoard();
  clear_body();
  // Sent without waiting for message 22, since the wait for 55 below covers the whole upload. A
  // refused request ends there as well: the wait fails, still_mine() is false and the sequence
  // exits.
  KUBipc_SendRequest(KUBipc_REQUEST_TYPE_UPLOAD_VOLUMEDATA, 0);
  const int32_t limit = KUBipc_GetBusyRetryLimit();
  if (KUBipc_WaitForMessage(KUBipc_MESSAGE_TYPE_DATA_UPLOAD_COMPLETED) != 0) {
    // Counting starts at 1 because one wait has already failed above. With a limit of 3 the loop
    // waits at waits = 1 and 2 and exits at 3, which makes three waits in all.
    for (int32_t waits = 1;; ++waits) {
      if (!still_mine() || (limit > 0 && waits >= limit))
        return exit_now("Failed <KUBipc_MESSAGE_TYPE_DATA_UPLOAD_COMPLETED>. Exit now.\n");
      if (KUBipc_WaitForMessage(KUBipc_MESSAGE_TYPE_DATA_UPLOAD_COMPLETED) == 0)
        break;
      kub::report(kub::Level::warning, "<Warning> Server busy. To trying to send upload message\n");
    }
  }

  // The copy must be finished before request 233, which tells the renderer that its data board is
  // no longer needed. The owner releases the volume if closing, unlocking or disconnecting fails.
  kub::RawVolumePtr volume(KUBipc_DownloadRawVolumeData());
  if (!volume)
    return exit_now("Failed <KUBipc_DownloadRawVolumeData>. Exit now.\n");

  clear_body();
  if (KUBipc_SendRequest(KUBipc_REQUEST_TYPE_CLOSE_DATABOARD, 1) != 0) {
    for (int32_t attempts = 1;; ++attempts) {
      if (!still_mine() || (limit > 0 && attempts >= limit))
        return exit_now("Failed <KUBipc_REQUEST_TYPE_CLOSE_DATABOARD>. Exit now.\n");
      if (KUBipc_SendRequest(KUBipc_REQUEST_TYPE_CLOSE_DATABOARD, 1) == 0)
        break;
      kub::report(kub::Level::warning, "<Warning> Server busy. To trying to close data board\n");
    }
  }

  if (KUBipc_SendRequest(KUBipc_REQUEST_TYPE_UNLOCK_VOLUMEDATA, 1) != 0)
    return exit_now("Missed <KUBipc_REQUEST_TYPE_UNLOCK_VOLUMEDATA>. Exit now.\n");
  if (KUBipc_SendDisconnectionRequest() != 0)
    return exit_now("Failed <KUBipc_SendDisconnectionRequest>. Exit now.\n");
  return volume.release();
}

int32_t KUBipc_SendRawVolumeData(const KubRawVolumeData *volume) {
  // The data board must be filled before request 222 goes out, because the renderer reads it in
  // answer to that request.
  if (KUBipc_UploadRawVolumeData(volume) != 0)
    return -1;
  clear_body();
  if (KUBipc_SendRequest(KUBipc_REQUEST_TYPE_REPLACE_VOLUMEDATA, 1) != 0) {
    KUBipc_CloseDataBoard();
    return -1;
  }
  // The outcome is kept rather than returned at once, so that the data board is closed and the
  // disconnection sent even when message 66 never came. An old 66 cannot satisfy this wait, as the
  // waited request cleared the message board first.
  const bool completed = KUBipc_WaitForMessage(KUBipc_MESSAGE_TYPE_DATA_DOWNLOAD_COMPLETED) == 0;
  if (KUBipc_CloseDataBoard() != 0)
    return -1;
  const int32_t r = KUBipc_SendDisconnectionRequest();
  return completed ? r : -1;
}

int32_t KUBipc_SendSingleChannelOfRawVolumeData(const KubRawVolumeData *volume, int32_t channel) {
  if (KUBipc_SendConnectionRequest() != 0) {
    kub::report(kub::Level::error, "KUBipc_SendConnectionRequest: Error\n");
    return -1;
  }
  // Common way out once connected. It also runs before a data board exists, for instance when the
  // lock is refused; closing then has nothing to release.
  auto fail = [](const char *line) {
    kub::report(kub::Level::error, "%s", line);
    KUBipc_CloseDataBoard();
    KUBipc_SendDisconnectionRequest();
    return -1;
  };
  clear_body();
  if (KUBipc_SendRequest(KUBipc_REQUEST_TYPE_LOCK_VOLUMEDATA, 1) != 0)
    return fail("KUBipc_SendRequest(KUBipc_REQUEST_TYPE_LOCK_VOLUMEDATA): Error\n");
  if (KUBipc_UploadSingleChannelOfRawVolumeData(volume, channel) != 0)
    return fail("KUBipc_UploadSingleChannelOfRawVolumeData: Error\n");
  clear_body();
  if (KUBipc_SendRequest(KUBipc_REQUEST_TYPE_DOWNLOAD_VOLUMEDATA, 1) != 0)
    return fail("KUBipc_SendRequest(KUBipc_REQUEST_TYPE_DOWNLOAD_VOLUMEDATA): Error\n");
  // Remembered until the end, so that a missing 66 still leads through closing the board,
  // unlocking and disconnecting before -1 is returned.
  const bool completed = KUBipc_WaitForMessage(KUBipc_MESSAGE_TYPE_DATA_DOWNLOAD_COMPLETED) == 0;
  if (KUBipc_CloseDataBoard() != 0)
    return fail("KUBipc_CloseDataBoard: Error\n");
  clear_body();
  if (KUBipc_SendRequest(KUBipc_REQUEST_TYPE_UNLOCK_VOLUMEDATA, 1) != 0) {
    kub::report(kub::Level::error, "KUBipc_SendRequest(KUBipc_REQUEST_TYPE_UNLOCK_VOLUMEDATA): Error\n");
    KUBipc_SendDisconnectionRequest();
    return completed ? 0 : -1; // the channel is already across
  }
  if (KUBipc_SendDisconnectionRequest() != 0) {
    kub::report(kub::Level::error, "KUBipc_SendDisconnectionRequest: Error\n");
    return -1;
  }
  return completed ? 0 : -1;
}

int32_t KUBipc_TransferObjectGroup(const KubObjectGroup *group, int32_t *id_out) {
  clear_body();
  // A refused request gets no answer of ours: a 77 on the board then belongs to someone else.
  if (KUBipc_SendRequest(KUBipc_REQUEST_TYPE_CREATE_OBJECT_GROUP, 0) != 0 ||
      KUBipc_WaitForMessage(KUBipc_MESSAGE_TYPE_DATA_OBJECT_GROUP_CREATED) != 0) {
    kub_console("Missed <KUBipc_MESSAGE_TYPE_DATA_OBJECT_GROUP_CREATED>\n");
    return -1;
  }
  // Word 0 of the reply body is the new group's id. It has to be taken now, because
  // KUBipc_UpdateObjectGroup zeroes the same buffer.
  const int32_t id = KUBipc_GetMessageBodyInt(0);
  // Removes the 77 just consumed, so that it cannot answer the next create request.
  KUBipc_ClearMessageBoard();
  if (id < 0) {
    kub_console("Missed <KUBipc_MESSAGE_TYPE_DATA_OBJECT_GROUP_CREATED>\n");
    return -1;
  }
  if (KUBipc_UpdateObjectGroup(group, id) != 0)
    return -1;
  // Written only after the contents have gone across; callers that do not need the id may pass
  // nullptr.
  if (id_out)
    *id_out = id;
  return 0;
}

int32_t KUBipc_UpdateObjectGroup(const KubObjectGroup *group, int32_t id) {
  if (KUBipc_UploadObjectGroup(group) != 0)
    return -1;
  // A completion message of an earlier transfer must not stand for this one.
  KUBipc_ClearMessageBoard();
  clear_body();
  KUBipc_SetMessageBodyInt(0, id);
  // Message 22 is not waited for: a 66 on the freshly cleared board shows that the request was
  // both taken and carried out.
  if (KUBipc_SendRequest(KUBipc_REQUEST_TYPE_DOWNLOAD_OBJECT_GROUP, 0) != 0 ||
      KUBipc_WaitForMessage(KUBipc_MESSAGE_TYPE_DATA_DOWNLOAD_COMPLETED) != 0) {
    kub_console("Missed <KUBipc_MESSAGE_TYPE_DATA_DOWNLOAD_COMPLETED>\n");
    KUBipc_CloseDataBoard();
    return -1;
  }
  KUBipc_CloseDataBoard();
  clear_body();
  // The contents are already in the renderer at this point, so the result of this closing request
  // does not change the return value.
  KUBipc_SendRequest(KUBipc_REQUEST_TYPE_OBJECT_GROUP_DONE, 1);
  return 0;
}
