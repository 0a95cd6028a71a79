#pragma once
// The computer's microphone and speaker for one two-way audio stream, at 16 kHz mono 16-bit
// samples.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace quillane {

class MacAudioIO {
 public:
  using CapturedCallback = std::function<void(std::span<const std::int16_t>)>;
  using StoppedCallback = std::function<void(const std::string& reason)>;

  virtual ~MacAudioIO() = default;

  // With `listen` captures the microphone and hands `onCaptured` blocks of samples (any length,
  // never empty); with `talk` prepares playback. `onStopped` is told, with a lower-case reason,
  // when the device gives up on its own after a successful start. Blocks until sound runs;
  // throws an error whose text is a complete sentence for the owner.
  virtual void start(bool listen, bool talk, CapturedCallback onCaptured,
                     StoppedCallback onStopped) = 0;
  // Queues samples for playback; false when they were not accepted (not running, nothing to
  // play, or the playback queue is full).
  virtual bool play(std::span<const std::int16_t> samples) = 0;
  // Seconds of accepted audio not yet played.
  virtual double queuedSeconds() { return 0; }
  // Stops capture and playback; safe to call more than once, after a failed start and from
  // `onCaptured`.
  virtual void stop() = 0;
};

}  // namespace quillane
