#include "cli/companion_shutdown.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <string>
#include <vector>

#include "test_support/coordinator_harness.h"
#include "test_support/manual_time_source.h"

namespace quillane {
namespace {

// Everything the shutdown did, in one order: printed lines, hub closes and the final step.
using Events = std::vector<std::string>;

class OrderedDesktopHub : public FakeLiveDesktopHub {
 public:
  explicit OrderedDesktopHub(Events& events) : events_(events) {}
  void closeAllLiveDesktopStreams(const std::string& reason) override {
    events_.push_back("video: " + reason);
  }

 private:
  Events& events_;
};

class OrderedAudioHub : public FakeLiveAudioHub {
 public:
  explicit OrderedAudioHub(Events& events) : events_(events) {}
  void closeAllLiveAudioStreams(const std::string& reason) override {
    events_.push_back("audio: " + reason);
  }

 private:
  Events& events_;
};

class OrderedTerminalHub : public FakeLiveTerminalHub {
 public:
  explicit OrderedTerminalHub(Events& events) : events_(events) {}
  void closeAllLiveTerminalStreams(const std::string& reason) override {
    events_.push_back("terminal: " + reason);
  }

 private:
  Events& events_;
};

class CompanionShutdownTest : public ::testing::Test {
 protected:
  CompanionShutdownTest() {
    harness.installHubs({.terminal = std::make_shared<OrderedTerminalHub>(events),
                         .desktop = std::make_shared<OrderedDesktopHub>(events),
                         .audio = std::make_shared<OrderedAudioHub>(events)});
  }

  CompanionShutdown makeShutdown() {
    return CompanionShutdown(
        mainQueue, time, harness.coordinator,
        [this](const std::string& line) { events.push_back(line); },
        [this] { events.push_back("final step"); });
  }

  // Moves time on and runs what fell due on the main queue.
  void advance(double seconds) {
    time->advance(seconds);
    mainQueue.poll();
  }

  CoordinatorHarness harness;
  boost::asio::io_context mainQueue;
  // As in the daemon, the main queue runs until it is stopped, work or none.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> serving =
      boost::asio::make_work_guard(mainQueue);
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  Events events;
};

TEST_F(CompanionShutdownTest, StreamsCloseFirstAndTheFinalStepRunsAfterTheGracePeriod) {
  auto shutdown = makeShutdown();
  shutdown.handleSignal(15);
  const Events closes{"Stopping (signal 15)", "video: the Mac companion is restarting",
                      "audio: the Mac companion is restarting",
                      "terminal: the Mac companion is restarting"};
  EXPECT_EQ(events, closes);

  // The grace period runs on the main queue, which the final step stops.
  bool otherWorkRan = false;
  boost::asio::post(mainQueue, [&] { otherWorkRan = true; });
  advance(0.399);
  EXPECT_TRUE(otherWorkRan);
  EXPECT_EQ(events, closes);
  EXPECT_FALSE(mainQueue.stopped());
  advance(0.001);
  EXPECT_TRUE(mainQueue.stopped());
  Events all = closes;
  all.push_back("final step");
  EXPECT_EQ(events, all);
}

TEST_F(CompanionShutdownTest, ASecondSignalClosesAgainButFinishesOnce) {
  auto shutdown = makeShutdown();
  shutdown.handleSignal(15);
  advance(0.2);
  shutdown.handleSignal(2);
  advance(0.2);
  mainQueue.restart();
  advance(0.2);
  ASSERT_EQ(events.size(), 9u);
  EXPECT_EQ(events[4], "Stopping (signal 2)");
  EXPECT_EQ(events[8], "final step");
}

TEST_F(CompanionShutdownTest, WithoutHubsOnlyTheLineAndTheFinalStepRemain) {
  harness.installHubs({});
  auto shutdown = makeShutdown();
  shutdown.handleSignal(2);
  advance(0.4);
  EXPECT_EQ(events, (Events{"Stopping (signal 2)", "final step"}));
}

}  // namespace
}  // namespace quillane
