#pragma once
// The orderly stop of the relay daemon on SIGTERM or SIGINT. On the main queue it prints
// "Stopping (signal N)", has the coordinator tell every live screen, camera, audio and terminal
// stream that it ended because the companion is restarting, and only after a short grace period
// (so the transports can still carry those closing frames) runs the final step and stops the
// main queue; the daemon then joins its threads and exits with status 0.
//
//   CompanionShutdown shutdown(mainQueue, time, coordinator, printLine,
//                              [&] { lan->stop(); relay->stop(); console.flush(); });
//   shutdown.watchSignals();
//   mainQueue.run();  // returns once a stop signal has been handled
//
// Lifetime: it lives on the stack of the serving word, beside the main queue, which outlives
// it. The grace period waits on the time source given; dropping the shutdown cancels a wait
// still pending.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/time_source.h"

namespace quillane {

class MacCompanionCoordinator;

class CompanionShutdown {
 public:
  static constexpr std::string_view kRestartReason = "the Mac companion is restarting";
  static constexpr std::chrono::milliseconds kDefaultGracePeriod{400};

  using PrintLine = std::function<void(const std::string&)>;
  using FinalStep = std::function<void()>;

  // `finalStep` stops the connectors and flushes the console; it runs once, on the main queue.
  CompanionShutdown(boost::asio::io_context& mainQueue, std::shared_ptr<TimeSource> time,
                    std::shared_ptr<MacCompanionCoordinator> coordinator, PrintLine printLine,
                    FinalStep finalStep,
                    std::chrono::milliseconds gracePeriod = kDefaultGracePeriod);
  CompanionShutdown(const CompanionShutdown&) = delete;
  CompanionShutdown& operator=(const CompanionShutdown&) = delete;

  // From now on SIGTERM and SIGINT no longer end the process; each delivery is handled on the
  // main queue.
  void watchSignals();

  // One delivery of a stop signal, on the main queue: the line, the coordinator's close of
  // every live stream, and the final step after the grace period. A second delivery before
  // then prints and closes again (finding nothing left open); the final step still runs once.
  void handleSignal(int signalNumber);

 private:
  void awaitNextSignal();
  void finish();

  boost::asio::io_context& mainQueue_;
  const std::shared_ptr<TimeSource> time_;
  const std::shared_ptr<MacCompanionCoordinator> coordinator_;
  const PrintLine printLine_;
  const FinalStep finalStep_;
  const std::chrono::milliseconds gracePeriod_;
  boost::asio::signal_set signals_;
  std::vector<TimeSource::TimerHandle> graceTimers_;
  bool finished_ = false;
};

}  // namespace quillane
