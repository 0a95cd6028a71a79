#include "core/security/sliding_window_rate_limiter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "shared/security/security_policy_error.h"
#include "shared/text/unicode_text.h"

namespace quillane {
namespace {

// Below this many keys the table is never swept.
constexpr std::size_t kMinimumSweepThreshold = 64;

std::int64_t retryAfterSeconds(double wait) {
  double rounded = std::ceil(wait);
  if (!(rounded >= 1)) return 1;  // also when the wait is not a number
  if (rounded >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(rounded);
}

}  // namespace

SlidingWindowRateLimiter::SlidingWindowRateLimiter(std::int64_t maxAttempts, double windowSeconds)
    : maxAttempts_(maxAttempts),
      windowSeconds_(windowSeconds),
      sweepThreshold_(kMinimumSweepThreshold) {}

void SlidingWindowRateLimiter::checkAndRecord(const std::string& claimedKey, Date now) {
  const std::string actorKey = boundedSenderText(claimedKey, kMaxKeyBytes);
  std::unique_lock guard(lock_);
  const Date cutoff = now - windowSeconds_;
  const auto isLive = [cutoff](Date date) { return date > cutoff; };

  if (!lastSweep_ || !(now - *lastSweep_ < windowSeconds_) || now < *lastSweep_) {
    if (lastSweep_) forgetIdleKeysLocked(cutoff);
    lastSweep_ = now;
  }

  const LiveAttempts live = liveAttemptsLocked(actorKey, cutoff);

  if (admits(live)) {
    auto entry = timestampsByActor_.find(actorKey);
    if (entry == timestampsByActor_.end()) {
      if (timestampsByActor_.size() >= sweepThreshold_) {
        forgetIdleKeysLocked(cutoff);
        sweepThreshold_ = std::max(kMinimumSweepThreshold, 2 * timestampsByActor_.size());
      }
      entry = timestampsByActor_.emplace(actorKey, Attempts{}).first;
    }
    auto& attempts = entry->second;
    if (attempts.ascending) {
      attempts.dates.erase(attempts.dates.begin(),
                           std::upper_bound(attempts.dates.begin(), attempts.dates.end(), cutoff));
    } else {
      attempts.dates.erase(std::remove_if(attempts.dates.begin(), attempts.dates.end(),
                                          [&](Date date) { return !isLive(date); }),
                           attempts.dates.end());
      attempts.ascending = std::is_sorted(attempts.dates.begin(), attempts.dates.end());
    }
    if (!attempts.dates.empty() && now < attempts.dates.back()) attempts.ascending = false;
    attempts.dates.push_back(now);
    return;
  }

  // Refused: the table stays exactly as it was.
  refuse(guard, actorKey, live, now);
}

void SlidingWindowRateLimiter::check(const std::string& claimedKey, Date now) const {
  const std::string actorKey = boundedSenderText(claimedKey, kMaxKeyBytes);
  std::unique_lock guard(lock_);
  const LiveAttempts live = liveAttemptsLocked(actorKey, now - windowSeconds_);
  if (!admits(live)) refuse(guard, actorKey, live, now);
}

SlidingWindowRateLimiter::LiveAttempts SlidingWindowRateLimiter::liveAttemptsLocked(
    const std::string& actorKey, Date cutoff) const {
  auto entry = timestampsByActor_.find(actorKey);
  if (entry == timestampsByActor_.end()) return {};
  const Attempts& attempts = entry->second;
  const auto& dates = attempts.dates;
  const auto isLive = [cutoff](Date date) { return date > cutoff; };
  // In ascending order the live dates are a suffix; otherwise they may lie anywhere.
  const auto first = attempts.ascending ? std::upper_bound(dates.begin(), dates.end(), cutoff)
                                        : std::find_if(dates.begin(), dates.end(), isLive);
  if (first == dates.end()) return {};
  const auto count = static_cast<std::size_t>(
      attempts.ascending ? dates.end() - first : std::count_if(first, dates.end(), isLive));
  return {count, &*first};
}

bool SlidingWindowRateLimiter::admits(const LiveAttempts& live) const {
  return static_cast<std::int64_t>(live.count) < maxAttempts_;
}

void SlidingWindowRateLimiter::refuse(std::unique_lock<std::mutex>& guard,
                                      const std::string& actorKey, const LiveAttempts& live,
                                      Date now) const {
  const Date from = live.first ? *live.first : now;
  const std::int64_t retryAfter = retryAfterSeconds((from + windowSeconds_) - now);
  guard.unlock();
  throw SecurityPolicyError::rateLimitExceeded(actorKey, retryAfter);
}

void SlidingWindowRateLimiter::reset(const std::string& actorKey) {
  std::lock_guard guard(lock_);
  timestampsByActor_.erase(boundedSenderText(actorKey, kMaxKeyBytes));
}

std::size_t SlidingWindowRateLimiter::trackedKeyCount() const {
  std::lock_guard guard(lock_);
  return timestampsByActor_.size();
}

std::vector<Date> SlidingWindowRateLimiter::recordedAttempts(const std::string& actorKey) const {
  std::lock_guard guard(lock_);
  auto entry = timestampsByActor_.find(boundedSenderText(actorKey, kMaxKeyBytes));
  if (entry == timestampsByActor_.end()) return {};
  return {entry->second.dates.begin(), entry->second.dates.end()};
}

void SlidingWindowRateLimiter::forgetIdleKeysLocked(Date cutoff) {
  std::erase_if(timestampsByActor_, [cutoff](const auto& item) {
    const auto& dates = item.second.dates;
    return std::none_of(dates.begin(), dates.end(), [cutoff](Date date) { return date > cutoff; });
  });
}

}  // namespace quillane
