// The daemon on a wlroots desktop (a headless sway of the test's own), end to end: the owner's
// reports name the backend, and a phone over the test relay lists the display and the windows,
// takes a snapshot and watches a live stream of what the recording client shows, and its
// pointer, clicks, scrolling and typing (the longest text included) arrive in that window; the
// same on a monitor turned on its side, and a stream follows its monitor as the owner turns it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/desktop/desktop_input_injection_controller.h"
#include "core/desktop/jpeg_test_decoder.h"
#include "phone/media/h264_stream_decoder.h"
#include "shared/media/video_test_pictures.h"
#include "shared/text/bytes.h"
#include "test_support/mixed_typing_text.h"
#include "test_support/wayland_recorder.h"
#include "test_support/wlroots_served_desktop.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

// A suite of tests sharing one served desktop, the one `Suite::makeDesktop()` makes.
template <class Suite>
class ServedWlrootsSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (SwayWaylandStack::missingPrograms().empty()) desktop_ = Suite::makeDesktop();
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }
  void SetUp() override {
    if (!desktop_) GTEST_SKIP() << SwayWaylandStack::missingPrograms();
    ASSERT_TRUE(desktop_->ready()) << desktop_->whyNotReady();
  }

  static std::optional<RemoteApplicationPayload> request(const RemoteApplicationPayload& payload) {
    return desktop_->daemon().request(desktop_->phone(), payload);
  }
  static std::optional<RemoteApplicationPayload> input(DesktopInputEventCommand command) {
    RemoteApplicationPayload payload{.type = ApplicationPayloadType::desktopInputEvent};
    payload.desktopInput = std::move(command);
    return request(payload);
  }
  static SpawnedProcess& window() { return desktop_->recorder(); }

  static inline WlrootsServedDesktop* desktop_ = nullptr;
};

class DesktopOnWlrootsTest : public ServedWlrootsSuite<DesktopOnWlrootsTest> {
 public:
  // The window does a little work with every key, as owners' applications do, so that keys
  // sent faster than it reads them pile up, and stops reading for a second at kPauseKey.
  static WlrootsServedDesktop* makeDesktop() {
    return new WlrootsServedDesktop(
        {"--key-work-us", std::to_string(kKeyWork.count()), "--pause-on", "10023f8", "1000"});
  }
  // A key event every 28 us at the pace keys can be made, one every 83 us at the daemon's: at
  // 30 us the window needed more of a core than a run on two busy cores left it, and the text's
  // 5 s bound, not the window, ended the longest text.
  static constexpr std::chrono::microseconds kKeyWork{10};
  static constexpr const char* kPauseKey = "\u23f8";

 protected:
  // Types `text`, then clicks: the click reaches the window after the text's last key, on a
  // connection still open, and the window got every character in order.
  static void expectTypedWhole(const std::string& text) {
    const std::size_t from = window().lines().size();
    const auto typed = input({.textInput = text});
    ASSERT_TRUE(typed && typed->desktopInputAck)
        << (typed && typed->errorMessage ? *typed->errorMessage : desktop_->daemonOutput());
    EXPECT_TRUE(typed->desktopInputAck->applied);
    ASSERT_TRUE(input({.pointerAction = DesktopPointerAction::leftClick,
                       .normalizedX = 0.5,
                       .normalizedY = 0.5}));
    ASSERT_GE(window().waitForLine("button_release 1", 30s, from), 0)
        << "the window got " << typedTextOf(window().lines(), from).size()
        << " bytes of text, then " << window().lines().back();
    EXPECT_TRUE(typedTextOf(window().lines(), from) == text)
        << "the window got " << typedTextOf(window().lines(), from).size() << " of " << text.size()
        << " bytes of text";
  }
};

