#pragma once

// The sender's half of a file transfer: hashes the whole file once and cuts it into the pieces
// the receiver expects: pieces of exactly FileTransferChunk::maxChunkBytes but the last,
// numbered from 0, with the whole file's hash on the last piece only.

#include <cstdint>
#include <optional>
#include <string>

#include "shared/records/file_transfer_records.h"
#include "shared/text/bytes.h"

namespace quillane {

class FileTransferPlan {
 public:
  // Hashes `file` with SHA-256. Files above FileTransferChunk::maxFileBytes are cut like any
  // other; the receiver refuses them.
  FileTransferPlan(Bytes file, std::string fileName, std::optional<std::string> mimeType,
                   std::string transferId, bool copyToClipboard);

  const Bytes& file() const { return file_; }
  const std::string& fileName() const { return fileName_; }
  const std::optional<std::string>& mimeType() const { return mimeType_; }
  const std::string& transferId() const { return transferId_; }
  bool copyToClipboard() const { return copyToClipboard_; }
  // The whole file's SHA-256, 64 lower-case hex digits.
  const std::string& sha256Hex() const { return sha256Hex_; }

  // The number of pieces; an empty file has one empty piece.
  std::int64_t chunkCount() const;

  // Piece `index`; absent when `index` is outside 0 ... chunkCount() - 1.
  std::optional<FileTransferChunk> chunk(std::int64_t index) const;

 private:
  Bytes file_;
  std::string fileName_;
  std::optional<std::string> mimeType_;
  std::string transferId_;
  bool copyToClipboard_;
  std::string sha256Hex_;
};

}  // namespace quillane
