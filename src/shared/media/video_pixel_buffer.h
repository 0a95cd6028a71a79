#pragma once
// One picture of a live video stream with its presentation time: packed 8-bit blue, green, red,
// alpha (what a camera or a decoder gives), or bi-planar 4:2:0 full-range Y'CbCr (what the
// screen source hands the encoder: a luma plane, then one plane of interleaved Cb, Cr at half
// width and height).
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace quillane {

enum class VideoPixelFormat { bgra, nv12 };

struct VideoPixelBuffer {
  VideoPixelFormat format = VideoPixelFormat::bgra;
  int width = 0;
  int height = 0;
  // bgra: one plane; nv12: luma, then interleaved chroma.
  std::vector<std::uint8_t> planes[2];
  int strides[2] = {0, 0};

  // A zero-filled buffer of the given size (width and height of an nv12 buffer must be even).
  static VideoPixelBuffer make(VideoPixelFormat format, int width, int height);

  // The blue, green, red bytes of pixel (x, y) of a bgra buffer.
  struct Colour {
    int blue = 0;
    int green = 0;
    int red = 0;
  };
  Colour bgraAt(int x, int y) const;
};

// Buffers travel between threads without copies.
using VideoPixelBufferRef = std::shared_ptr<const VideoPixelBuffer>;

// A time as a rational number of seconds, `value` ÷ `timescale`; invalid when the time scale is
// not positive.
struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;

  static MediaTime invalid() { return {}; }
  bool valid() const { return timescale > 0; }

  // Whole milliseconds, halves away from zero; none when invalid or out of the 64-bit range.
  std::optional<std::int64_t> millis() const {
    if (!valid()) return std::nullopt;
    const double result = std::round(static_cast<double>(value) * 1000.0 / timescale);
    if (!std::isfinite(result) || result >= 9.2233720368547758e18 ||
        result < -9.2233720368547758e18) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(result);
  }

  bool operator==(const MediaTime&) const = default;
};

}  // namespace quillane
