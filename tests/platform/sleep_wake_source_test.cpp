#include "platform/sleep_wake_source.h"

#include <gtest/gtest.h>

namespace quillane {
namespace {

// Containers usually have no system bus; then the source says so instead of failing, and the
// daemon goes on without sleep events. With a bus it listens until stopped.
TEST(SleepWakeSource, StartsOrExplainsWhyNotAndStopsCleanly) {
  auto source = makeSleepWakeSource();
  bool listening = source->start({[] {}, [] {}});
  if (listening) {
    EXPECT_EQ(source->unavailableReason(), "");
  } else {
    EXPECT_NE(source->unavailableReason(), "");
  }
  source->stop();
  source->stop();
}

}  // namespace
}  // namespace quillane
