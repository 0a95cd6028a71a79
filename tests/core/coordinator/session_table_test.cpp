#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/coordinator/device_revocation.h"
#include "core/coordinator/mac_companion_coordinator.h"
#include "shared/crypto/e2ee_session_context.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/security/security_policy_error.h"
#include "test_support/coordinator_harness.h"
#include "test_support/coordinator_service_mocks.h"
#include "test_support/fake_connectors.h"
#include "test_support/test_phone.h"

namespace quillane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr Date kStart = CoordinatorHarness::kStart;

class SessionTableTest : public ::testing::Test {
 protected:
  SessionTableTest() {
    harness.plugFakeHubs();
    phone.registerWith(*harness.deviceRegistry);
    other.registerWith(*harness.deviceRegistry);
  }

  MacCompanionCoordinator& coordinator() { return *harness.coordinator; }

  CoordinatorHarness harness;
  TestPhone phone;
  TestPhone other;
};

TEST_F(SessionTableTest, AFreshCoordinatorHasNoSessionsConnectorsOrReceiver) {
  EXPECT_EQ(coordinator().activeSessionCount(), 0u);
  EXPECT_EQ(harness.sessions->storedSessionCount(), 0u);
  EXPECT_EQ(harness.pushRouter->outboundRelayConnector(), nullptr);
  EXPECT_EQ(harness.pushRouter->lanPhoneConnector(), nullptr);
  EXPECT_EQ(coordinator().fileReceiver(), nullptr);
  EXPECT_EQ(MacCompanionCoordinator::kLiveTerminalTmuxSocketName, "quillane-remote-isolated");
  EXPECT_FALSE(harness.pushRouter->pushLiveEnvelopes({EncryptedSessionEnvelope{}}, "sess-x"));
  EXPECT_FALSE(harness.pushRouter->hasLivePushPath("sess-x"));
  EXPECT_EQ(MacCompanionCoordinator::defaultReceivedFilesDirectory().filename(),
            "Farview Quillane");
  EXPECT_EQ(MacCompanionCoordinator::defaultReceivedFilesDirectory().parent_path().filename(),
            "Downloads");
}

TEST_F(SessionTableTest, ExpiredSessionsAreInvisibleButStayUntilRemoved) {
  SessionHandshakeAccept expiring = harness.openSession(phone, kStart);
  SessionHandshakeAccept live = harness.openSession(other, kStart + 100);
  harness.time->setWallClock(kStart + 950);

  EXPECT_EQ(coordinator().activeSessionCount(), 1u);
  EXPECT_EQ(harness.sessions->storedSessionCount(), 2u);
  EXPECT_EQ(harness.pushRouter->liveSessionContext(expiring.sessionId, kStart + 950), nullptr);
  EXPECT_THAT(harness.sessions->activeSessionIdsForDevice(phone.deviceId(), kStart + 950),
              IsEmpty());
  EXPECT_THAT(harness.sessions->activeSessionIdsForDevice(other.deviceId(), kStart + 950),
              ElementsAre(live.sessionId));
}

TEST_F(SessionTableTest, TerminateSessionsEndsExpiredOnesTooAndClosesTheirStreams) {
  SessionHandshakeAccept accept = harness.openSession(phone, kStart);
  auto host = harness.pushRouter->liveSessionContext(accept.sessionId, kStart);

  coordinator().terminateSessions(phone.deviceId(), "device revoked");  // while live
  coordinator().terminateSessions(other.deviceId(), "device revoked");  // has none

  EXPECT_EQ(harness.sessions->storedSessionCount(), 0u);
  EXPECT_TRUE(host->isExpired(kStart));
  const FakeHubClose close{{accept.sessionId}, "", "device revoked"};
  EXPECT_THAT(harness.terminalHub->closes(), ElementsAre(close));
  EXPECT_THAT(harness.desktopHub->closes(), ElementsAre(close));
  EXPECT_THAT(harness.audioHub->closes(), ElementsAre(close));

  SessionHandshakeAccept expired = harness.openSession(other, kStart - 1000);
  coordinator().terminateSessions(other.deviceId(), "gone");
  EXPECT_EQ(harness.sessions->storedSessionCount(), 0u);
  EXPECT_EQ(harness.audioHub->closes().back(), (FakeHubClose{{expired.sessionId}, "", "gone"}));
}

// A phone revoked beside the daemon, in two steps: its streams are told while its sessions
// still live (so their last frames can be sealed) and its unfinished files go; then the sessions
// it held at the first step end, never one it opened since (paired again at once). Another
// phone keeps its own.
TEST_F(SessionTableTest, ARevokedPhoneEndsInTwoStepsAndKeepsASessionOpenedBetweenThem) {
  SessionHandshakeAccept accept = harness.openSession(phone, kStart);
  SessionHandshakeAccept others = harness.openSession(other, kStart);
  auto receiver = std::make_shared<::testing::StrictMock<MockIncomingFileReceiver>>();
  coordinator().setFileReceiver(receiver);
  EXPECT_CALL(*receiver, dropTransfersOf(phone.deviceId()));

  coordinator().revocation().beginEndingPhone(phone.deviceId());

  const FakeHubClose close{{accept.sessionId}, "", "device revoked"};
  EXPECT_THAT(harness.terminalHub->closes(), ElementsAre(close));
  EXPECT_THAT(harness.desktopHub->closes(), ElementsAre(close));
  EXPECT_THAT(harness.audioHub->closes(), ElementsAre(close));
  EXPECT_NE(harness.pushRouter->liveSessionContext(accept.sessionId, kStart), nullptr);
  EXPECT_NE(harness.pushRouter->liveSessionContext(others.sessionId, kStart), nullptr);

  const SessionHandshakeAccept again = harness.openSession(phone, kStart + 0.2);
  coordinator().revocation().finishEndingPhone(phone.deviceId());
  EXPECT_NE(harness.pushRouter->liveSessionContext(again.sessionId, kStart + 0.4), nullptr);
  EXPECT_NE(harness.pushRouter->liveSessionContext(others.sessionId, kStart + 0.4), nullptr);
  EXPECT_EQ(harness.sessions->storedSessionCount(), 2u);
  EXPECT_THAT(harness.terminalHub->closes().back().sessionIds, ElementsAre(accept.sessionId));
}

