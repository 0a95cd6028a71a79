// The snapshot service and the input controller over the real X11 backends, on an Xvfb of the
// test's own with the recording client, and the lock state from a stand-in logind.
#include <gtest/gtest.h>

#include "core/desktop/desktop_input_injection_controller.h"
#include "core/desktop/jpeg_test_decoder.h"
#include "core/desktop/screen_snapshot_service.h"
#include "core/security/sanitized_audit_logger.h"
#include "platform/console_lock_probe.h"
#include "shared/security/security_policy_error.h"
#include "test_support/fake_logind.h"
#include "test_support/xvfb_display.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

class DesktopOnX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
    display = std::make_unique<XvfbDisplay>(serverArguments());
    ASSERT_TRUE(display->ready());
    recorder = display->startRecorder({"--class", "QuadrantPainter"});
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(logind.ready());
    const std::string name = display->name();
    // As the daemon makes them: grabs show the pointer.
    capturer = makeScreenCapturer(name, 3s, PointerInGrabs::drawn);
    snapshots = std::make_shared<ScreenSnapshotService>(capturer, makeWindowLister(name), [name] {
      return makeScreenCapturer(name, 3s, PointerInGrabs::drawn);
    });
    input = std::make_shared<DesktopInputInjectionController>(makeInputInjector(name), capturer,
                                                              makeConsoleLockProbe());
  }

  virtual std::vector<std::string> serverArguments() { return {}; }

  // The input events the recorder got from line `from` on.
  std::vector<std::string> eventsFrom(std::size_t from) {
    std::vector<std::string> events;
    const auto lines = recorder->lines();
    for (std::size_t i = from; i < lines.size(); ++i) events.push_back(lines[i]);
    return events;
  }

  DesktopInputAckEvent run(const DesktopInputEventCommand& command) {
    return input->executeInputCommand(command, {.desktopInputAuthorized = true}, "PHONE-X", audit,
                                      false);
  }

  FakeLogind logind;
  std::unique_ptr<XvfbDisplay> display;
  std::unique_ptr<SpawnedProcess> recorder;
  std::shared_ptr<ScreenCapturer> capturer;
  std::shared_ptr<ScreenSnapshotService> snapshots;
  std::shared_ptr<DesktopInputInjectionController> input;
  SanitizedAuditLogger audit;
};

TEST_F(DesktopOnX11Test, SnapshotsListsAndPermissionsComeFromTheDisplay) {
  EXPECT_TRUE(snapshots->isScreenRecordingGranted());
  EXPECT_TRUE(input->isAccessibilityTrusted(false));
  EXPECT_FALSE(input->isMacSessionScreenLocked());

  const auto displays = snapshots->listDisplays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].name, "Primary Display (1920\u00d71080)");
  EXPECT_TRUE(displays[0].isMain);
  EXPECT_EQ(snapshots->listVisibleApplicationNames(), std::vector<std::string>{"QuadrantPainter"});
  // System owners, helpers, panels and popups are no applications; a hidden window is none.
  std::vector<std::unique_ptr<SpawnedProcess>> others;
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--class", "Notes", "--geometry", "300x200+50+50"},
        {"--class", "Dock", "--geometry", "300x40+0+1000"},
        {"--class", "NetworkHelper", "--geometry", "100x100+400+400"},
        {"--class", "Panel", "--geometry", "1920x30+0+0", "--window-type", "DOCK"},
        {"--class", "Tooltip", "--geometry", "80x20+10+10", "--override-redirect"},
        {"--class", "Hidden", "--unmapped"}}) {
    others.push_back(display->startRecorder(arguments));
    ASSERT_TRUE(others.back());
  }
  EXPECT_EQ(snapshots->listVisibleApplicationNames(),
            (std::vector<std::string>{"Notes", "QuadrantPainter"}));
  others.clear();

  for (const auto& [preset, width, height] :
       {std::tuple{DesktopStreamQualityPreset::balancedWifi, 1190, 670},
        std::tuple{DesktopStreamQualityPreset::nativeRetina, 1920, 1080}}) {
    const auto frame = snapshots->captureDesktopFrame({.qualityPreset = preset});
    EXPECT_EQ(frame.displayID, displays[0].displayID);
    const auto decoded = decodeJpeg(base64Decode(frame.imageDataBase64).value());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, width);
    EXPECT_EQ(decoded->height, height);
    // Red, green, blue and white quadrants, as the recorder drew them.
    EXPECT_TRUE(closeColour(decoded->pixelAt(width / 4, height / 4), {0, 0, 255}));
    EXPECT_TRUE(closeColour(decoded->pixelAt(width * 3 / 4, height / 4), {0, 255, 0}));
    EXPECT_TRUE(closeColour(decoded->pixelAt(width / 4, height * 3 / 4), {255, 0, 0}));
    EXPECT_TRUE(closeColour(decoded->pixelAt(width * 3 / 4, height * 3 / 4), {255, 255, 255}));
  }
}

