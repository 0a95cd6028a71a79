// The virtual keyboard's own keymap, compiled by xkbcommon as a compositor would.
#include "platform/virtual_keymap.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>

#include "platform/input_injector.h"

namespace quillane {
namespace {

// What the keymap's text types with the key of `keycode` on `level` (0 plain, 1 shifted).
class CompiledKeymap {
 public:
  explicit CompiledKeymap(const std::string& text)
      : context_(xkb_context_new(XKB_CONTEXT_NO_FLAGS), xkb_context_unref),
        keymap_(xkb_keymap_new_from_string(context_.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                           XKB_KEYMAP_COMPILE_NO_FLAGS),
                xkb_keymap_unref) {}

  bool compiled() const { return keymap_ != nullptr; }

  xkb_keysym_t keysym(std::uint32_t keycode, xkb_level_index_t level = 0) const {
    const xkb_keysym_t* keysyms = nullptr;
    const int count = xkb_keymap_key_get_syms_by_level(keymap_.get(), keycode, 0, level, &keysyms);
    return count > 0 ? keysyms[0] : XKB_KEY_NoSymbol;
  }

  // The depressed-modifier mask the key of `keycode` gives while held.
  std::uint32_t modifiersWhileHeld(std::uint32_t keycode) const {
    std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(xkb_state_new(keymap_.get()),
                                                                 xkb_state_unref);
    xkb_state_update_key(state.get(), keycode, XKB_KEY_DOWN);
    return xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_DEPRESSED);
  }

 private:
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context_;
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap_;
};

TEST(VirtualKeymapTest, ModifierKeysSetTheMasksTheInjectorSends) {
  VirtualKeymap keymap;
  const CompiledKeymap compiled(keymap.text());
  ASSERT_TRUE(compiled.compiled());
  const struct {
    std::uint32_t keycode;
    unsigned modifier;
  } cases[] = {
      {VirtualKeymap::kShiftKeycode, kModifierShift},
      {VirtualKeymap::kControlKeycode, kModifierControl},
      {VirtualKeymap::kAltKeycode, kModifierAlt},
      {VirtualKeymap::kSuperKeycode, kModifierCommand},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compiled.modifiersWhileHeld(c.keycode), VirtualKeymap::modifierMask(c.modifier))
        << c.keycode;
  }
}

TEST(VirtualKeymapTest, AsciiIsThereFromTheStartAndLettersCarryTheirCapital) {
  VirtualKeymap keymap;
  const CompiledKeymap compiled(keymap.text());
  ASSERT_TRUE(compiled.compiled());
  EXPECT_FALSE(keymap.changed());
  const std::uint32_t a = keymap.keycodeFor('a');
  EXPECT_EQ(compiled.keysym(a), 'a');
  EXPECT_EQ(compiled.keysym(a, 1), 'A');
  EXPECT_EQ(compiled.keysym(keymap.keycodeFor('~')), '~');
  EXPECT_FALSE(keymap.changed());
}

TEST(VirtualKeymapTest, OtherCharactersGetKeysAndTheLeastRecentlyUsedGiveWay) {
  VirtualKeymap keymap;
  keymap.text();
  const std::uint32_t euro = keymap.keycodeFor(0x10020ac);
  EXPECT_TRUE(keymap.changed());
  EXPECT_EQ(CompiledKeymap(keymap.text()).keysym(euro), 0x10020acu);
  // More ideographs than there are keycodes: the keymap stays whole, the modifiers stay, and
  // the last ones asked for are all there.
  keymap.keycodeFor('q');
  std::vector<std::pair<std::uint32_t, std::uint32_t>> recent;
  for (std::uint32_t keysym = 0x1004e00; keysym < 0x1004e00 + 400; ++keysym) {
    recent.emplace_back(keysym, keymap.keycodeFor(keysym));
    if (recent.size() > 100) recent.erase(recent.begin());
  }
  const CompiledKeymap compiled(keymap.text());
  ASSERT_TRUE(compiled.compiled());
  for (const auto& [keysym, keycode] : recent) EXPECT_EQ(compiled.keysym(keycode), keysym);
  EXPECT_EQ(compiled.keysym(VirtualKeymap::kShiftKeycode), XKB_KEY_Shift_L);
  EXPECT_EQ(compiled.keysym(VirtualKeymap::kSuperKeycode), XKB_KEY_Super_L);
  // A key asked for again before the flood is gone; asking gives it a key anew.
  EXPECT_NE(compiled.keysym(euro), 0x10020acu);
  const std::uint32_t euroAgain = keymap.keycodeFor(0x10020ac);
  EXPECT_EQ(CompiledKeymap(keymap.text()).keysym(euroAgain), 0x10020acu);
}

}  // namespace
}  // namespace quillane
