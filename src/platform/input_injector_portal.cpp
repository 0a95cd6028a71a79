// Input through the desktop portal's remote desktop session: the pointer in the stream's
// coordinates, evdev buttons and keys, scrolling in pixels, text as keysyms (the portal types
// any keysym). The session's first key is preceded by the keyboard warm-up. Every call uses the
// session (opening it when none runs); it stays open for PortalDesktop::kUseGrace after.
#include <linux/input-event-codes.h>

#include <mutex>

#include "platform/input_injector.h"
#include "platform/phone_keys.h"
#include "platform/portal_desktop.h"

namespace quillane {
namespace {

class PortalInputInjector final : public InputInjector {
 public:
  explicit PortalInputInjector(std::shared_ptr<PortalDesktop> desktop)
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
    // Positive pixels scroll up and left, the portal's down and right.
    if (auto session = use()) session->scrollPixels(-deltaY, -deltaX);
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
    return typeCodePoints(codePoints, mayGoOn, [&](char32_t, std::uint32_t keysym) {
      session->pressKeysym(keysym, true);
      session->pressKeysym(keysym, false);
    });
  }

 private:
  std::shared_ptr<PortalSharingSession> use() {
    std::string why;
    auto session = desktop_->use(PortalDesktop::kUseGrace, why);
    return session && !session->broken() ? session : nullptr;
  }

  static void pressModifiers(PortalSharingSession& session, unsigned modifiers, bool down) {
    for (const ModifierKeyOf& modifier : modifierKeys()) {
      if (modifiers & modifier.bit) session.pressKeycode(modifier.key.evdevCode, down);
    }
  }

  const std::shared_ptr<PortalDesktop> desktop_;
  std::mutex typingLock_;  // one text at a time, in order
};

}  // namespace

std::unique_ptr<InputInjector> makePortalInputInjector(std::shared_ptr<PortalDesktop> desktop) {
  return std::make_unique<PortalInputInjector>(std::move(desktop));
}

}  // namespace quillane
