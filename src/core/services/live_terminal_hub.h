#pragma once
// Live terminals: interactive tmux sessions on this computer, shown and typed into on the
// phone. A hub owns its table of streams and the lock over it, keyed by the session id, "|" and
// the cleaned tmux session name, and pushes their output through the LiveStreamPushPath of its
// LiveStreamHubContext. It never throws into the request path: refusals come back inside the
// stream frames. Start-up gives it to MacCompanionCoordinator (in its LiveStreamHubs).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/records/remote_application_payload.h"
#include "shared/records/terminal_records.h"

namespace quillane {

class E2EESessionContext;

class LiveTerminalHub {
 public:
  // The isolated tmux socket of live terminals (and of the one-shot terminal controller).
  static constexpr std::string_view kTmuxSocketName = "quillane-remote-isolated";
  // The refusal of an open when no path reaches the phone.
  static constexpr std::string_view kNoPushPathNotice =
      "Live terminal needs the relay (serve-relay or --relay-url) or a direct link on the same "
      "Wi-Fi.";

  virtual ~LiveTerminalHub() = default;

  // Opens or reattaches the terminal of the frame's name; returns exactly one
  // "TERMINAL_STREAM_OPEN" payload, the accepted frame or a refusal with `ended` and `notice`.
  virtual RemoteApplicationPayload openLiveTerminalStream(
      const TerminalStreamFrame& frame, const std::shared_ptr<E2EESessionContext>& session,
      const std::string& channelId, const std::string& deviceId, bool terminalAuthorized) = 0;
  // Keystrokes or a resize for the terminal of the frame's name.
  virtual void handleLiveTerminalInput(const TerminalStreamFrame& frame,
                                       const std::string& sessionId, const std::string& channelId,
                                       bool terminalAuthorized) = 0;
  // Closes the session's terminal of that (uncleaned) name, if one is open.
  virtual void closeLiveTerminalStream(const std::string& sessionId,
                                       const std::string& tmuxSessionName,
                                       const std::string& reason) = 0;
  // Closes every terminal of the listed sessions; an empty list does nothing.
  virtual void closeLiveTerminalStreams(const std::vector<std::string>& sessionIds,
                                        const std::string& reason) = 0;
  // Closes every terminal (shutdown).
  virtual void closeAllLiveTerminalStreams(const std::string& reason) = 0;
};

}  // namespace quillane
