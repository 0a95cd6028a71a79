#pragma once
// The live video hub: screen and camera streams for phones, one per session and at most two on
// the computer. It checks the owner's switches, the console lock and the push path before a
// stream opens, starts the stream within a deadline, pushes every frame the stream makes as a
// sealed "DESKTOP_STREAM_DATA" message, applies the phone's acknowledgements, keyframe requests
// and (screen streams only) input events, and ends streams with their reason.
//
// Start-up wiring:
//   LiveStreamHubs{.desktop = std::make_shared<LiveVideoHub>(
//       pushRouter->hubContext(auditLogger), LiveVideoHub::Pieces{...})}
//
// Lock: `lock_` guards the table only; it is never held while starting, closing or pushing a
// stream, nor while calling the input controller or the audit logger.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/services/live_desktop_hub.h"
#include "core/services/live_stream_push_path.h"
#include "core/video/desktop_video_source.h"
#include "shared/media/video_stream_encoder.h"

namespace quillane {

class DesktopSessionProbe;
class LiveDesktopStream;
class MacDesktopInputController;

class LiveVideoHub : public LiveDesktopHub, public std::enable_shared_from_this<LiveVideoHub> {
 public:
  static constexpr std::size_t kMaxStreams = 2;
  static constexpr std::size_t kMaxInputEventsPerFrame = 32;

  struct Pieces {
    VideoSourceFactory desktopVideoSourceFactory;
    VideoSourceFactory cameraVideoSourceFactory;
    // The console lock test and input injection; none counts as locked and refuses input.
    std::shared_ptr<MacDesktopInputController> inputController;
    // Tells a desktop no backend serves, whose screen is never streamed (none: a served one).
    std::shared_ptr<DesktopSessionProbe> desktopSession;
    // Defaults to the H.264 encoder on a thread of its own.
    VideoStreamEncoderFactory encoderFactory;
    // Runs the streams' heartbeat timers (none: no heartbeats).
    std::optional<boost::asio::any_io_executor> timerExecutor;
    std::chrono::milliseconds startTimeout = std::chrono::seconds(10);
  };

  LiveVideoHub(LiveStreamHubContext context, Pieces pieces);

  RemoteApplicationPayload openLiveDesktopStream(
      const DesktopStreamFrame& frame, const std::shared_ptr<E2EESessionContext>& session,
      const std::string& channelId, const std::string& deviceId,
      const CapabilityAuthorizationPolicy& capabilities) override;
  void handleLiveDesktopClientFrame(const DesktopStreamFrame& frame, const std::string& sessionId,
                                    const std::string& channelId, const std::string& deviceId,
                                    const CapabilityAuthorizationPolicy& capabilities,
                                    bool dryRunInput, const InputTurn& inputTurn) override;
  void closeLiveDesktopStream(const std::string& sessionId, const std::string& streamId,
                              const std::string& reason) override;
  void closeLiveDesktopStreams(const std::vector<std::string>& sessionIds,
                               const std::string& reason) override;
  void closeAllLiveDesktopStreams(const std::string& reason) override;
  void resumeLiveDesktopStreams(const std::vector<std::string>& sessionIds) override;

  std::size_t liveDesktopStreamCount() const;
  // The session's stream, for tests and diagnostics.
  std::shared_ptr<LiveDesktopStream> streamOf(const std::string& sessionId) const;

 private:
  LivePushResult pushLiveDesktopFrame(DesktopStreamFrame frame, const std::string& sessionId,
                                      const std::string& channelId,
                                      PushPacing pacing = PushPacing::failWhenFull);
  void streamEnded(const std::weak_ptr<LiveDesktopStream>& weakStream, const std::string& sessionId,
                   const std::string& streamId, const std::string& channelId,
                   const std::string& deviceId, LiveVideoSourceKind kind,
                   const std::string& reason);
  // Applies the frame's input events in order, while the stream is the session's and neither
  // it nor `revoked` asks to stop; the first refused event ends the batch with a notice.
  void applyInput(const std::shared_ptr<LiveDesktopStream>& stream,
                  const std::vector<DesktopInputEventCommand>& events, const std::string& sessionId,
                  const std::string& channelId, const std::string& deviceId,
                  const CapabilityAuthorizationPolicy& capabilities, bool dryRunInput,
                  std::stop_token revoked);
  bool consoleLocked() const;
  void audit(LiveVideoSourceKind kind, const std::string& deviceId, std::string_view outcome,
             const std::string& summary);

  const LiveStreamHubContext context_;
  const Pieces pieces_;

  mutable std::mutex lock_;
  // Key: session id.
  std::map<std::string, std::shared_ptr<LiveDesktopStream>> streams_;
};

}  // namespace quillane
