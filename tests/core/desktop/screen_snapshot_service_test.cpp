#include "core/desktop/screen_snapshot_service.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/desktop/desktop_input_injection_controller.h"
#include "core/desktop/desktop_permission_refused_error.h"
#include "core/desktop/jpeg_test_decoder.h"
#include "core/desktop/screen_capture_error.h"
#include "core/desktop/wayland_session_error.h"
#include "shared/security/security_policy_error.h"
#include "test_support/eventually.h"
#include "test_support/fake_desktop_platform.h"
#include "test_support/manual_time_source.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;
using Preset = DesktopStreamQualityPreset;

class ScreenSnapshotServiceTest : public ::testing::Test {
 protected:
  ScreenSnapshotServiceTest() {
    service = std::make_unique<ScreenSnapshotService>(
        std::make_shared<FakeScreenCapturer>(control, "request"), windows,
        [this] { return std::make_unique<FakeScreenCapturer>(control, "feed"); }, time, session);
  }

  DesktopFramePacket snapshot(DesktopFrameRequestCommand request = {
                                  .qualityPreset = Preset::balancedWifi}) {
    return service->captureDesktopFrame(request);
  }

  void advance(std::chrono::duration<double> by) { time->advance(by.count()); }
  // Moves time once the running feed has armed its wait for the next grab (the feed's is the
  // only wait), so that the move reaches it.
  void advanceFeed(std::chrono::duration<double> by) {
    ASSERT_TRUE(eventually([&] { return time->pendingTimers() == 1; }));
    advance(by);
  }

  std::shared_ptr<FakeScreenCapturer::Control> control =
      std::make_shared<FakeScreenCapturer::Control>();
  std::shared_ptr<FakeWindowLister> windows = std::make_shared<FakeWindowLister>();
  std::shared_ptr<FakeDesktopSessionProbe> session = std::make_shared<FakeDesktopSessionProbe>();
  const std::shared_ptr<ManualTimeSource> time =
      std::make_shared<ManualTimeSource>(Date::fromSecondsSince1970(1.8e9));
  std::unique_ptr<ScreenSnapshotService> service;
};

TEST(ScreenSnapshotNamingTest, DisplaysAreNamedMainFirstWithTheirSizes) {
  const std::vector<ScreenMonitor> monitors{
      {.id = 11, .name = "DP-1", .bounds = {0, 0, 1512, 982}, .primary = true},
      {.id = 12, .name = "HDMI-1", .bounds = {1512, 0, 1920, 1080}},
      {.id = 13, .name = "DP-2", .bounds = {3432, 0, 2560, 1440}},
  };
  const auto displays = ScreenSnapshotService::describeDisplays(monitors);
  ASSERT_EQ(displays.size(), 3u);
  EXPECT_EQ(displays[0],
            (MacDisplayDescriptor{11, "Primary Display (1512\u00d7982)", 1512, 982, 1.0, true}));
  EXPECT_EQ(displays[1].name, "External Display #2 (1920\u00d71080)");
  EXPECT_EQ(displays[2].name, "External Display #3 (2560\u00d71440)");
  EXPECT_FALSE(displays[1].isMain);
  EXPECT_EQ(displays[2].displayID, 13u);

  // A desktop that scales its monitors: each in points at its scale, named by its points; a
  // scale below 1 counts as 1.
  const auto scaled = ScreenSnapshotService::describeDisplays({
      {.id = 21,
       .bounds = {0, 0, 2560, 1440},
       .widthPoints = 1280,
       .heightPoints = 720,
       .pixelScale = 2},
      {.id = 22,
       .bounds = {2560, 0, 1920, 1080},
       .widthPoints = 1280,
       .heightPoints = 720,
       .pixelScale = 1.5},
      {.id = 23, .bounds = {4480, 0, 800, 600}, .pixelScale = 0.5},
  });
  ASSERT_EQ(scaled.size(), 3u);
  EXPECT_EQ(scaled[0],
            (MacDisplayDescriptor{21, "Primary Display (1280\u00d7720)", 1280, 720, 2.0, true}));
  EXPECT_EQ(scaled[1], (MacDisplayDescriptor{22, "External Display #2 (1280\u00d7720)", 1280, 720,
                                             1.5, false}));
  EXPECT_EQ(scaled[2],
            (MacDisplayDescriptor{23, "External Display #3 (800\u00d7600)", 800, 600, 1.0, false}));

  // Nothing listed (the display cannot be reached): still one entry.
  const auto fallback = ScreenSnapshotService::describeDisplays({});
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].name, "Built-in Liquid Retina XDR Display");
  EXPECT_TRUE(fallback[0].isMain);
  EXPECT_EQ(fallback[0].widthPoints, 1);
}

