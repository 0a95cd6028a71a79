// `status`: the computer's status report in fifteen lines. A one-shot process holds no
// sessions, no relay link and a tmux controller still in its gated mode, and says so.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/command_words.h"
#include "cli/companion_runtime.h"
#include "cli/console.h"
#include "shared/json/enum_traits.h"
#include "shared/records/protocol_constants.h"

namespace quillane {

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += ", ";
    text += item;
  }
  return text;
}

std::string yesNo(bool value, const char* yes = "YES", const char* no = "NO") {
  return value ? yes : no;
}

std::string trueFalse(bool value) { return value ? "true" : "false"; }

}  // namespace

int runStatusCommand(const CommandContext& context) {
  const MacSystemStatusSnapshot report = context.runtime.coordinator->currentStatusReport();
  const DeviceKeyPairMaterial& host = context.runtime.hostIdentity;
  Console& out = context.console;

  std::vector<std::string> displays;
  for (const auto& display : report.displays) {
    displays.push_back(display.name + " [id=" + std::to_string(display.displayID) + "]");
  }
  char resources[256];
  std::snprintf(resources, sizeof resources,
                "CPU / Unified Memory: %d cores (%.1f%% load) | %.1f / %.1f GB RAM",
                static_cast<int>(report.cpuCoreCount), report.cpuLoadPercent, report.memoryUsedGB,
                report.memoryTotalGB);

  out.line("=== Quillane Vestrel Companion Status (v" +
           std::string(QuillaneRemoteConstants::protocolVersion) + ") ===");
  out.line("Host:                 " + report.hostname + " (" + report.chipDescription + ")");
  out.line("Host Device ID:       " + host.deviceId());
  out.line("Host Key Fingerprint: " + host.publicIdentity().keyFingerprintSHA256);
  out.line("Listener Exposure:    Loopback 127.0.0.1 Default (Zero public exposure)");
  out.line("Execution Policy:     " + std::string(rawValue(report.executionPolicyMode)));
  out.line(
      "Capabilities:         capture=" + trueFalse(report.capabilities.desktopCaptureAuthorized) +
      " | input=" + trueFalse(report.capabilities.desktopInputAuthorized) +
      " | terminal=" + trueFalse(report.capabilities.terminalExecutionAuthorized));
  out.line("macOS TCC Status:     ScreenRecording=" +
           yesNo(report.tccPermissions.screenRecordingGranted, "GRANTED", "NOT_GRANTED") +
           " | Accessibility=" +
           yesNo(report.tccPermissions.accessibilityGranted, "GRANTED", "NOT_GRANTED") +
           " | ScreenLocked=" + yesNo(report.tccPermissions.sessionScreenLocked));
  out.line("Displays (" + std::to_string(report.displays.size()) + "):        " + joined(displays));
  out.line("Visible Apps:         " + joined(report.visibleApps));
  out.line(resources);
  out.line("Ollama Reachable:     " + yesNo(report.ollamaReachable) + " (" +
           std::to_string(report.installedModels.size()) + " local models)");
  out.line("OpenCode / Wayhelm: v" + report.opencodeVersion +
           " | quillane-ai present: " + yesNo(report.quillaneAILauncherPresent));
  out.line("Active tmux Sessions: " + std::to_string(report.tmuxSessions.size()));
  out.line("Paired Devices:       " + std::to_string(report.pairedDeviceCount));
  return kExitSuccess;
}

}  // namespace quillane
