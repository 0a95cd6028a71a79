// The daemon's direct link against the phone's listener on 127.0.0.1, with the service browser
// driven by the test: matching advertisements to paired phones, the dial, the mutual proof,
// session traffic and pushes over the link, the end of a link, and phones that misbehave.
#include "core/transport/web_socket_lan_phone_connector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/transport/relay_frame_handler.h"
#include "phone/lan/lan_direct_phone_listener.h"
#include "shared/lan/lan_direct.h"
#include "shared/records/relay_wire_packet.h"
#include "test_support/coordinator_harness.h"
#include "test_support/eventually.h"
#include "test_support/fake_service_browser.h"
#include "test_support/manual_time_source.h"
#include "test_support/scaled_time_source.h"

namespace quillane {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using ::testing::HasSubstr;

constexpr const char* kChannel = "qlc-lan-test";
constexpr const char* kSecret = "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e";

// What a listener hands the phone app, kept in order.
class Inbox {
 public:
  void put(std::string message) {
    std::lock_guard guard(lock_);
    messages_.push_back(std::move(message));
  }
  std::optional<RelayWirePacket> nextPacket(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::optional<std::string> text;
    eventually(
        [&] {
          std::lock_guard guard(lock_);
          if (messages_.empty()) return false;
          text = std::move(messages_.front());
          messages_.pop_front();
          return true;
        },
        timeout);
    if (!text) return std::nullopt;
    return decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
  }
  std::size_t size() {
    std::lock_guard guard(lock_);
    return messages_.size();
  }

 private:
  std::mutex lock_;
  std::deque<std::string> messages_;
};

// A plain socket on 127.0.0.1 where advertisements point, to tell whether anything dials it.
class DialCounter {
 public:
  DialCounter() { acceptor_.non_blocking(true); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Whether a dial came within ten passes of the redial timer at the tests' pace.
  bool dialled() {
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      boost::system::error_code error;
      tcp::socket socket(io_);
      acceptor_.accept(socket, error);
      if (!error) return true;
    }
    return false;
  }

 private:
  net::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
};

class LANConnectorTest : public ::testing::Test {
 protected:
  LANConnectorTest() {
    harness.deviceRegistry->registerPairedDevice(phone.publicIdentity(), kChannel, kSecret);
  }

  ~LANConnectorTest() override {
    if (connector) connector->stop();
    if (listener) listener->stop();
  }

  WebSocketLANPhoneConnector::Options fastOptions() {
    return {.redialIntervalSeconds = 0.05,
            .dialDeadlineSeconds = 1,
            .browserRestartSeconds = 0.05,
            .timeSource = ScaledTimeSource::make(1, harness.time),
            .dialLoopbackEndpoints = true};
  }

  void startConnector(WebSocketLANPhoneConnector::Options options) {
    connector = std::make_shared<WebSocketLANPhoneConnector>(harness.coordinator,
                                                             browsers.factory(), options);
    connector->setOnLog([this](const std::string& line) {
      std::lock_guard guard(logLock);
      logLines.push_back(line);
    });
    harness.pushRouter->setLANPhoneConnector(connector);
    const std::size_t browsersBefore = browsers.count();
    connector->start();
    ASSERT_TRUE(eventually(
        [&] { return browsers.count() == browsersBefore + 1 && browsers.newest()->started(); }));
  }

  void startListener() {
    listener = std::make_shared<LANDirectPhoneListener>(
        LANDirectPhoneListener::Credentials{kChannel, kSecret, phone.deviceId(),
                                            harness.coordinator->hostIdentity().deviceId()},
        false, nullptr,
        LANDirectPhoneListener::Options{.bindAddress = "127.0.0.1",
                                        .clock = [this] { return harness.now(); }});
    listener->setOnMessage([this](std::string message) { inbox.put(std::move(message)); });
    listener->setOnLinkChanged([this](bool linked) {
      std::lock_guard guard(logLock);
      linkChanges.push_back(linked);
    });
    listener->start();
  }

  BrowseResult advertisement(std::uint16_t port, std::string hint) {
    return BrowseResult{.name = "ql-0123abcd",
                        .interfaceName = "lo",
                        .address = "127.0.0.1",
                        .port = port,
                        .txt = std::map<std::string, std::string>{{"v", "1"}, {"h", hint}}};
  }
  std::string todaysHint() {
    return LANDirect::discoveryHint(kSecret, phone.deviceId(), harness.now());
  }

