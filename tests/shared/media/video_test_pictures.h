#pragma once
// Pictures with known colours for the codec and stream tests: the left half red, the right half
// blue and a white bar 12 pixels high that moves down by 7 rows per tick.
#include <cstdlib>
#include <memory>

#include "shared/media/video_pixel_buffer.h"

namespace quillane::test_pictures {

inline VideoPixelBufferRef redBlueWithBar(int width, int height, int tick) {
  auto picture = std::make_shared<VideoPixelBuffer>(
      VideoPixelBuffer::make(VideoPixelFormat::bgra, width, height));
  const int barTop = (tick * 7) % std::max(height - 20, 1);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row =
        picture->planes[0].data() + static_cast<std::size_t>(y) * picture->strides[0];
    const bool bar = y >= barTop && y < barTop + 12;
    for (int x = 0; x < width; ++x) {
      std::uint8_t* pixel = row + x * 4;
      if (bar) {
        pixel[0] = pixel[1] = pixel[2] = 255;
      } else if (x < width / 2) {
        pixel[0] = 25, pixel[1] = 25, pixel[2] = 230;  // red
      } else {
        pixel[0] = 230, pixel[1] = 50, pixel[2] = 25;  // blue
      }
      pixel[3] = 255;
    }
  }
  return picture;
}

// Whether a decoded pixel is near the colour, channel by channel.
inline bool near(VideoPixelBuffer::Colour colour, int blue, int green, int red,
                 int tolerance = 24) {
  return std::abs(colour.blue - blue) <= tolerance && std::abs(colour.green - green) <= tolerance &&
         std::abs(colour.red - red) <= tolerance;
}

}  // namespace quillane::test_pictures
