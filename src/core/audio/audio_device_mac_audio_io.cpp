#include "core/audio/audio_device_mac_audio_io.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

namespace quillane {

namespace asio = boost::asio;

namespace {

// Set while this thread runs one of a device's callbacks: a device cannot be stopped from
// there, so letting it go is left to the executor.
thread_local int insideDeviceCallback = 0;

class DeviceCallbackScope {
 public:
  DeviceCallbackScope() { ++insideDeviceCallback; }
  ~DeviceCallbackScope() { --insideDeviceCallback; }
  DeviceCallbackScope(const DeviceCallbackScope&) = delete;
  DeviceCallbackScope& operator=(const DeviceCallbackScope&) = delete;
};

std::string startFailureReason(const AudioDeviceError& error, bool listen) {
  switch (error.cause()) {
    case AudioDeviceError::Cause::noInput:
      return std::string(AudioDeviceMacAudioIO::kNoUsableMicrophone);
    case AudioDeviceError::Cause::noOutput:
      return std::string(AudioDeviceMacAudioIO::kNoUsableSpeaker);
    case AudioDeviceError::Cause::noServer:
      if (listen) return std::string(AudioDeviceMacAudioIO::kNoUsableMicrophone);
      break;
    case AudioDeviceError::Cause::streamFailed:
      break;
  }
  return error.what();
}

}  // namespace

AudioDeviceMacAudioIO::AudioDeviceMacAudioIO(boost::asio::any_io_executor executor,
                                             DeviceFactory deviceFactory,
                                             std::shared_ptr<TimeSource> time)
    : executor_(std::move(executor)),
      deviceFactory_(std::move(deviceFactory)),
      time_(std::move(time)) {}

AudioDeviceMacAudioIO::~AudioDeviceMacAudioIO() {
  if (device_) dismantle(std::move(*device_));
}

void AudioDeviceMacAudioIO::start(bool listen, bool talk, CapturedCallback onCaptured,
                                  StoppedCallback onStopped) {
  Running running{.listen = listen,
                  .talk = talk,
                  .onCaptured = std::move(onCaptured),
                  .onStopped = std::move(onStopped)};
  ActiveDevice active = makeRunningDevice(running);
  std::optional<ActiveDevice> replaced;
  {
    std::lock_guard guard(lock_);
    installedLocked(active.device);
    replaced = std::exchange(device_, std::move(active));
    running_ = std::move(running);
    restarts_.clear();
  }
  clearQueue();
  if (replaced) dismantle(std::move(*replaced));
}

AudioDeviceMacAudioIO::ActiveDevice AudioDeviceMacAudioIO::makeRunningDevice(
    const Running& running) {
  ActiveDevice active{.device = std::shared_ptr<AudioDevice>(deviceFactory_()),
                      .live = std::make_shared<std::atomic<bool>>(true)};
  std::weak_ptr<AudioDeviceMacAudioIO> weakSelf = weak_from_this();
  std::weak_ptr<AudioDevice> weakDevice = active.device;
  {
    std::lock_guard guard(lock_);
    installing_ = active.device;
    changedWhileInstalling_ = false;
  }
  AudioDevice::Handlers handlers;
  if (running.listen) {
    handlers.captured = [onCaptured = running.onCaptured,
                         live = active.live](std::span<const std::int16_t> samples) {
      if (!*live || samples.empty() || !onCaptured) return;
      DeviceCallbackScope scope;
      onCaptured(samples);
    };
  }
  if (running.talk) {
    handlers.render = [weakSelf, live = active.live](std::span<std::int16_t> out) -> std::size_t {
      if (!*live) return 0;
      auto self = weakSelf.lock();
      return self ? self->takeQueued(out) : 0;
    };
  }
  handlers.configurationChanged = [weakSelf, weakDevice, live = active.live, executor = executor_] {
    if (!*live) return;
    asio::post(executor, [weakSelf, weakDevice] {
      if (auto self = weakSelf.lock()) self->restartAfterConfigurationChange(weakDevice);
    });
  };
  try {
    active.device->start(running.listen, running.talk, std::move(handlers));
  } catch (const AudioDeviceError& error) {
    *active.live = false;
    throw AudioError::cannotStart(startFailureReason(error, running.listen));
  }
  return active;
}

void AudioDeviceMacAudioIO::dismantle(ActiveDevice active) {
  *active.live = false;
  if (insideDeviceCallback > 0) {
    asio::post(executor_, [device = std::move(active.device)] { device->stop(); });
  } else {
    active.device->stop();
  }
}

bool AudioDeviceMacAudioIO::play(std::span<const std::int16_t> samples) {
  if (samples.empty() || samples.size() > kMaxQueuedSamples) return false;
  std::lock_guard guard(lock_);
  if (!device_ || !running_ || !running_->talk) return false;
  std::lock_guard queueGuard(queueLock_);
  if (queue_.size() + samples.size() > kMaxQueuedSamples) return false;
  queue_.insert(queue_.end(), samples.begin(), samples.end());
  return true;
}

double AudioDeviceMacAudioIO::queuedSeconds() {
  std::lock_guard guard(queueLock_);
  return static_cast<double>(queue_.size()) / AudioDevice::kSampleRate;
}

std::size_t AudioDeviceMacAudioIO::takeQueued(std::span<std::int16_t> out) {
  std::lock_guard guard(queueLock_);
  const std::size_t count = std::min(out.size(), queue_.size());
  std::copy_n(queue_.begin(), count, out.begin());
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
  return count;
}

void AudioDeviceMacAudioIO::clearQueue() {
  std::lock_guard guard(queueLock_);
  queue_.clear();
}

void AudioDeviceMacAudioIO::restartAfterConfigurationChange(
    const std::weak_ptr<AudioDevice>& announcing) {
  ActiveDevice old;
  Running running;
  bool keepsChanging;
  {
    std::lock_guard guard(lock_);
    const auto announcer = announcing.lock();
    if (announcer && announcer == installing_.lock()) {
      changedWhileInstalling_ = true;  // dealt with once it is in place
      return;
    }
    if (!device_ || !running_ || device_->device != announcer) return;
    const TimeSource::SteadyTime now = time_->steadyNow();
    std::erase_if(restarts_, [&](TimeSource::SteadyTime at) {
      return TimeSource::secondsBetween(at, now) >= kRestartWindowSeconds;
    });
    restarts_.push_back(now);
    keepsChanging = restarts_.size() > kMaxRestartsInWindow;
    old = std::move(*device_);
    device_.reset();
    running = *running_;
  }
  dismantle(std::move(old));
  // What was queued for the old device is gone with it.
  clearQueue();

  if (keepsChanging) {
    if (running.onStopped) running.onStopped(std::string(kReasonKeepChanging));
    return;
  }
  ActiveDevice fresh;
  try {
    fresh = makeRunningDevice(running);
  } catch (const AudioError&) {
    if (running.onStopped) running.onStopped(std::string(kReasonCouldNotRestart));
    return;
  }
  {
    std::lock_guard guard(lock_);
    if (running_) {
      installedLocked(fresh.device);
      device_ = std::move(fresh);
      return;
    }
    installing_.reset();
  }
  // Stopped meanwhile: nothing may keep running.
  dismantle(std::move(fresh));
}

void AudioDeviceMacAudioIO::installedLocked(const std::shared_ptr<AudioDevice>& device) {
  installing_.reset();
  if (!std::exchange(changedWhileInstalling_, false)) return;
  asio::post(executor_, [weakSelf = weak_from_this(), weakDevice = std::weak_ptr(device)] {
    if (auto self = weakSelf.lock()) self->restartAfterConfigurationChange(weakDevice);
  });
}

void AudioDeviceMacAudioIO::stop() {
  std::optional<ActiveDevice> active;
  {
    std::lock_guard guard(lock_);
    active = std::exchange(device_, std::nullopt);
    running_.reset();
  }
  clearQueue();
  if (active) dismantle(std::move(*active));
}

}  // namespace quillane
