#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "core/coordinator/mac_companion_coordinator.h"
#include "shared/pairing/pairing_link.h"
#include "shared/security/security_policy_error.h"
#include "test_support/coordinator_harness.h"
#include "test_support/fake_connectors.h"
#include "test_support/test_phone.h"

namespace quillane {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr Date kStart = CoordinatorHarness::kStart;

const PairingRelayCredentials kRelay{
    .relayURL = "wss://relay.example.test/ws",
    .channelId = "qlc-0123456789abcdef0123456789abcdef",
    .secretHex = std::string(64, 'a'),
};

SecurityPolicyError refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const SecurityPolicyError& error) {
    return error;
  }
  ADD_FAILURE() << "expected a refusal";
  return SecurityPolicyError::plain(SecurityPolicyError::Case::pairingCodeInvalid);
}

CapabilityAuthorizationPolicy remotePairingOn() {
  CapabilityAuthorizationPolicy policy = CoordinatorHarness::firstRunPolicy();
  policy.remotePairingAuthorized = true;
  return policy;
}

TEST(LocalPairingTest, EndpointDefaultsToLoopbackAndTheOverrideIsUsedAsGiven) {
  CoordinatorHarness harness;
  auto& coordinator = *harness.coordinator;

  PairingChallengeDisplay display =
      coordinator.initiateLocalPairing(90, 48721, std::nullopt, kStart);
  EXPECT_EQ(display.loopbackEndpoint, "http://127.0.0.1:48721");
  EXPECT_EQ(display.hostIdentity, coordinator.hostIdentity().publicIdentity());
  EXPECT_EQ(coordinator.initiateLocalPairing(90, 48721, std::string(), kStart).loopbackEndpoint,
            "");
}

TEST(LocalPairingTest, AuditShowsTheRequestedWholeSeconds) {
  CoordinatorHarness harness;
  struct Case {
    double ttl;
    std::string shown;
  };
  for (const Case& c :
       {Case{90.9, "90"}, Case{600, "600"}, Case{std::numeric_limits<double>::quiet_NaN(), "5"},
        Case{std::numeric_limits<double>::infinity(), "180"}}) {
    SCOPED_TRACE(c.ttl);
    PairingChallengeDisplay display =
        harness.coordinator->initiateLocalPairing(c.ttl, 48721, std::nullopt, kStart);
    SanitizedAuditLogEntry entry = harness.lastAuditEntry();
    EXPECT_EQ(entry.eventCategory, "PAIRING_INIT");
    EXPECT_EQ(entry.deviceId, harness.coordinator->hostIdentity().deviceId());
    EXPECT_EQ(entry.outcome, "CREATED_LOCAL_CHALLENGE");
    EXPECT_EQ(entry.sanitizedSummary, "Owner initiated local single-use pairing token " +
                                          display.tokenId + " ttl=" + c.shown + "s");
  }
}

TEST(LocalPairingTest, APhoneRedeemsTheChallengeAndCanThenOpenASession) {
  CoordinatorHarness harness;
  TestPhone phone;
  PairingChallengeDisplay display =
      harness.coordinator->initiateLocalPairing(90, 48721, std::nullopt, kStart);

  PairingResponsePayload response = harness.coordinator->handlePairingRequest(
      phone.pairingRequest(display, kStart + 1), kStart + 1);
  EXPECT_TRUE(response.accepted);
  EXPECT_NO_THROW(harness.openSession(phone, kStart + 2));

  // The code is single-use.
  TestPhone second;
  EXPECT_THROW(harness.coordinator->handlePairingRequest(second.pairingRequest(display, kStart + 3),
                                                         kStart + 3),
               SecurityPolicyError);
}

class RemoteInviteTest : public ::testing::Test {
 protected:
  explicit RemoteInviteTest(CapabilityAuthorizationPolicy policy = remotePairingOn())
      : harness(policy) {
    relay->setPairingRelayCredentials(kRelay);
    harness.pushRouter->setOutboundRelayConnector(relay);
  }

  RemotePairingInvite invite(const std::string& deviceId, Date now = kStart) {
    return harness.coordinator->makeRemotePairingInvite(deviceId, 120, now);
  }

  CoordinatorHarness harness;
  std::shared_ptr<FakeOutboundRelayConnector> relay =
      std::make_shared<FakeOutboundRelayConnector>();
  TestPhone requester;
};

