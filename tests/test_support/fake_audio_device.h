#pragma once
// Sound devices for engine tests, made by a factory that keeps every device it made: the test
// makes them capture, asks them to render, announces configuration changes, and makes a start
// fail or wait. Header-only.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio_device.h"

namespace quillane {

class FakeAudioDevice : public AudioDevice {
 public:
  void start(bool capture, bool playback, Handlers handlers) override {
    {
      std::unique_lock guard(lock_);
      capture_ = capture;
      playback_ = playback;
      handlers_ = std::move(handlers);
      started_ = true;
      startedChanged_.notify_all();
      startedChanged_.wait(guard, [this] { return !holdStart_; });
    }
    if (startError) throw *startError;
  }
  void stop() override {
    std::lock_guard guard(lock_);
    ++stops_;
  }

  // Test side.
  void capture(const std::vector<std::int16_t>& samples) {
    auto handler = handlers().captured;
    if (handler) handler(samples);
  }
  // What the device would play next, `count` samples long (silence where nothing was given).
  std::vector<std::int16_t> render(std::size_t count) {
    std::vector<std::int16_t> out(count, 0);
    auto handler = handlers().render;
    if (handler) handler(out);
    return out;
  }
  void changeConfiguration() {
    auto handler = handlers().configurationChanged;
    if (handler) handler();
  }
  bool hasCaptureHandler() { return static_cast<bool>(handlers().captured); }
  bool hasRenderHandler() { return static_cast<bool>(handlers().render); }
  int stops() {
    std::lock_guard guard(lock_);
    return stops_;
  }
  bool running() {
    std::lock_guard guard(lock_);
    return started_ && stops_ == 0 && !startError;
  }
  // Makes the next start wait until `releaseStart`; `waitUntilStarting` waits for it to begin.
  void holdStart() {
    std::lock_guard guard(lock_);
    holdStart_ = true;
  }
  void waitUntilStarting() {
    std::unique_lock guard(lock_);
    startedChanged_.wait(guard, [this] { return started_; });
  }
  void releaseStart() {
    std::lock_guard guard(lock_);
    holdStart_ = false;
    startedChanged_.notify_all();
  }

  std::optional<AudioDeviceError> startError;

 private:
  Handlers handlers() {
    std::lock_guard guard(lock_);
    return handlers_;
  }

  std::mutex lock_;
  std::condition_variable startedChanged_;
  bool capture_ = false;
  bool playback_ = false;
  bool started_ = false;
  bool holdStart_ = false;
  int stops_ = 0;
  Handlers handlers_;
};

// Makes FakeAudioDevices and keeps them, so a test can look at a device its engine has let go;
// `prepare` may set each one up before it is handed out.
class FakeAudioDeviceFactory {
 public:
  std::function<std::unique_ptr<AudioDevice>()> maker() {
    return [this]() -> std::unique_ptr<AudioDevice> {
      auto device = std::make_shared<FakeAudioDevice>();
      std::function<void(FakeAudioDevice&, std::size_t)> setUp;
      std::size_t index;
      {
        std::lock_guard guard(lock_);
        index = devices_.size();
        devices_.push_back(device);
        setUp = prepare;
      }
      if (setUp) setUp(*device, index);
      return std::make_unique<Handle>(device);
    };
  }
  std::size_t made() {
    std::lock_guard guard(lock_);
    return devices_.size();
  }
  // The device made `index`th (from 0).
  FakeAudioDevice& device(std::size_t index) {
    std::lock_guard guard(lock_);
    return *devices_.at(index);
  }

  std::function<void(FakeAudioDevice&, std::size_t)> prepare;

 private:
  // What the engine owns: a handle on a device the factory keeps too.
  class Handle : public AudioDevice {
   public:
    explicit Handle(std::shared_ptr<FakeAudioDevice> device) : device_(std::move(device)) {}
    void start(bool capture, bool playback, Handlers handlers) override {
      device_->start(capture, playback, std::move(handlers));
    }
    void stop() override { device_->stop(); }

   private:
    std::shared_ptr<FakeAudioDevice> device_;
  };

  std::mutex lock_;
  std::vector<std::shared_ptr<FakeAudioDevice>> devices_;
};

}  // namespace quillane
