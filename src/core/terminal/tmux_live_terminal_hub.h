#pragma once
// The live terminal hub over real tmux: each terminal is a LiveTerminalStream on the isolated
// socket, filed in the hub's own table under the session id, "|" and the cleaned name. Output
// chunks are sealed with the session's keys and pushed over the context's push path; a
// stream's end becomes a final frame with the reason. Keystrokes are written as they come,
// never classified: the owner's terminal switch is what gates them.
//
// Start-up wiring:
//   LiveStreamHubs{.terminal = std::make_shared<TmuxLiveTerminalHub>(
//       pushRouter->hubContext(auditLogger), io.get_executor())}  // for the coordinator
// where `io` is an io_context (or thread pool) that runs for the daemon's whole life; every
// stream's strand, reads, timers and the reaping of exited clients run on it.
//
// Nothing a terminal prints is dropped without a word. Its output is read only while the push
// path has room (between links it has none, and the terminal waits for the next link); output
// a path refuses is kept, in order, and sent before anything read later; when no path can take
// it at all the terminal ends with kOutputUnsentNotice. Output a path took and then lost with
// its link is made good by a full redraw of the terminal, which reaches the phone over the next
// link.
//
// Lock: `lock_` guards the table only; it is never held while calling out (streams, push
// path, audit).
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/services/live_stream_push_path.h"
#include "core/services/live_terminal_hub.h"

namespace quillane {

class ChildProcessLauncher;
class LiveTerminalStream;

class TmuxLiveTerminalHub : public LiveTerminalHub,
                            public std::enable_shared_from_this<TmuxLiveTerminalHub> {
 public:
  // Terminals per session and on the whole computer.
  static constexpr std::size_t kMaxTerminalsPerSession = 4;
  static constexpr std::size_t kMaxTerminals = 8;
  static constexpr std::int64_t kDefaultColumns = 80;
  static constexpr std::int64_t kDefaultRows = 24;

  // `tmuxPath` defaults to the daemon's tmux program; the launcher to this system's. Always
  // made with std::make_shared (its streams report back through a weak reference).
  TmuxLiveTerminalHub(LiveStreamHubContext context, boost::asio::any_io_executor executor,
                      std::shared_ptr<ChildProcessLauncher> launcher = nullptr,
                      std::optional<std::string> tmuxPath = std::nullopt);

  RemoteApplicationPayload openLiveTerminalStream(
      const TerminalStreamFrame& frame, const std::shared_ptr<E2EESessionContext>& session,
      const std::string& channelId, const std::string& deviceId, bool terminalAuthorized) override;
  void handleLiveTerminalInput(const TerminalStreamFrame& frame, const std::string& sessionId,
                               const std::string& channelId, bool terminalAuthorized) override;
  void closeLiveTerminalStream(const std::string& sessionId, const std::string& tmuxSessionName,
                               const std::string& reason) override;
  void closeLiveTerminalStreams(const std::vector<std::string>& sessionIds,
                                const std::string& reason) override;
  void closeAllLiveTerminalStreams(const std::string& reason) override;

  // The end notice of a terminal whose output no path could take.
  static constexpr std::string_view kOutputUnsentNotice =
      "the terminal's output could not be sent to the phone";

  // The number of open terminals.
  std::size_t liveTerminalStreamCount() const;

 private:
  // What became of one frame.
  enum class Pushed {
    sent,
    // No path took it now; the stream goes on.
    refused,
    // The session is gone or the frame could not be sealed: the stream (when given) is closed.
    streamEnded,
  };
  struct Backlog;

  // Removes the entry of `key` and returns its stream, if any.
  std::shared_ptr<LiveTerminalStream> takeStream(const std::string& key);
  // Removes the entry of `key` only while it still holds `stream`.
  void dropStream(const std::string& key, const std::shared_ptr<LiveTerminalStream>& stream);
  // Seals the frame as "TERMINAL_STREAM_DATA" and pushes it. When the session is gone or
  // sealing fails, the frame is dropped and the stream under `key` (when given) is closed.
  // `onLost` runs when a path took the frame and then lost it with its link.
  Pushed pushFrame(TerminalStreamFrame frame, const std::string& sessionId,
                   const std::string& channelId, const std::optional<std::string>& key,
                   PushLost onLost = {});
  void audit(const std::string& deviceId, std::string_view outcome, const std::string& summary);

  const LiveStreamHubContext context_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<ChildProcessLauncher> launcher_;
  std::string tmuxPath_;

  mutable std::mutex lock_;
  // Key: the session id, "|" and the cleaned tmux session name.
  std::map<std::string, std::shared_ptr<LiveTerminalStream>> streams_;
};

}  // namespace quillane
