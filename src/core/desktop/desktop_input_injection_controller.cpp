#include "core/desktop/desktop_input_injection_controller.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "core/desktop/desktop_permission_refused_error.h"
#include "core/desktop/untypable_text_error.h"
#include "core/desktop/wayland_session_error.h"
#include "core/security/sanitized_audit_logger.h"
#include "core/services/typing_interrupted_error.h"
#include "core/services/typing_stopped_error.h"
#include "core/services/typing_time_limit_error.h"
#include "shared/security/security_policy_error.h"
#include "shared/text/unicode_text.h"

namespace quillane {

namespace {

using std::chrono::milliseconds;

// Ill-formed sequences become U+FFFD.
std::u32string codePointsOf(std::string_view text) {
  std::u32string points;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::int32_t length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 point = 0;
    U8_NEXT(bytes, offset, length, point);
    points.push_back(point < 0 ? U'\uFFFD' : static_cast<char32_t>(point));
  }
  return points;
}

}  // namespace

DesktopInputInjectionController::DesktopInputInjectionController(
    std::shared_ptr<InputInjector> injector, std::shared_ptr<ScreenCapturer> displays,
    std::shared_ptr<ConsoleLockProbe> lockProbe, Sleep sleep, std::shared_ptr<TimeSource> time,
    std::shared_ptr<DesktopSessionProbe> session)
    : injector_(std::move(injector)),
      displays_(std::move(displays)),
      lockProbe_(std::move(lockProbe)),
      sleep_(std::move(sleep)),
      time_(std::move(time)),
      session_(std::move(session)) {}

void DesktopInputInjectionController::stopTyping() { typingStopped_ = true; }

bool DesktopInputInjectionController::keepTyping(TimeSource::SteadyTime deadline) {
  return !typingStopped_ && time_->steadyNow() < deadline;
}

void DesktopInputInjectionController::defaultSleep(milliseconds pause) {
  std::this_thread::sleep_for(pause);
}

bool DesktopInputInjectionController::isMacSessionScreenLocked() { return lockProbe_->isLocked(); }

bool DesktopInputInjectionController::isAccessibilityTrusted(bool promptOwner) {
  if (unservedDesktop()) return false;
  if (promptOwner) injector_->askOwner();
  return injector_->available();
}

std::optional<std::string> DesktopInputInjectionController::awaitAccessibilityAnswer() {
  return injector_->awaitOwnerAnswer();
}

void DesktopInputInjectionController::refuseIfRefusedByOwner(const std::string& requestedByDeviceId,
                                                             SanitizedAuditLogger& auditLogger) {
  const std::optional<std::string> refused = injector_->ownerRefusal();
  if (!refused) return;
  auditLogger.record("DESKTOP_INPUT", requestedByDeviceId, "REFUSED_NOT_GRANTED",
                     "Desktop input refused: the owner did not grant the desktop's permission",
                     time_->now());
  throw DesktopPermissionRefusedError(*refused);
}

unsigned DesktopInputInjectionController::modifierMask(const std::vector<std::string>& names) {
  unsigned mask = 0;
  for (const std::string& name : names) {
    const std::string lowered = lowercasedText(name);
    if (lowered == "cmd" || lowered == "command" || lowered == "meta") {
      mask |= kModifierCommand;
    } else if (lowered == "shift") {
      mask |= kModifierShift;
    } else if (lowered == "alt" || lowered == "option" || lowered == "opt") {
      mask |= kModifierAlt;
    } else if (lowered == "ctrl" || lowered == "control") {
      mask |= kModifierControl;
    }
  }
  return mask;
}

std::int32_t DesktopInputInjectionController::scrollAmount(double delta) {
  if (std::isnan(delta)) return 0;
  const double rounded = std::round(delta);
  return static_cast<std::int32_t>(std::clamp(rounded, -2147483648.0, 2147483647.0));
}

