#include "core/terminal/tmux_live_terminal_hub.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "core/security/sanitized_audit_logger.h"
#include "core/services/tmux_pty_controller.h"
#include "core/terminal/live_terminal_stream.h"
#include "platform/child_process_launcher.h"
#include "shared/crypto/e2ee_session_context.h"

namespace quillane {

namespace {

constexpr std::string_view kTerminalOffNotice =
    "Terminal access is turned off on the Mac. Run: quillane-remote-companion capabilities "
    "--enable-local-pty";
constexpr std::string_view kTooManyNotice = "Too many open terminals. Close one and try again.";
constexpr std::string_view kStartFailedPrefix = "Could not start tmux: ";
constexpr std::string_view kStreamNotOpen = "stream not open";
constexpr std::string_view kTerminalTurnedOff = "terminal access was turned off on the Mac";
constexpr std::string_view kCouldNotSeal = "could not seal output";
constexpr std::string_view kInputBacklogNotice =
    "Input dropped: the program in the terminal is not reading what was typed before. Send it "
    "again in a moment.";

std::string streamKey(const std::string& sessionId, const std::string& name) {
  return sessionId + "|" + name;
}

bool keyBelongsToSession(const std::string& key, const std::string& sessionId) {
  return key.size() > sessionId.size() && key.compare(0, sessionId.size(), sessionId) == 0 &&
         key[sessionId.size()] == '|';
}

RemoteApplicationPayload openReply(TerminalStreamFrame frame) {
  RemoteApplicationPayload reply{.type = ApplicationPayloadType::terminalStreamOpen};
  reply.terminalStream = std::move(frame);
  return reply;
}

RemoteApplicationPayload refusal(const std::string& name, std::string_view notice) {
  return openReply(TerminalStreamFrame::make(name, std::nullopt, std::nullopt, std::nullopt, true,
                                             std::string(notice)));
}

RemoteApplicationPayload accepted(const std::string& name, const LiveTerminalStream& stream) {
  return openReply(TerminalStreamFrame::make(name, std::nullopt, stream.columns(), stream.rows(),
                                             std::nullopt, std::nullopt));
}

}  // namespace

// One terminal's output that no path has taken yet, in order. Used on the stream's strand only
// (its output and gate callbacks run there), but for `redrawAsked`.
struct TmuxLiveTerminalHub::Backlog {
  std::deque<Bytes> chunks;
  // A full redraw was asked for after output was lost with a link; cleared once output leaves
  // again, so that the next loss asks again.
  std::atomic<bool> redrawAsked{false};
};

TmuxLiveTerminalHub::TmuxLiveTerminalHub(LiveStreamHubContext context,
                                         boost::asio::any_io_executor executor,
                                         std::shared_ptr<ChildProcessLauncher> launcher,
                                         std::optional<std::string> tmuxPath)
    : context_(std::move(context)),
      executor_(std::move(executor)),
      launcher_(launcher ? std::move(launcher) : makeChildProcessLauncher()),
      tmuxPath_(tmuxPath ? std::move(*tmuxPath) : LiveTerminalStream::tmuxExecutablePath()) {}

void TmuxLiveTerminalHub::audit(const std::string& deviceId, std::string_view outcome,
                                const std::string& summary) {
  if (context_.auditLogger) {
    context_.auditLogger->record("LIVE_TERMINAL", deviceId, outcome, summary,
                                 context_.timeSource->now());
  }
}

std::shared_ptr<LiveTerminalStream> TmuxLiveTerminalHub::takeStream(const std::string& key) {
  std::lock_guard guard(lock_);
  auto found = streams_.find(key);
  if (found == streams_.end()) return nullptr;
  auto stream = std::move(found->second);
  streams_.erase(found);
  return stream;
}

void TmuxLiveTerminalHub::dropStream(const std::string& key,
                                     const std::shared_ptr<LiveTerminalStream>& stream) {
  std::lock_guard guard(lock_);
  auto found = streams_.find(key);
  if (found != streams_.end() && found->second == stream) streams_.erase(found);
}

TmuxLiveTerminalHub::Pushed TmuxLiveTerminalHub::pushFrame(TerminalStreamFrame frame,
                                                           const std::string& sessionId,
                                                           const std::string& channelId,
                                                           const std::optional<std::string>& key,
                                                           PushPacing pacing, PushLost onLost) {
  auto path = context_.pushPath.lock();
  if (!path) return Pushed::refused;
  const Date now = context_.timeSource->now();
  auto session = path->liveSessionContext(sessionId, now);
  if (!session) {
    if (key) {
      if (auto stream = takeStream(*key)) {
        stream->close(std::string(LiveStreamPushPath::kReasonSessionExpired));
      }
    }
    return Pushed::streamEnded;
  }
  RemoteApplicationPayload payload{.type = ApplicationPayloadType::terminalStreamData};
  payload.terminalStream = std::move(frame);
  std::vector<EncryptedSessionEnvelope> envelopes;
  try {
    envelopes.push_back(session->sealPayload(payload, channelId, now));
  } catch (const std::exception&) {
    if (key) {
      if (auto stream = takeStream(*key)) stream->close(std::string(kCouldNotSeal));
    }
    return Pushed::streamEnded;
  }
  // Output is read only while the path has room (see the output gate), so it is not refused for
  // a full queue; only a path without a link refuses it. A notice that input was dropped may be
  // refused for a full queue, as the phone keeps sending input.
  return path->pushLiveEnvelopes(std::move(envelopes), sessionId,
                                 LivePush{.pacing = pacing,
                                          .stream = liveStreamKey(sessionId, payload),
                                          .onLost = std::move(onLost)})
             ? Pushed::sent
             : Pushed::refused;
}

RemoteApplicationPayload TmuxLiveTerminalHub::openLiveTerminalStream(
    const TerminalStreamFrame& frame, const std::shared_ptr<E2EESessionContext>& session,
    const std::string& channelId, const std::string& deviceId, bool terminalAuthorized) {
  const std::string name = TmuxPTYController::sanitizeSessionName(frame.tmuxSessionName);
  if (!terminalAuthorized) {
    audit(deviceId, "REFUSED_POLICY",
          "Live terminal for " + name + " refused: terminal capability is off");
    return refusal(name, kTerminalOffNotice);
  }
  auto path = context_.pushPath.lock();
  if (!session || !path || !path->hasLivePushPath(session->sessionId())) {
    return refusal(name, kNoPushPathNotice);
  }
  const std::int64_t columns = frame.columns.value_or(kDefaultColumns);
  const std::int64_t rows = frame.rows.value_or(kDefaultRows);
  const std::string sessionId = session->sessionId();
  const std::string key = streamKey(sessionId, name);

  std::shared_ptr<LiveTerminalStream> stream;
  {
    std::unique_lock guard(lock_);
    auto& table = streams_;
    if (auto found = table.find(key); found != table.end()) {
      auto existing = found->second;
      guard.unlock();
      // A reattach: the same client, resized and redrawn; not counted, not audited.
      existing->resize(columns, rows);
      existing->requestFullRedraw();
      return accepted(name, *existing);
    }
    const auto inSession =
        static_cast<std::size_t>(std::count_if(table.begin(), table.end(), [&](const auto& entry) {
          return keyBelongsToSession(entry.first, sessionId);
        }));
    if (inSession >= kMaxTerminalsPerSession || table.size() >= kMaxTerminals) {
      return refusal(name, kTooManyNotice);
    }
    stream = std::make_shared<LiveTerminalStream>(executor_, name, columns, rows, launcher_,
                                                  context_.timeSource, tmuxPath_);
    std::weak_ptr<TmuxLiveTerminalHub> weakHub = weak_from_this();
    std::weak_ptr<LiveTerminalStream> weakStream = stream;
    auto backlog = std::make_shared<Backlog>();
    // Output a link took and lost: the terminal redraws itself, once per loss, and the redraw
    // follows over the next link.
    PushLost lost = [weakHub, weakStream, backlog, name, deviceId] {
      if (backlog->redrawAsked.exchange(true)) return;
      auto hub = weakHub.lock();
      auto stream = weakStream.lock();
      if (!hub || !stream) return;
      stream->requestFullRedraw();
      hub->audit(deviceId, "OUTPUT_LOST",
                 "Live terminal " + name + " lost output with its link; redrawing it");
    };
    // Sends the kept output, oldest first, until a push is refused; false while some is left.
    auto sendBacklog = [weakHub, name, sessionId, channelId, key, backlog, lost] {
      auto hub = weakHub.lock();
      if (!hub) return true;
      while (!backlog->chunks.empty()) {
        const auto pushed = hub->pushFrame(
            TerminalStreamFrame::make(name, ByteView(backlog->chunks.front()), std::nullopt,
                                      std::nullopt, std::nullopt, std::nullopt),
            sessionId, channelId, key, PushPacing::waitedForRoom, lost);
        if (pushed == Pushed::refused) return false;
        if (pushed == Pushed::sent) backlog->redrawAsked = false;
        backlog->chunks.pop_front();
      }
      return true;
    };
    stream->onOutput = [weakHub, name, sessionId, channelId, key, backlog, lost,
                        sendBacklog](ByteView chunk) {
      auto hub = weakHub.lock();
      if (!hub) return;
      // Behind output kept earlier, this waits its turn.
      if (!backlog->chunks.empty() && !sendBacklog()) {
        backlog->chunks.emplace_back(chunk.begin(), chunk.end());
        return;
      }
      const auto pushed =
          hub->pushFrame(TerminalStreamFrame::make(name, chunk, std::nullopt, std::nullopt,
                                                   std::nullopt, std::nullopt),
                         sessionId, channelId, key, PushPacing::waitedForRoom, lost);
      if (pushed == Pushed::refused) backlog->chunks.emplace_back(chunk.begin(), chunk.end());
      if (pushed == Pushed::sent) backlog->redrawAsked = false;
    };
    // Reading pauses while the terminal holds its share of the path's send queue or the path
    // has no link, so a fast terminal waits for a slow link instead of filling memory (or
    // crowding out the other streams), and for the next link instead of dropping its output.
    // Output kept for a path that cannot take it even with room ends the terminal, with a
    // notice.
    stream->outputGate = [weakHub, sessionId, key, backlog, sendBacklog,
                          pushed = liveStreamKey(sessionId, LiveStreamKind::terminal, name)](
                             std::function<void()> resume) {
      auto hub = weakHub.lock();
      auto path = hub ? hub->context_.pushPath.lock() : nullptr;
      if (!path) return true;
      const bool sentAll = sendBacklog();
      if (!path->hasPushRoomOrWait(sessionId, pushed, std::move(resume))) return false;
      // A link that opened since the refusal takes it now.
      if (sentAll || sendBacklog()) return true;
      backlog->chunks.clear();
      if (auto ended = hub->takeStream(key)) ended->close(std::string(kOutputUnsentNotice));
      return false;
    };
    // Holds the stream until it has ended; the stream drops this callback then.
    stream->onEnded = [weakHub, name, sessionId, channelId, key, deviceId, backlog, sendBacklog,
                       self = stream](const std::string& reason) {
      auto hub = weakHub.lock();
      if (!hub) return;
      hub->dropStream(key, self);
      std::string unsent;
      if (!sendBacklog()) {
        std::size_t bytes = 0;
        for (const auto& chunk : backlog->chunks) bytes += chunk.size();
        backlog->chunks.clear();
        unsent = "; " + std::to_string(bytes) + " bytes of its output could not be sent";
      }
      hub->pushFrame(
          TerminalStreamFrame::make(name, std::nullopt, std::nullopt, std::nullopt, true, reason),
          sessionId, channelId, std::nullopt);
      hub->audit(deviceId, "CLOSED", "Live terminal " + name + " ended: " + reason + unsent);
    };
    table.emplace(key, stream);
  }

  try {
    stream->start(std::string(kTmuxSocketName), std::nullopt);
  } catch (const std::exception& error) {
    dropStream(key, stream);
    // Dropping the callbacks (on the stream's strand, where a concurrent close may run)
    // breaks the stream's hold on itself.
    stream->discard();
    return refusal(name, std::string(kStartFailedPrefix) + error.what());
  }
  audit(deviceId, "OPENED",
        "Live terminal attached to tmux session " + name + " (" +
            std::to_string(stream->columns()) + "x" + std::to_string(stream->rows()) + ")");
  return accepted(name, *stream);
}

void TmuxLiveTerminalHub::handleLiveTerminalInput(const TerminalStreamFrame& frame,
                                                  const std::string& sessionId,
                                                  const std::string& channelId,
                                                  bool terminalAuthorized) {
  const std::string name = TmuxPTYController::sanitizeSessionName(frame.tmuxSessionName);
  const std::string key = streamKey(sessionId, name);
  std::shared_ptr<LiveTerminalStream> stream;
  {
    std::lock_guard guard(lock_);
    auto found = streams_.find(key);
    if (found != streams_.end()) stream = found->second;
  }
  if (!stream) {
    pushFrame(TerminalStreamFrame::make(name, std::nullopt, std::nullopt, std::nullopt, true,
                                        std::string(kStreamNotOpen)),
              sessionId, channelId, std::nullopt);
    return;
  }
  if (!terminalAuthorized) {
    if (auto removed = takeStream(key)) removed->close(std::string(kTerminalTurnedOff));
    return;
  }
  if (frame.columns && frame.rows) stream->resize(*frame.columns, *frame.rows);
  if (frame.dataBase64) {
    // Refused input leaves the terminal open; the phone learns that these keystrokes are lost.
    auto bytes = frame.data();
    if (bytes && !stream->write(std::move(*bytes))) {
      pushFrame(TerminalStreamFrame::make(name, std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt, std::string(kInputBacklogNotice)),
                sessionId, channelId, key, PushPacing::failWhenFull);
    }
  }
}

void TmuxLiveTerminalHub::closeLiveTerminalStream(const std::string& sessionId,
                                                  const std::string& tmuxSessionName,
                                                  const std::string& reason) {
  const std::string key =
      streamKey(sessionId, TmuxPTYController::sanitizeSessionName(tmuxSessionName));
  if (auto stream = takeStream(key)) stream->close(reason);
}

void TmuxLiveTerminalHub::closeLiveTerminalStreams(const std::vector<std::string>& sessionIds,
                                                   const std::string& reason) {
  if (sessionIds.empty()) return;
  std::vector<std::shared_ptr<LiveTerminalStream>> removed;
  {
    std::lock_guard guard(lock_);
    std::erase_if(streams_, [&](const auto& entry) {
      const bool ofSession = std::any_of(sessionIds.begin(), sessionIds.end(), [&](const auto& id) {
        return keyBelongsToSession(entry.first, id);
      });
      if (ofSession) removed.push_back(entry.second);
      return ofSession;
    });
  }
  for (const auto& stream : removed) stream->close(reason);
}

void TmuxLiveTerminalHub::closeAllLiveTerminalStreams(const std::string& reason) {
  std::map<std::string, std::shared_ptr<LiveTerminalStream>> taken;
  {
    std::lock_guard guard(lock_);
    taken.swap(streams_);
  }
  for (const auto& [key, stream] : taken) stream->close(reason);
}

std::size_t TmuxLiveTerminalHub::liveTerminalStreamCount() const {
  std::lock_guard guard(lock_);
  return streams_.size();
}

}  // namespace quillane
