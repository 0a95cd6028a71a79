#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include "core/coordinator/encrypted_session_table.h"
#include "core/coordinator/mac_companion_coordinator.h"
#include "shared/crypto/e2ee_session_context.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/security/security_policy_error.h"
#include "test_support/coordinator_harness.h"
#include "test_support/test_phone.h"

namespace quillane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr Date kStart = CoordinatorHarness::kStart;
const std::string kSuperseded = "superseded by a new session";

template <class Error, class Call>
Error thrownBy(Call&& call) {
  try {
    call();
  } catch (const Error& error) {
    return error;
  }
  ADD_FAILURE() << "expected an error";
  throw std::logic_error("no error");
}

class SessionHandshakeTest : public ::testing::Test {
 protected:
  SessionHandshakeTest() {
    harness.plugFakeHubs();
    phone.registerWith(*harness.deviceRegistry);
    other.registerWith(*harness.deviceRegistry);
  }

  MacCompanionCoordinator& coordinator() { return *harness.coordinator; }

  RemoteApplicationPayload ping() { return RemoteApplicationPayload{}; }

  CoordinatorHarness harness;
  TestPhone phone;
  TestPhone other;
};

TEST_F(SessionHandshakeTest, EstablishesASessionBothSidesCanUse) {
  SessionHandshakeAccept accept = harness.openSession(phone, kStart);

  EXPECT_TRUE(std::regex_match(accept.sessionId,
                               std::regex("sess-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                          "[0-9a-f]{12}")));
  EXPECT_EQ(accept.hostDeviceId, coordinator().hostIdentity().deviceId());
  EXPECT_EQ(accept.issuedAt, kStart);
  EXPECT_EQ(accept.expiresAt, kStart + 900);
  EXPECT_EQ(phone.session()->transcriptHashHex(), accept.transcriptHashHex);

  auto host = harness.pushRouter->liveSessionContext(accept.sessionId, kStart);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->openEnvelope(phone.seal(ping(), "chan", kStart), kStart).type,
            ApplicationPayloadType::ping);
  RemoteApplicationPayload pong{.type = ApplicationPayloadType::pong};
  EXPECT_EQ(phone.open(host->sealPayload(pong, "chan", kStart), kStart).type,
            ApplicationPayloadType::pong);

  SanitizedAuditLogEntry entry = harness.lastAuditEntry();
  EXPECT_EQ(entry.eventCategory, "SESSION_HANDSHAKE");
  EXPECT_EQ(entry.deviceId, phone.deviceId());
  EXPECT_EQ(entry.outcome, "ESTABLISHED_E2EE");
  EXPECT_EQ(entry.sanitizedSummary, "Established PFS X25519+ChaCha20-Poly1305 session " +
                                        accept.sessionId +
                                        " transcript=" + accept.transcriptHashHex.substr(0, 12));
  EXPECT_EQ(entry.timestamp, kStart);
}

TEST_F(SessionHandshakeTest, ANewHandshakeSupersedesThePhonesOlderSession) {
  SessionHandshakeAccept first = harness.openSession(phone, kStart);
  auto firstHost = harness.pushRouter->liveSessionContext(first.sessionId, kStart);
  EncryptedSessionEnvelope inFlight = phone.seal(ping(), "chan", kStart + 1);

  SessionHandshakeAccept second = harness.openSession(phone, kStart + 2);

  EXPECT_NE(first.sessionId, second.sessionId);
  EXPECT_EQ(harness.sessions->storedSessionCount(), 1u);
  EXPECT_EQ(harness.pushRouter->liveSessionContext(first.sessionId, kStart + 2), nullptr);
  EXPECT_EQ(thrownBy<QuillaneCryptoError>([&] {
              firstHost->openEnvelope(inFlight, kStart + 2);
            }).errorCase(),
            QuillaneCryptoError::Case::sessionExpired);
  const FakeHubClose close{{first.sessionId}, "", kSuperseded};
  EXPECT_THAT(harness.terminalHub->closes(), ElementsAre(close));
  EXPECT_THAT(harness.desktopHub->closes(), ElementsAre(close));
  EXPECT_THAT(harness.audioHub->closes(), ElementsAre(close));
}

TEST_F(SessionHandshakeTest, SweepsExpiredSessionsOfOtherPhonesButKeepsLiveOnes) {
  TestPhone third;
  third.registerWith(*harness.deviceRegistry);
  SessionHandshakeAccept expiring = harness.openSession(other, kStart);
  SessionHandshakeAccept live = harness.openSession(third, kStart + 500);

  harness.openSession(phone, kStart + 900);  // `expiring` ends exactly now

  EXPECT_EQ(harness.sessions->storedSessionCount(), 2u);
  EXPECT_NE(harness.pushRouter->liveSessionContext(live.sessionId, kStart + 900), nullptr);
  EXPECT_THAT(harness.terminalHub->closes(),
              ElementsAre(FakeHubClose{{expiring.sessionId}, "", kSuperseded}));
}

TEST_F(SessionHandshakeTest, FirstSessionOfAPhoneClosesNoStreams) {
  harness.openSession(phone, kStart);
  EXPECT_THAT(harness.terminalHub->closes(), IsEmpty());
}

TEST_F(SessionHandshakeTest, ClockSkewLimitIsInclusiveAt120Seconds) {
  struct Case {
    double offset;
    bool accepted;
  };
  for (Case c : {Case{120, true}, Case{-120, true}, Case{120.001, false}, Case{-120.001, false}}) {
    SCOPED_TRACE(c.offset);
    SessionHandshakeHello hello = phone.makeHello(kStart + c.offset);
    if (c.accepted) {
      EXPECT_NO_THROW(coordinator().handleSessionHandshake(hello, 900, kStart));
    } else {
      auto error = thrownBy<QuillaneCryptoError>(
          [&] { coordinator().handleSessionHandshake(hello, 900, kStart); });
      EXPECT_EQ(error.errorCase(), QuillaneCryptoError::Case::timestampSkewExceeded);
      EXPECT_EQ(error.errorDescription(),
                "Frame timestamp skew (120.0s) exceeded maximum allowed window.");
    }
  }
}

TEST_F(SessionHandshakeTest, SignatureMustCoverTheRoundedMillisecondTimestamp) {
  const Date sent = kStart + 0.4567;  // 1780000000456.7 ms, rounded 457
  SessionHandshakeHello reference = phone.makeHello(sent);
  for (std::string wrongTime : {std::string("1780000000"), std::string("1780000000456")}) {
    SCOPED_TRACE(wrongTime);
    std::string text = "quillane-hello-1|" + phone.deviceId() + "|" +
                       reference.ephemeralClientAgreementPubBase64 + "|" +
                       reference.clientNonceBase64 + "|" + wrongTime;
    SessionHandshakeHello hello = reference;
    hello.signatureBase64 = phone.identity().sign(asBytes(text));
    EXPECT_EQ(thrownBy<QuillaneCryptoError>([&] {
                coordinator().handleSessionHandshake(hello, 900, kStart);
              }).errorCase(),
              QuillaneCryptoError::Case::signatureVerificationFailed);
  }
  EXPECT_NO_THROW(coordinator().handleSessionHandshake(reference, 900, kStart));
}

TEST_F(SessionHandshakeTest, HelloBytesUseRoundedMillisecondsAndIgnoreTheProtocolVersion) {
  auto tail = [](Date timestamp) {
    Bytes bytes =
        *EncryptedSessionTable::canonicalBytesForSessionHello("dev", "key", "nonce", timestamp);
    return toString(bytes);
  };
  EXPECT_EQ(tail(Date::fromMillisecondsSince1970(2.5)), "quillane-hello-1|dev|key|nonce|3");
  EXPECT_EQ(tail(Date::fromMillisecondsSince1970(-0.5)), "quillane-hello-1|dev|key|nonce|-1");

  SessionHandshakeHello hello = phone.makeHello(kStart);
  hello.protocolVersion = "1.0.0";
  EXPECT_NO_THROW(coordinator().handleSessionHandshake(hello, 900, kStart));
}

TEST_F(SessionHandshakeTest, UnknownOrRevokedPhoneIsRefusedAndItsSessionsAreLeftAlone) {
  TestPhone stranger;
  EXPECT_EQ(thrownBy<SecurityPolicyError>([&] {
              coordinator().handleSessionHandshake(stranger.makeHello(kStart), 900, kStart);
            }).errorCase(),
            SecurityPolicyError::Case::deviceNotPaired);

  SessionHandshakeAccept first = harness.openSession(phone, kStart);
  harness.deviceRegistry->revokeDevice(phone.deviceId(), nullptr, kStart);
  EXPECT_EQ(thrownBy<SecurityPolicyError>([&] {
              coordinator().handleSessionHandshake(phone.makeHello(kStart + 1), 900, kStart + 1);
            }).errorCase(),
            SecurityPolicyError::Case::deviceRevoked);

  // Refused before its signature is checked: nothing is charged.
  EXPECT_EQ(harness.authRateLimiter->trackedKeyCount(), 1u);
  EXPECT_EQ(harness.authRateLimiter->recordedAttempts("handshake:" + phone.deviceId()).size(), 1u);
  EXPECT_NE(harness.pushRouter->liveSessionContext(first.sessionId, kStart + 1), nullptr);
  EXPECT_THAT(harness.terminalHub->closes(), IsEmpty());
}

TEST_F(SessionHandshakeTest, HandshakeLimitCountsTheHellosThePhoneSigned) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    EXPECT_NO_THROW(coordinator().handleSessionHandshake(phone.makeHello(kStart), 900, kStart));
  }
  EXPECT_EQ(thrownBy<SecurityPolicyError>([&] {
              coordinator().handleSessionHandshake(phone.makeHello(kStart), 900, kStart);
            }).errorCase(),
            SecurityPolicyError::Case::rateLimitExceeded);
}

