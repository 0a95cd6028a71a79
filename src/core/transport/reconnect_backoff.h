#pragma once
// The waits between the attempts of a link that keeps itself up: doubling from a base up to a
// cap, with random jitter, never under a floor. Each failed attempt takes the next step; a link
// that proves alive starts the steps again from the base.
//
//   ReconnectBackoff backoff({.baseSeconds = 1, .maxSeconds = 30});
//   auto step = backoff.next();   // step.attempt 0, step.delaySeconds about 1
//   ...                           // dial again after step.delaySeconds
//   backoff.reset();              // the link opened
//
// Not thread-safe: its owner serialises the calls.
#include <cstdint>
#include <functional>
#include <optional>

namespace quillane {

class ReconnectBackoff {
 public:
  static constexpr double kJitterRatio = 0.25;
  static constexpr double kMinimumSeconds = 0.2;

  struct Settings {
    double baseSeconds = 1;
    double maxSeconds = 30;
  };
  struct Step {
    // 0 for the first wait after the link was last alive.
    std::int64_t attempt = 0;
    double delaySeconds = 0;
  };

  // `randomUnit53` gives a uniform integer in 0 ... 2^53 inclusive; the system random source
  // when empty.
  explicit ReconnectBackoff(Settings settings,
                            std::function<std::uint64_t()> randomUnit53 = nullptr);

  // The rule: raw = min(2^min(max(attempt, 0), 6) x base, max); factor = 1 + ratio x the unit
  // clamped to -1 ... 1 (a uniform random unit when absent); result = max(min(raw x factor,
  // max), 0.2).
  static double delayFor(std::int64_t attempt, double baseSeconds, double maxSeconds,
                         double jitterRatio,
                         std::optional<double> centredRandomUnit = std::nullopt);

  // The wait before the next attempt; counts the attempt.
  Step next();
  // The link proved alive.
  void reset() { attempts_ = 0; }
  std::int64_t attempts() const { return attempts_; }

 private:
  // A uniform unit in -1 ... 1 from `randomUnit53` (the system random source when empty).
  static double centredRandomUnit(const std::function<std::uint64_t()>& randomUnit53);

  const Settings settings_;
  const std::function<std::uint64_t()> randomUnit53_;
  std::int64_t attempts_ = 0;
};

}  // namespace quillane
