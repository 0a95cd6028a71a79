#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/coordinator/device_revocation.h"
#include "core/coordinator/mac_companion_coordinator.h"
#include "core/security/paired_device_registry.h"
#include "core/security/sanitized_audit_logger.h"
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

// A terminal hub that notes, for each session whose streams it is told to close, whether the
// session still lived then: only then can the streams' last frames be sealed.
class EndFrameTerminalHub : public FakeLiveTerminalHub {
 public:
  explicit EndFrameTerminalHub(CoordinatorHarness& harness) : harness_(harness) {}
  void closeLiveTerminalStreams(const std::vector<std::string>& ids,
                                const std::string& reason) override {
    for (const auto& id : ids) {
      liveAtClose.push_back(harness_.pushRouter->liveSessionContext(id, harness_.now()) != nullptr);
    }
    FakeLiveTerminalHub::closeLiveTerminalStreams(ids, reason);
  }

  std::vector<bool> liveAtClose;

 private:
  CoordinatorHarness& harness_;
};

// Whichever path finds a phone gone, its streams are told while its sessions still live, and
// the sessions end a grace later, once.
TEST(PhoneEndingPathsTest, EveryPathTellsTheStreamsWhileTheSessionsLiveThenEndsThemOnce) {
  using Harness = CoordinatorHarness;
  const auto revokeBeside = [](Harness& h, const TestPhone& phone) {
    PairedDeviceRegistry(*h.deviceRegistry->storageFileURL(), h.time)
        .revokeDevice(phone.deviceId(), nullptr, h.now());
  };
  const struct {
    const char* what;
    std::function<void(Harness&, TestPhone&)> end;
  } paths[] = {
      {"an envelope of a phone revoked beside the daemon",
       [&](Harness& h, TestPhone& phone) {
         revokeBeside(h, phone);
         EXPECT_THROW(h.send(phone, {.type = ApplicationPayloadType::ping}, "chan"),
                      SecurityPolicyError);
       }},
      {"queued work that starts after the phone was revoked",
       [&](Harness& h, TestPhone& phone) {
         std::vector<std::function<void()>> jobs;
         h.coordinator->setStatusRequestExecutor(
             [&](std::function<void()> job) { jobs.push_back(std::move(job)); });
         h.coordinator->handleEncryptedEnvelopeAsync(
             phone.seal({.type = ApplicationPayloadType::macStatusRequest}, "chan", h.now()), true,
             false, h.now(), [](auto, std::exception_ptr) {});
         revokeBeside(h, phone);
         ASSERT_EQ(jobs.size(), 1u);
         jobs.front()();
       }},
      {"the owner's revoke in this process",
       [](Harness& h, TestPhone& phone) {
         h.coordinator->revokeDeviceAndTerminateSessions(phone.deviceId(), h.now());
       }},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.what);
    Harness h;
    auto hub = std::make_shared<EndFrameTerminalHub>(h);
    h.installHubs({.terminal = hub, .desktop = h.desktopHub, .audio = h.audioHub});
    boost::asio::io_context graceThread;
    h.coordinator->revocation().setGraceExecutor(graceThread.get_executor());
    TestPhone phone;
    const SessionHandshakeAccept accept = h.pairAndOpenSession(phone);

    path.end(h, phone);
    EXPECT_THAT(hub->liveAtClose, ElementsAre(true));
    EXPECT_NE(h.pushRouter->liveSessionContext(accept.sessionId, h.now()), nullptr);
    // Found gone again during the grace: nothing more is told or ended.
    EXPECT_THROW(h.send(phone, {.type = ApplicationPayloadType::ping}, "chan"),
                 SecurityPolicyError);
    h.time->advance(DeviceRevocation::kEndFramesGraceSeconds);
    graceThread.poll();
    EXPECT_EQ(h.sessions->storedSessionCount(), 0u);
    EXPECT_THAT(hub->liveAtClose, ElementsAre(true, false)) << "told again of streams opened "
                                                               "meanwhile, once ended";
    std::size_t ended = 0;
    for (const auto& entry : h.auditLogger->recentEntries(100)) {
      ended += entry.outcome == "SESSIONS_ENDED";
    }
    EXPECT_EQ(ended, 1u);
  }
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
