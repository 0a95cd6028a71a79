#include "core/security/sliding_window_rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/security/security_policy_error.h"
#include "shared/text/unicode_text.h"

namespace quillane {
namespace {

Date at(double seconds) { return Date::fromSecondsSince1970(1'700'000'000 + seconds); }

// The seconds to wait when refused, absent when admitted.
std::optional<std::int64_t> attempt(SlidingWindowRateLimiter& limiter, const std::string& key,
                                    double seconds) {
  try {
    limiter.checkAndRecord(key, at(seconds));
    return std::nullopt;
  } catch (const SecurityPolicyError& error) {
    EXPECT_EQ(error.errorCase(), SecurityPolicyError::Case::rateLimitExceeded);
    EXPECT_EQ(error.value(), key);
    return error.retryAfterSeconds();
  }
}

TEST(SlidingWindowRateLimiter, RefusesWithSecondsToWaitAndReadmitsOnTheCutoff) {
  SlidingWindowRateLimiter limiter(3, 60);
  for (double t : {0.0, 10.0, 20.0}) EXPECT_EQ(attempt(limiter, "auth:phone", t), std::nullopt);

  struct Case {
    double t;
    std::int64_t wait;
  };
  // Refusals do not extend the block.
  for (auto [t, wait] : {Case{30, 30}, Case{40, 20}, Case{50, 10}, Case{59.2, 1}}) {
    EXPECT_EQ(attempt(limiter, "auth:phone", t), wait) << "t=" << t;
  }
  EXPECT_EQ(limiter.recordedAttempts("auth:phone").size(), 3u);

  // The attempt at 0 lies exactly on the cutoff and no longer counts.
  EXPECT_EQ(attempt(limiter, "auth:phone", 60), std::nullopt);
  EXPECT_EQ(limiter.recordedAttempts("auth:phone"), (std::vector{at(10), at(20), at(60)}));
  EXPECT_EQ(attempt(limiter, "auth:phone", 61), 9);
}

// `check` answers as the next attempt would be answered, and records nothing.
TEST(SlidingWindowRateLimiter, CheckDecidesLikeAnAttemptWithoutRecordingIt) {
  SlidingWindowRateLimiter limiter(2, 60);
  auto check = [&](const std::string& key, double seconds) -> std::optional<std::int64_t> {
    try {
      limiter.check(key, at(seconds));
      return std::nullopt;
    } catch (const SecurityPolicyError& error) {
      EXPECT_EQ(error.value(), key);
      return error.retryAfterSeconds();
    }
  };
  EXPECT_EQ(check("k", 0), std::nullopt);
  EXPECT_EQ(limiter.trackedKeyCount(), 0u);
  EXPECT_EQ(attempt(limiter, "k", 0), std::nullopt);
  EXPECT_EQ(check("k", 5), std::nullopt);
  EXPECT_EQ(check("k", 5), std::nullopt);
  EXPECT_EQ(attempt(limiter, "k", 10), std::nullopt);
  EXPECT_EQ(check("k", 20), 40);
  EXPECT_EQ(check("k", 60), std::nullopt);  // the attempt at 0 has left the window
  EXPECT_EQ(limiter.recordedAttempts("k"), (std::vector{at(0), at(10)}));
  // With no attempts admitted, a key never seen is refused too.
  EXPECT_THROW(SlidingWindowRateLimiter(0, 30).check("z", at(0)), SecurityPolicyError);
}

TEST(SlidingWindowRateLimiter, KeysAreIndependentAndResetReadmits) {
  SlidingWindowRateLimiter limiter(1, 60);
  EXPECT_EQ(attempt(limiter, "frame:A", 0), std::nullopt);
  EXPECT_EQ(attempt(limiter, "frame:B", 0), std::nullopt);
  EXPECT_EQ(attempt(limiter, "frame:A", 1), 59);

  limiter.reset("frame:A");
  limiter.reset("frame:unknown");
  EXPECT_EQ(attempt(limiter, "frame:A", 1), std::nullopt);
  EXPECT_EQ(attempt(limiter, "frame:B", 1), 59);
}

TEST(SlidingWindowRateLimiter, NoAttemptsAdmittedWaitsTheWholeWindow) {
  struct Case {
    std::int64_t maxAttempts;
    double windowSeconds;
    std::int64_t wait;
  };
  for (auto [maxAttempts, window, wait] :
       {Case{0, 60, 60}, Case{0, 0.3, 1}, Case{-2, 59.5, 60}, Case{0, 0, 1}}) {
    SlidingWindowRateLimiter limiter(maxAttempts, window);
    EXPECT_EQ(attempt(limiter, "invite:x", 0), wait) << maxAttempts << " " << window;
    EXPECT_EQ(limiter.trackedKeyCount(), 0u);
  }
}

TEST(SlidingWindowRateLimiter, OutOfOrderTimesCountEveryDateInTheWindow) {
  SlidingWindowRateLimiter limiter(2, 60);
  EXPECT_EQ(attempt(limiter, "k", 50), std::nullopt);
  EXPECT_EQ(attempt(limiter, "k", 5), std::nullopt);
  // The first kept date in list order decides the wait.
  EXPECT_EQ(attempt(limiter, "k", 40), 70);
  // At 90 the date 5 has left the window while 50 stays.
  EXPECT_EQ(attempt(limiter, "k", 90), std::nullopt);
  EXPECT_EQ(limiter.recordedAttempts("k"), (std::vector{at(50), at(90)}));
}

TEST(SlidingWindowRateLimiter, IdleKeysAreForgottenSoCallerChosenIdsCannotGrowMemory) {
  SlidingWindowRateLimiter limiter(2, 60);
  std::size_t largest = 0;
  // 100 000 distinct ids, about ten new ones per second: at most ~600 are in a window.
  for (int i = 0; i < 100'000; ++i) {
    ASSERT_EQ(attempt(limiter, "auth:" + std::to_string(i), i / 10.0), std::nullopt);
    largest = std::max(largest, limiter.trackedKeyCount());
  }
  EXPECT_LE(largest, 2 * 601u);

  // A key kept alive stays limited throughout; a forgotten key decides like a new one.
  SlidingWindowRateLimiter busy(1, 60);
  EXPECT_EQ(attempt(busy, "auth:kept", 0), std::nullopt);
  for (int i = 0; i < 1000; ++i) attempt(busy, "auth:" + std::to_string(i), 30 + i / 100.0);
  EXPECT_EQ(attempt(busy, "auth:kept", 39), 21);
  EXPECT_EQ(attempt(busy, "auth:kept", 60), std::nullopt);
  EXPECT_EQ(attempt(busy, "auth:0", 90.5), std::nullopt);
}

TEST(SlidingWindowRateLimiter, IdleKeysGoByAgeEvenWhenNoNewKeyArrives) {
  SlidingWindowRateLimiter limiter(5, 60);
  for (int i = 0; i < 40; ++i) attempt(limiter, "pair:" + std::to_string(i), 0);
  EXPECT_EQ(limiter.trackedKeyCount(), 40u);
  // Only a known key is used from then on, a window later.
  EXPECT_EQ(attempt(limiter, "pair:0", 61), std::nullopt);
  EXPECT_EQ(limiter.trackedKeyCount(), 1u);
  EXPECT_EQ(limiter.recordedAttempts("pair:0"), (std::vector{at(61)}));
}

TEST(SlidingWindowRateLimiter, LongKeysAreCutSoTheyCannotGrowMemory) {
  SlidingWindowRateLimiter limiter(1, 60);
  const std::string prefix = "pair:" + std::string(600, 'd');
  limiter.checkAndRecord(prefix + "-first", at(0));
  try {
    limiter.checkAndRecord(prefix + "-second", at(1));
    ADD_FAILURE() << "ids that share their first bytes share a key";
  } catch (const SecurityPolicyError& error) {
    EXPECT_EQ(error.value(), prefix.substr(0, 512) + std::string(kCutTextMark));
  }
  EXPECT_EQ(limiter.recordedAttempts(prefix + "-first"), (std::vector{at(0)}));
}

TEST(SlidingWindowRateLimiter, ConcurrentAttemptsNeverAdmitMoreThanTheLimit) {
  SlidingWindowRateLimiter limiter(500, 60);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        try {
          limiter.checkAndRecord("stream:phone", at(1));
          ++admitted;
        } catch (const SecurityPolicyError&) {
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(admitted.load(), 500);
}

}  // namespace
}  // namespace quillane
