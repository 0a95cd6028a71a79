#pragma once
// One live H.264 stream of a display or the camera to one phone, with flow control for a path
// of unknown capacity. The phone acknowledges frames by sequence number; a captured picture is
// encoded only while at most 7 frames and at most a byte budget are unacknowledged, and dropped
// otherwise (never queued). Drops lower the encoder's bit rate (at most once a second), a quiet
// spell raises it again (at most every 4 s, never above the preset's), an oversized frame is
// withheld and a keyframe forced. The rate also follows what the path drains: each
// acknowledgement times its frame from push to phone (LinkDelayEstimator); while those times
// stand more than kAckQueueTargetSeconds above the quickest, the rate is lowered (at most once a
// second) to below what the phone acknowledged over the last kDrainMemorySeconds, down to a
// quarter of the preset's lowest, so that pictures keep coming, softer, instead of waiting
// behind each other; it rises again only while that delay is low (a quarter at a time while
// below the preset's lowest, then a tenth). A frame the path refuses for its full send queue is
// dropped like one flow control drops: pictures are dropped before encoding until the path has room
// again, and the next frame is then a keyframe. Heartbeats tell the phone the last sequence
// number while the screen is still, and a phone silent for more than 25 s ends the stream. When
// a picture came before the encoder existed, and whenever the phone asks for a keyframe, the
// source is asked for a picture even if nothing changed, so that a still screen's picture
// reaches the phone. A source whose pictures change size (a display the owner turned or
// resized) gets an encoder of the new size, whose first frame is a keyframe; every frame and
// heartbeat after it tells the phone the new size.
//
// The hub creates the stream, sets `push` and `onEnded`, starts it, feeds it the phone's
// acknowledgements and keyframe requests and closes it. `lock_` guards the stream's state and is
// never held while calling the source, the encoder, `push` or `onEnded`. Callbacks into the
// stream hold it weakly: always made with std::make_shared.
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/services/live_stream_push_path.h"
#include "core/transport/link_delay_estimator.h"
#include "core/video/desktop_video_source.h"
#include "shared/media/video_stream_encoder.h"
#include "shared/records/desktop_records.h"
#include "shared/text/date.h"

namespace quillane {

class LiveDesktopStream : public std::enable_shared_from_this<LiveDesktopStream> {
 public:
  static constexpr std::uint64_t kMaxUnacknowledgedFrames = 7;
  static constexpr std::int64_t kSmallByteBudget = 256'000;
  static constexpr std::int64_t kLargeBudgetFromBitrate = 5'120'000;
  static constexpr std::size_t kMaxSampleBytes = 1'400'000;
  static constexpr double kQuietSecondsBeforeRaise = 4;
  static constexpr double kAckQueueTargetSeconds = 0.25;
  static constexpr double kDrainMemorySeconds = 2;
  static constexpr double kSecondsBetweenLowerings = 1;
  static constexpr double kKeyframeIntervalSeconds = 10;
  static constexpr double kHeartbeatPeriodSeconds = 2;
  static constexpr double kHeartbeatAfterSeconds = 1.9;
  static constexpr double kSilenceLimitSeconds = 25;
  static constexpr int kMinRequestedWidth = 480;

  // End reasons of the stream itself.
  static constexpr std::string_view kReasonSessionEnded = "session ended";
  static constexpr std::string_view kReasonPhoneSilent = "phone stopped responding";
  static constexpr std::string_view kClosedWhileStarting = "stream closed while starting";
  // The start of the reason when no encoder could be made for a picture's new size.
  static constexpr std::string_view kReasonResizeFailed =
      "the screen's new size cannot be streamed: ";

  struct Environment {
    std::shared_ptr<TimeSource> timeSource = TimeSource::system();
    VideoStreamEncoderFactory encoderFactory;
    // Runs the heartbeat timer; without one there is no timer (tests tick by hand).
    std::optional<boost::asio::any_io_executor> timerExecutor;
  };

  // The bit rate drops and oversized frames never take the stream below, per preset.
  static std::int64_t lowestBitrate(DesktopStreamQualityPreset preset);
  // The bit rate a path that drains less never takes the stream below: a quarter of the lowest.
  static std::int64_t drainFloorBitrate(DesktopStreamQualityPreset preset) {
    return lowestBitrate(preset) / 4;
  }
  // How many unacknowledged bytes may be in flight at `bitrate`.
  static std::int64_t byteBudget(std::int64_t bitrate);
  // The widest picture to ask the source for: the preset's widest when none was asked for,
  // else the wish, at least 480 and at most the preset's widest.
  static int maxPixelWidthFor(DesktopStreamQualityPreset preset,
                              std::optional<std::int64_t> wanted);

  LiveDesktopStream(std::string streamId, std::shared_ptr<DesktopVideoSource> source,
                    DesktopStreamQualityPreset preset, std::optional<std::uint32_t> displayID,
                    std::optional<std::int64_t> maxPixelWidth, LiveVideoSourceKind kind,
                    Environment environment);
  ~LiveDesktopStream();

