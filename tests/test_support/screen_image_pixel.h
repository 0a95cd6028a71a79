#pragma once
// The colour of one pixel of a grabbed screen picture, for tests that look for known colours.
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <array>

#include "platform/screen_capturer.h"

namespace quillane {

// Blue, green, red of the pixel at (x, y).
inline std::array<int, 3> pixelAt(const ScreenImage& image, int x, int y) {
  const std::uint8_t* pixel = image.pixels + y * image.stride + x * 4;
  return {pixel[0], pixel[1], pixel[2]};
}

}  // namespace quillane
