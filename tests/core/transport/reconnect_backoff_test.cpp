#include "core/transport/reconnect_backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quillane {
namespace {

constexpr std::uint64_t kCentre = std::uint64_t{1} << 52;  // a random unit of 0: no jitter

TEST(ReconnectBackoffTest, DoublesFromTheBaseWithJitterWithinTheCapAndFloor) {
  struct Case {
    std::int64_t attempt;
    double base;
    double unit;
    double expected;
  };
  const Case cases[] = {
      {0, 1, 0, 1},     {1, 1, 0, 2},    {4, 1, 0, 16},  {5, 1, 0, 30},
      {6, 1, 0, 30},    {40, 1, 0, 30},  {-3, 1, 0, 1},  {0, 1, -1, 0.75},
      {0, 1, 1, 1.25},  {4, 1, 1, 20},   {5, 1, 1, 30},  {5, 1, -1, 22.5},
      {0, 1, -7, 0.75}, {0, 1, 7, 1.25}, {0, 0, 0, 0.2}, {0, 0.1, -1, 0.2},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(ReconnectBackoff::delayFor(c.attempt, c.base, 30, 0.25, c.unit), c.expected)
        << "attempt " << c.attempt << " base " << c.base << " unit " << c.unit;
  }
  for (std::int64_t attempt = 0; attempt <= 8; ++attempt) {
    const double raw =
        std::min(std::ldexp(1.0, static_cast<int>(std::min<std::int64_t>(attempt, 6))), 30.0);
    const double delay = ReconnectBackoff::delayFor(attempt, 1, 30, 0.25);
    EXPECT_GE(delay, std::max(raw * 0.75, 0.2));
    EXPECT_LE(delay, std::min(raw * 1.25, 30.0));
  }
}

TEST(ReconnectBackoffTest, StepsCountAttemptsUntilResetAndDrawTheirJitter) {
  std::uint64_t draw = kCentre;
  ReconnectBackoff backoff({.baseSeconds = 1, .maxSeconds = 30}, [&] { return draw; });
  EXPECT_EQ(backoff.next().delaySeconds, 1);
  EXPECT_EQ(backoff.next().delaySeconds, 2);
  draw = std::uint64_t{1} << 53;  // the largest jitter, x1.25
  const auto third = backoff.next();
  EXPECT_EQ(third.attempt, 2);
  EXPECT_EQ(third.delaySeconds, 5);
  EXPECT_EQ(backoff.attempts(), 3);
  backoff.reset();
  draw = ~std::uint64_t{0};  // out of range: read as the largest
  EXPECT_EQ(backoff.next().delaySeconds, 1.25);
}

}  // namespace
}  // namespace quillane
