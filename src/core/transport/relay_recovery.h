#pragma once
// When the relay link is made again at once, without waiting for its heartbeat or its backoff:
// a network path report that calls for it, a wake, or a wall-clock jump of more than 8.5 s
// seen by the 3-second poll (the poll otherwise evaluates the current path, which catches
// address changes that the path monitor does not report). A lost network (unsatisfied and
// without an address) while the link is open tears it down instead, to come back after the
// backoff. The recovery keeps the last network picture and the wall clock of the last poll;
// the link, its reconnects and its tear-downs are the connector's.
//
//   auto recovery = std::make_shared<RelayRecovery>(time, io.get_executor(),
//       [monitor] { return monitor->currentSnapshot(); });
//   recovery->start({.linkState = [] { return RelayRecovery::LinkState{.connected = true}; },
//                    .reconnectNow = [](const std::string& reason) { ... },
//                    .networkLost = [](const std::string& summary) { ... }},
//                   true);                          // and the poll, every 3 s on the executor
//   recovery->pathEvaluated(snapshot, "NWPathMonitor");
//   recovery->didWake("NSWorkspace.didWakeNotification");
//   recovery->stop();                               // nothing is reported afterwards
//
// Any thread may call it; its lock is never held while calling a hook, and nothing in it
// waits. The poll holds it weakly.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/time/time_source.h"
#include "core/transport/mac_network_path_snapshot.h"
#include "shared/text/date.h"

namespace quillane {

class RelayRecovery : public std::enable_shared_from_this<RelayRecovery> {
 public:
  static constexpr double kPollIntervalSeconds = 3;
  // A gap between polls over this counts as a wake.
  static constexpr double kClockJumpSeconds = 8.5;

  struct LinkState {
    bool connected = false;
    bool connecting = false;
  };
  // The network picture now.
  using Snapshot = std::function<MacNetworkPathSnapshot()>;
  struct Hooks {
    std::function<LinkState()> linkState;
    // Replace the link at once; the reason names what called for it.
    std::function<void(const std::string& reason)> reconnectNow;
    // The network is gone while the link is open: tear it down with this summary.
    std::function<void(const std::string& summary)> networkLost;
  };

  // What a new path picture calls for, after `previous`, with the link as it is.
  enum class Verdict { nothing, tearDown, reconnect };
  static Verdict judge(const MacNetworkPathSnapshot& previous, const MacNetworkPathSnapshot& next,
                       LinkState link);

  // Takes the picture and the wall clock of now; judges nothing until `start`.
  RelayRecovery(std::shared_ptr<TimeSource> time, boost::asio::any_io_executor executor,
                Snapshot currentSnapshot);
  RelayRecovery(const RelayRecovery&) = delete;
  RelayRecovery& operator=(const RelayRecovery&) = delete;

  // Takes the picture and the wall clock afresh and, with `poll`, polls every 3 s; reports to
  // `hooks` from now on. Once.
  void start(Hooks hooks, bool poll);
  // Nothing is judged or reported after this; the poll ends. Idempotent.
  void stop();

  // A new picture from `source`; stored, then judged against the one before.
  void pathEvaluated(const MacNetworkPathSnapshot& snapshot, std::string_view source);
  // The poll (which `start` runs every 3 s): a wall-clock gap over 8.5 s since the last one is
  // a wake ("clock_jump_<whole seconds>s"), anything else a path check ("ip_poll").
  void poll();
  // A wake: the picture and the wall clock are taken afresh (so the next poll sees no jump),
  // then the link is replaced.
  void didWake(std::string_view source);

  MacNetworkPathSnapshot latestSnapshot() const;

 private:
  void schedulePollLocked();

  const std::shared_ptr<TimeSource> time_;
  const boost::asio::any_io_executor executor_;
  const Snapshot currentSnapshot_;
  // Set once by `start`, before anything reads them.
  Hooks hooks_;

  mutable std::mutex lock_;
  bool started_ = false;
  bool running_ = false;
  Date lastWallClockTick_;
  MacNetworkPathSnapshot latestSnapshot_;
  TimeSource::TimerHandle pollTimer_;
};

}  // namespace quillane
