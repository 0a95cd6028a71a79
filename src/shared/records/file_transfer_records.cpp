#include "shared/records/file_transfer_records.h"

namespace quillane {

FileTransferChunk FileTransferChunk::make(std::string transferId, std::string fileName,
                                          std::optional<std::string> mimeType,
                                          std::int64_t totalBytes, std::int64_t chunkIndex,
                                          std::int64_t chunkCount, ByteView data,
                                          std::optional<std::string> sha256Hex,
                                          std::optional<bool> copyToClipboard) {
  return {
      std::move(transferId),
      std::move(fileName),
      std::move(mimeType),
      totalBytes,
      chunkIndex,
      chunkCount,
      base64Encode(data),
      std::move(sha256Hex),
      copyToClipboard,
  };
}

std::optional<Bytes> FileTransferChunk::data() const { return base64Decode(dataBase64); }

void FileTransferChunk::encodeMembers(JsonObjectWriter& out) const {
  out.required("transferId", transferId);
  out.required("fileName", fileName);
  out.optional("mimeType", mimeType);
  out.required("totalBytes", totalBytes);
  out.required("chunkIndex", chunkIndex);
  out.required("chunkCount", chunkCount);
  out.required("dataBase64", dataBase64);
  out.optional("sha256Hex", sha256Hex);
  out.optional("copyToClipboard", copyToClipboard);
}

FileTransferChunk FileTransferChunk::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("transferId"),  in.required<std::string>("fileName"),
      in.optional<std::string>("mimeType"),    in.required<std::int64_t>("totalBytes"),
      in.required<std::int64_t>("chunkIndex"), in.required<std::int64_t>("chunkCount"),
      in.required<std::string>("dataBase64"),  in.optional<std::string>("sha256Hex"),
      in.optional<bool>("copyToClipboard"),
  };
}

void FileTransferResult::encodeMembers(JsonObjectWriter& out) const {
  out.required("transferId", transferId);
  out.required("receivedChunks", receivedChunks);
  out.required("completed", completed);
  out.optional("failed", failed);
  out.optional("savedPath", savedPath);
  out.optional("copiedToClipboard", copiedToClipboard);
  out.optional("notice", notice);
}

FileTransferResult FileTransferResult::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("transferId"), in.required<std::int64_t>("receivedChunks"),
      in.required<bool>("completed"),         in.optional<bool>("failed"),
      in.optional<std::string>("savedPath"),  in.optional<bool>("copiedToClipboard"),
      in.optional<std::string>("notice"),
  };
}

}  // namespace quillane
