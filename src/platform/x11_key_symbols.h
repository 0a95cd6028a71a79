#pragma once
// The X keysyms of the phone's keys and typed characters.
#include <xcb/xcb.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace quillane {

// The keysym of a phone virtual key code (the codes of the Mac keyboard layout the phone
// sends); absent for codes that name no key here.
std::optional<xcb_keysym_t> keysymForVirtualKeyCode(std::uint16_t virtualKeyCode);

// The keysym that types `codePoint`: Latin-1 characters as themselves, line breaks as Return,
// tab as Tab, every other character as its Unicode keysym (0x01000000 + code point). Absent for
// other control characters and values that are not characters.
std::optional<xcb_keysym_t> keysymForCodePoint(char32_t codePoint);

// Goes through `codePoints` as typing them does, as long as `mayGoOn` (when given) says so
// before each one, handing `type` the keysym of each (a CR LF line break is one Return; code
// points without a keysym are skipped). Returns how many code points it went through.
std::size_t typeCodePoints(const std::u32string& codePoints, const std::function<bool()>& mayGoOn,
                           const std::function<void(xcb_keysym_t)>& type);

// The left-hand key of each modifier bit of InputInjector (Command is the Super key).
const std::array<std::pair<unsigned, xcb_keysym_t>, 4>& modifierKeysyms();

}  // namespace quillane
