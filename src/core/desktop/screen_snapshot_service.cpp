#include "core/desktop/screen_snapshot_service.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <string_view>

#include "core/desktop/desktop_permission_refused_error.h"
#include "core/desktop/screen_capture_error.h"
#include "core/desktop/screen_frame_feed.h"
#include "core/desktop/wayland_session_error.h"
#include "shared/security/security_policy_error.h"

namespace quillane {

namespace {

// Window owners that are parts of the system rather than applications the owner uses.
constexpr std::array<std::string_view, 18> kExcludedOwnerNames{
    "Window Server",
    "Control Center",
    "SystemUIServer",
    "Dock",
    "Notification Center",
    "Wallpaper",
    "Spotlight",
    "TextInputMenuAgent",
    "UniversalControl",
    "AutoFill",
    "CoreServicesUIAgent",
    "loginwindow",
    "CursorUIViewService",
    "QuickLookUIService",
    "Open and Save Panel Service",
    "AuthenticationServicesHelper",
    "UIKitSystem",
    "screencaptureui",
};
constexpr std::array<std::string_view, 2> kExcludedOwnerEndings{"UIService", "Helper"};

constexpr std::string_view kTimes = "\u00d7";
// The entry listed when the display names no monitor (it cannot be reached).
constexpr std::string_view kFallbackDisplayName = "Built-in Liquid Retina XDR Display";

constexpr std::int32_t kMinimumEncodedWidth = 320;
constexpr std::int32_t kMinimumEncodedHeight = 200;

std::string sizeText(std::int64_t width, std::int64_t height) {
  std::string text = "(";
  text.append(std::to_string(width)).append(kTimes).append(std::to_string(height)).append(")");
  return text;
}

bool excludedOwner(std::string_view name) {
  if (std::find(kExcludedOwnerNames.begin(), kExcludedOwnerNames.end(), name) !=
      kExcludedOwnerNames.end()) {
    return true;
  }
  return std::any_of(kExcludedOwnerEndings.begin(), kExcludedOwnerEndings.end(),
                     [&](std::string_view ending) { return name.ends_with(ending); });
}

// Rounds half away from zero into the 32-bit range.
std::int32_t roundedSide(double value) {
  const double rounded = std::round(value);
  if (!(rounded < 2147483647.0)) return 2147483647;
  if (!(rounded > 0)) return 0;
  return static_cast<std::int32_t>(rounded);
}

}  // namespace

ScreenSnapshotService::ScreenSnapshotService(std::shared_ptr<ScreenCapturer> capturer,
                                             std::shared_ptr<WindowLister> windowLister,
                                             CapturerFactory feedCapturers,
                                             std::shared_ptr<TimeSource> time,
                                             std::shared_ptr<DesktopSessionProbe> session)
    : capturer_(std::move(capturer)),
      windowLister_(std::move(windowLister)),
      feedCapturers_(std::move(feedCapturers)),
      time_(std::move(time)),
      session_(std::move(session)) {}

ScreenSnapshotService::~ScreenSnapshotService() {
  std::unique_ptr<ScreenFrameFeed> feed;
  {
    std::lock_guard guard(lock_);
    feed = std::move(feed_);
  }
  // Stopped outside the lock: its last callback may be waiting for it.
  feed.reset();
}

ScreenSnapshotService::SnapshotSettings ScreenSnapshotService::settingsFor(
    const DesktopFrameRequestCommand& request) {
  SnapshotSettings settings;
  settings.scale = request.customScaleFactor.value_or(defaultScaleFactor(request.qualityPreset));
  settings.jpegQuality = request.customJpegQuality
                             ? std::clamp(*request.customJpegQuality, 0.2, 0.95)
                             : defaultJpegQuality(request.qualityPreset);
  settings.framesPerSecond = targetFPS(request.qualityPreset);
  settings.scale = std::clamp(settings.scale, 0.2, 1.0);
  return settings;
}

std::pair<std::int32_t, std::int32_t> ScreenSnapshotService::encodedSize(std::int64_t widthPoints,
                                                                         std::int64_t heightPoints,
                                                                         double scale) {
  return {std::max(kMinimumEncodedWidth, roundedSide(static_cast<double>(widthPoints) * scale)),
          std::max(kMinimumEncodedHeight, roundedSide(static_cast<double>(heightPoints) * scale))};
}

std::vector<MacDisplayDescriptor> ScreenSnapshotService::describeDisplays(
    const std::vector<ScreenMonitor>& monitors) {
  std::vector<MacDisplayDescriptor> displays;
  if (monitors.empty()) {
    displays.push_back(MacDisplayDescriptor{
        .displayID = 0,
        .name = std::string(kFallbackDisplayName),
        .widthPoints = 1,
        .heightPoints = 1,
        .pixelScale = 1.0,
        .isMain = true,
    });
    return displays;
  }
  std::int64_t position = 0;
  for (const ScreenMonitor& monitor : monitors) {
    ++position;
    // Points, as the owner's settings make the monitor: a monitor at scale 2 is half as many
    // points wide as it has pixels.
    const bool pointsKnown = monitor.widthPoints > 0 && monitor.heightPoints > 0;
    const std::int64_t width =
        std::max<std::int64_t>(1, pointsKnown ? monitor.widthPoints : monitor.bounds.width);
    const std::int64_t height =
        std::max<std::int64_t>(1, pointsKnown ? monitor.heightPoints : monitor.bounds.height);
    const bool isMain = position == 1;
    displays.push_back(MacDisplayDescriptor{
        .displayID = monitor.id,
        .name = isMain ? std::string("Primary Display ").append(sizeText(width, height))
                       : std::string("External Display #")
                             .append(std::to_string(position))
                             .append(" ")
                             .append(sizeText(width, height)),
        .widthPoints = width,
        .heightPoints = height,
        .pixelScale = monitor.pixelScale >= 1 ? monitor.pixelScale : 1.0,
        .isMain = isMain,
    });
  }
  return displays;
}

std::vector<std::string> ScreenSnapshotService::visibleApplicationNames(
    const std::vector<DesktopWindow>& windows) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const bool onScreenPass : {true, false}) {
    for (const DesktopWindow& window : windows) {
      if (onScreenPass && !window.onScreen) continue;
      if (!window.ordinary || window.ownerName.empty()) continue;
      if (excludedOwner(window.ownerName) || !seen.insert(window.ownerName).second) continue;
      names.push_back(window.ownerName);
    }
  }
  if (names.size() > kMaxVisibleApplications) names.resize(kMaxVisibleApplications);
  return names;
}

