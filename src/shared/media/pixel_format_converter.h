#pragma once
// Colour conversion between packed BGRA (or BGRX) and 4:2:0 Y'CbCr, always full range with the
// BT.709 matrix. Packed pixels to 4:2:0 go through zimg, which has a vector path for this
// matrix and range (the libyuv of this system converts to BT.601 only, and libswscale leaves
// its vector path for full range): rows are split into planes a few at a time (libyuv) and fed
// to a conversion graph that also scales. 4:2:0 to packed pixels goes through libyuv when the
// size stays, else through libswscale. A converter keeps its graphs and scalers for one pair of
// formats and sizes and makes new ones when they change; it starts no threads. Not
// thread-safe: one caller at a time.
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

  // Packed 4-byte pixels (blue, green, red, unused) into `out`, an nv12 buffer whose size is
  // the size wanted (both sides even): scaled when it differs from `width` × `height`. Throws
  // std::runtime_error when the conversion cannot be set up.
  void bgraToNv12(const std::uint8_t* pixels, int width, int height, int stride,
                  VideoPixelBuffer& out);
  // The same into a new buffer of `outWidth` × `outHeight`.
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
  // The same into `out`, a bgra buffer whose size is the size wanted.
  void toBgra(int avPixelFormat, const std::uint8_t* const planes[], const int strides[], int width,
              int height, VideoPixelBuffer& out);

 private:
  struct Graph;
  Graph& graphFor(int width, int height, int outWidth, int outHeight);
  SwsContext* scaler(int sourceFormat, int width, int height, int targetFormat, int outWidth,
                     int outHeight);

  SwsContext* context_ = nullptr;
  std::unique_ptr<Graph> graph_;
};

}  // namespace quillane
