#pragma once
// Who pays for an envelope. Anyone on the relay channel can put any phone's id in an envelope,
// so what an envelope costs is charged by whether it proved its sender:
//
// - A phone's allowance ("any:" and its id, in the given limiter) is spent only by envelopes
//   that opened in one of its sessions. It is looked at before anything else, so a phone past
//   it is refused at once, and charged once the envelope has opened.
// - An envelope that does not prove its sender (its sender is not an active paired phone, its
//   session is unknown, it fails to open, it does not even decode) is charged to the failure
//   bound instead: per claimed id ("failed:" and the id) and all claimed ids together
//   ("failed:*"). Within both, its refusal is answered as usual; past either it is not
//   (EnvelopeFloodError), so refusing a flood costs the checks and nothing more: no answer on
//   the link, no new key kept (the per-id bound is charged only within the overall one).
//
//   EnvelopeAllowance allowance(streamRateLimiter);
//   allowance.checkBeforeOpening(envelope.senderDeviceId, now);  // throws when spent
//   try { open(envelope); } catch (...) {
//     if (!allowance.chargeFailure(envelope.senderDeviceId, now)) throw EnvelopeFloodError();
//     throw;
//   }
//   allowance.chargeOpened(envelope.senderDeviceId, now);
//
// Pure and thread-safe: it only counts, in limiters that lock themselves.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "core/security/sliding_window_rate_limiter.h"
#include "shared/text/date.h"

namespace quillane {

// The refusal of an envelope that failed to prove its sender while the failure bound was spent.
// Fronts do not answer it (the loopback front, which must answer, answers its sentence).
class EnvelopeFloodError : public std::exception {
 public:
  const char* what() const noexcept override {
    return "Too many envelopes failed to prove their sender; this one is not answered.";
  }
};

class EnvelopeAllowance {
 public:
  struct FailureBounds {
    // Failures one claimed id may have answered within the window: enough for a phone that
    // keeps sending on a session that has ended until it hears so.
    std::int64_t perClaimedId = 30;
    // Failures of all claimed ids together.
    std::int64_t overall = 300;
    double windowSeconds = 60;
  };

  // `phoneAllowances` is the limiter of the phones' own allowances ("any:" keys).
  explicit EnvelopeAllowance(std::shared_ptr<SlidingWindowRateLimiter> phoneAllowances,
                             FailureBounds bounds);
  explicit EnvelopeAllowance(std::shared_ptr<SlidingWindowRateLimiter> phoneAllowances)
      : EnvelopeAllowance(std::move(phoneAllowances), FailureBounds{}) {}

  // Throws the phone's rate-limit refusal when the claimed phone's allowance is spent; records
  // nothing.
  void checkBeforeOpening(const std::string& claimedId, Date now) const;
  // Charges an envelope that opened to its sender's allowance; throws the refusal when it is
  // spent (another envelope of the phone took the last place meanwhile).
  void chargeOpened(const std::string& senderId, Date now);
  // Charges an envelope that failed to prove `claimedId`: true when its refusal may be
  // answered; false, with nothing recorded, when a failure bound is spent.
  bool chargeFailure(const std::string& claimedId, Date now);

  static std::string allowanceKey(const std::string& phoneId) { return "any:" + phoneId; }
  static std::string failureKey(const std::string& claimedId) { return "failed:" + claimedId; }
  static constexpr const char* kAllFailuresKey = "failed:*";

  // The failures counted, for inspection.
  const SlidingWindowRateLimiter& failures() const { return failures_; }
  const SlidingWindowRateLimiter& allFailures() const { return allFailures_; }

 private:
  const std::shared_ptr<SlidingWindowRateLimiter> phoneAllowances_;
  SlidingWindowRateLimiter failures_;
  SlidingWindowRateLimiter allFailures_;
};

}  // namespace quillane
