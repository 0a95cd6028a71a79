// The wlroots backends against a headless sway of the test's own, with the recording client
// full screen drawing known colours and recording the input it receives.
#include "platform/wlroots_desktop.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/eventually.h"
#include "test_support/screen_image_pixel.h"
#include "test_support/sway_wayland_stack.h"
#include "test_support/temp_dir.h"
#include "test_support/wayland_stack_suite.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

// How long the backends here wait for the compositor's answers. A loaded machine can leave sway
// (or the test) still for seconds; past the daemon's 3 s a compositor counts as gone, and a text
// being typed then is lost with the connection (the likely end of a text that went missing in a
// run on two busy cores). These tests are about what arrives, so they wait as long as a test may.
constexpr std::chrono::milliseconds kReplyTimeLimit = 30s;

// One compositor and one recording window for the whole suite: sway takes a while to start.
class WlrootsDesktopTest : public WaylandStackSuite<SwayWaylandStack> {
 protected:
  void SetUp() override {
    if (!SwayWaylandStack::missingPrograms().empty()) {
      GTEST_SKIP() << SwayWaylandStack::missingPrograms();
    }
    ASSERT_TRUE(stack->ready()) << stack->whyNotReady();
    ASSERT_NE(recorder, nullptr) << "the recording client did not show its picture";
  }

  // Index of the next line the recorder prints.
  static std::size_t nextLine() { return recorder->lines().size(); }
};

TEST_F(WlrootsDesktopTest, TheCompositorOffersTheDesktopAndAMissingOneDoesNot) {
  EXPECT_TRUE(wlrootsDesktopOffered(stack->socket()));
  TempDir nowhere;
  EXPECT_FALSE(wlrootsDesktopOffered((nowhere.path() / "wayland-9").string()));
  auto capturer = makeWlrootsScreenCapturer((nowhere.path() / "wayland-9").string());
  EXPECT_FALSE(capturer->reachable());
  EXPECT_TRUE(capturer->monitors().empty());
  EXPECT_FALSE(capturer->grab({0, 0, 10, 10}, [](const ScreenImage&) {}));
  auto injector = makeWlrootsInputInjector((nowhere.path() / "wayland-9").string());
  EXPECT_FALSE(injector->available());
  // Nothing is typed where no compositor takes the keys, and nothing is said to be.
  EXPECT_EQ(injector->typeText(U"abc"), 0u);
  EXPECT_TRUE(
      makeWlrootsWindowLister((nowhere.path() / "wayland-9").string())->listWindows().empty());
}

TEST_F(WlrootsDesktopTest, TheOutputIsListedByNameAndGrabsShowTheRecorderColours) {
  auto capturer = makeWlrootsScreenCapturer(stack->socket(), kReplyTimeLimit);
  EXPECT_TRUE(capturer->reachable());
  const auto monitors = capturer->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_NE(monitors[0].id, 0u);
  EXPECT_EQ(monitors[0].name, "HEADLESS-1");
  EXPECT_EQ(monitors[0].bounds, (ScreenRect{0, 0, 1920, 1080}));
  EXPECT_TRUE(monitors[0].primary);
  EXPECT_EQ(capturer->monitors()[0].id, monitors[0].id);

  // The compositor shows the window full screen a moment after its first picture.
  ASSERT_TRUE(eventually(
      [&] {
        std::array<int, 3> topLeft{};
        capturer->grab({0, 0, 1920, 1080},
                       [&](const ScreenImage& image) { topLeft = pixelAt(image, 100, 100); });
        return topLeft == std::array{0, 0, 255};
      },
      20s));
  // Red top-left, green top-right, blue bottom-left, white bottom-right; grabbed twice so that
  // the kept frame buffer is used again.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(capturer->grab({0, 0, 1920, 1080}, [&](const ScreenImage& image) {
      ASSERT_EQ(image.width, 1920);
      ASSERT_EQ(image.height, 1080);
      EXPECT_EQ(pixelAt(image, 100, 100), (std::array{0, 0, 255}));
      EXPECT_EQ(pixelAt(image, 1800, 100), (std::array{0, 255, 0}));
      EXPECT_EQ(pixelAt(image, 100, 1000), (std::array{255, 0, 0}));
      EXPECT_EQ(pixelAt(image, 1800, 1000), (std::array{255, 255, 255}));
    }));
  }
  // An area is cut out of the output: this one straddles green and white.
  ASSERT_TRUE(capturer->grab({1000, 500, 200, 80}, [&](const ScreenImage& image) {
    ASSERT_EQ(image.width, 200);
    ASSERT_EQ(image.height, 80);
    EXPECT_EQ(pixelAt(image, 10, 10), (std::array{0, 255, 0}));
    EXPECT_EQ(pixelAt(image, 10, 70), (std::array{255, 255, 255}));
  }));
  for (const ScreenRect& outside :
       {ScreenRect{1900, 0, 40, 10}, ScreenRect{-1, 0, 10, 10}, ScreenRect{0, 0, 0, 10}}) {
    EXPECT_FALSE(capturer->grab(outside, [](const ScreenImage&) { FAIL(); }))
        << outside.x << "," << outside.y << " " << outside.width << "x" << outside.height;
  }
}

