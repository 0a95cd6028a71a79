#include "shared/crypto/quillane_crypto_error.h"

#include <cstdio>

namespace quillane {

QuillaneCryptoError::QuillaneCryptoError(Case value) : case_(value) {
  switch (value) {
    case Case::invalidBase64KeyMaterial:
      description_ = "Invalid base64 cryptographic key or nonce material.";
      break;
    case Case::signatureVerificationFailed:
      description_ = "Ed25519 cryptographic signature verification failed.";
      break;
    case Case::peerFingerprintMismatch:
      description_ = "Peer public key fingerprint did not match pinned identity.";
      break;
    case Case::transcriptHashMismatch:
      description_ = "Handshake transcript hash mismatch detected.";
      break;
    case Case::senderIdentityMismatch:
      description_ = "Envelope sender or session ID does not match the bound session identity.";
      break;
    case Case::pairingAuthenticationFailed:
      description_ = "Mutual pairing HMAC or encrypted relay key verification failed.";
      break;
    case Case::sessionExpired:
      description_ = "Encrypted session has expired and requires re-authentication.";
      break;
    case Case::sequenceCounterExhausted:
      description_ = "Session sequence counter exhausted; rotate session keys.";
      break;
    case Case::directionMismatch:
      description_ = "Message direction does not match expected sender direction.";
      break;
    case Case::aeadAuthenticationFailed:
      description_ = "ChaCha20-Poly1305 AEAD decryption or tag verification failed.";
      break;
    case Case::replayAttackDetected:
    case Case::timestampSkewExceeded:
    case Case::keychainFailure:
      break;  // filled by their factories
  }
}

QuillaneCryptoError QuillaneCryptoError::replayAttackDetected(std::uint64_t receivedSeq,
                                                              std::uint64_t lastAcceptedSeq) {
  QuillaneCryptoError error(Case::replayAttackDetected);
  error.u1_ = receivedSeq;
  error.u2_ = lastAcceptedSeq;
  error.description_ = "Replay or out-of-order frame rejected (received seq " +
                       std::to_string(receivedSeq) + ", last accepted " +
                       std::to_string(lastAcceptedSeq) + ").";
  return error;
}

QuillaneCryptoError QuillaneCryptoError::timestampSkewExceeded(double skewSeconds) {
  QuillaneCryptoError error(Case::timestampSkewExceeded);
  error.d_ = skewSeconds;
  char text[512];
  std::snprintf(text, sizeof text, "Frame timestamp skew (%.1fs) exceeded maximum allowed window.",
                skewSeconds);
  error.description_ = text;
  return error;
}

QuillaneCryptoError QuillaneCryptoError::keychainFailure(std::int32_t status) {
  QuillaneCryptoError error(Case::keychainFailure);
  error.i_ = status;
  error.description_ = "Keychain operation failed with OSStatus " + std::to_string(status) + ".";
  return error;
}

}  // namespace quillane