  bool logged(const std::string& text) {
    std::lock_guard guard(logLock);
    for (const auto& line : logLines) {
      if (line == text) return true;
    }
    return false;
  }

  std::vector<SanitizedAuditLogEntry> lanAudits() const {
    std::vector<SanitizedAuditLogEntry> found;
    for (auto& entry : harness.auditLogger->recentEntries(1000)) {
      if (entry.eventCategory == "LAN_DIRECT") found.push_back(entry);
    }
    return found;
  }

  void sendPacket(const RelayWirePacket& packet) {
    ASSERT_TRUE(listener->send(encodeJsonText(packet, DateForm::wireMillis)));
  }

  RemoteApplicationPayload ping() { return {.type = ApplicationPayloadType::ping}; }

  CoordinatorHarness harness;
  TestPhone phone;
  FakeServiceBrowsers browsers;
  std::shared_ptr<WebSocketLANPhoneConnector> connector;
  std::shared_ptr<LANDirectPhoneListener> listener;
  Inbox inbox;
  std::mutex logLock;
  std::vector<std::string> logLines;
  std::vector<bool> linkChanges;
};

TEST_F(LANConnectorTest, ALinkedPhoneIsServedSessionTrafficOnlyAndPushedTo) {
  startListener();
  startConnector(fastOptions());
  browsers.newest()->report({advertisement(*listener->port(), todaysHint())});

  ASSERT_TRUE(eventually([&] { return connector->isConnected(phone.deviceId()); }));
  ASSERT_TRUE(eventually([&] { return listener->isLinked(); }));
  const std::string shortId = phone.deviceId().substr(0, 8);
  EXPECT_TRUE(eventually([&] {
    return logged("Direct link to iPhone " + shortId + " is up (same network, relay bypassed)");
  }));
  EXPECT_EQ(connector->connectedPhoneDeviceIds(), std::vector<std::string>{phone.deviceId()});
  ASSERT_TRUE(eventually([&] { return lanAudits().size() == 1; }));
  EXPECT_EQ(lanAudits().back().outcome, "CONNECTED");
  EXPECT_EQ(lanAudits().back().deviceId, phone.deviceId());
  EXPECT_EQ(lanAudits().back().sanitizedSummary,
            "Direct same-network link to the paired phone (mutually verified)");

  // A handshake, answered with the request's id.
  sendPacket({.kind = "handshake_hello",
              .requestId = "h1",
              .handshakeHello = phone.makeHello(harness.now())});
  auto accept = inbox.nextPacket();
  ASSERT_TRUE(accept && accept->handshakeAccept);
  EXPECT_EQ(accept->kind, "handshake_accept");
  EXPECT_EQ(accept->requestId, "h1");
  phone.acceptSession(*accept->handshakeAccept, harness.hostPublicIdentity());

  // An envelope with a request id: an envelope batch with the PONG.
  sendPacket({.kind = "envelope",
              .requestId = "e1",
              .envelope = phone.seal(ping(), kChannel, harness.now())});
  auto batch = inbox.nextPacket();
  ASSERT_TRUE(batch && batch->envelopes && batch->envelopes->size() == 1);
  EXPECT_EQ(batch->requestId, "e1");
  EXPECT_EQ(phone.open(batch->envelopes->front(), harness.now()).type,
            ApplicationPayloadType::pong);

  // Refusals, answered only when the request has an id.
  struct Refusal {
    RelayWirePacket packet;
    std::string error;
  } refusals[] = {
      {{.kind = "pairing_request",
        .requestId = "r1",
        .pairingRequest = phone.pairingRequest("token", "ABC-123", harness.now())},
       "Command blocked by security invariant: only session traffic is allowed on the direct link"},
      {{.kind = "envelope_batch",
        .requestId = "r2",
        .envelopes = std::vector<EncryptedSessionEnvelope>{}},
       "Command blocked by security invariant: only session traffic is allowed on the direct link"},
      {{.kind = "handshake_hello",
        .requestId = "r3",
        .handshakeHello = TestPhone("someone-else").makeHello(harness.now())},
       "Device someone-else is not paired with this Mac."},
      {{.kind = "envelope", .requestId = "r4"}, "Device unknown is not paired with this Mac."},
  };
  for (const auto& refusal : refusals) {
    // The same request without an id gets nothing back; the one with an id its error.
    RelayWirePacket silent = refusal.packet;
    silent.requestId.reset();
    sendPacket(silent);
    sendPacket(refusal.packet);
    auto error = inbox.nextPacket();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, "error");
    EXPECT_EQ(error->requestId, refusal.packet.requestId);
    EXPECT_EQ(error->errorMessage, refusal.error);
  }
  EXPECT_EQ(inbox.size(), 0u);

