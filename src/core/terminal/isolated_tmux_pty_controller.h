#pragma once
// The policy-gated tmux controller over real tmux: one-shot input and session control run as
// short tmux commands against the isolated server's socket, one child process per step with a
// 3 s limit, in the same filtered environment as live terminals. Every target names its session
// exactly, and phone text is typed literally, so what tmux types is exactly the text the
// classifier judged.
//
// Start-up wiring (one line):
//   std::make_shared<IsolatedTmuxPTYController>(ExecutionPolicyMode::gatedApprovalRequired,
//       std::string(MacCompanionCoordinator::kLiveTerminalTmuxSocketName))
#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/services/tmux_pty_controller.h"
#include "core/time/time_source.h"

namespace quillane {

class ChildProcessLauncher;

class IsolatedTmuxPTYController : public TmuxPTYController {
 public:
  // Each tmux step may take this long before it is terminated and yields nothing.
  static constexpr std::chrono::milliseconds kTmuxStepLimit{3000};
  // Between typing into a session and capturing it.
  static constexpr std::chrono::milliseconds kSettleDelay{150};
  // A session's transcript keeps at most this many bytes; the oldest lines go first.
  static constexpr std::size_t kTranscriptCapBytes = 64 * 1024;
  // Transcripts are kept for at most this many sessions; the one written to longest ago goes
  // first (session names come from the phone).
  static constexpr std::size_t kMaxTranscriptSessions = 64;

  // `tmuxPath` defaults to the daemon's tmux program; the launcher to this system's.
  IsolatedTmuxPTYController(ExecutionPolicyMode mode, std::string tmuxSocketName,
                            std::shared_ptr<ChildProcessLauncher> launcher = nullptr,
                            std::optional<std::string> tmuxPath = std::nullopt,
                            std::shared_ptr<TimeSource> time = TimeSource::system());

  ExecutionPolicyMode currentPolicyMode() const override;
  void setExecutionPolicyMode(ExecutionPolicyMode mode) override;
  TerminalInputOutcome handleTerminalInput(const TerminalInputCommand& command,
                                           const std::string& requestedByDeviceId,
                                           ExplicitApprovalQueue& approvalQueue,
                                           SanitizedAuditLogger& auditLogger) override;
  TerminalOutputEvent ensureAndCaptureTmuxSession(
      const std::string& sessionName, const std::optional<std::string>& workingDirectory) override;

  // The session's transcript (the name is cleaned first); empty when there is none.
  std::string transcript(const std::string& sessionName) const;
  // Stops the isolated tmux server and every session on it.
  void cleanupIsolatedTmuxServer();

  // The tmux key name of a special key ("Escape", "C-c", "Up", ...).
  static std::string_view tmuxKeyName(MobileSpecialKey key);

  const std::string tmuxSocketName;

 private:
  // Types the input into the session (created when missing) and returns its trimmed capture,
  // or "[tmux:NAME] ok" when that is blank.
  std::string executeInIsolatedTmuxSession(const std::string& name,
                                           const std::optional<std::string>& rawText,
                                           const std::optional<MobileSpecialKey>& specialKey,
                                           const std::optional<std::string>& workingDirectory);
  // Runs tmux once on the isolated socket; empty text when tmux is missing, fails to start,
  // overruns its limit or writes text that is not UTF-8.
  std::string runTmuxCommand(const std::vector<std::string>& arguments);
  void appendTranscript(const std::string& name, const std::string& line);

  std::shared_ptr<ChildProcessLauncher> launcher_;
  const std::string tmuxPath_;
  const std::shared_ptr<TimeSource> time_;

  mutable std::mutex lock;
  ExecutionPolicyMode executionPolicyMode;
  std::map<std::string, std::string> sessionTranscripts;
  // The names of `sessionTranscripts`, least recently written first.
  std::list<std::string> transcriptRecency;
};

}  // namespace quillane
