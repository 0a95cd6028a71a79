#pragma once
// The video source of live camera streams: the computer's camera at a fixed 16:9 size derived
// from the stream's widest picture, at most 30 pictures a second, handing every BGRA picture
// on. Start problems become one of three errors with the owner-facing texts; the camera going
// away or failing while it runs reaches the stream through the stop callback.
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/video/desktop_video_source.h"
#include "platform/camera_device.h"

namespace quillane {

class CameraVideoSource : public DesktopVideoSource,
                          public std::enable_shared_from_this<CameraVideoSource> {
 public:
  class CameraError : public std::runtime_error {
   public:
    enum class Case { cannotUse, notAllowed, noCamera };
    static CameraError cannotUse(const std::string& reason);
    static CameraError notAllowed();
    static CameraError noCamera();
    Case errorCase() const { return case_; }

   private:
    CameraError(Case value, const std::string& text) : std::runtime_error(text), case_(value) {}
    Case case_;
  };

  static constexpr std::string_view kInterruptedReason =
      "the camera was interrupted (another app took it, or the lid was closed)";
  static constexpr std::string_view kStoppedReason = "the camera stopped";

  // The picture size for a stream's widest picture: 480 to 1280 wide, even, and 9/16 of that
  // high (rounded, even).
  static std::pair<int, int> streamSize(int maxPixelWidth);
  // The frame rate asked of the camera: 1 to 30.
  static int cameraFrameRate(int fps);

  // Over the given camera device (the system's when none).
  explicit CameraVideoSource(std::unique_ptr<CameraDevice> device = nullptr);
  ~CameraVideoSource() override;

  DesktopVideoGeometry start(std::optional<std::uint32_t> displayID, int maxPixelWidth, int fps,
                             FrameCallback onFrame, StopCallback onStopped) override;
  void stop() override;

 private:
  std::unique_ptr<CameraDevice> device_;
  std::mutex lock_;
  FrameCallback onFrame_;
  StopCallback onStopped_;
};

}  // namespace quillane
