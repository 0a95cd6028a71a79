#pragma once
// Live terminals: interactive tmux sessions on this computer, shown and typed into on the
// phone. The hub keeps its streams in the coordinator's `liveTerminalStreams` under the
// coordinator's `streamLock`, keyed by the session id, "|" and the cleaned tmux session name,
// and pushes their output through the coordinator's live push path. It never throws into the
// request path: refusals come back inside the stream frames.
#include <memory>
#include <string>
#include <vector>

#include "shared/records/remote_application_payload.h"
#include "shared/records/terminal_records.h"

namespace quillane {

class E2EESessionContext;
class MacCompanionCoordinator;

class LiveTerminalHub {
 public:
  virtual ~LiveTerminalHub() = default;

  // Opens or reattaches the terminal of the frame's name; returns exactly one
  // "TERMINAL_STREAM_OPEN" payload, the accepted frame or a refusal with `ended` and `notice`.
  virtual RemoteApplicationPayload openLiveTerminalStream(
      MacCompanionCoordinator& coordinator, const TerminalStreamFrame& frame,
      const std::shared_ptr<E2EESessionContext>& session, const std::string& channelId,
      const std::string& deviceId, bool terminalAuthorized) = 0;
  // Keystrokes or a resize for the terminal of the frame's name.
  virtual void handleLiveTerminalInput(MacCompanionCoordinator& coordinator,
                                       const TerminalStreamFrame& frame,
                                       const std::string& sessionId, const std::string& channelId,
                                       bool terminalAuthorized) = 0;
  // Closes the session's terminal of that (uncleaned) name, if one is open.
  virtual void closeLiveTerminalStream(MacCompanionCoordinator& coordinator,
                                       const std::string& sessionId,
                                       const std::string& tmuxSessionName,
                                       const std::string& reason) = 0;
  // Closes every terminal of the listed sessions; an empty list does nothing.
  virtual void closeLiveTerminalStreams(MacCompanionCoordinator& coordinator,
                                        const std::vector<std::string>& sessionIds,
                                        const std::string& reason) = 0;
  // Closes every terminal (shutdown).
  virtual void closeAllLiveTerminalStreams(MacCompanionCoordinator& coordinator,
                                           const std::string& reason) = 0;
};

}  // namespace quillane
