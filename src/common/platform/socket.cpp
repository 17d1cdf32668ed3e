// The socket operations that are the same on every system, built on the
// per-system ones.

#include "common/platform/socket.hpp"

namespace vell::platform {

void reset_connection(Socket& socket) noexcept {
  if (!socket.is_open()) return;
  (void)set_reset_on_close(socket, true);
  socket.close();
}

}  // namespace vell::platform
