#pragma once
// The audit lines of refusals whose sender proved nothing. Anyone who reaches a front can send
// requests in any name, as many as the front takes (a pairing request with a made-up token, in
// a made-up device id), and a line for each would soon push the owner's history out of the
// rotated log. So such a refusal gets a line of its own only within an allowance over all senders
// together: at most kLinesPerMinute within a minute and kLinesPerHour within an hour. Past
// either, it is counted into the minute's line of the dropped-refusal report instead, by kind and
// claimed id. The two bounds let a burst show line by line (a phone retrying with a code that
// has gone, a few made-up requests) while a flood that goes on for hours adds about two lines a
// minute beside its minute line, so days of it fit the rotated log. Lines of proven senders (paired
// phones inside their sessions, the owner) do not come here and are never held back.
//
//   UnprovenRefusalAudit refusals(auditLogger, droppedRefusalReport);
//   refusals.record("PAIRING", claimedId, "REJECTED_UNKNOWN_TOKEN", summary, now);
//
// Without a report nothing could tell the owner of the lines left out, so every line is written.
// Thread-safe: one lock over the two bounds, held only while they are looked at.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/security/sliding_window_rate_limiter.h"
#include "shared/text/date.h"

namespace quillane {

class DroppedRefusalReport;
class SanitizedAuditLogger;

class UnprovenRefusalAudit {
 public:
  static constexpr std::int64_t kLinesPerMinute = 30;
  static constexpr std::int64_t kLinesPerHour = 120;

  struct Allowance {
    std::int64_t perMinute = kLinesPerMinute;
    std::int64_t perHour = kLinesPerHour;
  };

  UnprovenRefusalAudit(std::shared_ptr<SanitizedAuditLogger> logger,
                       std::shared_ptr<DroppedRefusalReport> report, Allowance allowance);
  UnprovenRefusalAudit(std::shared_ptr<SanitizedAuditLogger> logger,
                       std::shared_ptr<DroppedRefusalReport> report)
      : UnprovenRefusalAudit(std::move(logger), std::move(report), Allowance{}) {}

  // Records the refusal's line when the allowance has room for it, else notes it in the report
  // under its category and outcome. Never throws.
  void record(std::string_view category, std::string_view claimedId, std::string_view outcome,
              std::string_view summary, Date now) noexcept;

 private:
  // Whether one more line fits both bounds at `now`; takes its place when it does.
  bool takeLine(Date now);

  const std::shared_ptr<SanitizedAuditLogger> logger_;
  const std::shared_ptr<DroppedRefusalReport> report_;
  std::mutex lock_;
  SlidingWindowRateLimiter perMinute_;
  SlidingWindowRateLimiter perHour_;
};

}  // namespace quillane
