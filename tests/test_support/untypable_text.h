#pragma once
// Text that no keymap has keys for: CJK ideographs from U+4E00 on, in UTF-8. Each character is
// typed by remapping a spare keycode, so twenty thousand of them take far longer than one input
// event may type.
#include <cstddef>
#include <string>

namespace quillane {

// `count` of them from `first` on (each three bytes long).
inline std::string ideographsInUtf8(std::size_t count, unsigned first = 0x4e00) {
  std::string text;
  for (unsigned point = first; point < first + count; ++point) {
    text +=
        {static_cast<char>(0xe0 | (point >> 12)), static_cast<char>(0x80 | ((point >> 6) & 0x3f)),
         static_cast<char>(0x80 | (point & 0x3f))};
  }
  return text;
}

}  // namespace quillane
