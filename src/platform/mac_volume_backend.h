#pragma once

// The level and mute switch of the computer's default sound output.

#include <cstdint>
#include <memory>
#include <optional>

#include "shared/records/audio_records.h"

namespace quillane {

class MacVolumeBackend {
 public:
  virtual ~MacVolumeBackend() = default;

  // The default output's level in percent (0...100), mute state, whether the level can be set,
  // and its name; absent when there is no default output or it cannot be read. Asks the system
  // afresh on every call, so a change of the default output is followed.
  virtual std::optional<MacVolumeStatus> readStatus() = 0;
  // Sets the default output's level, clamped to 0...100 percent. Failures are silent.
  virtual void setLevel(std::int64_t percent) = 0;
  // Mutes or unmutes the default output. Failures are silent.
  virtual void setMuted(bool muted) = 0;
};

// A volume fraction (1 is the normal full volume) as a percent: clamped to 0...1, times 100,
// rounded half away from zero. Louder than normal reads as 100.
std::int64_t volumePercentFromFraction(double fraction);

// The system's backend: the default sink of the PulseAudio server.
std::unique_ptr<MacVolumeBackend> makeMacVolumeBackend();

}  // namespace quillane
