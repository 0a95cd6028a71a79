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

// Calls `visit` with the end of each user-perceived character in turn (its UTF-16 position and
// its UTF-8 byte offset), code points standing in without the break rules, until it returns
// false.
template <class Visit>
void forEachCharacterEnd(const icu::UnicodeString& unicode, Visit visit) {
  std::size_t bytes = 0;
  std::int32_t position = 0;
  auto reach = [&](std::int32_t end) {
    while (position < end) {
      bytes += static_cast<std::size_t>(U8_LENGTH(unicode.char32At(position)));
      position = unicode.moveIndex32(position, 1);
    }
    return visit(end, bytes);
  };
  if (icu::BreakIterator* characters = characterBreaks()) {
    characters->setText(unicode);
    characters->first();
    for (std::int32_t end = characters->next(); end != icu::BreakIterator::DONE;
         end = characters->next()) {
      if (!reach(end)) return;
    }
  } else {
    for (std::int32_t end = 0; end < unicode.length();) {
      end = unicode.moveIndex32(end, 1);
      if (!reach(end)) return;
    }
  }
}

}  // namespace

std::string firstGraphemeClusters(std::string_view text, std::size_t count, std::size_t maxBytes) {
  // A character holds at least one code point: a well-formed text of no more code points than
  // `count` and no more bytes than `maxBytes` (the usual case) is whole, without the break rules.
  if (text.size() <= maxBytes) {
    std::size_t codePoints = 0;
    for (const char byte : text) {
      if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++codePoints;
    }
    if (codePoints <= count && isWellFormedUTF8(text)) return std::string(text);
  }
  const icu::UnicodeString unicode = fromUtf8(text);
  std::int32_t cut = 0;
  std::size_t taken = 0;
  forEachCharacterEnd(unicode, [&](std::int32_t end, std::size_t endBytes) {
    if (taken == count || endBytes > maxBytes) return false;
    cut = end;
    ++taken;
    return true;
  });
  return toUtf8(icu::UnicodeString(unicode, 0, cut));
}

std::size_t graphemeClusterCount(std::string_view text) {
  std::size_t count = 0;
  forEachCharacterEnd(fromUtf8(text), [&](std::int32_t, std::size_t) { return ++count, true; });
  return count;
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

namespace {

// The text whole when it fits in `maxBytes`, else its first bytes up to a code point boundary
// followed by `mark`.
std::string cutAtCodePoint(std::string_view text, std::size_t maxBytes, std::string_view mark) {
  if (text.size() <= maxBytes) return std::string(text);
  std::size_t end = maxBytes;
  // Back off over continuation bytes so no code point is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  out += mark;
  return out;
}

}  // namespace

std::string boundedSenderText(std::string_view text, std::size_t maxBytes) {
  return cutAtCodePoint(text, maxBytes, kCutTextMark);
}

std::string echoedSenderValue(std::string_view text) {
  return cutAtCodePoint(text, kMaxEchoedValueBytes, kEchoCutMark);
}

std::string decodingUTF8Leniently(std::string_view bytes) {
  if (isWellFormedUTF8(bytes)) return std::string(bytes);
  return toUtf8(fromUtf8(bytes));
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
