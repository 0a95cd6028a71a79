#include "core/transport/relay_recovery.h"

#include <cstdint>
#include <utility>

namespace quillane {

namespace {

std::string wholeSeconds(double seconds) {
  return std::to_string(static_cast<std::int64_t>(seconds));
}

}  // namespace

RelayRecovery::Verdict RelayRecovery::judge(const MacNetworkPathSnapshot& previous,
                                            const MacNetworkPathSnapshot& next, LinkState link) {
  if (next.status == "unsatisfied" && next.ipv4Addresses.empty()) {
    // An attempt under way is left to its own time-out.
    return link.connected ? Verdict::tearDown : Verdict::nothing;
  }
  bool interfacesChanged = false;
  if (!previous.interfaces.empty()) {
    interfacesChanged = !next.interfaces.empty() && next.interfaces != previous.interfaces;
  } else if (!next.interfaces.empty() && (link.connected || link.connecting)) {
    return Verdict::nothing;  // the first picture after a start, or after the link came up
  }
  const bool addressesChanged = !previous.ipv4Addresses.empty() && !next.ipv4Addresses.empty() &&
                                previous.ipv4Addresses != next.ipv4Addresses;
  if (interfacesChanged || addressesChanged) return Verdict::reconnect;
  // The network came back while the link sits waiting.
  if (previous.status != "satisfied" && next.status == "satisfied" && !link.connected &&
      !link.connecting) {
    return Verdict::reconnect;
  }
  return Verdict::nothing;
}

RelayRecovery::RelayRecovery(std::shared_ptr<TimeSource> time,
                             boost::asio::any_io_executor executor, Snapshot currentSnapshot)
    : time_(std::move(time)),
      executor_(std::move(executor)),
      currentSnapshot_(std::move(currentSnapshot)),
      lastWallClockTick_(time_->now()),
      latestSnapshot_(currentSnapshot_()) {}

void RelayRecovery::start(Hooks hooks, bool poll) {
  auto snapshot = currentSnapshot_();
  std::lock_guard guard(lock_);
  if (started_) return;
  hooks_ = std::move(hooks);
  started_ = running_ = true;
  lastWallClockTick_ = time_->now();
  latestSnapshot_ = std::move(snapshot);
  if (poll) schedulePollLocked();
}

void RelayRecovery::stop() {
  std::lock_guard guard(lock_);
  running_ = false;
  if (pollTimer_) pollTimer_->cancel();
  pollTimer_.reset();
}

void RelayRecovery::schedulePollLocked() {
  pollTimer_ = time_->startTimer(executor_, kPollIntervalSeconds, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard guard(self->lock_);
      if (!self->running_) return;
      self->schedulePollLocked();
    }
    self->poll();
  });
}

void RelayRecovery::poll() {
  const Date tick = time_->now();
  double gap = 0;
  {
    std::lock_guard guard(lock_);
    if (!running_) return;
    gap = tick - lastWallClockTick_;
    lastWallClockTick_ = tick;
  }
  if (gap > kClockJumpSeconds) {
    didWake("clock_jump_" + wholeSeconds(gap) + "s");
  } else {
    pathEvaluated(currentSnapshot_(), "ip_poll");
  }
}

void RelayRecovery::pathEvaluated(const MacNetworkPathSnapshot& snapshot, std::string_view source) {
  MacNetworkPathSnapshot previous;
  {
    std::lock_guard guard(lock_);
    if (!running_) return;
    previous = std::exchange(latestSnapshot_, snapshot);
  }
  const LinkState link = hooks_.linkState();
  switch (judge(previous, snapshot, link)) {
    case Verdict::nothing:
      return;
    case Verdict::tearDown:
      hooks_.networkLost("NWPathMonitor reported network unsatisfied (" + snapshot.humanSummary() +
                         ")");
      return;
    case Verdict::reconnect:
      hooks_.reconnectNow("path_change(" + std::string(source) + "): " + previous.humanSummary() +
                          " -> " + snapshot.humanSummary());
      return;
  }
}

void RelayRecovery::didWake(std::string_view source) {
  auto snapshot = currentSnapshot_();
  {
    std::lock_guard guard(lock_);
    if (!running_) return;
    lastWallClockTick_ = time_->now();
    latestSnapshot_ = std::move(snapshot);
  }
  hooks_.reconnectNow("mac_wake:" + std::string(source));
}

MacNetworkPathSnapshot RelayRecovery::latestSnapshot() const {
  std::lock_guard guard(lock_);
  return latestSnapshot_;
}

}  // namespace quillane
