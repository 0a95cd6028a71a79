// The X11 backends on a virtual display of the test's own, with the recording client drawing
// known colours and recording the input it receives.
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xtest.h>
// xcb's XKB header names two members `explicit`, a keyword of C++.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/input_injector.h"
#include "platform/screen_capturer.h"
#include "platform/window_lister.h"
#include "platform/x11_connection.h"
#include "test_support/eventually.h"
#include "test_support/screen_image_pixel.h"
#include "test_support/shell_command_output.h"
#include "test_support/unused_x_display.h"
#include "test_support/x11_recorded_text.h"
#include "test_support/xvfb_display.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

class X11DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(display.ready()) << display.whyNotReady();
  }

  // The recorded lines from `from` on that are input events.
  std::vector<std::string> inputEvents(SpawnedProcess& recorder, std::size_t from = 0) {
    std::vector<std::string> events;
    const auto lines = recorder.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i] != "ready") events.push_back(lines[i]);
    }
    return events;
  }

  // The first `count` CJK ideographs, none of which the keymap has.
  static std::u32string ideographs(std::size_t count) {
    std::u32string text;
    for (char32_t point = 0x4e00; text.size() < count; ++point) text.push_back(point);
    return text;
  }

  // The recording client's key presses of the first `count` CJK ideographs, in order.
  static std::vector<std::string> ideographPresses(std::size_t count) {
    std::vector<std::string> presses;
    for (const char32_t point : ideographs(count)) {
      char line[40];
      std::snprintf(line, sizeof line, "key_press 0x%x 0x0", 0x1000000u + point);
      presses.push_back(line);
    }
    return presses;
  }

  // The display's keyboard map as it stands: the keysyms of each keycode.
  std::vector<std::vector<xcb_keysym_t>> keymap() {
    auto connection = X11Connection::open(display.name());
    const xcb_setup_t* setup = xcb_get_setup(connection->raw());
    auto answer = connection->reply<xcb_get_keyboard_mapping_reply_t>(xcb_get_keyboard_mapping(
        connection->raw(), setup->min_keycode,
        static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)));
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(answer.get());
    const auto count =
        static_cast<std::size_t>(xcb_get_keyboard_mapping_keysyms_length(answer.get()));
    std::vector<std::vector<xcb_keysym_t>> keycodes;
    for (std::size_t at = 0; at < count; at += answer->keysyms_per_keycode) {
      keycodes.emplace_back(symbols + at, symbols + at + answer->keysyms_per_keycode);
    }
    return keycodes;
  }

  // How many keycodes of `keymap` have no symbols.
  static std::size_t spareKeycodes(const std::vector<std::vector<xcb_keysym_t>>& keymap) {
    return static_cast<std::size_t>(
        std::count_if(keymap.begin(), keymap.end(), [](const std::vector<xcb_keysym_t>& symbols) {
          return std::all_of(symbols.begin(), symbols.end(), [](xcb_keysym_t s) { return s == 0; });
        }));
  }

  // The layout group that is locked on the display now, and the owner's way of changing it: a
  // press of the key that moves to the next group (Caps Lock with grp:caps_toggle).
  std::optional<int> lockedGroup() {
    auto connection = X11Connection::open(display.name());
    if (!connection->reply<xcb_xkb_use_extension_reply_t>(
            xcb_xkb_use_extension(connection->raw(), 1, 0))) {
      return std::nullopt;
    }
    auto state = connection->reply<xcb_xkb_get_state_reply_t>(
        xcb_xkb_get_state(connection->raw(), XCB_XKB_ID_USE_CORE_KBD));
    if (!state) return std::nullopt;
    return state->lockedGroup;
  }
  void pressNextGroupKey() {
    const auto keys = keymap();
    const auto key = std::find_if(keys.begin(), keys.end(), [](const auto& symbols) {
      return std::find(symbols.begin(), symbols.end(), 0xfe08u /* ISO_Next_Group */) !=
             symbols.end();
    });
    ASSERT_NE(key, keys.end());
    auto connection = X11Connection::open(display.name());
    const auto keycode = static_cast<xcb_keycode_t>(xcb_get_setup(connection->raw())->min_keycode +
                                                    (key - keys.begin()));
    for (const std::uint8_t type : {XCB_KEY_PRESS, XCB_KEY_RELEASE}) {
      xcb_test_fake_input(connection->raw(), type, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    connection->sync();
  }

  XvfbDisplay display;
};

TEST_F(X11DesktopTest, TheOneMonitorOfTheDisplayIsListedAsPrimary) {
  auto capturer = makeScreenCapturer(display.name());
  EXPECT_TRUE(capturer->reachable());
  const auto monitors = capturer->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_NE(monitors[0].id, 0u);
  EXPECT_EQ(monitors[0].bounds, (ScreenRect{0, 0, 1920, 1080}));
  EXPECT_TRUE(monitors[0].primary);
  // The id stays the same from one listing to the next.
  EXPECT_EQ(capturer->monitors()[0].id, monitors[0].id);
}

// The pixels at which a grab that draws the pointer differs from one that does not, as (x, y)
// offsets from the area's corner.
std::vector<std::pair<int, int>> pointerPixels(ScreenCapturer& drawing, ScreenCapturer& plain,
                                               const ScreenRect& area) {
  std::vector<std::uint8_t> without;
  EXPECT_TRUE(plain.grab(area, [&](const ScreenImage& image) {
    without.assign(image.pixels, image.pixels + image.stride * image.height);
  }));
  std::vector<std::pair<int, int>> differing;
  EXPECT_TRUE(drawing.grab(area, [&](const ScreenImage& image) {
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        const std::size_t at = static_cast<std::size_t>(y) * image.stride + x * 4;
        if (!std::equal(image.pixels + at, image.pixels + at + 3, without.data() + at)) {
          differing.emplace_back(x, y);
        }
      }
    }
  }));
  return differing;
}

