// The replies the coordinator assembles itself, without a gate: the status report, the display
// list and the privacy prompts. None of them changes anything or throws.
#include <algorithm>
#include <cmath>
#include <utility>

#include "core/coordinator/live_push_router.h"
#include "core/coordinator/mac_companion_coordinator.h"
#include "core/security/capability_authorization_store.h"
#include "core/security/paired_device_registry.h"
#include "core/services/mac_desktop_input_controller.h"
#include "core/services/mac_screen_capture_service.h"
#include "core/services/mac_status_collector.h"
#include "core/services/outbound_relay_connector.h"
#include "core/services/tmux_pty_controller.h"
#include "core/time/time_source.h"
#include "platform/host_process_info.h"

namespace quillane {

namespace {

constexpr std::string_view kOpencodeVersion = "1.19.0";
// The AI launcher beside the daemon, tested for but never run.
constexpr std::string_view kAILauncherRelativePath = ".local/bin/quillane-ai";
constexpr double kBytesPerGB = 1073741824.0;

// What the status probes report when this computer has no status collector: the probes' own
// fallbacks where they have one, nothing where the collector's tables would be.
constexpr double kFallbackCPULoadPercent = 8.5;
constexpr double kFallbackUsedMemoryGB = 24;
constexpr std::string_view kFallbackChipDescription = "Apple M5 Max";

// Multiply by 10, round half away from zero, divide by 10.
double roundedToOneDecimal(double value) { return std::round(value * 10) / 10; }

}  // namespace

MacCompanionCoordinator::ServingState MacCompanionCoordinator::servingState() {
  const auto& input = services_.desktopInputController;
  return ServingState{
      .policy = services_.capabilityStore->currentPolicy(),
      .executionPolicyMode = services_.tmuxController
                                 ? services_.tmuxController->currentPolicyMode()
                                 : ExecutionPolicyMode::gatedApprovalRequired,
      .screenRecordingGranted = services_.screenCaptureService &&
                                services_.screenCaptureService->isScreenRecordingGranted(),
      .accessibilityGranted = input && input->isAccessibilityTrusted(/*promptOwner=*/false),
      // The same test as every reply's, so the report never says unlocked where a request
      // would be refused as locked.
      .sessionScreenLocked = isMacScreenLocked(),
  };
}

MacTCCPermissionSnapshot MacCompanionCoordinator::currentPermissionSnapshot() {
  MacTCCPermissionSnapshot snapshot;
  snapshot.screenRecordingGranted =
      services_.screenCaptureService && services_.screenCaptureService->isScreenRecordingGranted();
  snapshot.accessibilityGranted = services_.desktopInputController &&
                                  services_.desktopInputController->isAccessibilityTrusted(false);
  snapshot.sessionScreenLocked = isMacScreenLocked();
  return snapshot;
}

MacSystemStatusSnapshot MacCompanionCoordinator::makeStatusSnapshot(
    const CapabilityAuthorizationPolicy& policy) {
  MacSystemStatusSnapshot snapshot;
  snapshot.isOnline = true;
  snapshot.capabilities = policy;

  snapshot.tccPermissions = currentPermissionSnapshot();
  if (services_.screenCaptureService) {
    snapshot.displays = services_.screenCaptureService->listDisplays();
    snapshot.visibleApps = services_.screenCaptureService->listVisibleApplicationNames();
  }
  // Intake has already brought the mode in step with the policy. Without a controller nothing
  // can run, which is what the gated mode says.
  snapshot.executionPolicyMode = services_.tmuxController
                                     ? services_.tmuxController->currentPolicyMode()
                                     : ExecutionPolicyMode::gatedApprovalRequired;
  snapshot.activeEncryptedSessions = static_cast<std::int64_t>(activeSessionCount());
  snapshot.pairedDeviceCount =
      static_cast<std::int64_t>(services_.deviceRegistry->activePairedDeviceCount());
  if (auto relay = pushRouter_->outboundRelayConnector()) {
    snapshot.outboundRelayConnected = relay->isConnected();
  }

  const HostProcessInfo host = HostProcessInfo::current();
  snapshot.hostname = host.hostName;
  snapshot.cpuCoreCount = host.activeProcessorCount;
  const double totalGB = static_cast<double>(host.physicalMemoryBytes) / kBytesPerGB;

  double usedGB = std::min(kFallbackUsedMemoryGB, totalGB);
  snapshot.cpuLoadPercent = kFallbackCPULoadPercent;
  snapshot.chipDescription = std::string(kFallbackChipDescription);
  if (services_.statusCollector) {
    usedGB = services_.statusCollector->readUsedMemoryGB(totalGB);
    snapshot.cpuLoadPercent = services_.statusCollector->readCPULoadPercent(snapshot.cpuCoreCount);
    snapshot.chipDescription = services_.statusCollector->readAppleSiliconBrandString();

    MacStatusCollector::AgentTable agentTable = services_.statusCollector->loadOpenCodeAgents();
    MacStatusCollector::LocalModels models =
        services_.statusCollector->queryLocalOllamaModels(agentTable.roleByModel);
    snapshot.agents = std::move(agentTable.agents);
    snapshot.ollamaReachable = models.reachable;
    snapshot.installedModels = std::move(models.models);
  }

  snapshot.opencodeVersion = std::string(kOpencodeVersion);
  snapshot.quillaneAILauncherPresent =
      HostProcessInfo::isExecutableFile(HostProcessInfo::homeDirectory() / kAILauncherRelativePath);
  if (services_.statusCollector)
    snapshot.tmuxSessions = services_.statusCollector->queryActiveTmuxSessions();

  snapshot.memoryTotalGB = roundedToOneDecimal(totalGB);
  snapshot.memoryUsedGB = roundedToOneDecimal(usedGB);
  snapshot.timestamp = services_.timeSource->now();
  snapshot.projectShortcuts = services_.statusCollector
                                  ? services_.statusCollector->loadProjectShortcuts()
                                  : std::vector<ProjectShortcutDefinition>{};
  return snapshot;
}

MacSystemStatusSnapshot MacCompanionCoordinator::currentStatusReport() {
  return makeStatusSnapshot(services_.capabilityStore->currentPolicy());
}

void MacCompanionCoordinator::handleDisplayListRequest(ReplyList& replies) {
  RemoteApplicationPayload reply{.type = ApplicationPayloadType::desktopDisplayListResponse};
  reply.displayList = services_.screenCaptureService
                          ? services_.screenCaptureService->listDisplays()
                          : std::vector<MacDisplayDescriptor>{};
  reply.tccSnapshot = currentPermissionSnapshot();
  replies.push_back(std::move(reply));
}

void MacCompanionCoordinator::handlePermissionPrompt(const EnvelopeRequest& request,
                                                     ReplyList& replies) {
  const auto& prompt = request.payload.permissionPrompt;
  if (!prompt) return;
  RemoteApplicationPayload reply{.type = ApplicationPayloadType::macPermissionStatus};
  reply.tccSnapshot =
      promptForPermissions(prompt->requestScreenRecording, prompt->requestAccessibility);
  replies.push_back(std::move(reply));
}

MacTCCPermissionSnapshot MacCompanionCoordinator::promptForPermissions(bool screenRecording,
                                                                       bool accessibility) {
  // The prompts appear at the computer; what the owner answers shows in the next request.
  const auto& capture = services_.screenCaptureService;
  const auto& input = services_.desktopInputController;
  if (screenRecording && capture) capture->requestScreenRecordingAccess();
  if (accessibility && input) input->isAccessibilityTrusted(true);
  return currentPermissionSnapshot();
}

MacCompanionCoordinator::AnsweredPermissions MacCompanionCoordinator::askForPermissions() {
  const auto& capture = services_.screenCaptureService;
  const auto& input = services_.desktopInputController;
  if (capture) capture->requestScreenRecordingAccess();
  if (input) input->isAccessibilityTrusted(true);
  const std::optional<std::string> screenRefused =
      capture ? capture->awaitScreenRecordingAnswer() : std::nullopt;
  const std::optional<std::string> inputRefused =
      input ? input->awaitAccessibilityAnswer() : std::nullopt;
  AnsweredPermissions answered{.state = currentPermissionSnapshot(),
                               .notGranted = screenRefused ? screenRefused : inputRefused};
  // Granted is what the dialog gave, not that the desktop answers.
  if (screenRefused) answered.state.screenRecordingGranted = false;
  if (inputRefused) answered.state.accessibilityGranted = false;
  return answered;
}

std::optional<std::string> MacCompanionCoordinator::desktopPermissionRefusal() {
  return services_.screenCaptureService ? services_.screenCaptureService->screenRecordingRefusal()
                                        : std::nullopt;
}

}  // namespace quillane
