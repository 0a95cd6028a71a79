#pragma once
// The X keysyms of the phone's keys and typed characters.
#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace quillane {

// The keysym of a phone virtual key code (the codes of the Mac keyboard layout the phone
// sends); absent for codes that name no key here.
std::optional<xcb_keysym_t> keysymForVirtualKeyCode(std::uint16_t virtualKeyCode);

// The keysym that types `codePoint`: Latin-1 characters as themselves, line breaks as Return,
// tab as Tab, every other character as its Unicode keysym (0x01000000 + code point). Absent for
// other control characters and values that are not characters.
std::optional<xcb_keysym_t> keysymForCodePoint(char32_t codePoint);

// The left-hand key of each modifier bit of InputInjector (Command is the Super key).
const std::array<std::pair<unsigned, xcb_keysym_t>, 4>& modifierKeysyms();

}  // namespace quillane