TEST_F(RemoteInviteTest, TheLinkPairsASecondPhoneOverTheRelay) {
  RemotePairingInvite result = invite(requester.deviceId());

  const PeerPublicIdentity host = harness.coordinator->hostIdentity().publicIdentity();
  EXPECT_EQ(result.hostFingerprintSHA256, host.keyFingerprintSHA256);
  EXPECT_EQ(result.expiresAt, kStart + 120);
  LocalOwnerPairingBootstrap link = PairingLink::parse(result.link, kStart);
  EXPECT_EQ(link.relayURL, kRelay.relayURL);
  EXPECT_EQ(link.relayChannelId, kRelay.channelId);
  EXPECT_EQ(link.relayChannelSecretHex, kRelay.secretHex);
  EXPECT_EQ(link.hostFingerprintSHA256, host.keyFingerprintSHA256);

  SanitizedAuditLogEntry entry = harness.lastAuditEntry();
  EXPECT_EQ(entry.eventCategory, "PAIRING_INVITE");
  EXPECT_EQ(entry.deviceId, requester.deviceId());
  EXPECT_EQ(entry.outcome, "CREATED_FOR_PAIRED_PHONE");
  EXPECT_EQ(entry.sanitizedSummary,
            "Paired phone asked for single-use pairing token " + link.tokenId + " ttl=120s");

  TestPhone newcomer;
  EXPECT_TRUE(harness.coordinator
                  ->handlePairingRequest(newcomer.pairingRequest(link, kStart + 5), kStart + 5)
                  .accepted);
}

TEST_F(RemoteInviteTest, SeventhInviteOfAPhoneWithinAnHourIsRefused) {
  for (int i = 0; i < 6; ++i) invite(requester.deviceId(), kStart + i);
  SecurityPolicyError error = refusal([&] { invite(requester.deviceId(), kStart + 3599); });
  EXPECT_EQ(error.errorCase(), SecurityPolicyError::Case::rateLimitExceeded);
  EXPECT_EQ(error.value(), "invite:" + requester.deviceId());

  TestPhone another;
  EXPECT_NO_THROW(invite(another.deviceId(), kStart + 3599));
  EXPECT_NO_THROW(invite(requester.deviceId(), kStart + 3600));
}

TEST_F(RemoteInviteTest, WithoutRelayCredentialsTheInviteIsRefused) {
  const std::string reason =
      "Command blocked by security invariant: this Mac is not connected to a relay a new phone "
      "could use";
  // A relay connector on a "ws" relay, or without a channel secret, offers no credentials.
  relay->setPairingRelayCredentials(std::nullopt);
  EXPECT_EQ(refusal([&] { invite(requester.deviceId()); }).errorDescription(), reason);

  // A provider is asked first; when it has nothing the connector is asked.
  int asked = 0;
  harness.coordinator->setPairingRelayCredentialsProvider(
      [&]() -> std::optional<PairingRelayCredentials> {
        ++asked;
        return std::nullopt;
      });
  EXPECT_EQ(refusal([&] { invite(requester.deviceId()); }).errorDescription(), reason);
  EXPECT_EQ(asked, 1);
  relay->setPairingRelayCredentials(kRelay);
  EXPECT_NO_THROW(invite(requester.deviceId()));

  // No connector at all (loopback serving without a relay).
  CoordinatorHarness loopbackOnly(remotePairingOn());
  EXPECT_EQ(refusal([&] {
              loopbackOnly.coordinator->makeRemotePairingInvite(requester.deviceId(), 120, kStart);
            }).errorDescription(),
            reason);
}

TEST_F(RemoteInviteTest, AProvidersCredentialsWinOverTheConnectors) {
  PairingRelayCredentials own = kRelay;
  own.channelId = "qlc-ffffffffffffffffffffffffffffffff";
  harness.coordinator->setPairingRelayCredentialsProvider([own] { return own; });
  LocalOwnerPairingBootstrap link = PairingLink::parse(invite(requester.deviceId()).link, kStart);
  EXPECT_EQ(link.relayChannelId, own.channelId);
}

class RemoteInviteOffTest : public RemoteInviteTest {
 protected:
  RemoteInviteOffTest() : RemoteInviteTest(CoordinatorHarness::firstRunPolicy()) {}
};

TEST_F(RemoteInviteOffTest, UnsetRemotePairingRefusesAndAudits) {
  SecurityPolicyError error = refusal([&] { invite(requester.deviceId()); });
  EXPECT_EQ(error.errorCase(), SecurityPolicyError::Case::remotePairingDisabledByPolicy);

  SanitizedAuditLogEntry entry = harness.lastAuditEntry();
  EXPECT_EQ(entry.eventCategory, "PAIRING_INVITE");
  EXPECT_EQ(entry.deviceId, requester.deviceId());
  EXPECT_EQ(entry.outcome, "GATED_CAPABILITY_DISABLED");
  EXPECT_EQ(entry.sanitizedSummary,
            "Pairing invite refused: adding a phone from another phone is off");
  // Refusals by policy are not counted against the invite limit.
  EXPECT_TRUE(harness.coordinator->pairingInviteRateLimiter()
                  .recordedAttempts("invite:" + requester.deviceId())
                  .empty());
}

}  // namespace
}  // namespace quillane
