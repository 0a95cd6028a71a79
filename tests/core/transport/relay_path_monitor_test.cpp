#include "core/transport/relay_path_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/fake_network_path_source.h"
#include "test_support/fake_sleep_wake_source.h"

namespace quillane {
namespace {

using ::testing::ElementsAre;

// Stands in for the relay connector: records each reaction as one line.
struct RecordingConnector {
  void handleNetworkPathEvaluated(const MacNetworkPathSnapshot& snapshot, std::string_view source) {
    events.push_back(std::string(source) + " " + snapshot.humanSummary());
  }
  void handleSystemWillSleep() { events.emplace_back("sleep"); }
  void handleSystemDidWake(std::string_view source) {
    events.push_back("wake " + std::string(source));
  }
  std::vector<std::string> events;
};

class RelayPathMonitorTest : public ::testing::Test {
 protected:
  RelayPathMonitorTest() { path_->setAddresses({"eth0=192.168.1.20"}); }
  void start() { monitor_.start(RelayPathMonitor::reactionsFor(std::weak_ptr(connector_))); }

  std::shared_ptr<FakeNetworkPathSource::Control> path_ =
      std::make_shared<FakeNetworkPathSource::Control>();
  std::shared_ptr<FakeSleepWakeSource::Control> sleep_ =
      std::make_shared<FakeSleepWakeSource::Control>();
  std::shared_ptr<RecordingConnector> connector_ = std::make_shared<RecordingConnector>();
  RelayPathMonitor monitor_{std::make_unique<FakeNetworkPathSource>(path_),
                            std::make_unique<FakeSleepWakeSource>(sleep_)};
};

TEST_F(RelayPathMonitorTest, PathChangesSleepAndWakeReachTheConnector) {
  start();
  path_->report(FakeNetworkPathSource::wired());
  sleep_->sleep();
  sleep_->wake();
  path_->setAddresses({});
  path_->report(FakeNetworkPathSource::loopbackOnly());
  EXPECT_THAT(connector_->events,
              ElementsAre("NWPathMonitor satisfied (eth0:ethernet @ eth0=192.168.1.20)", "sleep",
                          "wake NSWorkspace.didWakeNotification",
                          // What the connector treats as a lost network.
                          "NWPathMonitor unsatisfied (none @ no-ip)"));
  EXPECT_TRUE(monitor_.unavailableSources().empty());
}

TEST_F(RelayPathMonitorTest, NothingReachesTheConnectorAfterStopOrOnceItIsGone) {
  start();
  monitor_.stop();
  EXPECT_TRUE(path_->stopped);
  EXPECT_TRUE(sleep_->stopped);
  path_->started = true;  // a source whose report was already under way
  path_->stopped = false;
  path_->report(FakeNetworkPathSource::wired());
  EXPECT_TRUE(connector_->events.empty());

  auto path = std::make_shared<FakeNetworkPathSource::Control>();
  RelayPathMonitor orphan(std::make_unique<FakeNetworkPathSource>(path),
                          std::make_unique<FakeSleepWakeSource>(sleep_));
  auto gone = std::make_shared<RecordingConnector>();
  orphan.start(RelayPathMonitor::reactionsFor(std::weak_ptr(gone)));
  gone.reset();
  path->report(FakeNetworkPathSource::wired());  // must not crash
}

TEST_F(RelayPathMonitorTest, WithoutASystemBusPathChangesStillArrive) {
  sleep_->available = false;
  start();
  EXPECT_THAT(monitor_.unavailableSources(),
              ElementsAre("sleep and wake events: no system bus (No such file or directory)"));
  sleep_->sleep();
  path_->report(FakeNetworkPathSource::wired("enp3s0"));
  EXPECT_THAT(connector_->events,
              ElementsAre("NWPathMonitor satisfied (enp3s0:ethernet @ eth0=192.168.1.20)"));
}

TEST_F(RelayPathMonitorTest, APathSourceThatCannotStartIsReported) {
  path_->failStart = true;
  start();
  ASSERT_EQ(monitor_.unavailableSources().size(), 1u);
  EXPECT_THAT(monitor_.unavailableSources()[0], ::testing::StartsWith("network path changes: "));
  sleep_->wake();
  EXPECT_THAT(connector_->events, ElementsAre("wake NSWorkspace.didWakeNotification"));
}

TEST_F(RelayPathMonitorTest, CurrentSnapshotReadsTheLastPathAndFreshAddresses) {
  start();
  // Before the first evaluation there is no path: the addresses alone decide.
  EXPECT_EQ(monitor_.currentSnapshot().humanSummary(), "satisfied (none @ eth0=192.168.1.20)");
  path_->setAddresses({});
  EXPECT_EQ(monitor_.currentSnapshot().humanSummary(), "unknown (none @ no-ip)");
  path_->report({NetworkPathStatus::satisfied,
                 {{"wlan0", NetworkInterfaceType::wifi}, {"wwan0", NetworkInterfaceType::cellular}},
                 true,
                 true});
  path_->setAddresses({"wlan0=10.0.0.5", "wwan0=100.64.1.2"});
  EXPECT_EQ(monitor_.currentSnapshot().humanSummary(),
            "satisfied (wlan0:wifi,wwan0:cellular @ wlan0=10.0.0.5,wwan0=100.64.1.2) "
            "[expensive,constrained]");
}

TEST(RelayPathMonitorSnapshot, StatusAndInterfaceWords) {
  struct Case {
    NetworkPathStatus status;
    NetworkInterfaceType type;
    const char* signature;
  } cases[] = {
      {NetworkPathStatus::satisfied, NetworkInterfaceType::wiredEthernet,
       "satisfied|if=x:ethernet|ip=|exp=false|con=false"},
      {NetworkPathStatus::unsatisfied, NetworkInterfaceType::wifi,
       "unsatisfied|if=x:wifi|ip=|exp=false|con=false"},
      {NetworkPathStatus::requiresConnection, NetworkInterfaceType::loopback,
       "requiresConnection|if=x:loopback|ip=|exp=false|con=false"},
      {NetworkPathStatus::unknown, NetworkInterfaceType::other,
       "unknown|if=x:other|ip=|exp=false|con=false"},
      {NetworkPathStatus::satisfied, NetworkInterfaceType::unknown,
       "satisfied|if=x:unknown|ip=|exp=false|con=false"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelayPathMonitor::snapshotOf(NetworkPath{c.status, {{"x", c.type}}}, {}).signature(),
              c.signature);
  }
}

}  // namespace
}  // namespace quillane
