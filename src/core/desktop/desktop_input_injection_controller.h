#pragma once
// Remote control of this computer: the console lock state, the input permission, and the
// phone's pointer, scroll, key and text events posted through the platform's input injector.
// Every event passes the same gate, in this order, with one audit line per refusal: the
// console must be unlocked, the owner's input switch on, the desktop served by a backend (X11,
// or a Wayland desktop the platform knows), not refused by the owner in the desktop's own
// permission dialog, and the injector able to post.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/services/mac_desktop_input_controller.h"
#include "core/time/time_source.h"
#include "platform/console_lock_probe.h"
#include "platform/desktop_session_probe.h"
#include "platform/input_injector.h"
#include "platform/screen_capturer.h"
#include "shared/text/date.h"

namespace quillane {

class DesktopInputInjectionController final : public MacDesktopInputController {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  // The most characters (code points) one event may type.
  static constexpr std::size_t kMaxTextCodePoints = 20000;
  // The permission the phone is told is missing when input cannot be posted.
  static constexpr std::string_view kInputPermission = "Accessibility (CGEvent Post)";
  // The longest one event may spend typing its text (characters the keymap lacks take a few
  // milliseconds each), counted from its first character, not from the wait for the keyboard:
  // the rest is left untyped and the event refused with TypingTimeLimitError, so that one
  // event never holds its stream's input for long.
  static constexpr std::chrono::seconds kMaxTypingTime{5};

  struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
  };

  // `displays` gives the monitors that positions refer to; `sleep` makes the pauses between
  // the events of a click; `time` dates the acknowledgements and audits and times the typing;
  // `session` tells a desktop no backend serves (none: one that is served).
  DesktopInputInjectionController(std::shared_ptr<InputInjector> injector,
                                  std::shared_ptr<ScreenCapturer> displays,
                                  std::shared_ptr<ConsoleLockProbe> lockProbe,
                                  Sleep sleep = defaultSleep,
                                  std::shared_ptr<TimeSource> time = TimeSource::system(),
                                  std::shared_ptr<DesktopSessionProbe> session = nullptr);

  bool isMacSessionScreenLocked() override;
  // Also throws std::length_error, before posting anything, for text over kMaxTextCodePoints,
  // UntypableTextError (audited), before posting anything, for text with characters the
  // desktop cannot type,
  // TypingTimeLimitError for text that could not be typed within kMaxTypingTime,
  // TypingInterruptedError for text whose typing ended because the desktop stopped taking keys,
  // WaylandSessionError (audited) on a Wayland desktop no backend serves, and
  // DesktopPermissionRefusedError (audited) while the owner's last answer to the desktop's own
  // permission dialog is no, or once it became no while the event was posted (the desktop's
  // first use shows the dialog).
  DesktopInputAckEvent executeInputCommand(const DesktopInputEventCommand& command,
                                           const CapabilityAuthorizationPolicy& policy,
                                           const std::string& requestedByDeviceId,
                                           SanitizedAuditLogger& auditLogger, bool dryRunDoNotPost,
                                           std::stop_token stop = {}) override;
  // Whether the injector can post now (never on a desktop no backend serves). With
  // `promptOwner`, a desktop with a permission dialog of its own (the desktop portal) shows it,
  // without waiting for the answer; elsewhere there is no prompt to show.
  bool isAccessibilityTrusted(bool promptOwner) override;
  std::optional<std::string> awaitAccessibilityAnswer() override;

  // For a daemon that stops: text under way stops at its next character, and later text is
  // not typed (each refused as over its time). Any thread.
  void stopTyping();

  // The pixel under a normalized position on the display (the main one, the first monitor, when
  // absent or unknown): each coordinate clamped to 0 … 1 and scaled by the side (at least 1),
  // 1 being the display's last pixel.
  Point resolveGlobalPoint(double normalizedX, double normalizedY,
                           std::optional<std::uint32_t> displayID);
  static Point pointOn(const ScreenRect& bounds, double normalizedX, double normalizedY);
  // The modifier mask of the names (case-insensitive; unknown names add nothing).
  static unsigned modifierMask(const std::vector<std::string>& names);
  // A scroll amount rounded half away from zero and clamped to the signed 32-bit range.
  static std::int32_t scrollAmount(double delta);
  // "move @ (12, 34)", "keyCode:36 @ (0, 0)", "textInput @ (0, 0)".
  static std::string actionSummary(const DesktopInputEventCommand& command, Point point);

  static void defaultSleep(std::chrono::milliseconds pause);

 private:
  bool unservedDesktop() const { return session_ && session_->unserved(); }
  // Audits and throws DesktopPermissionRefusedError while the injector reports the owner's
  // refusal.
  void refuseIfRefusedByOwner(const std::string& requestedByDeviceId,
                              SanitizedAuditLogger& auditLogger);
  void postPointerAction(DesktopPointerAction action, Point point, double scrollDeltaX,
                         double scrollDeltaY, unsigned modifiers);

  const std::shared_ptr<InputInjector> injector_;
  const std::shared_ptr<ScreenCapturer> displays_;
  const std::shared_ptr<ConsoleLockProbe> lockProbe_;
  // Whether typing goes on to its next character.
  bool keepTyping(TimeSource::SteadyTime deadline);

  const Sleep sleep_;
  const std::shared_ptr<TimeSource> time_;
  const std::shared_ptr<DesktopSessionProbe> session_;
  std::atomic<bool> typingStopped_{false};
};

}  // namespace quillane
