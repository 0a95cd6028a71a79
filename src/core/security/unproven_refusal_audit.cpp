#include "core/security/unproven_refusal_audit.h"

#include <string>
#include <utility>

#include "core/security/dropped_refusal_report.h"
#include "core/security/sanitized_audit_logger.h"
#include "shared/security/security_policy_error.h"

namespace quillane {

namespace {

// Every line of the allowance counts under one key: the bound is over all senders together.
const std::string kAllSenders = "unproven:*";

}  // namespace

UnprovenRefusalAudit::UnprovenRefusalAudit(std::shared_ptr<SanitizedAuditLogger> logger,
                                           std::shared_ptr<DroppedRefusalReport> report,
                                           Allowance allowance)
    : logger_(std::move(logger)),
      report_(std::move(report)),
      perMinute_(allowance.perMinute, 60),
      perHour_(allowance.perHour, 3600) {}

void UnprovenRefusalAudit::record(std::string_view category, std::string_view claimedId,
                                  std::string_view outcome, std::string_view summary,
                                  Date now) noexcept {
  if (!report_ || takeLine(now)) {
    if (logger_) logger_->record(category, claimedId, outcome, summary, now);
    return;
  }
  try {
    std::string kind(category);
    kind += ' ';
    kind += outcome;
    report_->noteUnlogged(kind, claimedId);
  } catch (...) {
    // Out of memory for the note: the refusal goes untold rather than failing its answer.
  }
}

bool UnprovenRefusalAudit::takeLine(Date now) {
  std::lock_guard guard(lock_);
  try {
    // The hour is looked at first, so that a line it refuses takes no place in the minute.
    perHour_.check(kAllSenders, now);
    perMinute_.checkAndRecord(kAllSenders, now);
    perHour_.checkAndRecord(kAllSenders, now);
  } catch (const SecurityPolicyError&) {
    return false;
  }
  return true;
}

}  // namespace quillane
