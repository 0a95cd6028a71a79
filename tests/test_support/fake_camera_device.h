#pragma once
// A camera the test drives: a start failure to report, pictures and self-stops pushed by the
// test, and what it was asked for.
#include <mutex>
#include <optional>
#include <vector>

#include "platform/camera_device.h"

namespace quillane {

class FakeCameraDevice : public CameraDevice {
 public:
  struct Shared {
    std::mutex lock;
    std::optional<Error> startFailure;
    int width = 0, height = 0, fps = 0;
    int stops = 0;
    FrameCallback onFrame;
    StopCallback onStopped;
  };

  explicit FakeCameraDevice(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  void start(int width, int height, int fps, FrameCallback onFrame,
             StopCallback onStopped) override {
    std::lock_guard guard(shared_->lock);
    if (shared_->startFailure) throw *shared_->startFailure;
    shared_->width = width;
    shared_->height = height;
    shared_->fps = fps;
    shared_->onFrame = std::move(onFrame);
    shared_->onStopped = std::move(onStopped);
  }
  void stop() override {
    std::lock_guard guard(shared_->lock);
    shared_->onFrame = nullptr;
    shared_->onStopped = nullptr;
    ++shared_->stops;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillane
