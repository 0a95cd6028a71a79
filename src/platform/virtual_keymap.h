#pragma once
// The keymap a virtual keyboard hands its compositor: the four modifier keys at their usual
// places, printable ASCII, and a key for every other keysym asked for, so that any character
// can be typed whatever the owner's layout. Lower-case letters carry their capital on the
// shifted level. When every keycode is taken, the keys used least recently give way.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quillane {

class VirtualKeymap {
 public:
  // The xkb keycodes of the modifier keys (evdev code + 8).
  static constexpr std::uint32_t kShiftKeycode = 50;
  static constexpr std::uint32_t kControlKeycode = 37;
  static constexpr std::uint32_t kAltKeycode = 64;
  static constexpr std::uint32_t kSuperKeycode = 133;
  static constexpr std::uint32_t kFirstKeycode = 9;
  static constexpr std::uint32_t kLastKeycode = 255;

  VirtualKeymap();

  // The keycode that types `keysym`, giving it a key when it has none (the keymap then changed).
  std::uint32_t keycodeFor(std::uint32_t keysym);
  // Whether keys were given or taken since the last call of text().
  bool changed() const { return changed_; }
  // The keymap in xkb's text format; clears changed().
  std::string text();

  // The depressed-modifier mask of InputInjector's modifier bits (ModifierKey) in this keymap.
  static std::uint32_t modifierMask(unsigned modifiers);

 private:
  struct Key {
    std::uint32_t keysym = 0;
    std::uint64_t lastUse = 0;
    bool pinned = false;
  };

  void place(std::uint32_t keycode, std::uint32_t keysym, bool pinned);

  std::map<std::uint32_t, Key> keys_;                // by keycode
  std::map<std::uint32_t, std::uint32_t> byKeysym_;  // keysym to keycode
  std::uint64_t uses_ = 0;
  bool changed_ = true;
};

}  // namespace quillane
