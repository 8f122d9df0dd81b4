/*
 * Tells whether a renderer serves a board number by opening its broadcast board read-only, testing
 * the lock on it without waiting, and comparing device and inode with the remembered ones.
 */
#include "ui/renderer_watch.h"

#include "link/ipc_layout.h"
#include "link/shm_board.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kub::ui {

namespace {
dev_t g_dev = 0;
ino_t g_ino = 0;
bool g_known = false;
} // namespace

// A shared lock is refused with EWOULDBLOCK while another process holds the exclusive one, so a
// refusal means alive; a granted lock is released at once. Identity is looked at only after that,
// so an unlocked board is left_behind whatever its inode, and remember stores nothing for it.
RendererState check_renderer(int32_t board_number, bool remember) {
  const std::string object = kub::ipc::shm_object_name(kub::ipc::board_name(kub::ipc::broadcast_base, board_number));
  const int fd = ::shm_open(object.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0)
    return RendererState::no_boards;
  struct stat st {};
  RendererState state = RendererState::alive;
  if (::fstat(fd, &st) != 0) {
    state = RendererState::no_boards;
  } else if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN); // nobody holds it: no renderer behind these boards
    state = RendererState::left_behind;
  } else if (errno != EWOULDBLOCK) {
    state = RendererState::left_behind;
  } else if (remember) {
    g_dev = st.st_dev;
    g_ino = st.st_ino;
    g_known = true;
  } else if (g_known && (st.st_dev != g_dev || st.st_ino != g_ino)) {
    state = RendererState::replaced;
  }
  ::close(fd);
  return state;
}

const char* describe_renderer_state(RendererState state) {
  switch (state) {
  case RendererState::alive:
    return "running";
  case RendererState::no_boards:
    return "not running";
  case RendererState::left_behind:
    return "gone (its boards were left behind)";
  case RendererState::replaced:
    return "gone (another renderer took its board)";
  }
  return "unknown";
}

} // namespace kub::ui
