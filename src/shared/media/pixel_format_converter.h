#pragma once
// Colour conversion between packed BGRA (or BGRX) and 4:2:0 Y'CbCr, always full range with the
// BT.709 matrix, over libswscale. One converter keeps its scaler for one pair of formats and
// sizes and makes a new one when they change. Not thread-safe: one caller at a time.
#include <cstdint>
#include <memory>
#include <vector>

#include "shared/media/video_pixel_buffer.h"

struct SwsContext;

namespace quillane {

class PixelFormatConverter {
 public:
  PixelFormatConverter();
  ~PixelFormatConverter();
  PixelFormatConverter(const PixelFormatConverter&) = delete;
  PixelFormatConverter& operator=(const PixelFormatConverter&) = delete;

  // Packed 4-byte pixels (blue, green, red, unused) to an nv12 buffer of the same size, scaled
  // to `outWidth` × `outHeight` (both even).
  VideoPixelBuffer bgraToNv12(const std::uint8_t* pixels, int width, int height, int stride,
                              int outWidth, int outHeight);
  VideoPixelBuffer bgraToNv12(const VideoPixelBuffer& bgra) {
    return bgraToNv12(bgra.planes[0].data(), bgra.width, bgra.height, bgra.strides[0], bgra.width,
                      bgra.height);
  }
  // Planes of libavcodec's pixel format `avPixelFormat` (full range) to a bgra buffer, scaled
  // to `outWidth` × `outHeight` when given.
  VideoPixelBuffer toBgra(int avPixelFormat, const std::uint8_t* const planes[],
                          const int strides[], int width, int height, int outWidth = 0,
                          int outHeight = 0);

 private:
  SwsContext* scaler(int sourceFormat, int width, int height, int targetFormat, int outWidth,
                     int outHeight);

  SwsContext* context_ = nullptr;
  // One scaler per band of a banded conversion.
  std::vector<SwsContext*> bandContexts_;
};

}  // namespace quillane
