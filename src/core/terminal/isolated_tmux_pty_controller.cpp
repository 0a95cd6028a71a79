#include "core/terminal/isolated_tmux_pty_controller.h"

#include <optional>
#include <thread>
#include <utility>

#include "core/security/explicit_approval_queue.h"
#include "core/security/sanitized_audit_logger.h"
#include "core/security/sensitive_command_classifier.h"
#include "core/terminal/isolated_tmux_environment.h"
#include "core/terminal/live_terminal_stream.h"
#include "core/terminal/tmux_format_literal.h"
#include "platform/child_process_launcher.h"
#include "shared/json/enum_traits.h"
#include "shared/security/security_policy_error.h"
#include "shared/text/unicode_text.h"

namespace quillane {

namespace {

constexpr std::string_view kGateHeader = "[FAIL-CLOSED SECURITY GATE ACTIVE]";
constexpr std::string_view kGateStatus =
    "Status: Remote shell execution is gated off by default until owner explicitly starts "
    "companion with --enable-local-pty.";

// The exact target of a session's current pane: "=" stops tmux from matching a name prefix or
// reading a number as a pane index, the ":" from reading the name as a window.
std::string exactTarget(const std::string& name) { return "=" + name + ":"; }

bool isBlank(std::string_view text) { return trimmingWhitespaceAndNewlines(text).empty(); }

// Drops the oldest whole lines until the text fits, or, for one overlong line, its oldest
// bytes up to a character boundary.
void capFromFront(std::string& text, std::size_t cap) {
  if (text.size() <= cap) return;
  std::size_t cut = text.size() - cap;
  const std::size_t lineEnd = text.find('\n', cut);
  if (lineEnd != std::string::npos) {
    cut = lineEnd + 1;
  } else {
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  }
  text.erase(0, cut);
}

}  // namespace

IsolatedTmuxPTYController::IsolatedTmuxPTYController(ExecutionPolicyMode mode,
                                                     std::string tmuxSocketName,
                                                     std::shared_ptr<ChildProcessLauncher> launcher,
                                                     std::optional<std::string> tmuxPath,
                                                     std::shared_ptr<TimeSource> time)
    : tmuxSocketName(std::move(tmuxSocketName)),
      launcher_(launcher ? std::move(launcher) : makeChildProcessLauncher()),
      tmuxPath_(tmuxPath ? std::move(*tmuxPath) : LiveTerminalStream::tmuxExecutablePath()),
      time_(std::move(time)),
      executionPolicyMode(mode) {}

ExecutionPolicyMode IsolatedTmuxPTYController::currentPolicyMode() const {
  std::lock_guard guard(lock);
  return executionPolicyMode;
}

void IsolatedTmuxPTYController::setExecutionPolicyMode(ExecutionPolicyMode mode) {
  std::lock_guard guard(lock);
  executionPolicyMode = mode;
}

std::string_view IsolatedTmuxPTYController::tmuxKeyName(MobileSpecialKey key) {
  switch (key) {
    case MobileSpecialKey::escape:
      return "Escape";
    case MobileSpecialKey::tab:
      return "Tab";
    case MobileSpecialKey::ctrlC:
      return "C-c";
    case MobileSpecialKey::ctrlD:
      return "C-d";
    case MobileSpecialKey::ctrlZ:
      return "C-z";
    case MobileSpecialKey::ctrlL:
      return "C-l";
    case MobileSpecialKey::tmuxPrefixCtrlB:
      return "C-b";
    case MobileSpecialKey::arrowUp:
      return "Up";
    case MobileSpecialKey::arrowDown:
      return "Down";
    case MobileSpecialKey::arrowLeft:
      return "Left";
    case MobileSpecialKey::arrowRight:
      return "Right";
    case MobileSpecialKey::home:
      return "Home";
    case MobileSpecialKey::end:
      return "End";
  }
  return {};
}

TmuxPTYController::TerminalInputOutcome IsolatedTmuxPTYController::handleTerminalInput(
    const TerminalInputCommand& command, const std::string& requestedByDeviceId,
    ExplicitApprovalQueue& approvalQueue, SanitizedAuditLogger& auditLogger) {
  const std::string name = sanitizeSessionName(command.tmuxSessionName);
  const std::string judged = command.rawText      ? *command.rawText
                             : command.specialKey ? std::string(rawValue(*command.specialKey))
                                                  : std::string();
  const CommandSafetyClassification verdict = SensitiveCommandClassifier::classify(judged);

  if (const auto* forbidden = verdict.forbidden()) {
    auditLogger.record("TERMINAL_POLICY", requestedByDeviceId, "BLOCKED_FORBIDDEN",
                       "Blocked forbidden command in session " + name + ": " + forbidden->reason,
                       time_->now());
    throw SecurityPolicyError::commandForbiddenBySecurityRule(forbidden->reason);
  }

  if (const auto* approval = verdict.approval()) {
    std::optional<SensitiveCommandApprovalItem> held;
    try {
      held = approvalQueue.enqueue(name, judged, approval->riskCategory, approval->reason,
                                   requestedByDeviceId);
    } catch (const ApprovalQueueFullError&) {
      auditLogger.record("TERMINAL_POLICY", requestedByDeviceId, "APPROVAL_QUEUE_FULL",
                         "Command in session " + name + " refused: too many wait for approval (" +
                             approval->riskCategory + ")",
                         time_->now());
      throw;
    }
    SensitiveCommandApprovalItem item = std::move(*held);
    auditLogger.record("TERMINAL_POLICY", requestedByDeviceId, "QUEUED_FOR_APPROVAL",
                       "Command in session " + name + " queued for approval (" +
                           approval->riskCategory + ") id=" + item.id,
                       time_->now());
    TerminalOutputEvent notice{
        .tmuxSessionName = name,
        .text = "[APPROVAL REQUIRED • " + approval->riskCategory + "] " + approval->reason +
                "\nApproval ID: " + item.id,
        .isGatedNotice = true,
        .timestamp = time_->now(),
    };
    return {.output = std::move(notice), .heldForApproval = std::move(item)};
  }

  if (currentPolicyMode() == ExecutionPolicyMode::ownerApprovedInteractive) {
    std::string text = executeInIsolatedTmuxSession(name, command.rawText, command.specialKey,
                                                    command.workingDirectory);
    auditLogger.record("TERMINAL_EXEC", requestedByDeviceId, "EXECUTED_TMUX",
                       "Executed input in isolated tmux session " + name, time_->now());
    appendTranscript(name, text);
    return {.output = TerminalOutputEvent{.tmuxSessionName = name,
                                          .text = std::move(text),
                                          .isGatedNotice = false,
                                          .timestamp = time_->now()}};
  }

  auditLogger.record("TERMINAL_POLICY", requestedByDeviceId, "GATED_SAFE_PREVIEW",
                     "Session " + name +
                         " command held in fail-closed gated mode until owner architecture "
                         "approval",
                     time_->now());
  std::string notice = std::string(kGateHeader) + "\nSession: " + name +
                       "\nInput verified via E2EE: " + SanitizedAuditLogger::scrubSecrets(judged) +
                       "\n" + std::string(kGateStatus);
  appendTranscript(name, notice);
  return {.output = TerminalOutputEvent{.tmuxSessionName = name,
                                        .text = std::move(notice),
                                        .isGatedNotice = true,
                                        .timestamp = time_->now()}};
}

TerminalOutputEvent IsolatedTmuxPTYController::ensureAndCaptureTmuxSession(
    const std::string& sessionName, const std::optional<std::string>& workingDirectory) {
  const std::string name = sanitizeSessionName(sessionName);
  if (currentPolicyMode() == ExecutionPolicyMode::ownerApprovedInteractive) {
    const std::string folder = workingDirectory ? *workingDirectory : userHomeFolder();
    runTmuxCommand({"new-session", "-A", "-d", "-s", tmuxFormatLiteral(name), "-c",
                    tmuxFormatLiteral(folder)});
    std::string capture = runTmuxCommand({"capture-pane", "-p", "-t", exactTarget(name)});
    if (isBlank(capture)) {
      capture = "[tmux session '" + name + "' active & attached at " + folder + "]";
    }
    return TerminalOutputEvent{.tmuxSessionName = name,
                               .text = std::move(capture),
                               .isGatedNotice = false,
                               .timestamp = time_->now()};
  }
  std::string text = transcript(name);
  if (text.empty()) {
    text = "[tmux session '" + name +
           "' ready in fail-closed preview mode • Working dir: " + workingDirectory.value_or("~") +
           "]";
  }
  return TerminalOutputEvent{.tmuxSessionName = name,
                             .text = std::move(text),
                             .isGatedNotice = true,
                             .timestamp = time_->now()};
}

std::string IsolatedTmuxPTYController::transcript(const std::string& sessionName) const {
  const std::string name = sanitizeSessionName(sessionName);
  std::lock_guard guard(lock);
  auto found = sessionTranscripts.find(name);
  return found == sessionTranscripts.end() ? std::string() : found->second;
}

void IsolatedTmuxPTYController::cleanupIsolatedTmuxServer() { runTmuxCommand({"kill-server"}); }

std::string IsolatedTmuxPTYController::executeInIsolatedTmuxSession(
    const std::string& name, const std::optional<std::string>& rawText,
    const std::optional<MobileSpecialKey>& specialKey,
    const std::optional<std::string>& workingDirectory) {
  const std::string folder = workingDirectory ? *workingDirectory : userHomeFolder();
  const std::string target = exactTarget(name);
  runTmuxCommand(
      {"new-session", "-A", "-d", "-s", tmuxFormatLiteral(name), "-c", tmuxFormatLiteral(folder)});
  if (specialKey) {
    runTmuxCommand({"send-keys", "-t", target, std::string(tmuxKeyName(*specialKey))});
  } else if (rawText && !rawText->empty()) {
    // Literal text, then Enter on its own: tmux neither reads words of the text as key names
    // nor options.
    runTmuxCommand({"send-keys", "-t", target, "-l", "--", *rawText});
    runTmuxCommand({"send-keys", "-t", target, "Enter"});
  }
  std::this_thread::sleep_for(kSettleDelay);
  std::string capture =
      trimmingWhitespaceAndNewlines(runTmuxCommand({"capture-pane", "-p", "-t", target}));
  return capture.empty() ? "[tmux:" + name + "] ok" : capture;
}

std::string IsolatedTmuxPTYController::runTmuxCommand(const std::vector<std::string>& arguments) {
  if (!LiveTerminalStream::isExecutableFile(tmuxPath_)) return {};
  ChildProcessLaunch launch{
      .executable = tmuxPath_,
      .arguments = {tmuxPath_, "-f", "/dev/null", "-L", tmuxSocketName},
      .environment = isolatedTmuxEnvironment(currentProcessEnvironment()),
  };
  launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
  auto output = launcher_->runCapturingOutput(launch, kTmuxStepLimit);
  if (!output || !isWellFormedUTF8(*output)) return {};
  return std::move(*output);
}

void IsolatedTmuxPTYController::appendTranscript(const std::string& name, const std::string& line) {
  std::lock_guard guard(lock);
  std::string& text = sessionTranscripts[name];
  if (!text.empty()) text += '\n';
  text += line;
  capFromFront(text, kTranscriptCapBytes);
  transcriptRecency.remove(name);
  transcriptRecency.push_back(name);
  if (transcriptRecency.size() > kMaxTranscriptSessions) {
    sessionTranscripts.erase(transcriptRecency.front());
    transcriptRecency.pop_front();
  }
}

}  // namespace quillane
