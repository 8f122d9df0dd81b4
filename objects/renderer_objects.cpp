/*
 * Sends the study and ROI object groups to the renderer under ids that the renderer hands out. An
 * id of -1 means that none was assigned, and the senders then skip the transfer. Hiding sends an
 * empty group under the same id, so the id stays usable for the next update. The groups of the
 * study and of app are only read here.
 */
#include "objects/renderer_objects.h"

#include "link/ipc.h"
#include "link/object_group.h"
#include "objects/app_context.h"
#include "objects/result_graphics.h"
#include "objects/study_object.h"
#include "base/console.h"

#include <memory>

namespace {

using GroupPtr = kub::ObjectGroupPtr;

// An empty group of this capacity under id: clears what the renderer shows there.
void send_empty_group(int32_t id, int32_t capacity) {
  GroupPtr empty(KUB_NewObjectGroup(capacity));
  if (empty)
    KUBipc_UpdateObjectGroup(empty.get(), id);
}

} // namespace

int32_t request_object_group_id() {
  GroupPtr empty(KUB_NewObjectGroup(8));
  int32_t id = -1;
  if (empty && KUBipc_TransferObjectGroup(empty.get(), &id) == 0) {
    kub_console("Assigned object group ID: %d\n", id);
    return id;
  }
  kub_console("Faile in KUBipc_TransferObjectGroup()\n");
  return -1;
}

void clear_study_objects(const STUDY_OBJECT *study) {
  if (study && study->object_group && study->object_group_id != -1)
    send_empty_group(study->object_group_id, 1);
}

void send_study_objects(const STUDY_OBJECT *study) {
  if (!study)
    return;
  kub_console("Sending object for (%s) with ID (%d) ...", study->label, study->object_group_id);
  if (study->visible) {
    // A visible study without a group or an id sends nothing, yet both console lines still appear.
    if (study->object_group && study->object_group_id != -1)
      KUBipc_UpdateObjectGroup(study->object_group, study->object_group_id);
  } else {
    clear_study_objects(study);
  }
  kub_console("done\n");
}

void send_study_objects_if_visible(const STUDY_OBJECT *study) {
  if (study && study->visible && study->object_group && study->object_group_id != -1)
    KUBipc_UpdateObjectGroup(study->object_group, study->object_group_id);
}

void refresh_roi_objects() {
  if (!app || !app->show_roi_objects)
    return;
  // The rebuild may replace app->roi_object_group, so the pointer is read only after it.
  build_roi_objects();
  if (app->roi_object_group && app->roi_object_group_id != -1)
    KUBipc_UpdateObjectGroup(app->roi_object_group, app->roi_object_group_id);
}

void clear_roi_objects() {
  if (app && app->roi_object_group_id != -1)
    send_empty_group(app->roi_object_group_id, 8);
}
