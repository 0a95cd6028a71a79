// A phone talks to the daemon through the test relay: pairing, the session handshake, envelopes
// in packets and bare, refusals as error packets, live pushes and relay control frames.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/transport/relay_frame_handler.h"
#include "core/transport/web_socket_relay_connector.h"
#include "shared/json/json_coding.h"
#include "shared/records/relay_wire_packet.h"
#include "test_support/coordinator_harness.h"
#include "test_support/eventually.h"
#include "test_support/fake_stream_hubs.h"
#include "test_support/harness_relay_connector.h"
#include "test_support/test_phone.h"
#include "test_support/test_relay.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;
constexpr Date kStart = CoordinatorHarness::kStart;
const std::string kChannel = "ql-chan-test0001";

class RelayFramesTest : public ::testing::Test {
 protected:
  void SetUp() override { startDaemon(); }

  // Installs the hubs (the daemon's are installed at start-up) and starts the connector.
  void startDaemon(LiveStreamHubs hubs = {}) {
    harness.installHubs(std::move(hubs));
    connector = startHarnessRelayConnector(harness, relay.url(), kChannel);
    ASSERT_TRUE(relay.waitForAcceptedUpgrades(1, kWait));
    ASSERT_TRUE(eventually([&] { return connector->isConnected(); }));
  }

  void TearDown() override {
    if (connector) connector->stop();
  }

  void send(const RelayWirePacket& packet) {
    ASSERT_TRUE(relay.sendToMac(kChannel, encodeJsonText(packet, DateForm::wireMillis)));
  }

  std::optional<std::string> nextText(std::chrono::milliseconds timeout = kWait) {
    return relay.nextFromMac(kChannel, timeout);
  }

  RelayWirePacket nextPacket() {
    auto text = nextText();
    if (!text) throw std::runtime_error("the daemon sent nothing");
    return decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
  }

  // Pairs the phone through the relay and opens its session.
  void pairAndHandshake() {
    auto challenge = harness.coordinator->initiateLocalPairing(90, 48721, std::nullopt, kStart);
    send({.kind = "pairing_request",
          .requestId = "pair-1",
          .pairingRequest = phone.pairingRequest(challenge, kStart)});
    RelayWirePacket paired = nextPacket();
    ASSERT_EQ(paired.kind, "pairing_response");
    ASSERT_EQ(paired.requestId, "pair-1");
    ASSERT_TRUE(paired.pairingResponse);

    send({.kind = "handshake_hello",
          .requestId = "hello-1",
          .handshakeHello = phone.makeHello(kStart)});
    RelayWirePacket accepted = nextPacket();
    ASSERT_EQ(accepted.kind, "handshake_accept");
    ASSERT_EQ(accepted.requestId, "hello-1");
    ASSERT_TRUE(accepted.handshakeAccept);
    phone.acceptSession(*accepted.handshakeAccept, harness.hostPublicIdentity());
  }

  EncryptedSessionEnvelope sealedPing() {
    return phone.seal(RemoteApplicationPayload{.type = ApplicationPayloadType::ping}, kChannel,
                      kStart);
  }

  CoordinatorHarness harness;
  TestRelay relay;
  TestPhone phone;
  std::shared_ptr<WebSocketRelayConnector> connector;
};

