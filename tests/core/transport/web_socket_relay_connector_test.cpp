// The relay link's life through the test relay, on a scaled clock or on time the test moves
// itself: upgrade headers and the
// channel secret, reconnection after drops, refusals, a relay that is down, a slow relay and
// unanswered pings, the backoff rule, stale callbacks, and the immediate reconnects of a
// network change, a wake or a clock jump, and the close before sleep.
#include "core/transport/web_socket_relay_connector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/security/dropped_refusal_report.h"
#include "core/security/paired_device_registry.h"
#include "core/security/single_use_pairing_manager.h"
#include "core/transport/connector_threads.h"
#include "core/transport/inbound_triage.h"
#include "core/transport/relay_frame_handler.h"
#include "core/transport/send_window.h"
#include "shared/crypto/crypto_utilities.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/records/protocol_constants.h"
#include "shared/records/relay_wire_packet.h"
#include "shared/storage/secure_file.h"
#include "test_support/coordinator_harness.h"
#include "test_support/eventually.h"
#include "test_support/fake_network_path_source.h"
#include "test_support/fake_sleep_wake_source.h"
#include "test_support/manual_time_source.h"
#include "test_support/scaled_time_source.h"
#include "test_support/self_signed_certificate.h"
#include "test_support/test_phone.h"
#include "test_support/test_relay.h"
#include "test_support/tls_front.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;
const std::string kChannel = "ql-chan-life0001";
const std::string kSecret(64, 'a');
constexpr std::uint64_t kCentre = std::uint64_t{1} << 52;  // a random unit of 0: no jitter

class RelayConnectorTest : public ::testing::Test {
 protected:
  ~RelayConnectorTest() override {
    if (connector) {
      connector->stop();
    }
    // What the connector still does on its own threads ends before the harness it reports to,
    // also when a callback on its I/O thread held it last and it ends there.
    connector.reset();
    EXPECT_TRUE(ConnectorThreads::awaitAllEnded(kWait)) << "a connector still runs";
  }

  // Settings for a connector on scaled time: the backoff and the poll run twenty times faster,
  // the connect time-out and the heartbeat never come within the test (a loaded machine may take
  // longer than any scaled deadline to answer a ping or an upgrade, and the link would be rebuilt
  // under the test's feet). Those deadlines are tested on manual time.
  static WebSocketRelayConnector::Settings scaled(WebSocketRelayConnector::Settings settings = {}) {
    settings.connectTimeoutSeconds = kOutOfReach;
    settings.heartbeatIntervalSeconds = kOutOfReach;
    settings.heartbeatTimeoutSeconds = kOutOfReach;
    return settings;
  }
  static constexpr double kOutOfReach = 1e7;

  WebSocketRelayConnector::Options options() {
    WebSocketRelayConnector::Options options;
    if (manualTime) {
      options.timeSource = manualTime;
    } else {
      // 10 s become 0.5 s of real time.
      options.timeSource = ScaledTimeSource::make(0.05, wallClock);
    }
    options.randomUnit53 = [] { return kCentre; };
    options.environmentChannelSecret = [this] { return environmentSecret; };
    options.networkSnapshot = [this] {
      std::lock_guard guard(clockLock);
      return network;
    };
    options.runPoll = false;
    return options;
  }

  void make(std::optional<std::string> secret = kSecret, std::string url = {},
            std::string channel = kChannel) {
    connector = std::make_shared<WebSocketRelayConnector>(
        harness.coordinator, url.empty() ? relay.url() : url, channel, std::move(secret),
        manualTime ? WebSocketRelayConnector::Settings{} : scaled(), options());
    harness.pushRouter->setOutboundRelayConnector(connector);
  }

  // A connector with its own settings and options, started and connected.
  void startConnectedWith(WebSocketRelayConnector::Settings settings,
                          WebSocketRelayConnector::Options withOptions) {
    connector = std::make_shared<WebSocketRelayConnector>(
        harness.coordinator, relay.url(), kChannel, kSecret, settings, std::move(withOptions));
    harness.pushRouter->setOutboundRelayConnector(connector);
    connector->start();
    ASSERT_TRUE(relay.waitForAcceptedUpgrades(1, kWait));
    ASSERT_TRUE(eventually([&] { return connector->isConnected(); }));
  }

  // Sends a handshake hello of `phone` under `deviceId` and `requestId` (which every answer to
  // it carries back whole).
  bool sendHello(TestPhone& phone, const std::string& deviceId, const std::string& requestId) {
    auto hello = phone.makeHello(wallClock->now());
    hello.clientDeviceId = deviceId;
    return relay.sendToMac(kChannel, encodeJsonText(RelayWirePacket{.kind = "handshake_hello",
                                                                    .requestId = requestId,
                                                                    .handshakeHello = hello},
                                                    DateForm::wireMillis));
  }

  void startConnected() {
    make();
    connector->start();
    ASSERT_TRUE(relay.waitForAcceptedUpgrades(1, kWait));
    ASSERT_TRUE(eventually([&] { return connector->isConnected(); }));
  }

  // Moves manual time once the connector (on its own thread) has armed `started` waits in all
  // and `pending` of them are still pending, so that none is armed after the move.
  void advanceOnceArmed(std::uint64_t started, std::size_t pending, double seconds) {
    ASSERT_TRUE(eventually([&] {
      return manualTime->timersStarted() == started && manualTime->pendingTimers() == pending;
    })) << manualTime->timersStarted()
        << " waits armed, " << manualTime->pendingTimers() << " pending";
    manualTime->advance(seconds);
  }

  // Moves manual time past every backoff, poll and time-out the connector may have armed, and
  // returns once its I/O thread has run every one of them that fell due: an attempt they
  // started has bumped the connection generation by then.
  void runEveryWaitDue() {
    manualTime->advance(kPastEveryWait);
    ASSERT_TRUE(manualTime->waitForFiredTimers());
  }
  static constexpr double kPastEveryWait = 1000;

  void setWallClock(Date date) { wallClock->setWallClock(date); }

  // Whether an audit entry of the outcome has a summary that starts with the text.
  bool audited(std::string_view outcome, std::string_view summaryStart) {
    for (const auto& entry : harness.auditLogger->recentEntries(500)) {
      if (entry.outcome == outcome && entry.sanitizedSummary.starts_with(summaryStart)) return true;
    }
    return false;
  }
  bool eventuallyAudited(std::string_view outcome, std::string_view summaryStart) {
    return eventually([&] { return audited(outcome, summaryStart); });
  }

  CoordinatorHarness harness;
  TestRelay relay;
  std::mutex clockLock;
  // The wall clock of the connector on scaled time.
  const std::shared_ptr<ManualTimeSource> wallClock =
      std::make_shared<ManualTimeSource>(CoordinatorHarness::kStart);
  MacNetworkPathSnapshot network;
  std::optional<std::string> environmentSecret;
  // Set before the connector is made: its waits then last exactly as long as the test says.
  std::shared_ptr<ManualTimeSource> manualTime;
  std::shared_ptr<WebSocketRelayConnector> connector;
};

// ---- headers and secrets ------------------------------------------------------------------------

TEST_F(RelayConnectorTest, UpgradeCarriesTheHeadersAndTheRelayAuth) {
  relay.requireAuth(kChannel, kSecret);
  startConnected();
  const auto upgrade = relay.upgrades().front();
  const std::string device = harness.coordinator->hostIdentity().deviceId();
  const std::string millis = std::to_string(*roundedMilliseconds(CoordinatorHarness::kStart));
  EXPECT_EQ(upgrade.target, "/relay");
  EXPECT_EQ(upgrade.headers.at("X-Quillane-Channel"), kChannel);
  EXPECT_EQ(upgrade.headers.at("X-Quillane-Role"), "mac_companion");
  EXPECT_EQ(upgrade.headers.at("X-Quillane-Device-Id"), device);
  EXPECT_EQ(upgrade.headers.at("X-Quillane-Timestamp"), millis);
  EXPECT_EQ(
      upgrade.headers.at("X-Quillane-Relay-Auth"),
      CryptoUtilities::computeRelayChannelHMAC(kSecret, kChannel, device, "mac_companion",
                                               *roundedMilliseconds(CoordinatorHarness::kStart)));
  EXPECT_TRUE(
      audited("CONNECTING", "Initiating outbound WSS connection gen=1 reason=initial_start"));
  EXPECT_TRUE(eventuallyAudited("CONNECTED",
                                "Outbound WSS relay tunnel active (" + relay.url() + ") gen=1"));
}

TEST_F(RelayConnectorTest, WithoutAnySecretTheUpgradeHasNoRelayAuth) {
  make(std::nullopt);
  connector->start();
  ASSERT_TRUE(relay.waitForAcceptedUpgrades(1, kWait));
  EXPECT_FALSE(relay.upgrades().front().headers.contains("X-Quillane-Relay-Auth"));
}

TEST_F(RelayConnectorTest, ChannelSecretComesFromTheFirstSourceThatHasOne) {
  TestPhone older;
  TestPhone middle;
  TestPhone newer;
  auto& registry = *harness.deviceRegistry;

  make(std::nullopt);
  EXPECT_FALSE(connector->effectiveChannelSecretHex());
  environmentSecret = "env";
  EXPECT_EQ(connector->effectiveChannelSecretHex(), "env");

  // The oldest phone on this channel has no secret (the registry makes one up when none is
  // passed, so an empty one stands for none): the search of phones stops there, a later phone
  // on the same channel is not looked at, and the newest phone's credentials give the secret
  // even though they name another channel.
  double pairedAt = 1'700'000'000;
  auto pair = [&](const TestPhone& phone, const std::string& channel, const std::string& secret) {
    PeerPublicIdentity identity = phone.publicIdentity();
    identity.pairedAt = Date::fromSecondsSince1970(pairedAt++);
    registry.registerPairedDevice(identity, channel, secret);
  };
  pair(older, kChannel, "");
  pair(middle, kChannel, "middle-secret");
  pair(newer, "other-channel", "newer-secret");
  EXPECT_EQ(connector->effectiveChannelSecretHex(), "newer-secret");

  // Once the oldest phone is revoked, the next phone on this channel gives its secret.
  registry.revokeDevice(older.deviceId(), nullptr, harness.now());
  EXPECT_EQ(connector->effectiveChannelSecretHex(), "middle-secret");

  // The secret given at construction wins over everything.
  make("given");
  EXPECT_EQ(connector->effectiveChannelSecretHex(), "given");
}

