#include "shared/security/security_policy_error.h"

#include <stdexcept>

#include "shared/text/unicode_text.h"

namespace quillane {
namespace {

using Case = SecurityPolicyError::Case;

// Device ids, actor keys and approval ids are the sender's: they are quoted cut short, so the
// sentence stays a sentence whatever was sent. Permissions and reasons are this computer's own.
std::string sentence(Case value, const std::string& text, std::int64_t retryAfter) {
  const std::string echoed = echoedSenderValue(text);
  switch (value) {
    case Case::rateLimitExceeded:
      return "Rate limit exceeded for " + echoed + ". Retry after " + std::to_string(retryAfter) +
             "s.";
    case Case::deviceNotPaired:
      return "Device " + echoed + " is not paired with this Mac.";
    case Case::deviceRevoked:
      return "Device " + echoed + " has been revoked by the Mac owner.";
    case Case::macTCCPermissionMissing:
      return "macOS permission required: " + text +
             ". Grant in System Settings -> Privacy & Security.";
    case Case::commandForbiddenBySecurityRule:
      return "Command blocked by security invariant: " + text;
    case Case::approvalPendingNotFound:
      return "Pending approval item " + echoed + " not found.";
    case Case::pairingChallengeNotFound:
      return "Pairing challenge token not found.";
    case Case::pairingChallengeExpired:
      return "Pairing code has expired.";
    case Case::pairingChallengeAlreadyUsed:
      return "Pairing code was already used and is single-use only.";
    case Case::pairingChallengeLockedOut:
      return "Pairing challenge locked out due to failed verification attempts.";
    case Case::pairingCodeInvalid:
      return "Invalid pairing code.";
    case Case::remoteExecutionDisabledByDefault:
      return "Remote command execution is gated off by default until owner approval.";
    case Case::desktopCaptureDisabledByPolicy:
      return "Live desktop capture is currently disabled by owner capability policy.";
    case Case::desktopInputDisabledByPolicy:
      return "Remote desktop pointer/keyboard input is disabled until explicit owner "
             "authorization.";
    case Case::volumeControlDisabledByPolicy:
      return "Volume control is disabled. On the Mac, turn on remote control or talk to use it.";
    case Case::remotePairingDisabledByPolicy:
      return "Adding a phone from another phone is disabled. Turn it on at the Mac: "
             "quillane-remote-companion capabilities --enable-remote-pairing";
    case Case::macScreenLockedRefused:
      return "Refused: Mac screen is currently locked. Remote input or unlocking a locked Mac is "
             "forbidden.";
    case Case::biometricVerificationRequired:
      return "Face ID / biometric verification is required to approve sensitive operations.";
  }
  return {};
}

bool carriesValue(Case value) {
  switch (value) {
    case Case::rateLimitExceeded:
    case Case::deviceNotPaired:
    case Case::deviceRevoked:
    case Case::macTCCPermissionMissing:
    case Case::commandForbiddenBySecurityRule:
    case Case::approvalPendingNotFound:
      return true;
    default:
      return false;
  }
}

}  // namespace

SecurityPolicyError::SecurityPolicyError(Case value, std::string text, std::int64_t retryAfter)
    : case_(value),
      value_(std::move(text)),
      retryAfterSeconds_(retryAfter),
      description_(sentence(value, value_, retryAfter)) {}

SecurityPolicyError SecurityPolicyError::rateLimitExceeded(std::string actorKey,
                                                           std::int64_t retryAfterSeconds) {
  return {Case::rateLimitExceeded, std::move(actorKey), retryAfterSeconds};
}
SecurityPolicyError SecurityPolicyError::deviceNotPaired(std::string deviceId) {
  return {Case::deviceNotPaired, std::move(deviceId), 0};
}
SecurityPolicyError SecurityPolicyError::deviceRevoked(std::string deviceId) {
  return {Case::deviceRevoked, std::move(deviceId), 0};
}
SecurityPolicyError SecurityPolicyError::macTCCPermissionMissing(std::string permission) {
  return {Case::macTCCPermissionMissing, std::move(permission), 0};
}
SecurityPolicyError SecurityPolicyError::commandForbiddenBySecurityRule(std::string reason) {
  return {Case::commandForbiddenBySecurityRule, std::move(reason), 0};
}
SecurityPolicyError SecurityPolicyError::approvalPendingNotFound(std::string approvalId) {
  return {Case::approvalPendingNotFound, std::move(approvalId), 0};
}
SecurityPolicyError SecurityPolicyError::plain(Case value) {
  if (carriesValue(value)) throw std::invalid_argument("this case carries a value");
  return {value, {}, 0};
}

}  // namespace quillane
