#pragma once
// Object groups and volume channels turned into VTK data, no rendering: what the window draws.
// World units are voxel coordinates times the voxel size; voxel i covers [i, i + 1) per axis, so its
// centre lies at i + 0.5 (the convention of object positions).

#include "link/object_group.h"
#include "volume/raw_volume.h"

#include <cstdint>
#include <vtkSmartPointer.h>

class vtkImageData;
class vtkPolyData;

namespace kub::renderer {

// One group's geometry by primitive kind; a kind the group has nothing of is nullptr. Every kind
// carries an RGBA unsigned-char point array "colours": the object colour, or a per-point / per-vertex
// colour with its alpha times the object's alpha. Nested groups merge into their parent's kinds.
struct GroupGeometry {
  vtkSmartPointer<vtkPolyData> lines;  // segments (13), segment sets (31), polylines (61): line cells
  vtkSmartPointer<vtkPolyData> tubes;  // tube centrelines (62): line cells, point scalars "radius"
  vtkSmartPointer<vtkPolyData> solids; // spheres (11) and ellipsoids (12): triangles with normals
  vtkSmartPointer<vtkPolyData> meshes; // triangle meshes (71): triangles, normals as sent
  int32_t objects = 0;                 // objects drawn
  int32_t skipped = 0;                 // flag 0, missing or malformed (counts beyond their arrays)
};

GroupGeometry build_group_geometry(const KubObjectGroup& group, double voxel_size);

// Polylines and tubes without point colours whose entry colour is opaque white (what an entry
// carries when nobody set one) are drawn in this colour: brighter than any colour-FA voxel and
// apart from the grey slices.
inline constexpr float kPlainLineColour[3] = {1.0f, 0.85f, 0.1f};

// One channel as images: "slices" holds one float component (grey channels) or three unsigned chars
// (packed colour channels, voxel type 2 in unit 4); "volume" is the same image for grey channels and
// red, green, blue plus the brightest of the three (for the opacity) for colour channels.
struct ChannelImage {
  vtkSmartPointer<vtkImageData> slices;
  vtkSmartPointer<vtkImageData> volume;
  bool colour = false;
  double range[2] = {0.0, 1.0}; // smallest and largest grey value (0..255 for colour)
  double high = 1.0;            // the 99.5th percentile of the grey values (a few hot voxels left out)
};

// Empty images (nullptr) for a missing volume or channel.
ChannelImage build_channel_image(const KubRawVolumeData* volume, int32_t channel, double voxel_size);

// True when the channel is shown in colour: voxel type 2 in unit 4.
bool is_colour_channel(const KubRawVolumeData* volume, int32_t channel);

} // namespace kub::renderer
