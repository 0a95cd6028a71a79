#pragma once
// Who pays for an envelope. Anyone on the relay channel can put any phone's id in an envelope,
// so what an envelope costs is charged by whether it proved its sender:
//
// - A phone's allowance ("any:" and its id, in the given limiter) is spent only by envelopes
//   the phone proved it sent: those that opened in one of its sessions, and those that carry
//   its signature though their session is gone (expired, superseded, ended), which are its own
//   failures. It is looked at before anything else, so a phone past it is refused at once, and
//   charged once the envelope has proved its sender.
// - An envelope that does not prove its sender (its sender is not an active paired phone, its
//   session is unknown and its signature is not the phone's, it fails to open, it does not even
//   decode) is charged to the failure bound instead: per claimed id ("failed:" and the id) and
//   all claimed ids together ("failed:*"). Within both, its refusal is answered as usual; past
//   either it is not (EnvelopeFloodError), so refusing a flood costs the checks and nothing
//   more: no answer on the link, no new key kept (the per-id bound is charged only within the
//   overall one). Such refusals are noted in the dropped-refusal report, when there is one.
// - A phone's envelope on a gone session proves its sender once: within the clock skew of its
//   timestamp, and not again (a replayed copy proves nothing), so no one who saw the phone's
//   envelopes can spend its allowance with them.
//
//   EnvelopeAllowance allowance(streamRateLimiter, report);
//   allowance.checkBeforeOpening(envelope.senderDeviceId, now);  // throws when spent
//   try { sender = verify(envelope); open(envelope); }
//   catch (...) { allowance.refuse(envelope, sender, std::current_exception(), now); }
//   allowance.chargeOpened(envelope.senderDeviceId, now);
//
// Thread-safe: the limiters lock themselves, the record of proved envelopes has its own lock.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/security/sliding_window_rate_limiter.h"
#include "shared/records/encrypted_session_envelope.h"
#include "shared/records/peer_public_identity.h"
#include "shared/text/date.h"

namespace quillane {

class DroppedRefusalReport;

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

  // Envelopes on gone sessions remembered as proved, so that a copy proves nothing; one more
  // proves nothing either while they are all within their clock skew.
  static constexpr std::size_t kMaxProvedRemembered = 8192;

  // `phoneAllowances` is the limiter of the phones' own allowances ("any:" keys); `report`, when
  // given, is told of every refusal left unanswered.
  EnvelopeAllowance(std::shared_ptr<SlidingWindowRateLimiter> phoneAllowances, FailureBounds bounds,
                    std::shared_ptr<DroppedRefusalReport> report = nullptr);
  explicit EnvelopeAllowance(std::shared_ptr<SlidingWindowRateLimiter> phoneAllowances,
                             std::shared_ptr<DroppedRefusalReport> report = nullptr)
      : EnvelopeAllowance(std::move(phoneAllowances), FailureBounds{}, std::move(report)) {}

  // Throws the phone's rate-limit refusal when the claimed phone's allowance is spent; records
  // nothing.
  void checkBeforeOpening(const std::string& claimedId, Date now) const;
  // Charges an envelope that opened to its sender's allowance; throws the refusal when it is
  // spent (another envelope of the phone took the last place meanwhile).
  void chargeOpened(const std::string& senderId, Date now);
  // Charges an envelope that failed to prove `claimedId`: true when its refusal may be
  // answered; false, with nothing recorded but the report's note, when a failure bound is spent.
  bool chargeFailure(const std::string& claimedId, Date now);
  // Throws the refusal of an envelope that failed with `why`. When `why` is `sessionExpired`
  // and the envelope proves it was sent by `sender` (the active paired phone it names, as the
  // registry holds it; absent when it names none), it is that phone's failure: charged to its
  // allowance and `why` rethrown, or the allowance's refusal once spent. Otherwise it is charged
  // as a failure: `why` within the failure bounds, else EnvelopeFloodError.
  [[noreturn]] void refuse(const EncryptedSessionEnvelope& envelope,
                           const std::optional<PeerPublicIdentity>& sender, std::exception_ptr why,
                           Date now);

  static std::string allowanceKey(const std::string& phoneId) { return "any:" + phoneId; }
  static std::string failureKey(const std::string& claimedId) { return "failed:" + claimedId; }
  static constexpr const char* kAllFailuresKey = "failed:*";

  // The failures counted, for inspection.
  const SlidingWindowRateLimiter& failures() const { return failures_; }
  const SlidingWindowRateLimiter& allFailures() const { return allFailures_; }

 private:
  // Whether the envelope, on a gone session, is `sender`'s: its signature within the skew, and
  // not proved before. Remembers it when it is.
  bool provesGoneSession(const EncryptedSessionEnvelope& envelope, const PeerPublicIdentity& sender,
                         Date now);

  const std::shared_ptr<SlidingWindowRateLimiter> phoneAllowances_;
  SlidingWindowRateLimiter failures_;
  SlidingWindowRateLimiter allFailures_;
  const std::shared_ptr<DroppedRefusalReport> report_;
  // The envelopes on gone sessions that proved their sender, until their timestamp leaves the
  // clock skew: sender, session and sequence number.
  std::mutex provedLock_;
  std::unordered_map<std::string, Date> proved_;
};

}  // namespace quillane
