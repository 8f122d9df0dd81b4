#pragma once
// Entry point of the panels: builds the study performer and ROI editor panels into the main window's
// boxes, binds their slice views to the panel states of app, records the widgets in app->widgets and
// installs the view hooks of the shell. GUI thread only.

#include "ui/slice_view.h"

#include <cstdint>

namespace kub::ui {

struct MainWindow;

// Builds the panels once per window; called again (a new app on the same window) it rebinds the views
// and reinstalls the hooks. With a volume loaded the views are prepared and every panel refreshed.
void build_panels(MainWindow* w);
// Removes the hooks and destroys the panels' widgets (and with them their records).
void destroy_panels();

// The hooks' work, callable directly.
void prepare_panel_views(int32_t enable); // every view bound to app->volume and made sensitive
void follow_renderer_views();             // every following view to the renderer's cursor
void refresh_panels(int32_t what);        // a KubRefresh request
SliceView* shown_slice_view();            // the view exposed on the current page, or nullptr

} // namespace kub::ui
