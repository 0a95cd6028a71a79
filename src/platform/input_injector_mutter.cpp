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

namespace quillane {
namespace {

class MutterInputInjector final : public InputInjector {
 public:
  explicit MutterInputInjector(std::shared_ptr<MutterDesktop> desktop)
      : desktop_(std::move(desktop)) {}

  bool available() override { return desktop_->servicesAnswer(); }

  void movePointer(std::int32_t x, std::int32_t y) override {
    if (auto session = use()) session->movePointer(x, y);
  }

  void pressButton(PointerButton button, bool down) override {
    if (auto session = use())
      session->pressButton(button == PointerButton::left ? BTN_LEFT : BTN_RIGHT, down);
  }

  void scrollPixels(std::int32_t deltaX, std::int32_t deltaY) override {
    // Positive pixels scroll up and left, positive steps down and right.
    const auto steps = [](std::int32_t pixels) {
      return pixels > 0 ? -wheelClicks(pixels) : wheelClicks(pixels);
    };
    if (auto session = use()) session->scrollClicks(steps(deltaX), steps(deltaY));
  }

  void holdModifiers(unsigned modifiers, bool down) override {
    if (auto session = use()) pressModifiers(*session, modifiers, down);
  }

  bool pressKey(std::uint16_t virtualKeyCode, unsigned modifiers) override {
    const std::optional<PhoneKey> key = phoneKeyForVirtualKeyCode(virtualKeyCode);
    if (!key) return false;
    auto session = use();
    if (!session) return true;
    pressModifiers(*session, modifiers, true);
    session->pressKeycode(key->evdevCode, true);
    session->pressKeycode(key->evdevCode, false);
    pressModifiers(*session, modifiers, false);
    return true;
  }

  std::size_t typeText(const std::u32string& codePoints,
                       const std::function<bool()>& mayGoOn) override {
    std::lock_guard typing(typingLock_);
    auto session = use();
    if (!session) return codePoints.size();
    return typeCodePoints(codePoints, mayGoOn, [&](char32_t codePoint, std::uint32_t) {
      typeCharacter(*session, codePoint);
    });
  }

 private:
  std::shared_ptr<MutterSharingSession> use() {
    std::string why;
    auto session = desktop_->use(MutterDesktop::kUseGrace, why);
    return session && !session->broken() ? session : nullptr;
  }

  static void tapKeysym(MutterSharingSession& session, std::uint32_t keysym) {
    session.pressKeysym(keysym, true);
    session.pressKeysym(keysym, false);
  }

  static void typeCharacter(MutterSharingSession& session, char32_t codePoint) {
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

  static void pressModifiers(MutterSharingSession& session, unsigned modifiers, bool down) {
    for (const ModifierKeyOf& modifier : modifierKeys()) {
      if (modifiers & modifier.bit) session.pressKeycode(modifier.key.evdevCode, down);
    }
  }

  const std::shared_ptr<MutterDesktop> desktop_;
  std::mutex typingLock_;  // one text at a time, in order
};

}  // namespace

std::unique_ptr<InputInjector> makeMutterInputInjector(std::shared_ptr<MutterDesktop> desktop) {
  return std::make_unique<MutterInputInjector>(std::move(desktop));
}

}  // namespace quillane
