// Kept apart: Xlib's macros (None, Bool, Status) must not meet the VTK code.
#include "renderer/window/window.h"

#include <X11/Xlib.h>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace kub::renderer {

bool window_display_available() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name)
    return false;
  Display* d = XOpenDisplay(nullptr);
  if (!d)
    return false;
  XCloseDisplay(d);
  return true;
}

} // namespace kub::renderer
