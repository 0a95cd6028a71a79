#include "shared/text/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillane {
namespace {

TEST(Base64, RoundTripsAndAlwaysPads) {
  for (std::string_view text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto encoded = base64Encode(text);
    EXPECT_EQ(encoded.size() % 4, 0u);
    auto decoded = base64Decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(toString(*decoded), text);
  }
  EXPECT_EQ(base64Encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(base64Encode(Bytes{0xfb, 0xff}), "+/8=");
}

TEST(Base64, RefusesAnythingButTheStrictForm) {
  for (std::string_view bad : {"Zm8", "Zm8=\n", " Zm8=", "Zm 8=", "Zm8==", "Z===", "Zm-_", "Zm=8",
                               "=Zm8", "Zm8.", "Zg=a"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

// Long texts are checked and decoded piece by piece: every length around a piece's end decodes
// whole behind what `out` held, and a character out of place anywhere (at a piece's edge
// included) refuses the whole text and leaves `out` as it was.
TEST(Base64, LongTextsDecodeWholeOrNotAtAll) {
  const Bytes before{1, 2, 3};
  for (std::size_t size : {6143u, 6144u, 6145u, 24'576u, 20'000u}) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + i / 7);
    const std::string text = base64Encode(data);
    Bytes out = before;
    ASSERT_TRUE(base64DecodeAppend(text, out)) << size;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), before);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin() + 3, out.end())) << size;

    for (std::size_t at : {std::size_t{0}, std::size_t{511}, std::size_t{8191}, std::size_t{8192},
                           text.size() - 4}) {
      if (at + 2 >= text.size()) continue;  // the padding's place
      for (char odd : {'=', '\n', '-', '\xc3'}) {
        std::string bad = text;
        bad[at] = odd;
        Bytes kept = before;
        EXPECT_FALSE(base64DecodeAppend(bad, kept)) << size << " " << at << " " << odd;
        EXPECT_EQ(kept, before);
      }
    }
  }
}

TEST(Hex, LowerCaseOnlyAndEvenLength) {
  EXPECT_EQ(hexEncode(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(*hexDecode("00abff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_FALSE(hexDecode("00ABFF"));
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("0g"));
  EXPECT_TRUE(hexDecode("")->empty());
}

TEST(Fingerprint, EightUpperCaseGroupsOfFour) {
  Bytes digest(32);
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 17);
  auto text = fingerprintText(digest);
  EXPECT_EQ(text, "0011:2233:4455:6677:8899:AABB:CCDD:EEFF");
  EXPECT_EQ(text.size(), 39u);
}

}  // namespace
}  // namespace quillane
