#pragma once
// One two-way audio stream between this computer and a phone. Towards the phone it cleans the
// microphone's samples (MicCleanup), cuts them into 60 ms packets, encodes each as mu-law and
// hands it to `push`; from the phone it decodes mu-law packets and plays them. While the
// phone's voice plays, and for 0.4 s after, the microphone is ducked almost to silence so the
// phone does not hear itself back. A watchdog ends the stream when the phone has been silent
// for more than 25 s. It knows nothing of sessions; its creator gives it the callbacks.
//
// `lock_` guards every changing field; the callbacks and the sound device are always called
// outside it. The device's callbacks, the watchdog and the statistics line hold the stream
// weakly; its creator holds it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio/mic_cleanup.h"
#include "core/services/live_stream_push_path.h"
#include "core/time/time_source.h"
#include "shared/records/audio_records.h"
#include "shared/text/date.h"

namespace quillane {

class MacAudioIO;

// A start that lost the race with a close: domain "LiveAudio", code 1.
class LiveAudioStreamError : public std::runtime_error {
 public:
  explicit LiveAudioStreamError(const std::string& description) : std::runtime_error(description) {}
  static constexpr std::string_view domain = "LiveAudio";
  static constexpr int code = 1;
};

// How often a stream's watchdog looks, and when its one statistics line is written.
struct LiveAudioStreamTiming {
  std::chrono::milliseconds watchdogPeriod{2000};
  std::chrono::milliseconds statisticsDelay{4000};
};

class LiveAudioStream : public std::enable_shared_from_this<LiveAudioStream> {
 public:
  // Sends one packet to the phone: a packet refused for room is dropped and counted, a failed
  // push ends the stream.
  using PushCallback = std::function<LivePushResult(const AudioStreamFrame&)>;
  using EndCallback = std::function<void(const std::string& reason)>;
  using LogCallback = std::function<void(const std::string& line)>;

  // 60 ms at 16 kHz: the samples (and mu-law bytes) of one microphone packet.
  static constexpr std::size_t kPacketSamples = 960;
  static constexpr double kDuckHoldSeconds = 0.4;
  // A phone packet at least this loud (absolute sample value) ducks the microphone.
  static constexpr std::int32_t kVoiceThreshold = 1200;
  static constexpr std::size_t kMaxPhonePacketBytes = 4000;
  static constexpr double kSilenceLimitSeconds = 25;
  // Reasons this stream ends itself with.
  static constexpr std::string_view kReasonPhoneSilent = "phone stopped responding";
  static constexpr std::string_view kReasonSessionEnded = "session ended";

  using Timing = LiveAudioStreamTiming;

  // `streamId` is cut to its first 64 characters. Starts nothing.
  LiveAudioStream(const std::string& streamId, bool listen, bool talk,
                  std::shared_ptr<MacAudioIO> io, boost::asio::any_io_executor executor,
                  std::shared_ptr<TimeSource> time = TimeSource::system(), Timing timing = {});
  LiveAudioStream(const LiveAudioStream&) = delete;
  LiveAudioStream& operator=(const LiveAudioStream&) = delete;

  // Starts the sound device and the watchdog. The device's error is rethrown unchanged; a
  // stream closed meanwhile stops the device again and throws LiveAudioStreamError.
  void start();
  // A block of microphone samples from the device.
  void captured(std::span<const std::int16_t> samples);
  // A frame from the phone for this stream.
  void phoneSent(const AudioStreamFrame& frame);
  // Ends the stream once: the watchdog stops, the device stops, `onEnded` is told.
  void close(const std::string& reason);
  // Drops `onEnded` without calling it (a failed start is told in the open reply only).
  void discardEndCallback();
  bool isClosed();

  // "mic: B blocks, peak P, N packets sent, U not sent (link full); phone: M messages, V with
  // voice (peak Q), K played, D dropped".
  std::string statsSummary();

  const std::string streamId;
  const bool listen;
  const bool talk;

  // Set by the creator before `start`.
  PushCallback push;
  LogCallback log;
  void setOnEnded(EndCallback callback);

 private:
  void armWatchdog();
  void watchdogFired();
  std::string statsSummaryLocked() const;

  const std::shared_ptr<MacAudioIO> io_;
  const std::shared_ptr<TimeSource> time_;
  const Timing timing_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  // Used on the strand only.
  TimeSource::TimerHandle watchdog_;
  TimeSource::TimerHandle statisticsTimer_;

  std::mutex lock_;
  EndCallback onEnded_;
  MicCleanup cleanup_;
  // Steady-clock times: a wall clock set back or forward neither holds nor ends the stream.
  TimeSource::SteadyTime phoneVoiceUntil_;
  std::vector<std::int16_t> pending_;
  std::uint64_t sequence_ = 0;
  TimeSource::SteadyTime lastHeardFromPhoneAt_;
  bool closed_ = false;
  std::int64_t droppedIncomingPackets_ = 0;
  std::int64_t micBlocks_ = 0;
  std::int16_t micPeak_ = 0;
  std::int64_t packetsSent_ = 0;
  // Microphone packets the link refused for its full send queue.
  std::int64_t packetsRefusedForRoom_ = 0;
  std::int64_t phoneFrames_ = 0;
  std::int64_t phoneVoicePackets_ = 0;
  std::int16_t phoneVoicePeak_ = 0;
  std::int64_t played_ = 0;
};

}  // namespace quillane