TEST(ScreenSnapshotSettingsTest, RequestValuesAreBoundedAndSizesHaveAFloor) {
  struct Case {
    DesktopFrameRequestCommand request;
    double scale, quality;
    std::int64_t fps;
  };
  const Case cases[] = {
      {{.qualityPreset = Preset::cellularSaver}, 0.42, 0.48, 6},
      {{.qualityPreset = Preset::nativeRetina}, 1.0, 0.9, 10},
      {{.qualityPreset = Preset::balancedWifi, .customScaleFactor = 0.05}, 0.2, 0.68, 12},
      {{.qualityPreset = Preset::highClarity, .customScaleFactor = 3.0}, 1.0, 0.82, 15},
      {{.qualityPreset = Preset::highClarity, .customJpegQuality = 0.99}, 0.8, 0.95, 15},
      {{.qualityPreset = Preset::highClarity, .customJpegQuality = 0.01}, 0.8, 0.2, 15},
  };
  for (const Case& c : cases) {
    const auto settings = ScreenSnapshotService::settingsFor(c.request);
    EXPECT_DOUBLE_EQ(settings.scale, c.scale);
    EXPECT_DOUBLE_EQ(settings.jpegQuality, c.quality);
    EXPECT_EQ(settings.framesPerSecond, c.fps);
  }
  using Size = std::pair<std::int32_t, std::int32_t>;
  EXPECT_EQ(ScreenSnapshotService::encodedSize(1440, 900, 0.2), (Size{320, 200}));
  EXPECT_EQ(ScreenSnapshotService::encodedSize(1920, 1080, 0.62), (Size{1190, 670}));
  EXPECT_EQ(ScreenSnapshotService::encodedSize(1920, 1080, 1.0), (Size{1920, 1080}));
  EXPECT_EQ(SnapshotJpegEncoder::turboQuality(0.05), 10);
  EXPECT_EQ(SnapshotJpegEncoder::turboQuality(0.68), 68);
}

TEST(ScreenSnapshotApplicationsTest, OnScreenOwnersFirstWithoutSystemNamesOrRepeats) {
  std::vector<DesktopWindow> windows{
      {.ownerName = "Terminal", .onScreen = true},
      {.ownerName = "Dock", .onScreen = true},
      {.ownerName = "Mail", .onScreen = false},
      {.ownerName = "Panel", .onScreen = true, .ordinary = false},
      {.ownerName = "", .onScreen = true},
      {.ownerName = "UpdaterHelper", .onScreen = true},
      {.ownerName = "PickerUIService", .onScreen = true},
      {.ownerName = "Terminal", .onScreen = true},
      {.ownerName = "Editor", .onScreen = true},
      {.ownerName = "Mail", .onScreen = true},
  };
  EXPECT_EQ(ScreenSnapshotService::visibleApplicationNames(windows),
            (std::vector<std::string>{"Terminal", "Editor", "Mail"}));

  std::vector<DesktopWindow> many;
  for (int i = 1; i <= 13; ++i)
    many.push_back({.ownerName = "App" + std::to_string(i), .onScreen = true});
  const auto names = ScreenSnapshotService::visibleApplicationNames(many);
  ASSERT_EQ(names.size(), 12u);
  EXPECT_EQ(names.back(), "App12");
}

TEST_F(ScreenSnapshotServiceTest, ASnapshotIsAJpegOfTheChosenDisplayAtThePresetSize) {
  control->monitors.push_back({.id = 9, .name = "HDMI-1", .bounds = {1920, 0, 1280, 1024}});
  const DesktopFramePacket first = snapshot();
  EXPECT_EQ(first.frameSequence, 1u);
  EXPECT_EQ(first.displayID, 7u);
  EXPECT_EQ(first.sourceWidthPoints, 1920);
  EXPECT_EQ(first.sourceHeightPoints, 1080);
  EXPECT_EQ(first.encodedWidthPixels, 1190);
  EXPECT_EQ(first.encodedHeightPixels, 670);
  EXPECT_EQ(first.codec, "jpeg-sck");
  EXPECT_EQ(first.qualityPreset, Preset::balancedWifi);
  EXPECT_GE(first.captureLatencyMs, 1);
  EXPECT_EQ(first.timestamp, Date::fromSecondsSince1970(1.8e9));
  const auto decoded = decodeJpeg(base64Decode(first.imageDataBase64).value());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 1190);
  EXPECT_EQ(decoded->height, 670);
  EXPECT_TRUE(closeColour(decoded->pixelAt(600, 300), {10, 20, 200}));

  // The second display by its id; an unknown id gets the main display. One counter for all.
  const auto second = snapshot({.displayID = 9, .qualityPreset = Preset::nativeRetina});
  EXPECT_EQ(second.frameSequence, 2u);
  EXPECT_EQ(second.displayID, 9u);
  EXPECT_EQ(second.encodedWidthPixels, 1280);
  const auto unknown = snapshot({.displayID = 12345, .qualityPreset = Preset::cellularSaver});
  EXPECT_EQ(unknown.frameSequence, 3u);
  EXPECT_EQ(unknown.displayID, 7u);

  // A display at scale 2: its pixels are grabbed, and the snapshot is sized in its points.
  control->monitors.push_back({.id = 10,
                               .bounds = {3200, 0, 2560, 1440},
                               .widthPoints = 1280,
                               .heightPoints = 720,
                               .pixelScale = 2});
  const auto scaled = snapshot({.displayID = 10, .qualityPreset = Preset::nativeRetina});
  EXPECT_EQ(scaled.sourceWidthPoints, 1280);
  EXPECT_EQ(scaled.sourceHeightPoints, 720);
  EXPECT_EQ(scaled.encodedWidthPixels, 1280);
  EXPECT_EQ(scaled.encodedHeightPixels, 720);
  {
    std::lock_guard guard(control->mutex);
    for (const ScreenRect& area :
         {ScreenRect{1920, 0, 1280, 1024}, ScreenRect{3200, 0, 2560, 1440}}) {
      EXPECT_NE(std::find(control->areas.begin(), control->areas.end(), area),
                control->areas.end());
    }
  }
}

TEST_F(ScreenSnapshotServiceTest, FreshFeedFramesAreServedUntilInvalidatedOrOld) {
  snapshot();
  ASSERT_TRUE(eventually([&] { return control->grabCount("feed") >= 1; }));
  const int direct = control->grabCount("request");

  // A feed frame grabbed at this moment is fresh: no grab of its own.
  snapshot();
  EXPECT_EQ(control->grabCount("request"), direct);

  // Input happened: frames grabbed before it are not served.
  service->invalidateFrameCache();
  snapshot();
  EXPECT_EQ(control->grabCount("request"), direct + 1);

  // A frame grabbed after the invalidation is served again...
  const int feedFrames = control->grabCount("feed");
  advanceFeed(1s);  // a period of the feed at most
  ASSERT_TRUE(eventually([&] { return control->grabCount("feed") > feedFrames; }));
  snapshot();
  EXPECT_EQ(control->grabCount("request"), direct + 1);

  // ...but not once it is 0.12 s old.
  control->pause("feed");
  advance(120ms);
  snapshot();
  EXPECT_EQ(control->grabCount("request"), direct + 2);
  control->resume();
}

TEST_F(ScreenSnapshotServiceTest, TheFeedStopsAfterThirtySecondsWithoutARequest) {
  snapshot();
  ASSERT_TRUE(service->captureFeedRunning());
  ASSERT_TRUE(eventually([&] { return control->grabCount("feed") >= 1; }));
  advanceFeed(1s);
  ASSERT_TRUE(eventually([&] { return control->grabCount("feed") >= 2; }));

  const int before = control->grabCount("feed");
  advanceFeed(28s);
  ASSERT_TRUE(eventually([&] { return control->grabCount("feed") > before; }));
  EXPECT_TRUE(service->captureFeedRunning());

  advanceFeed(2s);
  ASSERT_TRUE(eventually([&] { return !service->captureFeedRunning(); }));
  // The ended feed waits for nothing: however long no one asks, nothing more is grabbed.
  const int stopped = control->grabCount("feed");
  EXPECT_EQ(time->pendingTimers(), 0u);
  advance(60s);
  EXPECT_EQ(control->grabCount("feed"), stopped);

  // The next request starts a feed again.
  snapshot();
  EXPECT_TRUE(service->captureFeedRunning());
  ASSERT_TRUE(eventually([&] { return control->grabCount("feed") > stopped; }));
}

