#pragma once
// The process-wide application context for one headless command of the batch tool: made on
// construction with its object lists, installed as `app`, and released (with the data it took over)
// at the end, when the caller's own context, if it had one, comes back.

#include "cli/batch_commands.h"

struct APP_CONTEXT;

namespace kub::cli {

class HeadlessApp {
public:
  HeadlessApp();
  ~HeadlessApp();
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  // False when the context or its object lists could not be made (memory).
  bool ok() const { return ok_; }
  // Takes over the volume and DTI data of input and sets the seed spacings for its matrix; with
  // panel_states, the study panels' view states are bound to the volume too (as the window binds
  // them), so that scripted region settings land where the window would put them.
  void install(LoadedInput& input, bool panel_states = false);

private:
  APP_CONTEXT* previous_;
  APP_CONTEXT* ctx_ = nullptr;
  bool ok_ = false;
};

} // namespace kub::cli
