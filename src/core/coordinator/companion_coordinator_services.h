#pragma once
// The services the coordinator is built from, named so that start-up and tests spell out what
// they give (designated initializers, as the records do):
//
//   auto coordinator = std::make_shared<MacCompanionCoordinator>(
//       CompanionCoordinatorServices{.hostIdentity = identity, .pairingManager = pairing, ...,
//                                    .auditLogger = audit},
//       sessions, pushRouter, hubs);
//
// The security core (pairing manager through audit logger) must be given; the terminal, media
// and host services may stay null while this computer has none, and every operation that needs
// a missing one refuses or reports its fallback instead.
#include <memory>

#include "core/time/time_source.h"
#include "shared/crypto/device_key_pair_material.h"
#include "shared/text/date.h"

namespace quillane {

class CapabilityAuthorizationStore;
class DroppedRefusalReport;
class ExplicitApprovalQueue;
class MacDesktopInputController;
class MacScreenCaptureService;
class MacStatusCollector;
class MacVolumeController;
class PairedDeviceRegistry;
class ProjectShortcutsManager;
class QuillaneAIBridge;
class SanitizedAuditLogger;
class SingleUsePairingManager;
class SlidingWindowRateLimiter;
class TmuxPTYController;

struct CompanionCoordinatorServices {
  DeviceKeyPairMaterial hostIdentity;
  std::shared_ptr<SingleUsePairingManager> pairingManager;
  std::shared_ptr<PairedDeviceRegistry> deviceRegistry;
  std::shared_ptr<CapabilityAuthorizationStore> capabilityStore;
  // Handshakes and pairing requests (20 per 60 s).
  std::shared_ptr<SlidingWindowRateLimiter> authRateLimiter;
  // Request frames per sender (1200 per 60 s).
  std::shared_ptr<SlidingWindowRateLimiter> frameRateLimiter;
  // All envelopes per phone (6000 per 60 s): its allowance, spent only by envelopes that open
  // in its sessions (see EnvelopeAllowance).
  std::shared_ptr<SlidingWindowRateLimiter> streamRateLimiter;
  std::shared_ptr<ExplicitApprovalQueue> approvalQueue;
  std::shared_ptr<SanitizedAuditLogger> auditLogger;
  // Told of every refusal left unanswered in a flood, for the owner; none: not told.
  std::shared_ptr<DroppedRefusalReport> droppedRefusals;

  std::shared_ptr<TmuxPTYController> tmuxController;
  std::shared_ptr<QuillaneAIBridge> aiBridge;
  std::shared_ptr<ProjectShortcutsManager> projectManager;
  std::shared_ptr<MacStatusCollector> statusCollector;
  std::shared_ptr<MacScreenCaptureService> screenCaptureService;
  std::shared_ptr<MacDesktopInputController> desktopInputController;
  std::shared_ptr<MacVolumeController> volumeController;

  // The clock of `activeSessionCount` and of what the dispatch stamps with the time of the
  // moment (audits, status and approval replies). Request paths take the `now` they are given.
  std::shared_ptr<TimeSource> timeSource = TimeSource::system();
};

}  // namespace quillane
