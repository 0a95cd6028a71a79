#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace quillane {

// A refusal that follows from the owner's rules. Its sentence (`what()`) is what the phone
// receives; associated values are inserted as given, except that the sender's own values (device
// ids, actor keys, approval ids) are cut to a short prefix (echoedSenderValue). `value()` keeps
// the whole value.
class SecurityPolicyError : public std::exception {
 public:
  enum class Case {
    rateLimitExceeded,
    deviceNotPaired,
    deviceRevoked,
    macTCCPermissionMissing,
    commandForbiddenBySecurityRule,
    approvalPendingNotFound,
    pairingChallengeNotFound,
    pairingChallengeExpired,
    pairingChallengeAlreadyUsed,
    pairingChallengeLockedOut,
    pairingCodeInvalid,
    remoteExecutionDisabledByDefault,
    desktopCaptureDisabledByPolicy,
    desktopInputDisabledByPolicy,
    volumeControlDisabledByPolicy,
    remotePairingDisabledByPolicy,
    macScreenLockedRefused,
    biometricVerificationRequired,
  };

  static SecurityPolicyError rateLimitExceeded(std::string actorKey,
                                               std::int64_t retryAfterSeconds);
  static SecurityPolicyError deviceNotPaired(std::string deviceId);
  static SecurityPolicyError deviceRevoked(std::string deviceId);
  static SecurityPolicyError macTCCPermissionMissing(std::string permission);
  static SecurityPolicyError commandForbiddenBySecurityRule(std::string reason);
  static SecurityPolicyError approvalPendingNotFound(std::string approvalId);
  // A case without associated values.
  static SecurityPolicyError plain(Case value);

  Case errorCase() const { return case_; }
  // The associated text (actor key, device id, permission, reason or approval id), if any.
  const std::string& value() const { return value_; }
  std::int64_t retryAfterSeconds() const { return retryAfterSeconds_; }
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const SecurityPolicyError& other) const {
    return case_ == other.case_ && value_ == other.value_ &&
           retryAfterSeconds_ == other.retryAfterSeconds_;
  }

 private:
  SecurityPolicyError(Case value, std::string text, std::int64_t retryAfter);

  Case case_;
  std::string value_;
  std::int64_t retryAfterSeconds_ = 0;
  std::string description_;
};

}  // namespace quillane
