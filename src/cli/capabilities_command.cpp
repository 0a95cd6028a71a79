// `capabilities`: the owner switches the capability policy from the console.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command_line_arguments.h"
#include "cli/command_words.h"
#include "cli/companion_runtime.h"
#include "cli/console.h"

namespace quillane {

namespace {

using PolicyChange = CapabilityAuthorizationStore::PolicyChange;

struct Switch {
  std::string_view enableFlag;
  std::string_view disableFlag;
  std::optional<bool> PolicyChange::*member;
};

constexpr std::array<Switch, 6> kSwitches{{
    {"--enable-desktop-capture", "--disable-desktop-capture",
     &PolicyChange::desktopCaptureAuthorized},
    {"--enable-desktop-input", "--disable-desktop-input", &PolicyChange::desktopInputAuthorized},
    {"--enable-local-pty", "--disable-local-pty", &PolicyChange::terminalExecutionAuthorized},
    {"--enable-camera", "--disable-camera", &PolicyChange::cameraAuthorized},
    {"--enable-audio", "--disable-audio", &PolicyChange::audioAuthorized},
    {"--enable-remote-pairing", "--disable-remote-pairing", &PolicyChange::remotePairingAuthorized},
}};

std::string flagText(bool value) { return value ? "true" : "false"; }

}  // namespace

int runCapabilitiesCommand(const CommandContext& context) {
  PolicyChange change;
  for (const auto& entry : kSwitches) {
    // The disable flag wins when both are given.
    if (context.args.has(entry.disableFlag)) {
      change.*entry.member = false;
    } else if (context.args.has(entry.enableFlag)) {
      change.*entry.member = true;
    }
  }
  auto& runtime = context.runtime;
  // Always written, also without flags: the update time and the audit entry record that the
  // owner looked. A failed write escapes, so no success is ever printed for it.
  const auto policy = runtime.capabilityStore->updatePolicy(
      change, runtime.auditLogger.get(), std::string(CompanionRuntime::kOwnerActorId),
      runtime.timeSource->now());
  auto& console = context.console;
  console.line("Updated Owner Capability Policy:");
  console.line("- desktopCaptureAuthorized:   " + flagText(policy.desktopCaptureAuthorized));
  console.line("- desktopInputAuthorized:     " + flagText(policy.desktopInputAuthorized));
  console.line("- terminalExecutionAuthorized:" + flagText(policy.terminalExecutionAuthorized));
  console.line("- cameraAuthorized:           " + flagText(policy.allowsCamera()));
  console.line("- audioAuthorized:            " + flagText(policy.allowsAudio()));
  console.line("- remotePairingAuthorized:    " + flagText(policy.allowsRemotePairing()));
  return kExitSuccess;
}

}  // namespace quillane
