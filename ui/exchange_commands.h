#pragma once
// The workstation's doors to the other diffusion tools: NIfTI + bval/bvec import and the export of a
// study's drawn track lines as .tck / .trk / .trx. GUI thread only.

#include "formats/track_formats.h"
#include "link/object_group.h"

#include <vector>

namespace kub::ui {

// "/File/Import/NIfTI + bval/bvec ": the data source from a NIfTI file with its gradient files.
void command_import_nifti();
// "/File/Export/Track lines (.tck / .trk) ": the current tracking or modeling study's drawn lines.
void command_export_track_lines();

// The lines a study's result group draws: its polylines and tubes (flag 1, nested groups included),
// back in voxel-index coordinates (the graphics carry +0.5 per axis).
std::vector<kub::cli::TrackLine> collect_group_lines(const KubObjectGroup* group);

} // namespace kub::ui
