// `serve-relay` on a headless GNOME Wayland session of the test's own (mutter, PipeWire and a
// private session bus), with the tests' Wayland client full screen: the phone sees the client's
// picture in snapshots and the live stream, its pointer and keys arrive in the client, and the
// screen-sharing session the compositor shows to the owner runs only while the phone looks.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/desktop/desktop_input_injection_controller.h"
#include "core/desktop/jpeg_test_decoder.h"
#include "phone/media/h264_stream_decoder.h"
#include "shared/media/video_test_pictures.h"
#include "shared/records/relay_wire_packet.h"
#include "test_support/eventually.h"
#include "test_support/gnome_wayland_stack.h"
#include "test_support/mixed_typing_text.h"
#include "test_support/phone_on_desktop.h"
#include "test_support/relay_served_daemon.h"
#include "test_support/spawned_process.h"
#include "test_support/test_phone.h"
#include "test_support/wayland_recorder.h"
#include "test_support/wayland_stack_suite.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

// How long an idle screen-sharing session may linger: the grace a snapshot keeps it open for,
// and the compositor's own time to drop it.
constexpr auto kSharingEnds = 30s;

// Points of the recorder's quadrants (red, green, blue, white) as fractions of the screen, away
// from the middle and from where the tests leave the pointer.
struct Sample {
  double x, y;
  int red, green, blue;
};
constexpr Sample kQuadrants[] = {
    {0.15, 0.15, 255, 0, 0},
    {0.85, 0.15, 0, 255, 0},
    {0.15, 0.85, 0, 0, 255},
    {0.85, 0.85, 255, 255, 255},
};

// One compositor stack and one recording client for every test: starting mutter costs seconds.
class ServeRelayOnGnomeWaylandTest : public WaylandStackSuite<GnomeWaylandStack> {
 protected:
  void SetUp() override {
    if (!stack->ready()) GTEST_SKIP() << stack->whyNotReady();
    ASSERT_TRUE(recorder) << "the recording client showed no picture";
    // An earlier test's daemon is gone; so must its sharing session be.
    ASSERT_TRUE(eventually([] { return stack->screenCastSessions().empty(); }, kSharingEnds));
    firstLine = recorder->lines().size();
    daemon.emplace(stack->environment());
    ASSERT_TRUE(daemon->serve({"--enable-desktop-input"})) << daemon->daemon->err();
    ASSERT_TRUE(daemon->pairAndOpenSession(phone));
  }

  // Sends a desktop request and opens its one reply.
  RemoteApplicationPayload ask(ApplicationPayloadType type,
                               const std::function<void(RemoteApplicationPayload&)>& fill = {}) {
    return PhoneOnDesktop{*daemon, phone}.ask(type, fill);
  }

  // The recorder's lines since the test began.
  std::vector<std::string> recorded() const {
    const auto lines = recorder->lines();
    return {lines.begin() + static_cast<long>(firstLine), lines.end()};
  }
  long waitForRecorded(const std::function<bool(const std::string&)>& match) const {
    return recorder->waitForMatch(match, 30s, firstLine);
  }

  bool sharing() const { return !stack->screenCastSessions().empty(); }

  // Sends `command` as a desktop input request; whether the daemon applied it.
  bool input(const DesktopInputEventCommand& command) {
    return PhoneOnDesktop{*daemon, phone}.input(command);
  }

  // What the client's text field got from its line `from` on, once that is `bytes` long (or
  // what came within `limit`).
  static std::string textFieldFrom(std::size_t from, std::size_t bytes,
                                   std::chrono::seconds limit = 30s) {
    std::string typed;
    eventually(
        [&] {
          typed = fieldTextOf(recorder->lines(), from);
          return typed.size() >= bytes;
        },
        limit);
    return typed;
  }

  // Types `text` and returns what the client's text field got for it.
  std::string typeAndRead(const std::string& text) {
    const std::size_t before = recorder->lines().size();
    if (!input({.textInput = text})) return {};
    return textFieldFrom(before, text.size());
  }

