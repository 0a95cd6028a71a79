#pragma once
// A 1080p-like moving picture for the video benchmarks: coloured vertical stripes that shift a
// few pixels every frame and a square that travels, as the X moving picture draws them, so that
// every frame changes the whole picture like scrolling or video would.
#include <cstdint>
#include <memory>

#include "shared/media/video_pixel_buffer.h"

namespace quillane::test_pictures {

inline std::shared_ptr<VideoPixelBuffer> movingStripes(int width, int height, int frame) {
  auto picture = std::make_shared<VideoPixelBuffer>(
      VideoPixelBuffer::make(VideoPixelFormat::bgra, width, height));
  constexpr int kStripes = 48;
  const int stripe = width / kStripes + 1;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row =
        picture->planes[0].data() + static_cast<std::size_t>(y) * picture->strides[0];
    for (int x = 0; x < width; ++x) {
      const int band = ((x + frame * 7) / stripe) % kStripes;
      row[x * 4] = static_cast<std::uint8_t>(band * 37 + y / 8);
      row[x * 4 + 1] = static_cast<std::uint8_t>(band * 91);
      row[x * 4 + 2] = static_cast<std::uint8_t>(band * 53 + x / 16);
    }
  }
  const int left = (frame * 17) % (width - 200);
  const int top = (frame * 11) % (height - 200);
  for (int y = top; y < top + 200; ++y) {
    for (int x = left; x < left + 200; ++x) {
      std::uint8_t* pixel =
          picture->planes[0].data() + static_cast<std::size_t>(y) * picture->strides[0] + x * 4;
      pixel[0] = 250;
      pixel[1] = 250;
      pixel[2] = 250;
    }
  }
  return picture;
}

}  // namespace quillane::test_pictures
