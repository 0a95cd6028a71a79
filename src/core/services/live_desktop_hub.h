#pragma once
// Live screen and camera streams. A hub owns its table of video streams (one per session, keyed
// by session id) and the lock over it, is given the factories of its sources, and pushes frames
// through the LiveStreamPushPath of its LiveStreamHubContext. It never throws into the request
// path: refusals come back inside the stream frames. Start-up gives it to
// MacCompanionCoordinator (in its LiveStreamHubs).
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "shared/records/desktop_records.h"
#include "shared/records/policy_records.h"
#include "shared/records/remote_application_payload.h"

namespace quillane {

class DesktopVideoSource;
class E2EESessionContext;

class LiveDesktopHub {
 public:
  // Each call makes a fresh, unstarted screen or camera source; given to the hub by start-up.
  using VideoSourceFactory = std::function<std::shared_ptr<DesktopVideoSource>()>;

  // The refusal of an open when no path reaches the phone.
  static constexpr std::string_view kNoPushPathNotice =
      "Live video needs the relay (serve-relay or --relay-url) or a direct link on the same "
      "Wi-Fi.";

  // The place of a phone frame's input among everything its phone sealed, handed to the hub
  // with the frame: takes `events` input events, which `apply` applies once the phone's earlier
  // input has been (its stop token is requested when the phone is revoked meanwhile). False,
  // with nothing taken, when the phone's input already waiting holds its bound. Valid during
  // the call it comes with; empty: the hub applies the input there and then.
  using InputTurn =
      std::function<bool(std::size_t events, std::function<void(std::stop_token)> apply)>;

  virtual ~LiveDesktopHub() = default;

  // Opens a screen or camera stream, replacing the session's earlier one; returns exactly one
  // "DESKTOP_STREAM_OPEN" payload, the first frame or a refusal with `ended` and `notice`.
  virtual RemoteApplicationPayload openLiveDesktopStream(
      const DesktopStreamFrame& frame, const std::shared_ptr<E2EESessionContext>& session,
      const std::string& channelId, const std::string& deviceId,
      const CapabilityAuthorizationPolicy& capabilities) = 0;
  // Acknowledgements, keyframe requests and input events from the phone; the input goes
  // through `inputTurn`.
  virtual void handleLiveDesktopClientFrame(const DesktopStreamFrame& frame,
                                            const std::string& sessionId,
                                            const std::string& channelId,
                                            const std::string& deviceId,
                                            const CapabilityAuthorizationPolicy& capabilities,
                                            bool dryRunInput, const InputTurn& inputTurn) = 0;
  // Closes the session's video stream only when its id is the first 64 characters of
  // `streamId`.
  virtual void closeLiveDesktopStream(const std::string& sessionId, const std::string& streamId,
                                      const std::string& reason) = 0;
  // Closes the video streams of the listed sessions; an empty list does nothing.
  virtual void closeLiveDesktopStreams(const std::vector<std::string>& sessionIds,
                                       const std::string& reason) = 0;
  // Closes every video stream (shutdown).
  virtual void closeAllLiveDesktopStreams(const std::string& reason) = 0;
  // The video streams of the listed sessions go on as though their phones had acknowledged
  // everything sent: what the phones sent was refused for a while (the paired-device file could
  // not be read), acknowledgements included.
  virtual void resumeLiveDesktopStreams(const std::vector<std::string>& sessionIds) = 0;
};

}  // namespace quillane
