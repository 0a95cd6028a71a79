#pragma once

// Turns a key pressed on the phone's terminal view into the bytes the live terminal program on
// the host expects, as an xterm would send them. A pure function of the key, the Control and Alt
// modifiers and the emulator's application cursor key mode.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "shared/text/bytes.h"

namespace quillane {

// One key of the terminal view: typed text, a function key F1-F12, or a named key.
class TerminalKey {
 public:
  enum class Kind {
    character,
    function,
    enter,
    backspace,
    tab,
    backTab,
    escape,
    up,
    down,
    left,
    right,
    home,
    end,
    pageUp,
    pageDown,
    insert,
    deleteForward,
  };

  // One typed character or a whole typed text (UTF-8).
  static TerminalKey character(std::string text) {
    return TerminalKey(Kind::character, std::move(text), 0);
  }
  static TerminalKey function(int number) { return TerminalKey(Kind::function, {}, number); }
  // A key without payload (any kind but `character` and `function`).
  static TerminalKey named(Kind kind) { return TerminalKey(kind, {}, 0); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  int functionNumber() const { return number_; }

  friend bool operator==(const TerminalKey&, const TerminalKey&) = default;

 private:
  TerminalKey(Kind kind, std::string text, int number)
      : kind_(kind), text_(std::move(text)), number_(number) {}

  Kind kind_;
  std::string text_;
  int number_;
};

class TerminalKeyEncoder {
 public:
  TerminalKeyEncoder() = delete;

  // The bytes of the key, possibly none.
  static Bytes encode(const TerminalKey& key, bool control, bool alt, bool applicationCursorKeys);

  // The byte that Control with this character produces, if it has one.
  static std::optional<std::uint8_t> controlByte(char32_t scalar);
};

}  // namespace quillane
