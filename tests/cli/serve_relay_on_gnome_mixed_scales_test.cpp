// `serve-relay` on a headless GNOME session with what a HiDPI laptop and a second monitor give
// their owner: GNOME's logical layout (fractional scaling on), a 1920×1080 monitor at scale 2
// (960×540 logical) and beside it, at logical x 960, an 800×600 monitor at scale 1 (small
// enough to lie inside the first's pixels were each origin scaled by its own monitor's scale).
// A recording client is full screen on each: the four colours on the first, yellow on the
// second. The phone's snapshots of each display
// show that display, and its clicks land on the display it names, at the place it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/desktop/jpeg_test_decoder.h"
#include "test_support/eventually.h"
#include "test_support/gnome_wayland_stack.h"
#include "test_support/phone_on_desktop.h"
#include "test_support/relay_served_daemon.h"
#include "test_support/spawned_process.h"
#include "test_support/test_phone.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

class ServeRelayOnGnomeMixedScalesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack = std::make_unique<GnomeWaylandStack>(GnomeWaylandStack::Options{
        .monitors = {{"1920x1080", 0, 0, 2}, {"800x600", 960, 0, 1}}, .logicalLayout = true});
    if (!stack->ready()) return;
    laptop = stack->startRecorder({"--on-output", "1920x1080"});
    external = stack->startRecorder({"--on-output", "800x600", "--fill", "ffff00"});
  }
  static void TearDownTestSuite() {
    laptop.reset();
    external.reset();
    stack.reset();
  }

  void SetUp() override {
    if (!GnomeWaylandStack::missingPrograms().empty()) {
      GTEST_SKIP() << GnomeWaylandStack::missingPrograms();
    }
    ASSERT_TRUE(stack->ready()) << stack->whyNotReady();
    ASSERT_TRUE(laptop && external) << "a recording client showed no picture";
    daemon.emplace(stack->environment());
    ASSERT_TRUE(daemon->serve({"--enable-desktop-input"})) << daemon->daemon->err();
    ASSERT_TRUE(daemon->pairAndOpenSession(phone));
    const auto reply = desktop().ask(ApplicationPayloadType::desktopDisplayListRequest);
    ASSERT_TRUE(reply.displayList) << reply.errorMessage.value_or("");
    displays = *reply.displayList;
  }

  PhoneOnDesktop desktop() { return PhoneOnDesktop{*daemon, phone}; }

  static inline std::unique_ptr<GnomeWaylandStack> stack;
  static inline std::unique_ptr<SpawnedProcess> laptop;
  static inline std::unique_ptr<SpawnedProcess> external;
  TestPhone phone{"PHONE-SCALES", "Scales Phone"};
  std::optional<RelayServedDaemon> daemon;
  std::vector<MacDisplayDescriptor> displays;
};

// Each display in its points at its scale, as the owner's settings make it; a snapshot of
// each shows its own picture.
TEST_F(ServeRelayOnGnomeMixedScalesTest, EachDisplaysSnapshotShowsThatDisplay) {
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[0].name, "Primary Display (960\u00d7540)");
  EXPECT_EQ(displays[0].widthPoints, 960);
  EXPECT_EQ(displays[0].heightPoints, 540);
  EXPECT_EQ(displays[0].pixelScale, 2.0);
  EXPECT_EQ(displays[1].name, "External Display #2 (800\u00d7600)");
  EXPECT_EQ(displays[1].widthPoints, 800);
  EXPECT_EQ(displays[1].heightPoints, 600);
  EXPECT_EQ(displays[1].pixelScale, 1.0);

  struct Sample {
    double x, y;
    int red, green, blue;
  };
  const std::vector<Sample> quadrants{{0.15, 0.15, 255, 0, 0},
                                      {0.85, 0.15, 0, 255, 0},
                                      {0.15, 0.85, 0, 0, 255},
                                      {0.85, 0.85, 255, 255, 255}};
  const std::vector<Sample> yellow{{0.05, 0.05, 255, 255, 0},
                                   {0.95, 0.05, 255, 255, 0},
                                   {0.05, 0.95, 255, 255, 0},
                                   {0.95, 0.95, 255, 255, 0}};
  for (const auto& [display, samples] :
       {std::pair{displays[0], quadrants}, std::pair{displays[1], yellow}}) {
    // A plain copy for the callback: clang 14 does not capture bindings.
    const std::uint32_t displayID = display.displayID;
    const auto snapshot = desktop().ask(ApplicationPayloadType::desktopFrameRequest, [&](auto& p) {
      p.desktopFrameRequest = DesktopFrameRequestCommand{
          .displayID = displayID, .qualityPreset = DesktopStreamQualityPreset::nativeRetina};
    });
    ASSERT_TRUE(snapshot.desktopFrame) << snapshot.errorMessage.value_or("");
    EXPECT_EQ(snapshot.desktopFrame->displayID, display.displayID);
    const auto picture = decodeJpeg(base64Decode(snapshot.desktopFrame->imageDataBase64).value());
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, display.widthPoints) << display.name;
    EXPECT_EQ(picture->height, display.heightPoints) << display.name;
    for (const Sample& at : samples) {
      const auto pixel = picture->pixelAt(static_cast<int>(at.x * picture->width),
                                          static_cast<int>(at.y * picture->height));
      EXPECT_TRUE(closeColour(pixel, {at.blue, at.green, at.red}))  // blue, green, red
          << display.name << " at " << at.x << "," << at.y << ": " << pixel[0] << " " << pixel[1]
          << " " << pixel[2];
    }
  }
}

