#pragma once
// The request path wired the way the daemon wires it, written once for start-up, the tests'
// harness, the fuzz targets and the benchmarks: the session table over the host identity, the
// paired-device registry and the handshake limit; the push router over the sessions and the
// services' clock, where the connectors are plugged in as they start; the live-stream hubs,
// made by the caller over the router's hub context (on the caller's threads); and the
// coordinator over all of them.
//
//   auto services = CompanionWiring::withDaemonLimits({.hostIdentity = identity, ...});
//   auto wiring = CompanionWiring::build(std::move(services), [&](const LiveStreamHubContext& c) {
//     return LiveStreamHubs{.terminal = std::make_shared<TmuxLiveTerminalHub>(c, executor)};
//   });
//   wiring.pushRouter->setOutboundRelayConnector(relay);  // as each connector starts
//   ...
//   wiring.release();
//
// Shutdown, in this order, for whoever owns the threads and the connectors:
//   1. end the work in flight (typing, model requests, one-shot programs), so nothing below
//      waits long;
//   2. stop the connectors (each awaits its running jobs), then let go of them and await those
//      let go on a thread of their own (ConnectorThreads::awaitLeftovers);
//   3. stop and join every pool, without freeing it;
//   4. `release`: the coordinator with its hubs and streams, then the router and the sessions,
//      so that every strand, timer and queue made on a pool goes while that pool still exists;
//   5. free the pools.
#include <functional>
#include <memory>

#include "core/coordinator/companion_coordinator_services.h"
#include "core/coordinator/mac_companion_coordinator.h"

namespace quillane {

class EncryptedSessionTable;
class LivePushRouter;
struct LiveStreamHubContext;

struct CompanionWiring {
  // The daemon's limits per phone: 20 handshakes and pairing requests, 1200 request frames and
  // 6000 envelopes in all per 60 s (envelopes that prove no phone have a bound of their own,
  // EnvelopeAllowance::FailureBounds).
  static constexpr std::int64_t kHandshakesPerMinute = 20;
  static constexpr std::int64_t kRequestFramesPerMinute = 1200;
  static constexpr std::int64_t kEnvelopesPerMinute = 6000;

  // The hubs, over the router's hub context; none given: no hubs (the coordinator then refuses
  // live streams).
  using HubFactory = std::function<LiveStreamHubs(const LiveStreamHubContext&)>;

  // `services` with the daemon's three rate limiters in place of those it has.
  static CompanionCoordinatorServices withDaemonLimits(CompanionCoordinatorServices services);

  static CompanionWiring build(CompanionCoordinatorServices services,
                               const HubFactory& makeHubs = {});

  // Step 4 of the shutdown order above. Afterwards only what others still hold remains.
  void release();

  std::shared_ptr<EncryptedSessionTable> sessions;
  std::shared_ptr<LivePushRouter> pushRouter;
  std::shared_ptr<MacCompanionCoordinator> coordinator;
};

}  // namespace quillane
