#pragma once
// Decodes the JPEG snapshots of the tests with TurboJPEG: the picture's size and its pixels as
// blue, green, red, unused.
#include <turbojpeg.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "shared/text/bytes.h"

namespace quillane {

struct DecodedJpeg {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;

  std::array<int, 3> pixelAt(int x, int y) const {
    const std::uint8_t* pixel = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    return {pixel[0], pixel[1], pixel[2]};
  }
};

inline std::optional<DecodedJpeg> decodeJpeg(const Bytes& jpeg) {
  tjhandle handle = tjInitDecompress();
  DecodedJpeg decoded;
  int subsampling = 0, colourspace = 0;
  auto* data = const_cast<unsigned char*>(jpeg.data());
  bool ok = tjDecompressHeader3(handle, data, jpeg.size(), &decoded.width, &decoded.height,
                                &subsampling, &colourspace) == 0;
  if (ok) {
    decoded.pixels.resize(static_cast<std::size_t>(decoded.width) * decoded.height * 4);
    ok = tjDecompress2(handle, data, jpeg.size(), decoded.pixels.data(), decoded.width, 0,
                       decoded.height, TJPF_BGRX, 0) == 0;
  }
  tjDestroy(handle);
  if (!ok) return std::nullopt;
  return decoded;
}

// Whether two colours differ by at most `tolerance` in each channel (JPEG is lossy).
inline bool closeColour(std::array<int, 3> a, std::array<int, 3> b, int tolerance = 12) {
  for (int i = 0; i < 3; ++i) {
    if (a[i] - b[i] > tolerance || b[i] - a[i] > tolerance) return false;
  }
  return true;
}

}  // namespace quillane
