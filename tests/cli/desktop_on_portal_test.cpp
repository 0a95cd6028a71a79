// The daemon on a Wayland desktop served through the desktop portal (the tests' stand-in portal
// on a private session bus, no compositor socket), end to end: an owner who refuses or closes
// the portal's dialog gets the plain "not granted" words on the phone (snapshot, input), in
// `request-permissions` and in `status`; one who allows it gets the choice kept in a private
// token file; a dialog that fails grants nothing; and a phone's status request is answered
// while a dialog waits for the owner. The stand-in's PipeWire connection carries no frames,
// which these tests never need.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake_login1.h"
#include "test_support/relay_served_daemon.h"
#include "test_support/spawned_process.h"
#include "test_support/temp_dir.h"

namespace quillane {
namespace {

using Type = ApplicationPayloadType;

constexpr const char* kNotGranted =
    "The desktop's permission to share the screen and take input was not granted";

class DesktopOnPortalTest : public ::testing::Test {
 protected:
  // The stand-in portal answering Start with `answer` (0 granted, 1 refused, 2 closed), with
  // `more` of its options, on a bus of its own, and the daemon's session environment pointing
  // at it: a Wayland session whose socket no compositor holds, so neither GNOME's nor the
  // wlroots backend serves it.
  void servePortal(const char* answer, const std::vector<std::string>& more = {}) {
    ASSERT_TRUE(bus_.running()) << "dbus-daemon did not start";
    std::vector<std::string> arguments{QUILLANE_FAKE_DESKTOP_PORTAL, "--start-answer", answer};
    arguments.insert(arguments.end(), more.begin(), more.end());
    portal_ = std::make_unique<SpawnedProcess>(
        arguments, std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + bus_.address()});
    ASSERT_GE(portal_->waitForLine("ready"), 0) << "the stand-in portal did not start";
    daemon_.emplace(std::vector<std::string>{
        "XDG_RUNTIME_DIR=" + runtime_.path().string(), "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(),
        "WAYLAND_DISPLAY=wayland-no-compositor", "XDG_SESSION_TYPE=wayland"});
  }

  // The relay's error text for a request the daemon refuses as `phone` sent it; none when
  // answered.
  std::string refusalOf(TestPhone& phone, const RemoteApplicationPayload& payload) {
    const auto answer = daemon_->exchange(
        {.kind = "envelope", .envelope = phone.seal(payload, daemon_->channel, Date::now())});
    EXPECT_TRUE(answer) << "no answer";
    return answer ? answer->errorMessage.value_or("") : "";
  }

  static RemoteApplicationPayload snapshotRequest() {
    RemoteApplicationPayload frame{.type = Type::desktopFrameRequest};
    frame.desktopFrameRequest =
        DesktopFrameRequestCommand{.qualityPreset = DesktopStreamQualityPreset::balancedWifi};
    return frame;
  }

  std::filesystem::path configFile(const char* name) const {
    return daemon_->home() / ".config/quillane-vestrel" / name;
  }

