#include "core/video/camera_video_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/camera_device.h"

namespace quillane {

CameraVideoSource::CameraError CameraVideoSource::CameraError::cannotUse(
    const std::string& reason) {
  return CameraError(Case::cannotUse, "The camera could not start: " + reason);
}

CameraVideoSource::CameraError CameraVideoSource::CameraError::notAllowed() {
  return CameraError(Case::notAllowed,
                     "The Mac has not allowed Camera for the companion. Allow it in System "
                     "Settings → Privacy & Security → Camera, then try again.");
}

CameraVideoSource::CameraError CameraVideoSource::CameraError::noCamera() {
  return CameraError(Case::noCamera,
                     "This Mac has no camera available (it may be closed, or in use by another "
                     "app that holds it exclusively).");
}

std::pair<int, int> CameraVideoSource::streamSize(int maxPixelWidth) {
  int width = std::clamp(maxPixelWidth, 480, 1280);
  width -= width % 2;
  int height = static_cast<int>(std::round(width * 9.0 / 16.0));
  height -= height % 2;
  return {width, height};
}

int CameraVideoSource::cameraFrameRate(int fps) { return std::clamp(fps, 1, 30); }

CameraVideoSource::CameraVideoSource(std::unique_ptr<CameraDevice> device)
    : device_(device ? std::move(device) : makeCameraDevice()) {}

CameraVideoSource::~CameraVideoSource() { stop(); }

DesktopVideoGeometry CameraVideoSource::start(std::optional<std::uint32_t>, int maxPixelWidth,
                                              int fps, FrameCallback onFrame,
                                              StopCallback onStopped) {
  const auto [width, height] = streamSize(maxPixelWidth);
  {
    std::lock_guard guard(lock_);
    onFrame_ = std::move(onFrame);
    onStopped_ = std::move(onStopped);
  }
  std::weak_ptr<CameraVideoSource> weak = weak_from_this();
  try {
    device_->start(
        width, height, cameraFrameRate(fps),
        [weak](const std::uint8_t* pixels, int w, int h, int stride, std::int64_t micros) {
          auto self = weak.lock();
          if (!self) return;
          FrameCallback callback;
          {
            std::lock_guard guard(self->lock_);
            callback = self->onFrame_;
          }
          if (!callback) return;
          auto picture = std::make_shared<VideoPixelBuffer>(
              VideoPixelBuffer::make(VideoPixelFormat::bgra, w, h));
          for (int row = 0; row < h; ++row) {
            std::memcpy(
                picture->planes[0].data() + static_cast<std::size_t>(row) * picture->strides[0],
                pixels + static_cast<std::size_t>(row) * stride, static_cast<std::size_t>(w) * 4);
          }
          callback(picture, MediaTime{micros, 1'000'000});
        },
        [weak](bool interrupted, const std::string& reason) {
          auto self = weak.lock();
          if (!self) return;
          StopCallback callback;
          {
            std::lock_guard guard(self->lock_);
            callback = self->onStopped_;
          }
          if (!callback) return;
          callback(interrupted      ? std::string(kInterruptedReason)
                   : reason.empty() ? std::string(kStoppedReason)
                                    : std::string(kStoppedReason) + ": " + reason);
        });
  } catch (const CameraDevice::Error& error) {
    stop();
    switch (error.failure()) {
      case CameraDevice::Failure::noCamera:
        throw CameraError::noCamera();
      case CameraDevice::Failure::notAllowed:
        throw CameraError::notAllowed();
      case CameraDevice::Failure::cannotUse:
        throw CameraError::cannotUse(error.what());
    }
  }
  return DesktopVideoGeometry{0, width, height, width, height};
}

void CameraVideoSource::stop() {
  {
    std::lock_guard guard(lock_);
    onFrame_ = nullptr;
    onStopped_ = nullptr;
  }
  device_->stop();
}

}  // namespace quillane
