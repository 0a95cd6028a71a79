#pragma once
// A progressive JPEG made of `scans` scans, as a hostile sender crafts one: TurboJPEG's
// progressive script writes ten scans for a colour picture, and its last one (a refinement of
// the brightness's detail) is repeated until the count is reached. Each repetition makes a
// decoder pass over the whole picture again. Header-only.
#include <turbojpeg.h>

#include <cstddef>
#include <cstdint>

#include "shared/text/bytes.h"

namespace quillane {

inline constexpr std::size_t kProgressiveScriptScans = 10;

// RGB pixels of `width` x `height` as a JPEG without subsampling, with TurboJPEG's `flags`.
inline Bytes encodedJpeg(const Bytes& rgb, int width, int height, int flags = 0) {
  tjhandle encoder = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(encoder, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 95, flags);
  Bytes jpeg(out, out + size);
  tjFree(out);
  tjDestroy(encoder);
  return jpeg;
}

inline Bytes jpegOfRepeatedScans(int width, int height, std::size_t scans) {
  Bytes pixels(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i % 251);
  Bytes jpeg = encodedJpeg(pixels, width, height, TJFLAG_PROGRESSIVE);
  // The last scan's header begins at the last scan marker; its data runs to the end-of-image
  // marker.
  const std::size_t end = jpeg.size() - 2;
  std::size_t lastScan = 0;
  for (std::size_t i = 2; i + 1 < end; ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) lastScan = i;
  }
  const Bytes repeated(jpeg.begin() + static_cast<std::ptrdiff_t>(lastScan),
                       jpeg.begin() + static_cast<std::ptrdiff_t>(end));
  for (std::size_t count = kProgressiveScriptScans; count < scans; ++count) {
    jpeg.insert(jpeg.end() - 2, repeated.begin(), repeated.end());
  }
  return jpeg;
}

}  // namespace quillane
