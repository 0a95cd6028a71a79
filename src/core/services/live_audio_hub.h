#pragma once
// Two-way audio: a hub owns its table of streams (one per session, keyed by session id) and the
// lock over it, lets one phone talk at a time, is given the factory of its sound devices, and
// pushes frames through the LiveStreamPushPath of its LiveStreamHubContext. It never throws into
// the request path: refusals come back inside the stream frames. Start-up gives it to
// MacCompanionCoordinator (in its LiveStreamHubs).
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/records/audio_records.h"
#include "shared/records/policy_records.h"
#include "shared/records/remote_application_payload.h"

namespace quillane {

class E2EESessionContext;
class MacAudioIO;

class LiveAudioHub {
 public:
  // Each call makes a fresh, unstarted sound device; given to the hub by start-up.
  using AudioIOFactory = std::function<std::shared_ptr<MacAudioIO>()>;

  // The refusal of an open when no stream could reach the phone.
  static constexpr std::string_view kNoPathNotice =
      "Talking needs the relay or a direct link on the same Wi-Fi.";

  virtual ~LiveAudioHub() = default;

  // Starts listening and/or talking; returns exactly one "AUDIO_STREAM_OPEN" payload, the
  // started stream's first frame or a refusal with `ended` and `notice`.
  virtual RemoteApplicationPayload openLiveAudioStream(
      const AudioStreamFrame& frame, const std::shared_ptr<E2EESessionContext>& session,
      const std::string& channelId, const std::string& deviceId,
      const CapabilityAuthorizationPolicy& capabilities) = 0;
  // Microphone samples or switches from the phone.
  virtual void handleLiveAudioClientFrame(const AudioStreamFrame& frame,
                                          const std::string& sessionId,
                                          const std::string& channelId,
                                          const CapabilityAuthorizationPolicy& capabilities) = 0;
  // Closes the session's audio stream only when its id is the first 64 characters of
  // `streamId`.
  virtual void closeLiveAudioStream(const std::string& sessionId, const std::string& streamId,
                                    const std::string& reason) = 0;
  // Closes the audio streams of the listed sessions; an empty list does nothing.
  virtual void closeLiveAudioStreams(const std::vector<std::string>& sessionIds,
                                     const std::string& reason) = 0;
  // Closes every audio stream (shutdown).
  virtual void closeAllLiveAudioStreams(const std::string& reason) = 0;
};

}  // namespace quillane
