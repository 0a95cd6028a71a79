#include "core/audio/live_audio_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "shared/records/mu_law_codec.h"
#include "test_support/eventually.h"
#include "test_support/fake_mac_audio_io.h"
#include "test_support/manual_time_source.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

std::vector<std::int16_t> loudBlock(std::size_t count, std::int16_t amplitude = 8000) {
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<std::int16_t>(i % 16 < 8 ? amplitude : -amplitude);
  }
  return samples;
}

AudioStreamFrame phoneFrame(const std::string& id, const Bytes& codes) {
  return AudioStreamFrame::make(id, std::nullopt, std::nullopt, std::nullopt, ByteView(codes),
                                std::nullopt, std::nullopt);
}

// A packet of `count` mu-law codes, silent but for one sample of `peak`'s code.
Bytes phonePacket(std::size_t count, std::int16_t peak) {
  Bytes codes(count, MuLawCodec::encodeSample(0));
  codes[count / 2] = MuLawCodec::encodeSample(peak);
  return codes;
}

// The code whose decoded value is the largest below `limit`, or the smallest at or above it.
std::uint8_t codeNear(std::int16_t limit, bool below) {
  std::optional<std::uint8_t> best;
  for (int code = 0; code < 256; ++code) {
    const std::int16_t value = MuLawCodec::decodeSample(static_cast<std::uint8_t>(code));
    if (below ? value >= limit : value < limit) continue;
    if (!best || (below ? value > MuLawCodec::decodeSample(*best)
                        : value < MuLawCodec::decodeSample(*best))) {
      best = static_cast<std::uint8_t>(code);
    }
  }
  return *best;
}

class LiveAudioStreamTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (stream_) stream_->close("test over");
    work_.reset();
    runner_.join();
  }

  // A started stream whose pushes land in `pushed()` (answered with `pushAnswer`).
  std::shared_ptr<LiveAudioStream> start(bool listen, bool talk, const std::string& id = "stream-1",
                                         LiveAudioStream::Timing timing = {}) {
    stream_ = std::make_shared<LiveAudioStream>(id, listen, talk, io_, context_.get_executor(),
                                                time_, timing);
    stream_->push = [this](const AudioStreamFrame& frame) {
      std::lock_guard guard(lock_);
      pushed_.push_back(frame);
      return pushAnswer_;
    };
    stream_->setOnEnded([this](const std::string& reason) {
      std::lock_guard guard(lock_);
      endings_.push_back(reason);
    });
    stream_->log = [this](const std::string& line) {
      std::lock_guard guard(lock_);
      logged_.push_back(line);
    };
    stream_->start();
    return stream_;
  }

  std::vector<AudioStreamFrame> pushed() {
    std::lock_guard guard(lock_);
    return pushed_;
  }
  std::vector<std::string> endings() {
    std::lock_guard guard(lock_);
    return endings_;
  }
  std::vector<std::string> logged() {
    std::lock_guard guard(lock_);
    return logged_;
  }

  // Captures one loud microphone packet; the loudness (RMS) of what was sent for it.
  double loudMicPacketRms() {
    io_->capture(loudBlock(960));
    const auto frames = pushed();
    const auto samples = MuLawCodec::decode(*frames.back().audio());
    double sum = 0;
    for (auto s : samples) sum += double(s) * s;
    return std::sqrt(sum / samples.size());
  }

  // Moves the stream's time once both its waits are armed (again), so that the watchdog's next
  // look comes after the move.
  void advanceArmed(double seconds) {
    ASSERT_TRUE(eventually([&] { return time_->pendingTimers() == 2; }));
    time_->advance(seconds);
  }

  const std::shared_ptr<ManualTimeSource> time_ = std::make_shared<ManualTimeSource>();
  std::shared_ptr<FakeMacAudioIO> io_ = std::make_shared<FakeMacAudioIO>();
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(context_);
  std::thread runner_{[this] { context_.run(); }};
  std::shared_ptr<LiveAudioStream> stream_;
  std::mutex lock_;
  LivePushResult pushAnswer_ = LivePushResult::sent;
  std::vector<AudioStreamFrame> pushed_;
  std::vector<std::string> endings_;
  std::vector<std::string> logged_;
};