TEST_F(RelayFramesTest, PhonePairsHandshakesAndExchangesEnvelopes) {
  ASSERT_NO_FATAL_FAILURE(pairAndHandshake());

  send({.kind = "envelope", .requestId = "req-1", .envelope = sealedPing()});
  RelayWirePacket batch = nextPacket();
  EXPECT_EQ(batch.kind, "envelope_batch");
  EXPECT_EQ(batch.requestId, "req-1");
  ASSERT_TRUE(batch.envelopes);
  ASSERT_EQ(batch.envelopes->size(), 1u);
  EXPECT_EQ(phone.open(batch.envelopes->front(), kStart).type, ApplicationPayloadType::pong);

  // Without a request id the replies still come back, as a batch without id.
  send({.kind = "envelope", .envelope = sealedPing()});
  RelayWirePacket unnamed = nextPacket();
  EXPECT_EQ(unnamed.kind, "envelope_batch");
  EXPECT_FALSE(unnamed.requestId);
  ASSERT_EQ(unnamed.envelopes->size(), 1u);
  EXPECT_EQ(phone.open(unnamed.envelopes->front(), kStart).type, ApplicationPayloadType::pong);

  // A binary message is read like the same text.
  ASSERT_TRUE(relay.sendToMac(
      kChannel,
      encodeJsonText(
          RelayWirePacket{.kind = "envelope", .requestId = "bin", .envelope = sealedPing()},
          DateForm::wireMillis),
      true));
  EXPECT_EQ(nextPacket().requestId, "bin");

  // A bare envelope is answered with bare envelopes.
  ASSERT_TRUE(relay.sendToMac(kChannel, encodeJsonText(sealedPing(), DateForm::wireMillis)));
  auto bare = nextText();
  ASSERT_TRUE(bare);
  auto reply = decodeJsonText<EncryptedSessionEnvelope>(*bare, DateForm::wireMillis);
  EXPECT_EQ(phone.open(reply, kStart).type, ApplicationPayloadType::pong);
}

TEST_F(RelayFramesTest, RefusalsBecomeErrorPacketsOnlyForRequestsWithAnId) {
  // The phone is not paired: its hello is refused.
  send({.kind = "handshake_hello",
        .requestId = "hello-x",
        .handshakeHello = phone.makeHello(kStart)});
  RelayWirePacket refused = nextPacket();
  EXPECT_EQ(refused.kind, "error");
  EXPECT_EQ(refused.requestId, "hello-x");
  EXPECT_EQ(refused.errorMessage, "Device " + phone.deviceId() + " is not paired with this Mac.");
  EXPECT_FALSE(refused.handshakeAccept);

  // The same refusal without an id, or with an empty one, sends nothing back.
  send({.kind = "handshake_hello", .handshakeHello = phone.makeHello(kStart)});
  send({.kind = "handshake_hello", .requestId = "", .handshakeHello = phone.makeHello(kStart)});
  EXPECT_FALSE(nextText(300ms));
}

TEST_F(RelayFramesTest, EmptyReplyListsAreSentOnlyForANamedRequest) {
  ASSERT_NO_FATAL_FAILURE(pairAndHandshake());
  // A stream close gets no reply of its own... a terminal stream data frame has none at all.
  auto streamData = [&] {
    return phone.seal(RemoteApplicationPayload{.type = ApplicationPayloadType::terminalStreamData},
                      kChannel, kStart);
  };
  send({.kind = "envelope", .requestId = "", .envelope = streamData()});
  EXPECT_FALSE(nextText(300ms));
  send({.kind = "envelope", .requestId = "named", .envelope = streamData()});
  RelayWirePacket batch = nextPacket();
  EXPECT_EQ(batch.kind, "envelope_batch");
  EXPECT_EQ(batch.requestId, "named");
  ASSERT_TRUE(batch.envelopes);
  EXPECT_TRUE(batch.envelopes->empty());
}

TEST_F(RelayFramesTest, ControlFramesAndUnreadableMessagesAreDropped) {
  ASSERT_NO_FATAL_FAILURE(pairAndHandshake());
  // A control frame is ignored even when it also looks like a packet.
  Json control =
      encodeJson(RelayWirePacket{.kind = "envelope", .requestId = "meta", .envelope = sealedPing()},
                 DateForm::wireMillis);
  control["type"] = "relay_meta";
  ASSERT_TRUE(relay.sendToMac(kChannel, control.dump()));
  for (const char* junk :
       {"not json", "[1,2]", "{\"kind\":7}", "{\"kind\":\"pairing_request\"}",
        "{\"kind\":\"envelope\",\"requestId\":\"x\"}", "{\"kind\":\"envelope\",\"requestId\":5}",
        "{\"kind\":\"envelope\",\"requestId\":null}", "\"envelope\"", "null"}) {
    ASSERT_TRUE(relay.sendToMac(kChannel, junk));
  }
  EXPECT_FALSE(nextText(300ms));

  // Another "type" does not make a control frame.
  Json other = encodeJson(
      RelayWirePacket{.kind = "envelope", .requestId = "typed", .envelope = sealedPing()},
      DateForm::wireMillis);
  other["type"] = "something_else";
  ASSERT_TRUE(relay.sendToMac(kChannel, other.dump()));
  EXPECT_EQ(nextPacket().requestId, "typed");
}

