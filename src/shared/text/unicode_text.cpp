#include "shared/text/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>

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

// The character break rules of the root locale, created once per thread (creating them is far
// dearer than using them); null when ICU cannot provide them.
icu::BreakIterator* characterBreaks() {
  thread_local const std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> created(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(created) : nullptr;
  }();
  return iterator.get();
}

}  // namespace

std::string firstGraphemeClusters(std::string_view text, std::size_t count) {
  const icu::UnicodeString unicode = fromUtf8(text);
  std::int32_t end = unicode.length();
  if (icu::BreakIterator* characters = characterBreaks()) {
    characters->setText(unicode);
    end = characters->first();
    for (std::size_t taken = 0; taken < count; ++taken) {
      const std::int32_t next = characters->next();
      if (next == icu::BreakIterator::DONE) break;
      end = next;
    }
  } else {
    // Without the break rules fall back to code points.
    end =
        unicode.moveIndex32(0, static_cast<std::int32_t>(std::min<std::size_t>(count, INT32_MAX)));
  }
  return toUtf8(icu::UnicodeString(unicode, 0, end));
}

bool isSingleGraphemeCluster(std::string_view text) {
  const icu::UnicodeString unicode = fromUtf8(text);
  if (unicode.isEmpty()) return false;
  icu::BreakIterator* characters = characterBreaks();
  if (!characters) return unicode.countChar32() == 1;
  characters->setText(unicode);
  characters->first();
  return characters->next() == unicode.length();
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
