#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace quillane {

// A cryptographic refusal. Its sentence (`what()`) is what the phone receives.
class QuillaneCryptoError : public std::exception {
 public:
  enum class Case {
    replayAttackDetected,
    timestampSkewExceeded,
    keychainFailure,
    invalidBase64KeyMaterial,
    signatureVerificationFailed,
    peerFingerprintMismatch,
    transcriptHashMismatch,
    senderIdentityMismatch,
    pairingAuthenticationFailed,
    sessionExpired,
    sequenceCounterExhausted,
    directionMismatch,
    aeadAuthenticationFailed,
  };

  static QuillaneCryptoError replayAttackDetected(std::uint64_t receivedSeq,
                                                  std::uint64_t lastAcceptedSeq);
  static QuillaneCryptoError timestampSkewExceeded(double skewSeconds);
  static QuillaneCryptoError keychainFailure(std::int32_t status);
  static QuillaneCryptoError invalidBase64KeyMaterial() {
    return QuillaneCryptoError(Case::invalidBase64KeyMaterial);
  }
  static QuillaneCryptoError signatureVerificationFailed() {
    return QuillaneCryptoError(Case::signatureVerificationFailed);
  }
  static QuillaneCryptoError peerFingerprintMismatch() {
    return QuillaneCryptoError(Case::peerFingerprintMismatch);
  }
  static QuillaneCryptoError transcriptHashMismatch() {
    return QuillaneCryptoError(Case::transcriptHashMismatch);
  }
  static QuillaneCryptoError senderIdentityMismatch() {
    return QuillaneCryptoError(Case::senderIdentityMismatch);
  }
  static QuillaneCryptoError pairingAuthenticationFailed() {
    return QuillaneCryptoError(Case::pairingAuthenticationFailed);
  }
  static QuillaneCryptoError sessionExpired() { return QuillaneCryptoError(Case::sessionExpired); }
  static QuillaneCryptoError sequenceCounterExhausted() {
    return QuillaneCryptoError(Case::sequenceCounterExhausted);
  }
  static QuillaneCryptoError directionMismatch() {
    return QuillaneCryptoError(Case::directionMismatch);
  }
  static QuillaneCryptoError aeadAuthenticationFailed() {
    return QuillaneCryptoError(Case::aeadAuthenticationFailed);
  }

  Case errorCase() const { return case_; }
  // The user-facing sentence.
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  // Same case with equal associated values.
  bool operator==(const QuillaneCryptoError& other) const {
    return case_ == other.case_ && u1_ == other.u1_ && u2_ == other.u2_ && d_ == other.d_ &&
           i_ == other.i_;
  }

 private:
  explicit QuillaneCryptoError(Case value);

  Case case_;
  std::uint64_t u1_ = 0, u2_ = 0;
  double d_ = 0;
  std::int32_t i_ = 0;
  std::string description_;
};

}  // namespace quillane
