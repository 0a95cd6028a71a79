#include "core/files/received_file_name.h"

#include <gtest/gtest.h>

#include <regex>

#include "shared/text/unicode_text.h"

namespace quillane {
namespace {

constexpr Date kNow = Date::fromSecondsSince1970(1'772'356'500);  // 2026-03-01T09:15:00Z

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(ReceivedFileName, HostileAndOddNames) {
  struct Case {
    std::string offered;
    std::optional<std::string> mimeType;
    std::string saved;
  };
  const std::string fallback = "From phone 2026-03-01T09-15-00Z";
  const Case cases[] = {
      {"report.pdf", std::nullopt, "report.pdf"},
      {"../../etc/passwd", std::nullopt, "passwd"},
      {"C:\\Users\\x\\report.pdf", std::nullopt, "report.pdf"},
      {"dir/sub/", std::nullopt, "sub"},
      {"a:b.txt", std::nullopt, "ab.txt"},
      {".hidden", std::nullopt, "hidden"},
      {"..", std::nullopt, fallback},
      {"...", std::nullopt, fallback},
      {"   ", std::nullopt, fallback},
      {"", std::nullopt, fallback},
      {" . . .txt", std::nullopt, "txt"},
      {"line\nbreak\t\x01\x7f.txt", std::nullopt, "linebreak.txt"},
      // A right-to-left override would show "evil\u202Etxt.exe" as "eviltxt.exe" reversed.
      {"evil\u202Egnp.exe", std::nullopt, "evilgnp.exe"},
      {"zero\u200Bwidth.txt", std::nullopt, "zerowidth.txt"},
      {"scan", "image/png", "scan.png"},
      {"scan", "IMAGE/JPEG", "scan.jpeg"},
      {"scan", "application/x-unknown", "scan"},
      {"blob", "application/octet-stream", "blob"},
      {"x.abcdefghijklmnopq", std::nullopt, "x"},  // 17 characters
      {"x.abcdefghijklmnop", std::nullopt, "x.abcdefghijklmnop"},
      {"x.tar-gz", std::nullopt, "x"},
      {"x.\u65e5\u672c", std::nullopt, "x.\u65e5\u672c"},  // letters of any script
      {repeated("a", 130) + ".txt", std::nullopt, repeated("a", 120) + ".txt"},
      {"caf\xC3", std::nullopt, "caf\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReceivedFileName::safe(c.offered, c.mimeType, kNow), c.saved) << c.offered;
  }
}

TEST(ReceivedFileName, LongNamesFitLinuxWithEveryNumber) {
  // 300 CJK characters are cut to 120 by the character rule, still 360 bytes: the base gives
  // way on a character boundary so that "base 500.extension" stays within 255 bytes.
  const std::string name =
      ReceivedFileName::safe(repeated("\u6F22", 300) + ".extension", std::nullopt, kNow);
  EXPECT_TRUE(name.ends_with(".extension"));
  EXPECT_TRUE(isWellFormedUTF8(name));
  EXPECT_LE(ReceivedFileName::numbered(name, 500).size(), 255u);
  EXPECT_GT(ReceivedFileName::numbered(name, 500).size(), 250u);
  // Emoji of four bytes and a sixteen-letter extension of three-byte letters.
  const std::string wide = ReceivedFileName::safe(
      repeated("\U0001F600", 100) + "." + repeated("\u65e5", 16), std::nullopt, kNow);
  EXPECT_TRUE(wide.ends_with("." + repeated("\u65e5", 16)));
  EXPECT_LE(ReceivedFileName::numbered(wide, 500).size(), 255u);
  // A name that already fits is left alone.
  EXPECT_EQ(ReceivedFileName::safe(repeated("\u6F22", 60), std::nullopt, kNow),
            repeated("\u6F22", 60));
}

TEST(ReceivedFileName, NumberedVariantsAndPlainNames) {
  EXPECT_EQ(ReceivedFileName::numbered("report.pdf", 1), "report.pdf");
  EXPECT_EQ(ReceivedFileName::numbered("report.pdf", 2), "report 2.pdf");
  EXPECT_EQ(ReceivedFileName::numbered("archive.tar.gz", 3), "archive.tar 3.gz");
  EXPECT_EQ(ReceivedFileName::numbered("notes", 500), "notes 500");
  for (const char* plain : {"a", "a.b", "a..b"}) EXPECT_TRUE(ReceivedFileName::isPlain(plain));
  for (const char* odd : {"", ".", "..", ".a", "a/b", "a:b"}) {
    EXPECT_FALSE(ReceivedFileName::isPlain(odd)) << odd;
  }
}

}  // namespace
}  // namespace quillane