  PrivateSystemBus bus_;
  TempDir runtime_;
  std::unique_ptr<SpawnedProcess> portal_;
  std::optional<RelayServedDaemon> daemon_;
};

TEST_F(DesktopOnPortalTest, ARefusedDialogReachesThePhoneAndTheOwnersReportsInPlainWords) {
  servePortal("1");
  ASSERT_TRUE(daemon_->serve({"--enable-desktop-input"})) << daemon_->daemon->err();
  TestPhone phone{"PHONE-PORTAL", "Portal Phone"};
  ASSERT_TRUE(daemon_->pairAndOpenSession(phone));

  // The snapshot's first use of the desktop shows the dialog; the owner says no.
  const std::string snapshot = refusalOf(phone, snapshotRequest());
  EXPECT_NE(snapshot.find(kNotGranted), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("request-permissions"), std::string::npos) << snapshot;

  RemoteApplicationPayload click{.type = Type::desktopInputEvent};
  click.desktopInput = DesktopInputEventCommand{.pointerAction = DesktopPointerAction::leftClick};
  const std::string input = refusalOf(phone, click);
  EXPECT_NE(input.find(kNotGranted), std::string::npos) << input;
  EXPECT_NE(readFileIfExists(configFile("audit.jsonl")).value_or("").find("REFUSED_NOT_GRANTED"),
            std::string::npos);

  const auto displays = daemon_->request(phone, {.type = Type::desktopDisplayListRequest});
  ASSERT_TRUE(displays && displays->tccSnapshot);
  EXPECT_FALSE(displays->tccSnapshot->screenRecordingGranted);
  EXPECT_FALSE(displays->tccSnapshot->accessibilityGranted);

  // The owner's console asks again (the stand-in says no again) and waits for the answer.
  const auto permissions = daemon_->run({"request-permissions"});
  ASSERT_EQ(permissions.exit.status, 0) << permissions.err;
  EXPECT_NE(permissions.out.find("Screen Recording Granted: PENDING_USER_APPROVAL\n"),
            std::string::npos)
      << permissions.out;
  EXPECT_NE(permissions.out.find("Desktop Backend:          desktop portal (Wayland)"),
            std::string::npos)
      << permissions.out;
  EXPECT_NE(permissions.out.find(std::string("Desktop Permission:       ") + kNotGranted),
            std::string::npos)
      << permissions.out;

  const auto status = daemon_->run({"status"});
  ASSERT_EQ(status.exit.status, 0) << status.err;
  EXPECT_NE(status.out.find(std::string("Desktop Permission:   ") + kNotGranted), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("ScreenRecording=NOT_GRANTED | Accessibility=NOT_GRANTED"),
            std::string::npos)
      << status.out;
  EXPECT_FALSE(std::filesystem::exists(configFile("desktop-portal-token")));
}

TEST_F(DesktopOnPortalTest, AnAllowedDialogIsReportedGrantedAndTheChoiceKeptPrivate) {
  servePortal("0");
  const auto permissions = daemon_->run({"request-permissions"});
  ASSERT_EQ(permissions.exit.status, 0) << permissions.err;
  EXPECT_NE(permissions.out.find("Screen Recording Granted: YES\n"), std::string::npos)
      << permissions.out;
  EXPECT_NE(permissions.out.find("Accessibility Granted:    YES\n"), std::string::npos)
      << permissions.out;
  EXPECT_NE(permissions.out.find("Desktop Permission:       granted in the desktop portal's "
                                 "dialog; the choice is kept"),
            std::string::npos)
      << permissions.out;
  EXPECT_EQ(permissions.out.find(kNotGranted), std::string::npos) << permissions.out;

  const auto token = configFile("desktop-portal-token");
  EXPECT_EQ(readFileIfExists(token), "granted-1");
  struct stat status {};
  ASSERT_EQ(::stat(token.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// Granted means a session started: a dialog whose devices step the portal fails grants
// nothing, and the owner is told why.
TEST_F(DesktopOnPortalTest, ADialogThatFailsIsReportedNotGrantedWithItsReason) {
  servePortal("0", {"--fail", "SelectDevices"});
  const auto permissions = daemon_->run({"request-permissions"});
  ASSERT_EQ(permissions.exit.status, 0) << permissions.err;
  for (const char* line :
       {"Screen Recording Granted: PENDING_USER_APPROVAL\n",
        "Accessibility Granted:    PENDING_USER_APPROVAL\n",
        "Desktop Permission:       The desktop portal refused to choose the devices: SelectDevices "
        "failed in the portal's backend. The desktop's permission to share the screen and take "
        "input was not granted"}) {
    EXPECT_NE(permissions.out.find(line), std::string::npos) << line << permissions.out;
  }
  EXPECT_EQ(permissions.out.find("granted in the desktop portal's dialog"), std::string::npos)
      << permissions.out;
  EXPECT_FALSE(std::filesystem::exists(configFile("desktop-portal-refused")))
      << "a failure is not the owner's no";
}

// A snapshot opens the portal's session and the owner's dialog stays up (Start held); the
// phone's status request meanwhile is answered, without waiting for the owner.
TEST_F(DesktopOnPortalTest, AStatusRequestIsAnsweredWhileTheDialogWaitsForTheOwner) {
  servePortal("0", {"--hold", "Start"});
  ASSERT_TRUE(daemon_->serve({"--enable-desktop-input"})) << daemon_->daemon->err();
  TestPhone phone{"PHONE-PORTAL", "Portal Phone"};
  ASSERT_TRUE(daemon_->pairAndOpenSession(phone));

  const RelayWirePacket snapshot{
      .kind = "envelope",
      .requestId = "snapshot-behind-the-dialog",
      .envelope = phone.seal(snapshotRequest(), daemon_->channel, Date::now())};
  ASSERT_TRUE(
      daemon_->relay.sendToMac(daemon_->channel, encodeJsonText(snapshot, DateForm::wireMillis)));
  ASSERT_GE(portal_->waitForLine("held Start"), 0) << "the snapshot showed no dialog";

  // The exchange waits one generous deadline; the dialog waits for the test.
  const auto status = daemon_->request(phone, {.type = Type::macStatusRequest});
  ASSERT_TRUE(status && status->macStatus) << "no status while the dialog was up";
  EXPECT_TRUE(status->macStatus->tccPermissions.screenRecordingGranted);
  portal_->writeLine("answer");
}

}  // namespace
}  // namespace quillane
