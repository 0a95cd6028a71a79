#include "shared/records/file_transfer_plan.h"

#include <algorithm>

#include "shared/crypto/crypto_primitives.h"

namespace quillane {

FileTransferPlan::FileTransferPlan(Bytes file, std::string fileName,
                                   std::optional<std::string> mimeType, std::string transferId,
                                   bool copyToClipboard)
    : file_(std::move(file)),
      fileName_(std::move(fileName)),
      mimeType_(std::move(mimeType)),
      transferId_(std::move(transferId)),
      copyToClipboard_(copyToClipboard),
      sha256Hex_(hexEncode(sha256(file_))) {}

std::int64_t FileTransferPlan::chunkCount() const {
  const auto size = static_cast<std::int64_t>(file_.size());
  const auto pieceBytes = FileTransferChunk::maxChunkBytes;
  return std::max<std::int64_t>(1, (size + pieceBytes - 1) / pieceBytes);
}

std::optional<FileTransferChunk> FileTransferPlan::chunk(std::int64_t index) const {
  const std::int64_t count = chunkCount();
  if (index < 0 || index >= count) return std::nullopt;

  const auto size = static_cast<std::int64_t>(file_.size());
  const std::int64_t start = index * FileTransferChunk::maxChunkBytes;
  const std::int64_t end = std::min(start + FileTransferChunk::maxChunkBytes, size);
  const ByteView piece(file_.data() + start, static_cast<std::size_t>(end - start));

  const bool isLast = index == count - 1;
  return FileTransferChunk::make(transferId_, fileName_, mimeType_, size, index, count, piece,
                                 isLast ? std::optional(sha256Hex_) : std::nullopt,
                                 copyToClipboard_);
}

}  // namespace quillane
