// Input on GNOME's Wayland desktop through the sharing session's remote desktop half: the
// pointer in the coordinates of the stream of the monitor under it, evdev buttons and keys,
// wheel clicks as discrete axis steps, text as keysyms. The compositor types a keysym only
// through a key of its layout: a character the layout lacks goes through the Unicode entry of
// GNOME's input methods (IBus) and GTK instead: Ctrl+Shift+U, its code in hexadecimal, space.
// The session's first key is preceded by the keyboard warm-up. Every call uses the session
// (opening it when none runs); it stays open for MutterDesktop::kUseGrace after the last one.
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <mutex>

#include "platform/input_injector.h"
#include "platform/mutter_desktop.h"
#include "platform/phone_keys.h"
#include "platform/session_input_injector.h"

namespace quillane {
namespace {

class MutterInputInjector final : public SessionInputInjector<MutterDesktop> {
 public:
  using SessionInputInjector::SessionInputInjector;

  void scrollPixels(std::int32_t deltaX, std::int32_t deltaY) override {
    // Positive pixels scroll up and left, positive steps down and right.
    const auto steps = [](std::int32_t pixels) {
      return pixels > 0 ? -wheelClicks(pixels) : wheelClicks(pixels);
    };
    if (auto session = use()) session->scrollClicks(steps(deltaX), steps(deltaY));
  }

 private:
  static void tapKeysym(MutterSharingSession& session, std::uint32_t keysym) {
    session.pressKeysym(keysym, true);
    session.pressKeysym(keysym, false);
  }

  void typeCharacter(MutterSharingSession& session, char32_t codePoint, std::uint32_t) override {
    // The layout's keysym of the character: a legacy one (EuroSign) where it has one.
    const std::uint32_t keysym = codePoint == U'\n' || codePoint == U'\r' ? XKB_KEY_Return
                                 : codePoint == U'\t'                     ? XKB_KEY_Tab
                                                      : xkb_utf32_to_keysym(codePoint);
    if (keysym != XKB_KEY_NoSymbol && session.layoutTypes(keysym)) {
      tapKeysym(session, keysym);
      return;
    }
    pressModifiers(session, kModifierControl | kModifierShift, true);
    session.pressKeycode(KEY_U, true);
    session.pressKeycode(KEY_U, false);
    pressModifiers(session, kModifierControl | kModifierShift, false);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(codePoint));
    for (const char* digit = hex; *digit; ++digit) {
      tapKeysym(session, static_cast<unsigned char>(*digit));
    }
    tapKeysym(session, XKB_KEY_space);
  }
};

}  // namespace

std::unique_ptr<InputInjector> makeMutterInputInjector(std::shared_ptr<MutterDesktop> desktop) {
  return std::make_unique<MutterInputInjector>(std::move(desktop));
}

}  // namespace quillane
