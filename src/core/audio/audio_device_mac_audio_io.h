#pragma once
// The computer's microphone and speaker for one audio stream, over the platform's AudioDevice.
// It keeps the playback queue (at most 0.5 s) on this side and hands the device what it asks
// to play; it rebuilds the device when the computer's sound devices change and gives up when
// they keep changing (a fourth change within 10 s).
//
// Locks: `lock_` guards the device and the running state, `queueLock_` the playback queue;
// `lock_` may be held while `queueLock_` is taken, never the reverse. Neither is held while the
// device is started or stopped or a callback of the stream is called. Restarts run on the
// executor given at construction.
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/mac_audio_io.h"
#include "core/time/time_source.h"
#include "platform/audio_device.h"
#include "shared/text/date.h"

namespace quillane {

class AudioDeviceMacAudioIO : public MacAudioIO,
                              public std::enable_shared_from_this<AudioDeviceMacAudioIO> {
 public:
  using DeviceFactory = std::function<std::unique_ptr<AudioDevice>()>;

  // Sound could not start; the text is the sentence for the owner.
  class AudioError : public std::runtime_error {
   public:
    static AudioError cannotStart(const std::string& reason) {
      return AudioError(std::string(kCannotStartPrefix) + reason);
    }

   private:
    explicit AudioError(const std::string& text) : std::runtime_error(text) {}
  };

  static constexpr std::string_view kCannotStartPrefix = "Sound could not start on the Mac: ";
  static constexpr std::string_view kNoUsableMicrophone = "no usable microphone";
  static constexpr std::string_view kNoUsableSpeaker = "no usable speaker";
  static constexpr std::string_view kReasonKeepChanging = "the Mac's audio devices keep changing";
  static constexpr std::string_view kReasonCouldNotRestart =
      "the Mac's audio devices changed and sound could not restart";
  // 0.5 s of 16 kHz samples.
  static constexpr std::size_t kMaxQueuedSamples = 8000;
  static constexpr double kRestartWindowSeconds = 10;
  static constexpr std::size_t kMaxRestartsInWindow = 3;

  AudioDeviceMacAudioIO(boost::asio::any_io_executor executor,
                        DeviceFactory deviceFactory = makeAudioDevice,
                        std::shared_ptr<TimeSource> time = TimeSource::system());
  ~AudioDeviceMacAudioIO() override;

  // Throws AudioError: "no usable microphone" when listening without a sound server or a
  // default input, "no usable speaker" when talking without a default output, else the
  // server's words.
  void start(bool listen, bool talk, CapturedCallback onCaptured,
             StoppedCallback onStopped) override;
  bool play(std::span<const std::int16_t> samples) override;
  double queuedSeconds() override;
  void stop() override;

 private:
  struct Running {
    bool listen = false;
    bool talk = false;
    CapturedCallback onCaptured;
    StoppedCallback onStopped;
  };
  // A started device and the switch that silences its callbacks once it is let go.
  struct ActiveDevice {
    std::shared_ptr<AudioDevice> device;
    std::shared_ptr<std::atomic<bool>> live;
  };

  ActiveDevice makeRunningDevice(const Running& running);
  // Silences and stops the device: at once, or on the executor when called from one of the
  // device's own callbacks.
  void dismantle(ActiveDevice active);
  void restartAfterConfigurationChange(const std::weak_ptr<AudioDevice>& announcing);
  // The device is in place: a change it announced while it was being made and started is dealt
  // with now, on the executor. `lock_` held.
  void installedLocked(const std::shared_ptr<AudioDevice>& device);
  // Moves up to `out.size()` queued samples into `out`; the count moved.
  std::size_t takeQueued(std::span<std::int16_t> out);
  void clearQueue();

  const boost::asio::any_io_executor executor_;
  const DeviceFactory deviceFactory_;
  const std::shared_ptr<TimeSource> time_;

  std::mutex lock_;
  std::optional<ActiveDevice> device_;
  std::optional<Running> running_;
  // When the device was rebuilt for a change, on the steady clock.
  std::vector<TimeSource::SteadyTime> restarts_;
  // The device being made and started to be put in place, and whether it announced a change
  // meanwhile (its announcements may run on another thread of the executor before it is).
  std::weak_ptr<AudioDevice> installing_;
  bool changedWhileInstalling_ = false;

  std::mutex queueLock_;
  std::deque<std::int16_t> queue_;
};

}  // namespace quillane
