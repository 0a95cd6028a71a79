#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/coordinator/revoke_watch.h"
#include "core/security/capability_authorization_store.h"
#include "core/security/envelope_allowance.h"
#include "core/security/paired_device_registry.h"
#include "core/transport/relay_frame_handler.h"
#include "shared/crypto/e2ee_session_context.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/records/relay_wire_packet.h"
#include "shared/security/security_policy_error.h"
#include "shared/storage/secure_file.h"
#include "test_support/envelope_test_rig.h"

namespace quillane {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

using Type = ApplicationPayloadType;
constexpr Date kStart = EnvelopeTestRig::kStart;

const std::string kSessionExpiredText =
    "Encrypted session has expired and requires re-authentication.";

std::string errorText(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  ADD_FAILURE() << "expected an error";
  return {};
}

class EnvelopeIntakeTest : public ::testing::Test {
 protected:
  std::string anyKey() const { return "any:" + rig.phone.deviceId(); }
  std::string frameKey() const { return "frame:" + rig.phone.deviceId(); }

  EnvelopeTestRig rig;
};

TEST_F(EnvelopeIntakeTest, APingIsAnsweredByOnePongSealedOnTheRequestsChannel) {
  rig.channelId = "chan-request";
  auto first = rig.deliver(rig.seal({.type = Type::ping}));
  rig.channelId = "chan-other";
  auto second = rig.deliver(rig.seal({.type = Type::ping}));

  ASSERT_THAT(first, SizeIs(1));
  ASSERT_THAT(second, SizeIs(1));
  EXPECT_EQ(first[0].channelId, "chan-request");
  EXPECT_EQ(second[0].channelId, "chan-other");
  EXPECT_EQ(first[0].sessionId, rig.accept.sessionId);
  EXPECT_EQ(first[0].direction, MessageDirection::hostToClient);
  EXPECT_EQ(first[0].sequenceNumber, 1u);
  EXPECT_EQ(second[0].sequenceNumber, 2u);
  EXPECT_EQ(rig.phone.open(first[0], rig.now), RemoteApplicationPayload{.type = Type::pong});
}

TEST_F(EnvelopeIntakeTest, AHandlerWithoutReplyYieldsAnEmptyList) {
  EXPECT_THAT(rig.deliver(rig.seal({.type = Type::terminalInput})), IsEmpty());
}

TEST_F(EnvelopeIntakeTest, ARevokedPhoneIsRefusedAndItsSessionsEndBeforeAnyLookup) {
  EXPECT_CALL(*rig.terminalHub,
              closeLiveTerminalStreams(ElementsAre(rig.accept.sessionId), "device revoked"));
  EXPECT_CALL(*rig.desktopHub,
              closeLiveDesktopStreams(ElementsAre(rig.accept.sessionId), "device revoked"));
  EXPECT_CALL(*rig.audioHub,
              closeLiveAudioStreams(ElementsAre(rig.accept.sessionId), "device revoked"));
  auto hostSession = rig.harness.pushRouter->liveSessionContext(rig.accept.sessionId, rig.now);
  // Revoked by another process sharing the registry file, as the one-shot command does.
  PairedDeviceRegistry(rig.harness.deviceRegistry->storageFileURL())
      .revokeDevice(rig.phone.deviceId(), nullptr, rig.now);

  EXPECT_EQ(rig.refusal({.type = Type::ping}),
            "Device " + rig.phone.deviceId() + " has been revoked by the Mac owner.");
  EXPECT_EQ(rig.harness.sessions->storedSessionCount(), 0u);
  EXPECT_TRUE(hostSession->isExpired(rig.now));
  // It proved no active phone: neither of the phone's limits is spent.
  EXPECT_THAT(rig.harness.streamRateLimiter->recordedAttempts(anyKey()), IsEmpty());
  EXPECT_THAT(rig.harness.frameRateLimiter->recordedAttempts(frameKey()), IsEmpty());
}

TEST_F(EnvelopeIntakeTest, AnUnpairedSenderGetsTheRegistryErrorNotSessionExpired) {
  EncryptedSessionEnvelope envelope = rig.seal({.type = Type::ping});
  envelope.senderDeviceId = "phone-nobody";

  EXPECT_EQ(errorText([&] { rig.deliver(envelope); }),
            "Device phone-nobody is not paired with this Mac.");
  EXPECT_THAT(rig.harness.streamRateLimiter->recordedAttempts("any:phone-nobody"), IsEmpty());
  // The paired phone's session is untouched.
  EXPECT_EQ(rig.coordinator->activeSessionCount(), 1u);
}

// The owner (or a tool) writes the registry again while a phone it keeps sends: removed and
// written anew, or written in place. Meanwhile the phone is refused with a sentence it may send
// again on, which names no file of this computer, and keeps its session; once the file has
// stayed missing for a moment, the phone it lacks is no longer paired and ends.
TEST_F(EnvelopeIntakeTest, ARegistryWrittenAgainEndsNoPhoneItStillHolds) {
  const auto file = *rig.harness.deviceRegistry->storageFileURL();
  const auto good = readFileIfExists(file);
  ASSERT_TRUE(good);
  const auto host = rig.harness.pushRouter->liveSessionContext(rig.accept.sessionId, rig.now);
  const struct {
    const char* what;
    std::function<void()> meanwhile;
  } rewrites[] = {
      {"removed", [&] { std::filesystem::remove(file); }},
      {"emptied, not written yet", [&] { writeFileAtomically(file, ""); }},
      {"half written", [&] { writeFileAtomically(file, good->substr(0, good->size() / 2)); }},
  };
  for (const auto& rewrite : rewrites) {
    SCOPED_TRACE(rewrite.what);
    rewrite.meanwhile();
    const std::string refused = rig.refusal({.type = Type::ping});
    EXPECT_THAT(refused, ::testing::HasSubstr("Send this again"));
    EXPECT_THAT(refused, ::testing::Not(::testing::HasSubstr(file.parent_path().string())));
    rig.harness.time->advance(0.1);
    writeFileAtomically(file, *good);
    EXPECT_THAT(rig.send(Type::ping), ElementsAre(RemoteApplicationPayload{.type = Type::pong}));
    EXPECT_FALSE(host->isExpired(rig.now));
  }

  std::filesystem::remove(file);
  EXPECT_THAT(rig.refusal({.type = Type::ping}), ::testing::HasSubstr("Send this again"));
  rig.harness.time->advance(RevokeWatch::kMissingFileSettleSeconds);
  EXPECT_EQ(rig.refusal({.type = Type::ping}),
            SecurityPolicyError::deviceNotPaired(rig.phone.deviceId()).what());
  EXPECT_TRUE(host->isExpired(rig.now));
  EXPECT_EQ(rig.harness.sessions->storedSessionCount(), 0u);
}

TEST_F(EnvelopeIntakeTest, SessionsThatAreUnknownSupersededOrExpiredFailAsExpired) {
  EncryptedSessionEnvelope unknown = rig.seal({.type = Type::ping});
  unknown.sessionId = "sess-00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(errorText([&] { rig.deliver(unknown); }), kSessionExpiredText);

  EncryptedSessionEnvelope fromOldSession = rig.seal({.type = Type::ping});
  TestPhone& phone = rig.phone;
  rig.openSession(phone, rig.now);  // supersedes the first session
  EXPECT_EQ(errorText([&] { rig.deliver(fromOldSession); }), kSessionExpiredText);

  EncryptedSessionEnvelope late = rig.seal({.type = Type::ping});
  rig.now = kStart + 901;  // the new session, opened at kStart + 1, lives 900 s
  EXPECT_EQ(errorText([&] { rig.deliver(late); }), kSessionExpiredText);
}

TEST_F(EnvelopeIntakeTest, ReplayedAndTamperedEnvelopesSpendNeitherOfThePhonesLimits) {
  EncryptedSessionEnvelope envelope = rig.seal({.type = Type::ping});
  rig.deliver(envelope);
  EXPECT_EQ(errorText([&] { rig.deliver(envelope); }),
            QuillaneCryptoError::replayAttackDetected(1, 1).errorDescription());

  EncryptedSessionEnvelope tampered = rig.seal({.type = Type::ping});
  tampered.ciphertextBase64 = rig.seal({.type = Type::pong}).ciphertextBase64;
  EXPECT_EQ(errorText([&] { rig.deliver(tampered); }),
            QuillaneCryptoError::signatureVerificationFailed().errorDescription());

  EncryptedSessionEnvelope redirected = rig.seal({.type = Type::ping});
  redirected.direction = MessageDirection::hostToClient;
  EXPECT_EQ(errorText([&] { rig.deliver(redirected); }),
            QuillaneCryptoError::directionMismatch().errorDescription());

  // Only the envelope that opened is counted.
  EXPECT_THAT(rig.harness.streamRateLimiter->recordedAttempts(anyKey()), SizeIs(1));
  EXPECT_THAT(rig.harness.frameRateLimiter->recordedAttempts(frameKey()), SizeIs(1));
}

TEST_F(EnvelopeIntakeTest, TheEnvelopeLimitRefusesBeforeTheRegistryIsRead) {
  for (int i = 0; i < 6000; ++i) rig.harness.streamRateLimiter->checkAndRecord(anyKey(), rig.now);
  // Revoked, yet refused by the limit first: no registry read, so no session ends.
  rig.harness.deviceRegistry->revokeDevice(rig.phone.deviceId(), nullptr, rig.now);

  const std::string text = rig.refusal({.type = Type::ping});
  EXPECT_EQ(text, SecurityPolicyError::rateLimitExceeded(anyKey(), 60).errorDescription());
  EXPECT_EQ(rig.harness.sessions->storedSessionCount(), 1u);
  EXPECT_THAT(rig.harness.frameRateLimiter->recordedAttempts(frameKey()), IsEmpty());
}

// Anyone on the relay channel can claim the phone's id. Envelopes in its name that prove nothing
// (not signed by the phone, from an unknown session, undecodable on the relay link) are refused
// without spending the phone's allowance; past the failure bound they go unanswered, and the
// phone's own requests are served throughout.
TEST_F(EnvelopeIntakeTest, EnvelopesInThePhonesNameThatProveNothingSpendNothingOfItsAllowance) {
  const RelayFrameHandler relay(rig.coordinator);
  const Json undecodableBare = {{"senderDeviceId", rig.phone.deviceId()}, {"sessionId", 7}};
  const Json undecodableInPacket = {
      {"kind", "envelope"}, {"requestId", "r"}, {"envelope", undecodableBare}};
  EncryptedSessionEnvelope forged = rig.seal({.type = Type::ping});
  forged.ciphertextBase64 = rig.seal({.type = Type::pong}).ciphertextBase64;
  std::uint64_t forgedSequence = 1000;
  auto forgedRequest = [&] {
    forged.sequenceNumber = ++forgedSequence;
    return Json{{"kind", "envelope"},
                {"requestId", "f"},
                {"envelope", encodeJson(forged, DateForm::wireMillis)}};
  };
  EncryptedSessionEnvelope unknownSession = rig.seal({.type = Type::ping});
  unknownSession.sessionId = "sess-unknown";
  rig.now = rig.harness.time->now();

  // Within the claimed id's failure bound each refusal is answered with its own text.
  const auto bound = EnvelopeAllowance::FailureBounds{}.perClaimedId;
  for (std::int64_t i = 0; i < bound; ++i) {
    const auto answer = relay.handle(forgedRequest(), rig.now);
    ASSERT_THAT(answer, SizeIs(1)) << i;
    EXPECT_EQ(decodeJsonText<RelayWirePacket>(answer[0], DateForm::wireMillis).errorMessage,
              QuillaneCryptoError::signatureVerificationFailed().errorDescription());
  }
  EXPECT_THAT(rig.send(Type::ping), SizeIs(1));

  // Past it, nothing is answered, whatever the stage it fails at.
  for (int i = 0; i < 1600; ++i) {  // four a round: more than the phone's allowance of 6000
    EXPECT_THAT(relay.handle(undecodableBare, rig.now), IsEmpty());
    EXPECT_THAT(relay.handle(undecodableInPacket, rig.now), IsEmpty());
    EXPECT_THAT(relay.handle(forgedRequest(), rig.now), IsEmpty());
    EXPECT_THROW(rig.deliver(unknownSession), EnvelopeFloodError);
  }
  EXPECT_THAT(rig.harness.streamRateLimiter->recordedAttempts(anyKey()), SizeIs(1));
  EXPECT_THAT(rig.harness.frameRateLimiter->recordedAttempts(frameKey()), SizeIs(1));
  EXPECT_THAT(rig.send(Type::ping), SizeIs(1));

  // Once the window has passed, a refusal is answered again.
  rig.harness.time->advance(61);
  rig.now = rig.harness.time->now();
  EXPECT_EQ(errorText([&] { rig.deliver(unknownSession); }), kSessionExpiredText);
  EXPECT_THAT(rig.send(Type::ping), SizeIs(1));
}

// Forgeries in random ids have spent the failure bound; the phone's own envelopes on sessions
// that are gone (superseded, expired) carry its signature, so their refusals are its own: told
// as ever, from its allowance. A copy of one, or an envelope in its name it did not sign, proves
// nothing and goes unanswered.
TEST_F(EnvelopeIntakeTest, APhoneIsToldItsSessionIsGoneAfterForgeriesSpentTheFailureBound) {
  rig.now = rig.harness.time->now();
  const EncryptedSessionEnvelope pattern = rig.seal({.type = Type::ping});
  const auto forgedIn = [&](const std::string& id) {
    EncryptedSessionEnvelope forged = pattern;
    forged.senderDeviceId = id;
    return forged;
  };
  const auto overall = EnvelopeAllowance::FailureBounds{}.overall;
  for (std::int64_t i = 0; i < overall; ++i) {
    EXPECT_NE(errorText([&] { rig.deliver(forgedIn("forged-" + std::to_string(i))); }), "");
  }
  EXPECT_THROW(rig.deliver(forgedIn("forged-late")), EnvelopeFloodError);

  EncryptedSessionEnvelope onSupersededSession = rig.seal({.type = Type::ping});
  rig.openSession(rig.phone, rig.now);
  EXPECT_EQ(errorText([&] { rig.deliver(onSupersededSession); }), kSessionExpiredText);
  EXPECT_THAT(rig.harness.streamRateLimiter->recordedAttempts(anyKey()), SizeIs(1));
  EXPECT_THROW(rig.deliver(onSupersededSession), EnvelopeFloodError);
  EncryptedSessionEnvelope unsigned_ = onSupersededSession;
  unsigned_.sequenceNumber += 1;
  EXPECT_THROW(rig.deliver(unsigned_), EnvelopeFloodError);

  // Sealed just before its session's end, delivered just after.
  rig.now = rig.harness.time->now() + 899.5;
  EncryptedSessionEnvelope late = rig.seal({.type = Type::ping});
  rig.now = rig.now + 1;
  for (std::int64_t i = 0; i < overall; ++i) {
    EXPECT_NE(errorText([&] { rig.deliver(forgedIn("forged-" + std::to_string(i))); }), "");
  }
  EXPECT_EQ(errorText([&] { rig.deliver(late); }), kSessionExpiredText);
  EXPECT_THAT(rig.harness.streamRateLimiter->recordedAttempts(anyKey()), SizeIs(1));
}

TEST_F(EnvelopeIntakeTest, TheFrameLimitSparesStreamDataAndForgetsAfterItsWindow) {
  for (int i = 0; i < 1200; ++i) rig.harness.frameRateLimiter->checkAndRecord(frameKey(), rig.now);

  EXPECT_EQ(rig.refusal({.type = Type::ping}),
            SecurityPolicyError::rateLimitExceeded(frameKey(), 60).errorDescription());
  for (Type data : {Type::terminalStreamData, Type::desktopStreamData, Type::audioStreamData}) {
    EXPECT_THAT(rig.send(data), IsEmpty());
  }

  rig.now = rig.now + 61;
  EXPECT_THAT(rig.send(Type::ping), SizeIs(1));
}

// How the tmux controller's mode follows the stored policy on every envelope.
struct TerminalSwitchCase {
  bool terminalAllowed;
  bool policyInFile;
  ExecutionPolicyMode before;
  ExecutionPolicyMode after;
  bool setCalled;

