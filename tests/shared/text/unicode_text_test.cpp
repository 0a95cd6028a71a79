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

// Characters are what a person sees: an accent or a flag's two letters count once.
TEST(UnicodeText, FirstCharactersCountsGraphemeClusters) {
  EXPECT_EQ(firstCharacters("abcdef", 4), "abcd");
  EXPECT_EQ(firstCharacters("abc", 4), "abc");
  EXPECT_EQ(firstCharacters("", 4), "");
  EXPECT_EQ(firstCharacters("e\u0301e\u0301e\u0301", 2), "e\u0301e\u0301");
  EXPECT_EQ(firstCharacters("\U0001F1EB\U0001F1F7\U0001F600x", 2),
            "\U0001F1EB\U0001F1F7\U0001F600");
  EXPECT_EQ(firstCharacters(std::string(100, 'a'), 64), std::string(64, 'a'));
}

}  // namespace
}  // namespace quillane