  // Sends one frame to the phone. A frame refused for room is dropped and the stream goes on;
  // a failed one ends it. The keyframe that follows a refusal once the path has room again goes
  // as having waited for room (PushPacing::waitedForRoom), so that the output of other streams
  // that resumed with it cannot fill the room first and keep the picture frozen; every other
  // frame may be refused (PushPacing::failWhenFull).
  std::function<LivePushResult(DesktopStreamFrame&&, PushPacing)> push;
  // Asked after a push found no room: true when there is room again already, else `resume` is
  // called once when there is. Without it the stream tries again at its next picture.
  std::function<bool(std::function<void()> resume)> waitForRoom;
  // Called once with the reason when the stream closes. Set before `start`; cleared (under the
  // lock) with `clearOnEnded`.
  void setOnEnded(std::function<void(const std::string&)> callback);
  void clearOnEnded();

  // Starts the source, then the encoder and the heartbeat. Called once; blocks while the source
  // starts. Throws the source's or encoder's error, or kClosedWhileStarting.
  DesktopVideoGeometry start();
  // Idempotent: stops the heartbeat, the source and the encoder, asks the stream's input under
  // way to stop, then calls `onEnded`.
  void close(const std::string& reason);
  // Requested once the stream closes: its input stops at its next event or character.
  std::stop_token inputStop() const { return inputStop_.get_token(); }

  void phoneAcknowledged(std::uint64_t sequence);
  // The phone's acknowledgements may have been lost on the way (refused while the paired-device
  // file could not be read): everything sent counts as acknowledged, and the source is asked for
  // a picture, since those it gave meanwhile were dropped.
  void acknowledgeEverythingSent();
  void heardFromPhone();
  // The next frame is a keyframe; a still source is asked for a picture.
  void requestKeyframe();
  // The path has room again after a refused push: pictures are encoded again, the first as a
  // keyframe.
  void roomReturned();

  const std::string& streamId() const { return streamId_; }
  LiveVideoSourceKind kind() const { return kind_; }
  DesktopStreamQualityPreset preset() const { return preset_; }
  int maxPixelWidth() const { return maxPixelWidth_; }
  std::optional<std::uint32_t> requestedDisplayID() const { return requestedDisplayID_; }

  // A snapshot of the flow-control state.
  struct FlowState {
    std::uint64_t sentSequence = 0;
    std::uint64_t ackedSequence = 0;
    std::int64_t inFlightBytes = 0;
    bool keyframePending = false;
    int droppedFrames = 0;
    bool closed = false;
    bool waitingForRoom = false;
  };
  FlowState flowState() const;

  // The source's, the encoder's and the timer's entries; public so that tests drive them.
  void handleCapturedFrame(const VideoPixelBufferRef& picture, MediaTime time);
  void handleEncoded(H264EncodedFrame frame);
  void heartbeatTick();

 private:
  void scheduleHeartbeat();
  // Follows the source's geometry to the one `picture` was delivered at: a new encoder when its
  // size changed. False when the stream closed meanwhile (or because no encoder of that size
  // could be made).
  bool followGeometry(const VideoPixelBufferRef& picture);
  // Counts a captured picture as dropped and lowers the bit rate when the last change is over
  // a second old; the new bit rate, if any. Under `lock_`.
  std::optional<std::int64_t> dropLocked(TimeSource::SteadyTime now, std::int64_t bitrate);
  // After an acknowledgement: the lower bit rate the path's drain asks for, if any. Under `lock_`.
  std::optional<std::int64_t> followDrainLocked(TimeSource::SteadyTime now, std::int64_t bitrate);

  const std::string streamId_;
  const LiveVideoSourceKind kind_;
  const std::shared_ptr<DesktopVideoSource> source_;
  const DesktopStreamQualityPreset preset_;
  const std::optional<std::uint32_t> requestedDisplayID_;
  const int maxPixelWidth_;
  const Environment environment_;

  mutable std::mutex lock_;
  std::function<void(const std::string&)> onEnded_;
  std::optional<DesktopVideoGeometry> geometry_;
  std::shared_ptr<VideoStreamEncoder> encoder_;
  bool closed_ = false;
  std::stop_source inputStop_;
  std::uint64_t sentSequence_ = 0;
  std::uint64_t ackedSequence_ = 0;
  struct SentFrame {
    std::int64_t bytes = 0;
    TimeSource::SteadyTime at;
  };
  std::map<std::uint64_t, SentFrame> sentBySequence_;
  // The acknowledgements' delays, and the bytes acknowledged over the last kDrainMemorySeconds.
  LinkDelayEstimator ackDelays_;
  std::deque<std::pair<TimeSource::SteadyTime, std::int64_t>> acknowledgedBytes_;
  std::int64_t inFlightBytes_ = 0;
  bool keyframePending_ = true;
  // Steady-clock times: a wall clock set back or forward neither holds nor ends the stream.
  std::optional<TimeSource::SteadyTime> lastDropAt_;
  TimeSource::SteadyTime lastBitrateChangeAt_;
  TimeSource::SteadyTime lastSentAt_;
  TimeSource::SteadyTime lastHeardFromPhoneAt_;
  int droppedFrames_ = 0;
  // A push was refused for room and the path has not said it has room again.
  bool waitingForRoom_ = false;
  // The path had room again after a refusal, and the keyframe owed since has not been pushed.
  bool keyframeWaitedForRoom_ = false;
  // The source delivered a picture before the encoder existed.
  bool pictureBeforeEncoder_ = false;
  struct Heartbeat;
  std::shared_ptr<Heartbeat> heartbeat_;
};

}  // namespace quillane
