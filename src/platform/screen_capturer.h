#pragma once
// Pictures of the screen: the monitors of the display and grabs of a rectangle of it. One
// capturer serves one consumer at a time at whatever rate it grabs (a still frame now and then,
// or a steady video feed); its calls may come from several threads and are serialised.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillane {

// A rectangle in the display's global pixel coordinates (origin at the top-left).
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  bool operator==(const ScreenRect&) const = default;
};

// One monitor: a rectangle of the display that the owner sees as one screen.
struct ScreenMonitor {
  // Stable for as long as the display server keeps the monitor, the same in every process;
  // never 0.
  std::uint32_t id = 0;
  std::string name;
  // In the space grabs and pointer positions share: pixels on X11 and GNOME, the layout's
  // logical units on wlroots and the portal.
  ScreenRect bounds;
  bool primary = false;
  // The monitor as its owner's settings make it: its size in points (the desktop's logical
  // size; 0 × 0: the bounds' size) and how many of its pixels make one point (its scale; 1
  // where the desktop has none, as X11).
  std::int32_t widthPoints = 0;
  std::int32_t heightPoints = 0;
  double pixelScale = 1;

  bool operator==(const ScreenMonitor&) const = default;
};

// A stable monitor id made from the name a display server gives the monitor (its connector or
// output name): the same in every process and session; never 0.
std::uint32_t monitorIdForName(const std::string& name);

// Where the pointer is (its hot spot, in global pixel coordinates) and which picture it shows:
// `serial` changes whenever the display gives the pointer another picture.
struct ScreenPointer {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t serial = 0;

  bool operator==(const ScreenPointer&) const = default;
};

// Whether grabs show the pointer, blended at its position as the owner sees it.
enum class PointerInGrabs { hidden, drawn };

// A grabbed picture: 4 bytes per pixel in the order blue, green, red, unused; `stride` bytes
// from one row to the next. Owned by the capturer and valid only inside the grab's callback.
struct ScreenImage {
  const std::uint8_t* pixels = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
};

class ScreenCapturer {
 public:
  using ImageUse = std::function<void(const ScreenImage&)>;

  virtual ~ScreenCapturer() = default;

  // Whether the display can be reached now (it is connected to again after a loss).
  virtual bool reachable() = 0;
  // The monitors, the primary one first (the first one is marked primary when the display
  // names none as such); the whole screen as one monitor when the display lists no monitors;
  // empty when the display cannot be reached.
  virtual std::vector<ScreenMonitor> monitors() = 0;
  // The monitors for a list shown to someone (the status report, the phone's display list)
  // rather than for a grab or a click: as monitors(), except that a desktop whose sharing
  // session is being opened (its permission dialog may wait minutes for the owner) answers at
  // once with the monitors it knew before, or none.
  virtual std::vector<ScreenMonitor> listedMonitors() { return monitors(); }
  // Grabs `area` (which must lie inside the screen) and hands the picture to `use` before
  // returning; false, without calling `use`, when the display cannot be reached, the area is
  // empty or outside the screen, the screen's pixel format is not one the capturer reads, or
  // the server refuses.
  virtual bool grab(const ScreenRect& area, const ImageUse& use) = 0;
  // Whether grabs go through memory shared with the display server (else they are copied
  // through the connection).
  virtual bool sharesMemoryWithServer() = 0;
  // Where the pointer is now (one round trip to the display); none when the display cannot be
  // reached or cannot tell.
  virtual std::optional<ScreenPointer> pointer() { return std::nullopt; }
  // Whether this process may capture the screen now, asked without showing the owner anything:
  // a grab of one pixel where that is harmless (X11).
  virtual bool captureAllowed() {
    return grab(ScreenRect{0, 0, 1, 1}, [](const ScreenImage&) {});
  }
  // Keeps what grabs need running between them (the screen-sharing session of a Wayland
  // desktop) until the returned token goes, for a consumer that grabs again and again; none
  // where nothing needs keeping (X11).
  virtual std::shared_ptr<void> keepOpen() { return nullptr; }
  // Whether grabs fail now only because what they need is still being opened (a Wayland
  // desktop's sharing session on its way, or a pause before trying again while the desktop
  // answers), rather than because the display was lost; false where nothing is opened (X11).
  virtual bool opening() { return false; }
  // While the owner's last answer to the desktop's own permission dialog (the desktop portal's)
  // was no: the words for the owner saying so and what to do. None otherwise, and where the
  // desktop has no such dialog. Asks nothing.
  virtual std::optional<std::string> ownerRefusal() { return std::nullopt; }
  // Has the desktop ask the owner for its permission in its own dialog, where it has one (the
  // desktop portal), and returns at once; the answer shows in ownerRefusal() and
  // captureAllowed(). One ask at a time: asking while one is under way joins it.
  virtual void askOwner() {}
  // Waits for the answer of the ask under way, if any (bounded by the desktop's own limits).
  // Then, when the desktop's last ask granted nothing, the words saying why (the owner's no, a
  // dialog that failed or went unanswered); none when it granted, and where the desktop asks
  // nothing.
  virtual std::optional<std::string> awaitOwnerAnswer() { return std::nullopt; }
};

// The capturer of the X display `displayName` (the one in DISPLAY when empty), through xcb:
// RandR monitors, MIT-SHM grabs when the server allows them, else plain GetImage requests. A
// server that leaves a request unanswered for `replyTimeLimit` fails that call, and the next
// call connects anew. With the pointer drawn, its picture comes from XFixes (fetched again when
// the server reports that it changed) and is blended into every grab at its position.
std::unique_ptr<ScreenCapturer> makeScreenCapturer(
    const std::string& displayName = {},
    std::chrono::milliseconds replyTimeLimit = std::chrono::seconds(3),
    PointerInGrabs pointerInGrabs = PointerInGrabs::hidden);

}  // namespace quillane
