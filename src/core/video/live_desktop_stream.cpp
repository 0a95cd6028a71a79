#include "core/video/live_desktop_stream.h"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace quillane {

// The repeating timer, on a strand of its own so that a close from any thread may cancel it.
struct LiveDesktopStream::Heartbeat {
  explicit Heartbeat(const boost::asio::any_io_executor& executor)
      : strand(boost::asio::make_strand(executor)) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  TimeSource::TimerHandle timer;  // on the strand
  bool cancelled = false;         // on the strand
};

std::int64_t LiveDesktopStream::lowestBitrate(DesktopStreamQualityPreset preset) {
  switch (preset) {
    case DesktopStreamQualityPreset::cellularSaver:
      return 300'000;
    case DesktopStreamQualityPreset::balancedWifi:
      return 1'000'000;
    case DesktopStreamQualityPreset::highClarity:
      return 2'000'000;
    case DesktopStreamQualityPreset::nativeRetina:
      return 3'500'000;
  }
  return 1'000'000;
}

std::int64_t LiveDesktopStream::byteBudget(std::int64_t bitrate) {
  if (bitrate < kLargeBudgetFromBitrate) return kSmallByteBudget;
  return (bitrate / 8) * 2 / 5;  // 0.4 s of data
}

int LiveDesktopStream::maxPixelWidthFor(DesktopStreamQualityPreset preset,
                                        std::optional<std::int64_t> wanted) {
  const std::int64_t widest = videoMaxWidth(preset);
  if (!wanted) return static_cast<int>(widest);
  return static_cast<int>(std::min(std::max<std::int64_t>(*wanted, kMinRequestedWidth), widest));
}

LiveDesktopStream::LiveDesktopStream(std::string streamId,
                                     std::shared_ptr<DesktopVideoSource> source,
                                     DesktopStreamQualityPreset preset,
                                     std::optional<std::uint32_t> displayID,
                                     std::optional<std::int64_t> maxPixelWidth,
                                     LiveVideoSourceKind kind, Environment environment)
    : streamId_(std::move(streamId)),
      kind_(kind),
      source_(std::move(source)),
      preset_(preset),
      requestedDisplayID_(displayID),
      maxPixelWidth_(maxPixelWidthFor(preset, maxPixelWidth)),
      environment_(std::move(environment)) {
  const TimeSource::SteadyTime now = environment_.timeSource->steadyNow();
  lastBitrateChangeAt_ = now;
  lastSentAt_ = now;
  lastHeardFromPhoneAt_ = now;
}

LiveDesktopStream::~LiveDesktopStream() = default;

void LiveDesktopStream::setOnEnded(std::function<void(const std::string&)> callback) {
  std::lock_guard guard(lock_);
  onEnded_ = std::move(callback);
}

void LiveDesktopStream::clearOnEnded() { setOnEnded(nullptr); }

DesktopVideoGeometry LiveDesktopStream::start() {
  std::weak_ptr<LiveDesktopStream> weak = weak_from_this();
  const DesktopVideoGeometry geometry = source_->start(
      requestedDisplayID_, maxPixelWidth_, static_cast<int>(videoFPS(preset_)),
      [weak](VideoPixelBufferRef picture, MediaTime time) {
        if (auto stream = weak.lock()) stream->handleCapturedFrame(picture, time);
      },
      [weak](const std::string& reason) {
        if (auto stream = weak.lock()) stream->close(reason);
      });
  std::shared_ptr<VideoStreamEncoder> encoder = environment_.encoderFactory(
      geometry.pixelWidth, geometry.pixelHeight, static_cast<int>(videoFPS(preset_)),
      videoBitrate(preset_), kKeyframeIntervalSeconds);
  encoder->onEncoded = [weak](H264EncodedFrame frame) {
    if (auto stream = weak.lock()) stream->handleEncoded(std::move(frame));
  };
  bool missedPicture = false;
  {
    std::unique_lock guard(lock_);
    if (closed_) {
      guard.unlock();
      encoder->invalidate();
      source_->stop();
      throw std::runtime_error(std::string(kClosedWhileStarting));
    }
    geometry_ = geometry;
    encoder_ = std::move(encoder);
    lastHeardFromPhoneAt_ = environment_.timeSource->steadyNow();
    missedPicture = pictureBeforeEncoder_;
  }
  scheduleHeartbeat();
  // A picture the source delivered before the encoder existed was discarded: a still screen
  // would send nothing more, so it is asked for again.
  if (missedPicture) source_->refresh();
  return geometry;
}

