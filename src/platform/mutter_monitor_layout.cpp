#include "platform/mutter_monitor_layout.h"

#include <algorithm>
#include <cmath>

namespace quillane {
namespace {

// The side in logical pixels (points), as the compositor sizes the logical monitor in either
// layout: the mode's side over the scale, in whole logical pixels.
std::int32_t pointSide(std::int32_t modeSide, double scale) {
  if (scale <= 0) return modeSide;
  return static_cast<std::int32_t>(std::lround(modeSide / scale));
}

// The stream's side for a mode's side: in the logical layout the compositor rounds the mode to
// whole logical pixels and the stream records those at the monitor's scale.
std::int32_t streamSide(std::int32_t modeSide, double scale, bool logical) {
  if (!logical || scale <= 0) return modeSide;
  return static_cast<std::int32_t>(std::lround(pointSide(modeSide, scale) * scale));
}

}  // namespace

std::vector<ScreenMonitor> mutterMonitorLayout(const std::vector<MutterLogicalMonitor>& logical,
                                               std::uint32_t layoutMode) {
  const bool logicalLayout = layoutMode == static_cast<std::uint32_t>(MutterLayoutMode::logical);
  // Origins in pixels of the densest monitor: each monitor's pixels then fit in its place.
  double origins = 1;
  if (logicalLayout) {
    for (const MutterLogicalMonitor& entry : logical) origins = std::max(origins, entry.scale);
  }
  std::vector<ScreenMonitor> found;
  for (const MutterLogicalMonitor& entry : logical) {
    // Quarter turns (transforms 1, 3, 5, 7) swap the sides.
    const bool turned = entry.transform % 2 == 1;
    for (const MutterLogicalMonitor::Connector& connector : entry.connectors) {
      const std::int32_t width = turned ? connector.modeHeight : connector.modeWidth;
      const std::int32_t height = turned ? connector.modeWidth : connector.modeHeight;
      found.push_back(ScreenMonitor{
          .id = monitorIdForName(connector.name),
          .name = connector.name,
          .bounds = {static_cast<std::int32_t>(std::lround(entry.x * origins)),
                     static_cast<std::int32_t>(std::lround(entry.y * origins)),
                     streamSide(width, entry.scale, logicalLayout),
                     streamSide(height, entry.scale, logicalLayout)},
          .primary = entry.primary,
          .widthPoints = pointSide(width, entry.scale),
          .heightPoints = pointSide(height, entry.scale),
          .pixelScale = entry.scale > 0 ? entry.scale : 1,
      });
    }
  }
  if (found.empty()) return found;
  std::stable_partition(found.begin(), found.end(),
                        [](const ScreenMonitor& monitor) { return monitor.primary; });
  found.front().primary = true;
  return found;
}

}  // namespace quillane