std::vector<MacDisplayDescriptor> ScreenSnapshotService::listDisplays() {
  return describeDisplays(capturer_->listedMonitors());
}

std::vector<std::string> ScreenSnapshotService::listVisibleApplicationNames() {
  return visibleApplicationNames(windowLister_->listWindows());
}

bool ScreenSnapshotService::isScreenRecordingGranted() {
  if (session_ && session_->unserved()) return false;
  return capturer_->captureAllowed();
}

void ScreenSnapshotService::requestScreenRecordingAccess() {
  if (!session_ || !session_->unserved()) capturer_->askOwner();
}

std::optional<std::string> ScreenSnapshotService::awaitScreenRecordingAnswer() {
  return capturer_->awaitOwnerAnswer();
}

std::optional<std::string> ScreenSnapshotService::screenRecordingRefusal() {
  if (session_ && session_->unserved()) return std::nullopt;
  return capturer_->ownerRefusal();
}

void ScreenSnapshotService::throwIfRefusedByOwner() {
  if (auto refused = capturer_->ownerRefusal()) throw DesktopPermissionRefusedError(*refused);
}

void ScreenSnapshotService::invalidateFrameCache() {
  std::lock_guard guard(lock_);
  invalidatedAt_ = time_->steadyNow();
}

bool ScreenSnapshotService::captureFeedRunning() const {
  std::lock_guard guard(lock_);
  return feed_ && feed_->running();
}