  // Reads pushed stream frames until `done` says so.
  bool readFrames(const std::function<bool(const DesktopStreamFrame&)>& done) {
    while (auto payload = daemon->nextPush(phone, 30s)) {
      if (payload->desktopStream && done(*payload->desktopStream)) return true;
    }
    return false;
  }
  std::optional<DesktopStreamFrame> nextVideoFrame() {
    std::optional<DesktopStreamFrame> video;
    readFrames([&](const DesktopStreamFrame& frame) {
      if (frame.frameSequence) video = frame;
      return video.has_value() || frame.ended.value_or(false);
    });
    return video;
  }
  bool sendStreamFrame(ApplicationPayloadType type, DesktopStreamFrame frame) {
    RemoteApplicationPayload payload{.type = type};
    payload.desktopStream = std::move(frame);
    return daemon->sendStreamData(phone, payload);
  }

  std::size_t firstLine = 0;
  TestPhone phone{"PHONE-WAYLAND", "Wayland Phone"};
  std::optional<RelayServedDaemon> daemon;
};

// The display list names the virtual monitor with the permissions granted; a snapshot decodes
// to the client's picture; the sharing session the snapshot opened closes by itself.
TEST_F(ServeRelayOnGnomeWaylandTest, TheDisplayListAndASnapshotShowTheVirtualMonitor) {
  const auto displays = ask(ApplicationPayloadType::desktopDisplayListRequest);
  ASSERT_TRUE(displays.displayList && displays.tccSnapshot) << displays.errorMessage.value_or("");
  ASSERT_EQ(displays.displayList->size(), 1u);
  EXPECT_EQ(displays.displayList->front().name, "Primary Display (1920\u00d71080)");
  EXPECT_EQ(*displays.tccSnapshot, (MacTCCPermissionSnapshot{.screenRecordingGranted = true,
                                                             .accessibilityGranted = true,
                                                             .sessionScreenLocked = false}));

  const auto snapshot = ask(ApplicationPayloadType::desktopFrameRequest, [](auto& payload) {
    payload.desktopFrameRequest =
        DesktopFrameRequestCommand{.qualityPreset = DesktopStreamQualityPreset::balancedWifi};
  });
  ASSERT_TRUE(snapshot.desktopFrame) << snapshot.errorMessage.value_or("");
  const auto picture = decodeJpeg(base64Decode(snapshot.desktopFrame->imageDataBase64).value());
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 1190);
  EXPECT_EQ(picture->height, 670);
  for (const Sample& at : kQuadrants) {
    const auto pixel = picture->pixelAt(static_cast<int>(at.x * picture->width),
                                        static_cast<int>(at.y * picture->height));
    EXPECT_TRUE(closeColour(pixel, {at.blue, at.green, at.red}))  // blue, green, red
        << at.x << "," << at.y << ": " << pixel[0] << " " << pixel[1] << " " << pixel[2];
  }

  EXPECT_TRUE(eventually([&] { return !sharing(); }, kSharingEnds))
      << "the screen is still shared after the snapshot";
}

// A pointer move and click, a scroll, a shortcut and typed text arrive in the client as it
// would get them from a person.
TEST_F(ServeRelayOnGnomeWaylandTest, PointerScrollKeysAndTextArriveInTheWindow) {
  auto seen = [&](const std::string& line) {
    return waitForRecorded([&](const std::string& text) { return text == line; }) >= 0;
  };

  ASSERT_TRUE(input({.pointerAction = DesktopPointerAction::leftClick,
                     .normalizedX = 0.75,
                     .normalizedY = 0.25}));
  EXPECT_TRUE(seen("button_release 1"));
  EXPECT_EQ(pointerAtPress(recorder->lines(), 1, firstLine), "1440 270")
      << ::testing::PrintToString(recorded());

  // Scrolling down: a positive vertical distance.
  ASSERT_TRUE(input({.pointerAction = DesktopPointerAction::scroll,
                     .normalizedX = 0.25,
                     .normalizedY = 0.5,
                     .scrollDeltaY = -40}));
  EXPECT_GE(waitForRecorded([](const std::string& line) {
              return line.starts_with("axis vertical ") && std::atof(line.c_str() + 14) > 0;
            }),
            0);

  // Key code 0 is the A key; with Control held.
  ASSERT_TRUE(input({.keyCode = 0, .modifiers = {"ctrl"}}));
  EXPECT_TRUE(seen("key_press 0x61 "));
  EXPECT_TRUE(seen("key_release 0xffe3 "));

  // Each character once, in order, capitals through Shift.
  EXPECT_EQ(typeAndRead("Hi there, 42!"), "Hi there, 42!") << ::testing::PrintToString(recorded());
}

