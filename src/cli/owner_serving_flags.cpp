#include "cli/owner_serving_flags.h"

#include "cli/command_line_arguments.h"
#include "cli/companion_runtime.h"
#include "core/services/tmux_pty_controller.h"

namespace quillane {

namespace {

std::string flagText(bool value) { return value ? "true" : "false"; }

}  // namespace

void OwnerServingFlags::apply(CompanionRuntime& runtime, const CommandLineArguments& args,
                              Date now) {
  const bool enableInput = args.has(kEnableDesktopInput);
  const bool enableTerminal = args.has(kEnableLocalPTY);
  if (enableInput || enableTerminal) {
    CapabilityAuthorizationStore::PolicyChange change;
    change.desktopCaptureAuthorized = true;
    if (enableInput) change.desktopInputAuthorized = true;
    if (enableTerminal) change.terminalExecutionAuthorized = true;
    runtime.capabilityStore->updatePolicy(change, runtime.auditLogger.get(),
                                          std::string(CompanionRuntime::kOwnerActorId), now);
  }
  const auto policy = runtime.capabilityStore->currentPolicy();
  runtime.wiring.coordinator->setTerminalExecutionMode(
      policy.terminalExecutionAuthorized ? ExecutionPolicyMode::ownerApprovedInteractive
                                         : ExecutionPolicyMode::gatedApprovalRequired);
}

std::string OwnerServingFlags::capabilityBanner(const CapabilityAuthorizationPolicy& policy) {
  return "Capabilities: capture=" + flagText(policy.desktopCaptureAuthorized) +
         " input=" + flagText(policy.desktopInputAuthorized) +
         " terminal=" + flagText(policy.terminalExecutionAuthorized) +
         " camera=" + flagText(policy.allowsCamera()) + " audio=" + flagText(policy.allowsAudio());
}

}  // namespace quillane