TEST_F(RelayFramesTest, LivePushesReachThePhoneAsBatchesWithoutId) {
  ASSERT_NO_FATAL_FAILURE(pairAndHandshake());
  auto session = harness.pushRouter->liveSessionContext(phone.session()->sessionId(), kStart);
  ASSERT_TRUE(session);
  auto envelope = session->sealPayload(
      RemoteApplicationPayload{.type = ApplicationPayloadType::pong}, kChannel, kStart);
  EXPECT_TRUE(harness.pushRouter->hasLivePushPath(phone.session()->sessionId()));
  EXPECT_TRUE(harness.pushRouter->pushLiveEnvelopes({envelope}, phone.session()->sessionId()));
  RelayWirePacket pushed = nextPacket();
  EXPECT_EQ(pushed.kind, "envelope_batch");
  EXPECT_FALSE(pushed.requestId);
  ASSERT_EQ(pushed.envelopes->size(), 1u);
  EXPECT_EQ(phone.open(pushed.envelopes->front(), kStart).type, ApplicationPayloadType::pong);

  EXPECT_TRUE(connector->pushEnvelopes({}, PushPacing::failWhenFull));
  connector->stop();
  EXPECT_FALSE(connector->pushEnvelopes({envelope}, PushPacing::failWhenFull));
  EXPECT_FALSE(harness.pushRouter->hasLivePushPath(phone.session()->sessionId()));
}

// Which messages are live-stream frames, handled one at a time in arrival order; everything
// else may be handled at once with others.
TEST(RelayFrameRouting, OnlyEnvelopesWithoutARequestIdAreStreamFrames) {
  struct Case {
    const char* message;
    bool stream;
  };
  const Case cases[] = {
      {R"({"kind":"envelope"})", true},
      {R"({"kind":"envelope","requestId":""})", true},
      {R"({"kind":"envelope","requestId":null})", true},
      {R"({"kind":"envelope","requestId":"r1"})", false},
      {R"({"kind":"envelope","requestId":5})", false},
      {R"({"kind":"handshake_hello"})", false},
      {R"({"kind":7})", false},
      {R"({"requestId":""})", false},
      {R"(["kind","envelope"])", false},
      {R"("envelope")", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelayFrameHandler::isStreamFrame(RelayFrameHandler::parse(c.message)), c.stream)
        << c.message;
  }
}

// A terminal hub whose open waits until the test lets it go.
class GatedTerminalHub : public FakeLiveTerminalHub {
 public:
  RemoteApplicationPayload openLiveTerminalStream(
      const TerminalStreamFrame& frame, const std::shared_ptr<E2EESessionContext>& session,
      const std::string& channelId, const std::string& deviceId, bool authorized) override {
    entered_.set_value();
    gate_.get_future().wait();
    auto reply = FakeLiveTerminalHub::openLiveTerminalStream(frame, session, channelId, deviceId,
                                                             authorized);
    returned_ = true;
    return reply;
  }
  bool waitUntilEntered() {
    return entered_.get_future().wait_for(kWait) == std::future_status::ready;
  }
  void release() {
    if (!released_.exchange(true)) gate_.set_value();
  }
  bool returned() const { return returned_; }

 private:
  std::promise<void> entered_;
  std::promise<void> gate_;
  std::atomic<bool> returned_{false};
  std::atomic<bool> released_{false};
};

// Tests whose daemon has hubs of their own start it themselves.
class RelayFramesWithHubsTest : public RelayFramesTest {
 protected:
  void SetUp() override {}
};

