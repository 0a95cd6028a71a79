#include "core/transport/reconnect_backoff.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "shared/crypto/secure_random.h"

namespace quillane {

namespace {

constexpr std::uint64_t kTwoTo53 = std::uint64_t{1} << 53;

std::uint64_t systemRandomUnit53() {
  // 54 random bits, redrawn until they fall in 0 ... 2^53, so every value is equally likely.
  for (;;) {
    Bytes bytes = secureRandomBytes(8);
    std::uint64_t value = 0;
    for (auto byte : bytes) value = (value << 8) | byte;
    value &= (kTwoTo53 << 1) - 1;
    if (value <= kTwoTo53) return value;
  }
}

}  // namespace

ReconnectBackoff::ReconnectBackoff(Settings settings, std::function<std::uint64_t()> randomUnit53)
    : settings_(settings), randomUnit53_(std::move(randomUnit53)) {}

double ReconnectBackoff::centredRandomUnit(const std::function<std::uint64_t()>& randomUnit53) {
  const std::uint64_t r = randomUnit53 ? std::min(randomUnit53(), kTwoTo53) : systemRandomUnit53();
  return r == kTwoTo53 ? 1.0 : std::ldexp(static_cast<double>(r), -53) * 2 - 1;
}

double ReconnectBackoff::delayFor(std::int64_t attempt, double baseSeconds, double maxSeconds,
                                  double jitterRatio, std::optional<double> centredRandomUnit) {
  const auto exponent = std::min<std::int64_t>(std::max<std::int64_t>(attempt, 0), 6);
  const double raw =
      std::min(std::ldexp(1.0, static_cast<int>(exponent)) * baseSeconds, maxSeconds);
  const double unit =
      centredRandomUnit ? *centredRandomUnit : ReconnectBackoff::centredRandomUnit(nullptr);
  const double factor = 1 + jitterRatio * std::clamp(unit, -1.0, 1.0);
  return std::max(std::min(raw * factor, maxSeconds), kMinimumSeconds);
}

ReconnectBackoff::Step ReconnectBackoff::next() {
  const std::int64_t attempt = attempts_++;
  return {attempt, delayFor(attempt, settings_.baseSeconds, settings_.maxSeconds, kJitterRatio,
                            centredRandomUnit(randomUnit53_))};
}

}  // namespace quillane
