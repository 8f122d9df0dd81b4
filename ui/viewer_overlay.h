#pragma once
// The slice views as a viewer: each view's image is drawn scaled to the room its panel gives it
// (the mouse mapped back to the 256 x 256 view pixels), with the channel's name and number on top
// and, under the mouse, the voxel and its position in mm; the colour FA channel can be laid over
// grey channels with an opacity; the wheel steps through slices and Ctrl+wheel zooms. The view's own
// gestures run unchanged (slice_view_press / motion / release). GUI thread only.

#include "objects/slice_view_state.h"
#include "volume/raw_volume.h"

#include <cstdint>
#include <gtk/gtk.h>
#include <string>

struct SliceView;
struct KubDtiData;

namespace kub::ui {

// Takes over the drawing and the mouse of every slice view below root (once per view).
void install_viewer_overlay(GtkWidget* root);

// "ch 3: DWI 3 b=1000", "ch 31: FA x1000" ...: the channel's number and name in this data.
std::string channel_title(const KubRawVolumeData* volume, const KubDtiData* dti, int32_t channel);
// The readout under view pixel (px, py): "vox 64,60,32  mm 128.0,120.0,64.0  = 812"; "" outside.
std::string position_readout(const SliceViewState* g,
                             const KubRawVolumeData* volume,
                             const KubDtiData* dti,
                             float px,
                             float py);

// The colour FA overlay over grey channels: off at start; opacity 0..1 (0.5 at start).
void set_fa_overlay(bool on);
bool fa_overlay_on();
void set_fa_overlay_opacity(double opacity);
double fa_overlay_opacity();
// The first packed colour channel of the volume (the colour FA of the computed channels), or -1.
int32_t colour_fa_channel(const KubRawVolumeData* volume);

// The view as its drawing area shows it at width x height widget pixels (the draw handler's work).
void paint_viewer(SliceView* view, cairo_t* cr, int width, int height);
// Widget pixels per view pixel at that size (at least 1, in eighth steps).
double viewer_scale(int width, int height);
// The scale a view's area draws at now: 1 at the window's start size, growing with the window.
double view_scale_of(SliceView* view);

// One wheel step on a view: slices (+1 / -1 along the view's normal) or, with ctrl, zoom.
void view_wheel(SliceView* view, int32_t direction, bool ctrl);

// "/Setting/Colour FA overlay/..."
void command_fa_overlay_off();
void command_fa_overlay_on();
void command_fa_overlay_opacity(); // value entry "FA overlay opacity (0-1)"

} // namespace kub::ui
