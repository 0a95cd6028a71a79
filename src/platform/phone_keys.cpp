#include "platform/phone_keys.h"

#include <linux/input-event-codes.h>

#include <unordered_map>

#include "platform/input_injector.h"

namespace quillane {

std::optional<PhoneKey> phoneKeyForVirtualKeyCode(std::uint16_t virtualKeyCode) {
  // Letters and punctuation by their unshifted symbol, then the named keys.
  static const std::unordered_map<std::uint16_t, PhoneKey> kTable{
      {0x00, {'a', KEY_A}},
      {0x01, {'s', KEY_S}},
      {0x02, {'d', KEY_D}},
      {0x03, {'f', KEY_F}},
      {0x04, {'h', KEY_H}},
      {0x05, {'g', KEY_G}},
      {0x06, {'z', KEY_Z}},
      {0x07, {'x', KEY_X}},
      {0x08, {'c', KEY_C}},
      {0x09, {'v', KEY_V}},
      {0x0A, {0xa7, KEY_102ND}},  // section sign, the ISO key beside the left Shift
      {0x0B, {'b', KEY_B}},
      {0x0C, {'q', KEY_Q}},
      {0x0D, {'w', KEY_W}},
      {0x0E, {'e', KEY_E}},
      {0x0F, {'r', KEY_R}},
      {0x10, {'y', KEY_Y}},
      {0x11, {'t', KEY_T}},
      {0x12, {'1', KEY_1}},
      {0x13, {'2', KEY_2}},
      {0x14, {'3', KEY_3}},
      {0x15, {'4', KEY_4}},
      {0x16, {'6', KEY_6}},
      {0x17, {'5', KEY_5}},
      {0x18, {'=', KEY_EQUAL}},
      {0x19, {'9', KEY_9}},
      {0x1A, {'7', KEY_7}},
      {0x1B, {'-', KEY_MINUS}},
      {0x1C, {'8', KEY_8}},
      {0x1D, {'0', KEY_0}},
      {0x1E, {']', KEY_RIGHTBRACE}},
      {0x1F, {'o', KEY_O}},
      {0x20, {'u', KEY_U}},
      {0x21, {'[', KEY_LEFTBRACE}},
      {0x22, {'i', KEY_I}},
      {0x23, {'p', KEY_P}},
      {0x25, {'l', KEY_L}},
      {0x26, {'j', KEY_J}},
      {0x27, {'\'', KEY_APOSTROPHE}},
      {0x28, {'k', KEY_K}},
      {0x29, {';', KEY_SEMICOLON}},
      {0x2A, {'\\', KEY_BACKSLASH}},
      {0x2B, {',', KEY_COMMA}},
      {0x2C, {'/', KEY_SLASH}},
      {0x2D, {'n', KEY_N}},
      {0x2E, {'m', KEY_M}},
      {0x2F, {'.', KEY_DOT}},
      {0x31, {' ', KEY_SPACE}},
      {0x32, {'`', KEY_GRAVE}},
      {0x24, {0xff0d, KEY_ENTER}},           // Return
      {0x30, {0xff09, KEY_TAB}},             // Tab
      {0x33, {0xff08, KEY_BACKSPACE}},       // BackSpace
      {0x35, {0xff1b, KEY_ESC}},             // Escape
      {0x36, {0xffec, KEY_RIGHTMETA}},       // Super_R
      {0x37, {0xffeb, KEY_LEFTMETA}},        // Super_L
      {0x38, {0xffe1, KEY_LEFTSHIFT}},       // Shift_L
      {0x39, {0xffe5, KEY_CAPSLOCK}},        // Caps_Lock
      {0x3A, {0xffe9, KEY_LEFTALT}},         // Alt_L
      {0x3B, {0xffe3, KEY_LEFTCTRL}},        // Control_L
      {0x3C, {0xffe2, KEY_RIGHTSHIFT}},      // Shift_R
      {0x3D, {0xffea, KEY_RIGHTALT}},        // Alt_R
      {0x3E, {0xffe4, KEY_RIGHTCTRL}},       // Control_R
      {0x41, {0xffae, KEY_KPDOT}},           // KP_Decimal
      {0x43, {0xffaa, KEY_KPASTERISK}},      // KP_Multiply
      {0x45, {0xffab, KEY_KPPLUS}},          // KP_Add
      {0x47, {0xff0b, KEY_CLEAR}},           // Clear
      {0x48, {0x1008ff13, KEY_VOLUMEUP}},    // XF86AudioRaiseVolume
      {0x49, {0x1008ff11, KEY_VOLUMEDOWN}},  // XF86AudioLowerVolume
      {0x4A, {0x1008ff12, KEY_MUTE}},        // XF86AudioMute
      {0x4B, {0xffaf, KEY_KPSLASH}},         // KP_Divide
      {0x4C, {0xff8d, KEY_KPENTER}},         // KP_Enter
      {0x4E, {0xffad, KEY_KPMINUS}},         // KP_Subtract
      {0x51, {0xffbd, KEY_KPEQUAL}},         // KP_Equal
      {0x52, {0xffb0, KEY_KP0}},
      {0x53, {0xffb1, KEY_KP1}},
      {0x54, {0xffb2, KEY_KP2}},
      {0x55, {0xffb3, KEY_KP3}},
      {0x56, {0xffb4, KEY_KP4}},
      {0x57, {0xffb5, KEY_KP5}},
      {0x58, {0xffb6, KEY_KP6}},
      {0x59, {0xffb7, KEY_KP7}},
      {0x5B, {0xffb8, KEY_KP8}},
      {0x5C, {0xffb9, KEY_KP9}},
      {0x7A, {0xffbe, KEY_F1}},
      {0x78, {0xffbf, KEY_F2}},
      {0x63, {0xffc0, KEY_F3}},
      {0x76, {0xffc1, KEY_F4}},
      {0x60, {0xffc2, KEY_F5}},
      {0x61, {0xffc3, KEY_F6}},
      {0x62, {0xffc4, KEY_F7}},
      {0x64, {0xffc5, KEY_F8}},
      {0x65, {0xffc6, KEY_F9}},
      {0x6D, {0xffc7, KEY_F10}},
      {0x67, {0xffc8, KEY_F11}},
      {0x6F, {0xffc9, KEY_F12}},
      {0x69, {0xffca, KEY_F13}},
      {0x6B, {0xffcb, KEY_F14}},
      {0x71, {0xffcc, KEY_F15}},
      {0x6A, {0xffcd, KEY_F16}},
      {0x40, {0xffce, KEY_F17}},
      {0x4F, {0xffcf, KEY_F18}},
      {0x50, {0xffd0, KEY_F19}},
      {0x5A, {0xffd1, KEY_F20}},
      {0x72, {0xff6a, KEY_HELP}},      // Help
      {0x73, {0xff50, KEY_HOME}},      // Home
      {0x74, {0xff55, KEY_PAGEUP}},    // Prior
      {0x75, {0xffff, KEY_DELETE}},    // Delete (forward)
      {0x77, {0xff57, KEY_END}},       // End
      {0x79, {0xff56, KEY_PAGEDOWN}},  // Next
      {0x7B, {0xff51, KEY_LEFT}},
      {0x7C, {0xff53, KEY_RIGHT}},
      {0x7D, {0xff54, KEY_DOWN}},
      {0x7E, {0xff52, KEY_UP}},
  };
  if (auto found = kTable.find(virtualKeyCode); found != kTable.end()) return found->second;
  return std::nullopt;
}

std::optional<std::uint32_t> keysymForCodePoint(char32_t codePoint) {
  if (codePoint == U'\n' || codePoint == U'\r') return 0xff0d;
  if (codePoint == U'\t') return 0xff09;
  if (codePoint < 0x20 || (codePoint >= 0x7f && codePoint < 0xa0)) return std::nullopt;
  if (codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) return std::nullopt;
  if (codePoint <= 0xff) return static_cast<std::uint32_t>(codePoint);
  return 0x01000000u + static_cast<std::uint32_t>(codePoint);
}

std::size_t typeCodePoints(
    const std::u32string& codePoints, const std::function<bool()>& mayGoOn,
    const std::function<void(char32_t codePoint, std::uint32_t keysym)>& type) {
  char32_t previous = 0;
  std::size_t done = 0;
  for (const char32_t codePoint : codePoints) {
    if (mayGoOn && !mayGoOn()) break;
    ++done;
    const bool secondHalfOfLineBreak = previous == U'\r' && codePoint == U'\n';
    previous = codePoint;
    if (secondHalfOfLineBreak) continue;
    if (const std::optional<std::uint32_t> keysym = keysymForCodePoint(codePoint)) {
      type(codePoint, *keysym);
    }
  }
  return done;
}

const std::array<ModifierKeyOf, 4>& modifierKeys() {
  static const std::array<ModifierKeyOf, 4> kKeys{{
      {kModifierShift, {0xffe1, KEY_LEFTSHIFT}},   // Shift_L
      {kModifierControl, {0xffe3, KEY_LEFTCTRL}},  // Control_L
      {kModifierAlt, {0xffe9, KEY_LEFTALT}},       // Alt_L
      {kModifierCommand, {0xffeb, KEY_LEFTMETA}},  // Super_L
  }};
  return kKeys;
}

}  // namespace quillane
