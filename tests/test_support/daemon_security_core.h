#pragma once
// The daemon's security core over stores in a folder, with the daemon's own limits (20
// handshakes, 1200 frames and 6000 stream envelopes a minute per phone), as start-up builds it.
// Benchmarks fill in what they need beyond it (another limit, the services under test), and
// `coordinatorOver` builds a coordinator over it.
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <filesystem>
#include <memory>

#include "core/coordinator/companion_coordinator_services.h"
#include "core/coordinator/companion_wiring.h"
#include "core/coordinator/mac_companion_coordinator.h"
#include "core/security/capability_authorization_store.h"
#include "core/security/explicit_approval_queue.h"
#include "core/security/paired_device_registry.h"
#include "core/security/sanitized_audit_logger.h"
#include "core/security/single_use_pairing_manager.h"
#include "shared/crypto/device_key_pair_material.h"

namespace quillane {

inline CompanionCoordinatorServices daemonSecurityCore(
    const std::filesystem::path& folder, DeviceKeyPairMaterial hostIdentity,
    std::shared_ptr<PairedDeviceRegistry> registry,
    std::shared_ptr<CapabilityAuthorizationStore> capabilities) {
  return CompanionWiring::withDaemonLimits({
      .hostIdentity = std::move(hostIdentity),
      .pairingManager =
          std::make_shared<SingleUsePairingManager>(3, folder / "pending-pairings.json"),
      .deviceRegistry = std::move(registry),
      .capabilityStore = std::move(capabilities),
      .approvalQueue = std::make_shared<ExplicitApprovalQueue>(),
      .auditLogger = std::make_shared<SanitizedAuditLogger>(folder / "audit.jsonl"),
  });
}

// A coordinator over `services` with a session table and push router of its own: no links, no
// stream hubs.
inline std::shared_ptr<MacCompanionCoordinator> coordinatorOver(
    CompanionCoordinatorServices services) {
  return CompanionWiring::build(std::move(services)).coordinator;
}

}  // namespace quillane
