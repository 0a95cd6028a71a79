#pragma once
// A long text of the kinds of characters owners type, for typing tests and benchmarks: letters,
// digits, punctuation and spaces with accented Latin, €, Greek, Cyrillic, Chinese, Japanese and
// Korean among them, and a new line now and then. The same text every time.
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <cstddef>
#include <cstdint>
#include <string>

namespace quillane {

// `characters` code points of mixed text.
inline std::u32string mixedTypingCodePoints(std::size_t characters) {
  static const std::u32string kAlphabet = [] {
    std::u32string alphabet;
    for (char32_t c = U' '; c <= U'~'; ++c) alphabet += c;
    return alphabet + U"éüßñçøå€£Ωπλжщя中文字日本語한국\n";
  }();
  std::u32string text;
  std::uint32_t state = 20240611;
  for (std::size_t i = 0; i < characters; ++i) {
    state = state * 1664525u + 1013904223u;  // a fixed linear congruential sequence
    text += kAlphabet[(state >> 8) % kAlphabet.size()];
  }
  return text;
}

// The same as UTF-8.
inline std::string mixedTypingText(std::size_t characters) {
  std::string text;
  for (const char32_t c : mixedTypingCodePoints(characters)) {
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xE0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

}  // namespace quillane
