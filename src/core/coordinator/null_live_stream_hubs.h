#pragma once
// The hubs of a computer without live terminals, video or sound: every open is refused inside
// its frame (for want of a path to the phone when there is none, else because this computer
// has no such streams), and input and closes do nothing. The coordinator installs one wherever
// start-up gives no hub, so the dispatch always has a hub to hand a stream frame to.
//
//   auto terminals = std::make_shared<NullLiveTerminalHub>(pushRouter->hubContext(auditLogger));
//
// Like any hub, each holds its push path weakly; they keep no state and may be called from any
// thread.
#include <memory>
#include <string>
#include <vector>

#include "core/services/live_audio_hub.h"
#include "core/services/live_desktop_hub.h"
#include "core/services/live_stream_push_path.h"
#include "core/services/live_terminal_hub.h"

namespace quillane {

class NullLiveTerminalHub : public LiveTerminalHub {
 public:
  static constexpr std::string_view kUnavailableNotice =
      "Live terminals are not available on this computer.";

  explicit NullLiveTerminalHub(LiveStreamHubContext context) : context_(std::move(context)) {}

  RemoteApplicationPayload openLiveTerminalStream(
      const TerminalStreamFrame& frame, const std::shared_ptr<E2EESessionContext>& session,
      const std::string& channelId, const std::string& deviceId, bool terminalAuthorized) override;
  void handleLiveTerminalInput(const TerminalStreamFrame&, const std::string&, const std::string&,
                               bool) override {}
  void closeLiveTerminalStream(const std::string&, const std::string&,
                               const std::string&) override {}
  void closeLiveTerminalStreams(const std::vector<std::string>&, const std::string&) override {}
  void closeAllLiveTerminalStreams(const std::string&) override {}

 private:
  const LiveStreamHubContext context_;
};

class NullLiveDesktopHub : public LiveDesktopHub {
 public:
  static constexpr std::string_view kUnavailableNotice =
      "Live video is not available on this computer.";

  explicit NullLiveDesktopHub(LiveStreamHubContext context) : context_(std::move(context)) {}

  RemoteApplicationPayload openLiveDesktopStream(
      const DesktopStreamFrame& frame, const std::shared_ptr<E2EESessionContext>& session,
      const std::string& channelId, const std::string& deviceId,
      const CapabilityAuthorizationPolicy& capabilities) override;
  void handleLiveDesktopClientFrame(const DesktopStreamFrame&, const std::string&,
                                    const std::string&, const std::string&,
                                    const CapabilityAuthorizationPolicy&, bool,
                                    const InputTurn&) override {}
  void closeLiveDesktopStream(const std::string&, const std::string&, const std::string&) override {
  }
  void closeLiveDesktopStreams(const std::vector<std::string>&, const std::string&) override {}
  void closeAllLiveDesktopStreams(const std::string&) override {}
  void resumeLiveDesktopStreams(const std::vector<std::string>&) override {}

 private:
  const LiveStreamHubContext context_;
};

class NullLiveAudioHub : public LiveAudioHub {
 public:
  static constexpr std::string_view kUnavailableNotice = "Sound is not available on this computer.";

  explicit NullLiveAudioHub(LiveStreamHubContext context) : context_(std::move(context)) {}

  RemoteApplicationPayload openLiveAudioStream(
      const AudioStreamFrame& frame, const std::shared_ptr<E2EESessionContext>& session,
      const std::string& channelId, const std::string& deviceId,
      const CapabilityAuthorizationPolicy& capabilities) override;
  void handleLiveAudioClientFrame(const AudioStreamFrame&, const std::string&, const std::string&,
                                  const CapabilityAuthorizationPolicy&) override {}
  void closeLiveAudioStream(const std::string&, const std::string&, const std::string&) override {}
  void closeLiveAudioStreams(const std::vector<std::string>&, const std::string&) override {}
  void closeAllLiveAudioStreams(const std::string&) override {}

 private:
  const LiveStreamHubContext context_;
};

}  // namespace quillane
