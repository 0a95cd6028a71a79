// Reads the compositor's ends of its clients' sockets from the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, AF_UNIX): a dump of the connected Unix sockets with their bound path's
// inode, their peer and their memory figures.
#include "platform/wayland_client_backlog.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quillane {
namespace {

// One connected Unix socket as the dump describes it.
struct DumpedSocket {
  std::uint32_t inode = 0;
  std::uint32_t peer = 0;
  // The inode and device of the path it is bound to: a compositor's listening socket and every
  // end it accepted share them; a client's end has none.
  std::optional<unix_diag_vfs> path;
  std::optional<std::uint32_t> unread;
  std::optional<std::uint32_t> room;
};

DumpedSocket describe(const nlmsghdr& message) {
  const auto* header = static_cast<const unix_diag_msg*>(NLMSG_DATA(&message));
  DumpedSocket socket{.inode = header->udiag_ino};
  int left = static_cast<int>(message.nlmsg_len) - NLMSG_LENGTH(sizeof(unix_diag_msg));
  for (auto* attribute = reinterpret_cast<const rtattr*>(header + 1); RTA_OK(attribute, left);
       attribute = RTA_NEXT(attribute, left)) {
    const std::size_t size = RTA_PAYLOAD(attribute);
    const void* data = RTA_DATA(attribute);
    if (attribute->rta_type == UNIX_DIAG_VFS && size >= sizeof(unix_diag_vfs)) {
      unix_diag_vfs path;
      std::memcpy(&path, data, sizeof path);
      socket.path = path;
    } else if (attribute->rta_type == UNIX_DIAG_PEER && size >= sizeof(std::uint32_t)) {
      std::memcpy(&socket.peer, data, sizeof socket.peer);
    } else if (attribute->rta_type == UNIX_DIAG_MEMINFO &&
               size >= sizeof(std::uint32_t) * (SK_MEMINFO_SNDBUF + 1)) {
      std::uint32_t figures[SK_MEMINFO_SNDBUF + 1];
      std::memcpy(figures, data, sizeof figures);
      socket.unread = figures[SK_MEMINFO_WMEM_ALLOC];
      socket.room = figures[SK_MEMINFO_SNDBUF];
    }
  }
  return socket;
}

// Every connected Unix socket of this network namespace; nullopt when the kernel does not
// answer.
std::optional<std::vector<DumpedSocket>> dumpConnectedSockets() {
  const int diagnostics = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diagnostics < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = 1u << TCP_ESTABLISHED;
  ask.request.udiag_show = UDIAG_SHOW_VFS | UDIAG_SHOW_PEER | UDIAG_SHOW_MEMINFO;
  sockaddr_nl kernel{.nl_family = AF_NETLINK, .nl_pad = 0, .nl_pid = 0, .nl_groups = 0};
  std::vector<DumpedSocket> sockets;
  bool complete = false;
  if (::sendto(diagnostics, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof ask)) {
    alignas(nlmsghdr) char buffer[32768];
    bool failed = false;
    while (!complete && !failed) {
      const ssize_t got = ::recv(diagnostics, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      int left = static_cast<int>(got);
      for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, left);
           message = NLMSG_NEXT(message, left)) {
        if (message->nlmsg_type == NLMSG_DONE) {
          complete = true;
          break;
        }
        if (message->nlmsg_type == NLMSG_ERROR) {
          failed = true;
          break;
        }
        if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            message->nlmsg_len >= NLMSG_LENGTH(sizeof(unix_diag_msg))) {
          sockets.push_back(describe(*message));
        }
      }
    }
  }
  ::close(diagnostics);
  if (!complete) return std::nullopt;
  return sockets;
}

}  // namespace

std::optional<std::vector<ClientBacklog>> readClientBacklogs(int connection) {
  struct stat ours {};
  if (::fstat(connection, &ours) != 0 || !S_ISSOCK(ours.st_mode)) return std::nullopt;
  const std::optional<std::vector<DumpedSocket>> sockets = dumpConnectedSockets();
  if (!sockets) return std::nullopt;
  const auto find = [&](std::uint32_t inode) {
    return std::find_if(sockets->begin(), sockets->end(),
                        [&](const DumpedSocket& socket) { return socket.inode == inode; });
  };
  // Our end, then the compositor's end of our connection, whose path names the compositor.
  const auto mine = find(static_cast<std::uint32_t>(ours.st_ino));
  if (mine == sockets->end() || mine->peer == 0) return std::nullopt;
  const auto compositorsEnd = find(mine->peer);
  if (compositorsEnd == sockets->end() || !compositorsEnd->path) return std::nullopt;
  const unix_diag_vfs compositor = *compositorsEnd->path;
  std::vector<ClientBacklog> backlogs;
  for (const DumpedSocket& socket : *sockets) {
    if (!socket.path || socket.path->udiag_vfs_ino != compositor.udiag_vfs_ino ||
        socket.path->udiag_vfs_dev != compositor.udiag_vfs_dev) {
      continue;
    }
    if (!socket.unread || !socket.room) return std::nullopt;
    backlogs.push_back({.socket = socket.inode, .unread = *socket.unread, .room = *socket.room});
  }
  return backlogs;
}

bool ClientBacklogLimit::exceeded(const std::vector<ClientBacklog>& now) const {
  return std::any_of(now.begin(), now.end(), [&](const ClientBacklog& client) {
    std::uint32_t before = 0;
    for (const ClientBacklog& then : atStart_) {
      if (then.socket == client.socket) before = then.unread;
    }
    return client.unread > std::max(before, client.room / 4);
  });
}

}  // namespace quillane