TEST_F(ScreenSnapshotServiceTest, AnUnreachableDisplayOrAFailedGrabIsRefused) {
  control->reachable = false;
  try {
    snapshot();
    ADD_FAILURE() << "no refusal";
  } catch (const SecurityPolicyError& error) {
    EXPECT_EQ(error.errorCase(), SecurityPolicyError::Case::macTCCPermissionMissing);
    EXPECT_EQ(error.value(), "Screen Recording (ScreenCaptureKit)");
  }
  EXPECT_FALSE(service->isScreenRecordingGranted());
  EXPECT_EQ(service->listDisplays().size(), 1u);

  control->reachable = true;
  control->grabsFail = true;
  EXPECT_FALSE(service->isScreenRecordingGranted());
  try {
    snapshot();
    ADD_FAILURE() << "no refusal";
  } catch (const ScreenCaptureError& error) {
    EXPECT_EQ(error.code(), -11);
    EXPECT_STREQ(error.what(), "ScreenCaptureKit frame capture timed out.");
  }
  control->grabsFail = false;
  EXPECT_TRUE(service->isScreenRecordingGranted());
}

TEST_F(ScreenSnapshotServiceTest, TheOwnersNoInTheDesktopsDialogIsRefusedWithItsWords) {
  const std::string notGranted = "not granted: allow it in the dialog";
  const auto arrange = [&](std::optional<std::string> refusal, std::optional<std::string> onUse) {
    std::lock_guard guard(control->mutex);
    control->refusal = std::move(refusal);
    control->refusalOnUse = std::move(onUse);
  };
  // Refused before the request, or in the dialog the request's own first use showed.
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before);
    before ? arrange(notGranted, std::nullopt) : arrange(std::nullopt, notGranted);
    try {
      snapshot();
      ADD_FAILURE() << "no refusal";
    } catch (const DesktopPermissionRefusedError& error) {
      EXPECT_EQ(error.what(), notGranted);
    }
    EXPECT_EQ(service->screenRecordingRefusal(), notGranted);
  }
  EXPECT_EQ(control->grabCount("request") + control->grabCount("feed"), 0);

  // Asking shows the desktop's dialog without waiting; the owner's console waits apart.
  service->requestScreenRecordingAccess();
  service->awaitScreenRecordingAnswer();
  {
    std::lock_guard guard(control->mutex);
    EXPECT_EQ(control->asks, 1);
    EXPECT_EQ(control->awaits, 1);
  }
  // Once the owner says yes, snapshots are served again.
  arrange(std::nullopt, std::nullopt);
  EXPECT_FALSE(snapshot().imageDataBase64.empty());
  EXPECT_EQ(service->screenRecordingRefusal(), std::nullopt);
}

TEST_F(ScreenSnapshotServiceTest,
       AWaylandDesktopNoBackendServesIsNeverGrabbedAndTheRefusalSaysWhy) {
  session->wayland = true;
  EXPECT_FALSE(service->isScreenRecordingGranted());
  try {
    snapshot();
    ADD_FAILURE() << "no refusal";
  } catch (const WaylandSessionError& error) {
    EXPECT_EQ(error.what(), std::string(WaylandSessionError::kNotice));
  }
  EXPECT_EQ(control->grabCount("request") + control->grabCount("feed"), 0);

  // A Wayland desktop that a backend serves is captured like any other.
  session->waylandBackend = DesktopBackendKind::gnomeWayland;
  EXPECT_TRUE(service->isScreenRecordingGranted());
  EXPECT_FALSE(snapshot().imageDataBase64.empty());
}

}  // namespace
}  // namespace quillane