DesktopInputInjectionController::Point DesktopInputInjectionController::pointOn(
    const ScreenRect& bounds, double normalizedX, double normalizedY) {
  // The pixel under the position: pixel i of a side of n pixels covers [i/n, (i+1)/n), and 1.0,
  // the far edge itself, is the last pixel, never the first of a neighbour beyond it (nor, left
  // of or above the origin, a fraction that rounds onto the neighbour's).
  auto along = [](std::int32_t origin, std::int32_t side, double normalized) {
    const double clamped = normalized > 0 ? (normalized > 1 ? 1.0 : normalized) : 0.0;
    const double pixels = std::max<double>(side, 1);
    return origin + std::min(std::floor(clamped * pixels), pixels - 1);
  };
  return Point{along(bounds.x, bounds.width, normalizedX),
               along(bounds.y, bounds.height, normalizedY)};
}

DesktopInputInjectionController::Point DesktopInputInjectionController::resolveGlobalPoint(
    double normalizedX, double normalizedY, std::optional<std::uint32_t> displayID) {
  const std::vector<ScreenMonitor> monitors = displays_->monitors();
  ScreenRect bounds{};
  if (!monitors.empty()) {
    bounds = monitors.front().bounds;
    if (displayID) {
      for (const ScreenMonitor& monitor : monitors) {
        if (monitor.id == *displayID) bounds = monitor.bounds;
      }
    }
  }
  return pointOn(bounds, normalizedX, normalizedY);
}

std::string DesktopInputInjectionController::actionSummary(const DesktopInputEventCommand& command,
                                                           Point point) {
  std::string action;
  if (command.pointerAction) {
    action = std::string(rawValue(*command.pointerAction));
  } else if (command.keyCode) {
    action = "keyCode:" + std::to_string(*command.keyCode);
  } else {
    action = "textInput";
  }
  auto whole = [](double value) {
    return std::to_string(static_cast<std::int64_t>(std::clamp(value, -9.0e18, 9.0e18)));
  };
  return action + " @ (" + whole(point.x) + ", " + whole(point.y) + ")";
}