TEST_F(DesktopOnWlrootsTest, TheOwnersReportsNameTheBackendAndGrantBothPermissions) {
  const auto status = desktop_->daemon().run({"status"});
  ASSERT_EQ(status.exit.status, 0) << status.err;
  EXPECT_NE(status.out.find("Desktop Session:      wlroots (Wayland), through the compositor's "
                            "screencopy, virtual pointer and virtual keyboard\n"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("ScreenRecording=GRANTED | Accessibility=GRANTED"), std::string::npos)
      << status.out;

  const auto permissions = desktop_->daemon().run({"request-permissions"});
  ASSERT_EQ(permissions.exit.status, 0) << permissions.err;
  EXPECT_NE(permissions.out.find("Screen Recording Granted: YES\n"), std::string::npos);
  EXPECT_NE(permissions.out.find("Accessibility Granted:    YES\n"), std::string::npos);
  EXPECT_NE(permissions.out.find("Desktop Backend:          wlroots (Wayland)"), std::string::npos)
      << permissions.out;
}

TEST_F(DesktopOnWlrootsTest, APhoneListsTheDisplayAndTheWindowAndItsSnapshotShowsThePicture) {
  const auto displays = request({.type = ApplicationPayloadType::desktopDisplayListRequest});
  ASSERT_TRUE(displays && displays->displayList && displays->tccSnapshot);
  ASSERT_EQ(displays->displayList->size(), 1u);
  EXPECT_EQ(displays->displayList->front().widthPoints, 1920);
  EXPECT_EQ(displays->displayList->front().heightPoints, 1080);
  EXPECT_TRUE(displays->displayList->front().isMain);
  EXPECT_EQ(*displays->tccSnapshot, (MacTCCPermissionSnapshot{.screenRecordingGranted = true,
                                                              .accessibilityGranted = true,
                                                              .sessionScreenLocked = false}));

  const auto status = request({.type = ApplicationPayloadType::macStatusRequest});
  ASSERT_TRUE(status && status->macStatus);
  const auto& apps = status->macStatus->visibleApps;
  EXPECT_NE(std::find(apps.begin(), apps.end(), "quillane.recorder"), apps.end());

  RemoteApplicationPayload snapshot{.type = ApplicationPayloadType::desktopFrameRequest};
  snapshot.desktopFrameRequest =
      DesktopFrameRequestCommand{.qualityPreset = DesktopStreamQualityPreset::balancedWifi};
  const auto frame = request(snapshot);
  ASSERT_TRUE(frame && frame->desktopFrame)
      << (frame && frame->errorMessage ? *frame->errorMessage : desktop_->daemonOutput());
  const auto picture = decodeJpeg(base64Decode(frame->desktopFrame->imageDataBase64).value());
  ASSERT_TRUE(picture);
  const int width = picture->width;
  const int height = picture->height;
  EXPECT_TRUE(closeColour(picture->pixelAt(width / 4, height / 4), {0, 0, 255}));
  EXPECT_TRUE(closeColour(picture->pixelAt(width * 3 / 4, height / 4), {0, 255, 0}));
  EXPECT_TRUE(closeColour(picture->pixelAt(width / 4, height * 3 / 4), {255, 0, 0}));
  EXPECT_TRUE(closeColour(picture->pixelAt(width * 3 / 4, height * 3 / 4), {255, 255, 255}));
}

TEST_F(DesktopOnWlrootsTest, PointerClickScrollAndTextOfAnyScriptArriveInTheWindow) {
  const std::size_t from = window().lines().size();
  const auto clicked = input(
      {.pointerAction = DesktopPointerAction::leftClick, .normalizedX = 0.75, .normalizedY = 0.25});
  ASSERT_TRUE(clicked && clicked->desktopInputAck) << desktop_->daemonOutput();
  EXPECT_TRUE(clicked->desktopInputAck->applied);
  EXPECT_EQ(clicked->desktopInputAck->actionSummary, "left_click @ (1440, 270)");
  ASSERT_GE(window().waitForLine("button_release 1", 20s, from), 0);
  ASSERT_TRUE(input({.pointerAction = DesktopPointerAction::scroll,
                     .normalizedX = 0.5,
                     .normalizedY = 0.5,
                     .scrollDeltaY = -80}));
  ASSERT_GE(window().waitForLine("axis_discrete vertical 2", 20s, from), 0);
  const auto typed = input({.textInput = "a\u00e9\u20ac\u4e2d\n"});
  ASSERT_TRUE(typed && typed->desktopInputAck);
  EXPECT_TRUE(typed->desktopInputAck->applied);
  ASSERT_GE(window().waitForMatch(
                [](const std::string& line) { return line.starts_with("key_release 0xff0d"); }, 20s,
                from),
            0);

  const std::vector<std::string> lines = window().lines();
  const std::vector<std::string> since(lines.begin() + static_cast<long>(from), lines.end());
  EXPECT_EQ(pointerAtPress(lines, 1, from), "1440 270") << ::testing::PrintToString(since);
  std::vector<std::string> keys;
  for (const std::string& line : since) {
    if (line.starts_with("key_press ") && !line.starts_with("key_press 0xffe1")) {
      keys.push_back(line);
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"key_press 0x61 a", "key_press 0xe9 \u00e9",
                                            "key_press 0x10020ac \u20ac",
                                            "key_press 0x1004e2d \u4e2d", "key_press 0xff0d "}));
}

