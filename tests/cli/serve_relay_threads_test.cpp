// The threads of an idle `serve-relay`, counted on the built binary once it serves. Every pool
// and platform thread of an idle daemon is made before it reports that it serves, so the count
// is the same at every run.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/companion_home.h"
#include "test_support/fake_logind.h"
#include "test_support/test_relay.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

// The idle daemon's bound: the main thread, the connectors' I/O threads and the shared pools.
constexpr std::size_t kMaxIdleThreads = 12;

struct Threads {
  std::size_t count = 0;
  // Their names, for the failure message.
  std::string names;
};

Threads threadsOf(pid_t pid) {
  Threads threads;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    ++threads.count;
    threads.names += name + " ";
  }
  return threads;
}

TEST(ServeRelayThreadsTest, AnIdleDaemonRunsAtMostTwelveThreadsWithOrWithoutTheDirectLink) {
  // The sleep and wake watch runs as it does on a desktop; the bus has no mDNS service, so the
  // direct link's browser reports that and waits to try again.
  FakeLogind logind;
  ASSERT_TRUE(logind.ready());
  CompanionHome home;
  TestRelay relay;
  const std::string relayURL = relay.url("/v1/relay");
  std::size_t upgrades = 0;

  // A first run asks the relay for the channel; the runs counted find it stored and start no
  // request thread.
  {
    CompanionProcess daemon(home.home(), {"serve-relay", "--relay-url", relayURL, "--no-lan"});
    ASSERT_TRUE(daemon.waitForLineStarting("Relay Target: ")) << daemon.out();
    ASSERT_TRUE(relay.waitForAcceptedUpgrades(++upgrades, 30s));
    expectCleanStop(daemon, SIGTERM);
  }

  for (const bool directLink : {false, true}) {
    SCOPED_TRACE(directLink ? "with the direct link" : "with --no-lan");
    std::vector<std::string> args{"serve-relay", "--relay-url", relayURL};
    if (!directLink) args.push_back("--no-lan");
    CompanionProcess daemon(home.home(), args);
    ASSERT_TRUE(daemon.waitForLineStarting("Capabilities: ")) << daemon.out();
    if (directLink) {
      ASSERT_TRUE(
          daemon.waitForOutput("the same-network direct link is off until browsing works "
                               "again"))
          << daemon.out();
    }
    ASSERT_TRUE(relay.waitForAcceptedUpgrades(++upgrades, 30s));
    const Threads threads = threadsOf(daemon.pid());
    EXPECT_LE(threads.count, kMaxIdleThreads) << threads.names;
    expectCleanStop(daemon, SIGTERM);
  }
}

}  // namespace
}  // namespace quillane
