#include "shared/media/pixel_format_converter.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quillane {

PixelFormatConverter::PixelFormatConverter() = default;

PixelFormatConverter::~PixelFormatConverter() {
  sws_freeContext(context_);
  for (SwsContext* band : bandContexts_) sws_freeContext(band);
}

namespace {

SwsContext* cachedScaler(SwsContext* context, int sourceFormat, int width, int height,
                         int targetFormat, int outWidth, int outHeight) {
  const int flags = (width == outWidth && height == outHeight) ? SWS_POINT : SWS_BILINEAR;
  context = sws_getCachedContext(context, width, height, static_cast<AVPixelFormat>(sourceFormat),
                                 outWidth, outHeight, static_cast<AVPixelFormat>(targetFormat),
                                 flags, nullptr, nullptr, nullptr);
  if (!context) throw std::runtime_error("no colour converter for these formats");
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // Full range on both sides; RGB is always full range, Y'CbCr is told to be so as well.
  sws_setColorspaceDetails(context, bt709, 1, bt709, 1, 0, 1 << 16, 1 << 16);
  return context;
}

// Pictures at least this high are converted in horizontal bands on several threads when no
// scaling is needed (each band is a picture of its own: nothing crosses a band's edge).
constexpr int kBandedFromHeight = 256;
constexpr unsigned kMaxBands = 4;

}  // namespace

SwsContext* PixelFormatConverter::scaler(int sourceFormat, int width, int height, int targetFormat,
                                         int outWidth, int outHeight) {
  context_ = cachedScaler(context_, sourceFormat, width, height, targetFormat, outWidth, outHeight);
  return context_;
}

VideoPixelBuffer PixelFormatConverter::bgraToNv12(const std::uint8_t* pixels, int width, int height,
                                                  int stride, int outWidth, int outHeight) {
  VideoPixelBuffer out = VideoPixelBuffer::make(VideoPixelFormat::nv12, outWidth, outHeight);
  const unsigned bands = std::min(kMaxBands, std::max(1u, std::thread::hardware_concurrency()));
  if (width == outWidth && height == outHeight && height >= kBandedFromHeight && bands > 1) {
    // Even band heights keep every chroma row inside one band.
    const int bandHeight = (height / static_cast<int>(bands)) & ~1;
    bandContexts_.resize(bands, nullptr);
    std::vector<std::thread> workers;
    for (unsigned band = 0; band < bands; ++band) {
      const int top = static_cast<int>(band) * bandHeight;
      const int rows = band + 1 == bands ? height - top : bandHeight;
      bandContexts_[band] = cachedScaler(bandContexts_[band], AV_PIX_FMT_BGR0, width, rows,
                                         AV_PIX_FMT_NV12, width, rows);
      auto convert = [&, band, top, rows] {
        const std::uint8_t* source[] = {pixels + static_cast<std::size_t>(top) * stride};
        const int sourceStrides[] = {stride};
        std::uint8_t* target[] = {
            out.planes[0].data() + static_cast<std::size_t>(top) * out.strides[0],
            out.planes[1].data() + static_cast<std::size_t>(top / 2) * out.strides[1]};
        sws_scale(bandContexts_[band], source, sourceStrides, 0, rows, target, out.strides);
      };
      if (band + 1 == bands) {
        convert();
      } else {
        workers.emplace_back(convert);
      }
    }
    for (auto& worker : workers) worker.join();
    return out;
  }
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
