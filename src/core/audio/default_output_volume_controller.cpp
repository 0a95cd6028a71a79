#include "core/audio/default_output_volume_controller.h"

#include <algorithm>
#include <utility>

namespace quillane {

DefaultOutputVolumeController::DefaultOutputVolumeController(
    std::shared_ptr<MacVolumeBackend> backend)
    : backend_(std::move(backend)) {}

std::optional<MacVolumeStatus> DefaultOutputVolumeController::readStatus() {
  return backend_->readStatus();
}

MacVolumeStatus DefaultOutputVolumeController::apply(const MacVolumeCommand& command) {
  std::lock_guard guard(applyLock_);
  const MacVolumeStatus status = backend_->readStatus().value_or(MacVolumeStatus{});
  switch (command.action) {
    case MacVolumeAction::get:
      return status;
    case MacVolumeAction::up: {
      if (!status.adjustable) return status;
      // An output already louder than normal is left where it is, never turned down to 100.
      const std::int64_t level = backend_->readExactLevel().value_or(status.level);
      if (level < 100) backend_->setLevel(std::min<std::int64_t>(level + kStepPercent, 100));
      if (status.muted) backend_->setMuted(false);
      break;
    }
    case MacVolumeAction::down: {
      if (!status.adjustable) return status;
      // One step down from where the output really stands, above 100 as well.
      const std::int64_t level = backend_->readExactLevel().value_or(status.level);
      backend_->setLevel(std::max<std::int64_t>(level - kStepPercent, 0));
      break;
    }
    case MacVolumeAction::toggleMute:
      backend_->setMuted(!status.muted);
      break;
    case MacVolumeAction::set:
      if (!status.adjustable || !command.level) return status;
      backend_->setLevel(std::clamp<std::int64_t>(*command.level, 0, 100));
      break;
  }
  return backend_->readStatus().value_or(MacVolumeStatus{});
}

}  // namespace quillane
