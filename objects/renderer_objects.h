#pragma once
// What the ROI and study objects send to the renderer: object group ids, a study's result group under
// its id (or an empty group while it is hidden), and the ROI 3D object group, built by the result
// graphics. GUI thread only.

#include <cstdint>

struct STUDY_OBJECT;

// A new object group id from the renderer (an empty group is created under it), or -1.
// Prints "Assigned object group ID: %d\n" or "Faile in KUBipc_TransferObjectGroup()\n".
int32_t request_object_group_id();
// "Sending object for (%s) with ID (%d) ...": the result group when visible, an empty group when
// hidden; then "done\n".
void send_study_objects(const STUDY_OBJECT *study);
// The result group under its id when the study is visible and has both.
void send_study_objects_if_visible(const STUDY_OBJECT *study);
// An empty group under the study's id when it has a group and an id.
void clear_study_objects(const STUDY_OBJECT *study);

// Only while app->show_roi_objects: rebuild the ROI 3D objects (build_roi_objects: on the study
// performer page the current study's regions, else every visible ROI) and send them under their id.
void refresh_roi_objects();
// An empty group (capacity 8) under app->roi_object_group_id.
void clear_roi_objects();
