#include "core/audio/audio_device_mac_audio_io.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "test_support/eventually.h"
#include "test_support/fake_audio_device.h"
#include "test_support/manual_time_source.h"

namespace quillane {
namespace {

class AudioDeviceMacAudioIOTest : public ::testing::Test {
 protected:
  void TearDown() override {
    io_->stop();
    work_.reset();
    runner_.join();
  }

  void start(bool listen, bool talk) {
    io_->start(
        listen, talk,
        [this](std::span<const std::int16_t> samples) {
          std::lock_guard guard(lock_);
          captured_.insert(captured_.end(), samples.begin(), samples.end());
          if (onCaptured) onCaptured();
        },
        [this](const std::string& reason) {
          std::lock_guard guard(lock_);
          stopReasons_.push_back(reason);
        });
  }
  std::vector<std::int16_t> captured() {
    std::lock_guard guard(lock_);
    return captured_;
  }
  std::vector<std::string> stopReasons() {
    std::lock_guard guard(lock_);
    return stopReasons_;
  }
  // Announces a change on the newest device and waits until the engine has dealt with it.
  void changeConfiguration() {
    devices_.device(devices_.made() - 1).changeConfiguration();
    drainExecutor();
  }
  // Returns once the executor has run everything posted to it before: a change announced
  // earlier has then been dealt with whole (the device rebuilt and started, or the stop
  // reported).
  void drainExecutor() {
    auto reached = std::make_shared<std::promise<void>>();
    boost::asio::post(context_, [reached] { reached->set_value(); });
    ASSERT_EQ(reached->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }

  const std::shared_ptr<ManualTimeSource> time_ = std::make_shared<ManualTimeSource>();
  FakeAudioDeviceFactory devices_;
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(context_);
  std::thread runner_{[this] { context_.run(); }};
  std::shared_ptr<AudioDeviceMacAudioIO> io_ =
      std::make_shared<AudioDeviceMacAudioIO>(context_.get_executor(), devices_.maker(), time_);
  std::mutex lock_;
  std::vector<std::int16_t> captured_;
  std::vector<std::string> stopReasons_;
  std::function<void()> onCaptured;
};

TEST_F(AudioDeviceMacAudioIOTest, ListeningCapturesAndPlaysNothing) {
  start(true, false);
  FakeAudioDevice& device = devices_.device(0);
  EXPECT_TRUE(device.hasCaptureHandler());
  EXPECT_FALSE(device.hasRenderHandler());
  device.capture({1, 2, 3});
  device.capture({});
  EXPECT_EQ(captured(), (std::vector<std::int16_t>{1, 2, 3}));
  EXPECT_FALSE(io_->play(std::vector<std::int16_t>(100, 5)));
}

// At most 8000 samples wait to be played; the device takes them in order as it plays.
TEST_F(AudioDeviceMacAudioIOTest, ThePlaybackQueueHoldsHalfASecond) {
  start(false, true);
  FakeAudioDevice& device = devices_.device(0);
  EXPECT_FALSE(device.hasCaptureHandler());
  std::vector<std::int16_t> first(4000), second(4000, 7);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::int16_t>(i);
  EXPECT_TRUE(io_->play(first));
  EXPECT_TRUE(io_->play(second));
  EXPECT_FALSE(io_->play(std::vector<std::int16_t>(1, 1)));
  EXPECT_FALSE(io_->play({}));
  EXPECT_DOUBLE_EQ(io_->queuedSeconds(), 0.5);

  const auto played = device.render(1600);
  EXPECT_EQ(played, std::vector<std::int16_t>(first.begin(), first.begin() + 1600));
  EXPECT_DOUBLE_EQ(io_->queuedSeconds(), 0.4);
  EXPECT_TRUE(io_->play(std::vector<std::int16_t>(1600, 9)));
  EXPECT_FALSE(io_->play(std::vector<std::int16_t>(1, 1)));

  io_->stop();
  EXPECT_DOUBLE_EQ(io_->queuedSeconds(), 0);
  EXPECT_FALSE(io_->play(std::vector<std::int16_t>(10, 1)));
  EXPECT_EQ(device.stops(), 1);
  io_->stop();
  EXPECT_EQ(device.stops(), 1);
}

TEST_F(AudioDeviceMacAudioIOTest, StartFailuresAreSentencesForTheOwner) {
  using Cause = AudioDeviceError::Cause;
  const struct {
    Cause cause;
    const char* detail;
    bool listen;
    const char* text;
  } cases[] = {
      {Cause::noServer, "Connection refused", true,
       "Sound could not start on the Mac: no usable microphone"},
      {Cause::noServer, "Connection refused", false,
       "Sound could not start on the Mac: Connection refused"},
      {Cause::noInput, "no default source", true,
       "Sound could not start on the Mac: no usable microphone"},
      {Cause::noOutput, "no default sink", false,
       "Sound could not start on the Mac: no usable speaker"},
      {Cause::streamFailed, "Access denied", true,
       "Sound could not start on the Mac: Access denied"},
  };
  for (const auto& c : cases) {
    devices_.prepare = [&](FakeAudioDevice& device, std::size_t) {
      device.startError = AudioDeviceError(c.cause, c.detail);
    };
    try {
      start(c.listen, true);
      ADD_FAILURE() << c.text;
    } catch (const AudioDeviceMacAudioIO::AudioError& error) {
      EXPECT_STREQ(error.what(), c.text);
    }
  }
  EXPECT_FALSE(io_->play(std::vector<std::int16_t>(10, 1)));
}

// Each change rebuilds the device and drops what was queued for the old one; a fourth within
// 10 s gives up.
TEST_F(AudioDeviceMacAudioIOTest, AFourthChangeWithinTenSecondsGivesUp) {
  start(true, true);
  for (std::size_t change = 1; change <= 3; ++change) {
    ASSERT_TRUE(io_->play(std::vector<std::int16_t>(800, 1)));
    time_->advance(3);
    changeConfiguration();
    ASSERT_EQ(devices_.made(), change + 1);
    EXPECT_EQ(devices_.device(change - 1).stops(), 1);
    EXPECT_TRUE(devices_.device(change).running());
    EXPECT_DOUBLE_EQ(io_->queuedSeconds(), 0);
  }
  devices_.device(3).capture({4, 5});
  EXPECT_EQ(captured(), (std::vector<std::int16_t>{4, 5}));
  EXPECT_TRUE(stopReasons().empty());

  time_->advance(0.9);  // the first change was 9.9 s ago
  changeConfiguration();
  EXPECT_EQ(stopReasons(), std::vector<std::string>{"the Mac's audio devices keep changing"});
  EXPECT_EQ(devices_.made(), 4u);
  EXPECT_EQ(devices_.device(3).stops(), 1);
  EXPECT_FALSE(io_->play(std::vector<std::int16_t>(10, 1)));
  // A late announcement of a device already let go changes nothing.
  devices_.device(1).changeConfiguration();
  drainExecutor();
  EXPECT_EQ(devices_.made(), 4u);
  EXPECT_EQ(stopReasons().size(), 1u);
}

TEST_F(AudioDeviceMacAudioIOTest, ChangesSpreadOverMoreThanTenSecondsAreAllAbsorbed) {
  start(false, true);
  for (int change = 0; change < 6; ++change) {
    time_->advance(3.4);
    changeConfiguration();
  }
  EXPECT_EQ(devices_.made(), 7u);
  EXPECT_TRUE(stopReasons().empty());
}

TEST_F(AudioDeviceMacAudioIOTest, AFailedRebuildGivesUp) {
  devices_.prepare = [](FakeAudioDevice& device, std::size_t index) {
    if (index == 1) device.startError = AudioDeviceError(AudioDeviceError::Cause::noServer, "x");
  };
  start(true, false);
  changeConfiguration();
  EXPECT_EQ(stopReasons(), std::vector<std::string>{
                               "the Mac's audio devices changed and sound could not restart"});
}

TEST_F(AudioDeviceMacAudioIOTest, StoppingDuringARestartLeavesNothingRunning) {
  devices_.prepare = [](FakeAudioDevice& device, std::size_t index) {
    if (index == 1) device.holdStart();
  };
  start(true, true);
  devices_.device(0).changeConfiguration();
  ASSERT_TRUE(eventually([&] { return devices_.made() == 2; }));
  devices_.device(1).waitUntilStarting();
  io_->stop();
  devices_.device(1).releaseStart();
  EXPECT_TRUE(eventually([&] { return devices_.device(1).stops() == 1; }));
  EXPECT_EQ(devices_.device(0).stops(), 1);
  EXPECT_TRUE(stopReasons().empty());
}

// With restarts on a pool of threads, the device being started in place of another may announce
// a change that another thread takes up before the device is in place: it is rebuilt once it is.
TEST(AudioDeviceMacAudioIOOnAPoolTest, AChangeAnnouncedWhileTheNewDeviceStartsIsNotLost) {
  FakeAudioDeviceFactory devices;
  devices.prepare = [](FakeAudioDevice& device, std::size_t index) {
    if (index == 1) device.holdStart();
  };
  boost::asio::thread_pool threads(2);
  auto io = std::make_shared<AudioDeviceMacAudioIO>(threads.get_executor(), devices.maker(),
                                                    std::make_shared<ManualTimeSource>());
  std::vector<std::string> stopReasons;
  io->start(false, true, {}, [&](const std::string& reason) { stopReasons.push_back(reason); });
  devices.device(0).changeConfiguration();
  // One thread rebuilds, and waits in the new device's start; the other takes its announcement.
  ASSERT_TRUE(eventually([&] { return devices.made() == 2; }));
  devices.device(1).waitUntilStarting();
  devices.device(1).changeConfiguration();
  // The one free thread runs jobs in the order given: once this one has run, so has the
  // announcement.
  std::promise<void> reached;
  boost::asio::post(threads, [&] { reached.set_value(); });
  ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  devices.device(1).releaseStart();
  EXPECT_TRUE(eventually([&] { return devices.made() == 3 && devices.device(2).running(); }));
  EXPECT_TRUE(eventually([&] { return devices.device(1).stops() == 1; }));
  io->stop();
  threads.join();
  EXPECT_TRUE(stopReasons.empty());
}

// The stream may stop sound from inside a microphone block (a push that failed): the device is
// let go from elsewhere, and nothing more is handed on.
TEST_F(AudioDeviceMacAudioIOTest, StoppingFromInsideAMicrophoneBlock) {
  start(true, false);
  onCaptured = [this] { io_->stop(); };
  FakeAudioDevice& device = devices_.device(0);
  device.capture({1});
  EXPECT_TRUE(eventually([&] { return device.stops() == 1; }));
  onCaptured = nullptr;
  device.capture({2});
  EXPECT_EQ(captured(), std::vector<std::int16_t>{1});
}

}  // namespace
}  // namespace quillane
