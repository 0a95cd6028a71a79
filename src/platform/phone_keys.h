#pragma once
// The phone's keys and typed characters as this computer's keyboards know them: the keysym a
// key types (what the X11 backend looks up in the keyboard map) and the evdev code of the key
// at the same place on a PC keyboard (what Wayland compositors take from a virtual keyboard).
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quillane {

struct PhoneKey {
  std::uint32_t keysym = 0;
  std::uint16_t evdevCode = 0;
};

// The key of a phone virtual key code (the codes of the Mac keyboard layout the phone sends);
// absent for codes that name no key here.
std::optional<PhoneKey> phoneKeyForVirtualKeyCode(std::uint16_t virtualKeyCode);

// The keysym that types `codePoint`: Latin-1 characters as themselves, line breaks as Return,
// tab as Tab, every other character as its Unicode keysym (0x01000000 + code point). Absent for
// other control characters and values that are not characters.
std::optional<std::uint32_t> keysymForCodePoint(char32_t codePoint);

// Goes through `codePoints` as typing them does, as long as `mayGoOn` (when given) says so
// before each one, handing `type` each one with its keysym (a CR LF line break is one Return;
// code points without a keysym are skipped). Returns how many code points it went through.
std::size_t typeCodePoints(
    const std::u32string& codePoints, const std::function<bool()>& mayGoOn,
    const std::function<void(char32_t codePoint, std::uint32_t keysym)>& type);

// The left-hand key of a modifier bit of InputInjector (Command is the Super key).
struct ModifierKeyOf {
  unsigned bit = 0;
  PhoneKey key;
};
const std::array<ModifierKeyOf, 4>& modifierKeys();

}  // namespace quillane
