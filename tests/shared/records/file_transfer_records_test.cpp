#include "shared/records/file_transfer_records.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shared/records/record_json_checks.h"

namespace quillane {
namespace {

using checks::expectEachEditRefused;
using checks::expectWireRoundTrip;
using checks::wireKeys;
using Keys = std::set<std::string>;

FileTransferChunk lastPiece() {
  return FileTransferChunk::make("tx-1", "notes.txt", "text/plain", 5, 0, 1, asBytes("hello"),
                                 std::string(64, 'a'), false);
}

FileTransferResult savedResult() {
  return {"tx-1", 1, true, false, "~/Downloads/Farview Quillane/notes.txt", true, std::nullopt};
}

TEST(FileTransferChunk, Constants) {
  EXPECT_EQ(FileTransferChunk::maxChunkBytes, 262144);
  EXPECT_EQ(FileTransferChunk::maxFileBytes, 104857600);
}

TEST(FileTransferChunk, MakeStoresBase64AndDataDecodesIt) {
  const auto piece = lastPiece();
  EXPECT_EQ(piece.dataBase64, "aGVsbG8=");
  EXPECT_EQ(piece.data(), toBytes("hello"));

  const auto empty =
      FileTransferChunk::make("tx", "empty", std::nullopt, 0, 0, 1, {}, std::nullopt, true);
  EXPECT_EQ(empty.dataBase64, "");
  EXPECT_EQ(empty.data(), Bytes{});
  EXPECT_EQ(encodeJsonText(empty, DateForm::wireMillis),
            R"({"chunkCount":1,"chunkIndex":0,"copyToClipboard":true,"dataBase64":"",)"
            R"("fileName":"empty","totalBytes":0,"transferId":"tx"})");
}

TEST(FileTransferRecords, RoundTripAndKeys) {
  expectWireRoundTrip(lastPiece());
  expectWireRoundTrip(savedResult());
  expectWireRoundTrip(FileTransferResult{"tx-2", 0, false, true, std::nullopt, std::nullopt,
                                         "The file is larger than 100 MB."});
  EXPECT_EQ(wireKeys(lastPiece()),
            (Keys{"transferId", "fileName", "mimeType", "totalBytes", "chunkIndex", "chunkCount",
                  "dataBase64", "sha256Hex", "copyToClipboard"}));
  EXPECT_EQ(wireKeys(FileTransferResult{"t", 0, false, true, "p", false, "n"}),
            (Keys{"transferId", "receivedChunks", "completed", "failed", "savedPath",
                  "copiedToClipboard", "notice"}));
}

TEST(FileTransferResult, MinimalJsonDecodesAndEncodesBackToThreeKeys) {
  const char* text = R"({"completed":false,"receivedChunks":2,"transferId":"tx"})";
  const auto result = decodeJsonText<FileTransferResult>(text, DateForm::wireMillis);
  EXPECT_EQ(result, (FileTransferResult{"tx", 2, false, std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt}));
  EXPECT_EQ(encodeJsonText(result, DateForm::wireMillis), text);
}

TEST(FileTransferChunk, InvalidBase64DecodesButHasNoData) {
  for (const char* data : {"aGVsbG8=\n", "aGVs bG8=", "aGVsbG8", "a*=="}) {
    Json json = encodeJson(lastPiece(), DateForm::wireMillis);
    json["dataBase64"] = data;
    const auto piece = decodeJson<FileTransferChunk>(json, DateForm::wireMillis);
    EXPECT_FALSE(piece.data()) << data;
  }
}

TEST(FileTransferRecords, RefusesMalformedMembers) {
  expectEachEditRefused<FileTransferChunk>(encodeJson(lastPiece(), DateForm::wireMillis),
                                           {
                                               {"/transferId", std::nullopt},
                                               {"/fileName", std::nullopt},
                                               {"/totalBytes", std::nullopt},
                                               {"/chunkIndex", std::nullopt},
                                               {"/chunkCount", std::nullopt},
                                               {"/dataBase64", std::nullopt},
                                               {"/dataBase64", nullptr},
                                               {"/dataBase64", Json::array()},
                                               {"/chunkIndex", 0.5},
                                               {"/chunkIndex", "0"},
                                               {"/totalBytes", 9223372036854775808ULL},
                                               {"/copyToClipboard", "false"},
                                               {"/sha256Hex", 1},
                                               {"/mimeType", false},
                                           });
  expectEachEditRefused<FileTransferResult>(encodeJson(savedResult(), DateForm::wireMillis),
                                            {
                                                {"/transferId", std::nullopt},
                                                {"/receivedChunks", std::nullopt},
                                                {"/completed", std::nullopt},
                                                {"/receivedChunks", 1.25},
                                                {"/completed", 1},
                                                {"/failed", "no"},
                                                {"/savedPath", 3},
                                            });
}

}  // namespace
}  // namespace quillane
