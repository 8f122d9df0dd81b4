/*
 * Swaps a newly made context into the global app for the object's lifetime and moves a loaded
 * input into it; install needs ok() to be true.
 */
#include "cli/headless_app.h"

#include "objects/app_context.h"
#include "objects/panel_state.h"

namespace kub::cli {

HeadlessApp::HeadlessApp() : previous_(app) {
  ctx_ = new_app_context();
  if (ctx_) {
    app = ctx_;
    ok_ = create_object_lists() == 1;
  }
}

HeadlessApp::~HeadlessApp() {
  if (ctx_)
    delete_app_context(ctx_);
  // Restored even if no context was made.
  app = previous_;
}

void HeadlessApp::install(LoadedInput& input, bool panel_states) {
  ctx_->volume = input.volume.release();
  ctx_->dti_data = input.dti.release();
  ctx_->dti_data->volume = ctx_->volume;
  compute_seed_spacings();
  if (panel_states)
    attach_panel_states_to_volume(ctx_->volume);
}

} // namespace kub::cli