TEST_F(DesktopOnWlrootsTest, TheLongestTextArrivesWholeAndInOrderAndTheWindowStaysConnected) {
  // Typed as fast as keys could be made (over 20,000 characters a second), the window fell
  // behind and sway disconnected it.
  expectTypedWhole(mixedTypingText(DesktopInputInjectionController::kMaxTextCodePoints));
}

TEST_F(DesktopOnWlrootsTest, AWindowBusyForASecondWhileTextIsTypedGetsItAllAndStaysConnected) {
  // At a steady 6,000 characters a second, keys piled up while the window was busy and sway
  // disconnected it after half a second.
  expectTypedWhole(mixedTypingText(600) + kPauseKey + mixedTypingText(8000));
}

TEST_F(DesktopOnWlrootsTest, APhoneWatchesTheDesktopLiveAndClicksInsideTheStream) {
  RelayServedDaemon& daemon = desktop_->daemon();
  TestPhone& phone = desktop_->phone();
  RemoteApplicationPayload open{.type = ApplicationPayloadType::desktopStreamOpen};
  open.desktopStream = DesktopStreamFrame{.streamId = "wlr-1", .maxPixelWidth = 960};
  const auto opened = request(open);
  ASSERT_TRUE(opened && opened->desktopStream);
  ASSERT_FALSE(opened->desktopStream->ended.value_or(false))
      << opened->desktopStream->notice.value_or("");
  EXPECT_EQ(opened->desktopStream->width, 960);
  EXPECT_EQ(opened->desktopStream->height, 540);

  std::optional<DesktopStreamFrame> first;
  while (!first) {
    const auto pushed = daemon.nextPush(phone, 30s);
    ASSERT_TRUE(pushed) << desktop_->daemonOutput();
    if (pushed->desktopStream && pushed->desktopStream->frameSequence) {
      first = pushed->desktopStream;
    }
  }
  EXPECT_EQ(first->isKeyframe, true);
  H264StreamDecoder decoder;
  const auto picture =
      decoder.decode(first->sample().value(), first->parameterSets(), *first->presentationMillis);
  ASSERT_TRUE(picture);
  EXPECT_TRUE(test_pictures::near(picture->bgraAt(240, 135), 0, 0, 255));      // red
  EXPECT_TRUE(test_pictures::near(picture->bgraAt(720, 135), 0, 255, 0));      // green
  EXPECT_TRUE(test_pictures::near(picture->bgraAt(240, 405), 255, 0, 0));      // blue
  EXPECT_TRUE(test_pictures::near(picture->bgraAt(720, 405), 255, 255, 255));  // white

  const std::size_t from = window().lines().size();
  RemoteApplicationPayload click{.type = ApplicationPayloadType::desktopStreamData};
  click.desktopStream = DesktopStreamFrame{.streamId = "wlr-1",
                                           .ackSequence = 1,
                                           .input = std::vector{DesktopInputEventCommand{
                                               .pointerAction = DesktopPointerAction::rightClick,
                                               .normalizedX = 0.25,
                                               .normalizedY = 0.75}}};
  ASSERT_TRUE(daemon.sendStreamData(phone, click));
  ASSERT_GE(window().waitForLine("button_release 3", 20s, from), 0);
  EXPECT_EQ(pointerAtPress(window().lines(), 3, from), "480 810");

  RemoteApplicationPayload close{.type = ApplicationPayloadType::desktopStreamClose};
  close.desktopStream = DesktopStreamFrame{.streamId = "wlr-1"};
  ASSERT_TRUE(daemon.sendStreamData(phone, close));
  std::optional<std::string> ended;
  while (!ended) {
    const auto pushed = daemon.nextPush(phone, 30s);
    ASSERT_TRUE(pushed);
    if (pushed->desktopStream && pushed->desktopStream->ended.value_or(false)) {
      ended = pushed->desktopStream->notice.value_or("");
    }
  }
  EXPECT_EQ(ended, "closed by phone");
}