// A click at a display's place lands in the window on that display, at that place in the
// window's (logical) coordinates: the second display's (100, 150), then the first display's
// (480, 270) in points, which is (480, 270) in the window at scale 2 as well.
TEST_F(ServeRelayOnGnomeMixedScalesTest, AClickLandsOnTheDisplayThePhoneNames) {
  ASSERT_EQ(displays.size(), 2u);
  struct Click {
    const MacDisplayDescriptor& display;
    double x, y;
    SpawnedProcess& window;
    SpawnedProcess& other;
    std::string place;
  };
  for (const Click& click : {Click{displays[1], 100, 150, *external, *laptop, "100 150"},
                             Click{displays[0], 480, 270, *laptop, *external, "480 270"}}) {
    const std::size_t from = click.window.lines().size();
    const std::size_t otherFrom = click.other.lines().size();
    ASSERT_TRUE(desktop().input({.displayID = click.display.displayID,
                                 .pointerAction = DesktopPointerAction::leftClick,
                                 .normalizedX = click.x / click.display.widthPoints,
                                 .normalizedY = click.y / click.display.heightPoints}));
    EXPECT_GE(click.window.waitForLine("button_release 1", 30s, from), 0)
        << click.display.name << ": " << ::testing::PrintToString(click.window.lines());
    const auto lines = click.window.lines();
    EXPECT_TRUE(std::any_of(lines.begin() + static_cast<long>(from), lines.end(),
                            [&](const std::string& line) {
                              return line == "motion " + click.place ||
                                     line == "pointer_enter " + click.place;
                            }))
        << click.display.name << ": " << ::testing::PrintToString(lines);
    const auto others = click.other.lines();
    EXPECT_EQ(
        std::count(others.begin() + static_cast<long>(otherFrom), others.end(), "button_press 1"),
        0)
        << "the click also reached the other display's window";
  }
}

// A click at a display's far corner (1, 1) lands on that display's last pixel: neither on the
// first display's neighbour to the right nor, from the rightmost display, back on the primary.
TEST_F(ServeRelayOnGnomeMixedScalesTest, AClickAtTheFarCornerStaysOnItsDisplay) {
  ASSERT_EQ(displays.size(), 2u);
  for (const auto& [display, window, other] :
       {std::tuple{displays[0], laptop.get(), external.get()},
        std::tuple{displays[1], external.get(), laptop.get()}}) {
    const std::size_t from = window->lines().size();
    const std::size_t otherFrom = other->lines().size();
    ASSERT_TRUE(desktop().input({.displayID = display.displayID,
                                 .pointerAction = DesktopPointerAction::leftClick,
                                 .normalizedX = 1,
                                 .normalizedY = 1}));
    EXPECT_GE(window->waitForLine("button_release 1", 30s, from), 0)
        << display.name << ": " << ::testing::PrintToString(other->lines());
    const auto others = other->lines();
    EXPECT_EQ(
        std::count(others.begin() + static_cast<long>(otherFrom), others.end(), "button_press 1"),
        0)
        << display.name << ": the click reached the other display's window";
  }
}

}  // namespace
}  // namespace quillane