// Characters the session's keymap (US) has no key for arrive as typed all the same (in a
// toolkit's text field: the Unicode entry counts).
TEST_F(ServeRelayOnGnomeWaylandTest, CharactersTheKeymapLacksArriveInTheWindow) {
  const std::string text = "\u00e9\u20ac\u00df";  // é € ß
  EXPECT_EQ(typeAndRead(text), text) << ::testing::PrintToString(recorded());
}

// The live stream: its first frame is the still screen as a keyframe that decodes to the
// client's picture; asked for one, a keyframe comes while nothing on the screen changes; the
// screen is shared while the stream runs and no longer once the phone closes it.
TEST_F(ServeRelayOnGnomeWaylandTest, AStillScreenStreamsItsPictureAndStopsSharingWhenClosed) {
  ASSERT_TRUE(sendStreamFrame(ApplicationPayloadType::desktopStreamOpen,
                              {.streamId = "wayland-1", .maxPixelWidth = 960}));
  // The open's answer and the stream's frames take separate ways to the phone: the first frame
  // may come before the answer. A still screen sends it once, so it is kept.
  std::optional<DesktopStreamFrame> opened, first;
  while (!opened) {
    auto payload = daemon->nextPush(phone, 30s);
    ASSERT_TRUE(payload) << "no answer to the open";
    if (!payload->desktopStream || payload->desktopStream->streamId != "wayland-1") continue;
    if (payload->type == ApplicationPayloadType::desktopStreamOpen) {
      opened = std::move(payload->desktopStream);
    } else if (payload->desktopStream->frameSequence && !first) {
      first = std::move(payload->desktopStream);
    }
  }
  ASSERT_FALSE(opened->ended.value_or(false)) << opened->notice.value_or("");
  EXPECT_EQ(opened->width, 960);
  EXPECT_EQ(opened->height, 540);
  EXPECT_EQ(opened->sourceWidthPoints, 1920);
  EXPECT_EQ(opened->sourceHeightPoints, 1080);

  H264StreamDecoder decoder;
  auto expectPicture = [&](const DesktopStreamFrame& frame) {
    ASSERT_TRUE(frame.isKeyframe.value_or(false));
    const auto picture =
        decoder.decode(frame.sample().value(), frame.parameterSets(), *frame.presentationMillis);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, 960);
    for (const Sample& at : kQuadrants) {
      EXPECT_TRUE(test_pictures::near(
          picture->bgraAt(static_cast<int>(at.x * 960), static_cast<int>(at.y * 540)), at.blue,
          at.green, at.red))
          << at.x << "," << at.y;
    }
  };
  if (!first) first = nextVideoFrame();
  ASSERT_TRUE(first) << "no frame of a still screen";
  EXPECT_EQ(first->frameSequence, 1u);
  // Held from its first picture at the latest: on a loaded machine the stream may start while
  // the session is still opening.
  EXPECT_TRUE(sharing());
  expectPicture(*first);

  ASSERT_TRUE(
      sendStreamFrame(ApplicationPayloadType::desktopStreamData,
                      {.streamId = "wayland-1", .ackSequence = 1, .requestKeyframe = true}));
  const auto keyframe = nextVideoFrame();
  ASSERT_TRUE(keyframe) << "no keyframe of a still screen";
  EXPECT_EQ(keyframe->frameSequence, 2u);
  expectPicture(*keyframe);

  ASSERT_TRUE(
      sendStreamFrame(ApplicationPayloadType::desktopStreamClose, {.streamId = "wayland-1"}));
  std::optional<std::string> ended;
  ASSERT_TRUE(readFrames([&](const DesktopStreamFrame& frame) {
    if (frame.ended.value_or(false)) ended = frame.notice;
    return ended.has_value();
  }));
  EXPECT_EQ(ended, "closed by phone");
  EXPECT_TRUE(eventually([&] { return !sharing(); }, kSharingEnds))
      << "the screen is still shared after the stream closed";
}