  // A live push goes over the link as a batch without a request id.
  auto pushed = phone.session()->sealPayload(ping(), kChannel, harness.now());
  EXPECT_FALSE(connector->push({}, phone.deviceId(), PushPacing::failWhenFull));
  EXPECT_FALSE(connector->push({pushed}, "another-phone", PushPacing::failWhenFull));
  ASSERT_TRUE(connector->push({pushed}, phone.deviceId(), PushPacing::failWhenFull));
  auto push = inbox.nextPacket();
  ASSERT_TRUE(push);
  EXPECT_EQ(push->kind, "envelope_batch");
  EXPECT_FALSE(push->requestId);

  // The phone goes away: the link ends and the relay takes over.
  listener->stop();
  ASSERT_TRUE(eventually([&] { return !connector->isConnected(phone.deviceId()); }));
  EXPECT_TRUE(eventually(
      [&] { return logged("Direct link to iPhone " + shortId + " closed; using the relay"); }));
}

// A phone seen on two interfaces: the endpoint that failed is tried after the other one.
TEST_F(LANConnectorTest, AnEndpointThatFailedIsTriedAfterTheOthers) {
  startListener();
  // A port bound but not listening refuses every connection, and no other test can take it
  // while it is held.
  net::io_context io;
  tcp::socket refusing(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  auto dead = advertisement(refusing.local_endpoint().port(), todaysHint());
  dead.interfaceName = "eth9";
  startConnector(fastOptions());
  // The dead endpoint is met first, so it is dialled first; its failure sends the next pass to
  // the listener.
  browsers.newest()->report({dead, advertisement(*listener->port(), todaysHint())});
  EXPECT_TRUE(eventually([&] { return connector->isConnected(phone.deviceId()); }));
}

// A message over the link's size limit ends the link; the relay takes over.
TEST_F(LANConnectorTest, AnOversizedMessageEndsTheLink) {
  startListener();
  startConnector(fastOptions());
  browsers.newest()->report({advertisement(*listener->port(), todaysHint())});
  ASSERT_TRUE(eventually([&] { return connector->isConnected(phone.deviceId()); }));
  ASSERT_TRUE(listener->send(std::string(LANDirect::maxMessageBytes + 1, 'x')));
  EXPECT_TRUE(eventually([&] {
    return logged("Direct link to iPhone " + phone.deviceId().substr(0, 8) +
                  " closed; using the relay");
  }));
}

TEST_F(LANConnectorTest, AdvertisementsThatMatchNoReachablePhoneAreNotDialled) {
  // A plain socket where the advertisements point counts the dials.
  DialCounter counter;
  const auto port = counter.port();
  TestPhone revoked("phone-revoked");
  harness.deviceRegistry->registerPairedDevice(revoked.publicIdentity(), kChannel, kSecret);
  harness.deviceRegistry->revokeDevice(revoked.deviceId(), nullptr, harness.now());
  // Paired without a relay channel: never reachable directly.
  TestPhone secretless("phone-without-channel");
  harness.deviceRegistry->registerPairedDevice(secretless.publicIdentity());

  auto withTxt = [&](std::optional<std::map<std::string, std::string>> txt) {
    auto result = advertisement(port, "");
    result.txt = std::move(txt);
    return result;
  };
  const Date now = harness.now();
  std::vector<BrowseResult> results = {
      withTxt(std::nullopt),
      withTxt(std::map<std::string, std::string>{{"h", todaysHint()}}),
      withTxt(std::map<std::string, std::string>{{"v", "2"}, {"h", todaysHint()}}),
      withTxt(std::map<std::string, std::string>{{"v", "1"}}),
      withTxt(std::map<std::string, std::string>{{"v", "1"}, {"h", "00000000000000000000"}}),
      withTxt(std::map<std::string, std::string>{
          {"v", "1"}, {"h", LANDirect::discoveryHint(kSecret, phone.deviceId(), now - 2 * 86400)}}),
      withTxt(std::map<std::string, std::string>{
          {"v", "1"}, {"h", LANDirect::discoveryHint(kSecret, revoked.deviceId(), now)}}),
      withTxt(std::map<std::string, std::string>{
          {"v", "1"}, {"h", LANDirect::discoveryHint(kSecret, secretless.deviceId(), now)}}),
  };
  startConnector(fastOptions());
  browsers.newest()->report(results);

  EXPECT_FALSE(counter.dialled());
}

// Browsing that cannot begin (no Avahi daemon) is said once; browsers are made again after
// growing waits, quietly, and the first that begins is said once too. A later failure is a new
// outage, said again and retried after the first wait.
TEST_F(LANConnectorTest, ABrowserFailureIsSaidOnceAndRetriedQuietlyWithGrowingWaits) {
  const std::string missing = "avahi-daemon is not running";
  const std::string offLine =
      missing +
      ": the same-network direct link is off until browsing works again; serving through the "
      "relay (use --no-lan to silence this)";
  const std::string backLine = "Same-network browsing works again: the direct link is on";
  auto time = std::make_shared<ManualTimeSource>();
  auto options = fastOptions();
  options.timeSource = time;
  options.redialIntervalSeconds = 1e6;  // its timer stays pending and never fires
  options.browserRestartSeconds = 3;
  options.browserRestartMaxSeconds = 20;
  browsers.failToBegin(missing);
  startConnector(options);
  auto count = [&](const std::string& text) {
    std::lock_guard guard(logLock);
    return std::count(logLines.begin(), logLines.end(), text);
  };
  // The redial timer and the browser's restart timer.
  auto restartArmed = [&] { return time->pendingTimers() == 2; };
  // Moves time to just before the restart and then to it: one browser more.
  auto restartsAfter = [&](double wait) {
    const std::size_t made = browsers.count();
    time->advance(wait - 0.5);
    if (!restartArmed()) return false;
    time->advance(0.5);
    return eventually([&] { return browsers.count() == made + 1 && restartArmed(); });
  };

  ASSERT_TRUE(eventually(restartArmed));
  for (double wait : {3, 6, 12, 20, 20}) ASSERT_TRUE(restartsAfter(wait)) << wait;
  EXPECT_EQ(count(offLine), 1);

  browsers.failToBegin(std::nullopt);
  time->advance(20);
  EXPECT_TRUE(eventually([&] { return count(backLine) == 1; }));

  browsers.newest()->fail(missing);
  ASSERT_TRUE(eventually([&] { return count(offLine) == 2 && restartArmed(); }));
  browsers.failToBegin(missing);
  EXPECT_TRUE(restartsAfter(3));
  ASSERT_TRUE(eventually(restartArmed));
  // The stop leaves no wait armed, and no browser starts after it.
  connector->stop();
  EXPECT_TRUE(browsers.newest()->cancelled());
  EXPECT_EQ(time->pendingTimers(), 0u);
  const std::size_t made = browsers.count();
  time->advance(60);
  ASSERT_TRUE(time->waitForFiredTimers());
  EXPECT_EQ(browsers.count(), made);
  EXPECT_EQ(count(backLine), 1);
}

// A phone endpoint whose answers the test writes: it accepts any upgrade, then runs the script
// on each connection, one connection at a time.
class ScriptedPhone {
 public:
  using Script = std::function<void(websocket::stream<tcp::socket>&)>;

  explicit ScriptedPhone(Script script)
      : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
        script_(std::move(script)) {
    thread_ = std::thread([this] {
      while (true) {
        tcp::socket socket(io_);
        boost::system::error_code error;
        acceptor_.accept(socket, error);
        if (error || stopping_) return;
        websocket::stream<tcp::socket> ws(std::move(socket));
        try {
          ws.accept();
          connections_++;
          script_(ws);
        } catch (const std::exception&) {
          // The host ended the connection.
        }
        finished_++;
      }
    });
  }
  ~ScriptedPhone() {
    stopping_ = true;
    // Wakes the blocked accept.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int connections() const { return connections_; }
  // Connections whose script has run to its end (or to the host's close).
  int finished() const { return finished_; }

  // Sends the phone's challenge and reads the host's answer.
  static std::optional<LANDirect::AuthMessage> challenge(websocket::stream<tcp::socket>& ws,
                                                         const std::string& nonce) {
    send(ws, {.kind = "lan_challenge", .nonce = nonce});
    beast::flat_buffer buffer;
    ws.read(buffer);
    return LANDirect::AuthMessage::parse(beast::buffers_to_string(buffer.data()));
  }
  // Challenges the host and answers with the right phone proof.
  static void prove(websocket::stream<tcp::socket>& ws, const std::string& hostDeviceId,
                    const std::string& phoneDeviceId) {
    auto answer = challenge(ws, LANDirect::freshNonce());
    send(ws, {.kind = "lan_phone_proof",
              .proof = LANDirect::phoneProof(kSecret, kChannel, hostDeviceId, phoneDeviceId,
                                             *answer->nonce)});
  }
  static void send(websocket::stream<tcp::socket>& ws, const LANDirect::AuthMessage& message) {
    ws.text(true);
    ws.write(net::buffer(message.encoded()));
  }

  // Reads until the host closes; the number of messages read.
  static int drain(websocket::stream<tcp::socket>& ws) {
    int count = 0;
    beast::flat_buffer buffer;
    boost::system::error_code error;
    while (!error) {
      ws.read(buffer, error);
      if (!error) ++count;
      buffer.clear();
    }
    return count;
  }

 private:
  net::io_context io_;
  tcp::acceptor acceptor_;
  Script script_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> finished_{0};
  std::thread thread_;
};

TEST_F(LANConnectorTest, PhonesThatFailTheProofAreRefused) {
  struct Case {
    const char* name;
    // What the phone sends after the upgrade; the proof it answers with, given the host's
    // message.
    std::function<void(websocket::stream<tcp::socket>&)> script;
    bool auditedAsRejected;
    // Whether only the dial deadline ends the connection (every other case ends for what the
    // phone sent, with time standing still).
    bool endsByDeadline = false;
  };
  const auto challenge = &ScriptedPhone::challenge;
  const auto send = &ScriptedPhone::send;
  const std::string nonce = LANDirect::freshNonce();
  Case cases[] = {
      {"a wrong phone proof",
       [&](websocket::stream<tcp::socket>& ws) {
         auto answer = challenge(ws, nonce);
         send(ws, {.kind = "lan_phone_proof", .proof = std::string(64, 'a')});
         ScriptedPhone::drain(ws);
       },
       true},
      {"a phone proof before any challenge",
       [&](websocket::stream<tcp::socket>& ws) {
         send(ws, {.kind = "lan_phone_proof", .proof = std::string(64, 'a')});
         ScriptedPhone::drain(ws);
       },
       true},
      {"a proof over another secret",
       [&](websocket::stream<tcp::socket>& ws) {
         auto answer = challenge(ws, nonce);
         send(ws, {.kind = "lan_phone_proof",
                   .proof = LANDirect::phoneProof(std::string(64, 'f'), kChannel,
                                                  harness.coordinator->hostIdentity().deviceId(),
                                                  phone.deviceId(), *answer->nonce)});
         ScriptedPhone::drain(ws);
       },
       true},
      {"a short challenge nonce",
       [&](websocket::stream<tcp::socket>& ws) {
         send(ws, {.kind = "lan_challenge", .nonce = "only15character"});
         ScriptedPhone::drain(ws);
       },
       false},
      {"a host proof from the phone",
       [&](websocket::stream<tcp::socket>& ws) {
         send(ws, {.kind = "lan_mac_proof", .nonce = nonce, .proof = std::string(64, 'a')});
         ScriptedPhone::drain(ws);
       },
       false},
      {"a challenge over the size allowed before the proof",
       [&](websocket::stream<tcp::socket>& ws) {
         // Nothing is answered (no proof is computed over it): the connection just ends.
         send(ws,
              {.kind = "lan_challenge",
               .nonce = std::string(WebSocketLANPhoneConnector::kMaxMessageBytesBeforeProof, 'n')});
         EXPECT_EQ(ScriptedPhone::drain(ws), 0);
       },
       false},
      {"no challenge at all, only a session packet",
       [&](websocket::stream<tcp::socket>& ws) {
         ws.text(true);
         ws.write(net::buffer(encodeJsonText(
             RelayWirePacket{
                 .kind = "handshake_hello",
                 .requestId = "x",
                 .handshakeHello = TestPhone(phone.deviceId()).makeHello(harness.now())},
             DateForm::wireMillis)));
         // Nothing comes back before the dial deadline ends the connection.
         EXPECT_EQ(ScriptedPhone::drain(ws), 0);
       },
       false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t auditsBefore = lanAudits().size();
    ScriptedPhone scripted(c.script);
    // The connector's waits run on time the test moves: one dial (the first pass comes from
    // the report), and a dial deadline that passes only when the test says so.
    auto time = std::make_shared<ManualTimeSource>(harness.now());
    auto options = fastOptions();
    options.redialIntervalSeconds = 1e7;
    options.timeSource = time;
    startConnector(options);
    browsers.newest()->report({advertisement(scripted.port(), todaysHint())});
    ASSERT_TRUE(eventually([&] { return scripted.connections() == 1; }));
    // The connection ends without a link.
    ASSERT_TRUE(eventually([&] {
      if (c.endsByDeadline) time->advance(options.dialDeadlineSeconds);
      return scripted.finished() == 1;
    }));
    EXPECT_FALSE(connector->isConnected(phone.deviceId()));
    if (c.auditedAsRejected) {
      // The refusal is audited as the proof step ends, which a busy machine may delay.
      ASSERT_TRUE(eventually([&] { return lanAudits().size() == auditsBefore + 1; }))
          << lanAudits().size();
      const auto audits = lanAudits();
      EXPECT_EQ(audits.back().outcome, "REJECTED");
      EXPECT_EQ(audits.back().deviceId, phone.deviceId());
      EXPECT_EQ(audits.back().sanitizedSummary, "Device on the network failed the phone proof");
    } else {
      EXPECT_EQ(lanAudits().size(), auditsBefore);
    }
    connector->stop();
    connector.reset();
  }
}

// A phone that stops reading: pushes that may fail are refused at the link's bound, a producer
// that waits is resumed once the phone reads again, and every pushed batch arrives in order.
TEST_F(LANConnectorTest, APhoneThatStopsReadingHoldsPushesAtTheLinksBound) {
  constexpr std::size_t kBound = 256 * 1024;
  std::atomic<bool> reading{false};
  std::atomic<int> batchesRead{0};
  std::vector<std::uint64_t> order;
  ScriptedPhone scripted([&](websocket::stream<tcp::socket>& ws) {
    ScriptedPhone::prove(ws, harness.coordinator->hostIdentity().deviceId(), phone.deviceId());
    while (!reading) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    beast::flat_buffer buffer;
    for (;;) {
      ws.read(buffer);
      auto packet = decodeJsonText<RelayWirePacket>(beast::buffers_to_string(buffer.data()),
                                                    DateForm::wireMillis);
      buffer.consume(buffer.size());
      order.push_back(packet.envelopes->front().sequenceNumber);
      ++batchesRead;
    }
  });
  // However the test ends, the link goes before the phone does, so its thread can finish.
  struct LinkEnd {
    ~LinkEnd() {
      if (connector) connector->stop();
      reading = true;
    }
    std::shared_ptr<WebSocketLANPhoneConnector>& connector;
    std::atomic<bool>& reading;
  } linkEnd{connector, reading};
  auto options = fastOptions();
  options.maxQueuedSendBytes = kBound;
  startConnector(options);
  browsers.newest()->report({advertisement(scripted.port(), todaysHint())});
  ASSERT_TRUE(eventually([&] { return connector->isConnected(phone.deviceId()); }));

  // 64 KiB batches until the queue holds its bound (the sockets' buffers fill first).
  EncryptedSessionEnvelope big{.sessionId = "s",
                               .channelId = kChannel,
                               .senderDeviceId = harness.coordinator->hostIdentity().deviceId(),
                               .timestamp = harness.now(),
                               .ciphertextBase64 = std::string(64 * 1024, 'A')};
  int pushed = 0;
  for (; pushed < 2000; ++pushed) {
    big.sequenceNumber = static_cast<std::uint64_t>(pushed);
    if (!connector->push({big}, phone.deviceId(), PushPacing::failWhenFull)) break;
  }
  ASSERT_LT(pushed, 2000) << "the queue never filled: "
                          << connector->queuedSendBytes(phone.deviceId());
  EXPECT_LT(connector->queuedSendBytes(phone.deviceId()), kBound + 128 * 1024);

  // A producer that waits for room is told to wait at the bound (the kernel may still take a
  // little more first), and what it pushes after asking is never refused for fullness.
  std::atomic<bool> resumed{false};
  bool told = false;
  for (int asked = 0; asked < 2000 && !told; ++asked) {
    told = !connector->hasSendRoomOrWait(phone.deviceId(), {}, [&] { resumed = true; });
    big.sequenceNumber = static_cast<std::uint64_t>(pushed++);
    ASSERT_TRUE(connector->push({big}, phone.deviceId(), PushPacing::waitedForRoom));
  }
  ASSERT_TRUE(told);

  reading = true;
  EXPECT_TRUE(eventually([&] { return resumed.load(); }));
  ASSERT_TRUE(eventually([&] { return batchesRead.load() == pushed; }));
  for (int i = 0; i < pushed; ++i) ASSERT_EQ(order[i], static_cast<std::uint64_t>(i));
  EXPECT_EQ(connector->queuedSendBytes(phone.deviceId()), 0u);
}

// A phone that stops reading: the replies that pile up in its link's send queue stay within
// their bound, as its new requests are refused at once with the busy answer; once it reads
// again every request has had one answer, the queue empties and requests are served again.
TEST_F(LANConnectorTest, RepliesWaitingForAPhoneThatStopsReadingAreBounded) {
  constexpr std::size_t kReplyBound = 256 * 1024;
  constexpr std::size_t kIdBytes = 200 * 1024;
  constexpr std::size_t kThreads = 2;
  constexpr int kLarge = 60;
  constexpr int kSmall = 40;
  std::atomic<int> phase{0};  // 1: send the small requests; 2: read
  std::atomic<bool> smallSent{false};
  std::mutex answersLock;
  std::map<std::string, std::string> answers;  // request id to error text
  std::optional<std::string> lastAnswer;
  ScriptedPhone scripted([&](websocket::stream<tcp::socket>& ws) {
    // A small receive window (no autotuning), so that the host's side fills soon.
    ws.next_layer().set_option(tcp::socket::receive_buffer_size(32 * 1024));
    ScriptedPhone::prove(ws, harness.coordinator->hostIdentity().deviceId(), phone.deviceId());
    int sent = 0;
    // Refused as naming another device, each hello is answered under its request id, which
    // every answer carries back whole.
    const auto sendHello = [&](std::size_t idBytes) {
      auto hello = phone.makeHello(harness.now());
      hello.clientDeviceId = "PHONE-" + std::to_string(sent);
      const std::string requestId = "r" + std::to_string(sent++) + std::string(idBytes, 'R');
      ws.text(true);
      ws.write(net::buffer(encodeJsonText(
          RelayWirePacket{
              .kind = "handshake_hello", .requestId = requestId, .handshakeHello = hello},
          DateForm::wireMillis)));
    };
    for (int i = 0; i < kLarge; ++i) sendHello(kIdBytes);
    while (phase < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < kSmall; ++i) sendHello(16);
    smallSent = true;
    while (phase < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    beast::flat_buffer buffer;
    const auto read = [&] {
      ws.read(buffer);
      auto packet = decodeJsonText<RelayWirePacket>(beast::buffers_to_string(buffer.data()),
                                                    DateForm::wireMillis);
      buffer.consume(buffer.size());
      return packet;
    };
    // Every request has its answer, or was dropped unanswered once the busy answers held their
    // room.
    while (true) {
      {
        std::lock_guard guard(answersLock);
        if (answers.size() + connector->unansweredRequestCount() >=
            static_cast<std::size_t>(kLarge + kSmall))
          break;
      }
      auto packet = read();
      std::lock_guard guard(answersLock);
      answers[packet.requestId.value_or("")] = packet.errorMessage.value_or("");
    }
    sendHello(16);
    auto packet = read();
    std::lock_guard guard(answersLock);
    lastAnswer = packet.errorMessage.value_or("");
  });
  auto options = fastOptions();
  options.maxQueuedReplyBytes = kReplyBound;
  options.requestThreads = kThreads;
  startConnector(options);
  // However the test ends, the script goes on and the link closes, so the phone's thread ends.
  const std::shared_ptr<void> release(nullptr, [&](void*) {
    phase = 2;
    connector->stop();
  });
  browsers.newest()->report({advertisement(scripted.port(), todaysHint())});
  ASSERT_TRUE(eventually([&] { return connector->isConnected(phone.deviceId()); }));
  ASSERT_TRUE(eventually([&] {
    return connector->queuedReplyBytes(phone.deviceId()) >= kReplyBound;
  })) << connector->queuedReplyBytes(phone.deviceId());
  phase = 1;
  ASSERT_TRUE(eventually([&] { return smallSent.load(); }));
  // The phone reads nothing yet, so the queue cannot drain: requests are refused.
  ASSERT_TRUE(eventually([&] { return connector->refusedRequestCount() > 0; }));
  // Only the replies of requests already taken (one per request thread at most) may still
  // have joined the queue, and busy answers up to their room (the last of them may pass it by
  // one answer, and a few more may be under way): far below the 12 MB
  // the requests would pile up unbounded).
  EXPECT_LT(
      connector->queuedReplyBytes(phone.deviceId()),
      kReplyBound + (kThreads + 6) * (kIdBytes + 1024) + PacedSendQueue::kBusyAnswerRoomBytes);

  phase = 2;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(answersLock);
    return lastAnswer.has_value();
  }));
  std::lock_guard guard(answersLock);
  // One answer each, and the busy answer for every request refused but not dropped.
  EXPECT_EQ(answers.size() + connector->unansweredRequestCount(),
            static_cast<std::size_t>(kLarge + kSmall));
  EXPECT_EQ(std::count_if(answers.begin(), answers.end(),
                          [](const auto& answer) {
                            return answer.second == RelayFrameHandler::kBusyRefusal;
                          }),
            static_cast<std::ptrdiff_t>(connector->refusedRequestCount() -
                                        connector->unansweredRequestCount()));
  EXPECT_NE(*lastAnswer, RelayFrameHandler::kBusyRefusal);
  // The phone may read the last answer before the host's write of it has completed.
  EXPECT_TRUE(eventually([&] {
    return connector->queuedSendBytes(phone.deviceId()) == 0 &&
           connector->queuedReplyBytes(phone.deviceId()) == 0;
  })) << connector->queuedSendBytes(phone.deviceId())
      << " bytes queued, " << connector->queuedReplyBytes(phone.deviceId()) << " of replies";
  connector->stop();
}

// The link's larger limit holds from the first message after the proof, however soon it comes.
TEST_F(LANConnectorTest, ALargeMessageRightAfterTheProofIsServed) {
  std::promise<RelayWirePacket> answered;
  ScriptedPhone scripted([&](websocket::stream<tcp::socket>& ws) {
    ScriptedPhone::prove(ws, harness.coordinator->hostIdentity().deviceId(), phone.deviceId());
    Json hello = encodeJson(RelayWirePacket{.kind = "handshake_hello",
                                            .requestId = "big-hello",
                                            .handshakeHello = phone.makeHello(harness.now())},
                            DateForm::wireMillis);
    hello["padding"] = std::string(1024 * 1024, 'p');
    ws.text(true);
    ws.write(net::buffer(dumpCompact(hello)));
    beast::flat_buffer buffer;
    ws.read(buffer);
    answered.set_value(decodeJsonText<RelayWirePacket>(beast::buffers_to_string(buffer.data()),
                                                       DateForm::wireMillis));
    ScriptedPhone::drain(ws);
  });
  startConnector(fastOptions());
  browsers.newest()->report({advertisement(scripted.port(), todaysHint())});
  auto answer = answered.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const RelayWirePacket reply = answer.get();
  EXPECT_EQ(reply.kind, "handshake_accept");
  EXPECT_EQ(reply.requestId, "big-hello");
  connector->stop();
}

// An advertisement that points at this computer itself is never dialled, whatever its hint.
TEST_F(LANConnectorTest, AnAdvertisementOfThisComputersOwnAddressIsNotDialled) {
  DialCounter counter;
  auto options = fastOptions();
  options.dialLoopbackEndpoints = false;
  startConnector(options);
  std::vector<BrowseResult> results;
  for (const char* address :
       {"127.0.0.1", "127.8.9.10", "0.0.0.0", "::1", "::", "::ffff:127.0.0.1", "localhost"}) {
    auto result = advertisement(counter.port(), todaysHint());
    result.address = address;
    results.push_back(result);
  }
  browsers.newest()->report(results);
  EXPECT_FALSE(counter.dialled());
  EXPECT_FALSE(connector->isConnected(phone.deviceId()));
}

}  // namespace
}  // namespace quillane
