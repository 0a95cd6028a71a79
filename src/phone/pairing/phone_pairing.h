#pragma once

// The phone's halves of single-use pairing: building the pairing request from the one-time
// code, and checking the host's answer and unwrapping the relay channel secret that the host
// wrapped for this phone. Nothing on the host calls these; they compute the same bytes as the
// host's pairing manager, so tests and tools can play the phone with them.

#include <optional>
#include <string>
#include <string_view>

#include "shared/crypto/crypto_primitives.h"
#include "shared/crypto/device_key_pair_material.h"
#include "shared/records/pairing_records.h"
#include "shared/records/peer_public_identity.h"
#include "shared/text/bytes.h"
#include "shared/text/date.h"

namespace quillane {

class PhonePairing {
 public:
  PhonePairing() = delete;

  // The request with its pairing proof computed from the code (as typed: the derivation trims
  // and upper-cases it) and the given signature stored unchanged. Neither the code nor the
  // pairing key is kept. Throws `pairingAuthenticationFailed` for a timestamp without a
  // millisecond form.
  static PairingRequestPayload makeRequest(std::string_view tokenId, std::string_view oneTimeCode,
                                           const PeerPublicIdentity& clientIdentity, Date timestamp,
                                           std::string clientSignatureBase64);

  // The bytes the phone signs for its request: the request label, then the token id, the
  // pairing proof, the identity's device id, both key texts and fingerprint, and the timestamp
  // in milliseconds, "|" between fields. Throws `pairingAuthenticationFailed` for a timestamp
  // without a millisecond form.
  static Bytes canonicalRequestBytes(std::string_view tokenId,
                                     std::string_view pairingAuthHMACBase64,
                                     const PeerPublicIdentity& clientIdentity, Date timestamp);

  // A complete request as the phone sends it: proof from the code, then the Ed25519 signature
  // of the canonical request bytes made with `signingKey`. The identity is taken as given, so a
  // caller may present one that does not match the key.
  static PairingRequestPayload makeSignedRequest(const Ed25519PrivateKey& signingKey,
                                                 const PeerPublicIdentity& clientIdentity,
                                                 std::string_view tokenId,
                                                 std::string_view oneTimeCode, Date timestamp);
  // The same for a phone's own identity.
  static PairingRequestPayload makeSignedRequest(const DeviceKeyPairMaterial& phone,
                                                 std::string_view tokenId,
                                                 std::string_view oneTimeCode, Date timestamp);

  // Checks the host's answer and returns the relay channel secret (hex text). In order:
  // a refused or incomplete answer is `pairingAuthenticationFailed`; a host fingerprint that
  // does not match the host's key texts, or the expected one when that is given and not
  // empty, is `peerFingerprintMismatch`; a host proof that does not verify under the key from
  // the code is `pairingAuthenticationFailed`; an unusable host key or wrapped secret is
  // `invalidBase64KeyMaterial`; a secret that does not open (or is not UTF-8) is
  // `aeadAuthenticationFailed`. A failure of the key agreement itself passes through. The host's
  // signature is not examined: the proof and the fingerprints authenticate the answer.
  static std::string openRelaySecretFromPairing(
      const PairingResponsePayload& response, std::string_view tokenId,
      std::string_view oneTimeCode, const DeviceKeyPairMaterial& clientIdentity,
      std::optional<std::string_view> expectedHostFingerprint = std::nullopt);
};

}  // namespace quillane
