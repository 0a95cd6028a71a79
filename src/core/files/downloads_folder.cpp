#include "core/files/downloads_folder.h"

#include <fstream>
#include <optional>
#include <string>

namespace quillane {
namespace {

constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
constexpr std::string_view kHomePrefix = "$HOME";

// The shell-quoted value of the line: inside double quotes, with backslash escapes.
std::optional<std::string> quotedValue(std::string_view text) {
  if (text.size() < 2 || text.front() != '"') return std::nullopt;
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      value += text[++i];
    } else if (text[i] == '"') {
      return value;
    } else {
      value += text[i];
    }
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path ownersDownloadsFolder(const std::filesystem::path& home) {
  const std::filesystem::path fallback = home / "Downloads";
  std::ifstream in(home / ".config" / "user-dirs.dirs");
  std::optional<std::filesystem::path> configured;
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, kKey.size(), kKey) != 0) continue;
    const auto value = quotedValue(std::string_view(line).substr(start + kKey.size()));
    if (!value) continue;
    if (value->starts_with(kHomePrefix) &&
        (value->size() == kHomePrefix.size() || (*value)[kHomePrefix.size()] == '/')) {
      configured = home / value->substr(std::min(value->size(), kHomePrefix.size() + 1));
    } else if (value->starts_with('/')) {
      configured = *value;
    }
  }
  if (!configured) return fallback;
  // "$HOME/" is how a folder is switched off: files then go to Downloads anyway.
  const auto normal = configured->lexically_normal();
  if (normal == home.lexically_normal() || normal == (home / "").lexically_normal()) {
    return fallback;
  }
  return normal;
}

}  // namespace quillane
