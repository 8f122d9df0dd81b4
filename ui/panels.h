#pragma once
// Entry point of the panels: builds the study performer and ROI editor panels into the main window's
// boxes, binds their slice views to the panel states of app and records the widgets in app->widgets;
// the shell calls the views and panels through the functions below while they are built. GUI thread
// only.

#include "ui/slice_view.h"

#include <cstdint>

namespace kub::ui {

struct MainWindow;

// Builds the panels once per window; called again (a new app on the same window) it rebinds the views.
// With a volume loaded the views are prepared and every panel refreshed. A new data source prepares
// the views (set_prepare_views_hook) while the panels are built.
void build_panels(MainWindow* w);
// Destroys the panels' widgets (and with them their records).
void destroy_panels();
// From build_panels to destroy_panels: the shell asks the views and panels only then.
bool panels_built();

void prepare_panel_views(int32_t enable); // every view bound to app->volume and made sensitive
void follow_renderer_views();             // every following view to the renderer's cursor
void refresh_panels(int32_t what);        // a KubRefresh request
SliceView* shown_slice_view();            // the view exposed on the current page, or nullptr
int32_t slice_view_channel(const SliceView* view);       // its channel (0 without a geometry)
void show_slice_view_channel(SliceView* view, int32_t ch); // switch channel, recompute grey window, redraw
void adjust_slice_view_greyscale(SliceView* view);        // recompute the grey window and redraw

} // namespace kub::ui