// wss: the relay's certificate must be trusted and name the host dialled; the host name goes
// out as the TLS server name (an address literal goes without one).
TEST_F(RelayConnectorTest, SecureRelayNeedsATrustedCertificateForItsHost) {
  auto trusting = [](const SelfSignedCertificate& certificate) {
    auto context =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    context->add_certificate_authority(boost::asio::buffer(certificate.certificatePem));
    return context;
  };
  auto dial = [&](const std::string& url, std::shared_ptr<boost::asio::ssl::context> tls) {
    auto options = this->options();
    options.tlsContext = std::move(tls);
    connector = std::make_shared<WebSocketRelayConnector>(harness.coordinator, url, kChannel,
                                                          kSecret, scaled(), options);
    harness.pushRouter->setOutboundRelayConnector(connector);
    connector->start();
  };

  const auto forLocalhost = SelfSignedCertificate::make("DNS:localhost");
  TlsFront front(forLocalhost, relay.port());
  const std::string url = "wss://localhost:" + std::to_string(front.port()) + "/relay";
  dial(url, trusting(forLocalhost));
  ASSERT_TRUE(relay.waitForAcceptedUpgrades(1, kWait));
  ASSERT_TRUE(eventually([&] { return connector->isConnected(); }));
  EXPECT_EQ(front.serverNames(), std::vector<std::string>{"localhost"});
  connector->stop();

  // Not trusted (the system's roots only), or trusted but for another host: the attempt fails
  // and is retried; nothing reaches the relay.
  auto failures = [&] {
    std::size_t count = 0;
    for (const auto& entry : harness.auditLogger->recentEntries(500)) {
      count += entry.outcome == "DISCONNECTED" &&
               entry.sanitizedSummary.starts_with("WebSocket error (");
    }
    return count;
  };
  dial(url, nullptr);
  EXPECT_TRUE(eventually([&] { return failures() >= 1; }));
  connector->stop();
  const std::size_t untrusted = failures();
  const auto forAnotherHost = SelfSignedCertificate::make("DNS:relay.example");
  TlsFront impostor(forAnotherHost, relay.port());
  dial("wss://localhost:" + std::to_string(impostor.port()) + "/relay", trusting(forAnotherHost));
  EXPECT_TRUE(eventually([&] { return failures() > untrusted; }));
  connector->stop();
  EXPECT_FALSE(connector->isConnected());
  EXPECT_EQ(relay.acceptedUpgradeCount(), 1u);

  // An address literal: checked against the certificate's address, sent without server name.
  const auto forLoopback = SelfSignedCertificate::make("IP:127.0.0.1");
  TlsFront byAddress(forLoopback, relay.port());
  dial("wss://127.0.0.1:" + std::to_string(byAddress.port()) + "/relay", trusting(forLoopback));
  ASSERT_TRUE(relay.waitForAcceptedUpgrades(2, kWait));
  EXPECT_EQ(byAddress.serverNames(), std::vector<std::string>{""});
}

TEST_F(RelayConnectorTest, PairingCredentialsOnlyForWssWithASecret) {
  make(std::nullopt, "WSS://127.0.0.1:9/relay");
  EXPECT_FALSE(connector->pairingRelayCredentials());
  make(kSecret, "WSS://127.0.0.1:9/relay");
  EXPECT_EQ(connector->pairingRelayCredentials(),
            (PairingRelayCredentials{"WSS://127.0.0.1:9/relay", kChannel, kSecret}));
  make(kSecret, "ws://127.0.0.1:9/relay");
  EXPECT_FALSE(connector->pairingRelayCredentials());
}

// ---- reconnection -----------------------------------------------------------------------------

TEST_F(RelayConnectorTest, DroppedOrClosedLinksAreRebuiltAfterTheBackoff) {
  startConnected();
  relay.dropMacLinks();
  ASSERT_TRUE(relay.waitForAcceptedUpgrades(2, kWait));
  EXPECT_TRUE(eventuallyAudited("DISCONNECTED", "Receive error ("));
  EXPECT_TRUE(eventuallyAudited(
      "CONNECTING", "Initiating outbound WSS connection gen=3 reason=backoff_attempt_1"));
  EXPECT_EQ(connector->lastScheduledBackoffSeconds(), 1.0);
  ASSERT_TRUE(eventually([&] { return connector->isConnected(); }));

  relay.closeMacLinks(4000);
  ASSERT_TRUE(relay.waitForAcceptedUpgrades(3, kWait));
  EXPECT_TRUE(eventuallyAudited(
      "DISCONNECTED", "WebSocket closed (code=4000); scheduling bounded backoff reconnect"));
  // The open link reset the attempts, so the wait starts again from the base.
  EXPECT_EQ(connector->lastScheduledBackoffSeconds(), 1.0);
  EXPECT_EQ(connector->reconnectCount(), 2);
}

TEST_F(RelayConnectorTest, RefusedUpgradesBackOffExponentiallyUntilTheRelayAccepts) {
  relay.refuseUpgrades(503);
  manualTime = std::make_shared<ManualTimeSource>();
  auto options = this->options();
  options.randomUnit53 = [] { return std::uint64_t{1} << 53; };  // the largest jitter, x1.25
  connector =
      std::make_shared<WebSocketRelayConnector>(harness.coordinator, relay.url(), kChannel, kSecret,
                                                WebSocketRelayConnector::Settings{}, options);
  harness.pushRouter->setOutboundRelayConnector(connector);
  connector->start();
  // 1 s, 2 s and 4 s with the jitter: no attempt comes before its wait is over, each comes
  // once it is.
  const double waits[] = {1.25, 2.5, 5};
  for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
    // Each attempt armed its watch's deadline and heartbeat, which went with it, then the
    // reconnect.
    advanceOnceArmed(3 * attempt, 1, waits[attempt - 1] - 0.01);
    // Each attempt and each failure moved the generation on: a new attempt would move it again.
    ASSERT_TRUE(manualTime->waitForFiredTimers());
    EXPECT_EQ(connector->currentConnectionGeneration(), 2 * attempt) << "attempt " << attempt;
    EXPECT_EQ(relay.upgrades().size(), attempt);
    manualTime->advance(0.01);
  }
  ASSERT_TRUE(relay.waitForUpgradeRequests(4, kWait));
  EXPECT_TRUE(eventuallyAudited("DISCONNECTED", "WebSocket error ("));
  EXPECT_TRUE(eventuallyAudited(
      "CONNECTING", "Initiating outbound WSS connection gen=7 reason=backoff_attempt_3"));
  EXPECT_FALSE(connector->isConnected());

  relay.refuseUpgrades(std::nullopt);
  advanceOnceArmed(12, 1, 10);
  ASSERT_TRUE(relay.waitForAcceptedUpgrades(1, kWait));
  ASSERT_TRUE(eventually([&] { return connector->isConnected(); }));
}

TEST_F(RelayConnectorTest, ARelayThatIsDownIsRetriedUntilItIsBack) {
  startConnected();
  relay.stopListening();
  EXPECT_TRUE(eventuallyAudited(
      "CONNECTING", "Initiating outbound WSS connection gen=5 reason=backoff_attempt_2"));
  EXPECT_FALSE(connector->isConnected());
  relay.startListening();
  ASSERT_TRUE(relay.waitForAcceptedUpgrades(2, kWait));
  ASSERT_TRUE(eventually([&] { return connector->isConnected(); }));
}

TEST_F(RelayConnectorTest, ASlowRelayHitsTheConnectTimeout) {
  relay.setUpgradeDelay(std::chrono::hours(1));
  manualTime = std::make_shared<ManualTimeSource>();
  make();
  connector->start();
  advanceOnceArmed(2, 2, 9.9);  // the connect deadline and the first heartbeat
  ASSERT_TRUE(manualTime->waitForFiredTimers());
  EXPECT_FALSE(audited("DISCONNECTED", ""));
  manualTime->advance(0.2);
  EXPECT_TRUE(eventuallyAudited(
      "DISCONNECTED",
      "Connection establishment timed out after 10s; scheduling bounded backoff reconnect"));
  EXPECT_FALSE(connector->isConnected());
}

