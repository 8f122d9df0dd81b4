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

// The whole lines a study's result group draws: each pair of half-lines (polylines or tubes with flag
// 1 in consecutive entries, both from the same seed) joined into one, back in voxel-index coordinates
// (the graphics carry +0.5 per axis). Region shapes are not lines.
std::vector<kub::cli::TrackLine> collect_group_lines(const KubObjectGroup* group);

} // namespace kub::ui
