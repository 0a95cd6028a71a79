#pragma once
// Still JPEG snapshots of a display, the display list and the visible applications, over the
// platform's screen capturer and window list.
//
// Snapshots are served from a capture feed that runs on the last display asked for at the
// preset's snapshot frame rate, whenever its newest frame is younger than 0.12 s and newer than
// the last cache invalidation; otherwise the display is grabbed at once. The feed ends after
// 30 s without a snapshot request and lets its capturer and its last picture go.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/desktop/snapshot_jpeg_encoder.h"
#include "core/services/mac_screen_capture_service.h"
#include "core/time/time_source.h"
#include "platform/desktop_session_probe.h"
#include "platform/screen_capturer.h"
#include "platform/window_lister.h"
#include "shared/text/date.h"

namespace quillane {

class ScreenFrameFeed;

class ScreenSnapshotService final : public MacScreenCaptureService {
 public:
  using CapturerFactory = std::function<std::unique_ptr<ScreenCapturer>()>;

  // A cached frame older than this is not served.
  static constexpr std::chrono::milliseconds kFreshFrameAge{120};
  // The capture feed ends after this long without a snapshot request.
  static constexpr std::chrono::seconds kFeedIdleLimit{30};
  // The permission the phone is told is missing when the display cannot be captured.
  static constexpr std::string_view kScreenRecordingPermission =
      "Screen Recording (ScreenCaptureKit)";
  static constexpr std::string_view kSnapshotCodec = "jpeg-sck";
  // The most application names listed.
  static constexpr std::size_t kMaxVisibleApplications = 12;

  // The scale, JPEG quality and feed frame rate of one request.
  struct SnapshotSettings {
    double scale = 1;
    double jpegQuality = 1;
    std::int64_t framesPerSecond = 1;
  };

  // `capturer` serves the display list, the permission check and immediate grabs;
  // `feedCapturers` makes the capturer of each new capture feed. `time` dates the packets and
  // times the cache and the feed's idle end. `session` tells a desktop no backend serves (none:
  // one that is served), which is never captured.
  ScreenSnapshotService(std::shared_ptr<ScreenCapturer> capturer,
                        std::shared_ptr<WindowLister> windowLister, CapturerFactory feedCapturers,
                        std::shared_ptr<TimeSource> time = TimeSource::system(),
                        std::shared_ptr<DesktopSessionProbe> session = nullptr);
  ~ScreenSnapshotService() override;

  // Throws WaylandSessionError on a Wayland desktop no backend serves,
  // DesktopPermissionRefusedError while the owner's last answer to the desktop's own
  // permission dialog is no (or becomes it as the display is first asked for),
  // SecurityPolicyError::macTCCPermissionMissing when the display cannot be reached,
  // ScreenCaptureError::captureTimedOut when the grab fails, and the encoder's errors.
  DesktopFramePacket captureDesktopFrame(const DesktopFrameRequestCommand& request) override;
  void invalidateFrameCache() override;
  std::vector<MacDisplayDescriptor> listDisplays() override;
  std::vector<std::string> listVisibleApplicationNames() override;
  // A backend serves the desktop and its capturer says capture is allowed (X11: the display
  // can be reached and a grab of one pixel succeeds; a desktop with a permission dialog of its
  // own: also not refused there).
  bool isScreenRecordingGranted() override;
  // Has a desktop with a permission dialog of its own (the desktop portal) show it, without
  // waiting for the answer; nothing to ask elsewhere.
  void requestScreenRecordingAccess() override;
  std::optional<std::string> awaitScreenRecordingAnswer() override;
  std::optional<std::string> screenRecordingRefusal() override;

  // Whether a capture feed is grabbing now.
  bool captureFeedRunning() const;

  static SnapshotSettings settingsFor(const DesktopFrameRequestCommand& request);
  // The encoded size of a display at `scale`: each side rounded, at least 320 × 200.
  static std::pair<std::int32_t, std::int32_t> encodedSize(std::int64_t widthPoints,
                                                           std::int64_t heightPoints, double scale);
  // The descriptors of the monitors (primary first; the first is the main display), named
  // "Primary Display (W×H)" and "External Display #n (W×H)", sized in points with the
  // monitor's pixels per point (at least 1); one fallback entry for none.
  static std::vector<MacDisplayDescriptor> describeDisplays(
      const std::vector<ScreenMonitor>& monitors);
  // On-screen windows first, then the others; ordinary windows with an owner name only, no
  // system names, each name once, at most 12.
  static std::vector<std::string> visibleApplicationNames(
      const std::vector<DesktopWindow>& windows);

 private:
  struct CachedFrame {
    Bytes pixels;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t displayID = 0;
    TimeSource::SteadyTime grabbedAt;
  };

  // Throws DesktopPermissionRefusedError while the capturer reports the owner's refusal.
  void throwIfRefusedByOwner();
  void ensureFeedRunning(const ScreenMonitor& monitor, std::int64_t framesPerSecond);
  bool storeFeedFrame(std::uint32_t displayID, const ScreenImage& image,
                      TimeSource::SteadyTime grabbedAt);
  Bytes encode(const ScreenImage& image, std::int32_t width, std::int32_t height, double quality);

  const std::shared_ptr<ScreenCapturer> capturer_;
  const std::shared_ptr<WindowLister> windowLister_;
  const CapturerFactory feedCapturers_;
  const std::shared_ptr<TimeSource> time_;
  const std::shared_ptr<DesktopSessionProbe> session_;

  mutable std::mutex lock_;
  std::uint64_t frameSequence_ = 0;
  std::shared_ptr<CachedFrame> latestFrame_;
  std::shared_ptr<CachedFrame> spareFrame_;
  TimeSource::SteadyTime invalidatedAt_{};
  TimeSource::SteadyTime lastRequestAt_{};
  std::unique_ptr<ScreenFrameFeed> feed_;
  std::uint32_t feedDisplayID_ = 0;

  std::mutex encoderLock_;
  SnapshotJpegEncoder encoder_;
};

}  // namespace quillane
