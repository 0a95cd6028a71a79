// Whether a compositor offers the wlroots desktop's protocols.
#include "platform/wlroots_desktop.h"

#include "platform/wayland_connection.h"

namespace quillane {

bool wlrootsDesktopOffered(const std::string& socket, std::chrono::milliseconds replyTimeLimit) {
  const auto connection = WaylandConnection::open(socket, replyTimeLimit);
  return connection && connection->offers("zwlr_screencopy_manager_v1") &&
         connection->offers("zwlr_virtual_pointer_manager_v1") &&
         connection->offers("zwp_virtual_keyboard_manager_v1");
}

}  // namespace quillane
