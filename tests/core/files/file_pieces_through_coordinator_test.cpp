// File pieces sealed on a test phone, opened and dispatched by the coordinator to the real
// receiver, and the answers opened on the phone again.
#include <gtest/gtest.h>

#include "core/files/downloads_file_receiver.h"
#include "shared/records/file_transfer_plan.h"
#include "shared/storage/secure_file.h"
#include "test_support/envelope_test_rig.h"
#include "test_support/temp_dir.h"

namespace quillane {
namespace {

using ::testing::Return;

TEST(FilePiecesThroughTheCoordinator, AFileIsSavedAndEachPieceAnswered) {
  CapabilityAuthorizationPolicy policy = CoordinatorHarness::firstRunPolicy();
  policy.desktopInputAuthorized = true;
  EnvelopeTestRig rig({.policy = policy});
  ON_CALL(*rig.input, isMacSessionScreenLocked()).WillByDefault(Return(false));
  TempDir home;
  rig.coordinator->setFileReceiver(DownloadsFileReceiver::make(
      {.downloadsDirectory = home.path() / "Downloads", .homeDirectory = home.path()}));

  Bytes file(2 * FileTransferChunk::maxChunkBytes + 1234);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i % 251);
  const FileTransferPlan plan(file, "scan.pdf", "application/pdf", "COORD-1", false);
  for (std::int64_t i = 0; i < plan.chunkCount(); ++i) {
    RemoteApplicationPayload piece{.type = ApplicationPayloadType::fileTransferChunk};
    piece.fileChunk = plan.chunk(i);
    const auto replies = rig.send(piece);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(replies[0].fileResult);
    const FileTransferResult& result = *replies[0].fileResult;
    EXPECT_EQ(result.receivedChunks, i + 1);
    EXPECT_EQ(result.completed, i + 1 == plan.chunkCount());
    EXPECT_FALSE(result.failed) << result.notice.value_or("");
  }
  EXPECT_EQ(readFileIfExists(home.path() / "Downloads/Farview Quillane/scan.pdf"), toString(file));
  const auto audit = rig.auditEntries();
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit.back().eventCategory, "FILE_RECEIVED");
  EXPECT_EQ(audit.back().deviceId, rig.phone.deviceId());
  EXPECT_EQ(audit.back().sanitizedSummary,
            "Saved 525522 bytes to ~/Downloads/Farview Quillane/scan.pdf");
}

}  // namespace
}  // namespace quillane
