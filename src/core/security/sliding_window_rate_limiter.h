#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/text/date.h"

namespace quillane {

// Admits at most `maxAttempts` attempts per actor key within a sliding window of
// `windowSeconds` and refuses the rest with the whole seconds to wait. Only timestamps are
// kept, in memory; keys are opaque text formed by the callers.
//
// Keys come from phones, so a key whose attempts have all left the window is forgotten (it
// decides exactly like a key never seen): once the table has grown, and at the latest on the
// first call a window after the last sweep, so idle keys go by age even when no new key
// arrives. A key longer than kMaxKeyBytes is cut (and marked) first; no real key comes close.
class SlidingWindowRateLimiter {
 public:
  static constexpr std::size_t kMaxKeyBytes = 512;

  SlidingWindowRateLimiter(std::int64_t maxAttempts, double windowSeconds);

  // Records the attempt when admitted; otherwise throws
  // SecurityPolicyError::rateLimitExceeded(actorKey, seconds to wait, at least 1) and
  // records nothing.
  void checkAndRecord(const std::string& actorKey, Date now);
  // Throws the refusal that checkAndRecord would throw now, and records nothing either way.
  void check(const std::string& actorKey, Date now) const;

  // Forgets the key and its attempts; an unknown key is ignored.
  void reset(const std::string& actorKey);

  std::int64_t maxAttempts() const { return maxAttempts_; }
  double windowSeconds() const { return windowSeconds_; }

  // The number of keys held in memory.
  std::size_t trackedKeyCount() const;
  // The stored attempts of one key, in the order they were admitted (empty when unknown).
  std::vector<Date> recordedAttempts(const std::string& actorKey) const;

 private:
  struct Attempts {
    std::deque<Date> dates;
    // True while every date was appended no earlier than the one before, so the stale dates
    // form a prefix of the list.
    bool ascending = true;
  };

  // The key's attempts later than `cutoff`: how many, and the first of them (null when none).
  struct LiveAttempts {
    std::size_t count = 0;
    const Date* first = nullptr;
  };
  LiveAttempts liveAttemptsLocked(const std::string& actorKey, Date cutoff) const;
  // Whether one more attempt fits beside `live`.
  bool admits(const LiveAttempts& live) const;
  // Releases the lock and throws the refusal of `actorKey`, whose window began at `live.first`.
  [[noreturn]] void refuse(std::unique_lock<std::mutex>& guard, const std::string& actorKey,
                           const LiveAttempts& live, Date now) const;
  // Drops every key whose attempts all lie at or before `cutoff`; called with the lock held.
  void forgetIdleKeysLocked(Date cutoff);

  const std::int64_t maxAttempts_;
  const double windowSeconds_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, Attempts> timestampsByActor_;
  // The table size at which the next sweep of idle keys runs.
  std::size_t sweepThreshold_;
  // When the last sweep ran (or the first call came), by the callers' clock.
  std::optional<Date> lastSweep_;
};

}  // namespace quillane
