// File pieces sealed on a test phone, opened and dispatched by the coordinator to the real
// receiver, and the answers opened on the phone again.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/files/downloads_file_receiver.h"
#include "shared/records/file_transfer_plan.h"
#include "shared/security/security_policy_error.h"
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

// Hands pieces to the daemon's receiver, and has the owner revoke the phone just before its last
// piece gets there: after the phone's envelope was opened, while the piece is on its way in.
class RevokedBeforeTheLastPiece : public IncomingFileReceiver {
 public:
  RevokedBeforeTheLastPiece(std::shared_ptr<IncomingFileReceiver> receiver,
                            std::function<void()> revoke)
      : receiver_(std::move(receiver)), revoke_(std::move(revoke)) {}

  FileTransferResult receive(const FileTransferChunk& chunk, const std::string& fromDevice,
                             SanitizedAuditLogger& auditLogger, Date now) override {
    if (chunk.chunkIndex + 1 == chunk.chunkCount) revoke_();
    return receiver_->receive(chunk, fromDevice, auditLogger, now);
  }
  void dropTransfersOf(const std::string& deviceId) override {
    receiver_->dropTransfersOf(deviceId);
  }

 private:
  const std::shared_ptr<IncomingFileReceiver> receiver_;
  const std::function<void()> revoke_;
};

TEST(FilePiecesThroughTheCoordinator, APieceInFlightWhenItsPhoneIsRevokedIsAnsweredAsRevoked) {
  CapabilityAuthorizationPolicy policy = CoordinatorHarness::firstRunPolicy();
  policy.desktopInputAuthorized = true;
  EnvelopeTestRig rig({.policy = policy});
  ON_CALL(*rig.input, isMacSessionScreenLocked()).WillByDefault(Return(false));
  TempDir home;
  auto receiver = DownloadsFileReceiver::make(
      {.downloadsDirectory = home.path() / "Downloads", .homeDirectory = home.path()});
  rig.coordinator->setFileReceiver(std::make_shared<RevokedBeforeTheLastPiece>(receiver, [&] {
    rig.coordinator->revokeDeviceAndTerminateSessions(rig.phone.deviceId(), rig.now);
  }));

  const FileTransferPlan plan(Bytes(FileTransferChunk::maxChunkBytes + 10, 0x5a), "late.bin",
                              std::nullopt, "LATE-1", false);
  ASSERT_EQ(plan.chunkCount(), 2);
  RemoteApplicationPayload piece{.type = ApplicationPayloadType::fileTransferChunk};
  piece.fileChunk = plan.chunk(0);
  const auto first = rig.send(piece);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].fileResult->receivedChunks, 1) << first[0].fileResult->notice.value_or("");

  piece.fileChunk = plan.chunk(1);
  try {
    rig.send(piece);
    ADD_FAILURE() << "the last piece was answered as though its phone were still paired";
  } catch (const SecurityPolicyError& error) {
    EXPECT_EQ(std::string(error.what()),
              SecurityPolicyError::deviceRevoked(rig.phone.deviceId()).what());
  }
  // Nothing of the file stays: no piece in the private folder, no saved file.
  const auto entries = [](const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  EXPECT_THAT(entries(receiver->temporaryDirectory()), ::testing::IsEmpty());
  EXPECT_THAT(entries(receiver->destinationDirectory()),
              ::testing::ElementsAre(std::string(DownloadsFileReceiver::kTemporaryFolderName)));
}

}  // namespace
}  // namespace quillane
