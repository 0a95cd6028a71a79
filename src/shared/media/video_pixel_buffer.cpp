#include "shared/media/video_pixel_buffer.h"

namespace quillane {

VideoPixelBuffer VideoPixelBuffer::make(VideoPixelFormat format, int width, int height) {
  VideoPixelBuffer buffer;
  buffer.format = format;
  buffer.width = width;
  buffer.height = height;
  if (format == VideoPixelFormat::bgra) {
    buffer.strides[0] = width * 4;
    buffer.planes[0].assign(static_cast<std::size_t>(buffer.strides[0]) * height, 0);
  } else {
    buffer.strides[0] = width;
    buffer.strides[1] = width;
    buffer.planes[0].assign(static_cast<std::size_t>(width) * height, 0);
    buffer.planes[1].assign(static_cast<std::size_t>(width) * (height / 2), 128);
  }
  return buffer;
}

VideoPixelBuffer::Colour VideoPixelBuffer::bgraAt(int x, int y) const {
  const std::uint8_t* pixel =
      planes[0].data() + static_cast<std::size_t>(y) * strides[0] + static_cast<std::size_t>(x) * 4;
  return {pixel[0], pixel[1], pixel[2]};
}

}  // namespace quillane
