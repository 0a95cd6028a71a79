// GNOME's Wayland backend against a headless GNOME stack of the test's own (private bus,
// PipeWire, WirePlumber, mutter with one 1920×1080 virtual monitor), with the recording client
// full screen showing its four known colours and recording the input it receives.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/mutter_desktop.h"
#include "test_support/eventually.h"
#include "test_support/gnome_wayland_stack.h"
#include "test_support/manual_delays.h"
#include "test_support/screen_image_pixel.h"
#include "test_support/wayland_stack_suite.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

class GnomeWaylandDesktopTest : public WaylandStackSuite<GnomeWaylandStack> {
 protected:
  void SetUp() override {
    if (!GnomeWaylandStack::missingPrograms().empty()) {
      GTEST_SKIP() << GnomeWaylandStack::missingPrograms();
    }
    ASSERT_TRUE(stack->ready()) << stack->whyNotReady();
    ASSERT_NE(recorder, nullptr) << "the recording client showed no picture";
    desktop = MutterDesktop::make(
        {.busAddress = stack->busAddress(),
         .pipeWire = {.socketPath = (stack->runtimeFolder() / "pipewire-0").string()},
         .waylandDisplay = (stack->runtimeFolder() / stack->waylandDisplay()).string(),
         .delay = delays.delay()});
  }

  void TearDown() override {
    // Whatever a test left open closes with its desktop; the next test starts with none.
    desktop.reset();
    if (stack && stack->ready()) {
      EXPECT_TRUE(eventually([] { return stack->screenCastSessions().empty(); }, 20s));
    }
  }

  // The recorded lines from `from` on.
  static std::vector<std::string> linesFrom(std::size_t from) {
    const auto lines = recorder->lines();
    return {lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end()};
  }
  static bool recorded(const std::string& line, std::size_t from) {
    return recorder->waitForLine(line, 20s, from) >= 0;
  }

  ManualDelays delays;
  std::shared_ptr<MutterDesktop> desktop;
};

TEST_F(GnomeWaylandDesktopTest, ListsTheVirtualMonitorWithoutSharingTheScreen) {
  auto capturer = makeMutterScreenCapturer(desktop);
  const auto monitors = capturer->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].name, "Meta-0");
  EXPECT_EQ(monitors[0].bounds, (ScreenRect{0, 0, 1920, 1080}));
  EXPECT_TRUE(monitors[0].primary);
  EXPECT_NE(monitors[0].id, 0u);
  EXPECT_EQ(capturer->monitors()[0].id, monitors[0].id);
  // Asking whether capture works opens no session: GNOME would show its sharing indicator.
  EXPECT_TRUE(capturer->reachable());
  EXPECT_TRUE(capturer->captureAllowed());
  EXPECT_TRUE(makeMutterInputInjector(desktop)->available());
  EXPECT_FALSE(desktop->sessionOpen());
  EXPECT_TRUE(stack->screenCastSessions().empty());
}

TEST_F(GnomeWaylandDesktopTest, GrabsShowTheScreenAndTheSessionClosesAfterTheGrace) {
  auto capturer = makeMutterScreenCapturer(desktop);
  std::array<std::array<int, 3>, 4> corners{};
  ScreenRect size;
  ASSERT_TRUE(capturer->grab({0, 0, 1920, 1080}, [&](const ScreenImage& image) {
    size = {0, 0, image.width, image.height};
    corners = {pixelAt(image, 100, 100), pixelAt(image, 1800, 100), pixelAt(image, 100, 1000),
               pixelAt(image, 1800, 1000)};
  }));
  EXPECT_EQ(size, (ScreenRect{0, 0, 1920, 1080}));
  using Colour = std::array<int, 3>;
  EXPECT_EQ(corners[0], (Colour{0, 0, 255}));      // red
  EXPECT_EQ(corners[1], (Colour{0, 255, 0}));      // green
  EXPECT_EQ(corners[2], (Colour{255, 0, 0}));      // blue
  EXPECT_EQ(corners[3], (Colour{255, 255, 255}));  // white
  // A crop of the kept frame, and areas off the screen refused.
  Colour cropped{};
  ASSERT_TRUE(capturer->grab({1700, 900, 20, 10},
                             [&](const ScreenImage& image) { cropped = pixelAt(image, 0, 0); }));
  EXPECT_EQ(cropped, (Colour{255, 255, 255}));
  for (const ScreenRect& outside :
       {ScreenRect{1900, 0, 40, 10}, ScreenRect{0, 0, 0, 10}, ScreenRect{-1, 0, 10, 10}}) {
    EXPECT_FALSE(capturer->grab(outside, [](const ScreenImage&) {}));
  }

  // The session stays for the grace after the last grab, then closes.
  EXPECT_EQ(stack->screenCastSessions().size(), 1u);
  EXPECT_EQ(delays.longestPending(), std::chrono::milliseconds(MutterDesktop::kUseGrace));
  EXPECT_TRUE(desktop->sessionOpen());
  delays.runAll();
  EXPECT_FALSE(desktop->sessionOpen());
  EXPECT_TRUE(eventually([] { return stack->screenCastSessions().empty(); }, 20s));
  // A later grab opens a new one.
  EXPECT_TRUE(capturer->grab({0, 0, 10, 10}, [](const ScreenImage&) {}));
  EXPECT_EQ(stack->screenCastSessions().size(), 1u);
}

