#include "core/security/explicit_approval_queue.h"

#include <algorithm>
#include <utility>

#include "core/security/sanitized_audit_logger.h"
#include "shared/crypto/crypto_utilities.h"
#include "shared/crypto/domain_labels.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/security/security_policy_error.h"
#include "shared/text/uuid.h"

namespace quillane {

ExplicitApprovalQueue::ExplicitApprovalQueue(Clock clock) : clock_(std::move(clock)) {}

SensitiveCommandApprovalItem ExplicitApprovalQueue::enqueue(std::string tmuxSessionName,
                                                            std::string_view commandPreview,
                                                            std::string riskCategory,
                                                            std::string reason,
                                                            std::string requestedByDeviceId) {
  SensitiveCommandApprovalItem item{
      .id = Uuid::random().upperText(),
      .tmuxSessionName = std::move(tmuxSessionName),
      .commandPreview = SanitizedAuditLogger::scrubSecrets(commandPreview),
      .riskCategory = std::move(riskCategory),
      .reason = std::move(reason),
      .requestedByDeviceId = std::move(requestedByDeviceId),
      .createdAt = clock_(),
      .disposition = SensitiveCommandDisposition::pending,
  };
  std::lock_guard guard(lock_);
  indexById_.emplace(item.id, items_.size());
  items_.push_back(item);
  return item;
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
    const auto found = indexById_.find(decision.approvalId);
    if (found == indexById_.end()) {
      throw SecurityPolicyError::approvalPendingNotFound(decision.approvalId);
    }
    auto& item = items_[found->second];
    item.disposition = disposition;
    updated = item;
  }
  if (auditLogger) {
    const std::string word(rawValue(disposition));
    auditLogger->record("SENSITIVE_APPROVAL", decision.decidedByDeviceId, word,
                        "Approval " + decision.approvalId + " (" + updated.riskCategory +
                            ") marked " + word + " with biometric verification",
                        clock_());
  }
  return updated;
}

std::vector<SensitiveCommandApprovalItem> ExplicitApprovalQueue::listAll() const {
  std::vector<SensitiveCommandApprovalItem> all;
  {
    std::lock_guard guard(lock_);
    all = items_;
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.createdAt > b.createdAt; });
  return all;
}

}  // namespace quillane