// Blocks of any length become 960-sample packets numbered from 1, the remainder waits; each
// packet is the cleaned block in mu-law.
TEST_F(LiveAudioStreamTest, MicrophoneBlocksBecomeNumberedPacketsOfCleanedMuLaw) {
  start(true, false);
  EXPECT_TRUE(io_->listen());
  EXPECT_FALSE(io_->talk());
  const auto block = loudBlock(1024);
  io_->capture(block);
  ASSERT_EQ(pushed().size(), 1u);
  io_->capture(block);
  ASSERT_EQ(pushed().size(), 2u);  // 128 left
  io_->capture(loudBlock(700));
  io_->capture(loudBlock(132));
  const auto frames = pushed();
  ASSERT_EQ(frames.size(), 3u);

  MicCleanup reference;
  std::vector<std::int16_t> all;
  for (const auto& part : {block, block, loudBlock(700), loudBlock(132)}) {
    all.insert(all.end(), part.begin(), part.end());
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].streamId, "stream-1");
    EXPECT_EQ(frames[i].sequence, i + 1);
    EXPECT_EQ(frames[i].listen, std::nullopt);
    EXPECT_EQ(frames[i].ended, std::nullopt);
    const std::span<const std::int16_t> packet(all.data() + i * 960, 960);
    EXPECT_EQ(frames[i].audio(), MuLawCodec::encode(reference.process(packet, false)));
  }
  EXPECT_EQ(stream_->statsSummary(),
            "mic: 4 blocks, peak 8000, 3 packets sent, 0 not sent (link full); phone: 0 messages, "
            "0 with voice (peak "
            "0), 0 played, 0 dropped");
}

// A packet that cannot be pushed ends the stream; the rest of that block is dropped.
TEST_F(LiveAudioStreamTest, AFailedPushEndsTheStreamOnce) {
  start(true, true);
  pushAnswer_ = LivePushResult::failed;
  io_->capture(loudBlock(3000));
  EXPECT_EQ(pushed().size(), 1u);
  EXPECT_EQ(endings(), std::vector<std::string>{"session ended"});
  EXPECT_EQ(io_->stops(), 1);
  io_->capture(loudBlock(3000));
  stream_->close("again");
  EXPECT_EQ(pushed().size(), 1u);
  EXPECT_EQ(endings().size(), 1u);
  EXPECT_EQ(io_->stops(), 1);
  EXPECT_TRUE(stream_->statsSummary().starts_with("mic: 1 blocks, peak 8000, 0 packets sent"));
}

// A link whose send queue is full refuses packets: each is dropped and counted, and the stream
// goes on with the next ones.
TEST_F(LiveAudioStreamTest, PacketsRefusedForRoomAreDroppedAndCounted) {
  start(true, true);
  pushAnswer_ = LivePushResult::noRoom;
  io_->capture(loudBlock(1920));  // two packets
  EXPECT_TRUE(endings().empty());
  pushAnswer_ = LivePushResult::sent;
  io_->capture(loudBlock(1920));
  EXPECT_EQ(pushed().size(), 4u);
  EXPECT_EQ(pushed().back().sequence, 4u);
  EXPECT_TRUE(endings().empty());
  EXPECT_EQ(io_->stops(), 0);
  EXPECT_TRUE(stream_->statsSummary().starts_with(
      "mic: 2 blocks, peak 8000, 2 packets sent, 2 not sent (link full)"))
      << stream_->statsSummary();
}

TEST_F(LiveAudioStreamTest, PacketsWithoutAPushPathAreCountedAsSent) {
  stream_ =
      std::make_shared<LiveAudioStream>("s", true, false, io_, context_.get_executor(), time_);
  stream_->start();
  io_->capture(loudBlock(2000));
  EXPECT_TRUE(stream_->statsSummary().starts_with("mic: 1 blocks, peak 8000, 2 packets sent"));
}

