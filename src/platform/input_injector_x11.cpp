// The X11 input injector: XTEST fake input for the pointer, the wheel buttons (4 and 5 vertical,
// 6 and 7 horizontal) and keys. Keys and characters that the keyboard map lacks are typed by
// mapping a spare keycode (one without symbols) to their keysym, pressing it, and restoring the
// keycode once the clients have had a moment to read the new map.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/input_injector.h"
#include "platform/x11_connection.h"
#include "platform/x11_key_symbols.h"

namespace quillane {
namespace {

// How long clients get to read a changed keyboard map before a remapped keycode changes again.
constexpr std::chrono::milliseconds kRemapSettleTime{40};

constexpr std::uint8_t kWheelUp = 4;
constexpr std::uint8_t kWheelDown = 5;
constexpr std::uint8_t kWheelLeft = 6;
constexpr std::uint8_t kWheelRight = 7;

// The keyboard map as the server has it: `perKeycode` keysyms per keycode from `first`.
struct KeyboardMap {
  xcb_keycode_t first = 0;
  std::uint8_t perKeycode = 0;
  std::vector<xcb_keysym_t> symbols;

  std::size_t keycodeCount() const { return perKeycode ? symbols.size() / perKeycode : 0; }
  xcb_keysym_t at(std::size_t index, std::size_t column) const {
    return symbols[index * perKeycode + column];
  }
};

// Where a keysym sits: its keycode, and whether Shift selects it.
struct KeyPlace {
  xcb_keycode_t keycode = 0;
  bool shifted = false;
};

class X11InputInjector final : public InputInjector {
 public:
  explicit X11InputInjector(std::string displayName) : displayName_(std::move(displayName)) {}

  // Typing holds the lock for seconds: while anything holds it, the answer of the last look at
  // the display stands (the holder has just looked), so a status report never waits on typing.
  bool available() override {
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) return reachable_.load();
    return connection() != nullptr;
  }

  void movePointer(std::int32_t x, std::int32_t y) override {
    std::lock_guard guard(lock_);
    X11Connection* c = connection();
    if (!c) return;
    auto clamp = [](std::int32_t value) {
      return static_cast<std::int16_t>(std::clamp<std::int32_t>(value, -32768, 32767));
    };
    xcb_test_fake_input(c->raw(), XCB_MOTION_NOTIFY, /*detail=absolute*/ 0, XCB_CURRENT_TIME,
                        c->root(), clamp(x), clamp(y), 0);
    c->sync();
  }

  void pressButton(PointerButton button, bool down) override {
    std::lock_guard guard(lock_);
    X11Connection* c = connection();
    if (!c) return;
    fakeButton(*c, button == PointerButton::left ? 1 : 3, down);
    c->sync();
  }

  void scrollPixels(std::int32_t deltaX, std::int32_t deltaY) override {
    std::lock_guard guard(lock_);
    X11Connection* c = connection();
    if (!c) return;
    clickWheel(*c, deltaY, kWheelUp, kWheelDown);
    clickWheel(*c, deltaX, kWheelLeft, kWheelRight);
    c->sync();
  }

  void holdModifiers(unsigned modifiers, bool down) override {
    std::lock_guard guard(lock_);
    X11Connection* c = connection();
    if (!c) return;
    const KeyboardMap map = keyboardMap(*c);
    fakeModifiers(*c, map, modifiers, down);
    c->sync();
  }

  bool pressKey(std::uint16_t virtualKeyCode, unsigned modifiers) override {
    const std::optional<xcb_keysym_t> keysym = keysymForVirtualKeyCode(virtualKeyCode);
    if (!keysym) return false;
    std::lock_guard guard(lock_);
    X11Connection* c = connection();
    if (!c) return true;
    const KeyboardMap map = keyboardMap(*c);
    Remapping remapping(*c, map);
    const std::optional<KeyPlace> place = remapping.place(*keysym);
    if (!place) return true;
    fakeModifiers(*c, map, modifiers, true);
    if (place->shifted && !(modifiers & kModifierShift))
      fakeModifiers(*c, map, kModifierShift, true);
    fakeKey(*c, place->keycode);
    if (place->shifted && !(modifiers & kModifierShift)) {
      fakeModifiers(*c, map, kModifierShift, false);
    }
    fakeModifiers(*c, map, modifiers, false);
    remapping.restore();
    c->sync();
    return true;
  }

  std::size_t typeText(const std::u32string& codePoints,
                       const std::function<bool()>& mayGoOn) override {
    std::lock_guard guard(lock_);
    X11Connection* c = connection();
    if (!c) return codePoints.size();
    const KeyboardMap map = keyboardMap(*c);
    Remapping remapping(*c, map);
    char32_t previous = 0;
    std::size_t done = 0;
    for (const char32_t codePoint : codePoints) {
      if (mayGoOn && !mayGoOn()) break;
      ++done;
      // A CR LF line break is one Return.
      const bool secondHalfOfLineBreak = previous == U'\r' && codePoint == U'\n';
      previous = codePoint;
      if (secondHalfOfLineBreak) continue;
      const std::optional<xcb_keysym_t> keysym = keysymForCodePoint(codePoint);
      if (!keysym) continue;
      const std::optional<KeyPlace> place = remapping.place(*keysym);
      if (!place) continue;
      if (place->shifted) fakeModifiers(*c, map, kModifierShift, true);
      fakeKey(*c, place->keycode);
      if (place->shifted) fakeModifiers(*c, map, kModifierShift, false);
    }
    remapping.restore();
    c->sync();
    return done;
  }