void LiveDesktopStream::scheduleHeartbeat() {
  if (!environment_.timerExecutor) return;
  std::shared_ptr<Heartbeat> heartbeat;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    if (!heartbeat_) heartbeat_ = std::make_shared<Heartbeat>(*environment_.timerExecutor);
    heartbeat = heartbeat_;
  }
  std::weak_ptr<LiveDesktopStream> weak = weak_from_this();
  boost::asio::dispatch(heartbeat->strand, [heartbeat, weak, time = environment_.timeSource] {
    if (heartbeat->cancelled) return;
    heartbeat->timer =
        time->startTimer(heartbeat->strand, kHeartbeatPeriodSeconds, [heartbeat, weak] {
          if (heartbeat->cancelled) return;
          auto stream = weak.lock();
          if (!stream) return;
          stream->heartbeatTick();
          stream->scheduleHeartbeat();
        });
  });
}

void LiveDesktopStream::close(const std::string& reason) {
  std::shared_ptr<VideoStreamEncoder> encoder;
  std::shared_ptr<Heartbeat> heartbeat;
  std::function<void(const std::string&)> onEnded;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    closed_ = true;
    encoder = std::move(encoder_);
    heartbeat = std::move(heartbeat_);
    onEnded = std::move(onEnded_);
  }
  if (heartbeat) {
    boost::asio::dispatch(heartbeat->strand, [heartbeat] {
      heartbeat->cancelled = true;
      heartbeat->timer.reset();
    });
  }
  inputStop_.request_stop();
  source_->stop();
  if (encoder) encoder->invalidate();
  if (onEnded) onEnded(reason);
}

void LiveDesktopStream::phoneAcknowledged(std::uint64_t sequence) {
  std::shared_ptr<VideoStreamEncoder> encoder;
  std::optional<std::int64_t> newBitrate;
  {
    std::lock_guard guard(lock_);
    const TimeSource::SteadyTime now = environment_.timeSource->steadyNow();
    lastHeardFromPhoneAt_ = now;
    if (sequence <= ackedSequence_ || sequence > sentSequence_) return;
    // An acknowledgement covers every earlier frame; it times its own.
    std::int64_t acknowledged = 0;
    for (auto entry = sentBySequence_.begin();
         entry != sentBySequence_.end() && entry->first <= sequence;) {
      if (entry->first == sequence) {
        ackDelays_.addSample(TimeSource::secondsBetween(entry->second.at, now), now);
      }
      acknowledged += entry->second.bytes;
      inFlightBytes_ -= entry->second.bytes;
      entry = sentBySequence_.erase(entry);
    }
    ackedSequence_ = sequence;
    acknowledgedBytes_.emplace_back(now, acknowledged);
    encoder = encoder_;
    if (encoder && !closed_) newBitrate = followDrainLocked(now, encoder->bitrate());
  }
  if (newBitrate) encoder->setBitrate(*newBitrate);
}

std::optional<std::int64_t> LiveDesktopStream::followDrainLocked(TimeSource::SteadyTime now,
                                                                 std::int64_t bitrate) {
  while (!acknowledgedBytes_.empty() &&
         TimeSource::secondsBetween(acknowledgedBytes_.front().first, now) > kDrainMemorySeconds) {
    acknowledgedBytes_.pop_front();
  }
  if (ackDelays_.queueingSeconds() <= kAckQueueTargetSeconds) return std::nullopt;
  if (TimeSource::secondsBetween(lastBitrateChangeAt_, now) <= kSecondsBetweenLowerings) {
    return std::nullopt;
  }
  const std::int64_t floor = drainFloorBitrate(preset_);
  if (bitrate <= floor) return std::nullopt;
  std::int64_t lowered = bitrate * 4 / 5;
  // What the phone took over the memory (the oldest acknowledgement only marks its start).
  if (acknowledgedBytes_.size() > 1) {
    const double span = TimeSource::secondsBetween(acknowledgedBytes_.front().first,
                                                   acknowledgedBytes_.back().first);
    std::int64_t bytes = 0;
    for (auto entry = std::next(acknowledgedBytes_.begin()); entry != acknowledgedBytes_.end();
         ++entry) {
      bytes += entry->second;
    }
    if (span >= kSecondsBetweenLowerings) {
      lowered = std::min(lowered, static_cast<std::int64_t>(bytes * 8 / span * 0.9));
    }
  }
  lastBitrateChangeAt_ = now;
  return std::max(lowered, floor);
}

void LiveDesktopStream::acknowledgeEverythingSent() {
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    sentBySequence_.clear();
    inFlightBytes_ = 0;
    ackedSequence_ = sentSequence_;
  }
  source_->refresh();
}

void LiveDesktopStream::heardFromPhone() {
  std::lock_guard guard(lock_);
  lastHeardFromPhoneAt_ = environment_.timeSource->steadyNow();
}

void LiveDesktopStream::requestKeyframe() {
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    keyframePending_ = true;
  }
  source_->refresh();
}