// What the phone sends is played when talking; bad packets are ignored without counting as
// dropped; refused ones are dropped. Every frame counts as a message.
TEST_F(LiveAudioStreamTest, PhoneAudioIsDecodedAndPlayedWithinItsBounds) {
  start(false, true);
  stream_->phoneSent(phoneFrame("stream-1", phonePacket(4000, 3000)));
  stream_->phoneSent(phoneFrame("stream-1", phonePacket(4001, 3000)));
  stream_->phoneSent(phoneFrame("stream-1", {}));
  AudioStreamFrame broken = phoneFrame("stream-1", {});
  broken.dataBase64 = "AAAA\nAAAA";
  stream_->phoneSent(broken);
  broken.dataBase64 = "not base64!";
  stream_->phoneSent(broken);
  io_->acceptPlayback = false;
  stream_->phoneSent(phoneFrame("stream-1", phonePacket(960, -5000)));

  const auto played = io_->played();
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(played[0], MuLawCodec::decode(phonePacket(4000, 3000)));
  const int peak = -MuLawCodec::decodeSample(MuLawCodec::encodeSample(-5000));
  EXPECT_EQ(stream_->statsSummary(),
            "mic: 0 blocks, peak 0, 0 packets sent, 0 not sent (link full); phone: 6 messages, 2 "
            "with voice (peak " +
                std::to_string(peak) + "), 1 played, 1 dropped");
}

TEST_F(LiveAudioStreamTest, WithoutTalkPhoneAudioIsNeitherPlayedNorCountedAsVoice) {
  start(true, false);
  stream_->phoneSent(phoneFrame("stream-1", phonePacket(960, 3000)));
  EXPECT_TRUE(io_->played().empty());
  EXPECT_TRUE(
      stream_->statsSummary().ends_with("phone: 1 messages, 0 with voice (peak 0), 0 "
                                        "played, 0 dropped"));
}

// A loud phone packet ducks the microphone until 0.4 s after it (and what was queued ahead of
// it) has played; a quiet one does not.
TEST_F(LiveAudioStreamTest, LoudPhoneVoiceDucksTheMicrophoneUntilItHasPlayed) {
  start(true, true);
  auto micPacketRms = [&] { return loudMicPacketRms(); };
  EXPECT_GT(micPacketRms(), 5000);

  Bytes quiet(960, MuLawCodec::encodeSample(0));
  quiet[10] = codeNear(1200, true);
  stream_->phoneSent(phoneFrame("stream-1", quiet));
  EXPECT_GT(micPacketRms(), 5000) << "a packet below the voice threshold does not duck";

  io_->queued = 0.25;
  Bytes loud = quiet;
  loud[10] = codeNear(1200, false);
  stream_->phoneSent(phoneFrame("stream-1", loud));
  EXPECT_LT(micPacketRms(), 5000) << "ducked at once: the gain ramps down over one packet";
  EXPECT_LT(micPacketRms(), 400) << "and stays down";
  // The packet ends playing at 0.25 + 0.06 s; the duck holds 0.4 s longer.
  time_->advance(0.70);
  EXPECT_LT(micPacketRms(), 400) << "still inside the hold";
  time_->advance(0.02);
  EXPECT_GT(micPacketRms(), 2000) << "released: the gain ramps back up";
}

TEST_F(LiveAudioStreamTest, TheWatchdogEndsAStreamThePhoneHasLeftSilentForOver25Seconds) {
  start(true, true, "stream-1", {.watchdogPeriod = 2ms, .statisticsDelay = 1h});
  advanceArmed(24);
  stream_->phoneSent(AudioStreamFrame{.streamId = "stream-1"});  // any frame keeps it alive
  advanceArmed(25);
  // The watchdog has looked at exactly 25 s of silence and armed itself again.
  ASSERT_TRUE(eventually([&] { return time_->pendingTimers() == 2; }));
  EXPECT_TRUE(endings().empty());
  advanceArmed(0.5);
  ASSERT_TRUE(eventually([&] { return !endings().empty(); }));
  EXPECT_EQ(endings(), std::vector<std::string>{"phone stopped responding"});
  EXPECT_EQ(io_->stops(), 1);
}

