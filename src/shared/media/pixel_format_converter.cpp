#include "shared/media/pixel_format_converter.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <stdexcept>

namespace quillane {

PixelFormatConverter::PixelFormatConverter() = default;

PixelFormatConverter::~PixelFormatConverter() { sws_freeContext(context_); }

SwsContext* PixelFormatConverter::scaler(int sourceFormat, int width, int height, int targetFormat,
                                         int outWidth, int outHeight) {
  const int flags = (width == outWidth && height == outHeight) ? SWS_POINT : SWS_BILINEAR;
  context_ = sws_getCachedContext(context_, width, height, static_cast<AVPixelFormat>(sourceFormat),
                                  outWidth, outHeight, static_cast<AVPixelFormat>(targetFormat),
                                  flags, nullptr, nullptr, nullptr);
  if (!context_) throw std::runtime_error("no colour converter for these formats");
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // Full range on both sides; RGB is always full range, Y'CbCr is told to be so as well.
  sws_setColorspaceDetails(context_, bt709, 1, bt709, 1, 0, 1 << 16, 1 << 16);
  return context_;
}

VideoPixelBuffer PixelFormatConverter::bgraToNv12(const std::uint8_t* pixels, int width, int height,
                                                  int stride, int outWidth, int outHeight) {
  VideoPixelBuffer out = VideoPixelBuffer::make(VideoPixelFormat::nv12, outWidth, outHeight);
  SwsContext* context =
      scaler(AV_PIX_FMT_BGR0, width, height, AV_PIX_FMT_NV12, outWidth, outHeight);
  const std::uint8_t* source[] = {pixels};
  const int sourceStrides[] = {stride};
  std::uint8_t* target[] = {out.planes[0].data(), out.planes[1].data()};
  sws_scale(context, source, sourceStrides, 0, height, target, out.strides);
  return out;
}

VideoPixelBuffer PixelFormatConverter::toBgra(int avPixelFormat, const std::uint8_t* const planes[],
                                              const int strides[], int width, int height,
                                              int outWidth, int outHeight) {
  if (outWidth <= 0 || outHeight <= 0) {
    outWidth = width;
    outHeight = height;
  }
  // The decoder reports full-range 4:2:0 as the "J" formats; the scaler wants the plain ones
  // with the range set separately.
  int source = avPixelFormat;
  if (source == AV_PIX_FMT_YUVJ420P) source = AV_PIX_FMT_YUV420P;
  VideoPixelBuffer out = VideoPixelBuffer::make(VideoPixelFormat::bgra, outWidth, outHeight);
  SwsContext* context = scaler(source, width, height, AV_PIX_FMT_BGRA, outWidth, outHeight);
  std::uint8_t* target[] = {out.planes[0].data()};
  sws_scale(context, planes, strides, 0, height, target, out.strides);
  return out;
}

}  // namespace quillane
