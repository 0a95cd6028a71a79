// When the relay link is made again at once: the path reports that call for it, the poll with
// its clock jumps, and wakes; the poll runs on time the test moves.
#include "core/transport/relay_recovery.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "test_support/manual_time_source.h"

namespace quillane {
namespace {

using Verdict = RelayRecovery::Verdict;
using LinkState = RelayRecovery::LinkState;

const MacNetworkPathSnapshot kWifi{
    .status = "satisfied", .interfaces = {"en0:wifi"}, .ipv4Addresses = {"en0=10.0.0.2"}};

MacNetworkPathSnapshot changed(MacNetworkPathSnapshot snapshot,
                               void (*change)(MacNetworkPathSnapshot&)) {
  change(snapshot);
  return snapshot;
}

TEST(RelayRecoveryTest, APathReportReconnectsOnlyForNewInterfacesOrAddressesOrARecovery) {
  const LinkState connected{.connected = true};
  const LinkState connecting{.connecting = true};
  const LinkState waiting{};
  const MacNetworkPathSnapshot none;  // the picture before the first report
  const MacNetworkPathSnapshot lost{.status = "unsatisfied"};
  const auto wired = changed(kWifi, [](auto& s) {
    s.interfaces = {"eth0:ethernet"};
    s.ipv4Addresses = {"eth0=10.0.0.3"};
  });
  const auto moved = changed(kWifi, [](auto& s) { s.ipv4Addresses = {"en0=10.0.0.99"}; });
  const auto unsatisfiedWithAddress = changed(kWifi, [](auto& s) { s.status = "unsatisfied"; });
  const auto unsatisfiedNoInterfaces = changed(kWifi, [](auto& s) {
    s.status = "unsatisfied";
    s.interfaces.clear();
  });
  struct Case {
    const char* name;
    MacNetworkPathSnapshot previous, next;
    LinkState link;
    Verdict expected;
  };
  const Case cases[] = {
      {"the same picture again", kWifi, kWifi, connected, Verdict::nothing},
      {"another interface", kWifi, wired, connected, Verdict::reconnect},
      {"another address on the same interface", kWifi, moved, connected, Verdict::reconnect},
      {"the first picture while connecting", none, kWifi, connecting, Verdict::nothing},
      {"the first picture while connected", none, kWifi, connected, Verdict::nothing},
      {"the first picture while waiting to reconnect", none, kWifi, waiting, Verdict::reconnect},
      {"a lost network while connected", kWifi, lost, connected, Verdict::tearDown},
      {"a lost network while connecting", kWifi, lost, connecting, Verdict::nothing},
      {"a lost network while waiting", kWifi, lost, waiting, Verdict::nothing},
      {"unsatisfied yet with an address", kWifi, unsatisfiedWithAddress, connected,
       Verdict::nothing},
      {"the network back while waiting", unsatisfiedNoInterfaces, kWifi, waiting,
       Verdict::reconnect},
      {"the network back while connecting", unsatisfiedNoInterfaces, kWifi, connecting,
       Verdict::nothing},
      {"the network back while connected", unsatisfiedWithAddress, kWifi, connected,
       Verdict::nothing},
      {"an interface gone, none in its place", kWifi,
       changed(kWifi, [](auto& s) { s.interfaces.clear(); }), connected, Verdict::nothing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelayRecovery::judge(c.previous, c.next, c.link), c.expected) << c.name;
  }
}

class RelayRecoveryPollTest : public ::testing::Test {
 protected:
  void start(bool poll = true) {
    recovery = std::make_shared<RelayRecovery>(time, io.get_executor(), [this] { return picture; });
    recovery->start(
        {.linkState = [this] { return link; },
         .reconnectNow =
             [this](const std::string& reason) { reports.push_back("reconnect " + reason); },
         .networkLost =
             [this](const std::string& summary) { reports.push_back("lost " + summary); }},
        poll);
  }
  // Moves time and runs the polls that fell due.
  void advance(double seconds) {
    time->advance(seconds);
    io.restart();
    io.poll();
  }