TEST_F(RelayFramesWithHubsTest, ASlowRequestHoldsUpNoOtherAndItsReplyDiesWithItsLink) {
  auto hub = std::make_shared<GatedTerminalHub>();
  // A failed assertion must not leave the handler waiting for ever.
  std::shared_ptr<void> releaseOnExit(nullptr, [hub](void*) { hub->release(); });
  ASSERT_NO_FATAL_FAILURE(startDaemon({.terminal = hub}));
  ASSERT_NO_FATAL_FAILURE(pairAndHandshake());
  RemoteApplicationPayload open{.type = ApplicationPayloadType::terminalStreamOpen};
  open.terminalStream = TerminalStreamFrame{.tmuxSessionName = "main"};
  send({.kind = "envelope", .requestId = "slow", .envelope = phone.seal(open, kChannel, kStart)});
  ASSERT_TRUE(hub->waitUntilEntered());

  // Other requests are answered while it runs.
  send({.kind = "envelope", .requestId = "fast", .envelope = sealedPing()});
  EXPECT_EQ(nextPacket().requestId, "fast");

  // The link is replaced before its answer is ready: the answer is not sent on the new link.
  relay.dropMacLinks();
  ASSERT_TRUE(relay.waitForAcceptedUpgrades(2, kWait));
  ASSERT_TRUE(eventually([&] { return connector->isConnected(); }));
  hub->release();
  ASSERT_TRUE(eventually([&] { return hub->returned(); }));
  send({.kind = "envelope", .requestId = "after", .envelope = sealedPing()});
  EXPECT_EQ(nextPacket().requestId, "after");
  EXPECT_FALSE(nextText(300ms));
}

