// A live audio stream over the real sound device on a PulseAudio server of the test's own: the
// microphone is what is played into the "mic" sink, the speaker is the "spk" sink's monitor.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "core/audio/audio_device_mac_audio_io.h"
#include "core/audio/live_audio_stream.h"
#include "shared/records/mu_law_codec.h"
#include "test_support/eventually.h"
#include "test_support/manual_time_source.h"
#include "test_support/test_pulse_server.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

class LiveAudioOnPulseAudioTest : public ::testing::Test {
 protected:
  struct Packet {
    AudioStreamFrame frame;
    double rms;
  };

  void SetUp() override {
    if (!TestPulseServer::available()) GTEST_SKIP() << "PulseAudio is not installed";
    server_.emplace();
  }
  void TearDown() override {
    if (stream_) stream_->close("test over");
    threads_.join();
  }

  void start(bool listen, bool talk) {
    io_ = std::make_shared<AudioDeviceMacAudioIO>(
        threads_.get_executor(),
        [this] {
          ++devicesMade_;
          return makeAudioDevice();
        },
        time_);
    stream_ = std::make_shared<LiveAudioStream>("pulse-stream", listen, talk, io_,
                                                threads_.get_executor(), time_);
    stream_->push = [this](const AudioStreamFrame& frame) {
      const auto samples = MuLawCodec::decode(frame.audio().value_or(Bytes{}));
      std::lock_guard guard(lock_);
      packets_.push_back({frame, TestPulseServer::rms(samples)});
      return LivePushResult::sent;
    };
    stream_->setOnEnded([this](const std::string& reason) {
      std::lock_guard guard(lock_);
      endings_.push_back(reason);
    });
    stream_->start();
  }

  std::vector<Packet> packets() {
    std::lock_guard guard(lock_);
    return packets_;
  }
  std::vector<std::string> endings() {
    std::lock_guard guard(lock_);
    return endings_;
  }

  // Sends the phone's voice as 60 ms mu-law packets at the pace the phone would.
  void talk(const std::vector<std::int16_t>& voice) {
    for (std::size_t at = 0; at + 960 <= voice.size(); at += 960) {
      const std::span<const std::int16_t> piece(voice.data() + at, 960);
      const Bytes codes = MuLawCodec::encode(piece);
      stream_->phoneSent(AudioStreamFrame::make("pulse-stream", std::nullopt, std::nullopt,
                                                at / 960 + 1, ByteView(codes), std::nullopt,
                                                std::nullopt));
      std::this_thread::sleep_for(60ms);
    }
  }

  std::optional<TestPulseServer> server_;
  // The stream's and the sound device's time, which judges how long the microphone stays ducked
  // and how close together device changes come; it moves only when the test sets it.
  const std::shared_ptr<ManualTimeSource> time_ =
      std::make_shared<ManualTimeSource>(Date::fromSecondsSince1970(1'800'000'000));
  boost::asio::thread_pool threads_{2};
  std::shared_ptr<AudioDeviceMacAudioIO> io_;
  // Sound devices made: the first, then one per rebuild after a change.
  std::atomic<int> devicesMade_{0};
  std::shared_ptr<LiveAudioStream> stream_;
  std::mutex lock_;
  std::vector<Packet> packets_;
  std::vector<std::string> endings_;
};

// A tone in the microphone reaches the phone as numbered 60 ms mu-law packets that keep its
// energy: the clean-up's gate is open for it and its filter passes 1 kHz.
TEST_F(LiveAudioOnPulseAudioTest, AToneInTheMicrophoneArrivesAsNumberedPacketsWithItsEnergy) {
  start(true, false);
  ASSERT_TRUE(eventually([&] { return packets().size() >= 2; }));
  const double toneRms = 9000 / std::sqrt(2.0);
  server_->play(TestPulseServer::kMicSink, TestPulseServer::tone(1000, 1.0, 9000));
  ASSERT_TRUE(eventually([&] {
    const auto all = packets();
    return std::count_if(all.begin(), all.end(),
                         [&](const Packet& p) { return p.rms > toneRms * 0.85; }) >= 10;
  }));
  const auto all = packets();
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].frame.sequence, i + 1);
    EXPECT_EQ(all[i].frame.streamId, "pulse-stream");
    EXPECT_EQ(all[i].frame.audio()->size(), 960u);
    EXPECT_LT(all[i].rms, toneRms * 1.1);
  }
}

// The phone's voice comes out of the speaker.
TEST_F(LiveAudioOnPulseAudioTest, ThePhonesVoiceIsPlayedOnTheSpeaker) {
  TestPulseServer::Recording recording(*server_, TestPulseServer::kSpeakerMonitor);
  ASSERT_TRUE(eventually([&] { return recording.started(); }));
  start(false, true);
  talk(TestPulseServer::tone(440, 1.0, 12000));
  // mu-law keeps a tone's level within a few percent.
  const double toneRms = 12000 / std::sqrt(2.0);
  EXPECT_TRUE(eventually(
      [&] { return TestPulseServer::loudestRms(recording.soFar()) > toneRms * 0.85; }, 30s));
  EXPECT_LT(TestPulseServer::loudestRms(recording.finish()), toneRms * 1.15);
  EXPECT_TRUE(packets().empty()) << "a talk-only stream sends nothing";
  EXPECT_TRUE(stream_->statsSummary().ends_with("16 with voice (peak 11900), 16 played, 0 dropped"))
      << stream_->statsSummary();
}