 private:
  // Keysyms mapped onto spare keycodes for one call, restored to no symbol by `restore`.
  class Remapping {
   public:
    Remapping(X11Connection& connection, const KeyboardMap& map) : x_(connection), map_(map) {
      for (std::size_t index = 0; index < map.keycodeCount(); ++index) {
        bool empty = true;
        for (std::size_t column = 0; column < map.perKeycode; ++column) {
          empty = empty && map.at(index, column) == 0;
        }
        if (empty) spare_.push_back(static_cast<xcb_keycode_t>(map.first + index));
      }
    }
    ~Remapping() { restore(); }

    // The key of `keysym`: in the keyboard map (first or shifted column), else a spare keycode
    // mapped to it now. Absent when the map has no spare keycode at all.
    std::optional<KeyPlace> place(xcb_keysym_t keysym) {
      for (std::size_t column = 0; column < std::min<std::size_t>(2, map_.perKeycode); ++column) {
        for (std::size_t index = 0; index < map_.keycodeCount(); ++index) {
          if (map_.at(index, column) == keysym) {
            return KeyPlace{static_cast<xcb_keycode_t>(map_.first + index), column == 1};
          }
        }
      }
      if (auto mapped = mapped_.find(keysym); mapped != mapped_.end()) {
        return KeyPlace{mapped->second, false};
      }
      if (spare_.empty()) return std::nullopt;
      if (next_ == spare_.size()) {
        // Every spare keycode is in use: let the clients catch up before reusing them.
        settle();
        mapped_.clear();
        next_ = 0;
      }
      const xcb_keycode_t keycode = spare_[next_++];
      setSymbol(keycode, keysym);
      mapped_[keysym] = keycode;
      used_.push_back(keycode);
      return KeyPlace{keycode, false};
    }

    void restore() {
      if (used_.empty()) return;
      settle();
      std::sort(used_.begin(), used_.end());
      used_.erase(std::unique(used_.begin(), used_.end()), used_.end());
      for (const xcb_keycode_t keycode : used_) setSymbol(keycode, 0);
      used_.clear();
      mapped_.clear();
      next_ = 0;
      x_.sync();
    }

   private:
    void setSymbol(xcb_keycode_t keycode, xcb_keysym_t keysym) {
      const std::vector<xcb_keysym_t> symbols(map_.perKeycode, keysym);
      xcb_change_keyboard_mapping(x_.raw(), 1, keycode, map_.perKeycode, symbols.data());
    }
    void settle() {
      x_.sync();
      std::this_thread::sleep_for(kRemapSettleTime);
    }

    X11Connection& x_;
    const KeyboardMap& map_;
    std::vector<xcb_keycode_t> spare_;
    std::size_t next_ = 0;
    std::map<xcb_keysym_t, xcb_keycode_t> mapped_;
    std::vector<xcb_keycode_t> used_;
  };

  // Under `lock_`.
  X11Connection* connection() {
    if (!connection_ || !connection_->usable()) {
      connection_ = X11Connection::open(displayName_);
      xtest_ = connection_ && connection_->hasExtension(xcb_test_id);
    }
    reachable_ = xtest_;
    return xtest_ ? connection_.get() : nullptr;
  }

  static KeyboardMap keyboardMap(X11Connection& c) {
    const xcb_setup_t* setup = xcb_get_setup(c.raw());
    KeyboardMap map;
    map.first = setup->min_keycode;
    auto answer = c.reply<xcb_get_keyboard_mapping_reply_t>(xcb_get_keyboard_mapping(
        c.raw(), setup->min_keycode,
        static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)));
    if (!answer) return map;
    map.perKeycode = answer->keysyms_per_keycode;
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(answer.get());
    map.symbols.assign(symbols, symbols + xcb_get_keyboard_mapping_keysyms_length(answer.get()));
    return map;
  }

  static void fakeKey(X11Connection& c, xcb_keycode_t keycode) {
    xcb_test_fake_input(c.raw(), XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c.raw(), XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }

  static void fakeButton(X11Connection& c, std::uint8_t button, bool down) {
    xcb_test_fake_input(c.raw(), down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button,
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }

  // Modifier keys the map has no key for are left out.
  static void fakeModifiers(X11Connection& c, const KeyboardMap& map, unsigned modifiers,
                            bool down) {
    for (const auto& [bit, keysym] : modifierKeysyms()) {
      if (!(modifiers & bit)) continue;
      for (std::size_t index = 0; index < map.keycodeCount(); ++index) {
        if (map.at(index, 0) != keysym) continue;
        xcb_test_fake_input(c.raw(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE,
                            static_cast<xcb_keycode_t>(map.first + index), XCB_CURRENT_TIME,
                            XCB_NONE, 0, 0, 0);
        break;
      }
    }
  }

  static void clickWheel(X11Connection& c, std::int32_t pixels, std::uint8_t positiveButton,
                         std::uint8_t negativeButton) {
    if (pixels == 0) return;
    const std::int64_t magnitude = std::abs(static_cast<std::int64_t>(pixels));
    const std::int64_t clicks = std::min<std::int64_t>(
        (magnitude + kScrollPixelsPerClick - 1) / kScrollPixelsPerClick, kMaxScrollClicks);
    const std::uint8_t button = pixels > 0 ? positiveButton : negativeButton;
    for (std::int64_t i = 0; i < clicks; ++i) {
      fakeButton(c, button, true);
      fakeButton(c, button, false);
    }
  }

  const std::string displayName_;
  std::mutex lock_;
  std::unique_ptr<X11Connection> connection_;
  bool xtest_ = false;
  // Whether the last look at the display found it with the extension; read without the lock.
  std::atomic<bool> reachable_{false};
};

}  // namespace

std::unique_ptr<InputInjector> makeInputInjector(const std::string& displayName) {
  return std::make_unique<X11InputInjector>(displayName);
}

}  // namespace quillane
