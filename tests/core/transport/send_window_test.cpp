// The send window's rules: what it lets out, how it shrinks while the queue beyond the daemon is
// above the target and grows back when the delay falls, and its bounds.
#include "core/transport/send_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillane {
namespace {

constexpr SendWindow::Settings kSettings{
    .targetDelaySeconds = 0.05, .minBytes = 10'000, .initialBytes = 40'000, .maxBytes = 200'000};

TEST(SendWindowTest, AMessageLeavesWhenItFitsOrNothingIsInFlight) {
  struct Case {
    const char* name;
    std::size_t inFlight;
    std::size_t bytes;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"fits", 30'000, 10'000, true},
      {"one byte over", 30'001, 10'000, false},
      {"larger than the window on an empty path", 0, 100'000, true},
      {"larger than what is left", 1, 40'000, false},
  };
  const SendWindow window(kSettings);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(window.admits(test.inFlight, test.bytes), test.admitted);
  }
}

TEST(SendWindowTest, FollowsTheQueueDelayWithinItsBounds) {
  struct Ack {
    std::size_t acked;
    std::size_t inFlight;
    double queueing;
  };
  struct Case {
    const char* name;
    std::vector<Ack> acks;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"no queue while full: grows by what was acknowledged", {{10'000, 40'000, 0}}, 50'000},
      {"half the target: grows by half", {{10'000, 40'000, 0.025}}, 45'000},
      {"at the target: stays", {{10'000, 40'000, 0.05}}, 40'000},
      {"over twice the target: shrinks by what was acknowledged", {{10'000, 40'000, 3}}, 30'000},
      {"a standing queue shrinks it to its floor",
       {{40'000, 40'000, 1}, {40'000, 40'000, 1}},
       10'000},
      {"grows back once the delay falls",
       {{40'000, 40'000, 1}, {10'000, 10'000, 0}, {20'000, 20'000, 0}, {40'000, 40'000, 0}},
       80'000},
      {"unused, it does not grow past twice what was in flight", {{5'000, 5'000, 0}}, 40'000},
      {"never past its ceiling", {{200'000, 200'000, 0}, {200'000, 200'000, 0}}, 200'000},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    SendWindow window(kSettings);
    for (const auto& ack : test.acks) window.acknowledged(ack.acked, ack.inFlight, ack.queueing);
    EXPECT_EQ(window.bytes(), test.expected);
  }
}

}  // namespace
}  // namespace quillane
