#pragma once
// A video source the test drives: a given geometry (or error) from `start`, which may be held
// until the test releases it; pictures and self-stops pushed by the test, and a geometry changed
// by the test (`current`, read on the delivering thread).
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/video/desktop_video_source.h"

namespace quillane {

class FakeDesktopVideoSource : public DesktopVideoSource {
 public:
  explicit FakeDesktopVideoSource(DesktopVideoGeometry geometry = {1, 1280, 720, 1280, 720})
      : geometry_(geometry) {}

  DesktopVideoGeometry start(std::optional<std::uint32_t> displayID, int maxPixelWidth, int fps,
                             FrameCallback onFrame, StopCallback onStopped) override {
    std::unique_lock guard(lock_);
    startedWith = Request{displayID, maxPixelWidth, fps};
    onFrame_ = std::move(onFrame);
    onStopped_ = std::move(onStopped);
    ++starts_;
    changed_.notify_all();
    changed_.wait(guard, [this] { return !holdStart_; });
    if (startError) throw std::runtime_error(*startError);
    return geometry_;
  }
  void stop() override {
    std::lock_guard guard(lock_);
    onFrame_ = nullptr;
    onStopped_ = nullptr;
    ++stops_;
  }
  bool captureAllowed() override { return allowed; }
  std::optional<std::string> ownerRefusal() override { return refusal; }
  std::optional<DesktopVideoGeometry> currentGeometry() override { return current; }
  void refresh() override {
    std::lock_guard guard(lock_);
    ++refreshes_;
  }
  // How often a picture was asked for regardless of change.
  int refreshes() const {
    std::lock_guard guard(lock_);
    return refreshes_;
  }

  // Makes `start` wait until `releaseStart`.
  void holdStart() {
    std::lock_guard guard(lock_);
    holdStart_ = true;
  }
  void releaseStart() {
    std::lock_guard guard(lock_);
    holdStart_ = false;
    changed_.notify_all();
  }
  bool waitUntilStarting() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(5), [this] { return starts_ > 0; });
  }

  // Delivers one picture (a small blank one when none is given); false after `stop`.
  bool deliver(MediaTime time, VideoPixelBufferRef picture = nullptr) {
    FrameCallback callback;
    {
      std::lock_guard guard(lock_);
      callback = onFrame_;
    }
    if (!callback) return false;
    if (!picture) {
      const DesktopVideoGeometry& size = current.value_or(geometry_);
      picture = std::make_shared<VideoPixelBuffer>(
          VideoPixelBuffer::make(VideoPixelFormat::nv12, size.pixelWidth, size.pixelHeight));
    }
    callback(picture, time);
    return true;
  }
  void stopBySelf(const std::string& reason) {
    StopCallback callback;
    {
      std::lock_guard guard(lock_);
      callback = onStopped_;
    }
    if (callback) callback(reason);
  }

  int starts() const {
    std::lock_guard guard(lock_);
    return starts_;
  }
  int stops() const {
    std::lock_guard guard(lock_);
    return stops_;
  }

  struct Request {
    std::optional<std::uint32_t> displayID;
    int maxPixelWidth = 0;
    int fps = 0;
  };
  std::optional<Request> startedWith;
  std::optional<std::string> startError;
  bool allowed = true;
  std::optional<std::string> refusal;
  // What the source delivers now, once the test changed it; pictures come at its size.
  std::optional<DesktopVideoGeometry> current;

 private:
  const DesktopVideoGeometry geometry_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool holdStart_ = false;
  FrameCallback onFrame_;
  StopCallback onStopped_;
  int starts_ = 0;
  int stops_ = 0;
  int refreshes_ = 0;
};

}  // namespace quillane
