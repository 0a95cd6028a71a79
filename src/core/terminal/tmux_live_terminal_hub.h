#pragma once
// The live terminal hub over real tmux: each terminal is a LiveTerminalStream on the
// coordinator's isolated socket, filed in the coordinator's `liveTerminalStreams` under the
// session id, "|" and the cleaned name. Output chunks are sealed with the session's keys and
// pushed over the coordinator's live push path; a stream's end becomes a final frame with the
// reason. Keystrokes are written as they come, never classified: the owner's terminal switch
// is what gates them. The hub keeps no state of its own beyond how it starts streams.
//
// Start-up wiring (one line):
//   coordinator->liveTerminalHub = std::make_shared<TmuxLiveTerminalHub>(io.get_executor());
// where `io` is an io_context (or thread pool) that runs for the daemon's whole life; every
// stream's strand, reads, timers and the reaping of exited clients run on it.
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/services/live_terminal_hub.h"

namespace quillane {

class ChildProcessLauncher;

class TmuxLiveTerminalHub : public LiveTerminalHub {
 public:
  // Terminals per session and on the whole computer.
  static constexpr std::size_t kMaxTerminalsPerSession = 4;
  static constexpr std::size_t kMaxTerminals = 8;
  static constexpr std::int64_t kDefaultColumns = 80;
  static constexpr std::int64_t kDefaultRows = 24;

  // `tmuxPath` defaults to the daemon's tmux program; the launcher to this system's.
  explicit TmuxLiveTerminalHub(boost::asio::any_io_executor executor,
                               std::shared_ptr<ChildProcessLauncher> launcher = nullptr,
                               std::optional<std::string> tmuxPath = std::nullopt);

  RemoteApplicationPayload openLiveTerminalStream(
      MacCompanionCoordinator& coordinator, const TerminalStreamFrame& frame,
      const std::shared_ptr<E2EESessionContext>& session, const std::string& channelId,
      const std::string& deviceId, bool terminalAuthorized) override;
  void handleLiveTerminalInput(MacCompanionCoordinator& coordinator,
                               const TerminalStreamFrame& frame, const std::string& sessionId,
                               const std::string& channelId, bool terminalAuthorized) override;
  void closeLiveTerminalStream(MacCompanionCoordinator& coordinator, const std::string& sessionId,
                               const std::string& tmuxSessionName,
                               const std::string& reason) override;
  void closeLiveTerminalStreams(MacCompanionCoordinator& coordinator,
                                const std::vector<std::string>& sessionIds,
                                const std::string& reason) override;
  void closeAllLiveTerminalStreams(MacCompanionCoordinator& coordinator,
                                   const std::string& reason) override;

  // The number of terminals in the coordinator's table.
  static std::size_t liveTerminalStreamCount(MacCompanionCoordinator& coordinator);

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<ChildProcessLauncher> launcher_;
  std::string tmuxPath_;
};

}  // namespace quillane
