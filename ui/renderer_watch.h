#pragma once
// Whether the renderer the workstation talks to is still there. A live renderer holds an exclusive
// lock on its broadcast board for as long as it runs; a board nobody locks was left behind by a dead
// one, and a board of another identity belongs to a renderer started after ours. GUI thread only.

#include <cstdint>

namespace kub::ui {

enum class RendererState : int32_t {
  alive = 0,
  no_boards = 1,   // no broadcast board on that number
  left_behind = 2, // boards without a renderer (it died without removing them)
  replaced = 3,    // another renderer now serves the number
};

// The state of the renderer on board_number, now. `remember` takes the board's identity as the one
// of our renderer; later calls report `replaced` for any other.
RendererState check_renderer(int32_t board_number, bool remember = false);
const char* describe_renderer_state(RendererState state);

} // namespace kub::ui
