// PING round trips through the real loopback HTTP front from one client thread: a fresh
// connection per request, as the phone makes them; the phone seals each PING, posts it and
// opens the PONG. The stores are files in a temporary folder, as the daemon keeps them (the
// registry and the capability policy are read again on every envelope).
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/coordinator/loopback_companion_server.h"
#include "core/coordinator/mac_companion_coordinator.h"
#include "core/security/capability_authorization_store.h"
#include "core/security/explicit_approval_queue.h"
#include "core/security/paired_device_registry.h"
#include "core/security/sanitized_audit_logger.h"
#include "core/security/single_use_pairing_manager.h"
#include "core/security/sliding_window_rate_limiter.h"
#include "shared/json/json_coding.h"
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

void BM_LoopbackPingRoundTrip(benchmark::State& state) {
  TempDir folder;
  auto coordinator = std::make_shared<MacCompanionCoordinator>(CompanionCoordinatorServices{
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
  LoopbackCompanionServer server(coordinator, "127.0.0.1", 0, false);
  server.start();
  const auto port = server.boundPort();

  TestPhone phone;
  const auto challenge = coordinator->initiateLocalPairing(90, port, std::nullopt, Date::now());
  postOrThrow(port, "/v1/pair",
              encodeJsonText(phone.pairingRequest(challenge, Date::now()), DateForm::wireMillis));
  const auto accept = decodeJsonText<SessionHandshakeAccept>(
      postOrThrow(port, "/v1/session/hello",
                  encodeJsonText(phone.makeHello(Date::now()), DateForm::wireMillis)),
      DateForm::wireMillis);
  phone.acceptSession(accept, coordinator->hostIdentity().publicIdentity());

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

}  // namespace
}  // namespace quillane