TEST_F(SessionTableTest, ExpireSessionAlwaysAsksTheHubsToClose) {
  SessionHandshakeAccept accept = harness.openSession(phone, kStart);
  coordinator().expireSession(accept.sessionId);
  coordinator().expireSession("sess-unknown");

  EXPECT_EQ(harness.sessions->storedSessionCount(), 0u);
  EXPECT_THAT(harness.desktopHub->closes(),
              ElementsAre(FakeHubClose{{accept.sessionId}, "", "session expired"},
                          FakeHubClose{{"sess-unknown"}, "", "session expired"}));
}

TEST_F(SessionTableTest, RevocationEndsSessionsOnlyWhenTheRegistryKnowsThePhone) {
  SessionHandshakeAccept accept = harness.openSession(phone, kStart);

  TestPhone stranger;
  EXPECT_THROW(coordinator().revokeDeviceAndTerminateSessions(stranger.deviceId(), kStart),
               SecurityPolicyError);
  EXPECT_EQ(harness.sessions->storedSessionCount(), 1u);

  coordinator().revokeDeviceAndTerminateSessions(phone.deviceId(), kStart + 1);
  EXPECT_EQ(harness.sessions->storedSessionCount(), 0u);
  EXPECT_THAT(harness.terminalHub->closes(),
              ElementsAre(FakeHubClose{{accept.sessionId}, "", "device revoked"}));
  EXPECT_THROW(harness.deviceRegistry->verifyActiveDevice(phone.deviceId()), SecurityPolicyError);
  const auto entries = harness.auditLogger->recentEntries(2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].outcome, "REVOKED");
  EXPECT_EQ(entries[1].outcome, "SESSIONS_ENDED");
  EXPECT_EQ(entries[1].sanitizedSummary,
            "Ended 1 session of device " + phone.deviceId() + " (device revoked)");
}

TEST_F(SessionTableTest, ClosingAllStreamsReachesEveryHub) {
  coordinator().closeAllLiveStreams("the Mac companion is restarting");
  const FakeHubClose all{{}, "*", "the Mac companion is restarting"};
  EXPECT_THAT(harness.terminalHub->closes(), ElementsAre(all));
  EXPECT_THAT(harness.desktopHub->closes(), ElementsAre(all));
  EXPECT_THAT(harness.audioHub->closes(), ElementsAre(all));
}

class NoHubsTest : public SessionTableTest {
 protected:
  NoHubsTest() { accept = harness.openSession(phone, kStart); }

  void plugRelay(bool connected) {
    relay->setConnected(connected);
    harness.pushRouter->setOutboundRelayConnector(relay);
  }

  SessionHandshakeAccept accept;
  std::shared_ptr<FakeOutboundRelayConnector> relay =
      std::make_shared<FakeOutboundRelayConnector>();
};

TEST_F(NoHubsTest, WithoutHubsStreamOpensAreRefusedInTheirFrames) {
  harness.installHubs({});
  auto session = harness.pushRouter->liveSessionContext(accept.sessionId, kStart);
  CapabilityAuthorizationPolicy policy = harness.capabilityStore->currentPolicy();

  RemoteApplicationPayload terminal = coordinator().liveTerminalHub()->openLiveTerminalStream(
      TerminalStreamFrame{.tmuxSessionName = "my shell!"}, session, "chan", phone.deviceId(), true);
  EXPECT_EQ(terminal.type, ApplicationPayloadType::terminalStreamOpen);
  ASSERT_TRUE(terminal.terminalStream);
  EXPECT_EQ(terminal.terminalStream->tmuxSessionName, "myshell");
  EXPECT_EQ(terminal.terminalStream->ended, true);
  EXPECT_EQ(terminal.terminalStream->notice,
            "Live terminal needs the relay (serve-relay or --relay-url) or a direct link on the "
            "same Wi-Fi.");

  RemoteApplicationPayload video = coordinator().liveDesktopHub()->openLiveDesktopStream(
      DesktopStreamFrame{.streamId = std::string(70, 'v')}, session, "chan", phone.deviceId(),
      policy);
  ASSERT_TRUE(video.desktopStream);
  EXPECT_EQ(video.desktopStream->streamId, std::string(64, 'v'));
  EXPECT_EQ(video.desktopStream->ended, true);
  EXPECT_EQ(video.desktopStream->videoSource, LiveVideoSourceKind::screen);

  plugRelay(true);
  RemoteApplicationPayload audio = coordinator().liveAudioHub()->openLiveAudioStream(
      AudioStreamFrame{.streamId = "a", .listen = true}, session, "chan", phone.deviceId(), policy);
  ASSERT_TRUE(audio.audioStream);
  EXPECT_EQ(audio.audioStream->ended, true);
  EXPECT_EQ(audio.audioStream->listen, true);
  EXPECT_EQ(audio.audioStream->talk, false);
  EXPECT_EQ(audio.audioStream->notice, "Sound is not available on this computer.");
}

}  // namespace
}  // namespace quillane
