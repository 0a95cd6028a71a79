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
  // The default output's level in percent as it really stands: above 100 when the system plays
  // it louder than normal, which `readStatus` shows as 100. Absent when it cannot be read.
  virtual std::optional<std::int64_t> readExactLevel() {
    const auto status = readStatus();
    return status ? std::optional<std::int64_t>(status->level) : std::nullopt;
  }
  // Sets the default output's level in percent (below 0 counts as 0; above 100 is louder than
  // normal where the system allows it). Failures are silent.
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