TEST_F(RelayConnectorTest, UnansweredPingsTearTheLinkDown) {
  relay.setAnswerPings(false);
  manualTime = std::make_shared<ManualTimeSource>();
  startConnected();
  advanceOnceArmed(2, 1, 12);  // the open link's first heartbeat (its deadline is off)
  // The pong's time-out runs from the ping's write: time moves on once the ping has reached the
  // relay and the link's I/O thread has handled the end of its write.
  ASSERT_TRUE(eventually([&] { return relay.unreadMacBytes() > 0; }));
  manualTime->handTwoRoundsToExecutors();
  ASSERT_TRUE(manualTime->waitForFiredTimers());
  advanceOnceArmed(4, 2, 5.9);  // its next heartbeat and the pong watchdog
  ASSERT_TRUE(manualTime->waitForFiredTimers());
  EXPECT_FALSE(audited("DISCONNECTED", ""));
  manualTime->advance(0.2);
  EXPECT_TRUE(eventuallyAudited(
      "DISCONNECTED", "Heartbeat ping timed out after 6s; scheduling bounded backoff reconnect"));
  // Between links a live stream has no room: it waits for the next link.
  std::atomic<int> resumed{0};
  EXPECT_FALSE(connector->hasSendRoomOrWait({}, [&] { ++resumed; }));

  // The next link answers pings and stays up over several heartbeats.
  relay.setAnswerPings(true);
  const std::size_t accepted = relay.acceptedUpgradeCount();
  // The backoff, and the close handshake's limit of the link the relay no longer read.
  advanceOnceArmed(6, 2, RelayWebSocketLink::kCloseHandshakeLimitSeconds);
  ASSERT_TRUE(relay.waitForAcceptedUpgrades(accepted + 1, kWait));
  ASSERT_TRUE(eventually([&] { return connector->isConnected(); }));
  EXPECT_TRUE(eventually([&] { return resumed == 1; }));
  const auto generation = connector->currentConnectionGeneration();
  // Each ping arms its watchdog and the next heartbeat; the pong ends the watchdog.
  for (std::uint64_t heartbeat = 0; heartbeat < 3; ++heartbeat) {
    advanceOnceArmed(8 + 2 * heartbeat, 1, 12);
    advanceOnceArmed(10 + 2 * heartbeat, 1, 6.5);
  }
  EXPECT_EQ(connector->currentConnectionGeneration(), generation);
  EXPECT_TRUE(connector->isConnected());
}

// ---- messages anyone on the channel can send ------------------------------------------------

// A message over the size limit is dropped and the link reads on; a text message that is not
// UTF-8, which the WebSocket library fails the stream for, has the link replaced at once, with
// no backoff wait, once the link had settled (manual time does not move here unless the case
// says so).
TEST_F(RelayConnectorTest, MessagesAnySenderCanSendDoNotCostTheLinkItsBackoff) {
  TestPhone stranger;
  const auto helloFromStranger = [&](const std::string& requestId) {
    return encodeJsonText(RelayWirePacket{.kind = "handshake_hello",
                                          .requestId = requestId,
                                          .handshakeHello = stranger.makeHello(wallClock->now())},
                          DateForm::wireMillis);
  };
  const std::string oversized = R"({"kind":"envelope","requestId":"big","pad":")" +
                                std::string(WebSocketRelayConnector::kMaxInboundMessageBytes, 'x') +
                                R"("})";
  const std::string notUTF8 = "{\"kind\":\"envelope\",\"requestId\":\"\xff\xfe\"}";
  struct Case {
    const char* name;
    std::string message;
    double openFor;
    // What happens to the link: kept, replaced at once, or replaced after the backoff.
    enum { kept, replacedAtOnce, replacedAfterBackoff } link;
  } cases[] = {
      {"a message over the limit", oversized, 0, Case::kept},
      {"a text that is not UTF-8", notUTF8, WebSocketRelayConnector::kSettledLinkSeconds,
       Case::replacedAtOnce},
      {"a text that is not UTF-8 on a link just opened", notUTF8, 0, Case::replacedAfterBackoff},
  };
  const auto receiveErrors = [&] {
    std::size_t count = 0;
    for (const auto& entry : harness.auditLogger->recentEntries(500)) {
      count +=
          entry.outcome == "DISCONNECTED" && entry.sanitizedSummary.starts_with("Receive error (");
    }
    return count;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t errorsBefore = receiveErrors();
    TestRelay fresh;
    manualTime = std::make_shared<ManualTimeSource>();
    connector = std::make_shared<WebSocketRelayConnector>(
        harness.coordinator, fresh.url(), kChannel, kSecret, WebSocketRelayConnector::Settings{},
        options());
    harness.pushRouter->setOutboundRelayConnector(connector);
    connector->start();
    ASSERT_TRUE(fresh.waitForAcceptedUpgrades(1, kWait));
    ASSERT_TRUE(eventually([&] { return connector->isConnected(); }));
    manualTime->advance(c.openFor);  // well before the first heartbeat
    const auto generation = connector->currentConnectionGeneration();

    ASSERT_TRUE(fresh.sendToMac(kChannel, c.message));
    switch (c.link) {
      case Case::kept: {
        // The message after it is read and answered on the same link.
        ASSERT_TRUE(fresh.sendToMac(kChannel, helloFromStranger("after")));
        auto answer = fresh.nextFromMac(kChannel, kWait);
        ASSERT_TRUE(answer);
        EXPECT_EQ(decodeJsonText<RelayWirePacket>(*answer, DateForm::wireMillis).requestId,
                  "after");
        EXPECT_EQ(connector->droppedInboundMessageCount(), 1u);
        EXPECT_EQ(connector->currentConnectionGeneration(), generation);
        EXPECT_EQ(fresh.upgrades().size(), 1u);
        EXPECT_EQ(receiveErrors(), errorsBefore);
        break;
      }
      case Case::replacedAtOnce:
        ASSERT_TRUE(fresh.waitForAcceptedUpgrades(2, kWait));
        EXPECT_EQ(receiveErrors(), errorsBefore + 1);
        EXPECT_TRUE(eventually([&] {
          return audited("CONNECTING", "Initiating outbound WSS connection gen=" +
                                           std::to_string(generation + 2) +
                                           " reason=unreadable_message");
        }));
        EXPECT_FALSE(connector->lastScheduledBackoffSeconds());
        break;
      case Case::replacedAfterBackoff:
        EXPECT_TRUE(eventually([&] { return receiveErrors() == errorsBefore + 1; }));
        // The failure moved the generation on; no new attempt did (time stands still).
        EXPECT_EQ(connector->currentConnectionGeneration(), generation + 1);
        EXPECT_EQ(fresh.upgrades().size(), 1u);
        // The failure is audited before the wait is armed.
        ASSERT_TRUE(
            eventually([&] { return connector->lastScheduledBackoffSeconds().has_value(); }));
        manualTime->advance(*connector->lastScheduledBackoffSeconds());
        ASSERT_TRUE(fresh.waitForAcceptedUpgrades(2, kWait));
        break;
    }
    connector->stop();
    connector.reset();
  }
}

// ---- send queue ---------------------------------------------------------------------------------

TEST_F(RelayConnectorTest, AFullSendQueueRefusesPushesThatMayFailAndWakesWaitersWhenItEmpties) {
  constexpr std::size_t kBound = 256 * 1024;
  relay.setMacReadPause(1h);  // the relay never reads the daemon's link
  connector =
      std::make_shared<WebSocketRelayConnector>(harness.coordinator, relay.url(), kChannel, kSecret,
                                                scaled({.maxQueuedSendBytes = kBound}), options());
  harness.pushRouter->setOutboundRelayConnector(connector);
  connector->start();
  ASSERT_TRUE(eventually([&] { return connector->isConnected(); }));

  const EncryptedSessionEnvelope big{.sessionId = "sess-1",
                                     .channelId = kChannel,
                                     .senderDeviceId = "host",
                                     .ciphertextBase64 = std::string(64 * 1024, 'A')};
  // Producers that waited for room are never refused: these fill the socket's buffers and then
  // the queue.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(connector->pushEnvelopes({big}, PushPacing::waitedForRoom));
  }
  ASSERT_TRUE(eventually([&] { return connector->queuedSendBytes() >= kBound; }));

  EXPECT_FALSE(connector->pushEnvelopes({big}, PushPacing::failWhenFull));
  EXPECT_TRUE(connector->pushEnvelopes({big}, PushPacing::waitedForRoom));
  std::atomic<int> woken{0};
  EXPECT_FALSE(connector->hasSendRoomOrWait({}, [&] { ++woken; }));
  // That a waiter stays put while the queue holds its bound, and that a resume given while
  // there is room is not kept, the queue's own tests show; here the link's end wakes it.
  EXPECT_EQ(woken, 0);

  // The link goes; what it held leaves the queue and the waiter goes on, once. Until the next
  // link opens there is no room (the manual-time test shows that between links); then there is.
  relay.dropMacLinks();
  EXPECT_TRUE(eventually([&] { return woken == 1; }));
  EXPECT_TRUE(eventually([&] { return connector->queuedSendBytes() == 0; }));
  if (!connector->hasSendRoomOrWait({}, [&] { ++woken; })) {
    EXPECT_TRUE(eventually([&] { return woken == 2; }));
  }
  EXPECT_TRUE(eventually([&] { return connector->hasSendRoomOrWait({}, [] {}); }));
}

