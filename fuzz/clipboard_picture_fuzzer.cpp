// Reads arbitrary bytes as a picture a phone sent for the clipboard: the EXIF orientation, the
// JPEG and PNG headers, the pixel limits, the scaled decode and the PNG written from it. Every
// input gives either a PNG of at most 4096 pixels a side or a reason, and nothing is read
// outside the input.
#include <png.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/files/clipboard_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quillane::ByteView bytes(data, size);
  const int orientation = quillane::ClipboardPicture::exifOrientation(bytes);
  if (orientation < 1 || orientation > 8) std::abort();

  const auto conversion = quillane::ClipboardPicture::convert(bytes);
  if (!conversion.png) {
    if (conversion.refusal.empty()) std::abort();
    return 0;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, conversion.png->data(), conversion.png->size())) {
    std::abort();
  }
  const bool fits = image.width >= 1 && image.height >= 1 &&
                    image.width <= quillane::ClipboardPicture::kMaxLongerSide &&
                    image.height <= quillane::ClipboardPicture::kMaxLongerSide;
  png_image_free(&image);
  if (!fits) std::abort();
  return 0;
}
