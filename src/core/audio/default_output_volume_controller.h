#pragma once
// The volume controller over the default output device: one command at a time under its own
// lock, in steps of 6 %, every status read back from the device, never computed.
#include <memory>
#include <mutex>
#include <optional>

#include "core/services/mac_volume_controller.h"
#include "platform/mac_volume_backend.h"

namespace quillane {

class DefaultOutputVolumeController : public MacVolumeController {
 public:
  static constexpr std::int64_t kStepPercent = 6;

  // Touches no device here.
  explicit DefaultOutputVolumeController(std::shared_ptr<MacVolumeBackend> backend);

  // "UP", "DOWN" and "SET" act only on an adjustable output ("UP" also unmutes); "TOGGLE_MUTE"
  // always acts; "GET" never writes. The steps start from the level as it really stands: "UP"
  // never lowers an output louder than normal, "DOWN" steps down from above 100 too. The empty
  // status stands for a missing output.
  MacVolumeStatus apply(const MacVolumeCommand& command) override;
  std::optional<MacVolumeStatus> readStatus() override;

 private:
  const std::shared_ptr<MacVolumeBackend> backend_;
  std::mutex applyLock_;
};

}  // namespace quillane
