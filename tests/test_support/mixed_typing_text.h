#pragma once
// A long text of the kinds of characters owners type, for typing tests and benchmarks: letters,
// digits, punctuation and spaces with accented Latin, €, Greek, Cyrillic, Chinese, Japanese and
// Korean among them, and a new line now and then. The same text every time.
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillane {

// `characters` characters (code points) of mixed text, as UTF-8.
inline std::string mixedTypingText(std::size_t characters) {
  static const std::vector<std::string> kAlphabet = [] {
    std::vector<std::string> alphabet;
    for (char c = ' '; c <= '~'; ++c) alphabet.emplace_back(1, c);
    for (const char* text : {"é", "ü", "ß", "ñ",  "ç",  "ø",  "å",  "€",  "£",  "Ω",  "π",  "λ",
                             "ж", "щ", "я", "中", "文", "字", "日", "本", "語", "한", "국", "\n"}) {
      alphabet.emplace_back(text);
    }
    return alphabet;
  }();
  std::string text;
  std::uint32_t state = 20240611;
  for (std::size_t i = 0; i < characters; ++i) {
    state = state * 1664525u + 1013904223u;  // a fixed linear congruential sequence
    text += kAlphabet[(state >> 8) % kAlphabet.size()];
  }
  return text;
}

}  // namespace quillane
