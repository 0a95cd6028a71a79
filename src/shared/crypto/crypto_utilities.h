#pragma once

// The stateless cryptographic operations that both peers compute byte for byte: hashing to hex,
// identity fingerprints, the session transcript hash, constant-time text comparison, Ed25519
// verification, the pairing key, the two pairing proofs and the signed bytes of a pairing
// request, the relay login proof, the wrap of a relay channel secret for a newly paired phone,
// and random nonces and hex secrets.
//
// Texts enter hashes and MACs as their UTF-8 bytes, unchanged. Dates enter as their millisecond
// form (seconds since 1970 times 1000, rounded half away from zero, signed 64-bit decimal).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/crypto/crypto_primitives.h"
#include "shared/records/peer_public_identity.h"
#include "shared/text/bytes.h"
#include "shared/text/date.h"

namespace quillane {

class CryptoUtilities {
 public:
  CryptoUtilities() = delete;

  // 64 lower-case hex digits of the SHA-256 digest.
  static std::string sha256Hex(ByteView bytes);
  static std::string sha256Hex(std::string_view text);

  // The identity fingerprint of two base64 key texts (the texts are hashed, not the key
  // bytes): eight groups of four upper-case hex digits joined by ":", 39 characters.
  static std::string computeIdentityFingerprint(std::string_view signingPublicKeyBase64,
                                                std::string_view agreementPublicKeyBase64);

  // SHA-256 hex of the transcript label and the nine texts joined with "|", always in role
  // order (phone first, then host), whichever side computes it.
  static std::string computeSessionTranscriptHash(
      std::string_view sessionId, std::string_view clientDeviceId, std::string_view hostDeviceId,
      std::string_view clientSigningPublicKeyBase64, std::string_view hostSigningPublicKeyBase64,
      std::string_view clientEphemeralPublicKeyBase64,
      std::string_view hostEphemeralPublicKeyBase64, std::string_view clientNonceBase64,
      std::string_view hostNonceBase64);

  // Compares the UTF-8 bytes; false at once when the lengths differ, otherwise the work does
  // not depend on where the texts differ.
  static bool constantTimeEqual(std::string_view a, std::string_view b);

  // Throws `invalidBase64KeyMaterial` when either text is not base64 or the key is not a valid
  // 32-byte Ed25519 key, and `signatureVerificationFailed` when the signature does not verify.
  static void verifyEd25519Signature(std::string_view publicKeyBase64, ByteView message,
                                     std::string_view signatureBase64);

  // The 32-byte pairing key: HKDF-SHA256 over the code (surrounding white space and line breaks
  // removed, upper-cased) with the token id in the salt. Everything inside the code, a hyphen
  // included, stays part of the key material.
  static Bytes derivePairingKeyData(std::string_view tokenId, std::string_view oneTimeCode);

  // The phone's pairing proof, base64 of an HMAC-SHA256 keyed with the pairing key. It covers
  // the token id, the identity's device id, both key texts, its fingerprint and the timestamp
  // (not its name, role or pairing date).
  // Throws `pairingAuthenticationFailed` when the timestamp has no millisecond form (not finite
  // or outside the signed 64-bit range): no proof can be formed over it.
  static std::string computeClientPairingHMAC(std::string_view tokenId, ByteView pairingKeyData,
                                              const PeerPublicIdentity& clientIdentity,
                                              Date timestamp);
  // The same, deriving the pairing key from the code first.
  static std::string computeClientPairingHMAC(std::string_view tokenId,
                                              std::string_view oneTimeCode,
                                              const PeerPublicIdentity& clientIdentity,
                                              Date timestamp);

  // The bytes the phone signs for its pairing request and the host verifies: the request
  // label, then the token id, the pairing proof, the identity's device id, both key texts and
  // fingerprint, and the timestamp in milliseconds, "|" between fields. Throws
  // `pairingAuthenticationFailed` for a timestamp without a millisecond form.
  static Bytes canonicalPairingRequestBytes(std::string_view tokenId,
                                            std::string_view pairingAuthHMACBase64,
                                            const PeerPublicIdentity& clientIdentity,
                                            Date timestamp);

  // The host's pairing proof, base64 of an HMAC-SHA256 keyed with the pairing key. Throws
  // `pairingAuthenticationFailed` for a timestamp without a millisecond form.
  static std::string computeHostPairingHMAC(std::string_view tokenId, ByteView pairingKeyData,
                                            std::string_view clientDeviceId,
                                            const PeerPublicIdentity& hostIdentity,
                                            std::string_view relayChannelId,
                                            std::string_view encryptedRelaySecretBase64,
                                            Date timestamp);

  // The relay login proof: HMAC-SHA256 keyed with the secret's hex text itself (not decoded),
  // as 64 lower-case hex digits.
  static std::string computeRelayChannelHMAC(std::string_view channelSecretHex,
                                             std::string_view channelId, std::string_view deviceId,
                                             std::string_view role, std::int64_t timestampMillis);

  // Wraps the relay channel secret (its hex text, not decoded) for the phone whose agreement
  // key is given, under a key derived from the X25519 agreement and the pairing key. Returns
  // base64 of nonce (12) | ciphertext | tag (16); a fresh nonce every call. Throws
  // `invalidBase64KeyMaterial` for an undecodable or invalid phone key; a failure of the key
  // agreement (CryptoPrimitiveFailure) or of the random source passes through unchanged.
  static std::string sealRelaySecretForPairing(std::string_view relaySecretHex,
                                               std::string_view tokenId, ByteView pairingKeyData,
                                               const X25519PrivateKey& hostAgreementPrivateKey,
                                               std::string_view clientAgreementPublicKeyBase64);

  // Fresh random bytes as base64, respectively as lower-case hex. Throw RandomSourceFailure
  // when the system random source fails; no value is ever formed from a failed source.
  static std::string randomNonceBase64(std::size_t byteCount);
  static std::string randomHex(std::size_t byteCount);

  // The relay wrap's key and associated data for a token, shared by the wrapping host and the
  // unwrapping phone.
  static Bytes relayWrapKey(ByteView sharedSecret, ByteView pairingKeyData,
                            std::string_view tokenId);
  static std::string relayWrapAssociatedData(std::string_view tokenId);
};

}  // namespace quillane