// A relay that stops reading the daemon's link: the replies that pile up in the send queue stay
// within their bound, as new requests are refused at once with the busy answer (or dropped, once
// the busy answers hold their own room); once the relay reads again every request has had one
// answer or was counted as dropped, the queue empties and requests are served again.
TEST_F(RelayConnectorTest, RepliesWaitingForAPhoneThatStopsReadingAreBounded) {
  constexpr std::size_t kReplyBound = 256 * 1024;
  constexpr std::size_t kIdBytes = 200 * 1024;
  constexpr std::size_t kThreads = 2;
  relay.setMacReadPause(1h);
  auto withThreads = options();
  withThreads.requestThreads = kThreads;
  startConnectedWith(scaled({.maxQueuedReplyBytes = kReplyBound}), withThreads);

  // Each refused hello is answered under its request id, here of ~200 KB, which every answer
  // carries back whole.
  TestPhone stranger;
  int sent = 0;
  const auto ask = [&](std::size_t idBytes) {
    const std::string deviceId = "PHONE-" + std::to_string(sent);
    const std::string requestId = "r" + std::to_string(sent++) + std::string(idBytes, 'R');
    EXPECT_TRUE(sendHello(stranger, deviceId, requestId));
    return requestId;
  };
  // Enough to fill the sockets' buffers and then the queue.
  for (int i = 0; i < 60; ++i) ask(kIdBytes);
  ASSERT_TRUE(eventually([&] { return connector->queuedReplyBytes() >= kReplyBound; }))
      << connector->queuedReplyBytes();
  // Later requests are refused, however many come; only the replies of requests already taken
  // (one per request thread at most) may still join the queue, and busy answers up to their room
  // (the last of them may pass it by one answer, and a few more may be under way): far below the 12
  // MB the requests would pile up unbounded).
  for (int i = 0; i < 40; ++i) ask(16);
  // The relay reads nothing yet, so the queue cannot drain: requests are refused.
  ASSERT_TRUE(eventually([&] { return connector->refusedRequestCount() > 0; }));
  EXPECT_LT(connector->queuedReplyBytes(), kReplyBound + (kThreads + 6) * (kIdBytes + 1024) +
                                               PacedSendQueue::kBusyAnswerRoomBytes);

  relay.resumeMacReading();
  std::set<std::string> answered;
  std::set<std::string> refused;
  const auto take = [&](const std::string& text) {
    const auto answer = decodeJsonText<RelayWirePacket>(text, DateForm::wireMillis);
    EXPECT_EQ(answer.kind, RelayWirePacket::kindError);
    const std::string id = answer.requestId.value_or("");
    EXPECT_FALSE(answered.contains(id) || refused.contains(id)) << "answered twice";
    const bool busy = answer.errorMessage == RelayFrameHandler::kBusyRefusal;
    (busy ? refused : answered).insert(id);
    return std::pair{id, busy};
  };
  // Every request taken is answered; the others are counted as refused.
  const auto settled = [&] {
    return answered.size() + connector->refusedRequestCount() == static_cast<std::size_t>(sent);
  };
  while (!settled()) {
    auto text = relay.nextFromMac(kChannel, kWait);
    if (!text) break;
    take(*text);
  }
  ASSERT_TRUE(settled()) << answered.size() << " answered, " << refused.size() << " refused";
  // The relay may read the last answer before the daemon's write of it has completed.
  EXPECT_TRUE(eventually([&] {
    return connector->queuedSendBytes() == 0 && connector->queuedReplyBytes() == 0;
  })) << connector->queuedSendBytes()
      << " bytes queued, " << connector->queuedReplyBytes() << " of replies";
  // Everything before it has been answered by now: the busy answers still on their way come
  // ahead of this one's answer, which is no longer refused.
  const std::string last = ask(16);
  for (;;) {
    auto text = relay.nextFromMac(kChannel, kWait);
    ASSERT_TRUE(text) << "no answer to the last request";
    const auto [id, busy] = take(*text);
    if (id == last) {
      EXPECT_FALSE(busy);
      answered.erase(last);
      break;
    }
  }
  EXPECT_FALSE(refused.empty());
  EXPECT_EQ(refused.size(), connector->refusedRequestCount() - connector->unansweredRequestCount());
  EXPECT_EQ(answered.size() + connector->refusedRequestCount(), static_cast<std::size_t>(sent - 1));
}

// Two phones share the link; the relay stops taking what the daemon sends. One sends requests
// that pile up their replies; another sends one request after them. A paired phone's accepted
// hellos are replies it earned: once they hold its bound it gets the busy answer, and the other
// phone is still answered. Hellos in the other phone's name signed by another key are refused,
// and refusals prove no phone: they fill nothing of its bound, and it is still answered too.
TEST_F(RelayConnectorTest, APhoneWhoseRepliesPileUpIsRefusedAndAnotherIsStillAnswered) {
  constexpr std::size_t kIdBytes = 200 * 1024;
  TestPhone flooder("PHONE-FLOODER");
  TestPhone other("PHONE-OTHER");
  TestPhone forger;
  flooder.registerWith(*harness.deviceRegistry);
  other.registerWith(*harness.deviceRegistry);
  int sent = 0;  // request ids stay unique across both links
  for (bool forged : {false, true}) {
    SCOPED_TRACE(forged ? "hellos forged in the other phone's name" : "a paired phone's hellos");
    if (connector) connector->stop();
    relay.setMacReadPause(1h);
    auto withThreads = options();
    withThreads.requestThreads = 2;
    startConnectedWith(
        scaled({.maxQueuedReplyBytes = 1024 * 1024, .maxQueuedReplyBytesPerPhone = 256 * 1024}),
        withThreads);

    // Every answer carries its request id back whole, the flood's of ~200 KB.
    const auto ask = [&](TestPhone& phone, const std::string& deviceId, std::size_t idBytes) {
      const std::string requestId = "r" + std::to_string(sent++) + std::string(idBytes, 'R');
      EXPECT_TRUE(sendHello(phone, deviceId, requestId));
      return requestId;
    };
    for (int i = 0; i < 30; ++i) {
      if (forged) {
        ask(forger, other.deviceId(), kIdBytes);
      } else {
        ask(flooder, flooder.deviceId(), kIdBytes);
      }
    }
    ASSERT_TRUE(eventually([&] { return connector->refusedRequestCount() > 0; }));
    const std::string last = ask(other, other.deviceId(), 0);

    relay.resumeMacReading();
    std::size_t busyAnswers = 0;
    for (;;) {
      auto text = relay.nextFromMac(kChannel, kWait);
      ASSERT_TRUE(text) << "no answer to the other phone";
      const auto answer = decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
      if (answer.requestId == last) {
        EXPECT_EQ(answer.kind, RelayWirePacket::kindHandshakeAccept)
            << answer.errorMessage.value_or("");
        break;
      }
      if (answer.errorMessage == RelayFrameHandler::kBusyRefusal) ++busyAnswers;
    }
    // The flooding phone was refused; refusals past their share went unanswered.
    if (forged) {
      EXPECT_GT(connector->unansweredRequestCount(), 0u);
    } else {
      EXPECT_GT(busyAnswers, 0u);
    }
  }
}

// Replies are not carried over to the next link (a reply belongs to the link of its request):
// those the link held when it ended are recorded in the audit, one by one.
TEST_F(RelayConnectorTest, RepliesALinkHeldWhenItEndedAreAudited) {
  relay.setMacReadPause(1h);
  startConnected();
  // Each hello is answered with an error under its request id of ~100 KB, which the answer
  // carries back whole. The relay reads nothing, so the sockets take only what the relay's small
  // window and the link's few KiB of unsent bytes hold; the rest stays with the link for good.
  constexpr std::size_t kIdBytes = 100 * 1024;
  // More than the relay's window and the link's unsent bytes take; the test waits for twice this
  // much held.
  constexpr std::size_t kSocketsTake = 256 * 1024;
  constexpr std::size_t kHeldBytes = 2 * kSocketsTake;
  TestPhone stranger;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(
        sendHello(stranger, "PHONE-1", "r" + std::to_string(i) + std::string(kIdBytes, 'R')));
  }
  std::size_t held = 0;
  ASSERT_TRUE(eventually([&] { return (held = connector->queuedReplyBytes()) >= kHeldBytes; }))
      << held << " bytes of replies held";
  relay.dropMacLinks();
  // Every reply held is counted as lost, and leaves the queue (the sockets may have taken some
  // of those seen held before the cut).
  EXPECT_TRUE(eventually([&] { return connector->queuedReplyBytes() == 0; }));
  EXPECT_GE(connector->lostReplyCount(), (held - kSocketsTake) / (kIdBytes + 1024));
  const auto lostAudited = [&] {
    std::size_t count = 0;
    for (const auto& entry : harness.auditLogger->recentEntries(500)) {
      count += entry.outcome == "REPLY_LOST" &&
               entry.sanitizedSummary.starts_with("A reply to device PHONE-1 was not sent");
    }
    return count;
  };
  EXPECT_TRUE(eventually([&] { return lostAudited() == connector->lostReplyCount(); }))
      << lostAudited() << " audited of " << connector->lostReplyCount();
}

TEST_F(RelayConnectorTest, CallbacksOfAnotherLinkChangeNothing) {
  startConnected();
  boost::asio::io_context io;
  auto foreign = std::make_shared<RelayWebSocketLink>(
      io, nullptr, RelayWebSocketLink::Endpoint{}, RelayWebSocketLink::Headers{}, 1024,
      std::weak_ptr<RelayWebSocketLink::Delegate>());
  const auto generation = connector->currentConnectionGeneration();
  connector->linkDidClose(foreign, 1000);
  connector->linkDidCompleteWithError(foreign, "boom");
  connector->linkDidFailReceive(foreign, "boom",
                                RelayWebSocketLink::ReceiveFailure::unreadableMessage);
  EXPECT_FALSE(connector->linkDidDropOversizedMessage(foreign));
  EXPECT_FALSE(connector->linkDidReceive(foreign, "{}"));
  connector->linkDidOpen(foreign);
  EXPECT_EQ(connector->currentConnectionGeneration(), generation);
  EXPECT_EQ(connector->reconnectCount(), 0);
  EXPECT_TRUE(connector->isConnected());
}

// ---- one link on its own -------------------------------------------------------------------

// A link to the test relay on a thread of its own, on time that stands still.
class RelayLinkTest : public ::testing::Test {
 protected:
  struct Opened : RelayWebSocketLink::Delegate {
    void linkDidOpen(const std::shared_ptr<RelayWebSocketLink>&) override { open = true; }
    bool linkDidReceive(const std::shared_ptr<RelayWebSocketLink>&, std::string) override {
      return true;
    }
    bool linkDidDropOversizedMessage(const std::shared_ptr<RelayWebSocketLink>&) override {
      return true;
    }
    void linkDidFailReceive(const std::shared_ptr<RelayWebSocketLink>&, const std::string&,
                            RelayWebSocketLink::ReceiveFailure) override {}
    void linkDidClose(const std::shared_ptr<RelayWebSocketLink>&, int) override {}
    void linkDidCompleteWithError(const std::shared_ptr<RelayWebSocketLink>&,
                                  const std::string&) override {}
    void linkDidReceivePong(const std::shared_ptr<RelayWebSocketLink>&) override {}
    std::atomic<bool> open{false};
  };