  boost::asio::io_context io;
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  MacNetworkPathSnapshot picture = kWifi;
  LinkState link{.connected = true};
  std::shared_ptr<RelayRecovery> recovery;
  std::vector<std::string> reports;
};

TEST_F(RelayRecoveryPollTest, ThePollEveryThreeSecondsNoticesAnAddressChange) {
  start();
  advance(3);
  advance(3);
  EXPECT_TRUE(reports.empty());
  picture.ipv4Addresses = {"en0=10.0.0.77"};
  advance(2.9);
  EXPECT_TRUE(reports.empty());
  advance(0.1);
  EXPECT_EQ(reports, std::vector<std::string>{
                         "reconnect path_change(ip_poll): satisfied (en0:wifi @ en0=10.0.0.2) -> "
                         "satisfied (en0:wifi @ en0=10.0.0.77)"});
  EXPECT_EQ(recovery->latestSnapshot(), picture);
}

TEST_F(RelayRecoveryPollTest, AWallClockGapOverEightAndAHalfSecondsBetweenPollsIsAWake) {
  start();
  time->jumpWallClock(5.5);  // with the poll's 3 s: a gap of 8.5 s, not over
  advance(3);
  time->jumpWallClock(-6);  // backwards: a path check only
  advance(3);
  EXPECT_TRUE(reports.empty());

  time->jumpWallClock(5.6);
  advance(3);
  EXPECT_EQ(reports, std::vector<std::string>{"reconnect mac_wake:clock_jump_8s"});
  // The wake took the clock afresh: the next poll sees no jump.
  advance(3);
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(RelayRecoveryPollTest, AWakeTakesThePictureAndTheClockAfreshBeforeTheLinkIsReplaced) {
  start();
  picture = changed(kWifi, [](auto& s) { s.ipv4Addresses = {"en0=10.0.0.9"}; });
  time->jumpWallClock(600);  // the sleep
  recovery->didWake("NSWorkspace.didWakeNotification");
  EXPECT_EQ(reports,
            std::vector<std::string>{"reconnect mac_wake:NSWorkspace.didWakeNotification"});
  EXPECT_EQ(recovery->latestSnapshot(), picture);
  // Neither the sleep's gap nor the new address is seen again by the poll.
  advance(3);
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(RelayRecoveryPollTest, ALostNetworkWhileConnectedTearsTheLinkDownWithItsSummary) {
  start(false);
  recovery->pathEvaluated({.status = "unsatisfied"}, "NWPathMonitor");
  EXPECT_EQ(reports, std::vector<std::string>{
                         "lost NWPathMonitor reported network unsatisfied (unsatisfied (none @ "
                         "no-ip))"});
  link = {};
  recovery->pathEvaluated(kWifi, "NWPathMonitor");
  EXPECT_EQ(reports.back(),
            "reconnect path_change(NWPathMonitor): unsatisfied (none @ no-ip) -> satisfied "
            "(en0:wifi @ en0=10.0.0.2)");
}

TEST_F(RelayRecoveryPollTest, BeforeTheStartAndAfterTheStopNothingIsJudgedOrReported) {
  recovery = std::make_shared<RelayRecovery>(time, io.get_executor(), [this] { return picture; });
  recovery->pathEvaluated({.status = "unsatisfied"}, "test");
  recovery->didWake("test");
  recovery->poll();
  EXPECT_EQ(recovery->latestSnapshot(), kWifi);

  start();
  recovery->stop();
  picture.ipv4Addresses = {"en0=10.0.0.77"};
  time->jumpWallClock(60);
  advance(30);
  recovery->pathEvaluated({.status = "unsatisfied"}, "test");
  recovery->didWake("test");
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(time->pendingTimers(), 0u);
  EXPECT_EQ(recovery->latestSnapshot(), kWifi);
}

}  // namespace
}  // namespace quillane