// What the live hubs were given, in order.
class HubEventLog {
 public:
  void add(std::string event) {
    std::lock_guard guard(lock_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard guard(lock_);
    return events_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> events_;
};

class RecordingTerminalHub : public FakeLiveTerminalHub {
 public:
  explicit RecordingTerminalHub(std::shared_ptr<HubEventLog> log) : log_(std::move(log)) {}
  void handleLiveTerminalInput(const TerminalStreamFrame& frame, const std::string&,
                               const std::string&, bool) override {
    auto bytes = frame.data();
    const std::string keys = bytes ? toString(*bytes) : "";
    log_->add("keys:" +
              (keys.size() > 8 ? keys.substr(0, 1) + "x" + std::to_string(keys.size()) : keys));
  }

 private:
  std::shared_ptr<HubEventLog> log_;
};

// A desktop hub whose handling of the phone's frames, and whose closing of streams, wait until
// the test lets them go (as a video device may).
class GatedDesktopHub : public FakeLiveDesktopHub {
 public:
  explicit GatedDesktopHub(std::shared_ptr<HubEventLog> log) : log_(std::move(log)) {}
  void handleLiveDesktopClientFrame(const DesktopStreamFrame&, const std::string&,
                                    const std::string&, const std::string&,
                                    const CapabilityAuthorizationPolicy&, bool,
                                    const InputTurn&) override {
    waitAs("desktop");
  }
  void closeLiveDesktopStreams(const std::vector<std::string>&,
                               const std::string& reason) override {
    waitAs("close:" + reason);
  }
  void waitAs(std::string event) {
    log_->add(std::move(event));
    if (!enteredOnce_.exchange(true)) entered_.set_value();
    gate_.wait();
  }
  bool waitUntilEntered() {
    return entered_.get_future().wait_for(kWait) == std::future_status::ready;
  }
  void release() {
    if (!released_.exchange(true)) gatePromise_.set_value();
  }

 private:
  std::shared_ptr<HubEventLog> log_;
  std::promise<void> entered_;
  std::atomic<bool> enteredOnce_{false};
  std::promise<void> gatePromise_;
  std::shared_future<void> gate_ = gatePromise_.get_future().share();
  std::atomic<bool> released_{false};
};

// Live-stream frames are handled one at a time in arrival order, small or large: keystrokes
// wait behind a video frame whose handling waits, and that wait does not hold up the link,
// which still sends the daemon's pushes.
TEST_F(RelayFramesWithHubsTest, LiveStreamFramesKeepArrivalOrderAndOneThatWaitsHoldsUpNoPush) {
  auto log = std::make_shared<HubEventLog>();
  auto desktop = std::make_shared<GatedDesktopHub>(log);
  std::shared_ptr<void> releaseOnExit(nullptr, [desktop](void*) { desktop->release(); });
  ASSERT_NO_FATAL_FAILURE(
      startDaemon({.terminal = std::make_shared<RecordingTerminalHub>(log), .desktop = desktop}));
  ASSERT_NO_FATAL_FAILURE(pairAndHandshake());
  auto type = [&](const std::string& keys) {
    RemoteApplicationPayload data{.type = ApplicationPayloadType::terminalStreamData};
    data.terminalStream = TerminalStreamFrame::make("main", asBytes(keys), std::nullopt,
                                                    std::nullopt, std::nullopt, std::nullopt);
    send({.kind = "envelope", .envelope = phone.seal(data, kChannel, kStart)});
  };
  const std::string large(20 * 1024, 'L');  // more than the link reads on its own thread

  type("a");
  ASSERT_TRUE(eventually([&] { return log->events().size() == 1; }));
  RemoteApplicationPayload video{.type = ApplicationPayloadType::desktopStreamData};
  video.desktopStream = DesktopStreamFrame{.streamId = "screen-1", .ackSequence = 1};
  send({.kind = "envelope", .envelope = phone.seal(video, kChannel, kStart)});
  ASSERT_TRUE(desktop->waitUntilEntered());
  type("b");
  type(large);
  type("c");
  auto session = harness.pushRouter->liveSessionContext(phone.session()->sessionId(), kStart);
  ASSERT_TRUE(session);
  EXPECT_TRUE(harness.pushRouter->pushLiveEnvelopes(
      {session->sealPayload(RemoteApplicationPayload{.type = ApplicationPayloadType::pong},
                            kChannel, kStart)},
      phone.session()->sessionId()));
  EXPECT_EQ(nextPacket().kind, "envelope_batch");
  EXPECT_EQ(log->events(), (std::vector<std::string>{"keys:a", "desktop"}));

  desktop->release();
  type("d");
  const std::vector<std::string> expected{"keys:a",       "desktop", "keys:b",
                                          "keys:Lx20480", "keys:c",  "keys:d"};
  EXPECT_TRUE(eventually([&] { return log->events().size() == expected.size(); }));
  EXPECT_EQ(log->events(), expected);
}

// A frame of a phone revoked behind the daemon's back ends the phone's sessions, and closing
// their streams, which may wait, does not hold up the link either.
TEST_F(RelayFramesWithHubsTest, ARevokedPhonesFrameEndsItsSessionsWithoutHoldingUpTheLink) {
  auto log = std::make_shared<HubEventLog>();
  auto desktop = std::make_shared<GatedDesktopHub>(log);
  std::shared_ptr<void> releaseOnExit(nullptr, [desktop](void*) { desktop->release(); });
  ASSERT_NO_FATAL_FAILURE(startDaemon({.desktop = desktop}));
  ASSERT_NO_FATAL_FAILURE(pairAndHandshake());
  auto session = harness.pushRouter->liveSessionContext(phone.session()->sessionId(), kStart);
  ASSERT_TRUE(session);
  const auto pong = session->sealPayload(
      RemoteApplicationPayload{.type = ApplicationPayloadType::pong}, kChannel, kStart);
  harness.deviceRegistry->revokeDevice(phone.deviceId(), nullptr, kStart);

  send({.kind = "envelope", .envelope = sealedPing()});
  ASSERT_TRUE(desktop->waitUntilEntered());
  EXPECT_EQ(log->events(), std::vector<std::string>{"close:device revoked"});
  EXPECT_TRUE(connector->pushEnvelopes({pong}, PushPacing::failWhenFull));
  EXPECT_EQ(nextPacket().kind, "envelope_batch");
  desktop->release();
  EXPECT_TRUE(eventually([&] { return harness.sessions->storedSessionCount() == 0; }));
}

}  // namespace
}  // namespace quillane
