#pragma once
// Two-way audio: one stream per session in the coordinator's `liveAudioStreams` under the
// coordinator's `streamLock`, one talking phone at a time, sound devices made with the
// coordinator's factory, frames pushed through the coordinator's live push path. It never
// throws into the request path: refusals come back inside the stream frames.
#include <memory>
#include <string>
#include <vector>

#include "shared/records/audio_records.h"
#include "shared/records/policy_records.h"
#include "shared/records/remote_application_payload.h"

namespace quillane {

class E2EESessionContext;
class MacCompanionCoordinator;

class LiveAudioHub {
 public:
  virtual ~LiveAudioHub() = default;

  // Starts listening and/or talking; returns exactly one "AUDIO_STREAM_OPEN" payload, the
  // started stream's first frame or a refusal with `ended` and `notice`.
  virtual RemoteApplicationPayload openLiveAudioStream(
      MacCompanionCoordinator& coordinator, const AudioStreamFrame& frame,
      const std::shared_ptr<E2EESessionContext>& session, const std::string& channelId,
      const std::string& deviceId, const CapabilityAuthorizationPolicy& capabilities) = 0;
  // Microphone samples or switches from the phone.
  virtual void handleLiveAudioClientFrame(MacCompanionCoordinator& coordinator,
                                          const AudioStreamFrame& frame,
                                          const std::string& sessionId,
                                          const std::string& channelId,
                                          const CapabilityAuthorizationPolicy& capabilities) = 0;
  // Closes the session's audio stream only when its id is the first 64 characters of
  // `streamId`.
  virtual void closeLiveAudioStream(MacCompanionCoordinator& coordinator,
                                    const std::string& sessionId, const std::string& streamId,
                                    const std::string& reason) = 0;
  // Closes the audio streams of the listed sessions; an empty list does nothing.
  virtual void closeLiveAudioStreams(MacCompanionCoordinator& coordinator,
                                     const std::vector<std::string>& sessionIds,
                                     const std::string& reason) = 0;
  // Closes every audio stream (shutdown).
  virtual void closeAllLiveAudioStreams(MacCompanionCoordinator& coordinator,
                                        const std::string& reason) = 0;
};

}  // namespace quillane
