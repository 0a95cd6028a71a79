#pragma once
// What the input injectors of desktops driven through a remote desktop session (GNOME's, the
// desktop portal's) share: the pointer, buttons, modifiers and keys through the session, each
// call using it (opening it when none runs; it stays open for `Desktop::kUseGrace` after).
// Text goes one character at a time, one text at a time; how a character is typed and how
// scrolling goes differ by desktop and are left to the injector.
//
// `Desktop` has kUseGrace, use(grace, why) and servicesAnswer(); its session has broken(),
// movePointer(x, y), pressButton(evdevButton, down) and pressKeycode(evdevCode, down). A
// desktop with a permission dialog of its own hands it over with the desktop.
#include <linux/input-event-codes.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/input_injector.h"
#include "platform/owner_permission_dialog.h"
#include "platform/phone_keys.h"

namespace quillane {

template <class Desktop>
class SessionInputInjector : public InputInjector {
 public:
  using Session = typename decltype(std::declval<Desktop&>().running())::element_type;

  explicit SessionInputInjector(std::shared_ptr<Desktop> desktop,
                                std::shared_ptr<OwnerPermissionDialog> dialog = nullptr)
      : desktop_(std::move(desktop)), dialog_(std::move(dialog)) {}

  bool available() override { return !ownerRefusal() && desktop_->servicesAnswer(); }

  std::optional<std::string> ownerRefusal() override { return dialog_.refusal(); }
  void askOwner() override { dialog_.ask(); }
  std::optional<std::string> awaitOwnerAnswer() override { return dialog_.awaitAnswer(); }

  void movePointer(std::int32_t x, std::int32_t y) override {
    if (auto session = use()) session->movePointer(x, y);
  }

  void pressButton(PointerButton button, bool down) override {
    if (auto session = use())
      session->pressButton(button == PointerButton::left ? BTN_LEFT : BTN_RIGHT, down);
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
    if (!session) return 0;
    // A session that ends part way takes no more keys: what was typed is counted.
    const auto goOn = [&] { return !session->broken() && (!mayGoOn || mayGoOn()); };
    std::size_t sent = 0;
    const std::size_t done =
        typeCodePoints(codePoints, goOn, [&](char32_t codePoint, std::uint32_t keysym) {
          typeCharacter(*session, codePoint, keysym);
          if (++sent % kCharactersPerTake == 0) awaitTaken(*session, goOn);
        });
    awaitTaken(*session, goOn);
    return done;
  }

 protected:
  // How many characters go before the injector waits until the desktop took them.
  static constexpr std::size_t kCharactersPerTake = 16;

  // Types one character; `keysym` is its keysym as keysymForCodePoint gives it.
  virtual void typeCharacter(Session& session, char32_t codePoint, std::uint32_t keysym) = 0;
  // Waits, while `goOn` allows, until the desktop took the keys sent so far: for a desktop
  // that answers a key before it handles it. Nothing to wait for by default.
  virtual void awaitTaken(Session&, const std::function<bool()>&) {}

  // The session, unless it cannot be opened or broke.
  std::shared_ptr<Session> use() {
    std::string why;
    auto session = desktop_->use(Desktop::kUseGrace, why);
    return session && !session->broken() ? session : nullptr;
  }

  static void pressModifiers(Session& session, unsigned modifiers, bool down) {
    for (const ModifierKeyOf& modifier : modifierKeys()) {
      if (modifiers & modifier.bit) session.pressKeycode(modifier.key.evdevCode, down);
    }
  }

  const std::shared_ptr<Desktop> desktop_;
  const DialogOfDesktop dialog_;

 private:
  std::mutex typingLock_;  // one text at a time, in order
};

}  // namespace quillane