TEST_F(WlrootsDesktopTest, PointerButtonsAndWheelArriveWhereSent) {
  auto injector = makeWlrootsInputInjector(stack->socket(), kReplyTimeLimit);
  ASSERT_TRUE(injector->available());
  const std::size_t from = nextLine();
  injector->movePointer(123, 456);
  ASSERT_GE(recorder->waitForMatch(
                [](const std::string& line) {
                  return line == "motion 123 456" || line == "pointer_enter 123 456";
                },
                20s, from),
            0);
  injector->pressButton(PointerButton::left, true);
  injector->pressButton(PointerButton::left, false);
  injector->pressButton(PointerButton::right, true);
  injector->pressButton(PointerButton::right, false);
  // 80 pixels up is two clicks up; 41 to the right rounds up to two clicks right.
  injector->scrollPixels(0, 80);
  injector->scrollPixels(-41, 0);
  ASSERT_GE(recorder->waitForLine("axis_discrete horizontal 2", 20s, from), 0);
  std::vector<std::string> seen;
  const std::vector<std::string> lines = recorder->lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with("button") || line.starts_with("axis_discrete")) seen.push_back(line);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"button_press 1", "button_release 1", "button_press 3",
                                            "button_release 3", "axis_discrete vertical -2",
                                            "axis_discrete horizontal 2"}));
}

TEST_F(WlrootsDesktopTest, TextOfAnyScriptAndKeysWithModifiersArrive) {
  auto injector = makeWlrootsInputInjector(stack->socket(), kReplyTimeLimit);
  ASSERT_TRUE(injector->available());
  const std::size_t from = nextLine();
  // The first key after each keymap is the one a compositor tends to lose: the text starts
  // right after the injector's first keymap, and the ideograph needs a second one.
  EXPECT_EQ(injector->typeText(U"aZé€\r\n"), 6u);
  EXPECT_EQ(injector->typeText(U"中"), 1u);
  // Virtual key 0x00 is A: with Shift held it types the capital.
  EXPECT_TRUE(injector->pressKey(0x00, kModifierShift));
  EXPECT_FALSE(injector->pressKey(0xFFFF, 0));
  ASSERT_GE(
      recorder->waitForMatch(
          [](const std::string& line) { return line.starts_with("key_release 0x41 "); }, 20s, from),
      0);
  // The keysyms pressed, Shift's left out: one for each character, and the capital A.
  std::vector<std::string> pressed;
  const std::vector<std::string> lines = recorder->lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (!line.starts_with("key_press ")) continue;
    const std::string keysym = line.substr(10, line.find(' ', 10) - 10);
    if (keysym != "0xffe1") pressed.push_back(keysym);
  }
  EXPECT_EQ(pressed, (std::vector<std::string>{"0x61", "0x5a", "0xe9", "0x10020ac", "0xff0d",
                                               "0x1004e2d", "0x41"}));
}

TEST_F(WlrootsDesktopTest, ChangesAreReportedOnlyOnceSomethingWasDrawn) {
  auto monitor = makeWlrootsScreenChangeMonitor(stack->socket());
  const auto changed = [&] { return monitor->takeChanged(0, 0, 1920, 1080); };
  EXPECT_TRUE(changed());
  // The compositor's first copy counts as a change; then a still screen reports none.
  ASSERT_TRUE(eventually([&] { return !changed() && !changed(); }, 20s));
  EXPECT_FALSE(changed());
  // The window leaves full screen and comes back: the screen was drawn on.
  stack->command("fullscreen disable");
  ASSERT_TRUE(eventually(changed, 20s));
  stack->command("fullscreen enable");
  ASSERT_TRUE(eventually([&] { return !changed() && !changed(); }, 20s));
  // An area on no output is left to the caller to grab.
  EXPECT_TRUE(monitor->takeChanged(5000, 5000, 10, 10));
  // A compositor out of reach cannot tell: everything counts as changed.
  TempDir nowhere;
  EXPECT_TRUE(makeWlrootsScreenChangeMonitor((nowhere.path() / "wayland-9").string())
                  ->takeChanged(0, 0, 10, 10));
}