// While the phone's voice plays, the microphone is ducked; 0.4 s after it has played, it is
// back. The stream's clock stands still while the voice is sent, so the voice ends between 0.06 s
// (nothing queued before its last packet) and 0.5 s (a full queue) after that moment: the
// microphone must still be ducked 0.45 s after it and be back 1 s after it. The sound server's
// pace is the machine's: a busy one hands blocks over late and may leave gaps in the tone, so
// each step waits for what shows it in the packets rather than for a number of them: ducked
// ones while the clock stands within the hold; once it has passed it, the ducking's end (the
// first packet above the ducked level, ramping up), then the tone at its level.
TEST_F(LiveAudioOnPulseAudioTest, ThePhonesVoiceDucksTheMicrophoneUntilShortlyAfterItEnds) {
  start(true, true);
  ASSERT_TRUE(eventually([&] { return packets().size() >= 2; }));
  const double toneRms = 9000 / std::sqrt(2.0);
  // Long enough to sound through every step below however slowly the machine goes; short enough
  // that the gate does not take the steady tone for noise (its floor rises 1 % a packet).
  server_->play(TestPulseServer::kMicSink, TestPulseServer::tone(1000, 10, 9000));
  ASSERT_TRUE(
      eventually([&] { return !packets().empty() && packets().back().rms > toneRms * 0.8; }));

  // The packets after the first `from`, once there are `count` of them.
  const auto packetsAfter = [&](std::size_t from, std::size_t count) {
    EXPECT_TRUE(eventually([&] { return packets().size() >= from + count; }, 30s));
    const auto all = packets();
    return std::vector<Packet>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  };
  const auto rmsOf = [](const std::vector<Packet>& some) {
    std::vector<double> levels;
    for (const Packet& packet : some) levels.push_back(packet.rms);
    return testing::PrintToString(levels);
  };

  talk(TestPulseServer::tone(440, 0.6, 12000));
  // Every packet made from here on is ducked; the first may have been made before the voice.
  std::size_t before = packets().size() + 1;
  const auto playing = packetsAfter(before, 6);
  for (const Packet& packet : playing) {
    EXPECT_LT(packet.rms, toneRms * 0.1) << "while the voice plays: " << rmsOf(playing);
  }

  time_->advance(0.45);  // 0.45 s after the voice was sent
  before = packets().size();
  const auto held = packetsAfter(before, 3);
  for (const Packet& packet : held) {
    EXPECT_LT(packet.rms, toneRms * 0.1) << "0.45 s after the voice was sent: " << rmsOf(held);
  }

  time_->advance(0.55);  // 1 s after it
  before = packets().size();
  // The first packet from `from` on louder than `level`.
  const auto louder = [&](std::size_t from, double level) -> std::optional<std::size_t> {
    const auto all = packets();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].rms > level) return i;
    }
    return std::nullopt;
  };
  std::optional<std::size_t> end;
  ASSERT_TRUE(eventually([&] { return (end = louder(before, toneRms * 0.1)).has_value(); }, 30s))
      << "still ducked 1 s after the voice was sent: " << rmsOf(packetsAfter(before, 0));
  EXPECT_TRUE(eventually([&] { return louder(*end, toneRms * 0.8).has_value(); }, 30s))
      << "the tone is not back at its level 1 s after the voice was sent: "
      << rmsOf(packetsAfter(before, 0));
  const auto back = packetsAfter(before, 0);
  for (const Packet& packet : back) EXPECT_LT(packet.rms, toneRms * 1.1) << rmsOf(back);
}

// Three new default outputs within 10 s are ridden out; the fourth ends the stream. (The
// device's time stands still: every change comes within the 10 s.)
TEST_F(LiveAudioOnPulseAudioTest, FourDefaultSinkChangesWithinTenSecondsEndTheStream) {
  start(true, true);
  const char* sinks[] = {"mic", "spk", "mic", "spk"};
  const std::int16_t silence[1] = {0};
  for (int change = 0; change < 4; ++change) {
    // Each change comes once the device of the one before is in place, listening for the next:
    // one made per change so far, and installed (it takes samples to play; none does while the
    // device is being rebuilt).
    ASSERT_TRUE(eventually([&] {
      return devicesMade_ == change + 1 && io_->play(std::span(silence));
    })) << change;
    EXPECT_TRUE(endings().empty()) << change;
    server_->pactl({"set-default-sink", sinks[change]});
  }
  ASSERT_TRUE(eventually([&] { return !endings().empty(); }));
  EXPECT_EQ(endings(), std::vector<std::string>{"the Mac's audio devices keep changing"});
}

}  // namespace
}  // namespace quillane
