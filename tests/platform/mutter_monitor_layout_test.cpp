#include "platform/mutter_monitor_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillane {
namespace {

constexpr std::uint32_t kLogical = static_cast<std::uint32_t>(MutterLayoutMode::logical);
constexpr std::uint32_t kPhysical = static_cast<std::uint32_t>(MutterLayoutMode::physical);

MutterLogicalMonitor at(std::int32_t x, std::int32_t y, double scale, const std::string& name,
                        std::int32_t width, std::int32_t height, std::uint32_t transform = 0) {
  return {.x = x,
          .y = y,
          .scale = scale,
          .transform = transform,
          .primary = name == "Meta-0",
          .connectors = {{name, width, height}}};
}

struct LayoutCase {
  const char* name;
  std::vector<MutterLogicalMonitor> logical;
  std::uint32_t layoutMode;
  // Each monitor's rectangle, by connector, primary first.
  std::vector<std::pair<std::string, ScreenRect>> expected;
};

class MutterMonitorLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(MutterMonitorLayoutTest, EveryMonitorIsItsStreamsPixelsAndNoneOverlaps) {
  const LayoutCase& layout = GetParam();
  const auto monitors = mutterMonitorLayout(layout.logical, layout.layoutMode);
  std::vector<std::pair<std::string, ScreenRect>> found;
  for (const auto& monitor : monitors) found.emplace_back(monitor.name, monitor.bounds);
  EXPECT_EQ(found, layout.expected);
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    EXPECT_EQ(monitors[i].primary, i == 0);
    for (std::size_t j = i + 1; j < monitors.size(); ++j) {
      const ScreenRect& a = monitors[i].bounds;
      const ScreenRect& b = monitors[j].bounds;
      EXPECT_FALSE(a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
                   b.y < a.y + a.height)
          << monitors[i].name << " overlaps " << monitors[j].name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, MutterMonitorLayoutTest,
    ::testing::Values(
        LayoutCase{"OneMonitor",
                   {at(0, 0, 1, "Meta-0", 1920, 1080)},
                   kPhysical,
                   {{"Meta-0", {0, 0, 1920, 1080}}}},
        // One scaled monitor: its stream keeps the mode's pixels in either layout.
        LayoutCase{"OneAtScale2Logical",
                   {at(0, 0, 2, "Meta-0", 2560, 1600)},
                   kLogical,
                   {{"Meta-0", {0, 0, 2560, 1600}}}},
        LayoutCase{"OneAtScale1_5Logical",
                   {at(0, 0, 1.5, "Meta-0", 1920, 1080)},
                   kLogical,
                   {{"Meta-0", {0, 0, 1920, 1080}}}},
        LayoutCase{"OneAtScale2Physical",
                   {at(0, 0, 2, "Meta-0", 3840, 2160)},
                   kPhysical,
                   {{"Meta-0", {0, 0, 3840, 2160}}}},
        // A HiDPI laptop at 2 (960×540 logical) beside a monitor at 1, at logical x 960.
        LayoutCase{"Scales2And1Logical",
                   {at(0, 0, 2, "Meta-0", 1920, 1080), at(960, 0, 1, "Meta-1", 1280, 720)},
                   kLogical,
                   {{"Meta-0", {0, 0, 1920, 1080}}, {"Meta-1", {1920, 0, 1280, 720}}}},
        // The same the other way round, the secondary first in DisplayConfig's list.
        LayoutCase{"Scales1And2LogicalSecondaryListedFirst",
                   {at(0, 0, 1, "Meta-1", 1280, 720), at(1280, 0, 2, "Meta-0", 1920, 1080)},
                   kLogical,
                   {{"Meta-0", {2560, 0, 1920, 1080}}, {"Meta-1", {0, 0, 1280, 720}}}},
        // Stacked: the monitor at 1 below the one at 2.
        LayoutCase{"Scales2And1LogicalStacked",
                   {at(0, 0, 2, "Meta-0", 1920, 1080), at(0, 540, 1, "Meta-1", 1280, 720)},
                   kLogical,
                   {{"Meta-0", {0, 0, 1920, 1080}}, {"Meta-1", {0, 1080, 1280, 720}}}},
        // Fractional scales: 1.25 (1536×864 logical) beside 1.5 (1280×720 logical).
        LayoutCase{"Scales1_25And1_5Logical",
                   {at(0, 0, 1.25, "Meta-0", 1920, 1080), at(1536, 0, 1.5, "Meta-1", 1920, 1080)},
                   kLogical,
                   {{"Meta-0", {0, 0, 1920, 1080}}, {"Meta-1", {2304, 0, 1920, 1080}}}},
        // A scale as DisplayConfig sends it (a float widened): 1920 / 1.739… is 1104 logical.
        LayoutCase{"ScaleWithFloatNoiseLogical",
                   {at(0, 0, 1.7391303777694702, "Meta-0", 1920, 1080),
                    at(1104, 0, 1.7391303777694702, "Meta-1", 1920, 1080)},
                   kLogical,
                   {{"Meta-0", {0, 0, 1920, 1080}}, {"Meta-1", {1920, 0, 1920, 1080}}}},
        // Mixed scales in the physical layout: positions are pixels already.
        LayoutCase{"Scales2And1Physical",
                   {at(0, 0, 2, "Meta-0", 1920, 1080), at(1920, 0, 1, "Meta-1", 1280, 720)},
                   kPhysical,
                   {{"Meta-0", {0, 0, 1920, 1080}}, {"Meta-1", {1920, 0, 1280, 720}}}},
        // A monitor turned a quarter (portrait) at scale 2 in the logical layout.
        LayoutCase{"TurnedAtScale2Logical",
                   {at(0, 0, 1, "Meta-1", 1280, 720), at(1280, 0, 2, "Meta-0", 1920, 1080, 1)},
                   kLogical,
                   {{"Meta-0", {2560, 0, 1080, 1920}}, {"Meta-1", {0, 0, 1280, 720}}}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(MutterMonitorLayout, MirroredMonitorsShareTheirPlaceAndTheFirstIsPrimaryWhenNoneIs) {
  MutterLogicalMonitor mirrored{
      .x = 0, .y = 0, .scale = 1, .connectors = {{"HDMI-1", 1920, 1080}, {"DP-1", 1920, 1080}}};
  const auto monitors = mutterMonitorLayout({mirrored}, kPhysical);
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].bounds, monitors[1].bounds);
  EXPECT_TRUE(monitors[0].primary);
  EXPECT_FALSE(monitors[1].primary);
  EXPECT_NE(monitors[0].id, monitors[1].id);
  EXPECT_NE(monitors[0].id, 0u);
  EXPECT_TRUE(mutterMonitorLayout({}, kLogical).empty());
}

// Whatever the layout, each monitor is its logical size in points at its scale in pixels per
// point, while its rectangle stays in its stream's pixels.
TEST(MutterMonitorLayout, EachMonitorIsItsLogicalSizeInPointsAtItsScale) {
  struct Case {
    const char* name;
    MutterLogicalMonitor monitor;
    std::uint32_t layoutMode;
    std::int32_t widthPoints, heightPoints;
    double pixelScale;
  };
  for (const Case& c : {
           Case{"scale 2, physical", at(0, 0, 2, "Meta-0", 2560, 1440), kPhysical, 1280, 720, 2},
           Case{"scale 2, logical", at(0, 0, 2, "Meta-0", 2560, 1440), kLogical, 1280, 720, 2},
           Case{"scale 1.5, logical", at(0, 0, 1.5, "Meta-0", 1920, 1080), kLogical, 1280, 720,
                1.5},
           Case{"turned, scale 2", at(0, 0, 2, "Meta-0", 1920, 1080, 1), kLogical, 540, 960, 2},
           Case{"scale 1", at(0, 0, 1, "Meta-0", 1920, 1080), kPhysical, 1920, 1080, 1},
       }) {
    SCOPED_TRACE(c.name);
    const auto monitors = mutterMonitorLayout({c.monitor}, c.layoutMode);
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].widthPoints, c.widthPoints);
    EXPECT_EQ(monitors[0].heightPoints, c.heightPoints);
    EXPECT_DOUBLE_EQ(monitors[0].pixelScale, c.pixelScale);
  }
}

}  // namespace
}  // namespace quillane
