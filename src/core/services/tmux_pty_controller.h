#pragma once
// The policy-gated tmux controller for one-shot terminal input, as the coordinator uses it: its
// execution policy mode (kept in step with the owner's policy on every envelope), one-shot
// input, the ensure-and-capture of a named tmux session, and the cleaning of session names that
// phones send. The implementation runs tmux on the isolated socket and guards its mode with a
// lock of its own.
#include <optional>
#include <string>
#include <string_view>

#include "shared/records/policy_records.h"
#include "shared/records/terminal_records.h"

namespace quillane {

class ExplicitApprovalQueue;
class SanitizedAuditLogger;

class TmuxPTYController {
 public:
  // What one-shot input produced: output to show, and a command held for the owner's approval.
  struct TerminalInputOutcome {
    std::optional<TerminalOutputEvent> output;
    std::optional<SensitiveCommandApprovalItem> heldForApproval;
  };

  virtual ~TmuxPTYController() = default;

  // The current mode, read under the controller's lock.
  virtual ExecutionPolicyMode currentPolicyMode() const = 0;
  // Stores the mode under the controller's lock.
  virtual void setExecutionPolicyMode(ExecutionPolicyMode mode) = 0;

  // Classifies and handles one-shot input: a forbidden command is audited and refused by
  // throwing SecurityPolicyError::commandForbiddenBySecurityRule; a risky one is queued and
  // returned as held, with a notice as output; a safe one runs (interactive mode) or comes back
  // as a gate notice (gated mode).
  virtual TerminalInputOutcome handleTerminalInput(const TerminalInputCommand& command,
                                                   const std::string& requestedByDeviceId,
                                                   ExplicitApprovalQueue& approvalQueue,
                                                   SanitizedAuditLogger& auditLogger) = 0;

  // Creates the session on the isolated server when missing (detached), then captures its
  // pane; a readiness notice when there is nothing to capture. Does not throw.
  virtual TerminalOutputEvent ensureAndCaptureTmuxSession(
      const std::string& sessionName, const std::optional<std::string>& workingDirectory) = 0;

  // The name under which a phone-given tmux session name is used and live terminals are filed:
  // only letters, marks and digits of any script, "-" and "_" are kept; nothing left gives
  // "ql-main"; otherwise the first 32 user-perceived characters.
  static std::string sanitizeSessionName(std::string_view name);
};

}  // namespace quillane
