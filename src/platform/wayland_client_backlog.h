#pragma once
// What a Wayland compositor has sent each of its clients that the client has not read yet, as
// the kernel counts it for the compositor's end of each client's socket (Linux's socket
// diagnostics: the figures `ss -x -m` shows). A compositor passes input on to the application
// with the keyboard at once and drops an application whose socket fills up; Wayland tells a
// client sending input neither how far that application has read nor how close it is to being
// dropped, these figures do.
//
//   const auto atStart = readClientBacklogs(wl_display_get_fd(display));
//   const ClientBacklogLimit limit(*atStart);
//   ... send a batch of keys, round trip ...
//   while (limit.exceeded(readClientBacklogs(fd).value_or({}))) wait a moment;
#include <cstdint>
#include <optional>
#include <vector>

namespace quillane {

struct ClientBacklog {
  // The compositor's end of the client's socket, by its inode number.
  std::uint64_t socket = 0;
  // Bytes the client has still to read (as the kernel charges them: with its bookkeeping).
  std::uint32_t unread = 0;
  // The most the compositor's end may hold: beyond it the compositor's writes fail and it drops
  // the client.
  std::uint32_t room = 0;

  bool operator==(const ClientBacklog&) const = default;
};

// The backlogs of every client of the compositor at the other end of `connection` (a connected
// Wayland socket of this process), this process's own included; nullopt when the kernel does
// not tell (socket diagnostics unavailable, a compositor in another network namespace, a
// compositor socket without a path, such as one handed over as a descriptor).
std::optional<std::vector<ClientBacklog>> readClientBacklogs(int connection);

// When a client has more unread than it may while input is being sent: more than a quarter of
// its room, and more than it had when the input began. A client already that far behind then is
// held where it was rather than waited on to empty: one that hangs while another has the
// keyboard gets no input and would otherwise hold the typing back for nothing. Clients that
// came since count from nothing.
class ClientBacklogLimit {
 public:
  explicit ClientBacklogLimit(const std::vector<ClientBacklog>& atStart) : atStart_(atStart) {}

  bool exceeded(const std::vector<ClientBacklog>& now) const;

 private:
  std::vector<ClientBacklog> atStart_;
};

}  // namespace quillane
