/*
 * Makes and destroys the record behind `app`, derives its seed spacings and creates its lists.
 * new_app_context leaves the volume, the lists and `app` itself unset; once the pointer is stored
 * in `app`, create_object_lists and compute_seed_spacings work on it. The spacings depend on the
 * matrix width, so they go stale when the volume changes. delete_app_context is also the failure
 * path of construction and must cope with a half-built record.
 */
#include "objects/app_context.h"

#include "dti/dti_data.h"
#include "dti/rbf.h"
#include "link/ipc.h"
#include "link/object_group.h"
#include "objects/panel_state.h"
#include "objects/roi_object.h"
#include "objects/study_object.h"

#include <algorithm>
#include <memory>
#include <new>

APP_CONTEXT *app = nullptr;

APP_CONTEXT *new_app_context() {
  // The braces zero the fields, so pointers not yet set are null if delete_app_context gets a
  // half-built record.
  std::unique_ptr<APP_CONTEXT> ctx(new (std::nothrow) APP_CONTEXT{});
  if (!ctx)
    return nullptr;
  ctx->broadcast_info = KUBipc_NewBroadcastInfo();
  ctx->seed_points = new (std::nothrow) KubVector3D[kub_seed_capacity];
  ctx->roi_editor = new_roi_editor_state();
  ctx->study_performer = new_study_performer_state();
  if (!ctx->broadcast_info || !ctx->seed_points || !ctx->roi_editor || !ctx->study_performer) {
    // release() gives up ownership first; otherwise the unique_ptr would delete the record a
    // second time.
    delete_app_context(ctx.release());
    return nullptr;
  }
  ctx->board_number = 0;
  ctx->profile_glyph_scale = 12.0f;
  ctx->rbf_check_solution = nullptr;
  ctx->line_opacity_decay = 0.98f;
  ctx->realtime_analysis = 0;
  ctx->show_roi_objects = 0;
  ctx->max_num_threads = 16;
  ctx->current_study_id = -1;
  ctx->current_roi_id = -1;
  ctx->roi_object_group = nullptr;
  ctx->roi_object_group_id = -1;
  ctx->initialized = 0;
  ctx->auto_update_roi_objects = 0;
  ctx->page_mode = KUB_PAGE_STUDY_PERFORMER;
  return ctx.release();
}

void delete_app_context(APP_CONTEXT *ctx) {
  if (!ctx)
    return;
  if (ctx->study_list) {
    // The records go before their list, because they are reached through its nodes.
    for (KubObjectListNode *n = ctx->study_list->head; n; n = n->next)
      release_study_object(static_cast<STUDY_OBJECT *>(n->data));
    KUB_DeleteObjectList(ctx->study_list);
  }
  if (ctx->roi_list) {
    for (KubObjectListNode *n = ctx->roi_list->head; n; n = n->next)
      delete_roi_object(static_cast<ROI_OBJECT *>(n->data));
    KUB_DeleteObjectList(ctx->roi_list);
  }
  KUB_DeleteObjectGroup(ctx->roi_object_group);
  KUBrbf_DeleteRbfSolution2D(ctx->rbf_check_solution);
  KUBdti_DeleteDiffusionTensorImageData(ctx->dti_data);
  KUB_DeleteRawVolumeData(ctx->volume);
  KUBipc_DeleteBroadcastInfo(ctx->broadcast_info);
  delete[] ctx->seed_points;
  delete_roi_editor_state(ctx->roi_editor);
  delete_study_performer_state(ctx->study_performer);
  if (app == ctx)
    app = nullptr;
  delete ctx;
}

void compute_seed_spacings() {
  if (!app || !app->volume)
    return;
  // The factor is 1/256: a matrix 64 wide gives unit 0.25 and profile_unit 0.5, so glyph steps of
  // 1.5, 1, 2 and tracking steps of 0.375, 0.25, 0.25, 0.125.
  const float unit = static_cast<float>(app->volume->matrix_size->x) * 0.00390625f;
  // Profile glyphs are spaced as on a matrix at least 128 wide (1.5, 1 and 2 voxels there): never
  // closer than one voxel, where a small matrix would otherwise get hundreds of glyphs per voxel.
  const float profile_unit = std::max(unit, 0.5f);
  app->seed_spacing[0] = 3.0f * profile_unit;
  app->seed_spacing[1] = 2.0f * profile_unit;
  app->seed_spacing[2] = 4.0f * profile_unit;
  app->tracking_seed_spacing[0] = 1.5f * unit;
  app->tracking_seed_spacing[1] = unit;
  app->tracking_seed_spacing[2] = unit;
  app->tracking_seed_spacing[3] = 0.5f * unit;
}

int32_t create_object_lists() {
  if (!app)
    return 0;
  if (!app->roi_list)
    app->roi_list = KUB_NewObjectList();
  if (!app->roi_list)
    return 0;
  if (!app->study_list)
    app->study_list = KUB_NewObjectList();
  if (!app->study_list)
    return 0;
  app->current_roi_id = -1;
  app->current_study_id = -1;
  return 1;
}
