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

TEST(UnicodeText, GraphemeClustersAreUserPerceivedCharacters) {
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  EXPECT_EQ(firstGraphemeClusters("e\u0301x" + family + "yz", 3), "e\u0301x" + family);
  EXPECT_EQ(firstGraphemeClusters("ab", 5), "ab");
  EXPECT_EQ(firstGraphemeClusters("ab", 0), "");

  EXPECT_TRUE(isSingleGraphemeCluster("e\u0301\u0308"));
  EXPECT_TRUE(isSingleGraphemeCluster(family));
  EXPECT_TRUE(isSingleGraphemeCluster("\r\n"));
  EXPECT_FALSE(isSingleGraphemeCluster(""));
  EXPECT_FALSE(isSingleGraphemeCluster("ab"));
  EXPECT_FALSE(isSingleGraphemeCluster("a\u200B"));
}

}  // namespace
}  // namespace quillane
