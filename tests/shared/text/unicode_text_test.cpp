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

TEST(UnicodeText, PrefixesKeepWholeCharactersWithinBothLimits) {
  // "e" + combining acute and a flag are one character each.
  const std::string text = "e\u0301\U0001F1EF\U0001F1F5\u6F22x";
  EXPECT_EQ(graphemeClusterCount(text), 4u);
  EXPECT_EQ(firstGraphemeClusters(text, 2), "e\u0301\U0001F1EF\U0001F1F5");
  EXPECT_EQ(firstGraphemeClusters(text, 10, 10), "e\u0301");  // the flag's 8 bytes do not fit
  EXPECT_EQ(firstGraphemeClusters(text, 10, 11), "e\u0301\U0001F1EF\U0001F1F5");
  EXPECT_EQ(firstGraphemeClusters(text, 10, 2), "");
  EXPECT_EQ(firstGraphemeClusters("", 3), "");
  // Ill-formed bytes count as the replacement character.
  EXPECT_EQ(firstGraphemeClusters("a\xFF"
                                  "b",
                                  2),
            "a\uFFFD");
}

TEST(UnicodeText, GraphemeClustersAreUserPerceivedCharacters) {
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  EXPECT_EQ(firstGraphemeClusters("e\u0301x" + family + "yz", 3), "e\u0301x" + family);
  EXPECT_EQ(firstGraphemeClusters("ab", 5), "ab");
  EXPECT_EQ(firstGraphemeClusters("ab", 0), "");
  // A flag of two regional indicators is one character; a text of no more code points than
  // asked for stays whole.
  EXPECT_EQ(firstGraphemeClusters("e\u0301\U0001F1E7\U0001F1E9xyz", 2),
            "e\u0301\U0001F1E7\U0001F1E9");
  EXPECT_EQ(firstGraphemeClusters("e\u0301", 2), "e\u0301");

  EXPECT_TRUE(isSingleGraphemeCluster("e\u0301\u0308"));
  EXPECT_TRUE(isSingleGraphemeCluster(family));
  EXPECT_TRUE(isSingleGraphemeCluster("\r\n"));
  EXPECT_FALSE(isSingleGraphemeCluster(""));
  EXPECT_FALSE(isSingleGraphemeCluster("ab"));
  EXPECT_FALSE(isSingleGraphemeCluster("a\u200B"));
  // Sixty-four characters of two bytes each are kept whole, not cut at 64 bytes.
  std::string accents;
  for (int i = 0; i < 70; ++i) accents += "\u00E9";
  EXPECT_EQ(firstGraphemeClusters(accents, 64), accents.substr(0, 128));
}

TEST(UnicodeText, BoundedSenderTextCutsOnACodePointAndMarksTheCut) {
  const std::string mark(kCutTextMark);
  EXPECT_EQ(boundedSenderText("abcd", 4), "abcd");
  EXPECT_EQ(boundedSenderText("abcde", 4), "abcd" + mark);
  EXPECT_EQ(boundedSenderText("abc\u00E9", 4), "abc" + mark);
  EXPECT_EQ(boundedSenderText("ab\U0001F600", 5), "ab" + mark);
  EXPECT_EQ(boundedSenderText("abc", 0), mark);
}

TEST(UnicodeText, EchoedSenderValuesStayWholeUpToTheirBoundAndAreCutOnACodePoint) {
  const std::string full(kMaxEchoedValueBytes, 'a');
  EXPECT_EQ(echoedSenderValue(full), full);
  EXPECT_EQ(echoedSenderValue(full + "b"), full + "\u2026");
  // The 64th byte starts a two-byte letter: it is left out whole.
  EXPECT_EQ(echoedSenderValue(full.substr(1) + "\u00E9"), full.substr(1) + "\u2026");
}

TEST(UnicodeText, LenientDecodingReplacesOnlyTheIllFormedSequences) {
  EXPECT_EQ(decodingUTF8Leniently("ok \u00E9"), "ok \u00E9");
  EXPECT_EQ(decodingUTF8Leniently("a\xFF"
                                  "b"),
            "a\uFFFD"
            "b");
  // A character cut short at the end.
  EXPECT_EQ(decodingUTF8Leniently("x\xE2\x82"), "x\uFFFD");
}

}  // namespace
}  // namespace quillane
