#include "ui/exchange_commands.h"

#include "formats/nifti_io.h"
#include "dti/dti_data.h"
#include "files/data_source.h"
#include "objects/app_context.h"
#include "objects/study_object.h"
#include "base/console.h"
#include "base/ui_hooks.h"

#include <cstdio>
#include <string>

namespace kub::ui {

namespace {

char g_nifti_path[kub_path_capacity] = "";
char g_tracks_path[kub_path_capacity] = "tracks.tck";

// The drawn points of entry i (a polyline or tube with flag 1) in voxel coordinates; false otherwise.
bool entry_line(const KubObjectGroup* g, int32_t i, kub::cli::TrackLine* out) {
  if (g->object_flags[i] != 1 || !g->objects[i])
    return false;
  const std::vector<float>* points = nullptr;
  int32_t n = 0;
  if (g->object_types[i] == KUB_OBJECT_POLYLINE) {
    const auto* p = static_cast<const KubPolylineObject*>(g->objects[i]);
    points = &p->points;
    n = p->num_points;
  } else if (g->object_types[i] == KUB_OBJECT_TUBE) {
    const auto* t = static_cast<const KubTubeObject*>(g->objects[i]);
    points = &t->points;
    n = t->num_points;
  }
  if (!points || n < 1 || points->size() < 3 * static_cast<size_t>(n))
    return false;
  out->resize(static_cast<size_t>(n));
  for (int32_t k = 0; k < n; ++k)
    (*out)[static_cast<size_t>(k)] = {(*points)[3 * k] - 0.5f, (*points)[3 * k + 1] - 0.5f, (*points)[3 * k + 2] - 0.5f};
  return true;
}

bool same_point(const KubVector3D& a, const KubVector3D& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

} // namespace

std::vector<kub::cli::TrackLine> collect_group_lines(const KubObjectGroup* group) {
  std::vector<kub::cli::TrackLine> out;
  if (!group)
    return out;
  // A tracked line is drawn as two halves in consecutive entries, forward then backward, both
  // starting at the seed: the whole line runs from the backward end through the seed to the forward
  // end. Entries that pair with nothing are the region shapes drawn beside the lines.
  kub::cli::TrackLine forward, backward;
  for (int32_t i = 0; i + 1 < group->num_objects; ++i) {
    if (!entry_line(group, i, &forward) || !entry_line(group, i + 1, &backward) ||
        !same_point(forward.front(), backward.front()))
      continue;
    kub::cli::TrackLine whole(backward.rbegin(), backward.rend());
    whole.insert(whole.end(), forward.begin() + 1, forward.end());
    out.push_back(std::move(whole));
    ++i;
  }
  return out;
}

void command_import_nifti() {
  if (import_data_source(g_nifti_path, sizeof g_nifti_path, kub::cli::read_nifti_volume) != 1 || !app)
    return;
  // Reads the path buffer that the import has just used, so it must come after a successful
  // import.
  if (kub::cli::apply_nifti_gradient_scheme(g_nifti_path, app->dti_data) == 1) {
    KUBdti_DumpMPGvectorSetting(app->dti_data);
    set_status_message(app->dti_data->ready == 1 ? " initialized." : " MPG not ready.");
  }
}

void command_export_track_lines() {
  STUDY_OBJECT* study = get_current_study_object();
  if (!app || !app->volume || !study ||
      (study->type != KUB_STUDY_FIBER_TRACKING && study->type != KUB_STUDY_FIBER_MODELING) || !study->object_group) {
    kub_beep();
    show_message_box("Important Notice", "No track lines to export.\nAnalyze a tracking study first.", 240, 100);
    return;
  }
  // The lines are copied before the file dialog opens, so changes to the group while it is open do
  // not reach the export.
  const std::vector<kub::cli::TrackLine> lines = collect_group_lines(study->object_group);
  if (select_file(g_tracks_path, sizeof g_tracks_path, nullptr) != KUB_FILE_OK)
    return;
  // Without a positive voxel size the geometry is built with 1.0.
  const float voxel = (app->dti_data && app->dti_data->voxel_size > 0.0f) ? app->dti_data->voxel_size : 1.0f;
  std::string error;
  if (kub::cli::write_track_lines(g_tracks_path, lines, kub::cli::geometry_from_voxel_size(app->volume, voxel), error) <
      0) {
    kub_console("Err: %s\n", error.c_str());
    return;
  }
  char text[128];
  std::snprintf(text, sizeof text, "%zu track lines exported.", lines.size());
  set_status_message(text);
}

} // namespace kub::ui
