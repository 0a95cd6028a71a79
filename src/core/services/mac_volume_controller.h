#pragma once
// The output volume of this computer.
#include <optional>

#include "shared/records/audio_records.h"

namespace quillane {

class MacVolumeController {
 public:
  virtual ~MacVolumeController() = default;

  // Performs get, up, down, toggle mute or set on the default output device, serialised by the
  // controller's own lock, and returns the resulting status. Does not throw.
  virtual MacVolumeStatus apply(const MacVolumeCommand& command) = 0;
  // The backend's current status, read outside the controller's lock; absent when the output
  // device cannot be read.
  virtual std::optional<MacVolumeStatus> readStatus() = 0;
};

}  // namespace quillane
