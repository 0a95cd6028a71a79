#include "core/coordinator/companion_wiring.h"

#include "core/coordinator/encrypted_session_table.h"
#include "core/coordinator/live_push_router.h"
#include "core/security/sliding_window_rate_limiter.h"

namespace quillane {

namespace {

constexpr double kLimitWindowSeconds = 60;

}  // namespace

CompanionCoordinatorServices CompanionWiring::withDaemonLimits(
    CompanionCoordinatorServices services) {
  services.authRateLimiter =
      std::make_shared<SlidingWindowRateLimiter>(kHandshakesPerMinute, kLimitWindowSeconds);
  services.frameRateLimiter =
      std::make_shared<SlidingWindowRateLimiter>(kRequestFramesPerMinute, kLimitWindowSeconds);
  services.streamRateLimiter =
      std::make_shared<SlidingWindowRateLimiter>(kEnvelopesPerMinute, kLimitWindowSeconds);
  return services;
}

CompanionWiring CompanionWiring::build(CompanionCoordinatorServices services,
                                       const HubFactory& makeHubs) {
  CompanionWiring wiring;
  wiring.sessions = std::make_shared<EncryptedSessionTable>(
      services.hostIdentity, services.deviceRegistry, services.authRateLimiter);
  wiring.pushRouter = std::make_shared<LivePushRouter>(wiring.sessions, services.timeSource);
  LiveStreamHubs hubs;
  if (makeHubs) hubs = makeHubs(wiring.pushRouter->hubContext(services.auditLogger));
  wiring.coordinator = std::make_shared<MacCompanionCoordinator>(
      std::move(services), wiring.sessions, wiring.pushRouter, std::move(hubs));
  return wiring;
}

void CompanionWiring::release() {
  coordinator.reset();
  pushRouter.reset();
  sessions.reset();
}

}  // namespace quillane
