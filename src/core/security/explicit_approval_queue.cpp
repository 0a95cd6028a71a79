#include "core/security/explicit_approval_queue.h"

#include <algorithm>
#include <utility>

#include "core/security/sanitized_audit_logger.h"
#include "shared/crypto/crypto_utilities.h"
#include "shared/crypto/domain_labels.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/security/security_policy_error.h"
#include "shared/text/unicode_text.h"
#include "shared/text/uuid.h"

namespace quillane {

ExplicitApprovalQueue::ExplicitApprovalQueue(std::shared_ptr<TimeSource> time)
    : time_(std::move(time)) {}

SensitiveCommandApprovalItem ExplicitApprovalQueue::enqueue(std::string tmuxSessionName,
                                                            std::string_view commandPreview,
                                                            std::string riskCategory,
                                                            std::string reason,
                                                            std::string requestedByDeviceId) {
  // Redacted before it is cut, so that no secret is kept half; only the head of a very long
  // command is looked at, as the audit log does.
  std::string preview =
      boundedSenderText(SanitizedAuditLogger::scrubSecrets(boundedSenderText(
                            commandPreview, SanitizedAuditLogger::kMaxRedactedBytes)),
                        kMaxPreviewBytes);
  const Date now = time_->now();
  SensitiveCommandApprovalItem item{
      .id = Uuid::random().upperText(),
      .tmuxSessionName = std::move(tmuxSessionName),
      .commandPreview = std::move(preview),
      .riskCategory = std::move(riskCategory),
      .reason = std::move(reason),
      .requestedByDeviceId = std::move(requestedByDeviceId),
      .createdAt = now,
      .disposition = SensitiveCommandDisposition::pending,
  };
  std::lock_guard guard(lock_);
  dropExpiredLocked(now);
  const auto waiting = std::count_if(items_.begin(), items_.end(), [&](const auto& held) {
    return held.disposition == SensitiveCommandDisposition::pending &&
           held.requestedByDeviceId == item.requestedByDeviceId;
  });
  if (static_cast<std::size_t>(waiting) >= kMaxPendingPerDevice) {
    throw ApprovalQueueFullError(
        "This phone already has " + std::to_string(kMaxPendingPerDevice) +
        " commands waiting for the owner's approval; approve or deny them first (a command "
        "waits at most " +
        std::to_string(static_cast<int>(kPendingLifetimeSeconds / 60)) + " minutes).");
  }
  // Room is made by forgetting the oldest decided items.
  for (auto held = items_.begin(); items_.size() >= kMaxItems && held != items_.end();) {
    auto next = std::next(held);
    if (held->disposition != SensitiveCommandDisposition::pending) eraseLocked(held);
    held = next;
  }
  if (items_.size() >= kMaxItems) {
    throw ApprovalQueueFullError(
        "Too many commands are waiting for the owner's approval on this computer; approve or "
        "deny some first.");
  }
  items_.push_back(item);
  byId_.emplace(item.id, std::prev(items_.end()));
  return item;
}

void ExplicitApprovalQueue::dropExpiredLocked(Date now) {
  for (auto held = items_.begin(); held != items_.end();) {
    auto next = std::next(held);
    if (held->disposition == SensitiveCommandDisposition::pending &&
        now - held->createdAt > kPendingLifetimeSeconds) {
      eraseLocked(held);
    }
    held = next;
  }
}

void ExplicitApprovalQueue::eraseLocked(Items::iterator item) {
  byId_.erase(item->id);
  items_.erase(item);
}

std::optional<Bytes> ExplicitApprovalQueue::canonicalBytesForDecision(
    std::string_view approvalId, bool approved, bool verifiedWithBiometrics,
    std::string_view decidedByDeviceId, Date timestamp) {
  const auto millis = roundedMilliseconds(timestamp);
  if (!millis) return std::nullopt;
  std::string text(domain_labels::approvalDecision);
  text.append(approvalId);
  text.append(approved ? "|true|" : "|false|");
  text.append(verifiedWithBiometrics ? "true|" : "false|");
  text.append(decidedByDeviceId);
  text.push_back('|');
  text.append(std::to_string(*millis));
  return toBytes(text);
}

SensitiveCommandApprovalItem ExplicitApprovalQueue::applyDecision(
    const SensitiveCommandApprovalDecision& decision, std::string_view signerPublicKeyBase64,
    SanitizedAuditLogger* auditLogger) {
  if (!decision.verifiedWithBiometrics) {
    throw SecurityPolicyError::plain(SecurityPolicyError::Case::biometricVerificationRequired);
  }
  const auto message = canonicalBytesForDecision(decision.approvalId, decision.approved, true,
                                                 decision.decidedByDeviceId, decision.timestamp);
  // A timestamp without a millisecond form cannot have been signed by any phone.
  if (!message) throw QuillaneCryptoError::signatureVerificationFailed();
  CryptoUtilities::verifyEd25519Signature(signerPublicKeyBase64, *message,
                                          decision.signatureBase64);

  const auto disposition = decision.approved ? SensitiveCommandDisposition::approvedOnce
                                             : SensitiveCommandDisposition::denied;
  SensitiveCommandApprovalItem updated;
  {
    std::lock_guard guard(lock_);
    dropExpiredLocked(time_->now());
    const auto found = byId_.find(decision.approvalId);
    if (found == byId_.end()) {
      throw SecurityPolicyError::approvalPendingNotFound(decision.approvalId);
    }
    auto& item = *found->second;
    item.disposition = disposition;
    updated = item;
  }
  if (auditLogger) {
    const std::string word(rawValue(disposition));
    auditLogger->record("SENSITIVE_APPROVAL", decision.decidedByDeviceId, word,
                        "Approval " + decision.approvalId + " (" + updated.riskCategory +
                            ") marked " + word + " with biometric verification",
                        time_->now());
  }
  return updated;
}

std::vector<SensitiveCommandApprovalItem> ExplicitApprovalQueue::listAll() const {
  std::vector<SensitiveCommandApprovalItem> all;
  {
    std::lock_guard guard(lock_);
    all.assign(items_.begin(), items_.end());
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.createdAt > b.createdAt; });
  return all;
}

}  // namespace quillane
