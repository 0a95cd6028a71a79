#pragma once

#include "shared/lan/lan_direct.h"

namespace quillane {

// Sets the link's TCP options on a connected socket: no-delay, keepalive with its idle time,
// interval and count, and the time unacknowledged data may wait before the connection drops.
// Options the system refuses are left as they were.
void applyLinkTCPOptions(int socket, const LANDirect::TCPOptions& options);

}  // namespace quillane
