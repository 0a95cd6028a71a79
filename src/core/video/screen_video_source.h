#pragma once
// The video source of live screen streams: one monitor of the display, grabbed at most `fps`
// times a second and only when something inside it was drawn, the pointer moved over it or
// took another picture, or a picture was asked for (a still screen sends nothing else and the
// stream's heartbeats take over), scaled to the fitted size and converted to full-range 4:2:0
// for the encoder. The pointer is part of the grabbed picture when the grab draws it. Its one
// thread, its converter and a few picture buffers are made once per start and used for every
// picture. Display points are pixels here (scale 1). The monitor is followed while it is
// streamed: turned, resized or moved by the owner, its pictures come from where it lies now, at a
// size fitted anew; switched off or disconnected, the source stops with kDisplayGone.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/video/desktop_video_source.h"

namespace quillane {

class ScreenCapturer;
class ScreenChangeMonitor;

class ScreenVideoSource : public DesktopVideoSource {
 public:
  // One monitor, in the display's global pixel coordinates.
  struct Monitor {
    std::uint32_t id = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool primary = false;
  };
  // Hands a grabbed picture (blue, green, red, unused; `stride` bytes a row) to `use` before
  // returning; false when the grab failed.
  using PictureUse =
      std::function<void(const std::uint8_t* pixels, int width, int height, int stride)>;
  // Where the pointer's hot spot is (global pixel coordinates) and which picture it shows.
  struct Pointer {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t serial = 0;
    bool operator==(const Pointer&) const = default;
  };
  struct Pieces {
    // The monitors, primary first; empty when the display cannot be reached.
    std::function<std::vector<Monitor>()> monitors;
    std::function<bool(const Monitor& area, const PictureUse& use)> grab;
    // Where the pointer is now, asked once a tick; none (or no function) when it cannot be told.
    std::function<std::optional<Pointer>()> pointer;
    // Whether the display lets this process capture it at all.
    std::function<bool()> reachable;
    // The owner's refusal in the desktop's own permission dialog, if any (none, or no function:
    // nothing refused).
    std::function<std::optional<std::string>()> refusal;
    // None: every tick grabs.
    std::shared_ptr<ScreenChangeMonitor> changes;
    // Called at each start; what it returns is held until the stop (a desktop's screen-sharing
    // session, kept open for the whole stream). None: nothing is held. When it holds nothing at
    // the start (the session could not be opened yet), it is called again once a grab works.
    std::function<std::shared_ptr<void>()> keepOpen;
    // Whether grabs fail now only because what they need is still being opened (a desktop's
    // sharing session on its way); such failed grabs do not count towards the stop. None: every
    // failed grab counts.
    std::function<bool()> opening;
    // A picture that could not be grabbed this many ticks in a row (while nothing was being
    // opened) stops the source.
    int failedGrabsBeforeStop = 30;
    // How often the monitors are read again while nothing is grabbed; before a grab, or after
    // a failed one, they are read again once a fifth of it has passed.
    std::chrono::milliseconds layoutCheckPeriod{500};
  };

  // The start of every reason the source gives when it stops by itself.
  static constexpr std::string_view kStoppedPrefix = "screen capture stopped: ";
  // Why it stops when its monitor is no longer listed.
  static constexpr std::string_view kDisplayGone =
      "screen capture stopped: the display was switched off or disconnected";

  explicit ScreenVideoSource(Pieces pieces);
  ~ScreenVideoSource() override;

  DesktopVideoGeometry start(std::optional<std::uint32_t> displayID, int maxPixelWidth, int fps,
                             FrameCallback onFrame, StopCallback onStopped) override;
  void stop() override;
  bool captureAllowed() override;
  std::optional<std::string> ownerRefusal() override;
  // The next tick grabs even when nothing changed.
  void refresh() override;
  // The size of the monitor as last followed, and of the pictures fitted to it.
  std::optional<DesktopVideoGeometry> currentGeometry() override;

  // The pieces over a screen capturer (which draws the pointer into its grabs, or not) and its
  // change reports.
  static Pieces piecesOver(std::shared_ptr<ScreenCapturer> capturer,
                           std::shared_ptr<ScreenChangeMonitor> changes);

  // The monitor a stream of `displayID` shows: that one, else the primary, else the first.
  static std::optional<Monitor> chooseMonitor(const std::vector<Monitor>& monitors,
                                              std::optional<std::uint32_t> displayID);

 private:
  struct Capture;

  const Pieces pieces_;
  std::mutex lock_;  // guards `capture_`
  std::shared_ptr<Capture> capture_;
};

// A screen source of the X display `displayName` (the one in DISPLAY when empty) with a
// capturer (drawing the pointer) and change reports of its own.
std::shared_ptr<DesktopVideoSource> makeScreenVideoSource(const std::string& displayName = {});
// The same over any backend's capturer (drawing the pointer) and change reports.
std::shared_ptr<DesktopVideoSource> makeScreenVideoSource(
    std::unique_ptr<ScreenCapturer> capturer, std::unique_ptr<ScreenChangeMonitor> changes);

}  // namespace quillane
