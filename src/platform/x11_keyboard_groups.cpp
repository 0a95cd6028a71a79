#include "platform/x11_keyboard_groups.h"

// xcb's XKB header names two members `explicit`, a keyword of C++.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <vector>

namespace quillane {
namespace {

// A key type: which level a set of modifiers selects.
struct LevelRule {
  std::uint8_t modifiers = 0;  // the modifiers the type looks at
  std::vector<xcb_xkb_kt_map_entry_t> entries;

  std::uint8_t levelFor(std::uint8_t held) const {
    for (const xcb_xkb_kt_map_entry_t& entry : entries) {
      if (entry.active && entry.mods_mask == (held & modifiers)) return entry.level;
    }
    return 0;
  }
};

// The group a key of `groupInfo` is read in while `group` is active: a key with fewer groups
// wraps, clamps or redirects the group, as its out-of-range setting says. -1 for a key with none.
int keyGroup(std::uint8_t groupInfo, int group) {
  const int count = groupInfo & 0x0f;
  if (count == 0) return -1;
  if (group < count) return group;
  switch (groupInfo & 0xc0) {
    case 0x40:
      return count - 1;
    case 0x80: {
      const int target = (groupInfo >> 4) & 0x03;
      return target < count ? target : 0;
    }
    default:
      return group % count;
  }
}

// The keysym that typing asks for when it means the character of `keysym`: a character keysym
// of the map (Cyrillic_er, Greek_alpha, a Unicode keysym of a Latin-1 letter) stands for its
// character, which typing names by its Latin-1 or Unicode keysym. Function, keypad and dead keys
// stay themselves.
xcb_keysym_t characterKeysym(xcb_keysym_t keysym) {
  if (keysym >= 0xff00 && keysym < 0x1000000) return keysym;
  const std::uint32_t character = xkb_keysym_to_utf32(keysym);
  if (character < 0x20 || character == 0x7f) return keysym;
  return character <= 0xff ? character : 0x1000000u + character;
}

}  // namespace

bool X11KeyboardGroups::enable(X11Connection& x) {
  if (!x.hasExtension(xcb_xkb_id)) return false;
  auto answer = x.reply<xcb_xkb_use_extension_reply_t>(
      xcb_xkb_use_extension(x.raw(), XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION));
  return answer && answer->supported;
}

std::optional<X11KeyboardGroups> X11KeyboardGroups::read(
    X11Connection& x, const std::function<bool(xcb_keycode_t)>& leaveOut) {
  const xcb_setup_t* setup = xcb_get_setup(x.raw());
  auto state =
      x.reply<xcb_xkb_get_state_reply_t>(xcb_xkb_get_state(x.raw(), XCB_XKB_ID_USE_CORE_KBD));
  auto map = x.reply<xcb_xkb_get_map_reply_t>(xcb_xkb_get_map(
      x.raw(), XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS, 0,
      0, 0, setup->min_keycode,
      static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1), 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0));
  if (!state || !map) return std::nullopt;
  xcb_xkb_get_map_map_t parts{};
  xcb_xkb_get_map_map_unpack(xcb_xkb_get_map_map(map.get()), map->nTypes, map->nKeySyms,
                             map->nKeyActions, map->totalActions, map->totalKeyBehaviors,
                             map->virtualMods, map->totalKeyExplicit, map->totalModMapKeys,
                             map->totalVModMapKeys, map->present, &parts);

  std::vector<LevelRule> types;
  for (auto type = xcb_xkb_get_map_map_types_rtrn_iterator(map.get(), &parts); type.rem;
       xcb_xkb_key_type_next(&type)) {
    const xcb_xkb_kt_map_entry_t* entries = xcb_xkb_key_type_map(type.data);
    types.push_back(
        {type.data->mods_mask, {entries, entries + xcb_xkb_key_type_map_length(type.data)}});
  }
  struct Key {
    xcb_keycode_t keycode;
    const xcb_xkb_key_sym_map_t* symbols;
  };
  std::vector<Key> keys;
  X11KeyboardGroups groups;
  xcb_keycode_t keycode = map->firstKeySym;
  for (auto symbols = xcb_xkb_get_map_map_syms_rtrn_iterator(map.get(), &parts); symbols.rem;
       xcb_xkb_key_sym_map_next(&symbols), ++keycode) {
    if (leaveOut(keycode)) continue;
    keys.push_back({keycode, symbols.data});
    groups.groups_ = std::max<std::uint8_t>(groups.groups_, symbols.data->groupInfo & 0x0f);
  }

  groups.active_ = groups.ownerActive_ = state->group;
  groups.ownerLocked_ = state->lockedGroup;
  groups.heldAndLatched_ = state->baseGroup + state->latchedGroup;
  // Locked modifiers (Caps Lock, Num Lock) go with every key typed: they choose levels too.
  const std::uint8_t locked = state->lockedMods;
  std::vector<int> order{groups.active_};
  for (int group = 0; group < groups.groups_; ++group) {
    if (group != groups.active_) order.push_back(group);
  }
  for (const int group : order) {
    for (const bool shifted : {false, true}) {
      const auto held = static_cast<std::uint8_t>(locked | (shifted ? XCB_MOD_MASK_SHIFT : 0));
      for (const Key& key : keys) {
        const int keyGroupNow = keyGroup(key.symbols->groupInfo, group);
        if (keyGroupNow < 0) continue;
        const std::uint8_t typeIndex = key.symbols->kt_index[keyGroupNow];
        if (typeIndex >= types.size()) continue;
        const std::uint8_t level = types[typeIndex].levelFor(held);
        const std::size_t at = static_cast<std::size_t>(keyGroupNow) * key.symbols->width + level;
        if (level >= key.symbols->width || at >= key.symbols->nSyms) continue;
        const xcb_keysym_t keysym = xcb_xkb_key_sym_map_syms(key.symbols)[at];
        if (keysym != 0) {
          groups.places_.try_emplace(characterKeysym(keysym),
                                     Place{key.keycode, shifted, static_cast<std::uint8_t>(group)});
        }
      }
    }
  }
  return groups;
}

std::optional<X11KeyboardGroups::Place> X11KeyboardGroups::place(xcb_keysym_t keysym) const {
  const auto found = places_.find(keysym);
  if (found == places_.end()) return std::nullopt;
  return found->second;
}

void X11KeyboardGroups::select(X11Connection& x, std::uint8_t group) {
  if (group == active_) return;
  lock(x, group);
  active_ = group;
  changed_ = true;
}

void X11KeyboardGroups::restore(X11Connection& x) {
  if (!changed_) return;
  xcb_xkb_latch_lock_state(x.raw(), XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, ownerLocked_, 0, 0, 0);
  changed_ = false;
  active_ = ownerActive_;
}

void X11KeyboardGroups::lock(X11Connection& x, std::uint8_t effectiveGroup) {
  // The active group is the locked one plus what held and latched group keys add, wrapped.
  const int count = groups_;
  const int locked = ((effectiveGroup - heldAndLatched_) % count + count) % count;
  xcb_xkb_latch_lock_state(x.raw(), XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1,
                           static_cast<std::uint8_t>(locked), 0, 0, 0);
}

}  // namespace quillane
