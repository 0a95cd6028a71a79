#include "phone/terminal/terminal_key_encoder.h"

#include <unicode/utf8.h>

#include <array>
#include <string_view>

namespace quillane {
namespace {

constexpr std::uint8_t kESC = 0x1B;

// F1 to F4 as SS3 sequences, F5 to F12 as numbered tilde sequences.
constexpr std::array<std::string_view, 12> kFunctionKeys{
    "\x1bOP",   "\x1bOQ",   "\x1bOR",   "\x1bOS",   "\x1b[15~", "\x1b[17~",
    "\x1b[18~", "\x1b[19~", "\x1b[20~", "\x1b[21~", "\x1b[23~", "\x1b[24~",
};

// The only scalar of a UTF-8 text, when it has exactly one.
std::optional<char32_t> singleScalar(const std::string& text) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  UChar32 c;
  U8_NEXT(data, offset, length, c);
  if (c < 0 || offset != length) return std::nullopt;
  return static_cast<char32_t>(c);
}

Bytes encodeCharacter(const std::string& text, bool control) {
  if (!control || text.empty()) return toBytes(text);
  const auto scalar = singleScalar(text);
  if (!scalar) return toBytes(text);
  if (const auto byte = TerminalKeyEncoder::controlByte(*scalar)) return {*byte};
  // Without a control form the character goes as it is: its own byte for ASCII, its UTF-8
  // otherwise (a lone low byte of a wider scalar would not be UTF-8).
  return toBytes(text);
}

Bytes encodeArrow(char letter, bool control, bool alt, bool applicationCursorKeys) {
  if (control || alt) {
    const int modifier = 1 + (alt ? 2 : 0) + (control ? 4 : 0);
    return toBytes(std::string("\x1b[1;") + std::to_string(modifier) + letter);
  }
  return toBytes(std::string(applicationCursorKeys ? "\x1bO" : "\x1b[") + letter);
}

}  // namespace

Bytes TerminalKeyEncoder::encode(const TerminalKey& key, bool control, bool alt,
                                 bool applicationCursorKeys) {
  using Kind = TerminalKey::Kind;
  Bytes bytes;
  switch (key.kind()) {
    case Kind::up:
      return encodeArrow('A', control, alt, applicationCursorKeys);
    case Kind::down:
      return encodeArrow('B', control, alt, applicationCursorKeys);
    case Kind::right:
      return encodeArrow('C', control, alt, applicationCursorKeys);
    case Kind::left:
      return encodeArrow('D', control, alt, applicationCursorKeys);
    case Kind::character:
      bytes = encodeCharacter(key.text(), control);
      break;
    case Kind::function:
      if (key.functionNumber() >= 1 && key.functionNumber() <= 12) {
        bytes = toBytes(kFunctionKeys[static_cast<std::size_t>(key.functionNumber() - 1)]);
      }
      break;
    case Kind::enter:
      bytes = {0x0D};
      break;
    case Kind::backspace:
      bytes = {static_cast<std::uint8_t>(control ? 0x08 : 0x7F)};
      break;
    case Kind::tab:
      bytes = {0x09};
      break;
    case Kind::backTab:
      bytes = toBytes("\x1b[Z");
      break;
    case Kind::escape:
      bytes = {kESC};
      break;
    case Kind::home:
      bytes = toBytes(applicationCursorKeys ? "\x1bOH" : "\x1b[H");
      break;
    case Kind::end:
      bytes = toBytes(applicationCursorKeys ? "\x1bOF" : "\x1b[F");
      break;
    case Kind::pageUp:
      bytes = toBytes("\x1b[5~");
      break;
    case Kind::pageDown:
      bytes = toBytes("\x1b[6~");
      break;
    case Kind::insert:
      bytes = toBytes("\x1b[2~");
      break;
    case Kind::deleteForward:
      bytes = toBytes("\x1b[3~");
      break;
  }
  if (alt) bytes.insert(bytes.begin(), kESC);
  return bytes;
}

std::optional<std::uint8_t> TerminalKeyEncoder::controlByte(char32_t scalar) {
  if (scalar == U' ' || scalar == U'2') return 0x00;
  if (scalar >= U'3' && scalar <= U'7') return static_cast<std::uint8_t>(0x1B + (scalar - U'3'));
  if (scalar == U'8' || scalar == U'?') return 0x7F;
  if (scalar >= 0x40 && scalar <= 0x5F) return static_cast<std::uint8_t>(scalar - 0x40);
  if (scalar >= U'a' && scalar <= U'z') return static_cast<std::uint8_t>(scalar - 0x60);
  return std::nullopt;
}

}  // namespace quillane
