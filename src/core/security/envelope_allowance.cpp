#include "core/security/envelope_allowance.h"

#include <stdexcept>
#include <utility>

#include "core/security/dropped_refusal_report.h"
#include "shared/crypto/e2ee_session_context.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/records/protocol_constants.h"
#include "shared/security/security_policy_error.h"
#include "shared/text/unicode_text.h"

namespace quillane {

namespace {

// What is remembered of a proved envelope at most (a paired phone chooses its session ids).
constexpr std::size_t kMaxProvedKeyBytes = 256;

bool isCryptoError(const std::exception_ptr& why, QuillaneCryptoError::Case errorCase) {
  try {
    std::rethrow_exception(why);
  } catch (const QuillaneCryptoError& error) {
    return error.errorCase() == errorCase;
  } catch (...) {
    return false;
  }
}

// What is remembered of a proved envelope: its sender, session and sequence number.
std::string provedKeyOf(const EncryptedSessionEnvelope& envelope) {
  return boundedSenderText(envelope.senderDeviceId + "|" + envelope.sessionId + "|" +
                               std::to_string(envelope.sequenceNumber),
                           kMaxProvedKeyBytes);
}

// Charges a failure claiming `claimedId` to both failure bounds: false, with nothing recorded,
// when either is spent.
bool chargedWithinBounds(SlidingWindowRateLimiter& failures, SlidingWindowRateLimiter& all,
                         const std::string& claimedId, Date now) {
  const std::string key = EnvelopeAllowance::failureKey(claimedId);
  try {
    // Looked at first, so that a claimed id past its own bound spends nothing of the overall
    // one, and a new id gets a key only within the overall bound.
    failures.check(key, now);
    all.checkAndRecord(EnvelopeAllowance::kAllFailuresKey, now);
    failures.checkAndRecord(key, now);
  } catch (const SecurityPolicyError&) {
    return false;
  }
  return true;
}

}  // namespace

EnvelopeAllowance::EnvelopeAllowance(std::shared_ptr<SlidingWindowRateLimiter> phoneAllowances,
                                     FailureBounds bounds,
                                     std::shared_ptr<DroppedRefusalReport> report)
    : phoneAllowances_(std::move(phoneAllowances)),
      failures_(bounds.perClaimedId, bounds.windowSeconds),
      allFailures_(bounds.overall, bounds.windowSeconds),
      report_(std::move(report)) {
  if (!phoneAllowances_) throw std::invalid_argument("the envelope allowance needs a limiter");
}

void EnvelopeAllowance::checkBeforeOpening(const std::string& claimedId, Date now) const {
  phoneAllowances_->check(allowanceKey(claimedId), now);
}

void EnvelopeAllowance::chargeOpened(const std::string& senderId, Date now) {
  phoneAllowances_->checkAndRecord(allowanceKey(senderId), now);
}

bool EnvelopeAllowance::chargeFailure(const std::string& claimedId, Date now) {
  if (chargedWithinBounds(failures_, allFailures_, claimedId, now)) return true;
  if (report_) report_->noteDropped(claimedId, DroppedRefusalReport::DropReason::provedNoPhone);
  return false;
}

void EnvelopeAllowance::refuse(const EncryptedSessionEnvelope& envelope,
                               const std::optional<PeerPublicIdentity>& sender,
                               std::exception_ptr why, Date now) {
  using Reason = DroppedRefusalReport::DropReason;
  const bool namesSender = sender && sender->deviceId == envelope.senderDeviceId;
  // What the owner is told of it, should its refusal go unanswered: an envelope in a paired
  // phone's name is a copy of one of its own or a forgery.
  Reason reason = namesSender ? Reason::notSignedByNamedPhone : Reason::provedNoPhone;
  if (namesSender && isCryptoError(why, QuillaneCryptoError::Case::replayAttackDetected)) {
    reason = Reason::replayed;
  }
  if (namesSender && isCryptoError(why, QuillaneCryptoError::Case::sessionExpired)) {
    // A copy of one already proved is told by the record alone, before its signature costs a
    // check.
    bool copy = false;
    {
      std::lock_guard guard(provedLock_);
      copy = proved_.contains(provedKeyOf(envelope));
    }
    if (copy) {
      reason = Reason::replayed;
    } else if (provesGoneSession(envelope, *sender, now)) {
      chargeOpened(envelope.senderDeviceId, now);
      std::rethrow_exception(why);
    }
  }
  if (!chargedWithinBounds(failures_, allFailures_, envelope.senderDeviceId, now)) {
    if (report_) report_->noteDropped(envelope.senderDeviceId, reason);
    throw EnvelopeFloodError();
  }
  std::rethrow_exception(why);
}

bool EnvelopeAllowance::provesGoneSession(const EncryptedSessionEnvelope& envelope,
                                          const PeerPublicIdentity& sender, Date now) {
  if (!E2EESessionContext::isSignedBy(envelope, sender.signingPublicKeyBase64, now)) return false;
  // A copy of it within the skew would verify as well: only the first one counts. Past the
  // skew of its timestamp, no copy is taken any more, so it need not be remembered.
  const Date forgetAt = envelope.timestamp + QuillaneRemoteConstants::maxClockSkewSeconds;
  std::lock_guard guard(provedLock_);
  if (proved_.size() >= kMaxProvedRemembered) {
    std::erase_if(proved_, [now](const auto& entry) { return entry.second < now; });
    if (proved_.size() >= kMaxProvedRemembered) return false;
  }
  return proved_.emplace(provedKeyOf(envelope), forgetAt).second;
}

}  // namespace quillane
