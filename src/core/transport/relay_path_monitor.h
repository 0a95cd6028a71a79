#pragma once

// Feeds the relay link the system's network-path changes and its sleep and wake
// announcements, so that the link can reconnect at once after a move to another network or a
// wake, and close its socket before the computer sleeps. The decisions (whether a path change
// calls for a new connection, the clock-jump poll) are the link's; this only translates the
// platform's reports into its reactions.
//
// The relay connector owns one (its options' `pathMonitor`), starts it with its reactions and
// stops it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/transport/mac_network_path_snapshot.h"
#include "platform/network_path_source.h"
#include "platform/sleep_wake_source.h"

namespace quillane {

class RelayPathMonitor {
 public:
  // The source texts the link puts into its reconnect reasons.
  static constexpr std::string_view kPathSource = "NWPathMonitor";
  static constexpr std::string_view kWakeSource = "NSWorkspace.didWakeNotification";

  struct Reactions {
    std::function<void(const MacNetworkPathSnapshot&, std::string_view source)>
        networkPathEvaluated;
    std::function<void()> willSleep;
    std::function<void(std::string_view source)> didWake;
  };

  // The reactions of a relay connector with `handleNetworkPathEvaluated`,
  // `handleSystemWillSleep` and `handleSystemDidWake`, held weakly: once the connector is
  // gone they do nothing.
  template <class Connector>
  static Reactions reactionsFor(std::weak_ptr<Connector> connector) {
    return {
        [connector](const MacNetworkPathSnapshot& snapshot, std::string_view source) {
          if (auto strong = connector.lock()) strong->handleNetworkPathEvaluated(snapshot, source);
        },
        [connector] {
          if (auto strong = connector.lock()) strong->handleSystemWillSleep();
        },
        [connector](std::string_view source) {
          if (auto strong = connector.lock()) strong->handleSystemDidWake(source);
        },
    };
  }

  // Both sources are required (std::invalid_argument otherwise).
  RelayPathMonitor(std::unique_ptr<NetworkPathSource> pathSource,
                   std::unique_ptr<SleepWakeSource> sleepWakeSource);
  // Stops both sources.
  ~RelayPathMonitor();
  RelayPathMonitor(const RelayPathMonitor&) = delete;
  RelayPathMonitor& operator=(const RelayPathMonitor&) = delete;

  // Starts both sources; a source that cannot start is noted (`unavailableSources`) and the
  // other goes on alone. Called at most once.
  void start(Reactions reactions);
  // Stops both sources; no reaction begins afterwards.
  void stop();

  // The network picture now: the path source's last path with a fresh address list.
  MacNetworkPathSnapshot currentSnapshot() const;
  // One line per source that could not start, with the reason ("sleep and wake events: no
  // system bus (...)"); empty when both run.
  std::vector<std::string> unavailableSources() const;

  // The picture of `path` (or, without one, "satisfied" when there is an address and
  // "unknown" otherwise, with no interfaces) and the given addresses.
  static MacNetworkPathSnapshot snapshotOf(const std::optional<NetworkPath>& path,
                                           std::vector<std::string> ipv4Addresses);

 private:
  std::unique_ptr<NetworkPathSource> pathSource_;
  std::unique_ptr<SleepWakeSource> sleepWakeSource_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex mutex_;
  std::vector<std::string> unavailableSources_;
};

}  // namespace quillane
