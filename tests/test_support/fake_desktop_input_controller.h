#pragma once
// A desktop input controller the test drives: the lock state, a missing Accessibility trust,
// the n-th event to refuse, a hold on events being applied; it applies nothing and records what
// it was asked to apply. An event whose stop was asked while it was held is not applied, as text
// stopped before its first character.
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/services/mac_desktop_input_controller.h"
#include "core/services/typing_stopped_error.h"
#include "shared/security/security_policy_error.h"

namespace quillane {

class FakeDesktopInputController : public MacDesktopInputController {
 public:
  bool isMacSessionScreenLocked() override {
    std::lock_guard guard(lock_);
    return locked;
  }
  DesktopInputAckEvent executeInputCommand(const DesktopInputEventCommand& command,
                                           const CapabilityAuthorizationPolicy& policy,
                                           const std::string&, SanitizedAuditLogger&, bool,
                                           std::stop_token stop) override {
    if (whileApplying) whileApplying(command);
    if (stop.stop_requested()) throw TypingStoppedError(0, 1);
    std::lock_guard guard(lock_);
    if (!policy.desktopInputAuthorized) {
      throw SecurityPolicyError::plain(SecurityPolicyError::Case::desktopInputDisabledByPolicy);
    }
    if (locked) throw SecurityPolicyError::plain(SecurityPolicyError::Case::macScreenLockedRefused);
    if (refuseEventNumber && *refuseEventNumber == applied.size() + attemptsRefused + 1) {
      ++attemptsRefused;
      throw SecurityPolicyError::macTCCPermissionMissing("Accessibility (CGEvent Post)");
    }
    applied.push_back(command);
    return DesktopInputAckEvent{.applied = true, .actionSummary = "move"};
  }
  bool isAccessibilityTrusted(bool) override { return true; }

  void setLocked(bool value) {
    std::lock_guard guard(lock_);
    locked = value;
  }
  std::size_t appliedCount() {
    std::lock_guard guard(lock_);
    return applied.size();
  }

  std::optional<std::size_t> refuseEventNumber;  // 1-based, over the controller's life
  // Runs first for each event, outside the controller's lock (an event that takes long to type,
  // say); set before input comes.
  std::function<void(const DesktopInputEventCommand&)> whileApplying;
  std::vector<DesktopInputEventCommand> applied;

 private:
  std::mutex lock_;
  bool locked = false;
  std::size_t attemptsRefused = 0;
};

}  // namespace quillane
