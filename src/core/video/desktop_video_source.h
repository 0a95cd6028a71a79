#pragma once
// A live video source: a display of this computer or its camera. It is started once, delivers
// pictures with their presentation times on a thread of its own until it is stopped, and tells
// its owner when it stops by itself (display gone, camera taken away). A display may change its
// size while it is captured (the owner turned or resized it): its pictures then come at the new
// size, and `currentGeometry` says so before the first of them is delivered.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "shared/media/video_pixel_buffer.h"

namespace quillane {

// What a source delivers.
struct DesktopVideoGeometry {
  std::uint32_t displayID = 0;  // 0 for a camera
  int pixelWidth = 0;           // the delivered pictures
  int pixelHeight = 0;
  int sourceWidthPoints = 0;  // the captured area (the picture size for a camera)
  int sourceHeightPoints = 0;

  bool operator==(const DesktopVideoGeometry&) const = default;

  // The size a screen is captured at: the narrower of its native width and the wanted width,
  // at least 320, even; the height follows the area's aspect ratio (rounded, at least 2, even).
  static std::pair<int, int> fitted(int pointsWidth, int pointsHeight, int nativePixelWidth,
                                    int maxPixelWidth);
};

class DesktopVideoSource {
 public:
  using FrameCallback = std::function<void(VideoPixelBufferRef picture, MediaTime time)>;
  using StopCallback = std::function<void(const std::string& reason)>;

  virtual ~DesktopVideoSource() = default;

  // Starts capturing `displayID` (none: the main display; a camera ignores it) at most
  // `maxPixelWidth` wide at `fps` pictures a second, and returns what it will deliver. May block
  // while the device starts; throws with a sentence for the phone.
  virtual DesktopVideoGeometry start(std::optional<std::uint32_t> displayID, int maxPixelWidth,
                                     int fps, FrameCallback onFrame, StopCallback onStopped) = 0;
  // Drops both callbacks, then stops capturing. Harmless when repeated or before `start`.
  virtual void stop() = 0;
  // Whether this process may capture what the source shows; asked before a screen source is
  // started, never prompts.
  virtual bool captureAllowed() { return true; }
  // While the owner's last answer to the desktop's own permission dialog was no: the words
  // saying so and what to do; none otherwise. Never prompts.
  virtual std::optional<std::string> ownerRefusal() { return std::nullopt; }
  // Delivers a picture at the next opportunity even when nothing changed: a source that sends
  // pictures only on change (a still screen) sends its current one again. A source that
  // delivers steadily (a camera) ignores it.
  virtual void refresh() {}
  // What the source delivers now, when that may differ from what `start` returned (a display
  // turned or resized since); read on the thread that delivers pictures, it describes the picture
  // being delivered. None where it never changes.
  virtual std::optional<DesktopVideoGeometry> currentGeometry() { return std::nullopt; }
};

}  // namespace quillane
