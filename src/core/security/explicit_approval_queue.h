#pragma once

// Risky terminal commands held for the owner's explicit decision on the phone. The queue lives
// in memory only: a restart forgets every item. A decision only changes an item's disposition;
// nothing runs the held command because of it.
//
// The queue is bounded: a command waits at most an hour for its decision, each phone has at
// most a few commands waiting at once (one more is refused), and of all the items at most a few
// hundred are kept, the decided ones going first. A kept preview is the head of the command.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/time/time_source.h"
#include "shared/records/policy_records.h"
#include "shared/text/bytes.h"
#include "shared/text/date.h"

namespace quillane {

class SanitizedAuditLogger;

// A command refused because too many already wait for the owner's decision. Its sentence
// (`what()`) is what the phone receives.
class ApprovalQueueFullError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ExplicitApprovalQueue {
 public:
  // A command that waited this long without a decision is dropped; a decision for it then
  // finds nothing.
  static constexpr double kPendingLifetimeSeconds = 3600;
  // Commands of one phone waiting at once.
  static constexpr std::size_t kMaxPendingPerDevice = 16;
  // Items kept in all, decided ones included.
  static constexpr std::size_t kMaxItems = 256;
  // A kept preview (and so the one the approval notice sends) holds at most this many bytes of
  // the redacted command, then the cut mark.
  static constexpr std::size_t kMaxPreviewBytes = 1024;

  // An empty queue; `time`'s wall clock stamps new items and audit entries.
  explicit ExplicitApprovalQueue(std::shared_ptr<TimeSource> time = TimeSource::system());

  ExplicitApprovalQueue(const ExplicitApprovalQueue&) = delete;
  ExplicitApprovalQueue& operator=(const ExplicitApprovalQueue&) = delete;

  // Holds a command: the preview is stored after the audit redaction rules, never raw, and cut
  // to kMaxPreviewBytes. The new item is "PENDING" under a fresh id. Nothing is audited here.
  // Throws ApprovalQueueFullError when the phone already has kMaxPendingPerDevice commands
  // waiting, or when kMaxItems are kept and none of them is decided.
  SensitiveCommandApprovalItem enqueue(std::string tmuxSessionName, std::string_view commandPreview,
                                       std::string riskCategory, std::string reason,
                                       std::string requestedByDeviceId);

  // Applies the owner's signed decision and returns the updated item. Checks, in order:
  // biometric confirmation (SecurityPolicyError), the signature against `signerPublicKeyBase64`
  // (QuillaneCryptoError), then that the queue holds the item (SecurityPolicyError; an item
  // that waited past its lifetime is held no more). A failed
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
  using Items = std::list<SensitiveCommandApprovalItem>;

  // Drops the items that waited past their lifetime.
  void dropExpiredLocked(Date now);
  void eraseLocked(Items::iterator item);

  const std::shared_ptr<TimeSource> time_;
  mutable std::mutex lock_;
  // The items kept, decided ones included, in queueing order.
  Items items_;
  std::unordered_map<std::string, Items::iterator> byId_;
};

}  // namespace quillane
