// A keymap that grows a key for each keysym asked for.
#include "platform/virtual_keymap.h"

#include <xkbcommon/xkbcommon.h>

#include <limits>

#include "platform/input_injector.h"

namespace quillane {
namespace {

std::string keysymName(std::uint32_t keysym) {
  char name[64];
  if (xkb_keysym_get_name(keysym, name, sizeof name) < 0) return "NoSymbol";
  return name;
}

}  // namespace

VirtualKeymap::VirtualKeymap() {
  place(kShiftKeycode, XKB_KEY_Shift_L, true);
  place(kControlKeycode, XKB_KEY_Control_L, true);
  place(kAltKeycode, XKB_KEY_Alt_L, true);
  place(kSuperKeycode, XKB_KEY_Super_L, true);
  for (std::uint32_t keysym = 0x20; keysym < 0x7f; ++keysym) keycodeFor(keysym);
  changed_ = true;
}

void VirtualKeymap::place(std::uint32_t keycode, std::uint32_t keysym, bool pinned) {
  keys_[keycode] = Key{keysym, ++uses_, pinned};
  byKeysym_[keysym] = keycode;
  changed_ = true;
}

std::uint32_t VirtualKeymap::keycodeFor(std::uint32_t keysym) {
  if (const auto known = byKeysym_.find(keysym); known != byKeysym_.end()) {
    keys_[known->second].lastUse = ++uses_;
    return known->second;
  }
  // A free keycode, else the one used least recently.
  std::uint32_t chosen = 0;
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  for (std::uint32_t keycode = kFirstKeycode; keycode <= kLastKeycode; ++keycode) {
    const auto key = keys_.find(keycode);
    if (key == keys_.end()) {
      chosen = keycode;
      break;
    }
    if (!key->second.pinned && key->second.lastUse < oldest) {
      oldest = key->second.lastUse;
      chosen = keycode;
    }
  }
  if (const auto taken = keys_.find(chosen); taken != keys_.end()) {
    byKeysym_.erase(taken->second.keysym);
  }
  place(chosen, keysym, false);
  return chosen;
}

std::string VirtualKeymap::text() {
  changed_ = false;
  std::string keycodes;
  std::string symbols;
  for (const auto& [keycode, key] : keys_) {
    const std::string name = "<K" + std::to_string(keycode) + ">";
    keycodes += "    " + name + " = " + std::to_string(keycode) + ";\n";
    std::string levels = keysymName(key.keysym);
    const std::uint32_t upper = xkb_keysym_to_upper(key.keysym);
    if (upper != key.keysym && xkb_keysym_to_lower(upper) == key.keysym) {
      levels += ", " + keysymName(upper);
    }
    symbols += "    key " + name + " { [ " + levels + " ] };\n";
  }
  symbols += "    modifier_map Shift { <K" + std::to_string(kShiftKeycode) + "> };\n";
  symbols += "    modifier_map Control { <K" + std::to_string(kControlKeycode) + "> };\n";
  symbols += "    modifier_map Mod1 { <K" + std::to_string(kAltKeycode) + "> };\n";
  symbols += "    modifier_map Mod4 { <K" + std::to_string(kSuperKeycode) + "> };\n";
  return "xkb_keymap {\n"
         "  xkb_keycodes \"quillane\" {\n"
         "    minimum = 8;\n"
         "    maximum = 255;\n" +
         keycodes +
         "  };\n"
         "  xkb_types \"quillane\" { include \"complete\" };\n"
         "  xkb_compat \"quillane\" { include \"complete\" };\n"
         "  xkb_symbols \"quillane\" {\n" +
         symbols +
         "  };\n"
         "};\n";
}

std::uint32_t VirtualKeymap::modifierMask(unsigned modifiers) {
  // The real modifiers' bits: Shift 0, Control 2, Mod1 3, Mod4 6.
  std::uint32_t mask = 0;
  if (modifiers & kModifierShift) mask |= 1u << 0;
  if (modifiers & kModifierControl) mask |= 1u << 2;
  if (modifiers & kModifierAlt) mask |= 1u << 3;
  if (modifiers & kModifierCommand) mask |= 1u << 6;
  return mask;
}

}  // namespace quillane
