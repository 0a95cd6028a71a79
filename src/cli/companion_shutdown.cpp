#include "cli/companion_shutdown.h"

#include <csignal>

#include "core/coordinator/mac_companion_coordinator.h"

namespace quillane {

CompanionShutdown::CompanionShutdown(boost::asio::io_context& mainQueue,
                                     std::shared_ptr<TimeSource> time,
                                     std::shared_ptr<MacCompanionCoordinator> coordinator,
                                     PrintLine printLine, FinalStep finalStep,
                                     std::chrono::milliseconds gracePeriod)
    : mainQueue_(mainQueue),
      time_(std::move(time)),
      coordinator_(std::move(coordinator)),
      printLine_(std::move(printLine)),
      finalStep_(std::move(finalStep)),
      gracePeriod_(gracePeriod),
      signals_(mainQueue) {}

void CompanionShutdown::watchSignals() {
  signals_.add(SIGTERM);
  signals_.add(SIGINT);
  awaitNextSignal();
}

void CompanionShutdown::awaitNextSignal() {
  signals_.async_wait([this](const boost::system::error_code& error, int signalNumber) {
    if (error) return;
    handleSignal(signalNumber);
    awaitNextSignal();
  });
}

void CompanionShutdown::handleSignal(int signalNumber) {
  printLine_("Stopping (signal " + std::to_string(signalNumber) + ")");
  coordinator_->closeAllLiveStreams(kRestartReason);
  graceTimers_.push_back(time_->startTimer(mainQueue_.get_executor(),
                                           std::chrono::duration<double>(gracePeriod_).count(),
                                           [this] { finish(); }));
}

void CompanionShutdown::finish() {
  if (finished_) return;
  finished_ = true;
  signals_.cancel();
  finalStep_();
  mainQueue_.stop();
}

}  // namespace quillane
