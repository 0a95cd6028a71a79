#include "core/files/media_types.h"

#include <array>

#include "shared/text/unicode_text.h"

namespace quillane {
namespace {

struct MediaType {
  std::string_view mimeType;
  // The preferred extension first; empty for a type without one.
  std::array<std::string_view, 3> extensions;
  bool picture = false;
};

// Common types of files a phone shares, and a few aliases they are sent under.
constexpr std::array kMediaTypes{
    MediaType{"image/jpeg", {"jpeg", "jpg", "jpe"}, true},
    MediaType{"image/jpg", {"jpeg", "jpg"}, true},
    MediaType{"image/png", {"png"}, true},
    MediaType{"image/gif", {"gif"}, true},
    MediaType{"image/heic", {"heic"}, true},
    MediaType{"image/heif", {"heif"}, true},
    MediaType{"image/webp", {"webp"}, true},
    MediaType{"image/tiff", {"tiff", "tif"}, true},
    MediaType{"image/bmp", {"bmp"}, true},
    MediaType{"image/svg+xml", {"svg"}, true},
    MediaType{"image/x-icon", {"ico"}, true},
    MediaType{"image/avif", {"avif"}, true},
    MediaType{"application/pdf", {"pdf"}},
    MediaType{"text/plain", {"txt", "text"}},
    MediaType{"text/csv", {"csv"}},
    MediaType{"text/html", {"html", "htm"}},
    MediaType{"text/markdown", {"md", "markdown"}},
    MediaType{"application/json", {"json"}},
    MediaType{"application/xml", {"xml"}},
    MediaType{"application/zip", {"zip"}},
    MediaType{"application/gzip", {"gz"}},
    MediaType{"application/x-tar", {"tar"}},
    MediaType{"application/rtf", {"rtf"}},
    MediaType{"application/msword", {"doc"}},
    MediaType{"application/vnd.openxmlformats-officedocument.wordprocessingml.document", {"docx"}},
    MediaType{"application/vnd.ms-excel", {"xls"}},
    MediaType{"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {"xlsx"}},
    MediaType{"application/vnd.ms-powerpoint", {"ppt"}},
    MediaType{"application/vnd.openxmlformats-officedocument.presentationml.presentation",
              {"pptx"}},
    MediaType{"application/vnd.apple.pkpass", {"pkpass"}},
    MediaType{"text/calendar", {"ics"}},
    MediaType{"text/vcard", {"vcf"}},
    MediaType{"audio/mpeg", {"mp3"}},
    MediaType{"audio/mp4", {"m4a"}},
    MediaType{"audio/x-m4a", {"m4a"}},
    MediaType{"audio/wav", {"wav"}},
    MediaType{"audio/aac", {"aac"}},
    MediaType{"video/mp4", {"mp4"}},
    MediaType{"video/quicktime", {"mov", "qt"}},
    MediaType{"video/x-m4v", {"m4v"}},
    MediaType{"application/octet-stream", {}},
};

const MediaType* byMimeType(std::string_view mimeType) {
  const std::string lowered = lowercasedASCII(mimeType);
  for (const auto& type : kMediaTypes) {
    if (type.mimeType == lowered) return &type;
  }
  return nullptr;
}

const MediaType* byExtension(std::string_view extension) {
  if (extension.empty()) return nullptr;
  const std::string lowered = lowercasedASCII(extension);
  for (const auto& type : kMediaTypes) {
    for (const auto known : type.extensions) {
      if (!known.empty() && known == lowered) return &type;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> MediaTypes::preferredExtension(std::string_view mimeType) {
  const MediaType* type = byMimeType(mimeType);
  if (!type || type->extensions[0].empty()) return std::nullopt;
  return std::string(type->extensions[0]);
}

bool MediaTypes::isPicture(const std::optional<std::string>& mimeType, std::string_view fileName) {
  if (mimeType) {
    if (const MediaType* type = byMimeType(*mimeType)) return type->picture;
  }
  const auto dot = fileName.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const MediaType* type = byExtension(fileName.substr(dot + 1));
  return type && type->picture;
}

}  // namespace quillane
