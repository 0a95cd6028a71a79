// `serve-relay` on a headless GNOME session with two monitors, the owner switching off the one
// a phone watches: the stream ends at once with a notice that says why, and a stream or a
// snapshot asked for afterwards with that display's id shows the main display.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/video/screen_video_source.h"
#include "test_support/gnome_wayland_stack.h"
#include "test_support/phone_on_desktop.h"
#include "test_support/relay_served_daemon.h"
#include "test_support/test_phone.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

TEST(ServeRelayOnGnomeMonitorOff, AStreamOfAMonitorSwitchedOffEndsSayingWhy) {
  if (!GnomeWaylandStack::missingPrograms().empty()) {
    GTEST_SKIP() << GnomeWaylandStack::missingPrograms();
  }
  GnomeWaylandStack stack({.monitors = {{"1920x1080", 0, 0, 1}, {"1280x720", 1920, 0, 1}}});
  ASSERT_TRUE(stack.ready()) << stack.whyNotReady();
  RelayServedDaemon daemon(stack.environment());
  ASSERT_TRUE(daemon.serve()) << daemon.daemon->err();
  TestPhone phone{"PHONE-MONITOR-OFF", "Monitor Off Phone"};
  ASSERT_TRUE(daemon.pairAndOpenSession(phone));
  PhoneOnDesktop desktop{daemon, phone};
  const auto listed = desktop.ask(ApplicationPayloadType::desktopDisplayListRequest);
  ASSERT_TRUE(listed.displayList && listed.displayList->size() == 2u)
      << listed.errorMessage.value_or("");
  const std::uint32_t mainID = listed.displayList->at(0).displayID;
  const std::uint32_t secondID = listed.displayList->at(1).displayID;

  const auto open = [&](const std::string& streamId) {
    return desktop.ask(ApplicationPayloadType::desktopStreamOpen, [&](auto& payload) {
      payload.desktopStream = DesktopStreamFrame{.streamId = streamId, .displayID = secondID};
    });
  };
  const auto opened = open("second");
  ASSERT_TRUE(opened.desktopStream);
  ASSERT_FALSE(opened.desktopStream->ended.value_or(false))
      << opened.desktopStream->notice.value_or("");
  EXPECT_EQ(opened.desktopStream->displayID, secondID);
  // Its first picture: the stream runs.
  std::optional<DesktopStreamFrame> pushed;
  while (!pushed || !pushed->frameSequence) {
    const auto next = daemon.nextPush(phone, 60s);
    ASSERT_TRUE(next) << daemon.daemon->out() << daemon.daemon->err();
    pushed = next->desktopStream;
  }

  ASSERT_EQ(stack.switchOff(1), "");
  std::optional<std::string> ended;
  while (!ended) {
    const auto next = daemon.nextPush(phone, 60s);
    ASSERT_TRUE(next) << "no end notice";
    if (next->desktopStream && next->desktopStream->ended.value_or(false)) {
      ended = next->desktopStream->notice.value_or("");
    }
  }
  EXPECT_EQ(*ended, ScreenVideoSource::kDisplayGone);

  // The id names no display now: the main one is shown instead.
  const auto reopened = open("again");
  ASSERT_TRUE(reopened.desktopStream);
  ASSERT_FALSE(reopened.desktopStream->ended.value_or(false))
      << reopened.desktopStream->notice.value_or("");
  EXPECT_EQ(reopened.desktopStream->displayID, mainID);
  EXPECT_EQ(reopened.desktopStream->sourceWidthPoints, 1920);
  const auto snapshot = desktop.ask(ApplicationPayloadType::desktopFrameRequest, [&](auto& p) {
    p.desktopFrameRequest = DesktopFrameRequestCommand{
        .displayID = secondID, .qualityPreset = DesktopStreamQualityPreset::balancedWifi};
  });
  ASSERT_TRUE(snapshot.desktopFrame) << snapshot.errorMessage.value_or("");
  EXPECT_EQ(snapshot.desktopFrame->displayID, mainID);
}

}  // namespace
}  // namespace quillane
