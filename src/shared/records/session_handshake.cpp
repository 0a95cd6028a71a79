#include "shared/records/session_handshake.h"

namespace quillane {

void SessionHandshakeHello::encodeMembers(JsonObjectWriter& out) const {
  out.required("protocolVersion", protocolVersion);
  out.required("clientDeviceId", clientDeviceId);
  out.required("ephemeralClientAgreementPubBase64", ephemeralClientAgreementPubBase64);
  out.required("clientNonceBase64", clientNonceBase64);
  out.required("timestamp", timestamp);
  out.required("signatureBase64", signatureBase64);
}

SessionHandshakeHello SessionHandshakeHello::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("protocolVersion"),
      in.required<std::string>("clientDeviceId"),
      in.required<std::string>("ephemeralClientAgreementPubBase64"),
      in.required<std::string>("clientNonceBase64"),
      in.required<Date>("timestamp"),
      in.required<std::string>("signatureBase64"),
  };
}

void SessionHandshakeAccept::encodeMembers(JsonObjectWriter& out) const {
  out.required("sessionId", sessionId);
  out.required("hostDeviceId", hostDeviceId);
  out.required("ephemeralHostAgreementPubBase64", ephemeralHostAgreementPubBase64);
  out.required("hostNonceBase64", hostNonceBase64);
  out.required("transcriptHashHex", transcriptHashHex);
  out.required("issuedAt", issuedAt);
  out.required("expiresAt", expiresAt);
  out.required("signatureBase64", signatureBase64);
}

SessionHandshakeAccept SessionHandshakeAccept::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("sessionId"),
      in.required<std::string>("hostDeviceId"),
      in.required<std::string>("ephemeralHostAgreementPubBase64"),
      in.required<std::string>("hostNonceBase64"),
      in.required<std::string>("transcriptHashHex"),
      in.required<Date>("issuedAt"),
      in.required<Date>("expiresAt"),
      in.required<std::string>("signatureBase64"),
  };
}

}  // namespace quillane
