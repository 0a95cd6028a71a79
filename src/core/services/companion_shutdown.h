#pragma once
// The orderly stop of the relay daemon on SIGTERM or SIGINT. On the main queue it prints
// "Stopping (signal N)", tells every live screen, camera, audio and terminal stream that it
// ended because the companion is restarting, and only after a short grace period (so the
// transports can still carry those closing frames) runs the final step and stops the main
// queue; the daemon then joins its threads and exits with status 0.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>

namespace quillane {

class MacCompanionCoordinator;

class CompanionShutdown {
 public:
  static constexpr std::string_view kRestartReason = "the Mac companion is restarting";
  static constexpr std::chrono::milliseconds kDefaultGracePeriod{400};

  using PrintLine = std::function<void(const std::string&)>;
  using FinalStep = std::function<void()>;

  // `finalStep` stops the connectors and flushes the console; it runs once, on the main queue.
  CompanionShutdown(boost::asio::io_context& mainQueue,
                    std::shared_ptr<MacCompanionCoordinator> coordinator, PrintLine printLine,
                    FinalStep finalStep,
                    std::chrono::milliseconds gracePeriod = kDefaultGracePeriod);
  CompanionShutdown(const CompanionShutdown&) = delete;
  CompanionShutdown& operator=(const CompanionShutdown&) = delete;

  // From now on SIGTERM and SIGINT no longer end the process; each delivery is handled on the
  // main queue.
  void watchSignals();

  // One delivery of a stop signal: the line, the stream closes in the order screen and camera,
  // audio, terminals, and the final step after the grace period. A second delivery before
  // then prints and closes again (finding nothing left open); the final step still runs once.
  void handleSignal(int signalNumber);

 private:
  void awaitNextSignal();
  void finish();

  boost::asio::io_context& mainQueue_;
  const std::shared_ptr<MacCompanionCoordinator> coordinator_;
  const PrintLine printLine_;
  const FinalStep finalStep_;
  const std::chrono::milliseconds gracePeriod_;
  boost::asio::signal_set signals_;
  std::list<boost::asio::steady_timer> graceTimers_;
  bool finished_ = false;
};

}  // namespace quillane