// The pointer is drawn where it is: Xvfb's own pointer picture (16 × 16, hot spot (7, 7), 176
// opaque pixels of black and white) over the red quadrant, following a move, and drawn only
// where it overlaps a grab of part of the screen.
TEST_F(X11DesktopTest, GrabsThatDrawThePointerShowItsPictureAtItsPosition) {
  auto recorder = display.startRecorder();
  ASSERT_TRUE(recorder);
  auto drawing = makeScreenCapturer(display.name(), 3s, PointerInGrabs::drawn);
  auto plain = makeScreenCapturer(display.name());
  auto input = makeInputInjector(display.name());
  ASSERT_TRUE(input->available());

  for (const auto& position : {std::pair{300, 200}, std::pair{613, 401}}) {
    // Plain names: the wait below captures them, which clang 14 refuses for bindings.
    const int x = position.first;
    const int y = position.second;
    input->movePointer(x, y);
    ASSERT_TRUE(eventually([&] {
      auto where = drawing->pointer();
      return where && where->x == x && where->y == y;
    }));
    const ScreenRect area{x - 40, y - 40, 80, 80};
    const auto pixels = pointerPixels(*drawing, *plain, area);
    EXPECT_EQ(pixels.size(), 176u) << x << "," << y;
    for (const auto& [px, py] : pixels) {
      // Inside the picture's 16 × 16 square, whose hot spot is at (7, 7).
      EXPECT_GE(px, 40 - 7);
      EXPECT_LT(px, 40 + 9);
      EXPECT_GE(py, 40 - 7);
      EXPECT_LT(py, 40 + 9);
    }
    // Only black and white: the pointer's own colours, not blends with the red below.
    EXPECT_TRUE(drawing->grab(area, [&](const ScreenImage& image) {
      for (const auto& [px, py] : pixels) {
        const auto colour = pixelAt(image, px, py);
        EXPECT_TRUE(colour == (std::array<int, 3>{0, 0, 0}) ||
                    colour == (std::array<int, 3>{255, 255, 255}));
      }
    }));
  }
  // A grab the pointer only reaches into shows the part inside it.
  const ScreenRect corner{613 + 1, 401 + 1, 100, 100};
  const auto clipped = pointerPixels(*drawing, *plain, corner);
  EXPECT_FALSE(clipped.empty());
  EXPECT_LT(clipped.size(), 176u);
  EXPECT_TRUE(pointerPixels(*drawing, *plain, ScreenRect{1500, 800, 100, 100}).empty());
}

