#include "shared/text/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace quillane {
namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool isWhitespaceOrNewline(UChar32 c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  const auto type = u_charType(c);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// The UTF-8 byte offsets at which the user-perceived characters of a text end, in order; code
// points stand in when the break rules cannot be had.
std::vector<std::size_t> characterEnds(std::string_view text) {
  const icu::UnicodeString unicode = fromUtf8(text);
  std::vector<std::int32_t> ends;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status) && characters) {
    characters->setText(unicode);
    characters->first();
    for (std::int32_t at = characters->next(); at != icu::BreakIterator::DONE;
         at = characters->next()) {
      ends.push_back(at);
    }
  } else {
    for (std::int32_t at = 0; at < unicode.length();) {
      at = unicode.moveIndex32(at, 1);
      ends.push_back(at);
    }
  }
  // UTF-16 positions to UTF-8 byte offsets of the (well-formed) re-encoded text.
  std::vector<std::size_t> byteEnds;
  byteEnds.reserve(ends.size());
  std::size_t bytes = 0;
  std::int32_t position = 0;
  for (const std::int32_t end : ends) {
    while (position < end) {
      const UChar32 c = unicode.char32At(position);
      bytes += static_cast<std::size_t>(U8_LENGTH(c));
      position = unicode.moveIndex32(position, 1);
    }
    byteEnds.push_back(bytes);
  }
  return byteEnds;
}

}  // namespace

std::size_t characterCount(std::string_view text) { return characterEnds(text).size(); }

std::string prefixOfCharacters(std::string_view text, std::size_t maxCharacters,
                               std::size_t maxBytes) {
  // Ill-formed input is re-encoded first, so offsets refer to the well-formed text.
  const std::string wellFormed = toUtf8(fromUtf8(text));
  std::size_t cut = 0;
  std::size_t taken = 0;
  for (const std::size_t end : characterEnds(wellFormed)) {
    if (taken == maxCharacters || end > maxBytes) break;
    cut = end;
    ++taken;
  }
  return wellFormed.substr(0, cut);
}

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
  const icu::UnicodeString unicode = fromUtf8(text);
  int32_t start = 0;
  int32_t end = unicode.length();
  while (start < end && isWhitespaceOrNewline(unicode.char32At(start))) {
    start = unicode.moveIndex32(start, 1);
  }
  while (end > start) {
    const int32_t previous = unicode.moveIndex32(end, -1);
    if (!isWhitespaceOrNewline(unicode.char32At(previous))) break;
    end = previous;
  }
  return toUtf8(icu::UnicodeString(unicode, start, end - start));
}

std::string lowercasedText(std::string_view text) {
  return toUtf8(fromUtf8(text).toLower(icu::Locale::getRoot()));
}

std::string uppercasedText(std::string_view text) {
  return toUtf8(fromUtf8(text).toUpper(icu::Locale::getRoot()));
}

bool isWellFormedUTF8(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  for (std::int32_t offset = 0; offset < length;) {
    UChar32 c;
    U8_NEXT(data, offset, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string lowercasedASCII(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

}  // namespace quillane
