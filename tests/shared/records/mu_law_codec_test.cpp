#include "shared/records/mu_law_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <vector>

namespace quillane {
namespace {

constexpr int kMin = std::numeric_limits<std::int16_t>::min();
constexpr int kMax = std::numeric_limits<std::int16_t>::max();

TEST(MuLawCodec, EncodesKnownSamples) {
  struct Case {
    std::int16_t sample;
    std::uint8_t code;
  } cases[] = {
      {0, 0xFF},      {-1, 0x7F},   {100, 0xF2},   {-100, 0x72},   {1000, 0xCE},
      {-1000, 0x4E},  {8000, 0xA0}, {32767, 0x80}, {-32768, 0x00}, {32635, 0x80},
      {-32767, 0x00}, {1, 0xFF},    {-2, 0x7F},
  };
  std::vector<std::int16_t> samples;
  Bytes expected;
  for (const auto& c : cases) {
    EXPECT_EQ(MuLawCodec::encodeSample(c.sample), c.code) << c.sample;
    samples.push_back(c.sample);
    expected.push_back(c.code);
  }
  // The list form keeps the order, one code per sample.
  EXPECT_EQ(MuLawCodec::encode(samples), expected);
}

TEST(MuLawCodec, DecodesKnownCodes) {
  struct Case {
    std::uint8_t code;
    std::int16_t sample;
  } cases[] = {
      {0x80, 32124}, {0x00, -32124}, {0xFF, 0},  {0x7F, 0},
      {0xF2, 104},   {0xCE, 988},    {0x7E, -8}, {0xF0, 120},
  };
  Bytes codes;
  std::vector<std::int16_t> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(MuLawCodec::decodeSample(c.code), c.sample) << int{c.code};
    codes.push_back(c.code);
    expected.push_back(c.sample);
  }
  EXPECT_EQ(MuLawCodec::decode(codes), expected);
}

TEST(MuLawCodec, EmptyInEmptyOut) {
  EXPECT_TRUE(MuLawCodec::encode({}).empty());
  EXPECT_TRUE(MuLawCodec::decode({}).empty());
}

TEST(MuLawCodec, EncodeThenDecodeQuantizes) {
  EXPECT_EQ(MuLawCodec::decode(MuLawCodec::encode(std::vector<std::int16_t>{1000, -1000})),
            (std::vector<std::int16_t>{988, -988}));
}

TEST(MuLawCodec, ClipsAndTreatsMagnitudesSymmetrically) {
  for (int sample = 32636; sample <= kMax; ++sample) {
    ASSERT_EQ(MuLawCodec::encodeSample(static_cast<std::int16_t>(sample)), 0x80) << sample;
    ASSERT_EQ(MuLawCodec::encodeSample(static_cast<std::int16_t>(-sample)), 0x00) << -sample;
  }
  // A negative sample encodes like its magnitude but for the sign bit, -32768 included.
  for (int magnitude = 1; magnitude <= 32768; ++magnitude) {
    const auto negative = MuLawCodec::encodeSample(static_cast<std::int16_t>(-magnitude));
    const auto positive =
        MuLawCodec::encodeSample(static_cast<std::int16_t>(std::min(magnitude, kMax)));
    ASSERT_EQ(negative, positive & 0x7F) << magnitude;
  }
}

TEST(MuLawCodec, EveryCodeSurvivesDecodeThenEncode) {
  for (int code = 0; code <= 0xFF; ++code) {
    const auto sample = MuLawCodec::decodeSample(static_cast<std::uint8_t>(code));
    EXPECT_LE(std::abs(sample), 32124) << code;
    // 0x7F is the second code of zero; zero encodes to 0xFF.
    const int expected = code == 0x7F ? 0xFF : code;
    EXPECT_EQ(MuLawCodec::encodeSample(sample), expected) << code;
  }
}

TEST(MuLawCodec, ReconstructionIsMonotoneAndWithinHalfAStep) {
  int previous = kMin;
  for (int sample = kMin; sample <= kMax; ++sample) {
    const int decoded =
        MuLawCodec::decodeSample(MuLawCodec::encodeSample(static_cast<std::int16_t>(sample)));
    ASSERT_GE(decoded, previous) << sample;
    previous = decoded;
    // Segment e spans steps of 2^(e+3); the decoded value sits mid-step, so the error of an
    // unclipped sample is at most half a step: 2^(e+2) <= 512.
    const int clipped = std::clamp(sample, -32635, 32635);
    const int limit = std::max(4, (std::abs(clipped) + 132) >> 5);
    ASSERT_LE(std::abs(decoded - clipped), limit) << sample;
  }
}

}  // namespace
}  // namespace quillane
