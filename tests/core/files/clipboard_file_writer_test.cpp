// Received files put on a real X11 clipboard (a private Xvfb) and read back with xclip.
#include "core/files/clipboard_file_writer.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "core/security/sanitized_audit_logger.h"
#include "shared/records/file_transfer_plan.h"
#include "test_support/temp_dir.h"
#include "test_support/x_clipboard_reader.h"
#include "test_support/xvfb_display.h"

namespace quillane {
namespace {

namespace fs = std::filesystem;

constexpr Date kNow = Date::fromSecondsSince1970(1'780'000'000);

Bytes smallJPEG() {
  Bytes pixels(32 * 16 * 3, 128);
  tjhandle encoder = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(encoder, pixels.data(), 32, 0, 16, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
  Bytes bytes(out, out + size);
  tjFree(out);
  tjDestroy(encoder);
  return bytes;
}

TEST(ClipboardFileWriter, TheFormsOfASavedFile) {
  const auto targets = clipboardTargetsForFile("/home/o/Downloads/a b%.txt", std::nullopt);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].name, "text/uri-list");
  EXPECT_EQ(toString(targets[0].data), "file:///home/o/Downloads/a%20b%25.txt\r\n");
  EXPECT_EQ(targets[1].name, "x-special/gnome-copied-files");
  EXPECT_EQ(toString(targets[1].data), "copy\nfile:///home/o/Downloads/a%20b%25.txt");
  const auto withPicture = clipboardTargetsForFile("/p.png", Bytes{1, 2, 3});
  ASSERT_EQ(withPicture.size(), 3u);
  EXPECT_EQ(withPicture[2].name, "image/png");
}

class ClipboardFileWriterOnX11 : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(xvfb.ready()) << xvfb.whyNotReady(); }
  FileTransferResult receive(const FileTransferPlan& plan) {
    FileTransferResult last;
    for (std::int64_t i = 0; i < plan.chunkCount(); ++i) {
      last = receiver->receive(*plan.chunk(i), "PHONE", audit, kNow);
    }
    return last;
  }
  std::string read(const std::string& target) const { return readClipboard(xvfb.name(), target); }

  XvfbDisplay xvfb;
  ScopedDisplay display{xvfb.name()};
  TempDir home;
  SanitizedAuditLogger audit;
  std::shared_ptr<DownloadsFileReceiver> receiver = DownloadsFileReceiver::make({
      .downloadsDirectory = home.path() / "Downloads",
      .homeDirectory = home.path(),
      .clipboardWriter = makeClipboardFileWriter(makeClipboardOwner()),
  });
};

TEST_F(ClipboardFileWriterOnX11, APictureGoesOnTheClipboardAsAFileAndAsPNG) {
  const auto result = receive(FileTransferPlan(smallJPEG(), "photo", "image/jpeg", "P-1", true));
  ASSERT_TRUE(result.completed) << result.notice.value_or("");
  EXPECT_EQ(result.copiedToClipboard, true);
  EXPECT_EQ(read("TARGETS"),
            "TARGETS\nTIMESTAMP\ntext/uri-list\nx-special/gnome-copied-files\nimage/png\n");
  const std::string url =
      "file://" + (home.path() / "Downloads/Farview%20Quillane/photo.jpeg").string();
  EXPECT_EQ(read("text/uri-list"), url + "\r\n");
  EXPECT_EQ(read("x-special/gnome-copied-files"), "copy\n" + url);
  EXPECT_EQ(read("image/png").substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST_F(ClipboardFileWriterOnX11, OtherFilesGoOnTheClipboardAsAFileOnly) {
  const auto result =
      receive(FileTransferPlan(toBytes("hello"), "notes.txt", std::nullopt, "N-1", true));
  EXPECT_EQ(result.copiedToClipboard, true);
  EXPECT_EQ(read("TARGETS"), "TARGETS\nTIMESTAMP\ntext/uri-list\nx-special/gnome-copied-files\n");
}

TEST(ClipboardFileWriterWithoutDisplay, TheFileIsSavedAndReportedNotCopied) {
  ScopedDisplay none("");
  TempDir home;
  SanitizedAuditLogger audit;
  auto receiver = DownloadsFileReceiver::make({
      .downloadsDirectory = home.path() / "Downloads",
      .homeDirectory = home.path(),
      .clipboardWriter = makeClipboardFileWriter(makeClipboardOwner()),
  });
  const FileTransferPlan plan(toBytes("hello"), "n.txt", std::nullopt, "N-2", true);
  const auto result = receiver->receive(*plan.chunk(0), "PHONE", audit, kNow);
  EXPECT_TRUE(result.completed);
  EXPECT_EQ(result.copiedToClipboard, false);
  EXPECT_TRUE(fs::exists(home.path() / "Downloads/Farview Quillane/n.txt"));
}

}  // namespace
}  // namespace quillane
