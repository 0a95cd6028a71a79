// The lines of the `status` word. Kept apart from the word so the tests can check the lines of
// reports this computer cannot produce yet (displays, granted permissions).
#include "cli/status_report.h"

#include <cstdio>

#include "core/desktop/wayland_session_error.h"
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

std::string unlistedWindowsText(DesktopBackendKind kind) {
  if (kind == DesktopBackendKind::gnomeWayland) return "not listed (GNOME offers no window list)";
  return "not listed (the desktop portal offers no window list, and KWin's scripting does not "
         "answer on the session bus)";
}

}  // namespace

std::string desktopBackendText(DesktopBackendKind kind) {
  switch (kind) {
    case DesktopBackendKind::x11:
      return "X11 (the X display)";
    case DesktopBackendKind::gnomeWayland:
      return "GNOME (Wayland), through GNOME's screen cast and remote desktop services";
    case DesktopBackendKind::wlroots:
      return "wlroots (Wayland), through the compositor's screencopy, virtual pointer and "
             "virtual keyboard";
    case DesktopBackendKind::portal:
      return "desktop portal (Wayland), through the portal's remote desktop and screen cast";
    case DesktopBackendKind::none:
      break;
  }
  return std::string(WaylandSessionError::kNotice);
}

std::vector<std::string> statusReportLines(const MacSystemStatusSnapshot& report,
                                           const DeviceKeyPairMaterial& host,
                                           std::optional<DesktopBackendKind> waylandDesktop,
                                           bool windowsListed,
                                           const std::optional<std::string>& desktopRefusal) {
  std::vector<std::string> lines;

  std::vector<std::string> displays;
  for (const auto& display : report.displays) {
    displays.push_back(display.name + " [id=" + std::to_string(display.displayID) + "]");
  }
  char resources[256];
  std::snprintf(resources, sizeof resources,
                "CPU / Unified Memory: %d cores (%.1f%% load) | %.1f / %.1f GB RAM",
                static_cast<int>(report.cpuCoreCount), report.cpuLoadPercent, report.memoryUsedGB,
                report.memoryTotalGB);

  lines.push_back("=== Quillane Vestrel Companion Status (v" +
                  std::string(QuillaneRemoteConstants::protocolVersion) + ") ===");
  lines.push_back("Host:                 " + report.hostname + " (" + report.chipDescription + ")");
  lines.push_back("Host Device ID:       " + host.deviceId());
  lines.push_back("Host Key Fingerprint: " + host.publicIdentity().keyFingerprintSHA256);
  lines.push_back("Listener Exposure:    Loopback 127.0.0.1 Default (Zero public exposure)");
  lines.push_back("Execution Policy:     " + std::string(rawValue(report.executionPolicyMode)));
  lines.push_back(
      "Capabilities:         capture=" + trueFalse(report.capabilities.desktopCaptureAuthorized) +
      " | input=" + trueFalse(report.capabilities.desktopInputAuthorized) +
      " | terminal=" + trueFalse(report.capabilities.terminalExecutionAuthorized));
  lines.push_back("macOS TCC Status:     ScreenRecording=" +
                  yesNo(report.tccPermissions.screenRecordingGranted, "GRANTED", "NOT_GRANTED") +
                  " | Accessibility=" +
                  yesNo(report.tccPermissions.accessibilityGranted, "GRANTED", "NOT_GRANTED") +
                  " | ScreenLocked=" + yesNo(report.tccPermissions.sessionScreenLocked));
  if (waylandDesktop) {
    lines.push_back("Desktop Session:      " + desktopBackendText(*waylandDesktop));
  }
  if (desktopRefusal) lines.push_back("Desktop Permission:   " + *desktopRefusal);
  lines.push_back("Displays (" + std::to_string(report.displays.size()) +
                  "):        " + joined(displays));
  // A desktop whose compositor lists no windows says so rather than show an empty list.
  lines.push_back("Visible Apps:         " + (waylandDesktop && !windowsListed
                                                  ? unlistedWindowsText(*waylandDesktop)
                                                  : joined(report.visibleApps)));
  lines.push_back(resources);
  lines.push_back("Ollama Reachable:     " + yesNo(report.ollamaReachable) + " (" +
                  std::to_string(report.installedModels.size()) + " local models)");
  lines.push_back("OpenCode / Wayhelm: v" + report.opencodeVersion +
                  " | quillane-ai present: " + yesNo(report.quillaneAILauncherPresent));
  lines.push_back("Active tmux Sessions: " + std::to_string(report.tmuxSessions.size()));
  lines.push_back("Paired Devices:       " + std::to_string(report.pairedDeviceCount));
  return lines;
}

}  // namespace quillane
