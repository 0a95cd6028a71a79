#include "shared/text/unicode_text.h"

#include <gtest/gtest.h>

namespace quillane {
namespace {

TEST(UnicodeText, TrimsWhitespaceAndLineBreaksOfEveryKindAtTheEndsOnly) {
  EXPECT_EQ(trimmingWhitespaceAndNewlines(" \t\r\n\v\f\u0085\u00A0\u2028\u2029\u3000"), "");
  EXPECT_EQ(trimmingWhitespaceAndNewlines("\u2003 a \u00A0 b\n\u202F"), "a \u00A0 b");
  // A zero-width space is a format character, not a separator: it stays.
  EXPECT_EQ(trimmingWhitespaceAndNewlines("\u200Bx"), "\u200Bx");
}

TEST(UnicodeText, CaseMappingIsFullAndLocaleFree) {
  EXPECT_EQ(uppercasedText("straße ǆ"), "STRASSE Ǆ");
  EXPECT_EQ(lowercasedText("SUDO \u212A İ"), "sudo k i\u0307");
}

TEST(UnicodeText, ASCIICaseMappingTouchesOnlyAToZ) {
  EXPECT_EQ(lowercasedASCII("WSS://Relay.EXAMPLE:443/V1 \u212A İ"),
            "wss://relay.example:443/v1 \u212A İ");
}

}  // namespace
}  // namespace quillane

namespace quillane {
namespace {

TEST(UnicodeText, FirstCharactersCountsUserPerceivedCharacters) {
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
  struct Case {
    std::string text;
    std::size_t count;
    std::string expected;
  } cases[] = {
      {std::string(80, 'v'), 64, std::string(64, 'v')},
      {"short", 64, "short"},
      {family + family + "x", 2, family + family},
      {"e\xCC\x81"
       "abc",
       2,
       "e\xCC\x81"
       "a"},
      {flag + flag, 1, flag},
      {"", 3, ""},
  };
  for (const auto& entry : cases)
    EXPECT_EQ(firstCharacters(entry.text, entry.count), entry.expected);
}

}  // namespace
}  // namespace quillane
