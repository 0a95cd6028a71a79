#pragma once
// Small helpers of the terminal emulator's tests: escape sequences spelled without "\x1b"
// literals (a hex escape would swallow a following letter such as "c" or "E"), and screens
// filled with known text.

#include <string>
#include <string_view>

#include "phone/terminal/terminal_emulator.h"

namespace quillane {

inline std::string esc(std::string_view rest) { return "\x1b" + std::string(rest); }
inline std::string csi(std::string_view rest) { return "\x1b[" + std::string(rest); }
inline std::string osc(std::string_view rest) { return "\x1b]" + std::string(rest); }

// Writes `lines` from the top row down, one per row, and homes the cursor.
inline void fillLines(TerminalEmulator& terminal, std::initializer_list<std::string_view> lines) {
  std::string text;
  for (std::string_view line : lines) {
    if (!text.empty()) text += "\r\n";
    text += line;
  }
  terminal.feed(csi("H") + text + csi("H"));
}

// Rows 0 ... rows - 1 each holding their own number.
inline void numberRows(TerminalEmulator& terminal) {
  std::string text = csi("H");
  for (int y = 0; y < terminal.rows(); ++y) {
    if (y > 0) text += "\r\n";
    text += std::to_string(y);
  }
  terminal.feed(text);
}

}  // namespace quillane