void LiveDesktopStream::roomReturned() {
  {
    std::lock_guard guard(lock_);
    if (closed_ || !waitingForRoom_) return;
    waitingForRoom_ = false;
    keyframePending_ = true;
    keyframeWaitedForRoom_ = true;
  }
  source_->refresh();
}

std::optional<std::int64_t> LiveDesktopStream::dropLocked(TimeSource::SteadyTime now,
                                                          std::int64_t bitrate) {
  ++droppedFrames_;
  const double sinceChange = TimeSource::secondsBetween(lastBitrateChangeAt_, now);
  lastDropAt_ = now;
  if (sinceChange <= kSecondsBetweenLowerings) return std::nullopt;
  lastBitrateChangeAt_ = now;
  return std::max(bitrate * 4 / 5, lowestBitrate(preset_));
}

LiveDesktopStream::FlowState LiveDesktopStream::flowState() const {
  std::lock_guard guard(lock_);
  return FlowState{sentSequence_,  ackedSequence_, inFlightBytes_, keyframePending_,
                   droppedFrames_, closed_,        waitingForRoom_};
}

bool LiveDesktopStream::followGeometry(const VideoPixelBufferRef& picture) {
  std::shared_ptr<VideoStreamEncoder> replaced;
  DesktopVideoGeometry geometry;
  {
    std::lock_guard guard(lock_);
    if (closed_ || !encoder_ || !geometry_) return true;
    geometry = *geometry_;
    replaced = encoder_;
  }
  // Asked on the thread that delivers the picture: it describes this picture.
  if (const auto now = source_->currentGeometry()) geometry = *now;
  geometry.pixelWidth = picture->width;
  geometry.pixelHeight = picture->height;
  std::shared_ptr<VideoStreamEncoder> encoder;
  {
    std::lock_guard guard(lock_);
    if (closed_ || encoder_ != replaced) return true;
    if (geometry == *geometry_) return true;
    const bool resized = geometry.pixelWidth != geometry_->pixelWidth ||
                         geometry.pixelHeight != geometry_->pixelHeight;
    if (!resized) {
      geometry_ = geometry;
      return true;
    }
  }
  // A picture of another size: an encoder of that size, at the bit rate flow control reached,
  // whose first frame is a keyframe with the new parameter sets.
  try {
    encoder = environment_.encoderFactory(geometry.pixelWidth, geometry.pixelHeight,
                                          static_cast<int>(videoFPS(preset_)), replaced->bitrate(),
                                          kKeyframeIntervalSeconds);
  } catch (const std::exception& error) {
    close(std::string(kReasonResizeFailed) + error.what());
    return false;
  }
  std::weak_ptr<LiveDesktopStream> weak = weak_from_this();
  encoder->onEncoded = [weak](H264EncodedFrame frame) {
    if (auto stream = weak.lock()) stream->handleEncoded(std::move(frame));
  };
  // The old encoder ends before the new one takes over: a frame it still finishes (on a thread
  // of its own) goes out first, with the geometry it was made for.
  replaced->invalidate();
  {
    std::lock_guard guard(lock_);
    if (closed_ || encoder_ != replaced) {
      encoder->invalidate();
      return !closed_;
    }
    encoder_ = encoder;
    geometry_ = geometry;
    keyframePending_ = true;
  }
  return true;
}

void LiveDesktopStream::handleCapturedFrame(const VideoPixelBufferRef& picture, MediaTime time) {
  if (!followGeometry(picture)) return;
  std::shared_ptr<VideoStreamEncoder> encoder;
  bool forceKeyframe = false;
  std::optional<std::int64_t> newBitrate;
  bool mayEncode = false;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    if (!encoder_) {
      pictureBeforeEncoder_ = true;
      return;
    }
    encoder = encoder_;
    const TimeSource::SteadyTime now = environment_.timeSource->steadyNow();
    const std::uint64_t unacknowledged = sentSequence_ - ackedSequence_;
    const std::int64_t bitrate = encoder->bitrate();
    mayEncode = !waitingForRoom_ && unacknowledged <= kMaxUnacknowledgedFrames &&
                inFlightBytes_ <= byteBudget(bitrate);
    if (mayEncode) {
      forceKeyframe = keyframePending_;
      keyframePending_ = false;
      if ((!lastDropAt_ ||
           TimeSource::secondsBetween(*lastDropAt_, now) > kQuietSecondsBeforeRaise) &&
          TimeSource::secondsBetween(lastBitrateChangeAt_, now) > kQuietSecondsBeforeRaise &&
          ackDelays_.queueingSeconds() <= kAckQueueTargetSeconds &&
          bitrate < videoBitrate(preset_)) {
        lastBitrateChangeAt_ = now;
        // Back to the preset's lowest soon, then gently above it.
        const std::int64_t raised =
            bitrate < lowestBitrate(preset_) ? bitrate * 5 / 4 : bitrate * 11 / 10;
        newBitrate = std::min(raised, videoBitrate(preset_));
      }
    } else {
      newBitrate = dropLocked(now, bitrate);
    }
  }
  if (newBitrate) encoder->setBitrate(*newBitrate);
  if (mayEncode) encoder->encode(picture, time, forceKeyframe);
}

