#pragma once

#include <string>

#include "shared/crypto/crypto_primitives.h"
#include "shared/records/peer_public_identity.h"
#include "shared/records/protocol_constants.h"
#include "shared/text/bytes.h"
#include "shared/text/date.h"

namespace quillane {

// A device's own long-term identity: its id, display name and role, an Ed25519 signing key, an
// X25519 agreement key and its creation date. The host has exactly one; it signs every session
// acceptance and pairing answer, and its fingerprint is what the owner compares and the phone
// pins. An immutable value, safe to read from any thread.
class DeviceKeyPairMaterial {
 public:
  DeviceKeyPairMaterial(std::string deviceId, std::string deviceName, PeerRole role,
                        Ed25519PrivateKey signingPrivateKey, X25519PrivateKey agreementPrivateKey,
                        Date createdAt);

  const std::string& deviceId() const { return deviceId_; }
  const std::string& deviceName() const { return deviceName_; }
  PeerRole role() const { return role_; }
  const Ed25519PrivateKey& signingPrivateKey() const { return signingPrivateKey_; }
  const X25519PrivateKey& agreementPrivateKey() const { return agreementPrivateKey_; }
  Date createdAt() const { return createdAt_; }

  // What the other side sees of this identity, computed anew on every call: the raw public
  // keys as base64, their fingerprint, and `pairedAt` = `createdAt`.
  PeerPublicIdentity publicIdentity() const;

  // Base64 of the 64-byte Ed25519 signature of `message` (88 characters). A failure of the
  // signing primitive passes through unchanged.
  std::string sign(ByteView message) const;

 private:
  std::string deviceId_;
  std::string deviceName_;
  PeerRole role_;
  Ed25519PrivateKey signingPrivateKey_;
  X25519PrivateKey agreementPrivateKey_;
  Date createdAt_;
};

}  // namespace quillane
