#pragma once
// Two-way audio between this computer and one phone at a time: the hub opens (or refuses) a
// LiveAudioStream when the phone asks, hands it the phone's frames, closes streams for the
// phone, for ended sessions and at shutdown, and seals and pushes every frame a stream sends.
// Each stream gets a fresh sound device from the factory it was given.
//
// Start-up wiring:
//   LiveStreamHubs{.audio = std::make_shared<TwoWayAudioHub>(
//       pushRouter->hubContext(auditLogger), audioIOFactory, lockTest, pool.get_executor())}
// where `pool` runs for the daemon's whole life (stream starts, watchdogs, device restarts).
//
// Lock: `lock_` guards the table only; it is held across making and filing a new stream, and
// never while a stream starts, closes or pushes, so a stream's end (which takes it again)
// cannot deadlock.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio/live_audio_stream.h"
#include "core/services/live_audio_hub.h"
#include "core/services/live_stream_push_path.h"

namespace quillane {

class TwoWayAudioHub : public LiveAudioHub, public std::enable_shared_from_this<TwoWayAudioHub> {
 public:
  using LockTest = std::function<bool()>;
  using LogCallback = std::function<void(const std::string& line)>;

  // Texts of the phone's open replies.
  static constexpr std::string_view kAudioOffNotice =
      "Talking through the Mac is turned off on the Mac. Run: quillane-remote-companion "
      "capabilities --enable-audio";
  static constexpr std::string_view kSoundOffNotice = "Sound is off.";
  static constexpr std::string_view kLockedNotice =
      "The Mac is locked. Unlock it at the Mac first; remote unlocking is never allowed.";
  static constexpr std::string_view kBusyNotice =
      "Another phone is already talking through this Mac. Stop it there and try again.";
  static constexpr std::string_view kTimedOutNotice =
      "Sound could not start on the Mac (timed out).";
  static constexpr std::string_view kNotOpenNotice = "audio not open";
  // Reasons streams are closed with here.
  static constexpr std::string_view kReasonTurnedOffOnPhone = "turned off on the phone";
  static constexpr std::string_view kReasonReplaced = "replaced by a new audio stream";
  static constexpr std::string_view kReasonStartFailed = "start failed";
  static constexpr std::string_view kReasonLocked = "the Mac was locked";
  static constexpr std::string_view kReasonTurnedOffOnMac = "talking was turned off on the Mac";

  struct Options {
    // How long an open waits for sound to start.
    std::chrono::milliseconds startTimeout{10000};
    LiveAudioStream::Timing streamTiming;
    // Where the hub's console lines go; standard output, flushed, by default.
    LogCallback log;
  };

  // `isScreenLocked` is the console lock test, asked at every open and every phone frame.
  // Always made with std::make_shared (its streams report back through a weak reference).
  TwoWayAudioHub(LiveStreamHubContext context, AudioIOFactory audioIOFactory,
                 LockTest isScreenLocked, boost::asio::any_io_executor executor, Options options);
  TwoWayAudioHub(LiveStreamHubContext context, AudioIOFactory audioIOFactory,
                 LockTest isScreenLocked, boost::asio::any_io_executor executor)
      : TwoWayAudioHub(std::move(context), std::move(audioIOFactory), std::move(isScreenLocked),
                       std::move(executor), Options{}) {}

  RemoteApplicationPayload openLiveAudioStream(
      const AudioStreamFrame& frame, const std::shared_ptr<E2EESessionContext>& session,
      const std::string& channelId, const std::string& deviceId,
      const CapabilityAuthorizationPolicy& capabilities) override;
  void handleLiveAudioClientFrame(const AudioStreamFrame& frame, const std::string& sessionId,
                                  const std::string& channelId,
                                  const CapabilityAuthorizationPolicy& capabilities) override;
  void closeLiveAudioStream(const std::string& sessionId, const std::string& streamId,
                            const std::string& reason) override;
  void closeLiveAudioStreams(const std::vector<std::string>& sessionIds,
                             const std::string& reason) override;
  void closeAllLiveAudioStreams(const std::string& reason) override;

  // The number of registered streams (at most one).
  std::size_t liveAudioStreamCount() const;

 private:
  // Seals the frame as "AUDIO_STREAM_DATA" for the session and pushes it; false when the
  // session is gone, sealing failed or no path took it.
  LivePushResult pushFrame(const AudioStreamFrame& frame, const std::string& sessionId,
                           const std::string& channelId);
  // The stream has ended: unfile it, tell the phone, log and audit.
  void streamEnded(const std::weak_ptr<LiveAudioStream>& weakStream, const std::string& streamId,
                   const std::string& sessionId, const std::string& channelId,
                   const std::string& deviceId, const std::string& reason);
  void audit(const std::string& deviceId, std::string_view outcome, const std::string& summary);

  const LiveStreamHubContext context_;
  const AudioIOFactory audioIOFactory_;
  const LockTest isScreenLocked_;
  const boost::asio::any_io_executor executor_;
  const Options options_;

  mutable std::mutex lock_;
  // Key: session id.
  std::map<std::string, std::shared_ptr<LiveAudioStream>> streams_;
};

}  // namespace quillane
