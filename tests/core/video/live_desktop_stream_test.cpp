#include "core/video/live_desktop_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support/eventually.h"
#include "test_support/fake_desktop_video_source.h"
#include "test_support/fake_video_encoder.h"
#include "test_support/manual_time_source.h"

namespace quillane {
namespace {

constexpr auto kBalanced = DesktopStreamQualityPreset::balancedWifi;

// A stream over a fake source and encoder, on a clock the test moves.
struct StreamRig {
  explicit StreamRig(DesktopStreamQualityPreset preset = kBalanced) {
    LiveDesktopStream::Environment environment{.timeSource = time,
                                               .encoderFactory = encoders.factory()};
    stream = std::make_shared<LiveDesktopStream>("v-1", source, preset, 7, std::nullopt,
                                                 LiveVideoSourceKind::screen, environment);
    stream->push = [this](const DesktopStreamFrame& frame, PushPacing pacing) {
      pushed.push_back(frame);
      pacings.push_back(pacing);
      return pushAnswer;
    };
    stream->setOnEnded([this](const std::string& reason) { ended.push_back(reason); });
  }

  void start(std::optional<std::size_t> sampleBytes = 1000) {
    encoders.sampleBytes = sampleBytes;
    stream->start();
  }
  FakeVideoEncoder& encoder() { return *encoders.last; }
  // Captures one picture at the current time.
  void capture() {
    ++ticks;
    source->deliver(MediaTime{ticks, 30});
  }
  void advance(double seconds) { time->advance(seconds); }
  std::vector<DesktopStreamFrame> videoFrames() const {
    std::vector<DesktopStreamFrame> frames;
    for (const auto& frame : pushed) {
      if (frame.frameSequence) frames.push_back(frame);
    }
    return frames;
  }

