// A PING round trip from the phone over the same-network direct link (the phone's listener and
// the daemon's connector on 127.0.0.1) beside the same round trip through the test relay, in
// one run. Both include sealing the PING on the phone, the daemon's whole envelope path and
// opening the PONG.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/transport/web_socket_lan_phone_connector.h"
#include "phone/lan/lan_direct_phone_listener.h"
#include "shared/lan/lan_direct.h"
#include "shared/records/relay_wire_packet.h"
#include "test_support/coordinator_harness.h"
#include "test_support/eventually.h"
#include "test_support/fake_service_browser.h"
#include "test_support/harness_relay_connector.h"
#include "test_support/relay_test_phone.h"
#include "test_support/scaled_time_source.h"
#include "test_support/test_relay.h"

namespace quillane {
namespace {

constexpr const char* kChannel = "qlc-bench-direct";
constexpr const char* kSecret = "7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c";
// The daemon's limits allow 1200 frames a minute: requests are spaced by this on its clock.
constexpr double kRequestSpacingSeconds = 0.06;
// A session lives 900 s of that clock; a new one is opened before.
constexpr double kSessionRenewSeconds = 600;

RemoteApplicationPayload ping() { return {.type = ApplicationPayloadType::ping}; }

// A phone linked to the daemon over the direct link.
class DirectLinkRig {
 public:
  DirectLinkRig() {
    harness_.deviceRegistry->registerPairedDevice(phone_.publicIdentity(), kChannel, kSecret);
    listener_ = std::make_shared<LANDirectPhoneListener>(
        LANDirectPhoneListener::Credentials{kChannel, kSecret, phone_.deviceId(),
                                            harness_.coordinator->hostIdentity().deviceId()},
        false, nullptr,
        LANDirectPhoneListener::Options{.bindAddress = "127.0.0.1",
                                        .clock = [this] { return harness_.now(); }});
    listener_->setOnMessage([this](std::string text) {
      std::lock_guard guard(lock_);
      inbox_.push_back(std::move(text));
      arrived_.notify_one();
    });
    listener_->start();
    connector_ = std::make_shared<WebSocketLANPhoneConnector>(
        harness_.coordinator, browsers_.factory(),
        WebSocketLANPhoneConnector::Options{.timeSource = ScaledTimeSource::make(1, harness_.time),
                                            // The bench's phone listens on 127.0.0.1.
                                            .dialLoopbackEndpoints = true});
    harness_.pushRouter->setLANPhoneConnector(connector_);
    connector_->start();
    if (!eventually([&] { return browsers_.count() == 1 && browsers_.newest()->started(); })) {
      throw std::runtime_error("no browser");
    }
    browsers_.newest()->report({BrowseResult{
        .name = "ql-bench",
        .address = "127.0.0.1",
        .port = *listener_->port(),
        .txt = std::map<std::string, std::string>{
            {"v", "1"},
            {"h", LANDirect::discoveryHint(kSecret, phone_.deviceId(), harness_.now())}}}});
    if (!eventually([&] { return listener_->isLinked(); })) throw std::runtime_error("no link");
    openSession();
  }

  ~DirectLinkRig() {
    connector_->stop();
    listener_->stop();
  }

  void roundTrip() {
    advanceClock();
    auto envelope = phone_.seal(ping(), kChannel, harness_.now());
    auto reply = call({.kind = "envelope", .requestId = "b", .envelope = std::move(envelope)});
    if (!reply.envelopes || reply.envelopes->size() != 1 ||
        phone_.open(reply.envelopes->front(), harness_.now()).type !=
            ApplicationPayloadType::pong) {
      throw std::runtime_error("no PONG over the direct link");
    }
  }

 private:
  void advanceClock() {
    harness_.time->jumpWallClock(kRequestSpacingSeconds);
    if (harness_.now() - sessionOpenedAt_ > kSessionRenewSeconds) openSession();
  }