TEST_F(SessionHandshakeTest, ForgedStaleAndReplayedHellosSpendNoneOfThePhonesHandshakes) {
  const SessionHandshakeHello accepted = phone.makeHello(kStart);
  coordinator().handleSessionHandshake(accepted, 900, kStart);
  for (int attempt = 0; attempt < 21; ++attempt) {
    // Signed by another key in the phone's name, too old, or captured and sent again.
    SessionHandshakeHello forged = other.makeHello(kStart);
    forged.clientDeviceId = phone.deviceId();
    EXPECT_THROW(coordinator().handleSessionHandshake(forged, 900, kStart), QuillaneCryptoError);
    EXPECT_THROW(coordinator().handleSessionHandshake(phone.makeHello(kStart - 1000), 900, kStart),
                 QuillaneCryptoError);
    EXPECT_THROW(coordinator().handleSessionHandshake(accepted, 900, kStart), SecurityPolicyError);
  }
  EXPECT_EQ(harness.authRateLimiter->recordedAttempts("handshake:" + phone.deviceId()).size(), 1u);
  EXPECT_NO_THROW(coordinator().handleSessionHandshake(phone.makeHello(kStart), 900, kStart));
}

TEST_F(SessionHandshakeTest, AReplayedHelloIsRefusedAndDoesNotEndTheLiveSession) {
  SessionHandshakeHello hello = phone.makeHello(kStart);
  SessionHandshakeAccept accept = coordinator().handleSessionHandshake(hello, 900, kStart);
  const auto auditCount = harness.auditLogger->recentEntries(100).size();

  for (Date replayAt : {kStart + 5, kStart + 120}) {
    auto error = thrownBy<SecurityPolicyError>(
        [&] { coordinator().handleSessionHandshake(hello, 900, replayAt); });
    EXPECT_EQ(error.errorCase(), SecurityPolicyError::Case::commandForbiddenBySecurityRule);
    EXPECT_EQ(error.errorDescription(),
              "Command blocked by security invariant: this session hello was already used; "
              "start a new session");
  }

  EXPECT_NE(harness.pushRouter->liveSessionContext(accept.sessionId, kStart + 120), nullptr);
  EXPECT_EQ(harness.sessions->storedSessionCount(), 1u);
  EXPECT_THAT(harness.terminalHub->closes(), IsEmpty());
  EXPECT_EQ(harness.auditLogger->recentEntries(100).size(), auditCount);

  // A fresh hello of the same phone still supersedes as usual.
  EXPECT_NO_THROW(harness.openSession(phone, kStart + 121));
}

