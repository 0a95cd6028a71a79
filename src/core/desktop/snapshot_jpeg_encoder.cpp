#include "core/desktop/snapshot_jpeg_encoder.h"

extern "C" {
#include <libswscale/swscale.h>
}
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>

#include "core/desktop/screen_capture_error.h"

namespace quillane {

SnapshotJpegEncoder::SnapshotJpegEncoder() = default;

SnapshotJpegEncoder::~SnapshotJpegEncoder() {
  if (compressor_) tjDestroy(static_cast<tjhandle>(compressor_));
  sws_freeContext(scaler_);
}

int SnapshotJpegEncoder::turboQuality(double quality) {
  const double clamped = std::clamp(std::isnan(quality) ? 1.0 : quality, 0.1, 1.0);
  return static_cast<int>(std::lround(clamped * 100));
}

Bytes SnapshotJpegEncoder::encode(const ScreenImage& image, std::int32_t width, std::int32_t height,
                                  double quality) {
  using Case = ScreenCaptureError::Case;
  if (!image.pixels || image.width <= 0 || image.height <= 0 || width <= 0 || height <= 0) {
    throw ScreenCaptureError(Case::jpegSetupFailed);
  }
  if (!compressor_) compressor_ = tjInitCompress();
  if (!compressor_) throw ScreenCaptureError(Case::jpegSetupFailed);

  const std::uint8_t* pixels = image.pixels;
  int stride = image.stride;
  if (width != image.width || height != image.height) {
    scaler_ =
        sws_getCachedContext(scaler_, image.width, image.height, AV_PIX_FMT_BGR0, width, height,
                             AV_PIX_FMT_BGR0, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler_) throw ScreenCaptureError(Case::jpegSetupFailed);
    stride = width * 4;
    scaled_.resize(static_cast<std::size_t>(stride) * height);
    const std::uint8_t* source[4] = {image.pixels, nullptr, nullptr, nullptr};
    const int sourceStride[4] = {image.stride, 0, 0, 0};
    std::uint8_t* target[4] = {scaled_.data(), nullptr, nullptr, nullptr};
    const int targetStride[4] = {stride, 0, 0, 0};
    if (sws_scale(scaler_, source, sourceStride, 0, image.height, target, targetStride) != height) {
      throw ScreenCaptureError(Case::jpegFinishFailed);
    }
    pixels = scaled_.data();
  }

  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int failed =
      tjCompress2(static_cast<tjhandle>(compressor_), pixels, width, stride, height, TJPF_BGRX,
                  &jpeg, &size, TJSAMP_420, turboQuality(quality), TJFLAG_FASTDCT);
  if (failed != 0 || !jpeg) {
    tjFree(jpeg);
    throw ScreenCaptureError(Case::jpegFinishFailed);
  }
  Bytes bytes(jpeg, jpeg + size);
  tjFree(jpeg);
  return bytes;
}

}  // namespace quillane
