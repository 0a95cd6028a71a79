// PING round trips through the real loopback HTTP front from one client thread: a fresh
// connection per request, as the phone makes them; the phone seals each PING, posts it and
// opens the PONG. The stores are files in a temporary folder, as the daemon keeps them (the
// registry and the capability policy are read again on every envelope).
//
// The lean variant takes the phone's work out of the timed part (PINGs sealed beforehand, the
// PONG only checked for its status) and alternates batches over the front with batches handed
// to the coordinator in process: what the HTTP front itself adds to an envelope.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/coordinator/loopback_companion_server.h"
#include "core/coordinator/mac_companion_coordinator.h"
#include "core/security/capability_authorization_store.h"
#include "core/security/explicit_approval_queue.h"
#include "core/security/paired_device_registry.h"
#include "core/security/sanitized_audit_logger.h"
#include "core/security/single_use_pairing_manager.h"
#include "core/security/sliding_window_rate_limiter.h"
#include "shared/json/json_coding.h"
#include "test_support/daemon_security_core.h"
#include "test_support/http_test_client.h"
#include "test_support/temp_dir.h"
#include "test_support/test_phone.h"

namespace quillane {
namespace {

// Limits high enough that the measurement never meets them; the limiters still run.
std::shared_ptr<SlidingWindowRateLimiter> generousLimiter() {
  return std::make_shared<SlidingWindowRateLimiter>(1'000'000'000, 60);
}

std::string postOrThrow(std::uint16_t port, std::string_view target, const std::string& body) {
  const auto response = httpTestRequest(port, "POST", target, body);
  if (response.statusCode != 200)
    throw std::runtime_error(std::string(target) + ": " + response.body);
  return response.body;
}

// The daemon's loopback front over stores in a temporary folder, and a phone paired through it
// with an open session.
struct LoopbackRig {
  LoopbackRig() {
    coordinator = coordinatorOver(CompanionCoordinatorServices{
        .hostIdentity = DeviceKeyPairMaterial("bench-host", "Bench Mac", PeerRole::macCompanion,
                                              Ed25519PrivateKey::generate(),
                                              X25519PrivateKey::generate(), Date::now()),
        .pairingManager =
            std::make_shared<SingleUsePairingManager>(3, folder.path() / "pending-pairings.json"),
        .deviceRegistry =
            std::make_shared<PairedDeviceRegistry>(folder.path() / "paired-devices.json"),
        .capabilityStore = std::make_shared<CapabilityAuthorizationStore>(
            CapabilityAuthorizationPolicy{.desktopCaptureAuthorized = true},
            folder.path() / "capabilities.json"),
        .authRateLimiter = generousLimiter(),
        .frameRateLimiter = generousLimiter(),
        .streamRateLimiter = generousLimiter(),
        .approvalQueue = std::make_shared<ExplicitApprovalQueue>(),
        .auditLogger = std::make_shared<SanitizedAuditLogger>(folder.path() / "audit.jsonl"),
    });
    server = std::make_unique<LoopbackCompanionServer>(coordinator, "127.0.0.1", 0, false);
    server->start();
    port = server->boundPort();

    const auto challenge = coordinator->initiateLocalPairing(90, port, std::nullopt, Date::now());
    postOrThrow(port, "/v1/pair",
                encodeJsonText(phone.pairingRequest(challenge, Date::now()), DateForm::wireMillis));
    const auto accept = decodeJsonText<SessionHandshakeAccept>(
        postOrThrow(port, "/v1/session/hello",
                    encodeJsonText(phone.makeHello(Date::now()), DateForm::wireMillis)),
        DateForm::wireMillis);
    phone.acceptSession(accept, coordinator->hostIdentity().publicIdentity());
  }

  TempDir folder;
  std::shared_ptr<MacCompanionCoordinator> coordinator;
  std::unique_ptr<LoopbackCompanionServer> server;
  std::uint16_t port = 0;
  TestPhone phone;
};

void BM_LoopbackPingRoundTrip(benchmark::State& state) {
  LoopbackRig rig;
  auto& phone = rig.phone;
  const auto port = rig.port;
  const std::string channel = "ql-chan-bench";
  for (auto _ : state) {
    const auto ping = phone.seal({.type = ApplicationPayloadType::ping}, channel, Date::now());
    const auto replies = decodeJsonText<std::vector<EncryptedSessionEnvelope>>(
        postOrThrow(port, "/v1/session/envelope", encodeJsonText(ping, DateForm::wireMillis)),
        DateForm::wireMillis);
    if (replies.size() != 1 ||
        phone.open(replies.front(), Date::now()).type != ApplicationPayloadType::pong) {
      state.SkipWithError("no PONG came back");
      break;
    }
  }
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoopbackPingRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LoopbackPingLeanOverInProcess(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  namespace net = boost::asio;
  constexpr int kBatch = 32;
  LoopbackRig rig;
  const std::string channel = "ql-chan-bench";
  net::io_context io;
  const net::ip::tcp::endpoint front(net::ip::address_v4::loopback(), rig.port);
  // The front answers only a Host that names its address and port.
  const std::string host = "127.0.0.1:" + std::to_string(rig.port);
  Clock::duration frontTime{};
  Clock::duration inProcessTime{};
  std::string response;
  for (auto _ : state) {
    std::vector<std::string> requests;
    std::vector<EncryptedSessionEnvelope> direct;
    for (int i = 0; i < kBatch; ++i) {
      const std::string body = encodeJsonText(
          rig.phone.seal({.type = ApplicationPayloadType::ping}, channel, Date::now()),
          DateForm::wireMillis);
      requests.push_back("POST /v1/session/envelope HTTP/1.1\r\nHost: " + host +
                         "\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    for (int i = 0; i < kBatch; ++i) {
      direct.push_back(
          rig.phone.seal({.type = ApplicationPayloadType::ping}, channel, Date::now()));
    }
    const auto frontStart = Clock::now();
    for (const auto& request : requests) {
      net::ip::tcp::socket socket(io);
      socket.connect(front);
      net::write(socket, net::buffer(request));
      response.clear();
      boost::system::error_code ended;
      net::read(socket, net::dynamic_buffer(response), ended);
      if (!response.starts_with("HTTP/1.1 200")) {
        state.SkipWithError("no PONG came back");
        return;
      }
    }
    const auto directStart = Clock::now();
    for (const auto& envelope : direct) {
      benchmark::DoNotOptimize(
          rig.coordinator->handleEncryptedEnvelope(envelope, true, false, Date::now()));
    }
    const auto end = Clock::now();
    frontTime += directStart - frontStart;
    inProcessTime += end - directStart;
  }
  const double pings = static_cast<double>(state.iterations() * kBatch);
  state.counters["front_us"] = std::chrono::duration<double, std::micro>(frontTime).count() / pings;
  state.counters["in_process_us"] =
      std::chrono::duration<double, std::micro>(inProcessTime).count() / pings;
  state.counters["ratio"] =
      static_cast<double>(frontTime.count()) / static_cast<double>(inProcessTime.count());
}
BENCHMARK(BM_LoopbackPingLeanOverInProcess)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillane
