#include "shared/records/file_transfer_plan.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace quillane {
namespace {

constexpr std::int64_t kPiece = FileTransferChunk::maxChunkBytes;

// A file whose bytes differ from piece to piece, so a piece cut at a wrong offset shows.
Bytes patternedFile(std::int64_t size) {
  Bytes file(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < file.size(); ++i)
    file[i] = static_cast<std::uint8_t>(i * 131 + i / 7);
  return file;
}

TEST(FileTransferPlan, CutsIntoFullPiecesAndOneRemainder) {
  struct Case {
    std::int64_t size;
    std::int64_t expectedCount;
    std::int64_t lastPieceBytes;
  } cases[] = {
      {0, 1, 0},
      {1, 1, 1},
      {kPiece - 1, 1, kPiece - 1},
      {kPiece, 1, kPiece},
      {kPiece + 1, 2, 1},
      {2 * kPiece, 2, kPiece},
      {2 * kPiece + 5, 3, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    const Bytes file = patternedFile(c.size);
    const FileTransferPlan plan(file, "f.bin", "application/octet-stream", "tx-9", false);
    ASSERT_EQ(plan.chunkCount(), c.expectedCount);

    Bytes joined;
    for (std::int64_t i = 0; i < plan.chunkCount(); ++i) {
      const auto piece = plan.chunk(i);
      ASSERT_TRUE(piece);
      const bool last = i == plan.chunkCount() - 1;
      EXPECT_EQ(piece->transferId, "tx-9");
      EXPECT_EQ(piece->fileName, "f.bin");
      EXPECT_EQ(piece->mimeType, "application/octet-stream");
      EXPECT_EQ(piece->totalBytes, c.size);
      EXPECT_EQ(piece->chunkIndex, i);
      EXPECT_EQ(piece->chunkCount, c.expectedCount);
      EXPECT_EQ(piece->copyToClipboard, false);
      EXPECT_EQ(piece->sha256Hex, last ? std::optional(plan.sha256Hex()) : std::nullopt);
      const auto data = piece->data();
      ASSERT_TRUE(data);
      EXPECT_EQ(static_cast<std::int64_t>(data->size()), last ? c.lastPieceBytes : kPiece);
      joined.insert(joined.end(), data->begin(), data->end());
    }
    EXPECT_EQ(joined, file);
  }
}

TEST(FileTransferPlan, RefusesIndexesOutsideThePlan) {
  for (std::int64_t size : {std::int64_t{0}, kPiece, kPiece + 1}) {
    const FileTransferPlan plan(Bytes(static_cast<std::size_t>(size), 0x5a), "f", std::nullopt,
                                "tx", true);
    SCOPED_TRACE("size " + std::to_string(size));
    EXPECT_FALSE(plan.chunk(-1));
    EXPECT_FALSE(plan.chunk(plan.chunkCount()));
    EXPECT_FALSE(plan.chunk(std::numeric_limits<std::int64_t>::max()));
    EXPECT_FALSE(plan.chunk(std::numeric_limits<std::int64_t>::min()));
    EXPECT_TRUE(plan.chunk(plan.chunkCount() - 1));
  }
}

TEST(FileTransferPlan, HashIsLowerCaseSha256OfTheWholeFile) {
  const FileTransferPlan empty({}, "e", std::nullopt, "tx", false);
  EXPECT_EQ(empty.sha256Hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const FileTransferPlan abc(toBytes("abc"), "a", std::nullopt, "tx", false);
  EXPECT_EQ(abc.sha256Hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FileTransferPlan, PiecesOnTheWire) {
  const FileTransferPlan plan(patternedFile(kPiece + 1), "photo.heic", std::nullopt, "tx", false);
  const Json first = encodeJson(*plan.chunk(0), DateForm::wireMillis);
  const Json second = encodeJson(*plan.chunk(1), DateForm::wireMillis);
  EXPECT_FALSE(first.contains("sha256Hex"));
  EXPECT_EQ(second["sha256Hex"], plan.sha256Hex());
  for (const Json& piece : {first, second}) {
    EXPECT_FALSE(piece.contains("mimeType"));
    EXPECT_EQ(piece["copyToClipboard"], false);
  }
  EXPECT_EQ(first["dataBase64"].get<std::string>().size(), 349528u);

  const FileTransferPlan empty({}, "e", std::nullopt, "tx", true);
  EXPECT_EQ(encodeJsonText(*empty.chunk(0), DateForm::wireMillis),
            R"({"chunkCount":1,"chunkIndex":0,"copyToClipboard":true,"dataBase64":"",)"
            R"("fileName":"e","sha256Hex":")" +
                empty.sha256Hex() + R"(","totalBytes":0,"transferId":"tx"})");
}

}  // namespace
}  // namespace quillane
