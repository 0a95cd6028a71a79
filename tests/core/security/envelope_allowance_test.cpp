#include "core/security/envelope_allowance.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/security/dropped_refusal_report.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/security/security_policy_error.h"

namespace quillane {
namespace {

Date at(double seconds) { return Date::fromSecondsSince1970(1'700'000'000 + seconds); }

// One step of a case: an envelope claiming `id` that opens (`opened`) or fails to, at `t`.
struct Step {
  std::string id;
  bool opened;
  double t = 0;
};

// What the allowance made of one step: "ok" (charged and admitted), "answered" (a failure
// whose refusal is answered), "unanswered" (a failure past a bound), or "refused <key>" (the
// phone's own allowance refused it, before or after opening).
std::string run(EnvelopeAllowance& allowance, const Step& step) {
  try {
    allowance.checkBeforeOpening(step.id, at(step.t));
    if (!step.opened) {
      return allowance.chargeFailure(step.id, at(step.t)) ? "answered" : "unanswered";
    }
    allowance.chargeOpened(step.id, at(step.t));
    return "ok";
  } catch (const SecurityPolicyError& error) {
    EXPECT_EQ(error.errorCase(), SecurityPolicyError::Case::rateLimitExceeded);
    return "refused " + error.value();
  }
}

struct Case {
  const char* name;
  // The phones' allowance (per phone, per 60 s) and the failure bounds.
  std::int64_t allowance;
  EnvelopeAllowance::FailureBounds bounds;
  // Steps run first, their outcomes not checked.
  std::vector<Step> before;
  // Then these, each with the outcome expected.
  std::vector<std::pair<Step, std::string>> expected;
};

// The case's name in test listings, not its bytes.
void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }

class EnvelopeAllowanceTest : public ::testing::TestWithParam<Case> {};

TEST_P(EnvelopeAllowanceTest, ChargesByWhetherTheSenderWasProved) {
  const Case& c = GetParam();
  auto phones = std::make_shared<SlidingWindowRateLimiter>(c.allowance, 60);
  EnvelopeAllowance allowance(phones, c.bounds);
  for (const Step& step : c.before) run(allowance, step);
  for (const auto& [step, outcome] : c.expected) {
    EXPECT_EQ(run(allowance, step), outcome) << step.id << " at " << step.t;
  }
}

const std::vector<Step> kForgedFlood(50, Step{"A", false});
const std::vector<Step> kPhoneSpent(3, Step{"A", true});

INSTANTIATE_TEST_SUITE_P(
    Rules, EnvelopeAllowanceTest,
    ::testing::Values(
        // Failures claiming A spend nothing of A's allowance: A's own envelopes still open.
        Case{"AFloodInAPhonesNameLeavesItsAllowanceWhole",
             3,
             {.perClaimedId = 5, .overall = 100},
             kForgedFlood,
             {{{"A", true}, "ok"}, {{"A", true}, "ok"}, {{"A", true}, "ok"}}},
        // A phone past its own allowance is refused before opening, under its key.
        Case{"APhonePastItsAllowanceIsRefusedBeforeOpening",
             3,
             {},
             kPhoneSpent,
             {{{"A", true}, "refused any:A"},
              {{"A", false}, "refused any:A"},
              {{"B", true}, "ok"},
              {{"A", true, 60}, "ok"}}},
        // Failures are answered up to the claimed id's bound, then not, until the window passes.
        Case{"FailuresPastTheClaimedIdsBoundGoUnanswered",
             3,
             {.perClaimedId = 2, .overall = 100},
             {},
             {{{"A", false}, "answered"},
              {{"A", false}, "answered"},
              {{"A", false}, "unanswered"},
              {{"B", false}, "answered"},
              {{"A", false, 60}, "answered"}}},
        // The overall bound holds whatever ids the failures claim; a claimed id past its own
        // bound spends none of it.
        Case{"FailuresPastTheOverallBoundGoUnanswered",
             3,
             {.perClaimedId = 1, .overall = 3},
             {{"A", false}, {"A", false}, {"A", false}, {"B", false}},
             {{{"C", false}, "answered"},
              {{"D", false}, "unanswered"},
              {{"D", true}, "ok"},
              {{"E", false, 60}, "answered"}}},
        // Failures never refuse what opens, even past both bounds.
        Case{"PastEveryFailureBoundThePhoneIsStillServed",
             3,
             {.perClaimedId = 1, .overall = 1},
             kForgedFlood,
             {{{"A", false}, "unanswered"}, {{"A", true}, "ok"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnvelopeAllowance, NewClaimedIdsPastTheOverallBoundLeaveNoKeys) {
  auto phones = std::make_shared<SlidingWindowRateLimiter>(10, 60);
  EnvelopeAllowance allowance(phones, {.perClaimedId = 5, .overall = 20});
  for (int i = 0; i < 1000; ++i) allowance.chargeFailure("forged-" + std::to_string(i), at(0));
  EXPECT_EQ(allowance.failures().trackedKeyCount(), 20u);
  EXPECT_EQ(phones->trackedKeyCount(), 0u);
}

// What the owner is told of a refusal dropped past the bounds: a copy or a forgery in a paired
// phone's name is told apart from a message in a name no paired phone holds.
TEST(EnvelopeAllowance, RefusalsDroppedAreNotedWithWhyTheyFailed) {
  using E = QuillaneCryptoError;
  using Reason = DroppedRefusalReport::DropReason;
  const PeerPublicIdentity phoneA{.deviceId = "PHONE-A"};
  struct Row {
    const char* name;
    std::optional<PeerPublicIdentity> sender;
    E why;
    Reason noted;
  } rows[] = {
      {"a copy of the phone's envelope", phoneA, E::replayAttackDetected(5, 5), Reason::replayed},
      {"a forgery in the phone's id", phoneA, E::signatureVerificationFailed(),
       Reason::notSignedByNamedPhone},
      {"a forgery on a made-up session in its id", phoneA, E::sessionExpired(),
       Reason::notSignedByNamedPhone},
      {"a name no paired phone holds", std::nullopt, E::replayAttackDetected(5, 5),
       Reason::provedNoPhone},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    boost::asio::io_context io;
    auto report = std::make_shared<DroppedRefusalReport>(nullptr, io.get_executor(),
                                                         DroppedRefusalReport::Sinks{});
    EnvelopeAllowance allowance(std::make_shared<SlidingWindowRateLimiter>(10, 60),
                                {.perClaimedId = 0, .overall = 0}, report);
    const EncryptedSessionEnvelope envelope{.sessionId = "sess-x",
                                            .senderDeviceId = "PHONE-A",
                                            .sequenceNumber = 5,
                                            .timestamp = at(0)};
    EXPECT_THROW(allowance.refuse(envelope, row.sender, std::make_exception_ptr(row.why), at(0)),
                 EnvelopeFloodError);
    const auto tally = report->tally();
    EXPECT_EQ(tally.dropped, 1u);
    EXPECT_EQ(tally.droppedBy[static_cast<std::size_t>(row.noted)], 1u);
  }
}

}  // namespace
}  // namespace quillane
