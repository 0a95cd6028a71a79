#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/json/json_coding.h"
#include "shared/records/protocol_constants.h"
#include "shared/text/bytes.h"
#include "shared/text/date.h"

namespace quillane {

// One sealed application message of a session.
struct EncryptedSessionEnvelope {
  std::string sessionId;
  std::string channelId;
  std::string senderDeviceId;
  MessageDirection direction{};
  // 1 for the sender's first envelope of the session, one more for each further one.
  std::uint64_t sequenceNumber = 0;
  // The sender's clock at sealing, a whole number of milliseconds since 1970.
  Date timestamp;
  std::string nonceBase64;       // 12-byte cipher nonce
  std::string ciphertextBase64;  // as many bytes as the sealed JSON
  std::string tagBase64;         // 16-byte Poly1305 tag
  // Ed25519 signature over the authenticated data, nonce, ciphertext and tag, in that order.
  std::string signatureBase64;

  bool operator==(const EncryptedSessionEnvelope&) const = default;

  // The bytes the cipher authenticates and the signature starts with: the UTF-8 text
  // "sessionId|channelId|senderDeviceId|direction|sequenceNumber|milliseconds", the ids copied
  // unescaped and the timestamp as rounded milliseconds since 1970. Absent when that
  // millisecond value is not finite or does not fit a signed 64-bit integer.
  std::optional<Bytes> authenticatedAdditionalData() const;

  void encodeMembers(JsonObjectWriter& out) const;
  static EncryptedSessionEnvelope decodeMembers(const JsonObjectReader& in);
};

// Hands the ciphertext texts of spent envelopes (written into a packet, say) to the shared pool
// of large texts, where the next large envelope finds them.
void giveBackCiphertextTexts(std::vector<EncryptedSessionEnvelope>& envelopes);

}  // namespace quillane
