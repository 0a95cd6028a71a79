#pragma once
// The console lock state, the Accessibility permission and the injection of pointer, scroll,
// key and text events.
#include <optional>
#include <stop_token>
#include <string>

#include "shared/records/desktop_records.h"
#include "shared/records/policy_records.h"

namespace quillane {

class SanitizedAuditLogger;

class MacDesktopInputController {
 public:
  virtual ~MacDesktopInputController() = default;

  // True when the console session reports its screen locked or not on the console.
  virtual bool isMacSessionScreenLocked() = 0;

  // Posts the command's events (not when `dryRunDoNotPost`) and acknowledges them. Throws a
  // SecurityPolicyError, audited under "DESKTOP_INPUT", when the computer is locked
  // (macScreenLockedRefused), input is off in the policy (desktopInputDisabledByPolicy) or the
  // Accessibility permission is missing (macTCCPermissionMissing). Typing its text may take a
  // bounded time; a text that needs longer is typed in part and then refused
  // (TypingTimeLimitError). Typing also ends at the next character once `stop` is requested
  // (the phone was revoked): what was typed is told (TypingStoppedError); so is it when the
  // desktop stops taking keys part way (TypingInterruptedError).
  virtual DesktopInputAckEvent executeInputCommand(const DesktopInputEventCommand& command,
                                                   const CapabilityAuthorizationPolicy& policy,
                                                   const std::string& requestedByDeviceId,
                                                   SanitizedAuditLogger& auditLogger,
                                                   bool dryRunDoNotPost,
                                                   std::stop_token stop = {}) = 0;

  // Whether this process may post input events. With `promptOwner` the system is also asked to
  // show its permission prompt at the computer.
  virtual bool isAccessibilityTrusted(bool promptOwner) = 0;
  // Waits (bounded) for the owner's answer to that prompt where the system tells it (a Linux
  // desktop's own permission dialog); returns at once elsewhere. Then, when that dialog granted
  // nothing (the owner said no, or it failed or went unanswered), the words saying why.
  virtual std::optional<std::string> awaitAccessibilityAnswer() { return std::nullopt; }
};

}  // namespace quillane