TEST_F(WlrootsDesktopTest, TheRecorderWindowIsListedByItsApplicationId) {
  auto lister = makeWlrootsWindowLister(stack->socket(), kReplyTimeLimit);
  std::vector<DesktopWindow> windows;
  ASSERT_TRUE(eventually([&] {
    windows = lister->listWindows();
    return !windows.empty();
  }));
  EXPECT_EQ(windows[0], (DesktopWindow{.ownerName = "quillane.recorder", .onScreen = true}));
}

// Blue, green, red of the pixel at (x, y) of a grab of `area`; none when the grab failed.
std::optional<std::array<int, 3>> grabbedPixel(ScreenCapturer& capturer, const ScreenRect& area,
                                               int x, int y) {
  std::optional<std::array<int, 3>> pixel;
  capturer.grab(area, [&](const ScreenImage& image) {
    if (x < image.width && y < image.height) pixel = pixelAt(image, x, y);
  });
  return pixel;
}

// Whether the recorder's four colours fill `area` as the owner sees it: red top-left, green
// top-right, blue bottom-left, white bottom-right.
bool showsRecorderUpright(ScreenCapturer& capturer, const ScreenRect& area) {
  bool upright = true;
  const bool grabbed = capturer.grab(area, [&](const ScreenImage& image) {
    upright =
        image.width == area.width && image.height == area.height &&
        pixelAt(image, image.width / 4, image.height / 4) == std::array{0, 0, 255} &&
        pixelAt(image, image.width * 3 / 4, image.height / 4) == std::array{0, 255, 0} &&
        pixelAt(image, image.width / 4, image.height * 3 / 4) == std::array{255, 0, 0} &&
        pixelAt(image, image.width * 3 / 4, image.height * 3 / 4) == std::array{255, 255, 255};
  });
  return grabbed && upright;
}

// A monitor on its side beside another, as owners have them: HEADLESS-1 turned to portrait
// (1080×1920 in the layout), HEADLESS-2 at 1280×720 to its right, each with a recording client
// full screen on it. HEADLESS-2 is upside down: a software-rendered sway draws nothing on an
// output left normal beside a turned one (its grey background only, while a GPU-rendered one
// draws it), and any turn of its own avoids that.
class WlrootsTurnedOutputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!SwayWaylandStack::missingPrograms().empty()) return;
    stack = std::make_unique<SwayWaylandStack>(
        std::vector<std::string>{"HEADLESS-1 resolution 1920x1080 position 0 0 transform 90",
                                 "HEADLESS-2 resolution 1280x720 position 1080 0 transform 180"});
    if (!stack->ready()) return;
    portrait = stack->startRecorder();
    stack->command("focus output HEADLESS-2");
    landscape = stack->startRecorder();
  }
  static void TearDownTestSuite() {
    landscape.reset();
    portrait.reset();
    stack.reset();
  }
  void SetUp() override {
    if (!SwayWaylandStack::missingPrograms().empty()) {
      GTEST_SKIP() << SwayWaylandStack::missingPrograms();
    }
    ASSERT_TRUE(stack->ready()) << stack->whyNotReady();
    ASSERT_TRUE(portrait && landscape) << "a recording client did not show its picture";
  }

  // Moves the pointer to (x, y) of the layout and waits for `recorder` to report it at the
  // point (x, y) of its own window.
  static bool pointerArrives(InputInjector& injector, SpawnedProcess& recorder, int x, int y,
                             int windowX, int windowY) {
    const std::size_t from = recorder.lines().size();
    injector.movePointer(x, y);
    const std::string motion = std::to_string(windowX) + " " + std::to_string(windowY);
    return recorder.waitForMatch(
               [&](const std::string& line) {
                 return line == "motion " + motion || line == "pointer_enter " + motion;
               },
               20s, from) >= 0;
  }

  static inline std::unique_ptr<SwayWaylandStack> stack;
  static inline std::unique_ptr<SpawnedProcess> portrait;
  static inline std::unique_ptr<SpawnedProcess> landscape;
};

