#include "platform/sleep_wake_source.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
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
  EXPECT_EQ(logind.heldInhibitors(), 0u);
  logind.announceSleep(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(eventsSoFar().size(), 2u);
}

}  // namespace
}  // namespace quillane
