// The logind lock probe against the tests' stand-in for logind on a private bus.
#include "platform/console_lock_probe.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "test_support/fake_logind.h"
#include "test_support/temp_dir.h"

namespace quillane {
namespace {

TEST(ConsoleLockProbeTest, FollowsTheGraphicalSessionsLockedHintAndActiveState) {
  FakeLogind logind;
  ASSERT_TRUE(logind.ready());
  auto probe = makeConsoleLockProbe();
  EXPECT_FALSE(probe->isLocked());

  struct Case {
    const char* command;
    bool locked;
  };
  for (const Case& step : {Case{"locked 1", true}, Case{"locked 0", false}, Case{"active 0", true},
                           Case{"active 1", false}, Case{"no-display", false}}) {
    ASSERT_TRUE(logind.send(step.command));
    EXPECT_EQ(probe->isLocked(), step.locked) << step.command;
  }
}

TEST(ConsoleLockProbeTest, NoSessionManagerMeansNotLocked) {
  TempDir nowhere;
  const std::string address = "unix:path=" + (nowhere.path() / "no-bus").string();
  const char* previous = ::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string kept = previous ? previous : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  EXPECT_FALSE(makeConsoleLockProbe()->isLocked());
  if (previous) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", kept.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace quillane
