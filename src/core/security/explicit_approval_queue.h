#pragma once

// Risky terminal commands held for the owner's explicit decision on the phone. The queue lives
// in memory only: a restart forgets every item. A decision only changes an item's disposition;
// nothing runs the held command because of it.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/records/policy_records.h"
#include "shared/text/bytes.h"
#include "shared/text/date.h"

namespace quillane {

class SanitizedAuditLogger;

class ExplicitApprovalQueue {
 public:
  using Clock = std::function<Date()>;

  // An empty queue; `clock` stamps new items and audit entries (the system clock by default).
  explicit ExplicitApprovalQueue(Clock clock = Date::now);

  ExplicitApprovalQueue(const ExplicitApprovalQueue&) = delete;
  ExplicitApprovalQueue& operator=(const ExplicitApprovalQueue&) = delete;

  // Holds a command: the preview is stored after the audit redaction rules, never raw. The new
  // item is "PENDING" under a fresh id. Nothing is audited here.
  SensitiveCommandApprovalItem enqueue(std::string tmuxSessionName, std::string_view commandPreview,
                                       std::string riskCategory, std::string reason,
                                       std::string requestedByDeviceId);

  // Applies the owner's signed decision and returns the updated item. Checks, in order:
  // biometric confirmation (SecurityPolicyError), the signature against `signerPublicKeyBase64`
  // (QuillaneCryptoError), then that the queue holds the item (SecurityPolicyError). A failed
  // decision changes and records nothing. The caller has already matched `decidedByDeviceId`
  // with the phone that sent it and passes that phone's signing key. An item already decided
  // is decided again.
  SensitiveCommandApprovalItem applyDecision(const SensitiveCommandApprovalDecision& decision,
                                             std::string_view signerPublicKeyBase64,
                                             SanitizedAuditLogger* auditLogger);

  // The bytes the phone signs: a 15-byte label ending in "|", then approval id, "true"/"false"
  // for `approved`, "true"/"false" for `verifiedWithBiometrics`, the deciding device id and
  // the timestamp in whole milliseconds since 1970, joined by "|". Absent when the timestamp
  // has no signed 64-bit millisecond form.
  static std::optional<Bytes> canonicalBytesForDecision(std::string_view approvalId, bool approved,
                                                        bool verifiedWithBiometrics,
                                                        std::string_view decidedByDeviceId,
                                                        Date timestamp);

  // Every item, newest `createdAt` first (ties in queueing order).
  std::vector<SensitiveCommandApprovalItem> listAll() const;

 private:
  const Clock clock_;
  mutable std::mutex lock_;
  // Every item queued by this process, decided ones included, in queueing order.
  std::vector<SensitiveCommandApprovalItem> items_;
  std::unordered_map<std::string, std::size_t> indexById_;
};

}  // namespace quillane
