#pragma once
// Scales a grabbed picture (libswscale) and compresses it to JPEG (TurboJPEG). Keeps its
// scaler and compressor between pictures; one caller at a time.
#include <cstdint>

#include "platform/screen_capturer.h"
#include "shared/text/bytes.h"

struct SwsContext;

namespace quillane {

class SnapshotJpegEncoder {
 public:
  SnapshotJpegEncoder();
  ~SnapshotJpegEncoder();
  SnapshotJpegEncoder(const SnapshotJpegEncoder&) = delete;
  SnapshotJpegEncoder& operator=(const SnapshotJpegEncoder&) = delete;

  // The JPEG of `image` at `width` × `height` pixels (the picture is scaled when they differ)
  // and `quality`, clamped to 0.1 … 1.0. Throws ScreenCaptureError: jpegSetupFailed when the
  // sizes are unusable or no compressor can be made, jpegFinishFailed when compression fails.
  Bytes encode(const ScreenImage& image, std::int32_t width, std::int32_t height, double quality);

  // The TurboJPEG quality (1 … 100) of a quality from 0 to 1: clamped to 0.1 … 1.0, then
  // rounded to the nearest whole percent.
  static int turboQuality(double quality);

 private:
  void* compressor_ = nullptr;
  SwsContext* scaler_ = nullptr;
  // The luma and chroma planes of a picture of 4:2:0 JPEG, in one buffer.
  struct Planes {
    std::uint8_t* data[4] = {};
    int strides[4] = {};
    static Planes of(std::int32_t width, std::int32_t height, Bytes& storage);
  };

  // The planes of the grabbed and of the scaled picture, reused from one picture to the next.
  Bytes sourcePlanes_;
  Bytes scaledPlanes_;
};

}  // namespace quillane
