#pragma once
// A received picture turned into the PNG that goes on the clipboard beside the file itself.
//
// The picture comes from a phone and is read before anyone looks at it, so its headers are not
// trusted: a few hundred bytes can declare billions of pixels. A JPEG is decoded already scaled
// down close to the result's size; a picture that must be decoded whole (a PNG, a JPEG whose
// scans are stored apart) gets a lower pixel limit; a JPEG of more scans than encoders write is
// refused; and one conversion runs at a time in the whole process, however many transfers
// finish together.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "shared/text/bytes.h"

namespace quillane {

class ClipboardPicture {
 public:
  ClipboardPicture() = delete;

  // The longest side of the PNG.
  static constexpr int kMaxLongerSide = 4096;
  // A JPEG decoded scaled down declaring more pixels than this is refused. Scaled decoding keeps
  // its pixels below 5120 x 5120 (about 80 MB) whatever it declares.
  static constexpr std::uint64_t kMaxDeclaredPixels = 100'000'000;
  // A picture decoded at its full size (a PNG, whose decoder cannot scale, or a progressive or
  // multi-scan JPEG, whose decoder buffers the whole image) declaring more pixels than this is
  // refused: 24 megapixels take 96 MB as RGBA.
  static constexpr std::uint64_t kMaxWholeDecodePixels = 24'000'000;
  // A JPEG of more scans than this is refused before it is decoded: each scan is a pass over
  // the whole image, so a few hundred kilobytes of repeated scans cost seconds of decoding.
  // Encoders write far fewer: libjpeg's progressive scripts at most 6 per component (60 for the
  // 10 components it takes), encoders that search for the smallest file a few dozen.
  static constexpr std::size_t kMaxJPEGScans = 100;

  // The PNG, or why there is none.
  struct Conversion {
    std::optional<Bytes> png;
    std::string refusal;
  };

  // A PNG of the JPEG or PNG picture in `file`, turned upright by its EXIF orientation and
  // scaled to at most kMaxLongerSide on its longer side (never enlarged). None, with the reason,
  // for a file that cannot be read, other formats, pictures above the pixel limits and pictures
  // that do not decode.
  static Conversion downsampledPNG(const std::filesystem::path& file);
  // The same for the bytes of a picture.
  static Conversion convert(ByteView picture);

  // The size a JPEG of `width` x `height` is decoded at: the smallest of the decoder's scales
  // whose longer side still reaches kMaxLongerSide (or the full size when it is not larger).
  struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
  };
  static Size jpegDecodeSize(int width, int height);

  // The EXIF orientation (1 to 8) of a JPEG, 1 when it has none or it cannot be read.
  static int exifOrientation(ByteView jpeg);
  // The number of scans a decoder finds in a JPEG, up to its end of image.
  static std::size_t jpegScanCount(ByteView jpeg);
};

}  // namespace quillane
