#pragma once
// Live screen and camera streams. The hub keeps one video stream per session in the
// coordinator's `liveDesktopStreams` under the coordinator's `streamLock`, makes its sources
// with the coordinator's factories and pushes frames through the coordinator's live push path.
// It never throws into the request path: refusals come back inside the stream frames.
#include <memory>
#include <string>
#include <vector>

#include "shared/records/desktop_records.h"
#include "shared/records/policy_records.h"
#include "shared/records/remote_application_payload.h"

namespace quillane {

class E2EESessionContext;
class MacCompanionCoordinator;

class LiveDesktopHub {
 public:
  virtual ~LiveDesktopHub() = default;

  // Opens a screen or camera stream, replacing the session's earlier one; returns exactly one
  // "DESKTOP_STREAM_OPEN" payload, the first frame or a refusal with `ended` and `notice`.
  virtual RemoteApplicationPayload openLiveDesktopStream(
      MacCompanionCoordinator& coordinator, const DesktopStreamFrame& frame,
      const std::shared_ptr<E2EESessionContext>& session, const std::string& channelId,
      const std::string& deviceId, const CapabilityAuthorizationPolicy& capabilities) = 0;
  // Acknowledgements, keyframe requests and input events from the phone.
  virtual void handleLiveDesktopClientFrame(
      MacCompanionCoordinator& coordinator, const DesktopStreamFrame& frame,
      const std::string& sessionId, const std::string& channelId, const std::string& deviceId,
      const CapabilityAuthorizationPolicy& capabilities, bool dryRunInput) = 0;
  // Closes the session's video stream only when its id is the first 64 characters of
  // `streamId`.
  virtual void closeLiveDesktopStream(MacCompanionCoordinator& coordinator,
                                      const std::string& sessionId, const std::string& streamId,
                                      const std::string& reason) = 0;
  // Closes the video streams of the listed sessions; an empty list does nothing.
  virtual void closeLiveDesktopStreams(MacCompanionCoordinator& coordinator,
                                       const std::vector<std::string>& sessionIds,
                                       const std::string& reason) = 0;
  // Closes every video stream (shutdown).
  virtual void closeAllLiveDesktopStreams(MacCompanionCoordinator& coordinator,
                                          const std::string& reason) = 0;
};

}  // namespace quillane
