#pragma once
// Where GNOME's monitors lie, in the one space of pixels the desktop's screen capturer and input
// injector share: each monitor's rectangle is its screen-cast stream's picture (the monitor's
// pixels), so a point inside it is a point of that stream, which is what the remote desktop
// session's absolute pointer takes.
//
// DisplayConfig gives each logical monitor's origin, scale and transform, and each monitor's
// current mode. In the physical layout (GNOME's default) origins are pixels already. In the
// logical layout (fractional scaling on) origins are logical pixels, a monitor of scale s being
// mode ÷ s logical pixels wide while its stream keeps its mode's pixels: the origins are scaled
// by the largest scale of the layout, so that every monitor's pixels fit where its logical
// rectangle lies, none overlaps another, and a monitor of a smaller scale leaves a gap beside it.
// Each monitor also carries its size in points (its logical size, mode ÷ scale in whole logical
// pixels) and its scale as pixels per point, in either layout.
// Pure; a table test covers the layouts.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/screen_capturer.h"

namespace quillane {

// DisplayConfig's layout modes (GetCurrentState's "layout-mode").
enum class MutterLayoutMode : std::uint32_t { logical = 1, physical = 2 };

// A logical monitor of DisplayConfig's current state.
struct MutterLogicalMonitor {
  // A monitor shown in it (several when mirrored): its connector and current mode's size.
  struct Connector {
    std::string name;
    std::int32_t modeWidth = 0;
    std::int32_t modeHeight = 0;
  };
  std::int32_t x = 0;
  std::int32_t y = 0;
  double scale = 1;
  // wl_output's transforms: 0 to 3 quarter turns, 4 to 7 the same flipped.
  std::uint32_t transform = 0;
  bool primary = false;
  std::vector<Connector> connectors;
};

// The monitors in stream pixels, the primary one first (the first one marked primary when
// DisplayConfig names none), each named by its connector. A layout mode other than the two
// known counts as physical.
std::vector<ScreenMonitor> mutterMonitorLayout(const std::vector<MutterLogicalMonitor>& logical,
                                               std::uint32_t layoutMode);

}  // namespace quillane