// The first move of a new sharing session, right after a stream's session ended, reaches the
// window as a motion to its place.
TEST_F(ServeRelayOnGnomeWaylandTest, TheFirstMoveAfterAStreamsSessionEndedArrives) {
  ASSERT_TRUE(sendStreamFrame(ApplicationPayloadType::desktopStreamOpen,
                              {.streamId = "wayland-2", .maxPixelWidth = 960}));
  ASSERT_TRUE(nextVideoFrame()) << "no frame of a still screen";
  ASSERT_TRUE(
      sendStreamFrame(ApplicationPayloadType::desktopStreamClose, {.streamId = "wayland-2"}));
  ASSERT_TRUE(
      readFrames([](const DesktopStreamFrame& frame) { return frame.ended.value_or(false); }));
  ASSERT_TRUE(eventually([&] { return !sharing(); }, kSharingEnds));

  const std::size_t from = recorder->lines().size();
  ASSERT_TRUE(
      input({.pointerAction = DesktopPointerAction::move, .normalizedX = 0.3, .normalizedY = 0.6}));
  EXPECT_GE(recorder->waitForLine("motion 576 648", 30s, from), 0)
      << ::testing::PrintToString(recorded());
}

// The longest text, of mixed characters, typed as a phone sends it: whatever one input event
// does not type within its time bound ("Typed N of M characters: ...") is sent again. The window is
// busy for a moment early on (stopped for 0.3 s) as a loaded computer's windows are. Every
// character reaches it, in order, and it stays connected: a key afterwards still arrives.
TEST_F(ServeRelayOnGnomeWaylandTest, TheLongestTextArrivesInOrderAndTheWindowStaysConnected) {
  const std::string text = mixedTypingText(DesktopInputInjectionController::kMaxTextCodePoints);
  const std::size_t from = recorder->lines().size();
  std::jthread busy([&] {
    recorder->waitForMatch([](const std::string& line) { return line.starts_with("text "); }, 60s,
                           from);
    ::kill(recorder->pid(), SIGSTOP);
    std::this_thread::sleep_for(300ms);
    ::kill(recorder->pid(), SIGCONT);
  });
  std::size_t sent = 0;  // bytes of `text` the daemon typed
  int events = 0;
  while (sent < text.size()) {
    RemoteApplicationPayload typing{.type = ApplicationPayloadType::desktopInputEvent};
    typing.desktopInput = DesktopInputEventCommand{.textInput = text.substr(sent)};
    const auto answer = daemon->exchange(
        {.kind = "envelope", .envelope = phone.seal(typing, daemon->channel, Date::now())});
    ASSERT_TRUE(answer) << "no answer after " << sent << " bytes";
    ++events;
    if (answer->envelopes) {
      sent = text.size();
      break;
    }
    // Typed N of M characters: N characters from `sent` on.
    std::size_t typed = 0;
    ASSERT_EQ(std::sscanf(answer->errorMessage.value_or("").c_str(), "Typed %zu of", &typed), 1)
        << answer->errorMessage.value_or("no error either");
    ASSERT_GT(typed, 0u) << *answer->errorMessage;
    for (; typed > 0; --typed) {
      do {
        ++sent;
      } while (sent < text.size() && (static_cast<unsigned char>(text[sent]) & 0xc0) == 0x80);
    }
  }
  busy.join();
  const std::string arrived = textFieldFrom(from, text.size(), 60s);
  EXPECT_EQ(arrived.size(), text.size()) << events << " events";
  const auto differs = std::mismatch(arrived.begin(), arrived.end(), text.begin(), text.end());
  EXPECT_TRUE(arrived == text) << "first difference at byte " << differs.first - arrived.begin()
                               << ": " << arrived.substr(differs.first - arrived.begin(), 40);
  EXPECT_EQ(typeAndRead("!"), "!") << "the window lost its connection";
}

}  // namespace
}  // namespace quillane