  friend void PrintTo(const TerminalSwitchCase& c, std::ostream* os) {
    *os << (c.terminalAllowed ? "allowed" : "refused")
        << (c.policyInFile ? "_in_file" : "_in_memory") << (c.setCalled ? "_switches" : "_stays");
  }
};

class TerminalSwitchTest : public ::testing::TestWithParam<TerminalSwitchCase> {};

TEST_P(TerminalSwitchTest, AnyEnvelopeBringsTheModeInStep) {
  const TerminalSwitchCase& c = GetParam();
  EnvelopeTestRig::Options options;
  options.policy.terminalExecutionAuthorized = c.terminalAllowed;
  options.policyInFile = c.policyInFile;
  options.initialTmuxMode = c.before;
  EnvelopeTestRig rig(options);
  EXPECT_CALL(*rig.tmux, setExecutionPolicyMode(_)).Times(c.setCalled ? 1 : 0);

  rig.send(Type::ping);
  EXPECT_EQ(rig.tmux->mode, c.after);
}

constexpr auto kGated = ExecutionPolicyMode::gatedApprovalRequired;
constexpr auto kInteractive = ExecutionPolicyMode::ownerApprovedInteractive;

INSTANTIATE_TEST_SUITE_P(
    Policies, TerminalSwitchTest,
    ::testing::Values(TerminalSwitchCase{true, true, kGated, kInteractive, true},
                      TerminalSwitchCase{true, false, kGated, kInteractive, true},
                      TerminalSwitchCase{true, true, kInteractive, kInteractive, false},
                      TerminalSwitchCase{false, true, kInteractive, kGated, true},
                      TerminalSwitchCase{false, true, kGated, kGated, false},
                      // Without a storage file the switch is never lowered.
                      TerminalSwitchCase{false, false, kInteractive, kInteractive, false}),
    [](const auto& info) {
      std::ostringstream name;
      PrintTo(info.param, &name);
      return name.str();
    });

TEST_F(EnvelopeIntakeTest, AnotherProcesssPolicyChangeShowsInTheVeryNextEnvelope) {
  // The one-shot capabilities command holds its own store over the same file.
  CapabilityAuthorizationStore command(CoordinatorHarness::firstRunPolicy(),
                                       rig.capabilityStore->storageFileURL());
  rig.tmux->mode = kInteractive;
  command.updatePolicy({.terminalExecutionAuthorized = true}, nullptr, "owner", rig.now);
  ASSERT_THAT(rig.send(Type::macStatusRequest), SizeIs(1));
  EXPECT_EQ(rig.tmux->mode, kInteractive);

  // A change at the same instant that keeps the file's size: only its identity differs.
  command.updatePolicy({.desktopInputAuthorized = true, .terminalExecutionAuthorized = false},
                       nullptr, "owner", rig.now);
  auto replies = rig.send(Type::macStatusRequest);
  ASSERT_THAT(replies, SizeIs(1));
  EXPECT_EQ(replies[0].macStatus->executionPolicyMode, kGated);
  EXPECT_FALSE(replies[0].macStatus->capabilities.terminalExecutionAuthorized);

  command.updatePolicy({.desktopCaptureAuthorized = false}, nullptr, "owner", rig.now);
  EXPECT_EQ(rig.refusal({.type = Type::desktopFrameRequest}),
            "Live desktop capture is currently disabled by owner capability policy.");
  command.updatePolicy({.desktopCaptureAuthorized = true}, nullptr, "owner", rig.now);
  EXPECT_THAT(rig.send(Type::desktopFrameRequest), SizeIs(1));
}

}  // namespace
}  // namespace quillane
