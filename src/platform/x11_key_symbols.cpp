#include "platform/x11_key_symbols.h"

#include <unordered_map>

#include "platform/input_injector.h"

namespace quillane {

std::optional<xcb_keysym_t> keysymForVirtualKeyCode(std::uint16_t virtualKeyCode) {
  // Letters and punctuation by their unshifted symbol, then the named keys.
  static const std::unordered_map<std::uint16_t, xcb_keysym_t> kTable{
      {0x00, 'a'},        {0x01, 's'},    {0x02, 'd'},    {0x03, 'f'},
      {0x04, 'h'},        {0x05, 'g'},    {0x06, 'z'},    {0x07, 'x'},
      {0x08, 'c'},        {0x09, 'v'},    {0x0A, 0xa7},   {0x0B, 'b'},
      {0x0C, 'q'},        {0x0D, 'w'},    {0x0E, 'e'},    {0x0F, 'r'},
      {0x10, 'y'},        {0x11, 't'},    {0x12, '1'},    {0x13, '2'},
      {0x14, '3'},        {0x15, '4'},    {0x16, '6'},    {0x17, '5'},
      {0x18, '='},        {0x19, '9'},    {0x1A, '7'},    {0x1B, '-'},
      {0x1C, '8'},        {0x1D, '0'},    {0x1E, ']'},    {0x1F, 'o'},
      {0x20, 'u'},        {0x21, '['},    {0x22, 'i'},    {0x23, 'p'},
      {0x25, 'l'},        {0x26, 'j'},    {0x27, '\''},   {0x28, 'k'},
      {0x29, ';'},        {0x2A, '\\'},   {0x2B, ','},    {0x2C, '/'},
      {0x2D, 'n'},        {0x2E, 'm'},    {0x2F, '.'},    {0x31, ' '},
      {0x32, '`'},        {0x24, 0xff0d},  // Return
      {0x30, 0xff09},                      // Tab
      {0x33, 0xff08},                      // BackSpace
      {0x35, 0xff1b},                      // Escape
      {0x36, 0xffec},                      // Super_R
      {0x37, 0xffeb},                      // Super_L
      {0x38, 0xffe1},                      // Shift_L
      {0x39, 0xffe5},                      // Caps_Lock
      {0x3A, 0xffe9},                      // Alt_L
      {0x3B, 0xffe3},                      // Control_L
      {0x3C, 0xffe2},                      // Shift_R
      {0x3D, 0xffea},                      // Alt_R
      {0x3E, 0xffe4},                      // Control_R
      {0x41, 0xffae},                      // KP_Decimal
      {0x43, 0xffaa},                      // KP_Multiply
      {0x45, 0xffab},                      // KP_Add
      {0x47, 0xff0b},                      // Clear
      {0x48, 0x1008ff13},                  // XF86AudioRaiseVolume
      {0x49, 0x1008ff11},                  // XF86AudioLowerVolume
      {0x4A, 0x1008ff12},                  // XF86AudioMute
      {0x4B, 0xffaf},                      // KP_Divide
      {0x4C, 0xff8d},                      // KP_Enter
      {0x4E, 0xffad},                      // KP_Subtract
      {0x51, 0xffbd},                      // KP_Equal
      {0x52, 0xffb0},     {0x53, 0xffb1}, {0x54, 0xffb2}, {0x55, 0xffb3},
      {0x56, 0xffb4},     {0x57, 0xffb5}, {0x58, 0xffb6}, {0x59, 0xffb7},
      {0x5B, 0xffb8},     {0x5C, 0xffb9},  // KP_0..9
      {0x7A, 0xffbe},     {0x78, 0xffbf}, {0x63, 0xffc0}, {0x76, 0xffc1},
      {0x60, 0xffc2},  // F1..F5
      {0x61, 0xffc3},     {0x62, 0xffc4}, {0x64, 0xffc5}, {0x65, 0xffc6},
      {0x6D, 0xffc7},  // F6..F10
      {0x67, 0xffc8},     {0x6F, 0xffc9}, {0x69, 0xffca}, {0x6B, 0xffcb},
      {0x71, 0xffcc},  // F11..F15
      {0x6A, 0xffcd},     {0x40, 0xffce}, {0x4F, 0xffcf}, {0x50, 0xffd0},
      {0x5A, 0xffd1},  // F16..F20
      {0x72, 0xff6a},  // Help
      {0x73, 0xff50},  // Home
      {0x74, 0xff55},  // Prior (Page Up)
      {0x75, 0xffff},  // Delete (forward)
      {0x77, 0xff57},  // End
      {0x79, 0xff56},  // Next (Page Down)
      {0x7B, 0xff51},  // Left
      {0x7C, 0xff53},  // Right
      {0x7D, 0xff54},  // Down
      {0x7E, 0xff52},  // Up
  };
  if (auto found = kTable.find(virtualKeyCode); found != kTable.end()) return found->second;
  return std::nullopt;
}

std::optional<xcb_keysym_t> keysymForCodePoint(char32_t codePoint) {
  if (codePoint == U'\n' || codePoint == U'\r') return 0xff0d;
  if (codePoint == U'\t') return 0xff09;
  if (codePoint < 0x20 || (codePoint >= 0x7f && codePoint < 0xa0)) return std::nullopt;
  if (codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) return std::nullopt;
  if (codePoint <= 0xff) return static_cast<xcb_keysym_t>(codePoint);
  return 0x01000000u + static_cast<xcb_keysym_t>(codePoint);
}

std::size_t typeCodePoints(const std::u32string& codePoints, const std::function<bool()>& mayGoOn,
                           const std::function<void(xcb_keysym_t)>& type) {
  char32_t previous = 0;
  std::size_t done = 0;
  for (const char32_t codePoint : codePoints) {
    if (mayGoOn && !mayGoOn()) break;
    ++done;
    const bool secondHalfOfLineBreak = previous == U'\r' && codePoint == U'\n';
    previous = codePoint;
    if (secondHalfOfLineBreak) continue;
    if (const std::optional<xcb_keysym_t> keysym = keysymForCodePoint(codePoint)) type(*keysym);
  }
  return done;
}

const std::array<std::pair<unsigned, xcb_keysym_t>, 4>& modifierKeysyms() {
  static const std::array<std::pair<unsigned, xcb_keysym_t>, 4> kKeys{{
      {kModifierShift, 0xffe1},    // Shift_L
      {kModifierControl, 0xffe3},  // Control_L
      {kModifierAlt, 0xffe9},      // Alt_L
      {kModifierCommand, 0xffeb},  // Super_L
  }};
  return kKeys;
}

}  // namespace quillane