// A monitor turned on its side (sway's `transform 90`: portrait, its buffers turned the other
// way): the phone is told it is portrait, its snapshot and stream stand as the owner sees them,
// and a click lands where the phone pointed.
class DesktopOnTurnedWlrootsTest : public ServedWlrootsSuite<DesktopOnTurnedWlrootsTest> {
 public:
  static WlrootsServedDesktop* makeDesktop() {
    return new WlrootsServedDesktop({}, {"HEADLESS-1 resolution 1920x1080 transform 90"});
  }
};

TEST_F(DesktopOnTurnedWlrootsTest, ThePhoneSeesThePortraitScreenUprightAndClicksWhereItPoints) {
  const auto displays = request({.type = ApplicationPayloadType::desktopDisplayListRequest});
  ASSERT_TRUE(displays && displays->displayList);
  ASSERT_EQ(displays->displayList->size(), 1u);
  EXPECT_EQ(displays->displayList->front().widthPoints, 1080);
  EXPECT_EQ(displays->displayList->front().heightPoints, 1920);

  RemoteApplicationPayload snapshot{.type = ApplicationPayloadType::desktopFrameRequest};
  snapshot.desktopFrameRequest =
      DesktopFrameRequestCommand{.qualityPreset = DesktopStreamQualityPreset::balancedWifi};
  const auto frame = request(snapshot);
  ASSERT_TRUE(frame && frame->desktopFrame)
      << (frame && frame->errorMessage ? *frame->errorMessage : desktop_->daemonOutput());
  const auto picture = decodeJpeg(base64Decode(frame->desktopFrame->imageDataBase64).value());
  ASSERT_TRUE(picture);
  EXPECT_LT(picture->width, picture->height);
  const int width = picture->width;
  const int height = picture->height;
  EXPECT_TRUE(closeColour(picture->pixelAt(width / 4, height / 4), {0, 0, 255}));
  EXPECT_TRUE(closeColour(picture->pixelAt(width * 3 / 4, height / 4), {0, 255, 0}));
  EXPECT_TRUE(closeColour(picture->pixelAt(width / 4, height * 3 / 4), {255, 0, 0}));
  EXPECT_TRUE(closeColour(picture->pixelAt(width * 3 / 4, height * 3 / 4), {255, 255, 255}));

  RemoteApplicationPayload open{.type = ApplicationPayloadType::desktopStreamOpen};
  open.desktopStream = DesktopStreamFrame{.streamId = "turned", .maxPixelWidth = 540};
  const auto opened = request(open);
  ASSERT_TRUE(opened && opened->desktopStream);
  ASSERT_FALSE(opened->desktopStream->ended.value_or(false))
      << opened->desktopStream->notice.value_or("");
  EXPECT_EQ(opened->desktopStream->width, 540);
  EXPECT_EQ(opened->desktopStream->height, 960);
  std::optional<DesktopStreamFrame> first;
  while (!first) {
    const auto pushed = desktop_->daemon().nextPush(desktop_->phone(), 30s);
    ASSERT_TRUE(pushed) << desktop_->daemonOutput();
    if (pushed->desktopStream && pushed->desktopStream->frameSequence) {
      first = pushed->desktopStream;
    }
  }
  H264StreamDecoder decoder;
  const auto decoded =
      decoder.decode(first->sample().value(), first->parameterSets(), *first->presentationMillis);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(test_pictures::near(decoded->bgraAt(135, 240), 0, 0, 255));      // red
  EXPECT_TRUE(test_pictures::near(decoded->bgraAt(405, 240), 0, 255, 0));      // green
  EXPECT_TRUE(test_pictures::near(decoded->bgraAt(135, 720), 255, 0, 0));      // blue
  EXPECT_TRUE(test_pictures::near(decoded->bgraAt(405, 720), 255, 255, 255));  // white
  RemoteApplicationPayload close{.type = ApplicationPayloadType::desktopStreamClose};
  close.desktopStream = DesktopStreamFrame{.streamId = "turned"};
  ASSERT_TRUE(desktop_->daemon().sendStreamData(desktop_->phone(), close));

  const std::size_t from = window().lines().size();
  const auto clicked = input(
      {.pointerAction = DesktopPointerAction::leftClick, .normalizedX = 0.75, .normalizedY = 0.25});
  ASSERT_TRUE(clicked && clicked->desktopInputAck);
  EXPECT_EQ(clicked->desktopInputAck->actionSummary, "left_click @ (810, 480)");
  // Where the pointer was not on the window yet (a seat whose pointer came after the window:
  // sway gives the window the pointer at once on some runs, only with this move on others), the
  // window is told of the move by the pointer's entry at the point, with no motion.
  ASSERT_GE(window().waitForLine("button_release 1", 20s, from), 0);
  EXPECT_EQ(pointerAtPress(window().lines(), 1, from), "810 480")
      << ::testing::PrintToString(window().lines());
}

