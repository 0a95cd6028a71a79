#include "platform/sleep_wake_source.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/syscall.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/fake_login1.h"
#include "test_support/eventually.h"

namespace quillane {
namespace {

// Without any system bus the source says so instead of failing, and no handler is called.
TEST(SleepWakeSource, WithoutASystemBusItExplainsWhyAndStopsCleanly) {
  TempDir nowhere;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (nowhere.path() / "none").string()).c_str(),
           1);
  auto source = makeSleepWakeSource();
  EXPECT_FALSE(source->start({[] { ADD_FAILURE(); }, [] { ADD_FAILURE(); }}));
  EXPECT_NE(source->unavailableReason(), "");
  source->stop();
  source->stop();
}

// Against a fake logind on a private bus: the source holds a delay inhibitor while awake, runs
// the sleep handler before letting it go, takes it again on wake, and lets it go when stopped.
TEST(SleepWakeSource, FollowsLogindsSleepAndWakeHoldingADelayInhibitorWhileAwake) {
  PrivateSystemBus bus;
  ASSERT_TRUE(bus.running()) << "dbus-daemon did not start";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  FakeLogin1 logind(bus.address());
  ASSERT_TRUE(logind.ready());

  std::mutex lock;
  std::vector<std::string> events;
  std::atomic<std::size_t> heldDuringSleepHandler{99};
  auto source = makeSleepWakeSource();
  ASSERT_TRUE(source->start({[&] {
                               heldDuringSleepHandler = logind.heldInhibitors();
                               std::lock_guard guard(lock);
                               events.push_back("sleep");
                             },
                             [&] {
                               std::lock_guard guard(lock);
                               events.push_back("wake");
                             }}))
      << source->unavailableReason();
  EXPECT_EQ(source->unavailableReason(), "");
  auto eventsSoFar = [&] {
    std::lock_guard guard(lock);
    return events;
  };

  ASSERT_TRUE(eventually([&] { return logind.heldInhibitors() == 1; }));
  EXPECT_EQ(logind.inhibitCalls().at(0),
            "sleep:quillane-remote-companion:Closing the relay connection before sleep:delay");

  logind.announceSleep(true);
  ASSERT_TRUE(eventually([&] { return eventsSoFar().size() == 1; }));
  EXPECT_EQ(heldDuringSleepHandler.load(), 1u);  // logind still waits while the handler runs
  EXPECT_TRUE(eventually([&] { return logind.heldInhibitors() == 0; }));

  logind.announceSleep(false);
  ASSERT_TRUE(eventually([&] { return eventsSoFar().size() == 2; }));
  EXPECT_EQ(eventsSoFar(), (std::vector<std::string>{"sleep", "wake"}));
  EXPECT_TRUE(eventually([&] { return logind.heldInhibitors() == 1; }));
  EXPECT_EQ(logind.inhibitCalls().size(), 2u);

  source->stop();
  // The source let its copy go as it stopped; the bus may still hold the copies it passed on.
  EXPECT_TRUE(eventually([&] { return logind.heldInhibitors() == 0; }));
  logind.announceSleep(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(eventsSoFar().size(), 2u);
}

// The system call a thread of this process named `name` is blocked in, as the kernel reports it
// ("number arg1 ... arg6 sp pc"), or empty when no such thread is blocked.
std::vector<std::string> blockedCallOfThread(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::string line;
    std::getline(std::ifstream(task.path() / "syscall"), line);
    std::istringstream fields(line);
    std::vector<std::string> call;
    for (std::string field; fields >> field;) call.push_back(field);
    return call;
  }
  return {};
}

// At rest the source's thread waits on the bus and its stop descriptor with no time limit, so
// it wakes only for bus traffic or a stop, never to look at a flag on a timer.
TEST(SleepWakeSource, AtRestItsThreadWaitsWithoutATimeLimit) {
  PrivateSystemBus bus;
  if (!bus.running()) GTEST_SKIP() << "dbus-daemon could not be started";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  FakeLogin1 logind(bus.address());
  ASSERT_TRUE(logind.ready());
  auto source = makeSleepWakeSource();
  ASSERT_TRUE(source->start({[] {}, [] {}})) << source->unavailableReason();
  ASSERT_TRUE(eventually([&] { return logind.heldInhibitors() == 1; }));

  // ppoll(descriptors, 2, no time limit, no signal mask).
  const std::string waitCall = std::to_string(SYS_ppoll);
  std::vector<std::string> call;
  EXPECT_TRUE(eventually([&] {
    call = blockedCallOfThread("sleep-wake");
    return call.size() >= 5 && call[0] == waitCall && call[2] == "0x2";
  })) << (call.empty() ? std::string("no such thread") : call[0]);
  ASSERT_GE(call.size(), 5u);
  EXPECT_EQ(call[3], "0x0") << "the wait has a time limit";

  // A stop ends that wait at once.
  source->stop();
  EXPECT_TRUE(blockedCallOfThread("sleep-wake").empty());
}

}  // namespace
}  // namespace quillane
