#include "shared/lan/lan_socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace quillane {
namespace {

void setInt(int socket, int level, int name, int value) {
  (void)::setsockopt(socket, level, name, &value, sizeof value);
}

}  // namespace

void applyLinkTCPOptions(int socket, const LANDirect::TCPOptions& options) {
  setInt(socket, IPPROTO_TCP, TCP_NODELAY, options.noDelay ? 1 : 0);
  setInt(socket, SOL_SOCKET, SO_KEEPALIVE, options.keepAlive ? 1 : 0);
  setInt(socket, IPPROTO_TCP, TCP_KEEPIDLE, int(options.keepAliveIdle.count()));
  setInt(socket, IPPROTO_TCP, TCP_KEEPINTVL, int(options.keepAliveInterval.count()));
  setInt(socket, IPPROTO_TCP, TCP_KEEPCNT, options.keepAliveCount);
  setInt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT,
         int(std::chrono::milliseconds(options.connectionDropTime).count()));
}

}  // namespace quillane