// The same picture arrives through shared memory and, where the server has no MIT-SHM, through
// plain GetImage requests.
class X11GrabTest : public ::testing::TestWithParam<bool> {};

TEST_P(X11GrabTest, GrabsShowTheRecorderColoursAndRefuseAreasOffTheScreen) {
  if (!XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  const bool sharedMemory = GetParam();
  XvfbDisplay display(sharedMemory ? std::vector<std::string>{}
                                   : std::vector<std::string>{"-extension", "MIT-SHM"});
  ASSERT_TRUE(display.ready()) << display.whyNotReady();
  auto recorder = display.startRecorder();
  ASSERT_TRUE(recorder);
  auto capturer = makeScreenCapturer(display.name());

  std::vector<std::array<int, 3>> seen;
  ASSERT_TRUE(capturer->grab({0, 0, 1920, 1080}, [&](const ScreenImage& image) {
    EXPECT_EQ(image.width, 1920);
    EXPECT_EQ(image.height, 1080);
    EXPECT_GE(image.stride, 1920 * 4);
    for (auto [x, y] : {std::pair{100, 100}, {1800, 100}, {100, 1000}, {1800, 1000}}) {
      seen.push_back(pixelAt(image, x, y));
    }
  }));
  EXPECT_EQ(capturer->sharesMemoryWithServer(), sharedMemory);
  const std::vector<std::array<int, 3>> expected{
      {0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}};
  EXPECT_EQ(seen, expected);

  // A part of the screen: its top-left pixel is the area's.
  ASSERT_TRUE(capturer->grab({1000, 600, 40, 30}, [&](const ScreenImage& image) {
    EXPECT_EQ(image.width, 40);
    EXPECT_EQ((pixelAt(image, 0, 0)), (std::array<int, 3>{255, 255, 255}));
  }));

  for (const ScreenRect& bad : {ScreenRect{1900, 0, 100, 100}, ScreenRect{-1, 0, 10, 10},
                                ScreenRect{0, 0, 0, 10}, ScreenRect{0, 0, 70000, 10}}) {
    EXPECT_FALSE(capturer->grab(bad, [](const ScreenImage&) { ADD_FAILURE(); }));
  }
  // Refusals leave the connection as it was.
  EXPECT_TRUE(capturer->grab({0, 0, 8, 8}, [](const ScreenImage&) {}));
  EXPECT_EQ(capturer->sharesMemoryWithServer(), sharedMemory);
}

INSTANTIATE_TEST_SUITE_P(SharedMemoryOrNot, X11GrabTest, ::testing::Bool());

TEST_F(X11DesktopTest, AServerThatStopsAnsweringFailsTheGrabAndIsReconnected) {
  auto capturer = makeScreenCapturer(display.name(), 300ms);
  ASSERT_TRUE(capturer->grab({0, 0, 16, 16}, [](const ScreenImage&) {}));
  ::kill(display.serverPid(), SIGSTOP);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(capturer->grab({0, 0, 16, 16}, [](const ScreenImage&) { ADD_FAILURE(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::kill(display.serverPid(), SIGCONT);
  EXPECT_TRUE(capturer->grab({0, 0, 16, 16}, [](const ScreenImage&) {}));
  EXPECT_EQ(capturer->monitors().size(), 1u);
}

TEST(X11UnreachableTest, NothingIsListedGrabbedOrInjected) {
  const UnusedXDisplay nowhere;
  auto capturer = makeScreenCapturer(nowhere.name());
  EXPECT_FALSE(capturer->reachable());
  EXPECT_TRUE(capturer->monitors().empty());
  EXPECT_FALSE(capturer->grab({0, 0, 1, 1}, [](const ScreenImage&) {}));
  auto injector = makeInputInjector(nowhere.name());
  EXPECT_FALSE(injector->available());
  injector->movePointer(1, 1);
  injector->typeText(U"x");
  EXPECT_TRUE(makeWindowLister(nowhere.name())->listWindows().empty());
}

TEST_F(X11DesktopTest, PointerButtonsWheelKeysAndTextArriveInOrder) {
  auto recorder = display.startRecorder();
  ASSERT_TRUE(recorder);
  auto injector = makeInputInjector(display.name());
  ASSERT_TRUE(injector->available());

  injector->movePointer(123, 456);
  injector->pressButton(PointerButton::left, true);
  injector->pressButton(PointerButton::left, false);
  injector->pressButton(PointerButton::right, true);
  injector->pressButton(PointerButton::right, false);
  // 100 pixels up is three clicks of 40; a huge amount left is capped.
  injector->scrollPixels(0, 100);
  injector->scrollPixels(-2147483647 - 1, 0);
  // Return (key code 36) and ctrl+shift+a (key code 0).
  ASSERT_TRUE(injector->pressKey(36, 0));
  ASSERT_TRUE(injector->pressKey(0, kModifierControl | kModifierShift));
  EXPECT_FALSE(injector->pressKey(0xFFFF, 0));
  // Characters the keymap lacks, one outside the Basic Multilingual Plane among them.
  injector->typeText(U"a\u00e9\u20ac\U0001F600");

  ASSERT_GE(recorder->waitForLine("key_release 0x101f600 0x0"), 0)
      << ::testing::PrintToString(recorder->lines());
  std::vector<std::string> expected{"motion 123 456", "button_press 1", "button_release 1",
                                    "button_press 3", "button_release 3"};
  for (int i = 0; i < 3; ++i) {
    expected.push_back("button_press 4");
    expected.push_back("button_release 4");
  }
  for (int i = 0; i < InputInjector::kMaxScrollClicks; ++i) {
    expected.push_back("button_press 7");
    expected.push_back("button_release 7");
  }
  for (const char* line : {"key_press 0xff0d 0x0", "key_release 0xff0d 0x0", "key_press 0xffe1 0x0",
                           "key_press 0xffe3 0x1", "key_press 0x41 0x5", "key_release 0x41 0x5",
                           "key_release 0xffe1 0x5", "key_release 0xffe3 0x4", "key_press 0x61 0x0",
                           "key_release 0x61 0x0", "key_press 0xe9 0x0", "key_release 0xe9 0x0",
                           "key_press 0x10020ac 0x0", "key_release 0x10020ac 0x0",
                           "key_press 0x101f600 0x0", "key_release 0x101f600 0x0"}) {
    expected.push_back(line);
  }
  // Button events carry the pointer's state; only the sequence of kinds is compared for them.
  std::vector<std::string> events;
  for (std::string event : inputEvents(*recorder)) {
    if (event.starts_with("motion") && event != "motion 123 456") continue;
    events.push_back(event);
  }
  EXPECT_EQ(events, expected);
}

TEST_F(X11DesktopTest, KeycodesRemappedForTextAreRestored) {
  auto recorder = display.startRecorder();
  ASSERT_TRUE(recorder);
  auto injector = makeInputInjector(display.name());
  // More distinct missing characters than one batch of spare keycodes may hold.
  injector->typeText(ideographs(300));
  ASSERT_GE(recorder->waitForLine("key_release 0x1004f2b 0x0", 60s), 0);
  std::size_t presses = 0;
  for (const auto& event : inputEvents(*recorder)) presses += event.starts_with("key_press 0x1004");
  EXPECT_EQ(presses, 300u);

  // Typed again later, the characters still arrive: nothing stayed mapped to the old ones.
  const std::size_t before = recorder->lines().size();
  injector->typeText(U"\u00e9z\r\n");
  EXPECT_GE(recorder->waitForLine("key_release 0xff0d 0x0", 20s, before), 0);
  // A CR LF line break is typed as one Return.
  EXPECT_EQ(inputEvents(*recorder, before),
            (std::vector<std::string>{"key_press 0xe9 0x0", "key_release 0xe9 0x0",
                                      "key_press 0x7a 0x0", "key_release 0x7a 0x0",
                                      "key_press 0xff0d 0x0", "key_release 0xff0d 0x0"}));
}

TEST(X11NoXTestTest, TheInjectorIsUnavailableWithoutTheExtension) {
  if (!XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  XvfbDisplay display({"-extension", "XTEST"});
  ASSERT_TRUE(display.ready()) << display.whyNotReady();
  auto injector = makeInputInjector(display.name());
  EXPECT_FALSE(injector->available());
  EXPECT_TRUE(injector->pressKey(36, 0));  // known code, nothing to post with
  EXPECT_TRUE(makeScreenCapturer(display.name())->reachable());
}

TEST_F(X11DesktopTest, WindowsAreListedFrontToBackWithWhatTheyAre) {
  auto first = display.startRecorder({"--class", "AppOne", "--geometry", "200x100+0+0"});
  auto second = display.startRecorder({"--class", "AppTwo", "--geometry", "200x100+300+0"});
  auto popup = display.startRecorder(
      {"--class", "Popup", "--geometry", "50x50+10+10", "--override-redirect"});
  auto hidden = display.startRecorder({"--class", "Hidden", "--unmapped"});
  auto panel = display.startRecorder(
      {"--class", "Panel", "--geometry", "1920x30+0+1050", "--window-type", "DOCK"});
  ASSERT_TRUE(first && second && popup && hidden && panel);

  const auto windows = makeWindowLister(display.name())->listWindows();
  const std::vector<DesktopWindow> expected{
      {.ownerName = "Panel", .onScreen = true, .ordinary = false},
      {.ownerName = "AppTwo", .onScreen = true, .ordinary = true},
      {.ownerName = "AppOne", .onScreen = true, .ordinary = true},
  };
  EXPECT_EQ(windows, expected);
}

// Whether input can be posted is answered while another thread is typing, not once it is done:
// the typist holds the display until the answer has come, or gives up after a long wait.
TEST_F(X11DesktopTest, AvailabilityIsAnsweredWhileTextIsBeingTyped) {
  auto injector = makeInputInjector(display.name());
  std::mutex lock;
  std::condition_variable changed;
  bool typing = false;
  std::optional<bool> answer;
  bool typistGaveUp = false;
  std::thread typist([&] {
    injector->typeText(ideographs(50), [&] {
      std::unique_lock guard(lock);
      if (!typing) {
        typing = true;
        changed.notify_all();
        typistGaveUp = !changed.wait_for(guard, 60s, [&] { return answer.has_value(); });
      }
      return true;
    });
  });
  bool started = false;
  {
    std::unique_lock guard(lock);
    started = changed.wait_for(guard, 60s, [&] { return typing; });
  }
  const bool available = started && injector->available();
  {
    std::lock_guard guard(lock);
    answer = available;
  }
  changed.notify_all();
  typist.join();
  ASSERT_TRUE(started);
  EXPECT_FALSE(typistGaveUp) << "the answer waited for the typing to end";
  EXPECT_TRUE(available);
}

// Typing stops where the caller says, even while a key waits for the client to catch up, and
// says how far it got; the keycodes it had remapped are restored.
TEST_F(X11DesktopTest, TypingStopsWhenToldAndRestoresTheKeyboard) {
  auto recorder = display.startRecorder();
  ASSERT_TRUE(recorder);
  auto injector = makeInputInjector(display.name());
  std::atomic<bool> enough{false};
  std::size_t typed = 0;
  std::thread typist(
      [&] { typed = injector->typeText(ideographs(1000), [&] { return !enough; }); });
  const bool reached250 = recorder->waitForLine(ideographPresses(250).back(), 60s) >= 0;
  enough = true;
  typist.join();
  ASSERT_TRUE(reached250);
  ASSERT_LT(typed, 1000u);
  // Typed later, more characters the keymap lacks still arrive as themselves.
  injector->typeText(U"\u00e9z");
  ASSERT_GE(recorder->waitForLine("key_release 0x7a 0x0", 60s), 0);
  std::vector<std::string> typedText;
  for (const auto& event : inputEvents(*recorder)) {
    if (event.starts_with("key_press 0x1004")) typedText.push_back(event);
  }
  EXPECT_EQ(typedText, ideographPresses(typed));
  const auto events = inputEvents(*recorder);
  EXPECT_EQ(std::vector<std::string>(events.end() - 4, events.end()),
            (std::vector<std::string>{"key_press 0xe9 0x0", "key_release 0xe9 0x0",
                                      "key_press 0x7a 0x0", "key_release 0x7a 0x0"}));
}

// A client may read its key events long after they were typed and translates them with the
// keyboard map as it then stands: every character still arrives as itself, and the spare
// keycodes get their empty map back once the injector goes away.
TEST_F(X11DesktopTest, CharactersTheKeymapLacksSurviveALateReaderAndTheKeymapIsRestored) {
  const auto before = keymap();
  auto recorder = display.startRecorder();
  ASSERT_TRUE(recorder);
  auto injector = makeInputInjector(display.name());
  ::kill(recorder->pid(), SIGSTOP);
  injector->typeText(ideographs(10));
  injector->typeText(U"\u00e9\u4e00z");
  ::kill(recorder->pid(), SIGCONT);
  ASSERT_GE(recorder->waitForLine("key_release 0x7a 0x0", 60s), 0);
  std::vector<std::string> presses;
  for (const auto& event : inputEvents(*recorder)) {
    if (event.starts_with("key_press")) presses.push_back(event);
  }
  std::vector<std::string> expected = ideographPresses(10);
  expected.insert(expected.end(),
                  {"key_press 0xe9 0x0", "key_press 0x1004e00 0x0", "key_press 0x7a 0x0"});
  EXPECT_EQ(presses, expected);
  EXPECT_NE(keymap(), before);
  injector.reset();
  EXPECT_EQ(keymap(), before);
}

// A client reads its key events when it gets round to it: on a busy machine, or busy itself, a
// moment after they were typed, when the keycodes typed with may have changed since. Typing
// more characters the keymap lacks than there are spare keycodes, with the client held up for a
// moment once every spare keycode has been used, still brings each character as itself.
TEST_F(X11DesktopTest, CharactersTheKeymapLacksReachAClientBusyForAMomentAsThemselves) {
  const auto before = keymap();
  const std::size_t spares = spareKeycodes(before);
  ASSERT_GT(spares, 0u);
  auto recorder = display.startRecorder();
  ASSERT_TRUE(recorder);
  auto injector = makeInputInjector(display.name());
  const std::size_t count = 3 * spares;
  ::kill(recorder->pid(), SIGSTOP);
  std::thread typist([&] { injector->typeText(ideographs(count)); });
  // Every spare keycode has been given a character: the next one changes a keycode the client
  // has not read yet.
  const xcb_keysym_t lastOfTheFirstRound = 0x1000000u + ideographs(spares).back();
  const bool firstRoundTyped = eventually(
      [&] {
        const auto now = keymap();
        return std::any_of(now.begin(), now.end(), [&](const std::vector<xcb_keysym_t>& symbols) {
          return symbols.front() == lastOfTheFirstRound;
        });
      },
      60s);
  // The client's busy moment.
  std::this_thread::sleep_for(100ms);
  ::kill(recorder->pid(), SIGCONT);
  typist.join();
  ASSERT_TRUE(firstRoundTyped);
  char lastRelease[40];
  std::snprintf(lastRelease, sizeof lastRelease, "key_release 0x%x 0x0",
                0x1000000u + ideographs(count).back());
  ASSERT_GE(recorder->waitForLine(lastRelease, 60s), 0);
  std::vector<std::string> presses;
  for (const auto& event : inputEvents(*recorder)) {
    if (event.starts_with("key_press")) presses.push_back(event);
  }
  EXPECT_EQ(presses, ideographPresses(count));
}

// An owner with two layouts, the second locked or not ("us,ru", Caps Lock moving between
// them), gets every character as it was sent: Latin and Cyrillic letters, punctuation that both
// layouts have on other keys, characters neither has, and a shortcut; and keeps the locked group.
TEST_F(X11DesktopTest, TextArrivesAsSentWhicheverLayoutGroupIsLocked) {
  shellCommandOutput("setxkbmap -display " + display.name() +
                     " -layout us,ru -option grp:caps_toggle 2>&1");
  ASSERT_EQ(lockedGroup(), 0);
  auto recorder = display.startRecorder();
  ASSERT_TRUE(recorder);
  auto injector = makeInputInjector(display.name());
  const std::u32string text = U"hello world, typed on the second group? Ёжик, «мир»! é中\n";
  for (const int group : {1, 0}) {
    SCOPED_TRACE("group " + std::to_string(group) + " locked");
    pressNextGroupKey();
    ASSERT_EQ(lockedGroup(), group);
    const std::size_t from = recorder->lines().size();
    ASSERT_EQ(injector->typeText(text), text.size());
    // Control+A (the A key's virtual key code is 0).
    ASSERT_TRUE(injector->pressKey(0, kModifierControl));
    ASSERT_GE(recorder->waitForMatch(
                  [](const std::string& line) { return line.starts_with("key_release 0xffe3 "); },
                  20s, from),
              0);
    std::u32string expected = text;
    expected.back() = U'\r';
    expected.push_back(U'a');
    EXPECT_EQ(x11RecordedText(recorder->lines(), from), expected);
    EXPECT_EQ(lockedGroup(), group);
  }
}

// A window busy for a moment (it stops reading its events for 1.5 s) while characters the keymap
// lacks are typed gets every one of them as itself: lent keycodes are lent again only once the
// window has read their last use, which it says by answering a ping, or, for a window that takes
// no pings, seconds after it.
TEST_F(X11DesktopTest, AWindowBusyForAMomentGetsEveryCharacterTheKeymapLacksAsItself) {
  const std::size_t spares = spareKeycodes(keymap());
  ASSERT_GT(spares, 10u);
  struct Case {
    const char* window;
    std::vector<std::string> options;
    std::size_t characters;
  };
  const Case cases[] = {
      {"answers pings", {"--pause-after", "100:1500"}, 600},
      {"takes no pings", {"--no-ping", "--pause-after", "10:1500"}, 3 * spares},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.window);
    auto recorder = display.startRecorder(test.options);
    ASSERT_TRUE(recorder);
    auto injector = makeInputInjector(display.name());
    EXPECT_EQ(injector->typeText(ideographs(test.characters)), test.characters);
    char lastRelease[40];
    std::snprintf(lastRelease, sizeof lastRelease, "key_release 0x%x 0x0",
                  0x1000000u + ideographs(test.characters).back());
    ASSERT_GE(recorder->waitForLine(lastRelease, 60s), 0);
    std::vector<std::string> presses;
    for (const auto& event : inputEvents(*recorder)) {
      if (event.starts_with("key_press")) presses.push_back(event);
    }
    EXPECT_EQ(presses, ideographPresses(test.characters));
  }
}

}  // namespace
}  // namespace quillane
