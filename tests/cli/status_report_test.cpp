#include "cli/status_report.h"

#include <gtest/gtest.h>

#include "core/desktop/wayland_session_error.h"
#include "shared/crypto/crypto_primitives.h"

namespace quillane {
namespace {

TEST(StatusReportLines, DisplaysAppsAndFiguresAreWrittenAsTheReportShowsThem) {
  const DeviceKeyPairMaterial host("HOST-1", "Desk", PeerRole::macCompanion,
                                   Ed25519PrivateKey::generate(), X25519PrivateKey::generate(),
                                   Date::fromSecondsSince1970(1'780'000'000));
  MacSystemStatusSnapshot report{
      .hostname = "desk",
      .chipDescription = "Test CPU",
      .executionPolicyMode = ExecutionPolicyMode::ownerApprovedInteractive,
      .capabilities = {.desktopCaptureAuthorized = true, .terminalExecutionAuthorized = true},
      .tccPermissions = {.screenRecordingGranted = true, .sessionScreenLocked = false},
      .displays = {{.displayID = 7, .name = "Main"}, {.displayID = 42, .name = "Side"}},
      .visibleApps = {"Terminal", "Firefox"},
      .cpuCoreCount = 8,
      .cpuLoadPercent = 12.25,
      .memoryTotalGB = 16,
      .memoryUsedGB = 7.3,
      .ollamaReachable = true,
      .opencodeVersion = "1.19.0",
      .quillaneAILauncherPresent = true,
      .installedModels = {{.name = "a"}, {.name = "b"}},
      .tmuxSessions = {{.name = "main"}},
      .pairedDeviceCount = 3,
  };
  const auto lines = statusReportLines(report, host);
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[1], "Host:                 desk (Test CPU)");
  EXPECT_EQ(lines[2], "Host Device ID:       HOST-1");
  EXPECT_EQ(lines[3], "Host Key Fingerprint: " + host.publicIdentity().keyFingerprintSHA256);
  EXPECT_EQ(lines[5], "Execution Policy:     OWNER_APPROVED_INTERACTIVE");
  EXPECT_EQ(lines[6], "Capabilities:         capture=true | input=false | terminal=true");
  EXPECT_EQ(lines[7],
            "macOS TCC Status:     ScreenRecording=GRANTED | Accessibility=NOT_GRANTED | "
            "ScreenLocked=NO");
  EXPECT_EQ(lines[8], "Displays (2):        Main [id=7], Side [id=42]");
  EXPECT_EQ(lines[9], "Visible Apps:         Terminal, Firefox");
  EXPECT_EQ(lines[10], "CPU / Unified Memory: 8 cores (12.2% load) | 7.3 / 16.0 GB RAM");
  EXPECT_EQ(lines[11], "Ollama Reachable:     YES (2 local models)");
  EXPECT_EQ(lines[12], "OpenCode / Wayhelm: v1.19.0 | quillane-ai present: YES");
  EXPECT_EQ(lines[13], "Active tmux Sessions: 1");
  EXPECT_EQ(lines[14], "Paired Devices:       3");
}

TEST(StatusReportLines, OnAWaylandDesktopTheLineAfterThePermissionsNamesTheBackendOrSaysWhyNone) {
  const DeviceKeyPairMaterial host("HOST-1", "Desk", PeerRole::macCompanion,
                                   Ed25519PrivateKey::generate(), X25519PrivateKey::generate(),
                                   Date::fromSecondsSince1970(1'780'000'000));
  MacSystemStatusSnapshot withApps;
  withApps.visibleApps = {"org.kde.konsole"};
  const std::string portal =
      "Desktop Session:      desktop portal (Wayland), through the portal's remote desktop and "
      "screen cast";
  const struct {
    DesktopBackendKind backend;
    bool windowsListed;
    MacSystemStatusSnapshot report;
    std::string line;
    std::string apps;
  } rows[] = {
      {DesktopBackendKind::gnomeWayland,
       false,
       {},
       "Desktop Session:      GNOME (Wayland), through GNOME's screen cast and remote desktop "
       "services",
       "Visible Apps:         not listed (GNOME offers no window list)"},
      {DesktopBackendKind::portal,
       false,
       {},
       portal,
       "Visible Apps:         not listed (the desktop portal offers no window list, and KWin's "
       "scripting does not answer on the session bus)"},
      // KWin lists the windows: an empty list is shown empty, not as unlisted.
      {DesktopBackendKind::portal, true, withApps, portal, "Visible Apps:         org.kde.konsole"},
      {DesktopBackendKind::portal, true, {}, portal, "Visible Apps:         "},
      {DesktopBackendKind::none,
       true,
       {},
       "Desktop Session:      " + std::string(WaylandSessionError::kNotice),
       "Visible Apps:         "},
  };
  for (const auto& row : rows) {
    const auto lines = statusReportLines(row.report, host, row.backend, row.windowsListed);
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[8], row.line);
    EXPECT_TRUE(lines[9].starts_with("Displays (")) << lines[9];
    EXPECT_EQ(lines[10], row.apps);
  }
}

}  // namespace
}  // namespace quillane