  ~RelayLinkTest() override {
    if (link) link->cancel(1001);
    work.reset();
    io.stop();
    thread.join();
  }

  void openLink() {
    link = std::make_shared<RelayWebSocketLink>(
        io, nullptr, *RelayWebSocketLink::endpointFor(relay.url()),
        RelayWebSocketLink::Headers{{"X-Quillane-Channel", kChannel},
                                    {"X-Quillane-Role", "mac_companion"},
                                    {"X-Quillane-Device-Id", "host-1"},
                                    {"X-Quillane-Timestamp", "1"}},
        1 << 20, delegate, time);
    link->resume();
    ASSERT_TRUE(eventually([&] { return delegate->open.load(); }));
  }

  // Queues `count` live-stream messages of `bytes`, numbered from 0, on the link.
  void queueStreamData(int count, std::size_t bytes) {
    for (int i = 0; i < count; ++i) {
      std::string text = std::to_string(i) + ":";
      text.resize(bytes, 'x');
      link->send(std::move(text), {}, RelayWebSocketLink::Lane::stream);
    }
  }

  TestRelay relay;
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  std::shared_ptr<Opened> delegate = std::make_shared<Opened>();
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  std::shared_ptr<RelayWebSocketLink> link;
};

// Stream data queued while the relay reads nothing: a reply queued after it leaves ahead of it,
// overtaking at most kMaxOvertakenMessages of it, and the stream data keeps its order.
TEST_F(RelayLinkTest, AReplyGoesAheadOfQueuedStreamDataInOrder) {
  openLink();
  relay.holdMacReading(true);
  constexpr int kMessages = 200;
  queueStreamData(kMessages, 10'000);
  link->send("reply", {}, RelayWebSocketLink::Lane::reply);
  relay.holdMacReading(false);
  std::vector<std::string> arrived;
  while (arrived.size() < kMessages + 1) {
    auto text = relay.nextFromMac(kChannel, kWait);
    ASSERT_TRUE(text) << arrived.size() << " arrived";
    arrived.push_back(text->substr(0, text->find(':')));
  }
  const auto reply = std::find(arrived.begin(), arrived.end(), "reply");
  ASSERT_NE(reply, arrived.end());
  EXPECT_EQ(reply - arrived.begin(), kMessages - RelayWebSocketLink::kMaxOvertakenMessages);
  arrived.erase(reply);
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(arrived[i], std::to_string(i));
}

// Two streams' data queued while the relay reads nothing: once it reads, the streams leave in
// turns, each in its order, so the one queued last is not kept behind all of the other's.
TEST_F(RelayLinkTest, StreamsQueuedTogetherLeaveInTurnsEachInOrder) {
  openLink();
  relay.holdMacReading(true);
  constexpr int kFlood = 100;
  constexpr int kFrames = 10;
  for (int i = 0; i < kFlood; ++i) {
    std::string text = "t" + std::to_string(i) + ":";
    text.resize(10'000, 'x');
    link->send(std::move(text), {}, RelayWebSocketLink::Lane::stream, "terminal");
  }
  for (int i = 0; i < kFrames; ++i) {
    std::string text = "v" + std::to_string(i) + ":";
    text.resize(10'000, 'x');
    link->send(std::move(text), {}, RelayWebSocketLink::Lane::stream, "video");
  }
  relay.holdMacReading(false);
  int nextOf[2] = {0, 0};
  int floodBeforeLastFrame = -1;
  for (int arrived = 0; arrived < kFlood + kFrames; ++arrived) {
    auto text = relay.nextFromMac(kChannel, kWait);
    ASSERT_TRUE(text) << arrived << " arrived";
    const int which = text->front() == 'v' ? 1 : 0;
    ASSERT_EQ(text->substr(1, text->find(':') - 1), std::to_string(nextOf[which]++));
    if (which == 1 && nextOf[1] == kFrames) floodBeforeLastFrame = nextOf[0];
  }
  // In a queue of arrival order the frames would come after the whole flood; what the socket
  // had taken before the frames were queued still goes first.
  EXPECT_LT(floodBeforeLastFrame, kFlood / 2);
}

// While the relay reads nothing, live-stream data leaves only up to the send window: the rest
// waits in the link, where replies and the owner's pings still go out. Once the relay reads
// again, its pongs open the window and everything arrives, each lane in its order.
TEST_F(RelayLinkTest, StreamDataBeyondTheWindowWaitsForTheRelayWhileRepliesAndPingsGo) {
  openLink();
  relay.holdMacReading(true);
  constexpr int kMessages = 100;
  constexpr std::size_t kBytes = 10'000;
  std::atomic<int> written{0};
  for (int i = 0; i < kMessages; ++i) {
    std::string text = std::to_string(i) + ":";
    text.resize(kBytes, 'x');
    link->send(
        std::move(text), [&](std::optional<std::string> error) { written += error ? 0 : 1; },
        RelayWebSocketLink::Lane::stream);
  }
  ASSERT_TRUE(eventually([&] { return written > 0; }));
  std::promise<std::optional<std::string>> replyWritten, pingWritten;
  link->send(
      "reply", [&](auto error) { replyWritten.set_value(error); }, RelayWebSocketLink::Lane::reply);
  link->ping([&](auto error) { pingWritten.set_value(error); });
  EXPECT_EQ(replyWritten.get_future().get(), std::nullopt);
  EXPECT_EQ(pingWritten.get_future().get(), std::nullopt);
  EXPECT_LE(written * kBytes, SendWindow::Settings{}.initialBytes) << "held by the window";

  relay.holdMacReading(false);
  int next = 0;
  bool replyArrived = false;
  while (next < kMessages || !replyArrived) {
    auto text = relay.nextFromMac(kChannel, kWait);
    ASSERT_TRUE(text) << next << " arrived";
    if (*text == "reply") {
      replyArrived = true;
      continue;
    }
    ASSERT_EQ(text->substr(0, text->find(':')), std::to_string(next++));
  }
  EXPECT_EQ(written, kMessages);
}

// A relay that never answers the link's pings (nor reads) holds its data only until a ping of
// the link has gone unanswered for kProbeGiveUpSeconds: then what it covered counts as read and
// the next window's worth leaves.
TEST_F(RelayLinkTest, UnansweredPingsOfTheLinkHoldItsDataOnlyForAWhile) {
  relay.setAnswerPings(false);
  openLink();
  std::atomic<int> written{0};
  for (int i = 0; i < 100; ++i) {
    link->send(
        std::string(10'000, 'x'),
        [&](std::optional<std::string> error) { written += error ? 0 : 1; },
        RelayWebSocketLink::Lane::stream);
  }
  ASSERT_TRUE(eventually([&] { return written > 0 && time->pendingTimers() == 1; }));
  const int held = written;
  EXPECT_LE(held * 10'000, static_cast<int>(SendWindow::Settings{}.initialBytes));
  time->advance(RelayWebSocketLink::kProbeGiveUpSeconds);
  EXPECT_TRUE(eventually([&] { return written > held; }));
}

// A peer that stops reading and answers no ping: the link has a write under way that will never
// end and a read pending. Its close finishes at once (its socket's operations cancelled, then the
// socket closed), without the close handshake's limit, which never passes here.
TEST_F(RelayLinkTest, ALinkWritingToAPeerThatStopsReadingClosesAtOnce) {
  relay.setAnswerPings(false);
  openLink();
  std::atomic<int> failed{0};
  for (int i = 0; i < 100; ++i) {
    link->send(std::string(64 * 1024, 'x'), [&](std::optional<std::string> error) {
      if (error) ++failed;
    });
  }
  link->ping({});
  // Run after the sends on the link's strand: the first write is under way by then, and it
  // cannot end, as the peer takes far less than what was sent.
  link->cancel(1001);
  EXPECT_TRUE(link->waitUntilClosed(std::chrono::milliseconds(5000)));
  EXPECT_TRUE(eventually([&] { return failed >= 90; })) << failed;
  EXPECT_EQ(time->pendingTimers(), 0u) << "no close handshake was waited for";
}

TEST_F(RelayConnectorTest, StopEndsEverythingAndSecondStartDoesNothing) {
  manualTime = std::make_shared<ManualTimeSource>();
  startConnected();
  connector->start();
  connector->stop();
  ASSERT_TRUE(relay.waitForEndedLinks(1, kWait));
  EXPECT_EQ(relay.closeCodes().front(), 1001);
  EXPECT_FALSE(connector->isConnected());
  const auto generation = connector->currentConnectionGeneration();
  runEveryWaitDue();
  EXPECT_EQ(connector->currentConnectionGeneration(), generation);
  EXPECT_EQ(relay.upgrades().size(), 1u);
  // Reports after stop change nothing (they are handled on this thread, before they return).
  connector->handleSystemDidWake("test");
  connector->triggerImmediateReconnect("test");
  runEveryWaitDue();
  EXPECT_EQ(connector->currentConnectionGeneration(), generation);
  EXPECT_EQ(relay.upgrades().size(), 1u);
}

// The daemon's end: a stop, then the connector is let go at once, its I/O thread with it. The
// relay still gets the close frame (1001 going away) every time, not a bare cut.
TEST_F(RelayConnectorTest, AConnectorLetGoRightAfterItsStopHasSentItsCloseFrame) {
  constexpr std::size_t kRounds = 25;
  for (std::size_t round = 1; round <= kRounds; ++round) {
    make();
    connector->start();
    ASSERT_TRUE(relay.waitForAcceptedUpgrades(round, kWait));
    ASSERT_TRUE(eventually([&] { return connector->isConnected(); }));
    connector->stop();
    connector.reset();
    ASSERT_TRUE(relay.waitForEndedLinks(round, kWait));
  }
  EXPECT_EQ(relay.closeCodes(), std::vector<int>(kRounds, 1001));
}

TEST_F(RelayConnectorTest, StopAwaitsTheRequestUnderWayAndNoOtherBeginsAfterIt) {
  manualTime = std::make_shared<ManualTimeSource>();
  auto settings = options();
  settings.requestThreads = 1;
  startConnectedWith(WebSocketRelayConnector::Settings{}, settings);
  const auto pairingsHandled = [&] {
    std::size_t count = 0;
    for (const auto& entry : harness.auditLogger->recentEntries(500)) {
      if (entry.eventCategory == "PAIRING") ++count;
    }
    return count;
  };

  // The pairing store's lock keeps the one request thread in its handler; a second request
  // waits behind it (set apart, as both come from a phone not paired).
  auto storeLock = std::make_unique<ExclusiveFileLock>(
      ExclusiveFileLock::besides(*harness.pairingManager->storageFileURL()));
  TestPhone phone;
  std::size_t sent = 0;
  for (const std::string id : {"first", "second"}) {
    const std::string text = encodeJsonText(
        RelayWirePacket{
            .kind = std::string(RelayWirePacket::kindPairingRequest),
            .requestId = id,
            .pairingRequest = phone.pairingRequest("pair-unknown", "ABCD-EF23", wallClock->now())},
        DateForm::wireMillis);
    ASSERT_TRUE(relay.sendToMac(kChannel, text));
    sent += text.size() + InboundTriage::kHeldBytesPerMessage;
  }
  ASSERT_TRUE(eventually([&] { return connector->waitingApartBytes() == sent; }));
  // The store is let go once the stop is under way (the link is down by then).
  auto stopped = std::async(std::launch::async, [&] {
    connector->stop();
    return pairingsHandled();
  });
  ASSERT_TRUE(eventually([&] { return !connector->isConnected(); }));
  storeLock.reset();
  const std::size_t handledByTheStop = stopped.get();
  EXPECT_LE(handledByTheStop, 1u);
  // Its own pools are joined as it goes: nothing was handled after the stop returned.
  connector.reset();
  EXPECT_EQ(pairingsHandled(), handledByTheStop);
}

// ---- network, sleep, wake, clock
// -----------------------------------------------------------------

TEST_F(RelayConnectorTest, SleepClosesTheLinkAndWakeReconnectsAtOnce) {
  manualTime = std::make_shared<ManualTimeSource>();
  startConnected();
  connector->handleSystemWillSleep();
  ASSERT_TRUE(relay.waitForEndedLinks(1, kWait));
  EXPECT_EQ(relay.closeCodes().front(), 1001);
  EXPECT_TRUE(audited("MAC_SLEEP", "Mac entering sleep; cleanly closed outbound WSS socket"));
  // Past any backoff: nothing reconnects.
  const auto generation = connector->currentConnectionGeneration();
  runEveryWaitDue();
  EXPECT_EQ(connector->currentConnectionGeneration(), generation);
  EXPECT_EQ(relay.upgrades().size(), 1u);

  // Time stands still from here: the reconnect is an immediate one.
  connector->handleSystemDidWake("test_wake");
  ASSERT_TRUE(relay.waitForAcceptedUpgrades(2, kWait));
  EXPECT_TRUE(audited("NETWORK_RECOVERY_TRIGGERED",
                      "Triggering immediate outbound WSS recovery (mac_wake:test_wake)"));
  EXPECT_TRUE(
      audited("CONNECTING", "Initiating outbound WSS connection gen=3 reason=mac_wake:test_wake"));
}

TEST_F(RelayConnectorTest, AWallClockJumpOverEightAndAHalfSecondsReconnects) {
  startConnected();
  setWallClock(CoordinatorHarness::kStart + 8.5);
  connector->checkPeriodicIPAndWakeState();
  setWallClock(CoordinatorHarness::kStart + 8.5 - 3);  // backwards: only a path check
  connector->checkPeriodicIPAndWakeState();
  // The poll runs on this thread: a reconnect it called for has begun by now.
  EXPECT_EQ(connector->currentConnectionGeneration(), 1u);
  EXPECT_EQ(relay.upgrades().size(), 1u);

  setWallClock(CoordinatorHarness::kStart + 5.5 + 8.6);
  connector->checkPeriodicIPAndWakeState();
  ASSERT_TRUE(relay.waitForAcceptedUpgrades(2, kWait));
  EXPECT_TRUE(audited("CONNECTING",
                      "Initiating outbound WSS connection gen=2 reason=mac_wake:clock_jump_8s"));
}

TEST_F(RelayConnectorTest, PathChangesReconnectOnlyWhenInterfacesOrAddressesChange) {
  network = {.status = "satisfied", .interfaces = {"en0:wifi"}, .ipv4Addresses = {"en0=10.0.0.2"}};
  startConnected();
  // The same picture again changes nothing (a report is judged on this thread, and a reconnect
  // it calls for begins there).
  connector->handleNetworkPathEvaluated(network, "test");
  connector->handleNetworkPathEvaluated(network, "test");
  EXPECT_EQ(connector->currentConnectionGeneration(), 1u);
  EXPECT_EQ(relay.upgrades().size(), 1u);

  MacNetworkPathSnapshot wired{
      .status = "satisfied", .interfaces = {"eth0:ethernet"}, .ipv4Addresses = {"eth0=10.0.0.3"}};
  connector->handleNetworkPathEvaluated(wired, "test");
  ASSERT_TRUE(relay.waitForAcceptedUpgrades(2, kWait));
  EXPECT_TRUE(
      audited("NETWORK_RECOVERY_TRIGGERED",
              "Triggering immediate outbound WSS recovery (path_change(test): "
              "satisfied (en0:wifi @ en0=10.0.0.2) -> satisfied (eth0:ethernet @ eth0=10.0.0.3))"));
  ASSERT_TRUE(eventually([&] { return connector->isConnected(); }));

  // Lost network while connected: a tear-down with backoff, not an immediate reconnect.
  MacNetworkPathSnapshot lost{.status = "unsatisfied"};
  connector->handleNetworkPathEvaluated(lost, "test");
  EXPECT_TRUE(eventuallyAudited(
      "DISCONNECTED", "NWPathMonitor reported network unsatisfied (unsatisfied (none @ no-ip))"));
}

TEST_F(RelayConnectorTest, AnAddressOnlyChangeReconnectsAndAnUnsatisfiedPathWithAnAddressIsNot) {
  network = {.status = "satisfied", .interfaces = {"en0:wifi"}, .ipv4Addresses = {"en0=10.0.0.2"}};
  startConnected();
  MacNetworkPathSnapshot moved = network;
  moved.ipv4Addresses = {"en0=10.0.0.99"};
  connector->handleNetworkPathEvaluated(moved, "test");
  ASSERT_TRUE(relay.waitForAcceptedUpgrades(2, kWait));
  ASSERT_TRUE(eventually([&] { return connector->isConnected(); }));

  // Unsatisfied, yet with an address: not a lost network, and no change either.
  MacNetworkPathSnapshot odd = moved;
  odd.status = "unsatisfied";
  const auto generation = connector->currentConnectionGeneration();
  connector->handleNetworkPathEvaluated(odd, "test");
  EXPECT_EQ(connector->currentConnectionGeneration(), generation);
  EXPECT_EQ(relay.upgrades().size(), 2u);
  EXPECT_TRUE(connector->isConnected());
  EXPECT_FALSE(audited("DISCONNECTED", "NWPathMonitor reported network unsatisfied"));
}

TEST_F(RelayConnectorTest, TheNetworkComingBackDuringTheBackoffReconnectsAtOnce) {
  network = {.status = "satisfied", .interfaces = {"en0:wifi"}, .ipv4Addresses = {"en0=10.0.0.2"}};
  // A backoff far longer than the test: a reconnect seen here is an immediate one.
  startConnectedWith(scaled({.baseBackoffSeconds = 1000, .maxBackoffSeconds = 1000}), options());

  connector->handleNetworkPathEvaluated({.status = "unsatisfied"}, "test");
  ASSERT_TRUE(eventually([&] { return !connector->isConnected(); }));
  // Lost again while waiting: nothing to tear down, nothing said.
  connector->handleNetworkPathEvaluated({.status = "unsatisfied"}, "test");
  connector->handleNetworkPathEvaluated(network, "test");
  ASSERT_TRUE(relay.waitForAcceptedUpgrades(2, kWait));
  EXPECT_TRUE(audited("NETWORK_RECOVERY_TRIGGERED",
                      "Triggering immediate outbound WSS recovery (path_change(test): "
                      "unsatisfied (none @ no-ip) -> satisfied (en0:wifi @ en0=10.0.0.2))"));
}

TEST_F(RelayConnectorTest, ReportsWhileConnectingLeaveTheAttemptAlone) {
  // No picture yet; the relay takes a while (within the connect time-out) to accept.
  relay.setUpgradeDelay(200ms);
  make();
  connector->start();
  // The first picture, then a lost network, both while the attempt is under way.
  connector->handleNetworkPathEvaluated(
      {.status = "satisfied", .interfaces = {"en0:wifi"}, .ipv4Addresses = {"en0=10.0.0.2"}},
      "test");
  connector->handleNetworkPathEvaluated({.status = "unsatisfied"}, "test");
  ASSERT_TRUE(relay.waitForAcceptedUpgrades(1, kWait));
  ASSERT_TRUE(eventually([&] { return connector->isConnected(); }));
  // The reports were judged before they returned: no attempt but the first was begun.
  EXPECT_EQ(connector->currentConnectionGeneration(), 1u);
  EXPECT_EQ(relay.upgrades().size(), 1u);
  EXPECT_FALSE(audited("NETWORK_RECOVERY_TRIGGERED", ""));
  EXPECT_FALSE(audited("DISCONNECTED", ""));
}

// The poll looks at the addresses every 3 s and reconnects when they changed.
TEST_F(RelayConnectorTest, TheThreeSecondPollNoticesAnAddressChange) {
  network = {.status = "satisfied", .interfaces = {"en0:wifi"}, .ipv4Addresses = {"en0=10.0.0.2"}};
  manualTime = std::make_shared<ManualTimeSource>();
  auto polling = options();
  polling.runPoll = true;
  startConnectedWith(WebSocketRelayConnector::Settings{}, polling);
  // A few polls of the same picture change nothing (all before the first heartbeat).
  const auto pollOnce = [&] {
    manualTime->advance(WebSocketRelayConnector::kPollIntervalSeconds);
    ASSERT_TRUE(manualTime->waitForFiredTimers());
  };
  for (int poll = 0; poll < 3; ++poll) pollOnce();
  EXPECT_EQ(connector->currentConnectionGeneration(), 1u);
  EXPECT_EQ(relay.upgrades().size(), 1u);
  {
    std::lock_guard guard(clockLock);
    network.ipv4Addresses = {"en0=10.0.0.77"};
  }
  pollOnce();
  ASSERT_TRUE(relay.waitForAcceptedUpgrades(2, kWait));
  EXPECT_TRUE(eventuallyAudited("NETWORK_RECOVERY_TRIGGERED",
                                "Triggering immediate outbound WSS recovery (path_change(ip_poll): "
                                "satisfied (en0:wifi @ en0=10.0.0.2) -> satisfied (en0:wifi @ "
                                "en0=10.0.0.77))"));
}

// The serving code's wiring, with fake platform sources in place of rtnetlink and logind: the
// connector starts and stops the sources itself and reads the network picture from them.
TEST_F(RelayConnectorTest, PlatformSourcesDriveTheLinkThroughItsOwnMonitor) {
  auto path = std::make_shared<FakeNetworkPathSource::Control>();
  auto power = std::make_shared<FakeSleepWakeSource::Control>();
  path->current = FakeNetworkPathSource::wired();
  path->addresses = {"eth0=10.0.0.2"};
  auto withSources = WebSocketRelayConnector::Options::withSources(
      std::make_unique<FakeNetworkPathSource>(path), std::make_unique<FakeSleepWakeSource>(power));
  auto options = this->options();
  options.networkSnapshot = nullptr;
  options.pathMonitor = withSources.pathMonitor;
  // A backoff far longer than the test: every reconnect seen here is an immediate one.
  startConnectedWith(scaled({.baseBackoffSeconds = 1000, .maxBackoffSeconds = 1000}), options);
  EXPECT_TRUE(path->started);
  EXPECT_TRUE(connector->pathMonitor()->unavailableSources().empty());
  EXPECT_TRUE(audited("CONNECTING",
                      "Initiating outbound WSS connection gen=1 reason=initial_start "
                      "net=satisfied (eth0:ethernet @ eth0=10.0.0.2) channel="));

  // The sleep handler returns only once the link is closed.
  power->sleep();
  EXPECT_FALSE(connector->isConnected());
  ASSERT_TRUE(relay.waitForEndedLinks(1, kWait));
  EXPECT_EQ(relay.closeCodes().front(), 1001);
  power->wake();
  ASSERT_TRUE(relay.waitForAcceptedUpgrades(2, kWait));
  EXPECT_TRUE(audited("CONNECTING",
                      "Initiating outbound WSS connection gen=3 "
                      "reason=mac_wake:NSWorkspace.didWakeNotification"));
  ASSERT_TRUE(eventually([&] { return connector->isConnected(); }));

  // A machine left with the loopback alone has no network: the link is torn down and waits.
  path->setAddresses({});
  path->report(FakeNetworkPathSource::loopbackOnly());
  EXPECT_TRUE(eventuallyAudited("DISCONNECTED",
                                "NWPathMonitor reported network unsatisfied (unsatisfied (none @ "
                                "no-ip)); scheduling bounded backoff reconnect"));
  // The network coming back reconnects at once, long before the backoff.
  path->setAddresses({"wlan0=192.168.1.7"});
  path->report({NetworkPathStatus::satisfied, {{"wlan0", NetworkInterfaceType::wifi}}});
  ASSERT_TRUE(relay.waitForAcceptedUpgrades(3, kWait));
  EXPECT_TRUE(audited("NETWORK_RECOVERY_TRIGGERED",
                      "Triggering immediate outbound WSS recovery (path_change(NWPathMonitor): "
                      "unsatisfied (none @ no-ip) -> satisfied (wlan0:wifi @ wlan0=192.168.1.7))"));

  connector->stop();
  EXPECT_TRUE(path->stopped);
  EXPECT_TRUE(power->stopped);
  // Stopped sources report nothing: the fakes call no handler once stopped, so nothing can have
  // been handed to the connector's thread either.
  const auto generation = connector->currentConnectionGeneration();
  power->wake();
  path->report(FakeNetworkPathSource::wired());
  EXPECT_EQ(connector->currentConnectionGeneration(), generation);
  EXPECT_EQ(relay.upgrades().size(), 3u);
}

// While the request threads are busy, what waits for them is bounded in bytes: a request
// beyond the bound is refused at once under its request id; those that waited are answered
// once the threads are free.
TEST_F(RelayConnectorTest, WhatWaitsForBusyRequestThreadsIsBoundedInBytes) {
  // Megabytes ahead of a pong may take a loaded machine longer than any scaled deadline: the
  // link's waits stand still instead.
  manualTime = std::make_shared<ManualTimeSource>();
  auto settings = options();
  settings.requestThreads = 1;
  startConnectedWith(WebSocketRelayConnector::Settings{}, settings);

  // The pairing store's lock, held here, keeps the one request thread waiting in its handler.
  auto storeLock = std::make_unique<ExclusiveFileLock>(
      ExclusiveFileLock::besides(*harness.pairingManager->storageFileURL()));
  TestPhone phone;
  const std::string padding(1024 * 1024, 'p');
  constexpr int kRequests = 30;
  for (int i = 0; i < kRequests; ++i) {
    const RelayWirePacket packet{
        .kind = std::string(RelayWirePacket::kindPairingRequest),
        .requestId = "big-" + std::to_string(i),
        .pairingRequest = phone.pairingRequest("pair-unknown", "ABCD-EF23", wallClock->now())};
    Json json = encodeJson(packet, DateForm::wireMillis);
    json["padding"] = padding;
    ASSERT_TRUE(relay.sendToMac(kChannel, dumpCompact(json)));
  }
  // Each request either waits (a megabyte and a little) or is refused: read refusals until
  // those that wait and those refused are every request.
  std::set<std::string> refused;
  const auto waiting = [&] { return connector->waitingInboundBytes() / padding.size(); };
  while (refused.size() + waiting() < kRequests) {
    auto text = relay.nextFromMac(kChannel, kWait);
    ASSERT_TRUE(text) << refused.size() << " refused, " << waiting() << " waiting";
    const auto answer = decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
    ASSERT_EQ(answer.kind, RelayWirePacket::kindError);
    EXPECT_EQ(answer.errorMessage, std::string(RelayFrameHandler::kBusyRefusal));
    refused.insert(answer.requestId.value_or(""));
  }
  EXPECT_LE(connector->waitingInboundBytes(), WebSocketRelayConnector::kMaxWaitingInboundBytes);
  // Sixteen megabytes' worth wait (the request in its handler among them); every other request
  // of a megabyte was refused.
  EXPECT_GE(refused.size(), static_cast<std::size_t>(kRequests - 16));
  EXPECT_LT(refused.size(), static_cast<std::size_t>(kRequests));
  // Refused by the links' one admission rule, and counted as every refused request is.
  EXPECT_EQ(connector->refusedRequestCount(), refused.size());
  EXPECT_EQ(connector->unansweredRequestCount(), 0u);

  storeLock.reset();
  std::set<std::string> answered;
  while (answered.size() + refused.size() < kRequests) {
    auto text = relay.nextFromMac(kChannel, kWait);
    ASSERT_TRUE(text) << answered.size() << " answered after the threads were free";
    const auto answer = decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
    EXPECT_EQ(refused.count(answer.requestId.value_or("")), 0u);
    answered.insert(answer.requestId.value_or(""));
  }
  EXPECT_TRUE(eventually([&] { return connector->waitingInboundBytes() == 0; }));
}

// Messages of senders no paired phone vouches for are set apart and handled one at a time: two
// pairing requests of new phones that wait in their handler (the pairing store is locked) and
// thousands of forged envelopes take one request thread between them, what waits apart stays
// within its bound (the rest is dropped and noted for the owner), and a paired phone's hello is
// answered meanwhile. Once the store is free again, what waited apart is handled.
TEST_F(RelayConnectorTest, SendersNoPhoneVouchesForNeverHoldUpAPairedPhone) {
  auto time = std::make_shared<ManualTimeSource>();
  boost::asio::io_context reportIO;
  auto report = std::make_shared<DroppedRefusalReport>(time, reportIO.get_executor(),
                                                       DroppedRefusalReport::Sinks{});
  auto withThreads = options();
  withThreads.requestThreads = 2;
  withThreads.droppedRefusals = report;
  startConnectedWith(scaled(), withThreads);
  TestPhone paired("PHONE-PAIRED");
  paired.registerWith(*harness.deviceRegistry);

  auto storeLock = std::make_unique<ExclusiveFileLock>(
      ExclusiveFileLock::besides(*harness.pairingManager->storageFileURL()));
  TestPhone stranger;
  for (int i = 0; i < 2; ++i) {
    auto request = stranger.pairingRequest("pair-unknown", "ABCD-EF23", wallClock->now());
    request.clientIdentity.deviceId = "PHONE-NEW-" + std::to_string(i);
    ASSERT_TRUE(relay.sendToMac(
        kChannel, encodeJsonText(RelayWirePacket{.kind = "pairing_request",
                                                 .requestId = "pair-" + std::to_string(i),
                                                 .pairingRequest = request},
                                 DateForm::wireMillis)));
  }
  EncryptedSessionEnvelope forged{.sessionId = "sess-forged",
                                  .channelId = kChannel,
                                  .direction = MessageDirection::clientToHost,
                                  .sequenceNumber = 1,
                                  .timestamp = wallClock->now(),
                                  .nonceBase64 = "AAAA",
                                  .ciphertextBase64 = "AAAA",
                                  .tagBase64 = "AAAA",
                                  .signatureBase64 = "AAAA"};
  std::vector<std::string> flood;
  for (int i = 0; i < 4000; ++i) {
    forged.senderDeviceId = "forged-" + std::to_string(i);
    flood.push_back(encodeJsonText(
        RelayWirePacket{
            .kind = "envelope", .requestId = "f" + std::to_string(i), .envelope = forged},
        DateForm::wireMillis));
  }
  ASSERT_TRUE(relay.sendAllToMac(kChannel, std::move(flood)));
  ASSERT_TRUE(eventually([&] { return connector->droppedApartCount() > 0; }));
  // The flood's line holds its bound; the two pairing requests wait in a line of their own.
  EXPECT_LE(connector->waitingApartBytes(),
            InboundTriage::kMaxWaitingApartBytes + InboundTriage::kMaxWaitingPairingBytes);
  // Each drop is noted once the lane has counted it (the flood may still be being read).
  EXPECT_TRUE(
      eventually([&] { return report->tally().dropped == connector->droppedApartCount(); }));

  ASSERT_TRUE(sendHello(paired, paired.deviceId(), "hello-paired"));
  for (;;) {
    auto text = relay.nextFromMac(kChannel, kWait);
    ASSERT_TRUE(text) << "the paired phone's hello was not answered";
    const auto answer = decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
    if (answer.requestId != "hello-paired") continue;
    EXPECT_EQ(answer.kind, RelayWirePacket::kindHandshakeAccept)
        << answer.errorMessage.value_or("");
    break;
  }

  storeLock.reset();
  EXPECT_TRUE(eventually([&] { return connector->waitingApartBytes() == 0; }));
}

// Someone who recorded a paired phone's envelopes replays them by the thousand, minutes later, as
// requests and as stream data: each copy is told by its number before any costly check (its
// refusal says replay, not the clock skew that is checked ahead of the signature), another
// paired phone's request is answered meanwhile, and so is the replayed phone's own next one.
TEST_F(RelayConnectorTest, ReplaysOfAPairedPhonesEnvelopesAreToldFirstAndHoldUpNoOne) {
  auto withThreads = options();
  withThreads.requestThreads = 2;
  startConnectedWith(scaled(), withThreads);
  TestPhone replayed("PHONE-REPLAYED");
  TestPhone other("PHONE-OTHER");
  harness.pairAndOpenSession(replayed);
  harness.pairAndOpenSession(other);
  const auto ping = [&](TestPhone& phone, std::optional<std::string> requestId) {
    return encodeJsonText(
        RelayWirePacket{.kind = "envelope",
                        .requestId = std::move(requestId),
                        .envelope = phone.seal({.type = ApplicationPayloadType::ping}, kChannel,
                                               wallClock->now())},
        DateForm::wireMillis);
  };
  // The refusals of the copies seen on the way (some are answered, the rest past their bound).
  std::vector<std::string> refusalsOfCopies;
  // Whether the answer to `requestId` (absent: a PONG pushed without one) is the PONG of
  // `phone`'s session.
  const auto pong = [&](TestPhone& phone, const std::optional<std::string>& requestId) {
    for (;;) {
      auto text = relay.nextFromMac(kChannel, kWait);
      if (!text) return false;
      const auto answer = decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
      if (answer.requestId == "recorded" && answer.errorMessage) {
        refusalsOfCopies.push_back(*answer.errorMessage);
      }
      if (answer.requestId != requestId) continue;
      return answer.envelopes && answer.envelopes->size() == 1 &&
             phone.open(answer.envelopes->front(), wallClock->now()).type ==
                 ApplicationPayloadType::pong;
    }
  };
  const std::vector<std::string> recorded = {ping(replayed, "recorded"),
                                             ping(replayed, std::nullopt)};
  ASSERT_TRUE(relay.sendToMac(kChannel, recorded[0]));
  ASSERT_TRUE(pong(replayed, "recorded"));
  ASSERT_TRUE(relay.sendToMac(kChannel, recorded[1]));
  ASSERT_TRUE(pong(replayed, std::nullopt));

  wallClock->advance(QuillaneRemoteConstants::maxClockSkewSeconds + 60);
  std::vector<std::string> copies;
  for (int i = 0; i < 2000; ++i) copies.push_back(recorded[i % 2]);
  ASSERT_TRUE(relay.sendAllToMac(kChannel, std::move(copies)));
  ASSERT_TRUE(relay.sendToMac(kChannel, ping(other, "other")));
  EXPECT_TRUE(pong(other, "other"));

  ASSERT_TRUE(eventually([&] {
    return relay.waitingForMac(kChannel) == 0 && connector->waitingInboundBytes() == 0 &&
           connector->waitingApartBytes() == 0;
  }));
  ASSERT_TRUE(relay.sendToMac(kChannel, ping(replayed, "own")));
  EXPECT_TRUE(pong(replayed, "own"));
  ASSERT_FALSE(refusalsOfCopies.empty());
  for (const auto& refusal : refusalsOfCopies) {
    EXPECT_EQ(refusal, QuillaneCryptoError::replayAttackDetected(1, 2).errorDescription());
  }
}

TEST(RelayFrameHandlerTest, TheRequestIdIsFoundWithoutReadingTheWholeMessage) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"kind":"envelope","requestId":"r1","envelope":{}})", "r1"},
      {R"({"envelope":{"requestId":"inner"},"requestId":"outer")", "outer"},
      {R"({"requestId":"","kind":"x"})", std::nullopt},
      {R"({"requestId":7})", std::nullopt},
      {R"({"requestId":null})", std::nullopt},
      {R"({"a":[{"requestId":"deep"}]})", std::nullopt},
      {R"(["requestId","r"])", std::nullopt},
      {R"("requestId")", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelayFrameHandler::requestIdOf(c.text), c.id) << c.text;
  }
}

// The scan finds the sender the parsed message names, whatever comes before it.
TEST(RelayFrameHandlerTest, TheSenderIsFoundAsTheParsedMessageNamesIt) {
  struct Case {
    std::string text;
    std::string sender;
  };
  const Case cases[] = {
      {R"({"kind":"envelope","requestId":"r","envelope":{"senderDeviceId":"A"}})", "A"},
      {R"({"senderDeviceId":"bare","envelope":{"x":[{"senderDeviceId":"no"}],"senderDeviceId":"A"}})",
       "A"},
      {R"({"handshakeHello":{"clientDeviceId":"H"},"senderDeviceId":"bare"})", "H"},
      {R"({"pairingRequest":{"clientIdentity":{"deviceId":"P"}}})", "P"},
      {R"({"senderDeviceId":"bare","sessionId":"s"})", "bare"},
      {R"({"envelope":{"senderDeviceId":""},"senderDeviceId":"bare"})", "bare"},
      {R"({"a":[{"envelope":{"senderDeviceId":"deep"}}],"envelope":{"senderDeviceId":7}})", ""},
      {R"([{"senderDeviceId":"A"}])", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelayFrameHandler::senderOf(c.text), c.sender) << c.text;
    EXPECT_EQ(RelayFrameHandler::senderIn(RelayFrameHandler::parse(c.text)), c.sender) << c.text;
  }
}

TEST(MacNetworkPathSnapshotTest, SummaryAndSignatureTexts) {
  MacNetworkPathSnapshot empty;
  EXPECT_EQ(empty.humanSummary(), "unknown (none @ no-ip)");
  MacNetworkPathSnapshot constrained{.status = "satisfied",
                                     .interfaces = {"en0:wifi", "en1:ethernet"},
                                     .ipv4Addresses = {"en0=10.0.0.2", "en1=10.0.0.3"},
                                     .isConstrained = true};
  EXPECT_EQ(constrained.humanSummary(),
            "satisfied (en0:wifi,en1:ethernet @ en0=10.0.0.2,en1=10.0.0.3) [constrained]");
  constrained.isExpensive = true;
  EXPECT_EQ(
      constrained.humanSummary(),
      "satisfied (en0:wifi,en1:ethernet @ en0=10.0.0.2,en1=10.0.0.3) [expensive,constrained]");
  EXPECT_EQ(constrained.signature(),
            "satisfied|if=en0:wifi,en1:ethernet|ip=en0=10.0.0.2,en1=10.0.0.3|exp=true|con=true");
  EXPECT_EQ(MacNetworkPathSnapshot::withoutPath({"en0=10.0.0.2"}).status, "satisfied");
}

}  // namespace
}  // namespace quillane