TEST_F(GnomeWaylandDesktopTest, AStreamHoldsTheSessionAndSeesNewFramesAsChanges) {
  auto capturer = makeMutterScreenCapturer(desktop);
  auto changes = makeMutterScreenChangeMonitor(desktop);
  auto injector = makeMutterInputInjector(desktop);
  std::shared_ptr<void> held = capturer->keepOpen();
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(changes->takeChanged(0, 0, 1920, 1080));  // the first ask
  EXPECT_TRUE(capturer->grab({0, 0, 1920, 1080}, [](const ScreenImage&) {}));
  // Grabbing does not count as a change; a new frame (the pointer drawn elsewhere) does.
  changes->takeChanged(0, 0, 1920, 1080);
  injector->movePointer(500, 400);
  EXPECT_TRUE(eventually([&] { return changes->takeChanged(0, 0, 1920, 1080); }, 20s));
  // Held by the stream: the grabs' grace passing does not close it.
  delays.runAll();
  EXPECT_TRUE(desktop->sessionOpen());
  held.reset();
  EXPECT_FALSE(desktop->sessionOpen());
  EXPECT_TRUE(eventually([] { return stack->screenCastSessions().empty(); }, 20s));
  // Without a session the monitor cannot tell: a change, so that a consumer grabs.
  EXPECT_TRUE(changes->takeChanged(0, 0, 1920, 1080));
}

TEST_F(GnomeWaylandDesktopTest, PointerButtonsWheelAndKeysArriveInTheWindow) {
  auto injector = makeMutterInputInjector(desktop);
  const std::size_t from = recorder->lines().size();
  injector->movePointer(640, 360);
  // The window sees the pointer enter there, or move there when it was in already.
  EXPECT_GE(recorder->waitForMatch(
                [](const std::string& line) { return line.ends_with(" 640 360"); }, 20s, from),
            0)
      << ::testing::PrintToString(linesFrom(from));
  injector->pressButton(PointerButton::left, true);
  injector->pressButton(PointerButton::left, false);
  injector->pressButton(PointerButton::right, true);
  injector->pressButton(PointerButton::right, false);
  EXPECT_TRUE(recorded("button_release 1", from));
  EXPECT_TRUE(recorded("button_release 3", from));
  // 100 pixels up: three clicks (every started click counts), upward being negative steps,
  // which the window gets one by one.
  injector->scrollPixels(0, 100);
  EXPECT_TRUE(eventually(
      [&] {
        const auto lines = linesFrom(from);
        return std::count(lines.begin(), lines.end(), "axis_discrete vertical -1") == 3;
      },
      20s))
      << ::testing::PrintToString(linesFrom(from));
  // The session's very first key arrives (the warm-up), by its place on the keyboard.
  EXPECT_TRUE(injector->pressKey(0x00, 0));  // the A key
  EXPECT_TRUE(recorded("key_press 0x61 a", from)) << ::testing::PrintToString(linesFrom(from));
  EXPECT_TRUE(injector->pressKey(0x00, kModifierShift));
  EXPECT_TRUE(recorded("key_press 0x41 A", from)) << ::testing::PrintToString(linesFrom(from));
  EXPECT_FALSE(injector->pressKey(0x7f, 0));  // names no key
}

// Without a pointer plugged in, GNOME's seat has one only while a session's virtual pointer
// exists: each session makes it anew. The first move of a session, whether one ran before or
// not, reaches the window as a motion to its place (not only as the pointer entering there).
TEST_F(GnomeWaylandDesktopTest, TheFirstMoveOfEachSessionArrivesAsAMotion) {
  auto injector = makeMutterInputInjector(desktop);
  for (const auto& [x, y] : {std::pair{300, 200}, std::pair{900, 700}, std::pair{1500, 300}}) {
    const std::size_t from = recorder->lines().size();
    injector->movePointer(x, y);
    const std::string motion = "motion " + std::to_string(x) + " " + std::to_string(y);
    EXPECT_TRUE(recorded(motion, from)) << ::testing::PrintToString(linesFrom(from));
    delays.runAll();
    ASSERT_FALSE(desktop->sessionOpen());
    ASSERT_TRUE(eventually([] { return stack->screenCastSessions().empty(); }, 20s));
  }
}

