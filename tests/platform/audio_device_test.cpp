#include "platform/audio_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "test_support/eventually.h"
#include "test_support/test_pulse_server.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

class AudioDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestPulseServer::available()) GTEST_SKIP() << "PulseAudio is not installed";
    server_.emplace();
  }

  // Everything the device captured so far.
  std::vector<std::int16_t> captured() {
    std::lock_guard guard(lock_);
    return captured_;
  }

  AudioDevice::Handlers capturingHandlers() {
    return {
        .captured =
            [this](std::span<const std::int16_t> block) {
              std::lock_guard guard(lock_);
              blockSizes_.push_back(block.size());
              captured_.insert(captured_.end(), block.begin(), block.end());
            },
        .render = nullptr,
        .configurationChanged = [this] { ++changes_; },
    };
  }

  std::optional<TestPulseServer> server_;
  std::mutex lock_;
  std::vector<std::int16_t> captured_;
  std::vector<std::size_t> blockSizes_;
  std::atomic<int> changes_{0};
};

// What is played into the microphone sink arrives at 16 kHz mono in non-empty blocks.
TEST_F(AudioDeviceTest, CapturesWhatTheDefaultSourceHears) {
  auto device = makeAudioDevice();
  device->start(true, false, capturingHandlers());
  // An idle null sink's monitor hands over its first block after about two seconds.
  ASSERT_TRUE(eventually([&] { return !captured().empty(); }));

  // The tone's energy arrives (rms of a sine: amplitude / sqrt 2).
  const double expected = 8000 / std::sqrt(2.0);
  server_->play(TestPulseServer::kMicSink, TestPulseServer::tone(1000, 0.6, 8000));
  EXPECT_TRUE(eventually([&] { return TestPulseServer::loudestRms(captured()) > expected * 0.8; }));
  device->stop();
  EXPECT_LT(TestPulseServer::loudestRms(captured()), expected * 1.2);
  std::lock_guard guard(lock_);
  EXPECT_TRUE(std::none_of(blockSizes_.begin(), blockSizes_.end(),
                           [](std::size_t size) { return size == 0; }));
}

// What the render handler hands over is played on the default sink; silence fills the rest.
TEST_F(AudioDeviceTest, PlaysWhatTheRenderHandlerGivesOnTheDefaultSink) {
  const auto tone = TestPulseServer::tone(440, 0.8, 10000);
  std::mutex toneLock;
  std::size_t position = 0;
  TestPulseServer::Recording recording(*server_, TestPulseServer::kSpeakerMonitor);
  ASSERT_TRUE(eventually([&] { return recording.started(); }));

  auto device = makeAudioDevice();
  device->start(false, true,
                {.captured = nullptr,
                 .render =
                     [&](std::span<std::int16_t> out) {
                       std::lock_guard guard(toneLock);
                       const std::size_t count = std::min(out.size(), tone.size() - position);
                       std::copy_n(tone.begin() + static_cast<std::ptrdiff_t>(position), count,
                                   out.begin());
                       position += count;
                       return count;
                     },
                 .configurationChanged = [] {}});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(toneLock);
    return position == tone.size();
  }));
  const double toneRms = 10000 / std::sqrt(2.0);
  EXPECT_TRUE(eventually(
      [&] { return TestPulseServer::loudestRms(recording.soFar()) > toneRms * 0.8; }, 30s));
  device->stop();
  EXPECT_LT(TestPulseServer::loudestRms(recording.finish()), toneRms * 1.2);
}

// A new default sink is a configuration change, told once; a volume change is none.
TEST_F(AudioDeviceTest, ToldOnceWhenTheDefaultDeviceInUseChanges) {
  auto device = makeAudioDevice();
  device->start(true, true, capturingHandlers());
  server_->pactl({"set-sink-volume", "spk", "50%"});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(changes_.load(), 0);

  server_->pactl({"set-default-sink", "mic"});
  ASSERT_TRUE(eventually([&] { return changes_.load() == 1; }));
  server_->pactl({"set-default-sink", "spk"});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(changes_.load(), 1);
  device->stop();
  device->stop();
}

// A listening device does not care where sound is played.
TEST_F(AudioDeviceTest, OutputChangesDoNotConcernACaptureOnlyDevice) {
  auto device = makeAudioDevice();
  device->start(true, false, capturingHandlers());
  server_->pactl({"set-default-sink", "mic"});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(changes_.load(), 0);
  server_->pactl({"set-default-source", "spk.monitor"});
  EXPECT_TRUE(eventually([&] { return changes_.load() == 1; }));
}

TEST_F(AudioDeviceTest, TheServerGoingAwayIsAChange) {
  auto device = makeAudioDevice();
  device->start(false, true, capturingHandlers());
  server_.reset();
  EXPECT_TRUE(eventually([&] { return changes_.load() == 1; }));
  device->stop();
}

TEST(AudioDeviceWithoutServer, RefusesToStartAndSaysWhy) {
  TempDir folder;
  const char* previous = ::getenv("PULSE_SERVER");
  const std::string saved = previous ? previous : "";
  ::setenv("PULSE_SERVER", ("unix:" + (folder.path() / "none").string()).c_str(), 1);
  auto device = makeAudioDevice();
  try {
    device->start(true, true, {});
    ADD_FAILURE() << "started without a server";
  } catch (const AudioDeviceError& error) {
    EXPECT_EQ(error.cause(), AudioDeviceError::Cause::noServer);
    EXPECT_STRNE(error.what(), "");
  }
  device->stop();
  if (previous) {
    ::setenv("PULSE_SERVER", saved.c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
}

TEST_F(AudioDeviceTest, WithoutADefaultSourceThereIsNoInput) {
  server_->pactl({"unload-module", "module-null-sink"});
  auto device = makeAudioDevice();
  try {
    device->start(true, false, {});
    ADD_FAILURE() << "started without a source";
  } catch (const AudioDeviceError& error) {
    EXPECT_EQ(error.cause(), AudioDeviceError::Cause::noInput);
  }
}

}  // namespace
}  // namespace quillane
