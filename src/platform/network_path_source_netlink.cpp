// The Linux network path source: a NETLINK_ROUTE socket subscribed to link, address and route
// changes, read on an Asio descriptor on the source's own thread; each burst of reports leads
// to one fresh evaluation of the interface list (getifaddrs).

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/network_path_source.h"

namespace quillane {
namespace {

namespace asio = boost::asio;

// Reports of one change come in bursts (link, then addresses, then routes); wait this long
// after the last one before evaluating.
constexpr std::chrono::milliseconds kSettleTime{150};

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0;
}

std::string firstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

NetworkInterfaceType typeOf(const std::string& name) {
  const std::filesystem::path device = std::filesystem::path("/sys/class/net") / name;
  std::error_code ignored;
  if (std::filesystem::exists(device / "wireless", ignored) ||
      std::filesystem::exists(device / "phy80211", ignored)) {
    return NetworkInterfaceType::wifi;
  }
  std::ifstream uevent(device / "uevent");
  for (std::string line; std::getline(uevent, line);) {
    if (line == "DEVTYPE=wwan") return NetworkInterfaceType::cellular;
  }
  const std::string type = firstLine(device / "type");
  if (type == "772") return NetworkInterfaceType::loopback;
  // A wired card has a device behind it; bridges, veth pairs and tunnels do not.
  if (type == "1" && std::filesystem::exists(device / "device", ignored)) {
    return NetworkInterfaceType::wiredEthernet;
  }
  return type.empty() ? NetworkInterfaceType::unknown : NetworkInterfaceType::other;
}

bool isUsableAddress(const sockaddr* address) {
  if (!address) return false;
  if (address->sa_family == AF_INET) return true;
  if (address->sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return !IN6_IS_ADDR_LINKLOCAL(&in6) && !IN6_IS_ADDR_LOOPBACK(&in6);
  }
  return false;
}

// Interfaces that are up, running, not a loopback and hold an IPv4 or routable IPv6 address,
// in the order the system lists them.
NetworkPath evaluatePath() {
  NetworkPath path;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return path;  // status unknown
  std::vector<std::string> names;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    const unsigned flags = entry->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
    if (!isUsableAddress(entry->ifa_addr)) continue;
    std::string name = entry->ifa_name;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  ::freeifaddrs(list);
  for (const auto& name : names) path.availableInterfaces.push_back({name, typeOf(name)});
  path.status = names.empty() ? NetworkPathStatus::unsatisfied : NetworkPathStatus::satisfied;
  return path;
}

class NetlinkNetworkPathSource final : public NetworkPathSource {
 public:
  ~NetlinkNetworkPathSource() override { stop(); }

  void start(PathHandler onPath) override {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "netlink socket");
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                      RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "netlink bind");
    }
    onPath_ = std::move(onPath);
    socket_.assign(fd);
    waitForReports();
    settle_.expires_after(std::chrono::milliseconds(0));
    settle_.async_wait([this](boost::system::error_code error) {
      if (!error) evaluate();
    });
    thread_ = std::thread([this] { io_.run(); });
  }

  std::optional<NetworkPath> currentPath() const override {
    std::lock_guard guard(mutex_);
    return current_;
  }

  std::vector<std::string> activeNonLoopbackIPv4Addresses() const override {
    std::vector<InterfaceIPv4Address> list;
    ifaddrs* entries = nullptr;
    if (::getifaddrs(&entries) != 0) return {};
    for (ifaddrs* entry = entries; entry; entry = entry->ifa_next) {
      if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
      char host[NI_MAXHOST];
      if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                        NI_NUMERICHOST) != 0) {
        continue;
      }
      list.push_back({entry->ifa_name, host, (entry->ifa_flags & IFF_UP) != 0,
                      (entry->ifa_flags & IFF_LOOPBACK) != 0});
    }
    ::freeifaddrs(entries);
    return selectActiveIPv4Addresses(list);
  }

  void stop() override {
    if (!thread_.joinable()) return;
    io_.stop();
    thread_.join();
    boost::system::error_code ignored;
    socket_.close(ignored);
    std::lock_guard guard(mutex_);
    current_.reset();
  }

 private:
  void waitForReports() {
    socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                       [this](boost::system::error_code error) {
                         if (error) return;  // closed by stop
                         drain();
                         settle_.expires_after(kSettleTime);
                         settle_.async_wait([this](boost::system::error_code settleError) {
                           if (!settleError) evaluate();
                         });
                         waitForReports();
                       });
  }

  // The reports only say that something changed; the evaluation reads the whole picture, so
  // their contents (and an overrun, ENOBUFS) need no parsing.
  void drain() {
    char buffer[16384];
    for (;;) {
      ssize_t got = ::recv(socket_.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (got >= 0) continue;
      if (errno == EINTR || errno == ENOBUFS) continue;
      break;  // EAGAIN: drained
    }
  }

  void evaluate() {
    NetworkPath path = evaluatePath();
    {
      std::lock_guard guard(mutex_);
      current_ = path;
    }
    onPath_(path);
  }

  asio::io_context io_;
  asio::posix::stream_descriptor socket_{io_};
  asio::steady_timer settle_{io_};
  std::thread thread_;
  PathHandler onPath_;
  mutable std::mutex mutex_;
  std::optional<NetworkPath> current_;
};

}  // namespace

std::vector<std::string> selectActiveIPv4Addresses(const std::vector<InterfaceIPv4Address>& list) {
  std::vector<std::string> addresses;
  for (const auto& entry : list) {
    if (!entry.interfaceIsUp || entry.interfaceIsLoopback) continue;
    if (startsWith(entry.interfaceName, "awdl") || startsWith(entry.interfaceName, "llw")) continue;
    if (startsWith(entry.address, "127.") || startsWith(entry.address, "169.254.")) continue;
    addresses.push_back(entry.interfaceName + "=" + entry.address);
  }
  std::sort(addresses.begin(), addresses.end());
  return addresses;
}

std::unique_ptr<NetworkPathSource> makeNetworkPathSource() {
  return std::make_unique<NetlinkNetworkPathSource>();
}

}  // namespace quillane
