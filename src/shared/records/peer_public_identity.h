#pragma once

#include <string>

#include "shared/json/json_coding.h"
#include "shared/records/protocol_constants.h"
#include "shared/text/date.h"

namespace quillane {

// What a peer shows of itself to the other side. It carries keys and claims only: whoever
// relies on it recomputes the fingerprint from the two keys and compares it first.
struct PeerPublicIdentity {
  std::string deviceId;
  std::string deviceName;
  PeerRole role{};
  // Raw 32-byte Ed25519 public key, base64.
  std::string signingPublicKeyBase64;
  // Raw 32-byte X25519 public key, base64.
  std::string agreementPublicKeyBase64;
  // Fingerprint of the two keys: eight groups of four upper-case hex digits joined by ":".
  std::string keyFingerprintSHA256;
  Date pairedAt;

  bool operator==(const PeerPublicIdentity&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static PeerPublicIdentity decodeMembers(const JsonObjectReader& in);
};

}  // namespace quillane
