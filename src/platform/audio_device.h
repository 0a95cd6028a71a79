#pragma once

// The computer's default microphone and speaker, opened as 16 kHz mono signed 16-bit streams;
// the sound server converts from and to what the devices really run at.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace quillane {

// Why a device could not start: the cause, and the sound server's own words when it gave any.
class AudioDeviceError : public std::runtime_error {
 public:
  enum class Cause {
    noServer,      // no sound server answered
    noInput,       // the server has no default input
    noOutput,      // the server has no default output
    streamFailed,  // the server refused a stream
  };
  AudioDeviceError(Cause cause, const std::string& detail)
      : std::runtime_error(detail), cause_(cause) {}
  Cause cause() const { return cause_; }

 private:
  Cause cause_;
};

class AudioDevice {
 public:
  static constexpr int kSampleRate = 16000;

  struct Handlers {
    // A block of microphone samples, never empty, of any length.
    std::function<void(std::span<const std::int16_t>)> captured;
    // Fills the front of `out` with samples to play and returns how many it wrote; the rest of
    // `out` is played as silence.
    std::function<std::size_t(std::span<std::int16_t>)> render;
    // The default input or output is no longer the one the streams were opened on, or the
    // server went away. Told at most once per device; the device keeps what it has open until
    // it is stopped.
    std::function<void()> configurationChanged;
  };

  virtual ~AudioDevice() = default;

  // Opens a record stream on the default input (`capture`) and/or a playback stream on the
  // default output (`playback`) and returns once they run. Throws AudioDeviceError. Handlers
  // run on the device's own thread, one at a time. Called at most once.
  virtual void start(bool capture, bool playback, Handlers handlers) = 0;
  // Closes the streams and the connection; no handler call begins afterwards. Idempotent. Not
  // to be called from a handler.
  virtual void stop() = 0;
};

// The system's device: a PulseAudio client on a threaded main loop of its own.
std::unique_ptr<AudioDevice> makeAudioDevice();

}  // namespace quillane
