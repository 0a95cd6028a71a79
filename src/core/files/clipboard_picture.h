#pragma once
// A received picture turned into the PNG that goes on the clipboard beside the file itself.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "shared/text/bytes.h"

namespace quillane {

class ClipboardPicture {
 public:
  ClipboardPicture() = delete;

  // The longest side of the PNG.
  static constexpr int kMaxLongerSide = 4096;
  // Pictures that declare more pixels than this are not decoded: a small file can declare an
  // enormous picture.
  static constexpr std::uint64_t kMaxDeclaredPixels = 100'000'000;

  // A PNG of the JPEG or PNG picture in `file`, turned upright by its EXIF orientation and
  // scaled to at most kMaxLongerSide on its longer side (never enlarged). Absent for other
  // formats, pictures above kMaxDeclaredPixels and pictures that do not decode.
  static std::optional<Bytes> downsampledPNG(const std::filesystem::path& file);
};

}  // namespace quillane
