#include "core/services/companion_shutdown.h"

#include <csignal>

#include "core/coordinator/mac_companion_coordinator.h"
#include "core/services/live_audio_hub.h"
#include "core/services/live_desktop_hub.h"
#include "core/services/live_terminal_hub.h"

namespace quillane {

CompanionShutdown::CompanionShutdown(boost::asio::io_context& mainQueue,
                                     std::shared_ptr<MacCompanionCoordinator> coordinator,
                                     PrintLine printLine, FinalStep finalStep,
                                     std::chrono::milliseconds gracePeriod)
    : mainQueue_(mainQueue),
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
  const std::string reason(kRestartReason);
  if (auto hub = coordinator_->liveDesktopHub()) hub->closeAllLiveDesktopStreams(reason);
  if (auto hub = coordinator_->liveAudioHub()) hub->closeAllLiveAudioStreams(reason);
  if (auto hub = coordinator_->liveTerminalHub()) hub->closeAllLiveTerminalStreams(reason);
  auto& timer = graceTimers_.emplace_back(mainQueue_, gracePeriod_);
  timer.async_wait([this](const boost::system::error_code& error) {
    if (!error) finish();
  });
}

void CompanionShutdown::finish() {
  if (finished_) return;
  finished_ = true;
  signals_.cancel();
  finalStep_();
  mainQueue_.stop();
}

}  // namespace quillane
