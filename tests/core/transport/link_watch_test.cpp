// One link's deadline, heartbeat and pong watchdog on time the test moves itself.
#include "core/transport/link_watch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "test_support/manual_time_source.h"

namespace quillane {
namespace {

class LinkWatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<LinkWatch> start(std::optional<LinkWatch::Heartbeat> heartbeat) {
    auto watch = LinkWatch::start(
        time, io.get_executor(), {.aliveDeadlineSeconds = 10, .heartbeat = heartbeat},
        {.ping =
             [this](LinkWatch::PingDone done) {
               ++pings;
               if (pingError) {
                 done(pingError);
               } else {
                 pending = std::move(done);
               }
             },
         .lastProgress = [this] { return progressAt.value_or(TimeSource::SteadyTime{}); },
         .drainSeconds = [this] { return drain; },
         .lapsed =
             [this](LinkWatch::Lapse lapse, const std::string& detail) {
               lapses.push_back({lapse, detail});
             }});
    io.poll();
    return watch;
  }
  // Moves time and runs what fell due.
  void advance(double seconds) {
    time->advance(seconds);
    io.restart();
    io.poll();
  }

  struct Lapsed {
    LinkWatch::Lapse lapse;
    std::string detail;
  };
  boost::asio::io_context io;
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  int pings = 0;
  std::optional<std::string> pingError;
  LinkWatch::PingDone pending;
  // The link's last progress, and what its queue needs to drain.
  std::optional<TimeSource::SteadyTime> progressAt;
  double drain = 0;
  std::vector<Lapsed> lapses;
};

TEST_F(LinkWatchTest, ALinkNotAliveByTheDeadlineLapsesOnceAndIsNoLongerWatched) {
  auto watch = start(LinkWatch::Heartbeat{.intervalSeconds = 12, .timeoutSeconds = 6});
  advance(9.9);
  EXPECT_TRUE(lapses.empty());
  advance(0.2);
  ASSERT_EQ(lapses.size(), 1u);
  EXPECT_EQ(lapses[0].lapse, LinkWatch::Lapse::aliveDeadlinePassed);
  advance(60);
  EXPECT_EQ(lapses.size(), 1u);
  EXPECT_EQ(pings, 0);
  EXPECT_EQ(time->pendingTimers(), 0u);
}

TEST_F(LinkWatchTest, AnAliveLinkIsPingedEachIntervalAndLapsesWhenAPongIsMissing) {
  auto watch = start(LinkWatch::Heartbeat{.intervalSeconds = 12, .timeoutSeconds = 6});
  advance(1);
  watch->alive();
  io.poll();
  advance(11);  // 12 s: the first ping
  EXPECT_EQ(pings, 1);
  advance(5);
  watch->pongReceived();
  io.poll();
  advance(2);  // 19 s: the pong came in time, nothing lapsed
  EXPECT_TRUE(lapses.empty());
  advance(5);  // 24 s: the second ping, never answered
  EXPECT_EQ(pings, 2);
  advance(5.9);
  EXPECT_TRUE(lapses.empty());
  advance(0.2);  // past 30 s
  ASSERT_EQ(lapses.size(), 1u);
  EXPECT_EQ(lapses[0].lapse, LinkWatch::Lapse::pongMissing);
  advance(60);
  EXPECT_EQ(pings, 2);
}

// On a slow link the pong is judged from the ping's write, and progress keeps the link: it
// lapses only once neither the ping's write nor any progress is a time-out old, and at the
// latest a time-out plus the queue's drain time after the ping.
TEST_F(LinkWatchTest, ALateOrSlowLinkIsJudgedByItsProgressNotByOnePong) {
  struct Case {
    const char* name;
    double drain;
    // When (after the ping at 12 s) its write completes and the link last makes progress.
    std::optional<double> writtenAt;
    std::optional<double> progressUntil;
    double lapsesAt;
  };
  const Case cases[] = {
      {"a stopped link: the time-out", 0, std::nullopt, std::nullopt, 18},
      {"a stopped link behind queued data", 4, std::nullopt, std::nullopt, 22},
      {"a ping written late", 3, 16, std::nullopt, 22},
      {"a link that keeps writing", 0, 12, 25, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lapses.clear();
    pings = 0;
    progressAt.reset();
    time = std::make_shared<ManualTimeSource>();
    drain = c.drain;
    io.restart();
    auto watch = start(LinkWatch::Heartbeat{.intervalSeconds = 12, .timeoutSeconds = 6});
    watch->alive();
    advance(12);
    ASSERT_EQ(pings, 1);
    double at = 12;
    while (lapses.empty() && at < 60) {
      if (c.writtenAt && *c.writtenAt == at && pending) {
        pending(std::nullopt);
        pending = nullptr;
        io.poll();
      }
      if (c.progressUntil && at <= *c.progressUntil) progressAt = time->steadyNow();
      advance(0.5);
      at += 0.5;
    }
    ASSERT_EQ(lapses.size(), 1u);
    EXPECT_EQ(lapses[0].lapse, LinkWatch::Lapse::pongMissing);
    EXPECT_NEAR(at, c.lapsesAt, 0.01);
    // No second ping went out while the first one's pong was awaited.
    EXPECT_EQ(pings, 1);
    watch->stop();
    io.poll();
  }
}

TEST_F(LinkWatchTest, APingThatCannotBeSentLapsesWithItsReason) {
  auto watch = start(LinkWatch::Heartbeat{.intervalSeconds = 12, .timeoutSeconds = 6});
  watch->alive();
  pingError = "socket closed";
  advance(12);
  ASSERT_EQ(lapses.size(), 1u);
  EXPECT_EQ(lapses[0].lapse, LinkWatch::Lapse::pingFailed);
  EXPECT_EQ(lapses[0].detail, "socket closed");
}

TEST_F(LinkWatchTest, AStoppedWatchOrOneWithoutHeartbeatReportsNothingMore) {
  auto stopped = start(LinkWatch::Heartbeat{.intervalSeconds = 12, .timeoutSeconds = 6});
  stopped->stop();
  auto quiet = start(std::nullopt);
  quiet->alive();
  advance(100);
  EXPECT_TRUE(lapses.empty());
  EXPECT_EQ(pings, 0);
  EXPECT_EQ(time->pendingTimers(), 0u);
}

}  // namespace
}  // namespace quillane