DesktopFramePacket ScreenSnapshotService::captureDesktopFrame(
    const DesktopFrameRequestCommand& request) {
  // XWayland would show a black or partial picture: say why instead.
  if (session_ && session_->unserved()) throw WaylandSessionError();
  throwIfRefusedByOwner();
  const std::vector<ScreenMonitor> monitors = capturer_->monitors();
  if (monitors.empty()) {
    // Asking for the display may have shown the owner the desktop's dialog just now.
    throwIfRefusedByOwner();
    throw SecurityPolicyError::macTCCPermissionMissing(std::string(kScreenRecordingPermission));
  }
  const auto start = time_->steadyNow();
  const SnapshotSettings settings = settingsFor(request);

  // The requested display, else the main one (the first).
  const std::vector<MacDisplayDescriptor> displays = describeDisplays(monitors);
  std::size_t chosen = 0;
  if (request.displayID) {
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      if (monitors[i].id == *request.displayID) {
        chosen = i;
        break;
      }
    }
  }
  const ScreenMonitor& monitor = monitors[chosen];
  const MacDisplayDescriptor& display = displays[chosen];
  // Plain names rather than a structured binding: the grab's callback captures them, which
  // clang 14 refuses for bindings.
  const auto encoded = encodedSize(display.widthPoints, display.heightPoints, settings.scale);
  const std::int32_t width = encoded.first;
  const std::int32_t height = encoded.second;

  ensureFeedRunning(monitor, settings.framesPerSecond);
  std::shared_ptr<CachedFrame> cached;
  {
    std::lock_guard guard(lock_);
    const auto now = time_->steadyNow();
    lastRequestAt_ = now;
    if (latestFrame_ && latestFrame_->displayID == monitor.id &&
        latestFrame_->grabbedAt > invalidatedAt_ &&
        now - latestFrame_->grabbedAt < kFreshFrameAge) {
      cached = latestFrame_;
    }
  }

  Bytes jpeg;
  if (cached) {
    jpeg =
        encode(ScreenImage{cached->pixels.data(), cached->width, cached->height, cached->width * 4},
               width, height, settings.jpegQuality);
  } else {
    std::exception_ptr failure;
    const bool grabbed = capturer_->grab(monitor.bounds, [&](const ScreenImage& image) {
      try {
        jpeg = encode(image, width, height, settings.jpegQuality);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
    if (!grabbed) {
      throwIfRefusedByOwner();
      if (!capturer_->reachable()) {
        throw SecurityPolicyError::macTCCPermissionMissing(std::string(kScreenRecordingPermission));
      }
      throw ScreenCaptureError(ScreenCaptureError::Case::captureTimedOut);
    }
  }

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(time_->steadyNow() - start);
  std::uint64_t sequence;
  {
    std::lock_guard guard(lock_);
    sequence = ++frameSequence_;
  }
  return DesktopFramePacket{
      .frameSequence = sequence,
      .displayID = display.displayID,
      .sourceWidthPoints = display.widthPoints,
      .sourceHeightPoints = display.heightPoints,
      .encodedWidthPixels = width,
      .encodedHeightPixels = height,
      .codec = std::string(kSnapshotCodec),
      .qualityPreset = request.qualityPreset,
      .imageDataBase64 = base64Encode(jpeg),
      .captureLatencyMs = std::max<std::int64_t>(1, elapsed.count()),
      .timestamp = time_->now(),
  };
}

void ScreenSnapshotService::ensureFeedRunning(const ScreenMonitor& monitor,
                                              std::int64_t framesPerSecond) {
  std::unique_ptr<ScreenFrameFeed> retired;
  {
    std::lock_guard guard(lock_);
    // A running feed of this display stays as it is, whatever rate this request asks for.
    if (feed_ && feed_->running() && feedDisplayID_ == monitor.id) return;
    if (!feedCapturers_) return;
    std::unique_ptr<ScreenCapturer> capturer = feedCapturers_();
    if (!capturer) return;
    retired = std::move(feed_);
    feedDisplayID_ = monitor.id;
    // Counts as a request, so a feed started now is not ended by an old idle time.
    lastRequestAt_ = time_->steadyNow();
    const std::uint32_t displayID = monitor.id;
    feed_ = std::make_unique<ScreenFrameFeed>(
        std::move(capturer), monitor.bounds, static_cast<double>(framesPerSecond),
        [this, displayID](const ScreenImage& image, ScreenFrameFeed::TimePoint grabbedAt) {
          return storeFeedFrame(displayID, image, grabbedAt);
        },
        ScreenFrameFeed::StopCallback{}, time_);
  }
  // Stopped outside the lock: its last callback may be waiting for it.
  retired.reset();
}

bool ScreenSnapshotService::storeFeedFrame(std::uint32_t displayID, const ScreenImage& image,
                                           TimeSource::SteadyTime grabbedAt) {
  std::shared_ptr<CachedFrame> frame;
  {
    std::lock_guard guard(lock_);
    if (grabbedAt - lastRequestAt_ >= kFeedIdleLimit) {
      // Nobody has asked for a while: stop grabbing and let the last picture go.
      latestFrame_.reset();
      spareFrame_.reset();
      return false;
    }
    // The spare buffer is reused unless a snapshot still encodes from it.
    if (spareFrame_ && spareFrame_.use_count() == 1) frame = std::move(spareFrame_);
  }
  if (!frame) frame = std::make_shared<CachedFrame>();
  frame->width = image.width;
  frame->height = image.height;
  frame->displayID = displayID;
  frame->grabbedAt = grabbedAt;
  frame->pixels.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  const std::size_t rowBytes = static_cast<std::size_t>(image.width) * 4;
  for (std::int32_t row = 0; row < image.height; ++row) {
    std::memcpy(frame->pixels.data() + row * rowBytes,
                image.pixels + static_cast<std::size_t>(row) * image.stride, rowBytes);
  }
  std::lock_guard guard(lock_);
  spareFrame_ = std::move(latestFrame_);
  latestFrame_ = std::move(frame);
  return true;
}

Bytes ScreenSnapshotService::encode(const ScreenImage& image, std::int32_t width,
                                    std::int32_t height, double quality) {
  std::lock_guard guard(encoderLock_);
  return encoder_.encode(image, width, height, quality);
}

}  // namespace quillane