TEST_F(WlrootsTurnedOutputTest, TheTurnedMonitorIsListedAndGrabbedUprightBesideTheOther) {
  auto capturer = makeWlrootsScreenCapturer(stack->socket(), kReplyTimeLimit);
  const auto monitors = capturer->monitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].name, "HEADLESS-1");
  EXPECT_EQ(monitors[0].bounds, (ScreenRect{0, 0, 1080, 1920}));
  EXPECT_EQ(monitors[1].name, "HEADLESS-2");
  EXPECT_EQ(monitors[1].bounds, (ScreenRect{1080, 0, 1280, 720}));
  // Each client fills its monitor, the colours where its owner sees them.
  ASSERT_TRUE(eventually([&] { return showsRecorderUpright(*capturer, monitors[0].bounds); }, 20s));
  ASSERT_TRUE(eventually([&] { return showsRecorderUpright(*capturer, monitors[1].bounds); }, 20s));
  // An area of the turned monitor straddling its four colours, and one of the other.
  ASSERT_TRUE(capturer->grab({440, 900, 200, 120}, [&](const ScreenImage& image) {
    ASSERT_EQ(image.width, 200);
    ASSERT_EQ(image.height, 120);
    EXPECT_EQ(pixelAt(image, 10, 10), (std::array{0, 0, 255}));
    EXPECT_EQ(pixelAt(image, 190, 10), (std::array{0, 255, 0}));
    EXPECT_EQ(pixelAt(image, 10, 110), (std::array{255, 0, 0}));
    EXPECT_EQ(pixelAt(image, 190, 110), (std::array{255, 255, 255}));
  }));
  EXPECT_EQ(grabbedPixel(*capturer, {1080 + 1000, 500, 100, 100}, 5, 5),
            (std::array{255, 255, 255}));
  // An area across both monitors is on neither.
  EXPECT_FALSE(capturer->grab({1000, 0, 200, 100}, [](const ScreenImage&) { FAIL(); }));
}

TEST_F(WlrootsTurnedOutputTest, ThePointerAndClicksLandWhereSentOnEitherMonitor) {
  auto injector = makeWlrootsInputInjector(stack->socket(), kReplyTimeLimit);
  ASSERT_TRUE(injector->available());
  ASSERT_TRUE(pointerArrives(*injector, *portrait, 810, 1440, 810, 1440));
  ASSERT_TRUE(pointerArrives(*injector, *portrait, 100, 1800, 100, 1800));
  ASSERT_TRUE(pointerArrives(*injector, *landscape, 1080 + 960, 540, 960, 540));
  std::size_t from = landscape->lines().size();
  injector->pressButton(PointerButton::left, true);
  injector->pressButton(PointerButton::left, false);
  EXPECT_GE(landscape->waitForLine("button_release 1", 20s, from), 0);
  ASSERT_TRUE(pointerArrives(*injector, *portrait, 1000, 200, 1000, 200));
  from = portrait->lines().size();
  injector->pressButton(PointerButton::right, true);
  injector->pressButton(PointerButton::right, false);
  EXPECT_GE(portrait->waitForLine("button_release 3", 20s, from), 0);
}

TEST_F(WlrootsTurnedOutputTest, EveryTransformIsGrabbedUprightAndPointedAtRight) {
  auto capturer = makeWlrootsScreenCapturer(stack->socket(), kReplyTimeLimit);
  auto injector = makeWlrootsInputInjector(stack->socket(), kReplyTimeLimit);
  for (const std::string transform :
       {"normal", "90", "180", "270", "flipped", "flipped-90", "flipped-180", "flipped-270"}) {
    SCOPED_TRACE(transform);
    // A quarter turn makes the first monitor portrait; the second stays at its right edge.
    const bool portraitNow = transform.ends_with("90") || transform.ends_with("270");
    const ScreenRect first{0, 0, portraitNow ? 1080 : 1920, portraitNow ? 1920 : 1080};
    const ScreenRect second{first.width, 0, 1280, 720};
    stack->command("output HEADLESS-1 transform " + transform);
    // Both normal, or both turned (see above).
    stack->command("output HEADLESS-2 position " + std::to_string(first.width) + " 0 transform " +
                   (transform == "normal" ? "normal" : "180"));
    ASSERT_TRUE(eventually(
        [&] {
          const auto monitors = capturer->monitors();
          return monitors.size() == 2 && monitors[0].bounds == first &&
                 monitors[1].bounds == second && showsRecorderUpright(*capturer, first) &&
                 showsRecorderUpright(*capturer, second);
        },
        20s));
    ASSERT_TRUE(pointerArrives(*injector, *portrait, first.width * 3 / 4, first.height / 4,
                               first.width * 3 / 4, first.height / 4));
    ASSERT_TRUE(pointerArrives(*injector, *landscape, first.width + 320, 540, 320, 540));
  }
  stack->command("output HEADLESS-1 transform 90");
  stack->command("output HEADLESS-2 position 1080 0 transform 180");
  EXPECT_TRUE(eventually([&] { return capturer->monitors()[0].bounds.width == 1080; }, 20s));
}

}  // namespace
}  // namespace quillane
