// What a phone's acknowledgements let out end to end: a paced phone while nothing of it is
// acknowledged, a window that follows the delay its acknowledged frames meet, acknowledgements
// given up when they stop, and phones judged apart.
#include "core/transport/phone_delivery_windows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/transport/stream_share_key.h"

namespace quillane {
namespace {

using Steady = TimeSource::SteadyTime;

const Steady kStart{};
Steady at(double seconds) { return kStart + TimeSource::after(seconds); }

const std::string kScreen = streamShareKey("P", "s|video|screen");
const std::string kTerminal = streamShareKey("P", "s|terminal|main");

PhoneDeliveryWindows::Settings settings() {
  return {.window = {.targetDelaySeconds = 0.05,
                     .minBytes = 10'000,
                     .initialBytes = 40'000,
                     .maxBytes = 400'000},
          .pacedBytesPerSecond = 10'000,
          .pacedBurstBytes = 1'000,
          .ackSilenceSeconds = 2};
}

TEST(PhoneDeliveryWindowsTest, APhoneNothingAcknowledgesGoesAtThePacedRate) {
  PhoneDeliveryWindows deliveries(settings());
  EXPECT_TRUE(deliveries.mayLeave("P", at(0)));
  deliveries.written(kTerminal, 5'000, std::nullopt, at(0));
  // 4,000 bytes over the allowance at 10,000 a second.
  EXPECT_FALSE(deliveries.mayLeave("P", at(0.3)));
  ASSERT_TRUE(deliveries.secondsUntilChange(at(0.3)));
  EXPECT_NEAR(*deliveries.secondsUntilChange(at(0.3)), 0.1, 0.001);
  EXPECT_TRUE(deliveries.mayLeave("P", at(0.41)));
  // A pause earns no more than the burst.
  deliveries.written(kTerminal, 500, std::nullopt, at(10));
  deliveries.written(kTerminal, 600, std::nullopt, at(10));
  EXPECT_FALSE(deliveries.mayLeave("P", at(10)));
  EXPECT_EQ(deliveries.inFlightBytes("P"), 0u);
}

TEST(PhoneDeliveryWindowsTest, FramesOnTheirWayHoldThePhonesDataToTheWindow) {
  PhoneDeliveryWindows deliveries(settings());
  deliveries.written(kScreen, 1'000, 1, at(0));
  deliveries.written(kTerminal, 30'000, std::nullopt, at(0.01));
  EXPECT_TRUE(deliveries.mayLeave("P", at(0.02)));
  deliveries.written(kTerminal, 10'000, std::nullopt, at(0.02));
  EXPECT_EQ(deliveries.inFlightBytes("P"), 41'000u);
  // The window is full and only an acknowledgement (or its silence) opens it.
  EXPECT_FALSE(deliveries.mayLeave("P", at(0.03)));
  EXPECT_NEAR(*deliveries.secondsUntilChange(at(0.03)), 1.97, 0.001);
  deliveries.acknowledged(kScreen, 1, at(0.1));
  EXPECT_EQ(deliveries.inFlightBytes("P"), 40'000u);
  // Data written after the last frame awaits the next frame's acknowledgement.
  deliveries.written(kScreen, 1'000, 2, at(0.2));
  deliveries.acknowledged(kScreen, 2, at(0.3));
  EXPECT_EQ(deliveries.inFlightBytes("P"), 0u);
  EXPECT_TRUE(deliveries.mayLeave("P", at(0.3)));
}

TEST(PhoneDeliveryWindowsTest, TheWindowFollowsTheDelayTheFramesMeet) {
  struct Case {
    const char* name;
    // Each frame's round trip, in turn, 10,000 bytes a frame, one frame in flight at a time.
    std::vector<double> roundTrips;
    bool grows;
  };
  const std::vector<Case> cases = {
      {"a steady round trip at the quickest lets it grow", {0.2, 0.2, 0.2, 0.2}, true},
      {"a round trip a second over the quickest shrinks it",
       {0.2, 1.2, 1.2, 1.2, 1.2, 1.2, 1.2},
       false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    PhoneDeliveryWindows deliveries(settings());
    double now = 0;
    std::uint64_t sequence = 0;
    for (double roundTrip : test.roundTrips) {
      deliveries.written(kScreen, 10'000, ++sequence, at(now));
      deliveries.written(kTerminal, 20'000, std::nullopt, at(now));
      now += roundTrip;
      deliveries.acknowledged(kScreen, sequence, at(now));
    }
    if (test.grows) {
      EXPECT_GT(deliveries.windowBytes("P"), 40'000u);
    } else {
      EXPECT_LT(deliveries.windowBytes("P"), 40'000u);
    }
  }
}

TEST(PhoneDeliveryWindowsTest, AcknowledgementsThatStopAreGivenUpAndThePhoneGoesAtTheirRate) {
  PhoneDeliveryWindows deliveries(settings());
  // 50,000 bytes every 0.1 s, each frame acknowledged 0.2 s later: 500,000 bytes a second.
  std::uint64_t sequence = 0;
  for (int i = 0; i < 20; ++i) {
    deliveries.written(kScreen, 50'000, ++sequence, at(0.1 * i));
    if (i >= 2) deliveries.acknowledged(kScreen, sequence - 2, at(0.1 * i));
  }
  EXPECT_NEAR(deliveries.pacedBytesPerSecond("P"), 500'000, 5'000);
  // The stream closed with two frames unacknowledged: the phone waits for them no longer
  // than the silence allows.
  deliveries.written(kTerminal, 400'000, std::nullopt, at(1.95));
  EXPECT_FALSE(deliveries.mayLeave("P", at(2)));
  EXPECT_TRUE(deliveries.mayLeave("P", at(3.95)));
  EXPECT_EQ(deliveries.inFlightBytes("P"), 0u);
  deliveries.written(kTerminal, 51'000, std::nullopt, at(4));
  EXPECT_FALSE(deliveries.mayLeave("P", at(4)));
  EXPECT_TRUE(deliveries.mayLeave("P", at(4.11)));
}

TEST(PhoneDeliveryWindowsTest, PhonesAreJudgedApartAndAStreamThatStartsOverIsFollowed) {
  PhoneDeliveryWindows deliveries(settings());
  deliveries.written(kScreen, 50'000, 7, at(0));
  EXPECT_FALSE(deliveries.mayLeave("P", at(0.1)));
  EXPECT_TRUE(deliveries.mayLeave("Q", at(0.1)));
  // A new stream of the same name numbers from 1 again: its acknowledgements count.
  deliveries.written(kScreen, 1'000, 1, at(0.2));
  deliveries.acknowledged(kScreen, 1, at(0.3));
  EXPECT_EQ(deliveries.inFlightBytes("P"), 0u);
  // An acknowledgement of a stream or phone never written changes nothing.
  deliveries.acknowledged(streamShareKey("Q", "s|video|x"), 3, at(0.4));
  EXPECT_EQ(deliveries.inFlightBytes("Q"), 0u);
}

}  // namespace
}  // namespace quillane