void LiveDesktopStream::handleEncoded(H264EncodedFrame frame) {
  std::shared_ptr<VideoStreamEncoder> encoder;
  DesktopVideoGeometry geometry;
  std::uint64_t sequence = 0;
  std::int64_t bitrate = 0;
  PushPacing pacing = PushPacing::failWhenFull;
  {
    std::lock_guard guard(lock_);
    if (closed_ || !geometry_) return;
    geometry = *geometry_;
    encoder = encoder_;
    if (frame.sample.size() > kMaxSampleBytes) {
      // Withheld: the phone resynchronises on the keyframe that follows.
      keyframePending_ = true;
    } else {
      sequence = ++sentSequence_;
      const auto size = static_cast<std::int64_t>(frame.sample.size());
      lastSentAt_ = environment_.timeSource->steadyNow();
      sentBySequence_[sequence] = {size, lastSentAt_};
      inFlightBytes_ += size;
      bitrate = encoder ? encoder->bitrate() : videoBitrate(preset_);
      if (frame.isKeyframe && std::exchange(keyframeWaitedForRoom_, false)) {
        pacing = PushPacing::waitedForRoom;
      }
    }
  }
  if (sequence == 0) {
    if (encoder) encoder->setBitrate(std::max(encoder->bitrate() / 2, lowestBitrate(preset_)));
    return;
  }
  DesktopStreamFrame out = DesktopStreamFrame::make(
      streamId_, geometry.displayID, frame.width, frame.height, geometry.sourceWidthPoints,
      geometry.sourceHeightPoints, sequence, frame.isKeyframe, frame.presentationMillis,
      frame.parameterSets, frame.sample, bitrate, std::nullopt, std::nullopt, std::nullopt,
      std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  const LivePushResult result = push ? push(std::move(out), pacing) : LivePushResult::failed;
  if (result == LivePushResult::sent) return;
  if (result == LivePushResult::failed) {
    close(std::string(kReasonSessionEnded));
    return;
  }
  // Refused for room: the frame was never sent, so it gives its number back and counts as
  // dropped; the pictures after it would not decode without it, so none is encoded until the
  // path has room again, and the next one is a keyframe.
  std::optional<std::int64_t> newBitrate;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    if (sentSequence_ == sequence) {
      auto entry = sentBySequence_.find(sequence);
      if (entry != sentBySequence_.end()) {
        inFlightBytes_ -= entry->second.bytes;
        sentBySequence_.erase(entry);
      }
      --sentSequence_;
    }
    keyframePending_ = true;
    waitingForRoom_ = true;
    newBitrate =
        dropLocked(environment_.timeSource->steadyNow(), encoder ? encoder->bitrate() : bitrate);
  }
  if (newBitrate && encoder) encoder->setBitrate(*newBitrate);
  std::weak_ptr<LiveDesktopStream> weak = weak_from_this();
  auto resume = [weak] {
    if (auto stream = weak.lock()) stream->roomReturned();
  };
  if (!waitForRoom || waitForRoom(resume)) roomReturned();
}

void LiveDesktopStream::heartbeatTick() {
  double silentFor = 0;
  double idleFor = 0;
  std::optional<DesktopVideoGeometry> geometry;
  std::uint64_t sent = 0;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    const TimeSource::SteadyTime now = environment_.timeSource->steadyNow();
    silentFor = TimeSource::secondsBetween(lastHeardFromPhoneAt_, now);
    idleFor = TimeSource::secondsBetween(lastSentAt_, now);
    geometry = geometry_;
    sent = sentSequence_;
  }
  if (silentFor > kSilenceLimitSeconds) {
    close(std::string(kReasonPhoneSilent));
    return;
  }
  if (idleFor >= kHeartbeatAfterSeconds && geometry && push) {
    DesktopStreamFrame beat{.streamId = streamId_,
                            .displayID = geometry->displayID,
                            .width = geometry->pixelWidth,
                            .height = geometry->pixelHeight,
                            .sourceWidthPoints = geometry->sourceWidthPoints,
                            .sourceHeightPoints = geometry->sourceHeightPoints,
                            .ackSequence = sent};
    push(std::move(beat), PushPacing::failWhenFull);
  }
}

}  // namespace quillane
