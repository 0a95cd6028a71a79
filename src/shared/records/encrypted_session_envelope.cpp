#include "shared/records/encrypted_session_envelope.h"

#include "shared/text/large_buffer_pool.h"

namespace quillane {

std::optional<Bytes> EncryptedSessionEnvelope::authenticatedAdditionalData() const {
  auto millis = roundedMilliseconds(timestamp);
  if (!millis) return std::nullopt;
  std::string text;
  text.reserve(sessionId.size() + channelId.size() + senderDeviceId.size() + 48);
  text.append(sessionId).append("|");
  text.append(channelId).append("|");
  text.append(senderDeviceId).append("|");
  text.append(rawValue(direction)).append("|");
  text.append(std::to_string(sequenceNumber)).append("|");
  text.append(std::to_string(*millis));
  return toBytes(text);
}

void EncryptedSessionEnvelope::encodeMembers(JsonObjectWriter& out) const {
  out.required("sessionId", sessionId);
  out.required("channelId", channelId);
  out.required("senderDeviceId", senderDeviceId);
  out.required("direction", direction);
  out.required("sequenceNumber", sequenceNumber);
  out.required("timestamp", timestamp);
  out.required("nonceBase64", nonceBase64);
  out.required("ciphertextBase64", ciphertextBase64);
  out.required("tagBase64", tagBase64);
  out.required("signatureBase64", signatureBase64);
}

EncryptedSessionEnvelope EncryptedSessionEnvelope::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("sessionId"),        in.required<std::string>("channelId"),
      in.required<std::string>("senderDeviceId"),   in.required<MessageDirection>("direction"),
      in.required<std::uint64_t>("sequenceNumber"), in.required<Date>("timestamp"),
      in.required<std::string>("nonceBase64"),      in.required<std::string>("ciphertextBase64"),
      in.required<std::string>("tagBase64"),        in.required<std::string>("signatureBase64"),
  };
}

void giveBackCiphertextTexts(std::vector<EncryptedSessionEnvelope>& envelopes) {
  for (auto& envelope : envelopes) {
    sharedLargeTextPool().giveBack(std::move(envelope.ciphertextBase64));
  }
}

}  // namespace quillane
