#include "core/desktop/snapshot_jpeg_encoder.h"

extern "C" {
#include <libswscale/swscale.h>
}
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>

#include "core/desktop/screen_capture_error.h"

namespace quillane {

SnapshotJpegEncoder::Planes SnapshotJpegEncoder::Planes::of(std::int32_t width, std::int32_t height,
                                                            Bytes& storage) {
  const int chromaWidth = (width + 1) / 2;
  const int chromaHeight = (height + 1) / 2;
  const std::size_t lumaBytes = static_cast<std::size_t>(width) * height;
  const std::size_t chromaBytes = static_cast<std::size_t>(chromaWidth) * chromaHeight;
  storage.resize(lumaBytes + 2 * chromaBytes);
  Planes planes;
  planes.data[0] = storage.data();
  planes.data[1] = storage.data() + lumaBytes;
  planes.data[2] = storage.data() + lumaBytes + chromaBytes;
  planes.strides[0] = width;
  planes.strides[1] = chromaWidth;
  planes.strides[2] = chromaWidth;
  return planes;
}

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

  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int failed = 0;
  if (width == image.width && height == image.height) {
    // Full size: TurboJPEG reads the grabbed pixels as they are.
    failed =
        tjCompress2(static_cast<tjhandle>(compressor_), image.pixels, width, image.stride, height,
                    TJPF_BGRX, &jpeg, &size, TJSAMP_420, turboQuality(quality), TJFLAG_FASTDCT);
  } else {
    // Scaled: TurboJPEG turns the pixels into the full-range 4:2:0 planes a JPEG is made of,
    // libswscale scales those planes (no colour conversion on its side), and TurboJPEG
    // compresses the scaled planes. Both libraries convert colours with SIMD code only this way.
    Planes source = Planes::of(image.width, image.height, sourcePlanes_);
    if (tjEncodeYUVPlanes(static_cast<tjhandle>(compressor_), image.pixels, image.width,
                          image.stride, image.height, TJPF_BGRX, source.data, source.strides,
                          TJSAMP_420, TJFLAG_FASTDCT) != 0) {
      throw ScreenCaptureError(Case::jpegFinishFailed);
    }
    scaler_ =
        sws_getCachedContext(scaler_, image.width, image.height, AV_PIX_FMT_YUV420P, width, height,
                             AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler_) throw ScreenCaptureError(Case::jpegSetupFailed);
    // Full range on both sides: the values are scaled as they are, never squeezed.
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(scaler_, coefficients, /*srcRange=*/1, coefficients,
                             /*dstRange=*/1, 0, 1 << 16, 1 << 16);
    Planes target = Planes::of(width, height, scaledPlanes_);
    if (sws_scale(scaler_, source.data, source.strides, 0, image.height, target.data,
                  target.strides) != height) {
      throw ScreenCaptureError(Case::jpegFinishFailed);
    }
    failed = tjCompressFromYUVPlanes(
        static_cast<tjhandle>(compressor_), const_cast<const unsigned char**>(target.data), width,
        target.strides, height, TJSAMP_420, &jpeg, &size, turboQuality(quality), TJFLAG_FASTDCT);
  }
  if (failed != 0 || !jpeg) {
    tjFree(jpeg);
    throw ScreenCaptureError(Case::jpegFinishFailed);
  }
  Bytes bytes(jpeg, jpeg + size);
  tjFree(jpeg);
  return bytes;
}

}  // namespace quillane