  void openSession() {
    sessionOpenedAt_ = harness_.now();
    auto reply = call({.kind = "handshake_hello",
                       .requestId = "h",
                       .handshakeHello = phone_.makeHello(harness_.now())});
    if (!reply.handshakeAccept) throw std::runtime_error("no session over the direct link");
    phone_.acceptSession(*reply.handshakeAccept, harness_.hostPublicIdentity());
  }

  RelayWirePacket call(const RelayWirePacket& packet) {
    listener_->send(encodeJsonText(packet, DateForm::wireMillis));
    std::unique_lock guard(lock_);
    if (!arrived_.wait_for(guard, std::chrono::seconds(10), [&] { return !inbox_.empty(); })) {
      throw std::runtime_error("no answer over the direct link");
    }
    auto text = std::move(inbox_.front());
    inbox_.pop_front();
    return decodeJsonText<RelayWirePacket>(text, DateForm::wireMillis);
  }

  CoordinatorHarness harness_;
  TestPhone phone_;
  FakeServiceBrowsers browsers_;
  std::shared_ptr<LANDirectPhoneListener> listener_;
  std::shared_ptr<WebSocketLANPhoneConnector> connector_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<std::string> inbox_;
  Date sessionOpenedAt_;
};

// The same phone served through the test relay.
class RelayRig {
 public:
  RelayRig() {
    connector_ = startHarnessRelayConnector(harness_, relay_.url(), kChannel, kSecret);
    if (!eventually([&] { return connector_->isConnected(); }))
      throw std::runtime_error("no relay");
    phone_ = std::make_unique<RelayTestPhone>(relay_, kChannel, kSecret);
    phone_->pair(
        harness_.coordinator->initiateLocalPairing(90, 48721, std::nullopt, harness_.now()),
        harness_.now());
    openSession();
  }

  ~RelayRig() { connector_->stop(); }

  void roundTrip() {
    harness_.time->jumpWallClock(kRequestSpacingSeconds);
    if (harness_.now() - sessionOpenedAt_ > kSessionRenewSeconds) openSession();
    auto replies = phone_->request(ping(), harness_.now());
    if (replies.size() != 1 || replies.front().type != ApplicationPayloadType::pong) {
      throw std::runtime_error("no PONG through the relay");
    }
  }

 private:
  void openSession() {
    sessionOpenedAt_ = harness_.now();
    phone_->openSession(harness_.hostPublicIdentity(), harness_.now());
  }

  CoordinatorHarness harness_;
  TestRelay relay_;
  std::shared_ptr<WebSocketRelayConnector> connector_;
  std::unique_ptr<RelayTestPhone> phone_;
  Date sessionOpenedAt_;
};

void BM_DirectLinkPingRoundTrip(benchmark::State& state) {
  DirectLinkRig rig;
  for (auto _ : state) rig.roundTrip();
}
BENCHMARK(BM_DirectLinkPingRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RelayPingRoundTrip(benchmark::State& state) {
  RelayRig rig;
  for (auto _ : state) rig.roundTrip();
}
BENCHMARK(BM_RelayPingRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Both rigs at once, in alternating batches, so that load on the machine weighs on both alike:
// "ratio" is the direct link's time over the relay's.
void BM_DirectLinkOverRelayRatio(benchmark::State& state) {
  DirectLinkRig direct;
  RelayRig relay;
  constexpr int kBatch = 50;
  double directSeconds = 0;
  double relaySeconds = 0;
  auto timed = [](auto& rig) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) rig.roundTrip();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    directSeconds += timed(direct);
    relaySeconds += timed(relay);
  }
  const double trips = double(state.iterations()) * kBatch;
  state.counters["direct_us"] = directSeconds / trips * 1e6;
  state.counters["relay_us"] = relaySeconds / trips * 1e6;
  state.counters["ratio"] = directSeconds / relaySeconds;
}
BENCHMARK(BM_DirectLinkOverRelayRatio)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillane
