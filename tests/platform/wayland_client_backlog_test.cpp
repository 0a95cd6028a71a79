// What a compositor's clients have not read, from the kernel, with Unix sockets of the test's
// own standing in for a compositor and its clients; and when a backlog holds typing back.
#include "platform/wayland_client_backlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"

namespace quillane {
namespace {

// A descriptor closed at the end of the test.
struct Fd {
  explicit Fd(int fd) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A compositor's listening socket at `path`.
int listenAt(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = addressOf(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = addressOf(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint64_t inodeOf(int fd) {
  struct stat status {};
  ::fstat(fd, &status);
  return status.st_ino;
}

std::optional<ClientBacklog> backlogOf(const std::vector<ClientBacklog>& backlogs, int end) {
  const auto found = std::find_if(backlogs.begin(), backlogs.end(),
                                  [&](const ClientBacklog& b) { return b.socket == inodeOf(end); });
  if (found == backlogs.end()) return std::nullopt;
  return *found;
}

TEST(WaylandClientBacklogTest, TheKernelTellsWhatEachClientOfTheCompositorHasStillToRead) {
  TempDir dir;
  const std::string path = (dir.path() / "wayland-0").string();
  const std::string otherPath = (dir.path() / "wayland-1").string();
  Fd compositor(listenAt(path));
  Fd otherCompositor(listenAt(otherPath));
  ASSERT_GE(compositor.fd, 0);
  ASSERT_GE(otherCompositor.fd, 0);
  Fd ours(connectTo(path));
  Fd application(connectTo(path));
  Fd otherApplication(connectTo(otherPath));
  ASSERT_GE(ours.fd, 0);
  ASSERT_GE(application.fd, 0);
  ASSERT_GE(otherApplication.fd, 0);
  // Accepted in the order they connected.
  Fd toOurs(::accept4(compositor.fd, nullptr, nullptr, SOCK_CLOEXEC));
  Fd toApplication(::accept4(compositor.fd, nullptr, nullptr, SOCK_CLOEXEC));
  Fd toOtherApplication(::accept4(otherCompositor.fd, nullptr, nullptr, SOCK_CLOEXEC));
  const std::string events(10000, 'k');
  ASSERT_EQ(::write(toApplication.fd, events.data(), events.size()), 10000);
  ASSERT_EQ(::write(toOtherApplication.fd, events.data(), events.size()), 10000);
  int room = 0;
  socklen_t size = sizeof room;
  ASSERT_EQ(::getsockopt(toApplication.fd, SOL_SOCKET, SO_SNDBUF, &room, &size), 0);

  const auto backlogs = readClientBacklogs(ours.fd);
  ASSERT_TRUE(backlogs) << "no socket diagnostics from the kernel";
  // The compositor's ends of its two clients, not the other compositor's.
  EXPECT_EQ(backlogs->size(), 2u);
  EXPECT_FALSE(backlogOf(*backlogs, toOtherApplication.fd));
  const auto behind = backlogOf(*backlogs, toApplication.fd);
  ASSERT_TRUE(behind);
  EXPECT_GE(behind->unread, 10000u);
  EXPECT_EQ(behind->room, static_cast<std::uint32_t>(room));
  ASSERT_TRUE(backlogOf(*backlogs, toOurs.fd));
  EXPECT_EQ(backlogOf(*backlogs, toOurs.fd)->unread, 0u);
  // Seen the same from any client.
  const auto fromTheApplication = readClientBacklogs(application.fd);
  ASSERT_TRUE(fromTheApplication);
  EXPECT_EQ(backlogOf(*fromTheApplication, toApplication.fd), behind);

  std::string read(events.size(), '\0');
  ASSERT_EQ(::recv(application.fd, read.data(), read.size(), MSG_WAITALL), 10000);
  const auto caughtUp = readClientBacklogs(ours.fd);
  ASSERT_TRUE(caughtUp);
  ASSERT_TRUE(backlogOf(*caughtUp, toApplication.fd));
  EXPECT_EQ(backlogOf(*caughtUp, toApplication.fd)->unread, 0u);
}

TEST(WaylandClientBacklogTest, NothingIsToldWithoutACompositorAtTheOtherEndOfAPath) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd one(pair[0]);
  Fd two(pair[1]);
  EXPECT_FALSE(readClientBacklogs(one.fd));  // a connection handed over: no path
  TempDir dir;
  Fd listening(listenAt((dir.path() / "wayland-0").string()));
  EXPECT_FALSE(readClientBacklogs(listening.fd));  // not connected
  Fd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(readClientBacklogs(file.fd));
  EXPECT_FALSE(readClientBacklogs(-1));
}

TEST(WaylandClientBacklogTest, TypingWaitsForAClientThatFellBehindWhileItWent) {
  constexpr std::uint32_t kRoom = 200000;  // a quarter is 50,000
  const auto backlog = [](std::uint64_t socket, std::uint32_t unread) {
    return ClientBacklog{.socket = socket, .unread = unread, .room = kRoom};
  };
  struct Case {
    const char* name;
    std::vector<ClientBacklog> atStart;
    std::vector<ClientBacklog> now;
    bool exceeded;
  };
  const std::vector<Case> cases{
      {"all read", {backlog(1, 0)}, {backlog(1, 0)}, false},
      {"a quarter of the room unread", {backlog(1, 0)}, {backlog(1, 50000)}, false},
      {"more than a quarter", {backlog(1, 0)}, {backlog(1, 50001)}, true},
      {"one of several", {backlog(1, 0), backlog(2, 0)}, {backlog(1, 0), backlog(2, 60000)}, true},
      {"behind at the start, no further", {backlog(1, 150000)}, {backlog(1, 150000)}, false},
      {"behind at the start, then further", {backlog(1, 150000)}, {backlog(1, 150001)}, true},
      {"behind at the start, less than a quarter", {backlog(1, 10000)}, {backlog(1, 40000)}, false},
      {"a client that came since", {backlog(1, 150000)}, {backlog(2, 60000)}, true},
      {"no clients", {}, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClientBacklogLimit(c.atStart).exceeded(c.now), c.exceeded) << c.name;
  }
}

}  // namespace
}  // namespace quillane