// The owner turns the output while a phone watches it (sway's `output … transform`, a quarter
// turn that swaps the sides, then a half turn that keeps the shape): the stream follows, its
// pictures upright at the output's new size.
class DesktopTurnedWhileStreamedTest : public ServedWlrootsSuite<DesktopTurnedWhileStreamedTest> {
 public:
  static WlrootsServedDesktop* makeDesktop() { return new WlrootsServedDesktop(); }
};

TEST_F(DesktopTurnedWhileStreamedTest, TheStreamFollowsEachTurnUprightAtTheNewSize) {
  RelayServedDaemon& daemon = desktop_->daemon();
  TestPhone& phone = desktop_->phone();
  RemoteApplicationPayload open{.type = ApplicationPayloadType::desktopStreamOpen};
  open.desktopStream = DesktopStreamFrame{.streamId = "turning", .maxPixelWidth = 960};
  const auto opened = request(open);
  ASSERT_TRUE(opened && opened->desktopStream);
  ASSERT_FALSE(opened->desktopStream->ended.value_or(false))
      << opened->desktopStream->notice.value_or("");

  // Reads the stream as a phone does (each frame decoded, then acknowledged) until `enough`
  // says so of a frame and its picture (none for a heartbeat); what was seen last otherwise.
  H264StreamDecoder decoder;
  using Enough = std::function<bool(const DesktopStreamFrame&, const VideoPixelBuffer*)>;
  const auto readUntil = [&](const Enough& enough) -> std::string {
    std::string last = "nothing";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto pushed = daemon.nextPush(phone, 5s);
      if (!pushed || !pushed->desktopStream) continue;
      const DesktopStreamFrame& frame = *pushed->desktopStream;
      if (frame.ended.value_or(false)) return "ended: " + frame.notice.value_or("");
      VideoPixelBufferRef picture;
      if (frame.frameSequence) {
        picture = decoder.decode(frame.sample().value(), frame.parameterSets(),
                                 frame.presentationMillis.value_or(0));
        RemoteApplicationPayload ack{.type = ApplicationPayloadType::desktopStreamData};
        ack.desktopStream =
            DesktopStreamFrame{.streamId = "turning", .ackSequence = *frame.frameSequence};
        daemon.sendStreamData(phone, ack);
        if (!picture) continue;
        last = std::to_string(picture->width) + "×" + std::to_string(picture->height);
      }
      if (enough(frame, picture.get())) return "";
    }
    return last;
  };
  // A picture of `width` × `height` with the recorder's four colours where the owner sees them.
  const auto upright = [&](int width, int height) {
    return readUntil([=](const DesktopStreamFrame&, const VideoPixelBuffer* picture) {
      if (!picture || picture->width != width || picture->height != height) return false;
      const int w = picture->width;
      const int h = picture->height;
      return test_pictures::near(picture->bgraAt(w / 4, h / 4), 0, 0, 255) &&
             test_pictures::near(picture->bgraAt(w * 3 / 4, h / 4), 0, 255, 0) &&
             test_pictures::near(picture->bgraAt(w / 4, h * 3 / 4), 255, 0, 0) &&
             test_pictures::near(picture->bgraAt(w * 3 / 4, h * 3 / 4), 255, 255, 255);
    });
  };
  // A heartbeat: the screen was still for a while and every frame before it was read, so the
  // frames after the next turn show the turned output (a half turn keeps the size).
  const auto still = [&] {
    return readUntil([](const DesktopStreamFrame& frame, const VideoPixelBuffer*) {
      return !frame.frameSequence;
    });
  };

  ASSERT_EQ(upright(960, 540), "");
  const struct {
    const char* transform;
    int width, height;
  } turns[] = {{"90", 960, 1706}, {"270", 960, 1706}, {"normal", 960, 540}};
  for (const auto& turn : turns) {
    ASSERT_EQ(still(), "");
    const std::string answer =
        desktop_->stack().command(std::string("output HEADLESS-1 transform ") + turn.transform);
    ASSERT_EQ(answer.find("rror"), std::string::npos) << answer;
    EXPECT_EQ(upright(turn.width, turn.height), "") << "transform " << turn.transform;
  }

  RemoteApplicationPayload close{.type = ApplicationPayloadType::desktopStreamClose};
  close.desktopStream = DesktopStreamFrame{.streamId = "turning"};
  ASSERT_TRUE(daemon.sendStreamData(phone, close));
}

