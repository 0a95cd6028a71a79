#pragma once

#include <string>

#include "shared/json/json_coding.h"
#include "shared/text/date.h"

namespace quillane {

// The phone opens a session.
struct SessionHandshakeHello {
  // The phone's own version text; neither checked nor signed by the host.
  std::string protocolVersion;
  std::string clientDeviceId;
  // The phone's fresh X25519 public key for this session (raw 32 bytes), base64.
  std::string ephemeralClientAgreementPubBase64;
  // Random bytes chosen by the phone; used as text in the transcript and key derivation.
  std::string clientNonceBase64;
  Date timestamp;
  // The phone's Ed25519 identity signature over the canonical hello bytes.
  std::string signatureBase64;

  bool operator==(const SessionHandshakeHello&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static SessionHandshakeHello decodeMembers(const JsonObjectReader& in);
};

// The host accepts a session.
struct SessionHandshakeAccept {
  // "sess-" followed by a fresh lower-case UUID.
  std::string sessionId;
  std::string hostDeviceId;
  // The host's fresh X25519 public key for this session (raw 32 bytes), base64.
  std::string ephemeralHostAgreementPubBase64;
  // 16 random bytes, base64.
  std::string hostNonceBase64;
  // Lower-case hex SHA-256 of the session transcript.
  std::string transcriptHashHex;
  Date issuedAt;
  Date expiresAt;
  // The host's Ed25519 signature over the canonical accept bytes.
  std::string signatureBase64;

  bool operator==(const SessionHandshakeAccept&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static SessionHandshakeAccept decodeMembers(const JsonObjectReader& in);
};

}  // namespace quillane
