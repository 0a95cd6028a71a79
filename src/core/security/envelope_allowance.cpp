#include "core/security/envelope_allowance.h"

#include <stdexcept>
#include <utility>

#include "shared/security/security_policy_error.h"

namespace quillane {

EnvelopeAllowance::EnvelopeAllowance(std::shared_ptr<SlidingWindowRateLimiter> phoneAllowances,
                                     FailureBounds bounds)
    : phoneAllowances_(std::move(phoneAllowances)),
      failures_(bounds.perClaimedId, bounds.windowSeconds),
      allFailures_(bounds.overall, bounds.windowSeconds) {
  if (!phoneAllowances_) throw std::invalid_argument("the envelope allowance needs a limiter");
}

void EnvelopeAllowance::checkBeforeOpening(const std::string& claimedId, Date now) const {
  phoneAllowances_->check(allowanceKey(claimedId), now);
}

void EnvelopeAllowance::chargeOpened(const std::string& senderId, Date now) {
  phoneAllowances_->checkAndRecord(allowanceKey(senderId), now);
}

bool EnvelopeAllowance::chargeFailure(const std::string& claimedId, Date now) {
  const std::string key = failureKey(claimedId);
  try {
    // Looked at first, so that a claimed id past its own bound spends nothing of the overall
    // one, and a new id gets a key only within the overall bound.
    failures_.check(key, now);
    allFailures_.checkAndRecord(kAllFailuresKey, now);
    failures_.checkAndRecord(key, now);
  } catch (const SecurityPolicyError&) {
    return false;
  }
  return true;
}

}  // namespace quillane