// A snapshot shows the pointer where it is (Xvfb's own picture: black and white in a 16 × 16
// square around the hot spot), whether it is grabbed at once or comes from the capture feed.
TEST_F(DesktopOnX11Test, SnapshotsShowThePointerWhereItIs) {
  auto notRedAround = [](const DecodedJpeg& picture, int x, int y) {
    int count = 0;
    for (int dy = -8; dy < 8; ++dy) {
      for (int dx = -8; dx < 8; ++dx) {
        if (!closeColour(picture.pixelAt(x + dx, y + dy), {0, 0, 255}, 60)) ++count;
      }
    }
    return count;
  };
  auto pointer = makeInputInjector(display->name());
  for (const auto& [x, y] : {std::pair{300, 200}, std::pair{650, 400}}) {
    pointer->movePointer(x, y);
    snapshots->invalidateFrameCache();
    const auto frame = snapshots->captureDesktopFrame(
        {.qualityPreset = DesktopStreamQualityPreset::nativeRetina, .customJpegQuality = 0.95});
    const auto decoded = decodeJpeg(base64Decode(frame.imageDataBase64).value());
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->width, 1920);
    EXPECT_GE(notRedAround(*decoded, x + 1, y + 1), 120) << x << "," << y;
    EXPECT_EQ(notRedAround(*decoded, 480, 120), 0);
  }
}

TEST_F(DesktopOnX11Test, InputArrivesInOrderUntilTheSessionLocks) {
  const std::size_t start = recorder->lines().size();
  EXPECT_EQ(run({.pointerAction = DesktopPointerAction::leftClick,
                 .normalizedX = 0.25,
                 .normalizedY = 0.5})
                .actionSummary,
            "left_click @ (480, 540)");
  run({.pointerAction = DesktopPointerAction::scroll,
       .normalizedX = 0.25,
       .normalizedY = 0.5,
       .scrollDeltaY = -40});
  run({.keyCode = 0, .modifiers = {"ctrl"}});
  run({.textInput = "\u00e9\u20ac\U0001F600"});
  ASSERT_GE(recorder->waitForLine("key_release 0x101f600 0x0", 20s, start), 0);
  EXPECT_EQ(eventsFrom(start),
            (std::vector<std::string>{
                "motion 480 540", "button_press 1", "button_release 1", "motion 480 540",
                "button_press 5", "button_release 5", "key_press 0xffe3 0x0", "key_press 0x61 0x4",
                "key_release 0x61 0x4", "key_release 0xffe3 0x4", "key_press 0xe9 0x0",
                "key_release 0xe9 0x0", "key_press 0x10020ac 0x0", "key_release 0x10020ac 0x0",
                "key_press 0x101f600 0x0", "key_release 0x101f600 0x0"}));

  // Input switched off: refused and audited, nothing posted.
  std::size_t before = recorder->lines().size();
  try {
    input->executeInputCommand({.pointerAction = DesktopPointerAction::leftClick},
                               {.desktopInputAuthorized = false}, "PHONE-X", audit, false);
    ADD_FAILURE() << "not refused";
  } catch (const SecurityPolicyError& error) {
    EXPECT_EQ(error.errorCase(), SecurityPolicyError::Case::desktopInputDisabledByPolicy);
  }
  EXPECT_EQ(audit.recentEntries(1).at(0).outcome, "GATED_CAPABILITY_DISABLED");

  ASSERT_TRUE(logind.send("locked 1"));
  EXPECT_TRUE(input->isMacSessionScreenLocked());
  try {
    run({.pointerAction = DesktopPointerAction::leftClick});
    ADD_FAILURE() << "not refused";
  } catch (const SecurityPolicyError& error) {
    EXPECT_EQ(error.errorCase(), SecurityPolicyError::Case::macScreenLockedRefused);
  }
  EXPECT_EQ(audit.recentEntries(1).at(0).outcome, "REFUSED_SCREEN_LOCKED");
  // Unlocked, a move follows on the same connection to the display: had either refused click
  // been posted, its events would have reached the recorder before the move's.
  ASSERT_TRUE(logind.send("locked 0"));
  EXPECT_FALSE(input->isMacSessionScreenLocked());
  run({.pointerAction = DesktopPointerAction::move, .normalizedX = 0.75, .normalizedY = 0.25});
  ASSERT_GE(recorder->waitForLine("motion 1440 270", 20s, before), 0);
  EXPECT_EQ(eventsFrom(before), std::vector<std::string>{"motion 1440 270"});
}

class DesktopOnX11WithoutXTestTest : public DesktopOnX11Test {
  std::vector<std::string> serverArguments() override { return {"-extension", "XTEST"}; }
};

TEST_F(DesktopOnX11WithoutXTestTest, InputIsRefusedAsMissingPermission) {
  EXPECT_FALSE(input->isAccessibilityTrusted(false));
  EXPECT_TRUE(snapshots->isScreenRecordingGranted());
  try {
    run({.pointerAction = DesktopPointerAction::move});
    ADD_FAILURE() << "not refused";
  } catch (const SecurityPolicyError& error) {
    EXPECT_EQ(error.errorCase(), SecurityPolicyError::Case::macTCCPermissionMissing);
  }
  EXPECT_EQ(audit.recentEntries(1).at(0).outcome, "MISSING_ACCESSIBILITY_TCC");
}

}  // namespace
}  // namespace quillane
