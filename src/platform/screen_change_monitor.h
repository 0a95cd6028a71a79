#pragma once
// Whether the picture of the screen changed: the display server reports every drawn area, and
// the monitor answers for a rectangle whether anything inside it was drawn since it last asked.
// A video source grabs and encodes only then, so a still screen costs nothing.
#include <cstdint>
#include <memory>
#include <string>

namespace quillane {

class ScreenChangeMonitor {
 public:
  virtual ~ScreenChangeMonitor() = default;
  // True when something inside the rectangle (global pixel coordinates) was drawn since the
  // previous call, and on the first call. True as well when the display cannot tell (it cannot
  // be reached or lacks change reports): the caller then grabs every time.
  virtual bool takeChanged(std::int32_t x, std::int32_t y, std::int32_t width,
                           std::int32_t height) = 0;
};

// Change reports of the X display `displayName` (the one in DISPLAY when empty) through the
// DAMAGE extension on the root window.
std::unique_ptr<ScreenChangeMonitor> makeScreenChangeMonitor(const std::string& displayName = {});

}  // namespace quillane
