#include "shared/text/date.h"

#include <gtest/gtest.h>

#include <limits>

#include "shared/text/uuid.h"

namespace quillane {
namespace {

TEST(RoundedMilliseconds, HalvesAwayFromZero) {
  struct Case {
    double seconds;
    std::optional<std::int64_t> millis;
  } cases[] = {
      {0.0025, 3},
      {-0.0025, -3},
      {1.0004, 1000},
      {1.0006, 1001},
      {1734000000.123, 1734000000123},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {1e17, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roundedMilliseconds(Date::fromSecondsSince1970(c.seconds)), c.millis) << c.seconds;
  }
}

TEST(RoundedMilliseconds, RecoversWholeMillisecondsReadAsSeconds) {
  for (double millis : {1734355001123.0, 1.0, 999.0, 1765862201999.0}) {
    EXPECT_EQ(roundedMilliseconds(Date::fromMillisecondsSince1970(millis)),
              static_cast<std::int64_t>(millis));
  }
}

TEST(Iso8601, FormatsWholeSecondsInUtc) {
  EXPECT_EQ(iso8601Text(Date::fromSecondsSince1970(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso8601Text(Date::fromSecondsSince1970(1765862201.9)), "2025-12-16T05:16:41Z");
  EXPECT_EQ(iso8601Text(Date::fromSecondsSince2001(0)), "2001-01-01T00:00:00Z");
  EXPECT_EQ(iso8601Text(Date::fromSecondsSince1970(-1)), "1969-12-31T23:59:59Z");
}

TEST(Iso8601, DatesWithoutAFourDigitYearAreWrittenAsTheEndsOfTheRange) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  EXPECT_EQ(iso8601Text(Date::fromSecondsSince1970(1e300)), "9999-12-31T23:59:59Z");
  EXPECT_EQ(iso8601Text(Date::fromSecondsSince1970(kInfinity)), "9999-12-31T23:59:59Z");
  EXPECT_EQ(iso8601Text(Date::fromSecondsSince1970(-kInfinity)), "0000-01-01T00:00:00Z");
  EXPECT_EQ(iso8601Text(Date::fromSecondsSince1970(std::numeric_limits<double>::quiet_NaN())),
            "0000-01-01T00:00:00Z");
}

TEST(Iso8601, ParsesZuluOffsetsAndFractions) {
  EXPECT_EQ(parseIso8601("2025-12-16T05:16:41Z")->secondsSince1970(), 1765862201.0);
  EXPECT_EQ(parseIso8601("2025-12-16T06:16:41+01:00")->secondsSince1970(), 1765862201.0);
  EXPECT_DOUBLE_EQ(parseIso8601("2025-12-16T05:16:41.5Z")->secondsSince1970(), 1765862201.5);
  for (std::string_view bad :
       {"2025-12-16 05:16:41Z", "2025-12-16T05:16:41", "2025-13-01T00:00:00Z",
        "2025-02-30T00:00:00Z", "2025-12-16T05:16:41Zx", "", "20251216T051641Z"}) {
    EXPECT_FALSE(parseIso8601(bad)) << bad;
  }
}

TEST(Uuid, RandomVersionFourInBothCases) {
  auto id = Uuid::random();
  auto upper = id.upperText();
  ASSERT_EQ(upper.size(), 36u);
  EXPECT_EQ(upper[14], '4');
  EXPECT_EQ(Uuid::parse(upper), id);
  EXPECT_EQ(Uuid::parse(id.lowerText()), id);
  EXPECT_NE(Uuid::random(), id);
  EXPECT_FALSE(Uuid::parse("not-a-uuid"));
  EXPECT_FALSE(Uuid::parse("0123456789ab-cdef-0123-4567-89abcdef012"));
}

}  // namespace
}  // namespace quillane
