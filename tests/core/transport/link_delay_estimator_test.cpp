// The delay estimator's rules: the base is the lowest round trip it remembers, the current
// delay ignores one late sample, and a base the path has outgrown is forgotten.
#include "core/transport/link_delay_estimator.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_support/manual_time_source.h"

namespace quillane {
namespace {

struct Sample {
  double atSeconds;
  double roundTrip;
};

TEST(LinkDelayEstimatorTest, QueueDelayIsTheLatestRoundTripsAboveTheRememberedLowest) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    double base;
    double queueing;
  };
  const std::vector<Case> cases = {
      {"one sample is its own base", {{0, 0.2}}, 0.2, 0},
      {"a queue builds up behind the base", {{0, 0.1}, {1, 0.5}, {2, 0.6}, {3, 0.7}}, 0.1, 0.4},
      {"one late sample among quick ones is no queue",
       {{0, 0.1}, {1, 0.1}, {2, 0.1}, {3, 0.9}},
       0.1,
       0},
      {"the queue drains", {{0, 0.1}, {1, 2.0}, {2, 2.0}, {3, 2.0}, {4, 0.15}}, 0.1, 0.05},
      {"a base older than the memory is forgotten when the path grew longer",
       {{0, 0.1}, {5, 0.3}, {10, 0.3}, {15, 0.3}, {21, 0.3}, {22, 0.3}},
       0.3,
       0},
      {"within the memory the lowest stays", {{0, 0.1}, {5, 0.3}, {10, 0.3}, {15, 0.3}}, 0.1, 0.2},
      {"a negative timing counts as none", {{0, -1}, {1, 0.2}, {2, 0.2}, {3, 0.2}}, 0, 0.2},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ManualTimeSource time;
    LinkDelayEstimator delays({.baseMemorySeconds = 20, .baseSlots = 10, .currentSamples = 3});
    double at = 0;
    for (const auto& sample : test.samples) {
      time.advance(sample.atSeconds - at);
      at = sample.atSeconds;
      delays.addSample(sample.roundTrip, time.steadyNow());
    }
    ASSERT_TRUE(delays.baseSeconds());
    EXPECT_NEAR(*delays.baseSeconds(), test.base, 1e-9);
    EXPECT_NEAR(delays.queueingSeconds(), test.queueing, 1e-9);
  }
}

TEST(LinkDelayEstimatorTest, KnowsNothingBeforeTheFirstSample) {
  LinkDelayEstimator delays;
  EXPECT_FALSE(delays.baseSeconds());
  EXPECT_FALSE(delays.currentSeconds());
  EXPECT_EQ(delays.queueingSeconds(), 0);
}

}  // namespace
}  // namespace quillane
