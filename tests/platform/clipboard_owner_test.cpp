// The X11 clipboard owner under a private Xvfb, read back with xclip as another program would.
#include "platform/clipboard_owner.h"

#include <gtest/gtest.h>

#include <chrono>

#include "test_support/eventually.h"
#include "test_support/unused_x_display.h"
#include "test_support/x_clipboard_reader.h"
#include "test_support/xvfb_display.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

Bytes noise(std::size_t size) {
  Bytes bytes(size);
  std::uint32_t state = 12345;
  for (auto& byte : bytes) {
    state = state * 1103515245 + 12345;
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  return bytes;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

class ClipboardOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(xvfb.ready()) << xvfb.whyNotReady(); }
  std::string read(const std::string& target) const { return readClipboard(xvfb.name(), target); }

  XvfbDisplay xvfb;
  ScopedDisplay display{xvfb.name()};
  std::shared_ptr<ClipboardOwner> owner = makeClipboardOwner();
};

TEST_F(ClipboardOwnerTest, EveryOfferedFormReadsBackSmallAndLarge) {
  // The picture is larger than one request takes, so it goes in increments.
  const Bytes picture = noise(1'500'000);
  ASSERT_TRUE(owner->offer(
      {{"text/uri-list", toBytes("file:///tmp/a%20b.png\r\n")}, {"image/png", picture}}, 5s));
  EXPECT_EQ(lines(read("TARGETS")),
            (std::vector<std::string>{"TARGETS", "TIMESTAMP", "text/uri-list", "image/png"}));
  EXPECT_EQ(read("text/uri-list"), "file:///tmp/a%20b.png\r\n");
  EXPECT_TRUE(read("image/png") == toString(picture));
  // A form that is not offered gets nothing.
  EXPECT_EQ(read("UTF8_STRING"), "");
}

TEST_F(ClipboardOwnerTest, AnotherProgramsCopyTakesOverUntilTheNextOffer) {
  ASSERT_TRUE(owner->offer({{"text/uri-list", toBytes("file:///first\r\n")}}, 5s));
  // xclip serves one request, the first that reaches it once it owns the clipboard.
  runOnDisplay(xvfb.name(),
               "sh -c 'printf other | xclip -i -selection clipboard -loops 1 >/dev/null 2>&1 &'");
  EXPECT_TRUE(eventually([&] { return read("UTF8_STRING") == "other"; }, 30s));
  ASSERT_TRUE(owner->offer({{"text/uri-list", toBytes("file:///second\r\n")}}, 5s));
  EXPECT_EQ(read("text/uri-list"), "file:///second\r\n");
}

TEST(ClipboardOwnerWithoutDisplay, NothingIsCopied) {
  ScopedDisplay none("");
  auto owner = makeClipboardOwner();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(owner->offer({{"text/uri-list", toBytes("file:///x\r\n")}}, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  // A display that does not exist is the same.
  const UnusedXDisplay nowhere;
  ScopedDisplay missing(nowhere.name());
  EXPECT_FALSE(owner->offer({{"text/uri-list", toBytes("file:///x\r\n")}}, 5s));
}

}  // namespace
}  // namespace quillane
