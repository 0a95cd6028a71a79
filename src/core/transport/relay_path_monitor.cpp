#include "core/transport/relay_path_monitor.h"

#include <exception>
#include <stdexcept>

namespace quillane {
namespace {

std::string statusText(NetworkPathStatus status) {
  switch (status) {
    case NetworkPathStatus::satisfied:
      return "satisfied";
    case NetworkPathStatus::unsatisfied:
      return "unsatisfied";
    case NetworkPathStatus::requiresConnection:
      return "requiresConnection";
    case NetworkPathStatus::unknown:
      break;
  }
  return "unknown";
}

std::string typeWord(NetworkInterfaceType type) {
  switch (type) {
    case NetworkInterfaceType::other:
      return "other";
    case NetworkInterfaceType::wifi:
      return "wifi";
    case NetworkInterfaceType::cellular:
      return "cellular";
    case NetworkInterfaceType::wiredEthernet:
      return "ethernet";
    case NetworkInterfaceType::loopback:
      return "loopback";
    case NetworkInterfaceType::unknown:
      break;
  }
  return "unknown";
}

}  // namespace

RelayPathMonitor::RelayPathMonitor(std::unique_ptr<NetworkPathSource> pathSource,
                                   std::unique_ptr<SleepWakeSource> sleepWakeSource)
    : pathSource_(std::move(pathSource)), sleepWakeSource_(std::move(sleepWakeSource)) {
  if (!pathSource_ || !sleepWakeSource_) {
    throw std::invalid_argument("the path monitor needs both sources");
  }
}

RelayPathMonitor::~RelayPathMonitor() { stop(); }

void RelayPathMonitor::start(Reactions reactions) {
  running_->store(true);
  // The handlers check the flag themselves: a report already under way when `stop` begins
  // must not reach the link afterwards.
  auto running = running_;
  NetworkPathSource* source = pathSource_.get();
  try {
    pathSource_->start(
        [running, source, onPath = reactions.networkPathEvaluated](const NetworkPath& path) {
          if (!running->load() || !onPath) return;
          onPath(snapshotOf(path, source->activeNonLoopbackIPv4Addresses()), kPathSource);
        });
  } catch (const std::exception& error) {
    std::lock_guard guard(mutex_);
    unavailableSources_.push_back(std::string("network path changes: ") + error.what());
  }
  bool listening = sleepWakeSource_->start({
      [running, onSleep = reactions.willSleep] {
        if (running->load() && onSleep) onSleep();
      },
      [running, onWake = reactions.didWake] {
        if (running->load() && onWake) onWake(kWakeSource);
      },
  });
  if (!listening) {
    std::lock_guard guard(mutex_);
    unavailableSources_.push_back("sleep and wake events: " +
                                  sleepWakeSource_->unavailableReason());
  }
}

void RelayPathMonitor::stop() {
  running_->store(false);
  pathSource_->stop();
  sleepWakeSource_->stop();
}

MacNetworkPathSnapshot RelayPathMonitor::currentSnapshot() const {
  return snapshotOf(pathSource_->currentPath(), pathSource_->activeNonLoopbackIPv4Addresses());
}

std::vector<std::string> RelayPathMonitor::unavailableSources() const {
  std::lock_guard guard(mutex_);
  return unavailableSources_;
}

MacNetworkPathSnapshot RelayPathMonitor::snapshotOf(const std::optional<NetworkPath>& path,
                                                    std::vector<std::string> ipv4Addresses) {
  if (!path) return MacNetworkPathSnapshot::withoutPath(std::move(ipv4Addresses));
  MacNetworkPathSnapshot snapshot;
  snapshot.status = statusText(path->status);
  for (const auto& interface : path->availableInterfaces) {
    snapshot.interfaces.push_back(interface.name + ":" + typeWord(interface.type));
  }
  snapshot.ipv4Addresses = std::move(ipv4Addresses);
  snapshot.isExpensive = path->isExpensive;
  snapshot.isConstrained = path->isConstrained;
  return snapshot;
}

}  // namespace quillane
