#include "core/video/desktop_video_source.h"

#include <algorithm>
#include <cmath>

namespace quillane {

std::pair<int, int> DesktopVideoGeometry::fitted(int pointsWidth, int pointsHeight,
                                                 int nativePixelWidth, int maxPixelWidth) {
  int width = std::max(std::min(nativePixelWidth, maxPixelWidth), 320);
  width -= width % 2;
  const double aspect = static_cast<double>(pointsHeight) / std::max(pointsWidth, 1);
  int height = static_cast<int>(std::round(width * aspect));
  if (height < 3) height = 2;
  height -= height % 2;
  return {width, height};
}

}  // namespace quillane
