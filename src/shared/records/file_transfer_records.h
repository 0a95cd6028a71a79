#pragma once

// A file sent from the phone in pieces, and this computer's answer to each piece.

#include <cstdint>
#include <optional>
#include <string>

#include "shared/json/json_coding.h"
#include "shared/text/bytes.h"

namespace quillane {

// One piece of a file, phone to computer.
struct FileTransferChunk {
  // Every piece but the last holds exactly this many bytes; none holds more.
  static constexpr std::int64_t maxChunkBytes = 262144;
  // The largest file this computer accepts.
  static constexpr std::int64_t maxFileBytes = 104857600;

  std::string transferId{};  // the same in every piece of one file
  std::string fileName{};
  std::optional<std::string> mimeType{};
  std::int64_t totalBytes = 0;
  std::int64_t chunkIndex = 0;  // from 0
  std::int64_t chunkCount = 0;
  std::string dataBase64{};  // an empty text for the single piece of an empty file
  // The whole file's SHA-256 in lower-case hex, on the last piece.
  std::optional<std::string> sha256Hex{};
  std::optional<bool> copyToClipboard{};

  // Builds a piece from its bytes, stored as base64 (empty bytes give an empty text).
  static FileTransferChunk make(std::string transferId, std::string fileName,
                                std::optional<std::string> mimeType, std::int64_t totalBytes,
                                std::int64_t chunkIndex, std::int64_t chunkCount, ByteView data,
                                std::optional<std::string> sha256Hex,
                                std::optional<bool> copyToClipboard);

  // The piece's bytes; absent when `dataBase64` is not valid base64.
  std::optional<Bytes> data() const;

  bool operator==(const FileTransferChunk&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static FileTransferChunk decodeMembers(const JsonObjectReader& in);
};

// The state of one transfer after a piece, computer to phone. A failure travels here as
// `failed` with a `notice`, never as an error reply.
struct FileTransferResult {
  std::string transferId{};
  std::int64_t receivedChunks = 0;
  bool completed = false;
  std::optional<bool> failed{};
  std::optional<std::string> savedPath{};
  std::optional<bool> copiedToClipboard{};
  std::optional<std::string> notice{};

  bool operator==(const FileTransferResult&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static FileTransferResult decodeMembers(const JsonObjectReader& in);
};

}  // namespace quillane
