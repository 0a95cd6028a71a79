#pragma once
// A coordinator over the real security core, its stores in a fresh temporary folder, wired as
// the daemon wires it (the daemon's limits, its session table and push router (fake connectors plug
// into the router), fake stream hubs to plug in, and helpers that pair a test phone and open its
// session. Header-only.
#include <memory>
#include <string>
#include <vector>

#include "core/coordinator/companion_wiring.h"
#include "core/coordinator/encrypted_session_table.h"
#include "core/coordinator/live_push_router.h"
#include "core/coordinator/mac_companion_coordinator.h"
#include "core/security/capability_authorization_store.h"
#include "core/security/explicit_approval_queue.h"
#include "core/security/paired_device_registry.h"
#include "core/security/sanitized_audit_logger.h"
#include "core/security/single_use_pairing_manager.h"
#include "core/security/sliding_window_rate_limiter.h"
#include "shared/crypto/crypto_primitives.h"
#include "shared/crypto/device_key_pair_material.h"
#include "test_support/fake_connectors.h"
#include "test_support/fake_stream_hubs.h"
#include "test_support/manual_time_source.h"
#include "test_support/scaled_time_source.h"
#include "test_support/temp_dir.h"
#include "test_support/test_phone.h"

namespace quillane {

class CoordinatorHarness {
 public:
  // A fixed, whole-second moment: sums and differences of whole seconds stay exact.
  static constexpr Date kStart = Date::fromSecondsSince1970(1'780'000'000);

  // The first-run policy: capture on, input and terminal off, the optional switches unset.
  static CapabilityAuthorizationPolicy firstRunPolicy() {
    return CapabilityAuthorizationPolicy{.desktopCaptureAuthorized = true, .updatedAt = kStart};
  }

  // `tmuxController` may stay null while a test needs no one-shot terminal input.
  explicit CoordinatorHarness(CapabilityAuthorizationPolicy policy = firstRunPolicy(),
                              std::shared_ptr<TmuxPTYController> tmuxController = nullptr)
      : pairingManager(
            std::make_shared<SingleUsePairingManager>(3, folder.path() / "pending-pairings.json")),
        deviceRegistry(
            std::make_shared<PairedDeviceRegistry>(folder.path() / "paired-devices.json", time)),
        capabilityStore(std::make_shared<CapabilityAuthorizationStore>(
            policy, folder.path() / "capabilities.json")),
        approvalQueue(std::make_shared<ExplicitApprovalQueue>(time)),
        auditLogger(std::make_shared<SanitizedAuditLogger>(folder.path() / "audit.jsonl")),
        hostIdentity("host-" + Uuid::random().lowerText(), "Test Mac", PeerRole::macCompanion,
                     Ed25519PrivateKey::generate(), X25519PrivateKey::generate(), kStart),
        tmuxController(std::move(tmuxController)) {
    // The daemon's wiring, without hubs until a test installs some.
    auto limited = CompanionWiring::withDaemonLimits({.hostIdentity = hostIdentity});
    authRateLimiter = limited.authRateLimiter;
    frameRateLimiter = limited.frameRateLimiter;
    streamRateLimiter = limited.streamRateLimiter;
    auto wiring = CompanionWiring::build(securityCore(hostIdentity, this->tmuxController));
    sessions = wiring.sessions;
    pushRouter = wiring.pushRouter;
    coordinator = wiring.coordinator;
  }

  // A coordinator over the harness's session table and push router, with these hubs (null hubs
  // where none is given). `services` must carry the harness's host identity.
  std::shared_ptr<MacCompanionCoordinator> makeCoordinator(CompanionCoordinatorServices services,
                                                           LiveStreamHubs hubs = {}) const {
    return std::make_shared<MacCompanionCoordinator>(std::move(services), sessions, pushRouter,
                                                     std::move(hubs));
  }

  // Builds the harness's coordinator anew with these hubs, over the same sessions: hubs are
  // installed when a coordinator is built. A front started before keeps the coordinator it was
  // given, so a test installs its hubs first.
  void installHubs(LiveStreamHubs hubs) {
    coordinator = makeCoordinator(securityCore(hostIdentity, tmuxController), std::move(hubs));
  }

  // What a hub of this harness is given: the push router, the audit logger and the clock.
  LiveStreamHubContext hubContext() { return pushRouter->hubContext(auditLogger); }

  // The harness's security core and clock with the host identity and the terminal controller;
  // a test adds the services it needs before building its own coordinator.
  CompanionCoordinatorServices securityCore(
      DeviceKeyPairMaterial hostIdentity,
      std::shared_ptr<TmuxPTYController> tmuxController = nullptr) const {
    return CompanionCoordinatorServices{
        .hostIdentity = std::move(hostIdentity),
        .pairingManager = pairingManager,
        .deviceRegistry = deviceRegistry,
        .capabilityStore = capabilityStore,
        .authRateLimiter = authRateLimiter,
        .frameRateLimiter = frameRateLimiter,
        .streamRateLimiter = streamRateLimiter,
        .approvalQueue = approvalQueue,
        .auditLogger = auditLogger,
        .tmuxController = std::move(tmuxController),
        .timeSource = time,
    };
  }

  // The hubs' context with real waits on the harness's wall clock: for hubs over real processes
  // (tmux, a sound server), whose short waits (a terminal's coalescing) the test cannot move.
  LiveStreamHubContext realTimeHubContext() {
    LiveStreamHubContext context = hubContext();
    context.timeSource = ScaledTimeSource::make(1, time);
    return context;
  }

  // Installs the three fake hubs.
  void plugFakeHubs() {
    installHubs({.terminal = terminalHub, .desktop = desktopHub, .audio = audioHub});
  }

  PeerPublicIdentity hostPublicIdentity() const {
    return coordinator->hostIdentity().publicIdentity();
  }

  // Runs a handshake for the phone at `now` and builds the phone's half of the session.
  SessionHandshakeAccept openSession(TestPhone& phone, Date now) {
    SessionHandshakeAccept accept =
        coordinator->handleSessionHandshake(phone.makeHello(now), 900, now);
    phone.acceptSession(accept, hostPublicIdentity());
    return accept;
  }

  // Registers the phone as paired and opens its session at the harness's time.
  SessionHandshakeAccept pairAndOpenSession(TestPhone& phone) {
    phone.registerWith(*deviceRegistry);
    return openSession(phone, now());
  }

  // Sends one payload from the phone (with an open session) through the coordinator at the
  // harness's time and opens the replies.
  std::vector<RemoteApplicationPayload> send(TestPhone& phone,
                                             const RemoteApplicationPayload& payload,
                                             const std::string& channelId) {
    auto envelope = phone.seal(payload, channelId, now());
    std::vector<RemoteApplicationPayload> replies;
    for (const auto& reply : coordinator->handleEncryptedEnvelope(envelope, true, false, now())) {
      replies.push_back(phone.open(reply, now()));
    }
    return replies;
  }

  // The last audit entry, or an empty one.
  SanitizedAuditLogEntry lastAuditEntry() const {
    auto entries = auditLogger->recentEntries(1);
    return entries.empty() ? SanitizedAuditLogEntry{} : entries.back();
  }

  // The harness's time, read by the coordinator's threads while the test moves it.
  Date now() const { return time->now(); }

  TempDir folder;
  const std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>(kStart);
  std::shared_ptr<SingleUsePairingManager> pairingManager;
  std::shared_ptr<PairedDeviceRegistry> deviceRegistry;
  std::shared_ptr<CapabilityAuthorizationStore> capabilityStore;
  std::shared_ptr<SlidingWindowRateLimiter> authRateLimiter;
  std::shared_ptr<SlidingWindowRateLimiter> frameRateLimiter;
  std::shared_ptr<SlidingWindowRateLimiter> streamRateLimiter;
  std::shared_ptr<ExplicitApprovalQueue> approvalQueue;
  std::shared_ptr<SanitizedAuditLogger> auditLogger;
  DeviceKeyPairMaterial hostIdentity;
  std::shared_ptr<EncryptedSessionTable> sessions;
  std::shared_ptr<LivePushRouter> pushRouter;
  std::shared_ptr<TmuxPTYController> tmuxController;
  std::shared_ptr<MacCompanionCoordinator> coordinator;
  std::shared_ptr<FakeLiveTerminalHub> terminalHub = std::make_shared<FakeLiveTerminalHub>();
  std::shared_ptr<FakeLiveDesktopHub> desktopHub = std::make_shared<FakeLiveDesktopHub>();
  std::shared_ptr<FakeLiveAudioHub> audioHub = std::make_shared<FakeLiveAudioHub>();
};

}  // namespace quillane