TEST_F(GnomeWaylandDesktopTest, TextArrivesAsTyped) {
  auto injector = makeMutterInputInjector(desktop);
  const std::size_t from = recorder->lines().size();
  const std::u32string text = U"Hi, you!\n";
  EXPECT_EQ(injector->typeText(text), text.size());
  std::string typed;
  ASSERT_TRUE(eventually(
      [&] {
        typed.clear();
        for (const auto& line : linesFrom(from)) {
          if (!line.starts_with("key_press ")) continue;
          const auto text = line.find(' ', 10);
          if (text != std::string::npos) typed += line.substr(text + 1);
          if (line.starts_with("key_press 0xff0d")) typed += "\n";
        }
        return typed == "Hi, you!\n";
      },
      20s))
      << typed;
}

// The stack's layout (US) has no é: it goes through the Unicode entry that GNOME's input
// methods and GTK understand, which the recording client (no input method) sees as its keys.
TEST_F(GnomeWaylandDesktopTest, ACharacterTheLayoutLacksIsTypedThroughTheUnicodeEntry) {
  auto injector = makeMutterInputInjector(desktop);
  const std::size_t from = recorder->lines().size();
  EXPECT_EQ(injector->typeText(U"a\u00e9b"), 3u);
  ASSERT_TRUE(recorded("key_release 0x62 b", from)) << ::testing::PrintToString(linesFrom(from));
  std::vector<std::string> pressed;
  for (const auto& line : linesFrom(from)) {
    if (!line.starts_with("key_press ")) continue;
    pressed.push_back(line.substr(10, line.find(' ', 10) - 10));
  }
  const auto a = std::find(pressed.begin(), pressed.end(), "0x61");
  ASSERT_NE(a, pressed.end()) << ::testing::PrintToString(pressed);
  EXPECT_EQ(std::vector<std::string>(a, pressed.end()),
            (std::vector<std::string>{"0x61", "0xffe1", "0xffe3", "0x55", "0x65", "0x39", "0x20",
                                      "0x62"}));
}

// A stack of this test's own: its compositor goes away under a running session.
// Opens that fail while GNOME answers (here PipeWire cannot be reached) leave the session on
// its way for a few tries, so that a stream waits for it; after them the screen counts as lost.
TEST_F(GnomeWaylandDesktopTest, OpensThatFailWhileGnomeAnswersAreStillOpeningForAFewTries) {
  auto unread = MutterDesktop::make(
      {.busAddress = stack->busAddress(),
       .pipeWire = {.socketPath = (stack->runtimeFolder() / "no-pipewire-here").string()}});
  auto capturer = makeMutterScreenCapturer(unread);
  EXPECT_FALSE(capturer->opening()) << "nothing was opened yet";
  bool wasOpening = false;
  EXPECT_TRUE(eventually(
      [&] {
        EXPECT_FALSE(capturer->grab({0, 0, 64, 64}, [](const ScreenImage&) {}));
        if (!capturer->opening()) return wasOpening;
        wasOpening = true;
        return false;
      },
      60s));
  EXPECT_TRUE(wasOpening);
}

TEST(GnomeWaylandDesktopLoss, ACompositorThatGoesAwayBreaksTheSessionWithoutHanging) {
  if (!GnomeWaylandStack::missingPrograms().empty()) {
    GTEST_SKIP() << GnomeWaylandStack::missingPrograms();
  }
  GnomeWaylandStack stack;
  ASSERT_TRUE(stack.ready()) << stack.whyNotReady();
  auto desktop = MutterDesktop::make(
      {.busAddress = stack.busAddress(),
       .pipeWire = {.socketPath = (stack.runtimeFolder() / "pipewire-0").string()}});
  auto capturer = makeMutterScreenCapturer(desktop);
  auto changes = makeMutterScreenChangeMonitor(desktop);
  auto injector = makeMutterInputInjector(desktop);
  std::shared_ptr<void> held = capturer->keepOpen();
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(capturer->grab({0, 0, 64, 64}, [](const ScreenImage&) {}));
  changes->takeChanged(0, 0, 1920, 1080);

  ASSERT_EQ(::kill(stack.compositorPid(), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !capturer->reachable(); }, 20s));
  EXPECT_FALSE(capturer->grab({0, 0, 64, 64}, [](const ScreenImage&) {}));
  EXPECT_FALSE(capturer->opening()) << "a compositor gone is no session on its way";
  EXPECT_TRUE(changes->takeChanged(0, 0, 1920, 1080));
  EXPECT_TRUE(capturer->monitors().empty());
  EXPECT_FALSE(injector->available());
  injector->movePointer(10, 10);  // goes nowhere, returns
  EXPECT_EQ(injector->typeText(U"ab"), 0u) << "typed where no compositor takes keys";
  held.reset();
  EXPECT_FALSE(desktop->sessionOpen());
}

}  // namespace
}  // namespace quillane
