#include "platform/screen_change_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "test_support/eventually.h"
#include "test_support/unused_x_display.h"
#include "test_support/xvfb_display.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

TEST(ScreenChangeMonitor, ReportsDrawingInsideTheAskedRectangleOnly) {
  if (!XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  XvfbDisplay display;
  ASSERT_TRUE(display.ready()) << display.whyNotReady();
  auto monitor = makeScreenChangeMonitor(display.name());
  EXPECT_TRUE(monitor->takeChanged(0, 0, 1920, 1080)) << "the first question: changed";
  EXPECT_FALSE(monitor->takeChanged(0, 0, 1920, 1080)) << "nothing drawn since";

  auto window = display.startRecorder({"--geometry", "200x200+100+100"});
  ASSERT_TRUE(window);
  EXPECT_TRUE(eventually([&] { return monitor->takeChanged(0, 0, 1920, 1080); }, 10s));
  EXPECT_FALSE(monitor->takeChanged(0, 0, 1920, 1080));

  // Drawing in the bottom-right corner does not concern the top-left quarter.
  auto corner = display.startRecorder({"--geometry", "100x100+1700+900"});
  ASSERT_TRUE(corner);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(monitor->takeChanged(0, 0, 960, 540));
}

TEST(ScreenChangeMonitor, ADisplayThatCannotBeReachedSaysChangedEveryTime) {
  const UnusedXDisplay nowhere;
  auto monitor = makeScreenChangeMonitor(nowhere.name());
  EXPECT_TRUE(monitor->takeChanged(0, 0, 10, 10));
  EXPECT_TRUE(monitor->takeChanged(0, 0, 10, 10));
}

}  // namespace
}  // namespace quillane
