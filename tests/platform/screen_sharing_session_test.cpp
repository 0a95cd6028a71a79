#include "platform/screen_sharing_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "test_support/manual_delays.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

struct Counts {
  int opened = 0;
  int closed = 0;
  bool refuse = false;
};

class CountedSession {
 public:
  explicit CountedSession(Counts& counts) : counts_(counts) { ++counts_.opened; }
  ~CountedSession() { ++counts_.closed; }
  bool broken() const { return broken_; }
  std::atomic<bool> broken_{false};

 private:
  Counts& counts_;
};

class ScreenSharingSessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<CountedSession> use(std::chrono::milliseconds grace) {
    std::string why;
    return keeper->use(grace, why);
  }

  Counts counts;
  ManualDelays delays;
  std::shared_ptr<ScreenSharingSession<CountedSession>> keeper =
      std::make_shared<ScreenSharingSession<CountedSession>>(
          [this](std::string& why) -> std::unique_ptr<CountedSession> {
            if (counts.refuse) {
              why = "refused";
              return nullptr;
            }
            return std::make_unique<CountedSession>(counts);
          },
          delays.delay());
};

TEST_F(ScreenSharingSessionTest, OneSessionForAllUsersClosedOnceTheLastHasGoneAndItsGracePassed) {
  auto stream = use(0ms);
  auto snapshot = use(5s);
  EXPECT_EQ(stream.get(), snapshot.get());
  EXPECT_EQ(counts.opened, 1);
  snapshot.reset();
  EXPECT_FALSE(delays.longestPending()) << "a user remains: nothing to time";
  stream.reset();  // the last user, without grace: closed at once
  EXPECT_EQ(counts.closed, 1);
  EXPECT_EQ(keeper->current(), nullptr);

  // After a grace, closed only when its time comes; a use meanwhile keeps the same session.
  use(5s).reset();
  EXPECT_EQ(counts.opened, 2);
  EXPECT_EQ(delays.longestPending(), std::chrono::milliseconds(5s));
  auto again = use(5s);
  EXPECT_EQ(counts.opened, 2);
  delays.runAll();  // the first close was cancelled by the use
  EXPECT_EQ(counts.closed, 1);
  again.reset();
  delays.runAll();
  EXPECT_EQ(counts.closed, 2);
  EXPECT_EQ(keeper->current(), nullptr);
}

TEST_F(ScreenSharingSessionTest, ABrokenSessionIsReplacedAtTheNextUseAndARefusalSaysWhy) {
  auto old = use(0ms);
  old->broken_ = true;
  auto fresh = use(0ms);
  EXPECT_NE(fresh.get(), old.get());
  EXPECT_EQ(counts.opened, 2);
  old.reset();  // its last holder: the broken one closes, the fresh one stays
  EXPECT_EQ(counts.closed, 1);
  EXPECT_EQ(keeper->current(), fresh);
  fresh.reset();
  EXPECT_EQ(counts.closed, 2);

  counts.refuse = true;
  std::string why;
  EXPECT_EQ(keeper->use(0ms, why), nullptr);
  EXPECT_EQ(why, "refused");
}

// An open may wait minutes for the owner: a look at the keeper meanwhile answers at once, and a
// use waits for that open and shares its session instead of opening another.
TEST_F(ScreenSharingSessionTest, UsesDuringAnOpenShareItAndLooksDoNotWaitForIt) {
  std::promise<void> entered, answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::atomic<int> attempts{0};
  auto slow = std::make_shared<ScreenSharingSession<CountedSession>>(
      [&](std::string&) -> std::unique_ptr<CountedSession> {
        if (++attempts == 1) entered.set_value();
        answered.wait();
        return std::make_unique<CountedSession>(counts);
      },
      DelayedCall{});
  const auto use = [&] {
    std::string why;
    return slow->use(0ms, why);
  };
  auto first = std::async(std::launch::async, use);
  entered.get_future().wait();
  EXPECT_EQ(slow->current(), nullptr);
  EXPECT_TRUE(slow->opening());
  auto second = std::async(std::launch::async, use);
  answer.set_value();
  const auto one = first.get();
  const auto two = second.get();
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one, two);
  EXPECT_EQ(attempts, 1);
  EXPECT_FALSE(slow->opening());
}

TEST_F(ScreenSharingSessionTest, AKeeperThatGoesFirstClosesItsSessionAndLeavesLeasesHarmless) {
  auto lease = use(5s);
  keeper.reset();
  EXPECT_EQ(counts.closed, 0) << "still held";
  lease.reset();
  EXPECT_EQ(counts.closed, 1);
  delays.runAll();
}

}  // namespace
}  // namespace quillane
