// The daemon on an X screen a pixel high or wide, end to end: a phone over the test relay opens a
// live stream of it and gets its first frame, closes it and is told so, and the daemon then
// stops on SIGTERM. Such a stream once sent nothing, its close got no answer and the daemon did
// not stop (its conversion looped for ever). A screen whose picture would be taller than H.264
// takes is refused in words.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>

#include "test_support/fake_logind.h"
#include "test_support/relay_served_daemon.h"
#include "test_support/test_phone.h"
#include "test_support/xvfb_display.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

TEST(DesktopOnThinScreenTest, AScreenAPixelInSizeIsStreamedOrRefusedAndTheDaemonStops) {
  if (!XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  const struct {
    const char* screen;
    int width, height;    // of the stream
    const char* refusal;  // null: it streams
  } rows[] = {
      {"1920x1x24", 1920, 2, nullptr},
      {"1x1x24", 320, 320, nullptr},
      {"1x1080x24", 0, 0,
       "Could not start screen capture: the 1×1080 screen cannot be streamed: a picture of "
       "320×345600 pixels is larger than H.264 takes (16384 pixels a side at most)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.screen);
    XvfbDisplay display({}, row.screen);
    ASSERT_TRUE(display.ready()) << display.whyNotReady();
    // The daemon inherits the stand-in logind's bus address from this process.
    FakeLogind logind;
    ASSERT_TRUE(logind.ready());
    RelayServedDaemon daemon({display.environment()});
    ASSERT_TRUE(daemon.serve());
    TestPhone phone("PHONE-THIN", "Thin Screen Phone");
    ASSERT_TRUE(daemon.pairAndOpenSession(phone));
    const auto output = [&] { return daemon.daemon->out() + daemon.daemon->err(); };

    RemoteApplicationPayload open{.type = ApplicationPayloadType::desktopStreamOpen};
    open.desktopStream = DesktopStreamFrame{.streamId = "thin"};
    const auto opened = daemon.request(phone, open);
    ASSERT_TRUE(opened && opened->desktopStream) << output();
    if (row.refusal) {
      EXPECT_TRUE(opened->desktopStream->ended.value_or(false));
      EXPECT_EQ(opened->desktopStream->notice.value_or(""), row.refusal);
    } else {
      ASSERT_FALSE(opened->desktopStream->ended.value_or(false))
          << opened->desktopStream->notice.value_or("");
      EXPECT_EQ(opened->desktopStream->width, row.width);
      EXPECT_EQ(opened->desktopStream->height, row.height);
      std::optional<DesktopStreamFrame> first;
      while (!first) {
        const auto pushed = daemon.nextPush(phone, 30s);
        ASSERT_TRUE(pushed) << "no frame: " << output();
        if (pushed->desktopStream && pushed->desktopStream->frameSequence) {
          first = pushed->desktopStream;
        }
      }
      EXPECT_EQ(first->isKeyframe, true);
      EXPECT_EQ(first->width, row.width);
      EXPECT_EQ(first->height, row.height);

      RemoteApplicationPayload close{.type = ApplicationPayloadType::desktopStreamClose};
      close.desktopStream = DesktopStreamFrame{.streamId = "thin"};
      ASSERT_TRUE(daemon.sendStreamData(phone, close));
      std::optional<std::string> ended;
      while (!ended) {
        const auto pushed = daemon.nextPush(phone, 30s);
        ASSERT_TRUE(pushed) << "the close got no answer: " << output();
        if (pushed->desktopStream && pushed->desktopStream->ended.value_or(false)) {
          ended = pushed->desktopStream->notice.value_or("");
        }
      }
      EXPECT_EQ(ended, "closed by phone");
    }

    daemon.daemon->sendSignal(SIGTERM);
    const auto exit = daemon.daemon->waitForExit(30s);
    ASSERT_TRUE(exit) << "SIGTERM did not stop the daemon: " << output();
    EXPECT_EQ(exit->status, 0) << output();
  }
}

}  // namespace
}  // namespace quillane
