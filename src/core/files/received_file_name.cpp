#include "core/files/received_file_name.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "core/files/media_types.h"
#include "shared/text/unicode_text.h"
#include "shared/text/uuid.h"

namespace quillane {
namespace {

constexpr std::string_view kFallbackPrefix = "From phone ";
// The widest numbering a candidate gets: " 500".
const std::size_t kNumberingBytes = 1 + std::to_string(ReceivedFileName::kMaxNumber).size();

template <class Visit>
void forEachCodePoint(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t offset = 0; offset < length;) {
    const std::int32_t start = offset;
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    visit(c,
          text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
  }
}

// The part after the last "/", trailing separators ignored; backslashes count as "/".
std::string lastPathComponent(std::string_view offered) {
  std::string path(offered);
  std::replace(path.begin(), path.end(), '\\', '/');
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// Without control and format characters (line breaks, NUL, direction overrides, zero-width
// joiners) and without "/" and ":". Ill-formed bytes become U+FFFD.
std::string withoutUnsafeCharacters(std::string_view text) {
  std::string kept;
  forEachCodePoint(text, [&](UChar32 c, std::string_view encoded) {
    if (c < 0) {
      kept += "\uFFFD";
      return;
    }
    const auto type = u_charType(c);
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || c == '/' || c == ':') return;
    kept += encoded;
  });
  return kept;
}

std::string withoutLeadingDotsAndSpace(std::string text) {
  for (;;) {
    std::string next = trimmingWhitespaceAndNewlines(text);
    next.erase(0, next.find_first_not_of('.') == std::string::npos ? next.size()
                                                                   : next.find_first_not_of('.'));
    if (next == text) return next;
    text = std::move(next);
  }
}

bool isLetterOrNumber(UChar32 c) {
  return c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool isKeptExtension(std::string_view extension) {
  if (extension.empty() ||
      graphemeClusterCount(extension) > ReceivedFileName::kMaxExtensionCharacters) {
    return false;
  }
  bool letters = true;
  forEachCodePoint(extension, [&](UChar32 c, std::string_view) { letters &= isLetterOrNumber(c); });
  return letters;
}

std::string fallbackName(Date now) {
  std::string time = iso8601Text(now);
  std::replace(time.begin(), time.end(), ':', '-');
  return std::string(kFallbackPrefix) + time;
}

}  // namespace

ReceivedFileName::Parts ReceivedFileName::split(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string ReceivedFileName::safe(std::string_view offered,
                                   const std::optional<std::string>& mimeType, Date now) {
  const std::string cleaned =
      withoutLeadingDotsAndSpace(withoutUnsafeCharacters(lastPathComponent(offered)));
  auto [base, extension] = split(cleaned);
  if (extension.empty() && mimeType) {
    extension = MediaTypes::preferredExtension(*mimeType).value_or("");
  }
  if (base.find_first_not_of('.') == std::string::npos) base = fallbackName(now);
  if (!isKeptExtension(extension)) extension.clear();

  // Linux limits a name to 255 bytes: the base gives way so that "base 500.extension" fits.
  const std::size_t extensionBytes = extension.empty() ? 0 : extension.size() + 1;
  base = firstGraphemeClusters(base, kMaxBaseCharacters,
                               kMaxNameBytes - kNumberingBytes - extensionBytes);
  std::string name = extension.empty() ? base : base + "." + extension;
  if (!isPlain(name)) name = std::string(kFallbackPrefix) + Uuid::random().upperText().substr(0, 8);
  return name;
}

bool ReceivedFileName::isPlain(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.front() != '.' &&
         name.find('/') == std::string_view::npos && name.find(':') == std::string_view::npos;
}

std::string ReceivedFileName::numbered(std::string_view name, int number) {
  if (number <= 1) return std::string(name);
  const auto [base, extension] = split(name);
  std::string candidate = base + " " + std::to_string(number);
  if (!extension.empty()) candidate += "." + extension;
  return candidate;
}

}  // namespace quillane
