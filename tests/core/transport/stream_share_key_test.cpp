// A stream's share key gives back its phone whole, whatever the phone's id holds, and a key not
// made as one belongs to no phone.
#include "core/transport/stream_share_key.h"

#include <gtest/gtest.h>

#include <string>

namespace quillane {
namespace {

TEST(StreamShareKeyTest, ThePhoneIsReadBackWholeAndOtherKeysBelongToNoPhone) {
  struct Made {
    const char* phone;
    const char* stream;
  };
  const Made made[] = {
      {"PHONE-1", "sess|video|screen"},
      {"a|b:c", "sess|terminal|main"},
      {"12:x|", "3:abc|def"},
      {"", "sess|audio|a"},
      {"PHONE-1", ""},
  };
  for (const auto& m : made) {
    SCOPED_TRACE(std::string(m.phone) + " / " + m.stream);
    const std::string key = streamShareKey(m.phone, m.stream);
    EXPECT_EQ(phoneOfShare(key), m.phone);
    EXPECT_NE(streamShareKey(m.phone, std::string(m.stream) + "x"), key);
  }
  for (const char* other : {"", "sess|video|screen", ":x|y", "x:y|z", "9:short|", "3:abcd|e",
                            "3:abc", "-1:a|b", "99999999999999999999999:a|b"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(phoneOfShare(other), "");
  }
}

}  // namespace
}  // namespace quillane
