#pragma once
// The file types this computer knows by MIME type and by file-name extension: which extension a
// type is saved with and which types are pictures.
#include <optional>
#include <string>
#include <string_view>

namespace quillane {

class MediaTypes {
 public:
  MediaTypes() = delete;

  // The extension a file of this MIME type is given when its name has none; absent for types
  // that are unknown or have no extension of their own (generic data).
  static std::optional<std::string> preferredExtension(std::string_view mimeType);

  // Whether a file is a picture: by its MIME type when that type is known, else by the
  // extension of `fileName`; unknown to both is not a picture.
  static bool isPicture(const std::optional<std::string>& mimeType, std::string_view fileName);
};

}  // namespace quillane
