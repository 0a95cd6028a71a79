#include "core/services/companion_shutdown.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "test_support/coordinator_harness.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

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

  CompanionShutdown makeShutdown(std::chrono::milliseconds grace) {
    return CompanionShutdown(
        mainQueue, harness.coordinator, [this](const std::string& line) { events.push_back(line); },
        [this] { events.push_back("final step"); }, grace);
  }

  CoordinatorHarness harness;
  boost::asio::io_context mainQueue;
  Events events;
};

TEST_F(CompanionShutdownTest, StreamsCloseFirstAndTheFinalStepRunsAfterTheGracePeriod) {
  auto shutdown = makeShutdown(20ms);
  shutdown.handleSignal(15);
  const Events closes{"Stopping (signal 15)", "video: the Mac companion is restarting",
                      "audio: the Mac companion is restarting",
                      "terminal: the Mac companion is restarting"};
  EXPECT_EQ(events, closes);

  // The grace period runs on the main queue, which the final step stops.
  bool otherWorkRan = false;
  boost::asio::post(mainQueue, [&] { otherWorkRan = true; });
  mainQueue.run_for(30s);
  EXPECT_TRUE(otherWorkRan);
  EXPECT_TRUE(mainQueue.stopped());
  Events all = closes;
  all.push_back("final step");
  EXPECT_EQ(events, all);
}

TEST_F(CompanionShutdownTest, ASecondSignalClosesAgainButFinishesOnce) {
  auto shutdown = makeShutdown(50ms);
  shutdown.handleSignal(15);
  shutdown.handleSignal(2);
  mainQueue.run_for(30s);
  ASSERT_EQ(events.size(), 9u);
  EXPECT_EQ(events[4], "Stopping (signal 2)");
  EXPECT_EQ(events[8], "final step");
}

TEST_F(CompanionShutdownTest, WithoutHubsOnlyTheLineAndTheFinalStepRemain) {
  harness.installHubs({});
  auto shutdown = makeShutdown(0ms);
  shutdown.handleSignal(2);
  mainQueue.run_for(30s);
  EXPECT_EQ(events, (Events{"Stopping (signal 2)", "final step"}));
}

}  // namespace
}  // namespace quillane
