// One daemon per configuration folder, with the built companion: a second serving word on a
// folder a daemon serves from is refused and names the running one, the one-shot words still
// work beside it, and the lock goes with the daemon.
#include "cli/serving_lock.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "cli/companion_home.h"
#include "test_support/refusing_port.h"

namespace quillane {
namespace {

TEST(ServingLockTest, ASecondDaemonOnOneFolderIsRefusedNamingTheRunningOne) {
  RefusingPort refusing;
  const std::vector<std::string> relay{"serve-relay", "--no-lan", "--relay-url",
                                       refusing.url("ws", "/v1/relay")};
  const std::vector<std::string> loopback{"serve-loopback", "--port", "0"};
  struct Row {
    std::vector<std::string> running;
    std::vector<std::string> second;
  } rows[] = {{loopback, relay}, {relay, loopback}, {relay, relay}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.running[0] + " running, " + row.second[0] + " started");
    CompanionHome home;
    CompanionProcess daemon(home.home(), row.running);
    ASSERT_TRUE(daemon.waitForLineStarting("Capabilities: ")) << daemon.err();

    const auto refused =
        CompanionProcess::run(home.home(), row.second, {}, std::chrono::seconds(30));
    EXPECT_EQ(refused.exit.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Another companion is already serving from " +
                               home.configDir().string() + " (pid " + std::to_string(daemon.pid()) +
                               ", " + row.running[0] +
                               "); stop it before starting another. The one-shot words work "
                               "beside it.\n");
    const auto beside = home.run({"devices"});
    EXPECT_EQ(beside.exit.status, 0) << beside.err;
    EXPECT_EQ(fileMode(home.configFile(std::string(ServingLock::kFileName))), 0600u);

    expectCleanStop(daemon, SIGTERM);
    CompanionProcess next(home.home(), row.second);
    EXPECT_TRUE(next.waitForLineStarting("Capabilities: ")) << next.err();
  }
}

}  // namespace
}  // namespace quillane