TEST_F(SessionHandshakeTest, OfTwoCopiesOfOneHelloRacingOnlyOneIsAccepted) {
  SessionHandshakeHello hello = phone.makeHello(kStart);
  std::atomic<int> accepted = 0;
  std::atomic<int> refused = 0;
  auto attempt = [&] {
    try {
      coordinator().handleSessionHandshake(hello, 900, kStart);
      ++accepted;
    } catch (const SecurityPolicyError&) {
      ++refused;
    }
  };
  std::thread first(attempt);
  std::thread second(attempt);
  first.join();
  second.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(harness.sessions->storedSessionCount(), 1u);
}

TEST_F(SessionHandshakeTest, AFailureAfterTheSessionIsBuiltLeavesTheTableAsItWas) {
  SessionHandshakeAccept first = harness.openSession(phone, kStart);

  // A lifetime whose expiry has no millisecond form cannot be signed into the accept.
  EXPECT_THROW(coordinator().handleSessionHandshake(phone.makeHello(kStart + 1), 1e300, kStart + 1),
               SecurityPolicyError);
  // A signed hello whose ephemeral key is not a key fails when the session is built.
  std::string text = "quillane-hello-1|" + phone.deviceId() + "|not-a-key|bm9uY2U=|" +
                     std::to_string(*roundedMilliseconds(kStart + 2));
  SessionHandshakeHello badKey{.protocolVersion = "2.0.0",
                               .clientDeviceId = phone.deviceId(),
                               .ephemeralClientAgreementPubBase64 = "not-a-key",
                               .clientNonceBase64 = "bm9uY2U=",
                               .timestamp = kStart + 2,
                               .signatureBase64 = phone.identity().sign(asBytes(text))};
  EXPECT_EQ(thrownBy<QuillaneCryptoError>([&] {
              coordinator().handleSessionHandshake(badKey, 900, kStart + 2);
            }).errorCase(),
            QuillaneCryptoError::Case::invalidBase64KeyMaterial);

  EXPECT_NE(harness.pushRouter->liveSessionContext(first.sessionId, kStart + 2), nullptr);
  EXPECT_EQ(harness.sessions->storedSessionCount(), 1u);
  EXPECT_THAT(harness.terminalHub->closes(), IsEmpty());
}

TEST_F(SessionHandshakeTest, UndecodableSignatureTextIsInvalidKeyMaterial) {
  SessionHandshakeHello hello = phone.makeHello(kStart);
  hello.signatureBase64 = "%%%";
  EXPECT_EQ(thrownBy<QuillaneCryptoError>([&] {
              coordinator().handleSessionHandshake(hello, 900, kStart);
            }).errorCase(),
            QuillaneCryptoError::Case::invalidBase64KeyMaterial);
}

}  // namespace
}  // namespace quillane