DesktopInputAckEvent DesktopInputInjectionController::executeInputCommand(
    const DesktopInputEventCommand& command, const CapabilityAuthorizationPolicy& policy,
    const std::string& requestedByDeviceId, SanitizedAuditLogger& auditLogger, bool dryRunDoNotPost,
    std::stop_token stop) {
  if (isMacSessionScreenLocked()) {
    auditLogger.record("DESKTOP_INPUT", requestedByDeviceId, "REFUSED_SCREEN_LOCKED",
                       "Refused desktop input while Mac session screen is locked", time_->now());
    throw SecurityPolicyError::plain(SecurityPolicyError::Case::macScreenLockedRefused);
  }
  if (!policy.desktopInputAuthorized) {
    auditLogger.record("DESKTOP_INPUT", requestedByDeviceId, "GATED_CAPABILITY_DISABLED",
                       "Desktop input rejected because desktopInputAuthorized is false",
                       time_->now());
    throw SecurityPolicyError::plain(SecurityPolicyError::Case::desktopInputDisabledByPolicy);
  }
  if (!dryRunDoNotPost && unservedDesktop()) {
    auditLogger.record("DESKTOP_INPUT", requestedByDeviceId, "REFUSED_WAYLAND_SESSION",
                       "Desktop input refused: the desktop runs a Wayland session", time_->now());
    throw WaylandSessionError();
  }
  if (!dryRunDoNotPost) refuseIfRefusedByOwner(requestedByDeviceId, auditLogger);
  if (!dryRunDoNotPost && !injector_->available()) {
    auditLogger.record("DESKTOP_INPUT", requestedByDeviceId, "MISSING_ACCESSIBILITY_TCC",
                       "Desktop input requires macOS Accessibility permission", time_->now());
    throw SecurityPolicyError::macTCCPermissionMissing(std::string(kInputPermission));
  }

  const Point point =
      resolveGlobalPoint(command.normalizedX, command.normalizedY, command.displayID);
  std::u32string text;
  if (command.textInput) {
    text = codePointsOf(*command.textInput);
    if (text.size() > kMaxTextCodePoints) {
      throw std::length_error("Text input is limited to " + std::to_string(kMaxTextCodePoints) +
                              " characters at a time.");
    }
  }

  if (!dryRunDoNotPost && !text.empty()) {
    // A desktop that types only its layout's characters: nothing of the event, rather than a
    // text with gaps.
    const std::u32string untypable = injector_->untypableCharacters(text);
    if (!untypable.empty()) {
      auditLogger.record("DESKTOP_INPUT", requestedByDeviceId, "REFUSED_UNTYPABLE_TEXT",
                         "Desktop input refused: text with characters the desktop cannot type",
                         time_->now());
      throw UntypableTextError(untypable);
    }
  }

  if (!dryRunDoNotPost) {
    const unsigned modifiers = modifierMask(command.modifiers);
    if (command.pointerAction) {
      postPointerAction(*command.pointerAction, point, command.scrollDeltaX, command.scrollDeltaY,
                        modifiers);
    }
    if (command.keyCode) injector_->pressKey(*command.keyCode, modifiers);
    if (!text.empty()) {
      // The injector asks first once it has the keyboard to itself: the bound starts there, not
      // while other input is still being applied.
      std::optional<TimeSource::SteadyTime> deadline;
      const std::size_t typed = injector_->typeText(text, [this, &deadline, &stop] {
        if (!deadline) deadline = time_->steadyNow() + kMaxTypingTime;
        return !stop.stop_requested() && keepTyping(*deadline);
      });
      if (typed < text.size()) {
        if (stop.stop_requested()) throw TypingStoppedError(typed, text.size());
        // Typing that ended before its time ran out and was not stopped here ended because the
        // desktop took no more keys: the owner's no to its dialog, or the desktop gone.
        if (!typingStopped_ && (!deadline || time_->steadyNow() < *deadline)) {
          refuseIfRefusedByOwner(requestedByDeviceId, auditLogger);
          throw TypingInterruptedError(typed, text.size());
        }
        throw TypingTimeLimitError(typed, text.size(), static_cast<int>(kMaxTypingTime.count()));
      }
    }
    // The desktop's first use asks the owner: a no then means nothing was posted.
    refuseIfRefusedByOwner(requestedByDeviceId, auditLogger);
  }
  return DesktopInputAckEvent{
      .applied = true,
      .actionSummary = actionSummary(command, point),
      .timestamp = time_->now(),
  };
}

void DesktopInputInjectionController::postPointerAction(DesktopPointerAction action, Point point,
                                                        double scrollDeltaX, double scrollDeltaY,
                                                        unsigned modifiers) {
  using Action = DesktopPointerAction;
  // Scrolling carries no modifiers; every other action holds them throughout.
  const unsigned held = action == Action::scroll ? 0 : modifiers;
  if (held) injector_->holdModifiers(held, true);
  injector_->movePointer(static_cast<std::int32_t>(point.x), static_cast<std::int32_t>(point.y));
  auto click = [this](PointerButton button, milliseconds hold) {
    injector_->pressButton(button, true);
    sleep_(hold);
    injector_->pressButton(button, false);
  };
  switch (action) {
    case Action::move:
    case Action::drag:  // the move above, with the button still down, is the drag
      break;
    case Action::leftClick:
      sleep_(milliseconds(8));
      click(PointerButton::left, milliseconds(12));
      break;
    case Action::rightClick:
      sleep_(milliseconds(8));
      click(PointerButton::right, milliseconds(12));
      break;
    case Action::doubleClick:
      // X has no click count: two quick clicks make the double click.
      sleep_(milliseconds(8));
      click(PointerButton::left, milliseconds(10));
      sleep_(milliseconds(22));
      click(PointerButton::left, milliseconds(10));
      break;
    case Action::mouseDown:
      sleep_(milliseconds(6));
      injector_->pressButton(PointerButton::left, true);
      break;
    case Action::mouseUp:
      injector_->pressButton(PointerButton::left, false);
      break;
    case Action::scroll:
      sleep_(milliseconds(6));
      injector_->scrollPixels(scrollAmount(scrollDeltaX), scrollAmount(scrollDeltaY));
      break;
  }
  if (held) injector_->holdModifiers(held, false);
}

}  // namespace quillane
