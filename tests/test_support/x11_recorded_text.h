#pragma once
// The characters the tests' X11 recording client reported typed: its key presses, as it read
// them, modifier and layout group keys left out; Return is a carriage return. Header-only.
#include <xkbcommon/xkbcommon.h>

#include <cstddef>
#include <string>
#include <vector>

namespace quillane {

inline std::u32string x11RecordedText(const std::vector<std::string>& lines, std::size_t from = 0) {
  std::u32string typed;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (!lines[i].starts_with("key_press ")) continue;
    const auto keysym = static_cast<xkb_keysym_t>(std::stoul(lines[i].substr(10), nullptr, 16));
    // Shift, Control, Alt, Super and the like; the keys that change the layout group.
    if ((keysym >= 0xffe1 && keysym <= 0xffee) || (keysym >= 0xfe01 && keysym <= 0xfe0f)) continue;
    typed.push_back(static_cast<char32_t>(xkb_keysym_to_utf32(keysym)));
  }
  return typed;
}

}  // namespace quillane
