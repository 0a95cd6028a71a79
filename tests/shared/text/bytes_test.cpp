#include "shared/text/bytes.h"

#include <gtest/gtest.h>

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
