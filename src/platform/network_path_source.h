#pragma once

// The system's picture of the network path and its changes, as the relay link needs it to
// notice a move to another network.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillane {

enum class NetworkPathStatus { satisfied, unsatisfied, requiresConnection, unknown };

enum class NetworkInterfaceType { other, wifi, cellular, wiredEthernet, loopback, unknown };

struct NetworkInterface {
  std::string name;
  NetworkInterfaceType type = NetworkInterfaceType::unknown;

  bool operator==(const NetworkInterface&) const = default;
};

// One evaluation of the path: whether traffic can leave this computer, and over which
// interfaces (in the order the system lists them). A computer whose only working interface is
// the loopback has no path ("unsatisfied").
struct NetworkPath {
  NetworkPathStatus status = NetworkPathStatus::unknown;
  std::vector<NetworkInterface> availableInterfaces;
  bool isExpensive = false;
  bool isConstrained = false;

  bool operator==(const NetworkPath&) const = default;
};

class NetworkPathSource {
 public:
  using PathHandler = std::function<void(const NetworkPath&)>;

  virtual ~NetworkPathSource() = default;

  // Begins watching: `onPath` gets a first evaluation soon after, then one after every change
  // of links, addresses or routes (bursts of changes are reported once). It runs on the
  // source's own thread, one call at a time. Throws std::system_error when watching cannot
  // begin. Called at most once.
  virtual void start(PathHandler onPath) = 0;
  // The last evaluation; absent before the first one and when not started.
  virtual std::optional<NetworkPath> currentPath() const = 0;
  // "name=address" of every IPv4 address of an interface that is up and not a loopback,
  // sorted as text; names beginning "awdl" or "llw" and addresses beginning "127." or
  // "169.254." are left out. Empty when the interface list cannot be read.
  virtual std::vector<std::string> activeNonLoopbackIPv4Addresses() const = 0;
  // Ends watching; no call of the handler begins afterwards. Idempotent.
  virtual void stop() = 0;
};

// One IPv4 address of the interface list, as the system reports it.
struct InterfaceIPv4Address {
  std::string interfaceName;
  std::string address;  // dotted text
  bool interfaceIsUp = false;
  bool interfaceIsLoopback = false;
};

// The rule of `activeNonLoopbackIPv4Addresses` over a given list: "name=address" of the
// addresses of interfaces that are up and not a loopback, without names beginning "awdl" or
// "llw" and addresses beginning "127." or "169.254.", sorted as text.
std::vector<std::string> selectActiveIPv4Addresses(const std::vector<InterfaceIPv4Address>& list);

// The system's source: rtnetlink change reports and the interface list on Linux.
std::unique_ptr<NetworkPathSource> makeNetworkPathSource();

}  // namespace quillane