// The watchdog and the duck hold measure on the steady clock: the wall clock set forward (a
// laptop waking, a time server) or back neither ends the stream, nor holds it open for a phone
// that has gone, nor stretches or cuts the duck.
TEST_F(LiveAudioStreamTest, WallClockStepsNeitherEndTheStreamNorMoveTheDuck) {
  start(true, true, "stream-1", {.watchdogPeriod = 2ms, .statisticsDelay = 1h});
  for (double step : {3600.0, -7200.0, 86400.0}) {
    time_->jumpWallClock(step);
    advanceArmed(2);
    ASSERT_TRUE(eventually([&] { return time_->pendingTimers() == 2; }));
    EXPECT_TRUE(endings().empty()) << "after a step of " << step << " s";
  }

  Bytes loud(960, MuLawCodec::encodeSample(0));
  loud[10] = codeNear(1200, false);
  stream_->phoneSent(phoneFrame("stream-1", loud));  // heard: the silence starts again
  time_->jumpWallClock(-3600);
  EXPECT_LT(loudMicPacketRms(), 5000) << "ducked";
  time_->advance(0.5);
  EXPECT_GT(loudMicPacketRms(), 2000) << "released 0.4 s after the packet played, clock set back";
  loudMicPacketRms();
  time_->jumpWallClock(3600);
  stream_->phoneSent(phoneFrame("stream-1", loud));
  time_->jumpWallClock(-1);
  EXPECT_LT(loudMicPacketRms(), 5000) << "ducked, clock set back a little";
  time_->jumpWallClock(7200);
  EXPECT_LT(loudMicPacketRms(), 400) << "still ducked, clock set forward";

  // A phone that has really gone silent is still found: 25 s on the steady clock.
  time_->jumpWallClock(-2 * 86400.0);
  advanceArmed(24.9);
  ASSERT_TRUE(eventually([&] { return time_->pendingTimers() == 2; }));
  EXPECT_TRUE(endings().empty());
  advanceArmed(0.2);
  ASSERT_TRUE(eventually([&] { return !endings().empty(); }));
  EXPECT_EQ(endings(), std::vector<std::string>{"phone stopped responding"});
}

TEST_F(LiveAudioStreamTest, OneStatisticsLineAfterTheDelayWhileOpen) {
  start(true, false, std::string(70, 'x'), {.watchdogPeriod = 1h, .statisticsDelay = 5ms});
  EXPECT_EQ(stream_->streamId, std::string(64, 'x'));
  advanceArmed(0.005);
  ASSERT_TRUE(eventually([&] { return !logged().empty(); }));
  EXPECT_EQ(logged(), std::vector<std::string>{
                          "Audio xxxxxxxx after 4 s (listen=true talk=false): mic: 0 blocks, peak "
                          "0, 0 packets sent, 0 not sent (link full); phone: 0 messages, 0 with "
                          "voice (peak 0), 0 played, "
                          "0 dropped"});
}

TEST_F(LiveAudioStreamTest, TheDevicesGivingUpEndsTheStreamWithItsReason) {
  start(true, true);
  io_->giveUp("the Mac's audio devices keep changing");
  EXPECT_EQ(endings(), std::vector<std::string>{"the Mac's audio devices keep changing"});
}

TEST_F(LiveAudioStreamTest, AStartErrorIsPassedOnUnchanged) {
  io_->startError = "Sound could not start on the Mac: no usable microphone";
  try {
    start(true, false);
    ADD_FAILURE() << "started";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Sound could not start on the Mac: no usable microphone");
  }
}

TEST_F(LiveAudioStreamTest, AStreamClosedWhileStartingStopsItsDeviceAgain) {
  io_->duringStart = [this] { stream_->close("start failed"); };
  EXPECT_THROW(start(true, true), LiveAudioStreamError);
  EXPECT_EQ(io_->stops(), 2);
  EXPECT_EQ(endings(), std::vector<std::string>{"start failed"});
}

}  // namespace
}  // namespace quillane