// An output at scale 2 (a HiDPI screen): the phone is told its points and its scale, its snapshot
// at the native preset is its points' size showing the whole picture, and a click lands where
// the phone pointed, in the window's points.
class DesktopOnScaledWlrootsTest : public ServedWlrootsSuite<DesktopOnScaledWlrootsTest> {
 public:
  static WlrootsServedDesktop* makeDesktop() {
    return new WlrootsServedDesktop({}, {"HEADLESS-1 resolution 1920x1080 scale 2"});
  }
};

TEST_F(DesktopOnScaledWlrootsTest, ThePhoneSeesTheDisplaysPointsAndScaleAndClicksWhereItPoints) {
  const auto displays = request({.type = ApplicationPayloadType::desktopDisplayListRequest});
  ASSERT_TRUE(displays && displays->displayList);
  ASSERT_EQ(displays->displayList->size(), 1u);
  const MacDisplayDescriptor& display = displays->displayList->front();
  EXPECT_EQ(display.name, "Primary Display (960\u00d7540)");
  EXPECT_EQ(display.widthPoints, 960);
  EXPECT_EQ(display.heightPoints, 540);
  EXPECT_EQ(display.pixelScale, 2.0);

  RemoteApplicationPayload snapshot{.type = ApplicationPayloadType::desktopFrameRequest};
  snapshot.desktopFrameRequest =
      DesktopFrameRequestCommand{.qualityPreset = DesktopStreamQualityPreset::nativeRetina};
  const auto frame = request(snapshot);
  ASSERT_TRUE(frame && frame->desktopFrame)
      << (frame && frame->errorMessage ? *frame->errorMessage : desktop_->daemonOutput());
  EXPECT_EQ(frame->desktopFrame->sourceWidthPoints, 960);
  const auto picture = decodeJpeg(base64Decode(frame->desktopFrame->imageDataBase64).value());
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 960);
  EXPECT_EQ(picture->height, 540);
  EXPECT_TRUE(closeColour(picture->pixelAt(240, 135), {0, 0, 255}));
  EXPECT_TRUE(closeColour(picture->pixelAt(720, 405), {255, 255, 255}));

  const std::size_t from = window().lines().size();
  ASSERT_TRUE(input({.pointerAction = DesktopPointerAction::leftClick,
                     .normalizedX = 0.75,
                     .normalizedY = 0.25}));
  ASSERT_GE(window().waitForLine("button_release 1", 20s, from), 0);
  const std::vector<std::string> lines = window().lines();
  EXPECT_NE(std::find(lines.begin() + static_cast<long>(from), lines.end(), "motion 720 135"),
            lines.end())
      << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace quillane
