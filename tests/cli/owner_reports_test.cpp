// `status` and `request-permissions` run as the owner runs them: the built program in a fresh
// home folder.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "cli/companion_home.h"
#include "shared/json/json_coding.h"
#include "test_support/isolated_tmux_server.h"
#include "test_support/network_namespace.h"
#include "test_support/test_phone.h"
#include "test_support/xvfb_display.h"

namespace quillane {
namespace {

class OwnerReportsTest : public ::testing::Test {
 protected:
  std::vector<std::string> statusLines(const CompanionProcess::Options& options = {}) {
    const auto result = home.run({"status"}, options);
    EXPECT_EQ(result.exit.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return linesOf(result.out);
  }

  CompanionHome home;
};

TEST_F(OwnerReportsTest, StatusPrintsItsFifteenLinesForAFreshComputer) {
  // In a network namespace of the test's own no local model server answers at the fixed
  // address, whatever runs on this computer.
  NetworkNamespace network;
  const CompanionProcess::Options apart{
      .launcher = network.available() ? network.launcher() : std::vector<std::string>{}};
  // No word at all means `status`.
  const auto defaulted = home.run({}, apart);
  const auto lines = statusLines(apart);
  ASSERT_EQ(lines.size(), 15u) << defaulted.out;
  EXPECT_EQ(linesOf(defaulted.out).size(), 15u);

  const auto identity = parseJsonText(home.readConfigFile("mac-companion-host.identity.json"));
  EXPECT_EQ(lines[0], "=== Quillane Vestrel Companion Status (v2.0.0) ===");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(Host:                 \S.* \(.+\))")))
      << lines[1];
  EXPECT_EQ(lines[2], "Host Device ID:       " + identity.at("deviceId").get<std::string>());
  EXPECT_TRUE(std::regex_match(lines[3], std::regex("Host Key Fingerprint: \\S+"))) << lines[3];
  EXPECT_EQ(lines[4], "Listener Exposure:    Loopback 127.0.0.1 Default (Zero public exposure)");
  EXPECT_EQ(lines[5], "Execution Policy:     GATED_APPROVAL_REQUIRED");
  EXPECT_EQ(lines[6], "Capabilities:         capture=true | input=false | terminal=false");
  // What the display probes find depends on the test's display; see the Xvfb test below.
  EXPECT_TRUE(std::regex_match(
      lines[7], std::regex("macOS TCC Status:     ScreenRecording=(NOT_)?GRANTED \\| "
                           "Accessibility=(NOT_)?GRANTED \\| ScreenLocked=(YES|NO)")))
      << lines[7];
  EXPECT_TRUE(
      std::regex_match(lines[8], std::regex(R"(Displays \(\d+\):        (.+ \[id=\d+\](, )?)*)")))
      << lines[8];
  EXPECT_TRUE(lines[9].starts_with("Visible Apps:         ")) << lines[9];
  EXPECT_TRUE(std::regex_match(
      lines[10], std::regex(R"(CPU / Unified Memory: [1-9]\d* cores \(\d+\.\d% load\) \| )"
                            R"(\d+\.\d / \d+\.\d GB RAM)")))
      << lines[10];
  if (network.available()) {
    EXPECT_EQ(lines[11], "Ollama Reachable:     NO (11 local models)");
  } else {
    EXPECT_TRUE(std::regex_match(
        lines[11], std::regex(R"(Ollama Reachable:     (YES|NO) \(\d+ local models\))")));
  }
  EXPECT_EQ(lines[12], "OpenCode / Wayhelm: v1.19.0 | quillane-ai present: NO");
  EXPECT_EQ(lines[13], "Active tmux Sessions: 0");
  EXPECT_EQ(lines[14], "Paired Devices:       0");
}

TEST_F(OwnerReportsTest, StatusFollowsTheSwitchesPhonesLauncherAndTmuxSessions) {
  if (!IsolatedTmuxServer::tmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
  IsolatedTmuxServer tmux;
  tmux.run("new-session -d -s one");
  tmux.run("new-session -d -s two");

  ASSERT_EQ(home.run({"capabilities", "--enable-local-pty", "--enable-desktop-input",
                      "--disable-desktop-capture"})
                .exit.status,
            0);
  TestPhone first("PHONE-ONE", "First"), second("PHONE-TWO", "Second");
  {
    auto registry = home.registry();
    registry.registerPairedDevice(first.publicIdentity());
    registry.registerPairedDevice(second.publicIdentity());
  }
  ASSERT_EQ(home.run({"revoke", "PHONE-TWO"}).exit.status, 0);
  const auto launcher = home.home() / ".local" / "bin" / "quillane-ai";
  std::filesystem::create_directories(launcher.parent_path());
  std::ofstream(launcher) << "#!/bin/sh\necho never run > \"$HOME/ran\"\n";
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);

  const auto lines = statusLines();
  ASSERT_EQ(lines.size(), 15u);
  // The one-shot process never raises its controller, whatever the stored switch says.
  EXPECT_EQ(lines[5], "Execution Policy:     GATED_APPROVAL_REQUIRED");
  EXPECT_EQ(lines[6], "Capabilities:         capture=false | input=true | terminal=true");
  EXPECT_EQ(lines[12], "OpenCode / Wayhelm: v1.19.0 | quillane-ai present: YES");
  EXPECT_EQ(lines[13], "Active tmux Sessions: 2");
  EXPECT_EQ(lines[14], "Paired Devices:       1");
  EXPECT_FALSE(std::filesystem::exists(home.home() / "ran"));
}

// On an X display of the test's own the probes find the display, the permissions (an X client
// needs none) and an unlocked session.
TEST_F(OwnerReportsTest, OnAnXDisplayStatusAndRequestPermissionsReportWhatTheProbesFind) {
  if (!XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  XvfbDisplay display;
  ASSERT_TRUE(display.ready()) << display.whyNotReady();
  const CompanionProcess::Options onDisplay{.environment = {display.environment()}};
  const auto status = home.run({"status"}, onDisplay);
  ASSERT_EQ(status.exit.status, 0) << status.err;
  const auto lines = linesOf(status.out);
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[7],
            "macOS TCC Status:     ScreenRecording=GRANTED | Accessibility=GRANTED | "
            "ScreenLocked=NO");
  EXPECT_TRUE(
      std::regex_match(lines[8], std::regex(R"(Displays \(1\):        .*1920.+1080.* \[id=\d+\])")))
      << lines[8];

  const auto result = home.run({"request-permissions"}, onDisplay);
  EXPECT_EQ(result.exit.status, 0);
  EXPECT_EQ(result.out,
            "Requesting macOS Screen Recording and Accessibility permissions via standard Apple "
            "dialogs...\n"
            "Screen Recording Granted: YES\n"
            "Accessibility Granted:    YES\n");
}

// A Wayland session's X display (XWayland) answers like any X display, yet shows only X
// programs: the reports say the desktop needs an X11 session, with nothing granted.
TEST_F(OwnerReportsTest, OnAWaylandDesktopStatusAndRequestPermissionsSayItNeedsAnX11Session) {
  if (!XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  XvfbDisplay display;
  ASSERT_TRUE(display.ready()) << display.whyNotReady();
  const CompanionProcess::Options onWayland{
      .environment = {display.environment(), "WAYLAND_DISPLAY=wayland-test"}};
  const std::string notice =
      "The desktop runs a Wayland session, which the companion can neither see nor control: the "
      "desktop needs an X11 session. Log out, choose an X11 session on the login screen (its "
      "gear or session menu, for example \"GNOME on Xorg\" or \"Plasma (X11)\"), and log in "
      "again. Terminals, files, audio, projects and AI work as before.";

  const auto status = home.run({"status"}, onWayland);
  ASSERT_EQ(status.exit.status, 0) << status.err;
  const auto lines = linesOf(status.out);
  ASSERT_EQ(lines.size(), 16u) << status.out;
  EXPECT_EQ(lines[7],
            "macOS TCC Status:     ScreenRecording=NOT_GRANTED | Accessibility=NOT_GRANTED | "
            "ScreenLocked=NO");
  EXPECT_EQ(lines[8], "Desktop Session:      " + notice);
  EXPECT_EQ(lines[15], "Paired Devices:       0");

  const auto result = home.run({"request-permissions"}, onWayland);
  EXPECT_EQ(result.exit.status, 0);
  EXPECT_EQ(result.out,
            "Requesting macOS Screen Recording and Accessibility permissions via standard Apple "
            "dialogs...\n"
            "Screen Recording Granted: PENDING_USER_APPROVAL\n"
            "Accessibility Granted:    PENDING_USER_APPROVAL\n" +
                notice + "\n");
}

TEST_F(OwnerReportsTest, WithoutADisplayRequestPermissionsReportsThemPending) {
  const auto result = home.run({"request-permissions"}, {.environment = {"DISPLAY="}});
  EXPECT_EQ(result.exit.status, 0);
  EXPECT_EQ(result.out,
            "Requesting macOS Screen Recording and Accessibility permissions via standard Apple "
            "dialogs...\n"
            "Screen Recording Granted: PENDING_USER_APPROVAL\n"
            "Accessibility Granted:    PENDING_USER_APPROVAL\n");
}

}  // namespace
}  // namespace quillane