  const std::shared_ptr<ManualTimeSource> time =
      std::make_shared<ManualTimeSource>(Date::fromSecondsSince1970(1'800'000'000));
  std::shared_ptr<FakeDesktopVideoSource> source =
      std::make_shared<FakeDesktopVideoSource>(DesktopVideoGeometry{7, 1280, 720, 1512, 850});
  FakeVideoEncoderFactory encoders;
  std::shared_ptr<LiveDesktopStream> stream;
  std::vector<DesktopStreamFrame> pushed;
  std::vector<PushPacing> pacings;
  std::vector<std::string> ended;
  LivePushResult pushAnswer = LivePushResult::sent;
  std::int64_t ticks = 0;
};

TEST(LiveDesktopStream, PresetTables) {
  struct Case {
    DesktopStreamQualityPreset preset;
    std::int64_t lowest;
    std::optional<std::int64_t> wanted;
    int width;
  } cases[] = {
      {DesktopStreamQualityPreset::cellularSaver, 300'000, std::nullopt, 1280},
      {kBalanced, 1'000'000, 100, 480},
      {kBalanced, 1'000'000, 5000, 1920},
      {kBalanced, 1'000'000, std::nullopt, 1920},
      {DesktopStreamQualityPreset::highClarity, 2'000'000, 1000, 1000},
      {DesktopStreamQualityPreset::nativeRetina, 3'500'000, std::nullopt, 3456},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(LiveDesktopStream::lowestBitrate(entry.preset), entry.lowest);
    EXPECT_EQ(LiveDesktopStream::maxPixelWidthFor(entry.preset, entry.wanted), entry.width);
  }
  const std::pair<std::int64_t, std::int64_t> budgets[] = {{4'000'000, 256'000},
                                                           {5'119'999, 256'000},
                                                           {5'120'000, 256'000},
                                                           {8'000'000, 400'000},
                                                           {14'000'000, 700'000}};
  for (auto [bitrate, budget] : budgets) EXPECT_EQ(LiveDesktopStream::byteBudget(bitrate), budget);
}

TEST(LiveDesktopStream, StartAsksTheSourceAndVideoFramesCarryGeometryAndEncoderState) {
  StreamRig rig;
  rig.start();
  ASSERT_TRUE(rig.source->startedWith);
  EXPECT_EQ(rig.source->startedWith->displayID, 7u);
  EXPECT_EQ(rig.source->startedWith->maxPixelWidth, 1920);
  EXPECT_EQ(rig.source->startedWith->fps, 30);
  rig.capture();
  rig.capture();
  const auto frames = rig.videoFrames();
  ASSERT_EQ(frames.size(), 2u);
  // The first frame is a forced keyframe with its parameter sets; the next is neither.
  const auto submissions = rig.encoder().submissions();
  EXPECT_TRUE(submissions[0].forceKeyframe);
  EXPECT_FALSE(submissions[1].forceKeyframe);
  const DesktopStreamFrame& first = frames[0];
  EXPECT_EQ(first.streamId, "v-1");
  EXPECT_EQ(first.displayID, 7u);
  EXPECT_EQ(first.width, 1280);
  EXPECT_EQ(first.height, 720);
  EXPECT_EQ(first.sourceWidthPoints, 1512);
  EXPECT_EQ(first.sourceHeightPoints, 850);
  EXPECT_EQ(first.frameSequence, 1u);
  EXPECT_EQ(first.isKeyframe, true);
  EXPECT_EQ(first.presentationMillis, 33);
  EXPECT_EQ(first.parameterSets()->size(), 2u);
  EXPECT_EQ(first.sample()->size(), 1000u);
  EXPECT_EQ(first.bitrate, 4'000'000);
  EXPECT_FALSE(first.ended || first.notice || first.ackSequence);
  EXPECT_EQ(frames[1].frameSequence, 2u);
  EXPECT_FALSE(frames[1].parameterSetsBase64);
}

// The owner turned the display: pictures come at the new size, and the stream encodes them
// with an encoder of that size, starting with a keyframe, at the rate flow control had reached;
// frames and heartbeats tell the phone the new size. A change of the display's points alone
// keeps the encoder.
TEST(LiveDesktopStream, PicturesOfANewSizeGetAnEncoderOfThatSizeStartingWithAKeyframe) {
  StreamRig rig;
  rig.start();
  rig.capture();
  rig.capture();
  const auto before = rig.encoders.last;
  before->setBitrate(3'200'000);
  rig.source->current = DesktopVideoGeometry{7, 720, 1280, 850, 1512};
  rig.capture();
  rig.capture();
  ASSERT_NE(rig.encoders.last, before);
  EXPECT_EQ(before->invalidations(), 1);
  EXPECT_EQ(before->submissions().size(), 2u);
  const auto frames = rig.videoFrames();
  ASSERT_EQ(frames.size(), 4u);
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(frames[i].width, 720);
    EXPECT_EQ(frames[i].height, 1280);
    EXPECT_EQ(frames[i].sourceWidthPoints, 850);
    EXPECT_EQ(frames[i].sourceHeightPoints, 1512);
    EXPECT_EQ(frames[i].frameSequence, i + 1);
  }
  EXPECT_EQ(frames[2].isKeyframe, true);
  EXPECT_TRUE(frames[2].parameterSets());
  EXPECT_EQ(frames[2].bitrate, 3'200'000);
  EXPECT_EQ(frames[3].isKeyframe, false);

  const auto turned = rig.encoders.last;
  rig.source->current = DesktopVideoGeometry{7, 720, 1280, 425, 756};
  rig.capture();
  EXPECT_EQ(rig.encoders.last, turned) << "the same size: the same encoder";
  rig.advance(2);
  rig.stream->heartbeatTick();
  const DesktopStreamFrame& beat = rig.pushed.back();
  ASSERT_TRUE(beat.ackSequence);
  EXPECT_EQ(beat.width, 720);
  EXPECT_EQ(beat.height, 1280);
  EXPECT_EQ(beat.sourceWidthPoints, 425);
  EXPECT_EQ(beat.sourceHeightPoints, 756);
}

TEST(LiveDesktopStream, SendWindowAndByteBudgetDropBeforeEncoding) {
  struct Case {
    const char* name;
    std::size_t sampleBytes;
    int framesBeforeDrop;
  } cases[] = {
      {"eight small frames fill the window", 1000, 8},
      {"three 100 kB frames pass the 256 kB budget", 100'000, 3},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    StreamRig rig;
    rig.start(entry.sampleBytes);
    for (int i = 0; i < entry.framesBeforeDrop; ++i) rig.capture();
    EXPECT_EQ(rig.videoFrames().size(), static_cast<std::size_t>(entry.framesBeforeDrop));
    rig.capture();
    EXPECT_EQ(rig.encoder().submissions().size(), static_cast<std::size_t>(entry.framesBeforeDrop));
    EXPECT_EQ(rig.stream->flowState().droppedFrames, 1);
    // One acknowledgement frees the window again.
    rig.stream->phoneAcknowledged(1);
    rig.capture();
    EXPECT_EQ(rig.encoder().submissions().size(),
              static_cast<std::size_t>(entry.framesBeforeDrop) + 1);
  }
}

// Acknowledgements refused on their way (while the paired-device file could not be read) would
// hold a full window shut until a heartbeat is answered, or for good with a phone that answers
// only frames: the stream is told, counts everything sent as acknowledged and asks for the
// picture it dropped meanwhile, without a keyframe.
TEST(LiveDesktopStream, AcknowledgementsLostOnTheWayOpenTheWindowAgain) {
  StreamRig rig;
  rig.start(100'000);
  for (int i = 0; i < 4; ++i) rig.capture();
  EXPECT_EQ(rig.videoFrames().size(), 3u);
  EXPECT_EQ(rig.stream->flowState().droppedFrames, 1);
  const int refreshes = rig.source->refreshes();

  rig.stream->acknowledgeEverythingSent();
  const auto state = rig.stream->flowState();
  EXPECT_EQ(state.ackedSequence, 3u);
  EXPECT_EQ(state.inFlightBytes, 0);
  EXPECT_EQ(rig.source->refreshes(), refreshes + 1);
  rig.capture();
  ASSERT_EQ(rig.videoFrames().size(), 4u);
  EXPECT_FALSE(rig.encoder().submissions().back().forceKeyframe);
  // Late acknowledgements of those frames change nothing.
  rig.stream->phoneAcknowledged(2);
  EXPECT_EQ(rig.stream->flowState().ackedSequence, 3u);

  rig.stream->close("done");
  rig.stream->acknowledgeEverythingSent();
  EXPECT_EQ(rig.source->refreshes(), refreshes + 1) << "a closed stream asks for nothing";
}

TEST(LiveDesktopStream, DropsLowerTheRateAtMostOnceASecondAndQuietRaisesIt) {
  StreamRig rig;
  rig.start();
  for (int i = 0; i < 8; ++i) rig.capture();  // window full from here on
  struct Step {
    double after;  // seconds since the previous step
    std::vector<std::int64_t> changes;
  } steps[] = {
      {1.5, {3'200'000}},
      {0.5, {3'200'000}},  // less than a second: counted, not lowered
      {0.6, {3'200'000, 2'560'000}},
      {1.1, {3'200'000, 2'560'000, 2'048'000}},
      {1.1, {3'200'000, 2'560'000, 2'048'000, 1'638'400}},
      {1.1, {3'200'000, 2'560'000, 2'048'000, 1'638'400, 1'310'720}},
      {1.1, {3'200'000, 2'560'000, 2'048'000, 1'638'400, 1'310'720, 1'048'576}},
      {1.1, {3'200'000, 2'560'000, 2'048'000, 1'638'400, 1'310'720, 1'048'576, 1'000'000}},
      {1.1,
       {3'200'000, 2'560'000, 2'048'000, 1'638'400, 1'310'720, 1'048'576, 1'000'000, 1'000'000}},
  };
  int drops = 0;
  for (const auto& step : steps) {
    rig.advance(step.after);
    rig.capture();
    ++drops;
    EXPECT_EQ(rig.encoder().bitrateChanges(), step.changes) << "drop " << drops;
  }
  EXPECT_EQ(rig.stream->flowState().droppedFrames, drops);

  // Everything acknowledged; a raise needs more than 4 s since the last drop and change.
  rig.stream->phoneAcknowledged(8);
  const std::size_t before = rig.encoder().bitrateChanges().size();
  rig.advance(4.0);
  rig.capture();
  EXPECT_EQ(rig.encoder().bitrateChanges().size(), before);
  rig.advance(0.1);
  rig.capture();
  EXPECT_EQ(rig.encoder().bitrateChanges().back(), 1'100'000);
  rig.advance(2);
  rig.capture();  // raised 2 s ago: no new raise
  EXPECT_EQ(rig.encoder().bitrate(), 1'100'000);
  rig.advance(2.1);
  rig.capture();
  EXPECT_EQ(rig.encoder().bitrate(), 1'210'000);
}

// A path whose queue grows (each frame acknowledged a second after it left, against a tenth of a
// second before): the rate falls to below what the phone took, past the preset's lowest down to
// a quarter of it, and rises again once the acknowledgements come quickly.
TEST(LiveDesktopStream, TheRateFollowsWhatThePhoneTakesWhileItsAcknowledgementsQueue) {
  StreamRig rig;
  rig.start(50'000);
  const auto frameAckedAfter = [&](double seconds) {
    rig.capture();
    rig.advance(seconds);
    rig.stream->phoneAcknowledged(*rig.videoFrames().back().frameSequence);
  };
  for (int i = 0; i < 5; ++i) frameAckedAfter(0.1);
  EXPECT_TRUE(rig.encoder().bitrateChanges().empty()) << "no queue: the preset's rate";
  for (int i = 0; i < 3; ++i) frameAckedAfter(1);
  // 50 kB a second taken: 400 kbit/s, the rate a tenth below it.
  EXPECT_EQ(rig.encoder().bitrateChanges(), std::vector<std::int64_t>{360'000});
  for (int i = 0; i < 8; ++i) frameAckedAfter(1);
  EXPECT_EQ(rig.encoder().bitrate(), LiveDesktopStream::drainFloorBitrate(kBalanced));
  EXPECT_LT(LiveDesktopStream::drainFloorBitrate(kBalanced),
            LiveDesktopStream::lowestBitrate(kBalanced));
  EXPECT_EQ(rig.stream->flowState().droppedFrames, 0) << "every picture went, softer";

  frameAckedAfter(0.1);
  rig.advance(4.1);
  rig.capture();
  EXPECT_EQ(rig.encoder().bitrate(), 312'500) << "a quarter up while below the preset's lowest";
}

TEST(LiveDesktopStream, RaisesStopAtThePresetRate) {
  StreamRig rig;
  rig.start();
  rig.encoder().setBitrate(3'900'000);
  rig.advance(10);
  rig.capture();
  EXPECT_EQ(rig.encoder().bitrate(), 4'000'000);
  rig.advance(10);
  rig.capture();
  EXPECT_EQ(rig.encoder().bitrateChanges().size(), 2u) << "no change at the preset's rate";
}

TEST(LiveDesktopStream, AcknowledgementsOnlyMoveForwardWithinWhatWasSent) {
  StreamRig rig;
  rig.start();
  for (int i = 0; i < 4; ++i) rig.capture();
  rig.stream->phoneAcknowledged(2);
  struct Case {
    std::uint64_t ack;
    std::uint64_t acked;
    std::int64_t inFlight;
  } cases[] = {{5, 2, 2000}, {3, 3, 1000}, {3, 3, 1000}, {1, 3, 1000}, {4, 4, 0}};
  for (const auto& entry : cases) {
    rig.advance(1);
    rig.stream->phoneAcknowledged(entry.ack);
    const auto state = rig.stream->flowState();
    EXPECT_EQ(state.ackedSequence, entry.acked) << entry.ack;
    EXPECT_EQ(state.inFlightBytes, entry.inFlight) << entry.ack;
    EXPECT_EQ(state.sentSequence, 4u);
  }
}

TEST(LiveDesktopStream, OversizedFramesAreWithheldHalveTheRateAndForceAKeyframe) {
  StreamRig rig;
  rig.start(std::nullopt);
  rig.capture();
  rig.encoder().emit(1'500'000, true);
  auto state = rig.stream->flowState();
  EXPECT_EQ(state.sentSequence, 0u);
  EXPECT_TRUE(state.keyframePending);
  EXPECT_EQ(state.droppedFrames, 0);
  EXPECT_TRUE(rig.pushed.empty());
  EXPECT_EQ(rig.encoder().bitrate(), 2'000'000);
  rig.encoder().emit(1'500'000);
  rig.encoder().emit(1'500'000);
  EXPECT_EQ(rig.encoder().bitrate(), 1'000'000) << "never below the preset's lowest";
  rig.capture();
  EXPECT_TRUE(rig.encoder().submissions().back().forceKeyframe);
  rig.encoder().emit(1'400'000);  // exactly the limit goes out
  EXPECT_EQ(rig.stream->flowState().sentSequence, 1u);
}

TEST(LiveDesktopStream, KeyframeRequestsForceTheNextFrame) {
  StreamRig rig;
  rig.start();
  rig.capture();
  rig.capture();
  rig.stream->requestKeyframe();
  rig.capture();
  rig.capture();
  std::vector<bool> forced;
  for (const auto& submission : rig.encoder().submissions())
    forced.push_back(submission.forceKeyframe);
  EXPECT_EQ(forced, (std::vector<bool>{true, false, true, false}));
}

// A still screen delivers nothing unless asked: the stream asks for a picture again once its
// encoder exists when one came before (and was discarded), and whenever the phone wants a
// keyframe.
TEST(LiveDesktopStream, AsksTheSourceForAPictureOnceItCanEncodeAndOnKeyframeRequests) {
  {
    StreamRig rig;
    rig.start();
    EXPECT_EQ(rig.source->refreshes(), 0) << "nothing was missed";
  }
  StreamRig rig;
  rig.source->holdStart();
  std::thread starting([&] { rig.start(); });
  ASSERT_TRUE(rig.source->waitUntilStarting());
  rig.capture();  // before the encoder exists: discarded
  EXPECT_EQ(rig.source->refreshes(), 0);
  rig.source->releaseStart();
  starting.join();
  EXPECT_EQ(rig.source->refreshes(), 1);
  rig.capture();
  ASSERT_EQ(rig.videoFrames().size(), 1u);
  EXPECT_EQ(rig.videoFrames()[0].isKeyframe, true);
  rig.stream->requestKeyframe();
  EXPECT_EQ(rig.source->refreshes(), 2);
}

// A frame the path refuses for its full send queue is dropped, not the end of the stream: it
// gives its sequence number back, nothing is encoded until the path has room again (pictures
// are counted as dropped), and the first frame after that is a keyframe.
TEST(LiveDesktopStream, AFrameRefusedForRoomIsDroppedAndAKeyframeFollowsOnceThereIsRoom) {
  StreamRig rig;
  std::function<void()> resume;
  int waits = 0;
  rig.stream->waitForRoom = [&](std::function<void()> callback) {
    ++waits;
    resume = std::move(callback);
    return false;
  };
  rig.start();
  rig.capture();
  rig.capture();
  rig.advance(2);
  rig.pushAnswer = LivePushResult::noRoom;
  rig.capture();
  EXPECT_TRUE(rig.ended.empty());
  auto state = rig.stream->flowState();
  EXPECT_EQ(state.sentSequence, 2u);
  EXPECT_EQ(state.droppedFrames, 1);
  EXPECT_TRUE(state.waitingForRoom);
  EXPECT_EQ(rig.encoder().bitrateChanges(), (std::vector<std::int64_t>{3'200'000}));
  EXPECT_EQ(waits, 1);

  rig.pushAnswer = LivePushResult::sent;
  rig.capture();
  rig.capture();
  EXPECT_EQ(rig.encoder().submissions().size(), 3u) << "nothing encoded while waiting";
  EXPECT_EQ(rig.stream->flowState().droppedFrames, 3);

  const int refreshesBefore = rig.source->refreshes();
  ASSERT_TRUE(resume);
  resume();
  EXPECT_EQ(rig.source->refreshes(), refreshesBefore + 1) << "a still screen is grabbed again";
  rig.capture();
  const auto frames = rig.videoFrames();
  ASSERT_EQ(frames.size(), 4u);  // the refused one was pushed, then not counted
  EXPECT_EQ(frames.back().frameSequence, 3u);
  EXPECT_EQ(frames.back().isKeyframe, true);
  EXPECT_FALSE(rig.stream->flowState().waitingForRoom);
  EXPECT_TRUE(rig.ended.empty());
  // The keyframe owed goes whatever the path holds (other output resumed with it may have
  // filled the room again); the frames after it may be refused.
  rig.capture();
  EXPECT_EQ(rig.pacings,
            (std::vector<PushPacing>{PushPacing::failWhenFull, PushPacing::failWhenFull,
                                     PushPacing::failWhenFull, PushPacing::waitedForRoom,
                                     PushPacing::failWhenFull}));
}

TEST(LiveDesktopStream, HeartbeatsWhileStillAndEndsWhenThePhoneFallsSilent) {
  StreamRig rig;
  rig.start();
  rig.capture();
  rig.capture();
  struct Tick {
    double after;
    bool heartbeat;
  } ticks[] = {{1.5, false}, {0.4, true}, {2, true}, {2, true}};
  for (const auto& tick : ticks) {
    rig.advance(tick.after);
    const std::size_t before = rig.pushed.size();
    rig.stream->heartbeatTick();
    ASSERT_EQ(rig.pushed.size(), before + (tick.heartbeat ? 1 : 0)) << tick.after;
    if (tick.heartbeat) {
      const DesktopStreamFrame& beat = rig.pushed.back();
      EXPECT_EQ(beat.ackSequence, 2u);
      EXPECT_EQ(beat.width, 1280);
      EXPECT_EQ(beat.height, 720);
      EXPECT_EQ(beat.displayID, 7u);
      EXPECT_EQ(beat.sourceWidthPoints, 1512);
      EXPECT_FALSE(beat.frameSequence || beat.sampleBase64 || beat.ended);
    }
  }
  // 5.9 s since the phone was heard (at start); an acknowledgement resets the watch.
  rig.stream->phoneAcknowledged(2);
  rig.advance(25);
  rig.stream->heartbeatTick();
  EXPECT_TRUE(rig.ended.empty());
  rig.advance(0.1);
  rig.stream->heartbeatTick();
  EXPECT_EQ(rig.ended, (std::vector<std::string>{"phone stopped responding"}));
  EXPECT_EQ(rig.source->stops(), 1);
  EXPECT_EQ(rig.encoder().invalidations(), 1);
}

// Silence and stillness are measured on the steady clock: the wall clock set forward or back
// neither ends the stream as silent nor stops its heartbeats, and a phone that has really gone
// silent is still found.
TEST(LiveDesktopStream, WallClockStepsNeitherEndTheStreamNorStopItsHeartbeats) {
  StreamRig rig;
  rig.start();
  rig.capture();
  for (double step : {3600.0, -7200.0, 86400.0}) {
    rig.time->jumpWallClock(step);
    rig.advance(2);
    const std::size_t before = rig.pushed.size();
    rig.stream->heartbeatTick();
    EXPECT_TRUE(rig.ended.empty()) << "after a step of " << step << " s";
    EXPECT_EQ(rig.pushed.size(), before + 1) << "a heartbeat after a step of " << step << " s";
  }
  rig.time->jumpWallClock(-2 * 86400.0);
  rig.advance(19.1);  // 25.1 s since the phone was last heard, at the start
  rig.stream->heartbeatTick();
  EXPECT_EQ(rig.ended, (std::vector<std::string>{"phone stopped responding"}));
}

TEST(LiveDesktopStream, EndsOnceWhenPushFailsTheSourceStopsOrItIsClosed) {
  {
    StreamRig rig;
    rig.start();
    rig.pushAnswer = LivePushResult::failed;
    rig.capture();
    rig.capture();
    EXPECT_EQ(rig.ended, (std::vector<std::string>{"session ended"}));
    EXPECT_EQ(rig.encoder().submissions().size(), 1u) << "a closed stream encodes nothing";
  }
  {
    StreamRig rig;
    rig.start();
    rig.source->stopBySelf("screen capture stopped: display gone");
    rig.stream->close("closed by phone");
    EXPECT_EQ(rig.ended, (std::vector<std::string>{"screen capture stopped: display gone"}));
    EXPECT_FALSE(rig.source->deliver(MediaTime{1, 30}));
  }
}

TEST(LiveDesktopStream, ACloseWhileStartingFailsTheStartAndStopsEverything) {
  StreamRig rig;
  rig.source->holdStart();
  std::exception_ptr failure;
  std::thread starter([&] {
    try {
      rig.start();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  ASSERT_TRUE(rig.source->waitUntilStarting());
  rig.stream->clearOnEnded();
  rig.stream->close("start failed");
  rig.source->releaseStart();
  starter.join();
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "stream closed while starting");
  }
  EXPECT_GE(rig.source->stops(), 1);
  EXPECT_EQ(rig.encoder().invalidations(), 1);
  EXPECT_TRUE(rig.ended.empty());
}

TEST(LiveDesktopStream, ASourceThatFailsToStartLeavesNoEncoder) {
  StreamRig rig;
  rig.source->startError = "No display to capture";
  EXPECT_THROW(rig.start(), std::runtime_error);
  EXPECT_EQ(rig.encoders.last, nullptr);
}

}  // namespace
}  // namespace quillane

namespace quillane {
namespace {

// The heartbeat timer runs on the given executor: with nothing sent for a while, a heartbeat
// goes out when its period has passed; after close none does.
TEST(LiveDesktopStream, TheHeartbeatTimerTicksOnItsExecutorUntilClosed) {
  boost::asio::io_context io;
  const auto time = std::make_shared<ManualTimeSource>(Date::fromSecondsSince1970(1'800'000'000));
  const auto advance = [&](double seconds) {
    time->advance(seconds);
    io.poll();
    io.restart();
  };
  std::vector<DesktopStreamFrame> pushed;
  FakeVideoEncoderFactory encoders;
  auto source = std::make_shared<FakeDesktopVideoSource>();
  auto stream = std::make_shared<LiveDesktopStream>(
      "hb", source, kBalanced, std::nullopt, std::nullopt, LiveVideoSourceKind::screen,
      LiveDesktopStream::Environment{.timeSource = time,
                                     .encoderFactory = encoders.factory(),
                                     .timerExecutor = io.get_executor()});
  stream->push = [&](const DesktopStreamFrame& frame, PushPacing) {
    pushed.push_back(frame);
    return LivePushResult::sent;
  };
  stream->start();
  advance(0);  // the heartbeat's wait is armed on its strand
  advance(1);
  EXPECT_TRUE(pushed.empty()) << "within the period";
  advance(1);  // nothing sent for 2 s, the phone heard 2 s ago
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed.front().ackSequence, 0u);
  advance(2);
  EXPECT_EQ(pushed.size(), 2u) << "and again each period";

  stream->close("closed by phone");
  advance(10);
  EXPECT_EQ(pushed.size(), 2u);
}

}  // namespace
}  // namespace quillane
