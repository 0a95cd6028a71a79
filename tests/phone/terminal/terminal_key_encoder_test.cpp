#include "phone/terminal/terminal_key_encoder.h"

#include <gtest/gtest.h>

#include <string>

namespace quillane {
namespace {

using Kind = TerminalKey::Kind;

struct KeyCase {
  TerminalKey key;
  bool control;
  bool alt;
  bool applicationCursorKeys;
  std::string bytes;
};

TEST(TerminalKeyEncoder, EncodesKeysAsAnXtermWould) {
  const std::string ESC = "\x1b";
  const KeyCase cases[] = {
      {TerminalKey::character("c"), true, false, false, "\x03"},
      {TerminalKey::character("C"), true, false, false, "\x03"},
      {TerminalKey::character("["), true, false, false, ESC},
      {TerminalKey::character("?"), true, false, false, "\x7f"},
      {TerminalKey::character(" "), true, false, false, std::string(1, '\0')},
      {TerminalKey::character("1"), true, false, false, "1"},
      {TerminalKey::character("~"), true, false, false, "~"},
      {TerminalKey::character("ab"), true, false, false, "ab"},
      {TerminalKey::character(""), true, false, false, ""},
      {TerminalKey::character("\u00E9"), true, false, false, "\u00E9"},
      {TerminalKey::character("h\u00E9llo"), false, false, false, "h\u00E9llo"},
      {TerminalKey::character("x"), false, true, false, ESC + "x"},
      {TerminalKey::character("c"), true, true, false, ESC + "\x03"},
      {TerminalKey::character(""), false, true, false, ESC},
      {TerminalKey::named(Kind::up), false, false, false, ESC + "[A"},
      {TerminalKey::named(Kind::up), false, false, true, ESC + "OA"},
      {TerminalKey::named(Kind::up), true, false, false, ESC + "[1;5A"},
      {TerminalKey::named(Kind::up), false, true, false, ESC + "[1;3A"},
      {TerminalKey::named(Kind::up), true, true, true, ESC + "[1;7A"},
      {TerminalKey::named(Kind::down), false, false, false, ESC + "[B"},
      {TerminalKey::named(Kind::right), false, false, true, ESC + "OC"},
      {TerminalKey::named(Kind::left), true, false, true, ESC + "[1;5D"},
      {TerminalKey::named(Kind::home), false, false, false, ESC + "[H"},
      {TerminalKey::named(Kind::home), false, false, true, ESC + "OH"},
      {TerminalKey::named(Kind::home), false, true, false, ESC + ESC + "[H"},
      {TerminalKey::named(Kind::end), false, false, false, ESC + "[F"},
      {TerminalKey::named(Kind::end), true, false, true, ESC + "OF"},
      {TerminalKey::function(1), false, false, false, ESC + "OP"},
      {TerminalKey::function(4), false, false, false, ESC + "OS"},
      {TerminalKey::function(5), false, false, false, ESC + "[15~"},
      {TerminalKey::function(6), false, false, false, ESC + "[17~"},
      {TerminalKey::function(11), false, false, false, ESC + "[23~"},
      {TerminalKey::function(12), true, true, false, ESC + ESC + "[24~"},
      {TerminalKey::function(13), false, false, false, ""},
      {TerminalKey::function(0), false, true, false, ESC},
      {TerminalKey::named(Kind::backspace), false, false, false, "\x7f"},
      {TerminalKey::named(Kind::backspace), true, false, false, "\x08"},
      {TerminalKey::named(Kind::backspace), false, true, false, ESC + "\x7f"},
      {TerminalKey::named(Kind::enter), true, false, false, "\r"},
      {TerminalKey::named(Kind::tab), false, false, false, "\t"},
      {TerminalKey::named(Kind::backTab), false, false, false, ESC + "[Z"},
      {TerminalKey::named(Kind::escape), false, true, false, ESC + ESC},
      {TerminalKey::named(Kind::pageUp), false, false, false, ESC + "[5~"},
      {TerminalKey::named(Kind::pageDown), false, false, false, ESC + "[6~"},
      {TerminalKey::named(Kind::insert), false, false, false, ESC + "[2~"},
      {TerminalKey::named(Kind::deleteForward), false, false, false, ESC + "[3~"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "kind " << static_cast<int>(c.key.kind()) << " \"" << c.key.text() << "\" F"
                 << c.key.functionNumber() << " control " << c.control << " alt " << c.alt
                 << " application " << c.applicationCursorKeys);
    EXPECT_EQ(
        toString(TerminalKeyEncoder::encode(c.key, c.control, c.alt, c.applicationCursorKeys)),
        c.bytes);
  }
}

TEST(TerminalKeyEncoder, ControlBytes) {
  const struct {
    char32_t scalar;
    std::optional<std::uint8_t> byte;
  } cases[] = {
      {U' ', 0x00},           {U'2', 0x00},         {U'3', 0x1B},         {U'4', 0x1C},
      {U'5', 0x1D},           {U'6', 0x1E},         {U'7', 0x1F},         {U'8', 0x7F},
      {U'?', 0x7F},           {U'@', 0x00},         {U'A', 0x01},         {U'Z', 0x1A},
      {U'[', 0x1B},           {U'\\', 0x1C},        {U']', 0x1D},         {U'^', 0x1E},
      {U'_', 0x1F},           {U'a', 0x01},         {U'z', 0x1A},         {U'1', std::nullopt},
      {U'9', std::nullopt},   {U'`', std::nullopt}, {U'{', std::nullopt}, {0xE9, std::nullopt},
      {0x0141, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TerminalKeyEncoder::controlByte(c.scalar), c.byte)
        << std::hex << static_cast<std::uint32_t>(c.scalar);
  }
}

}  // namespace
}  // namespace quillane
