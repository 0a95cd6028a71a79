// The X11 input injector: XTEST fake input for the pointer, the wheel buttons (4 and 5 vertical,
// 6 and 7 horizontal) and keys. A character is typed on its key in the layout group that has it
// (the owner's active group first; another group is locked for it and the owner's locked again
// at the end of the call). Keys and characters that no group has are typed by lending a spare
// keycode (one without symbols) their keysym and pressing it; lent keycodes keep their keysym for
// later characters and get their empty map back when the injector goes away.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/input_injector.h"
#include "platform/phone_keys.h"
#include "platform/x11_connection.h"
#include "platform/x11_key_reader_watch.h"
#include "platform/x11_keyboard_groups.h"

namespace quillane {
namespace {

// A client translates a key event with the keyboard map as it stands when it reads the event, so
// a lent keycode is lent to another character only once the window with the focus has read its
// last use (it answered a ping sent after it), or, where that cannot be known (a window that
// takes no pings), this long after its last use: longer than a busy program plausibly keeps its
// keys unread. Typing then waits when every spare keycode is that recent.
constexpr std::chrono::milliseconds kUnreadReuseAfter{5000};
// How often typing that waits for clients asks whether it may go on.
constexpr std::chrono::milliseconds kWaitStep{10};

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

// Where a keysym sits: its keycode, and whether Shift selects it (in the group now active).
struct KeyPlace {
  xcb_keycode_t keycode = 0;
  bool shifted = false;
};

class X11InputInjector final : public InputInjector {
 public:
  explicit X11InputInjector(std::string displayName) : displayName_(std::move(displayName)) {}
  ~X11InputInjector() override {
    std::lock_guard guard(lock_);
    watch_.reset();
    if (!connection_ || !connection_->usable() || !xtest_) return;
    spares_.giveBack(*connection_, keyboardMap(*connection_));
  }

  // Typing holds the lock for seconds: while anything holds it, the answer of the last look at
  // the display stands (the holder has just looked), so a status report never waits on typing.
  // Before the first look has been answered there is no answer yet: its holder is waited for.
  bool available() override {
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) {
      if (looked_.load()) return reachable_.load();
      guard.lock();
    }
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
    const std::optional<PhoneKey> key = phoneKeyForVirtualKeyCode(virtualKeyCode);
    if (!key) return false;
    std::lock_guard guard(lock_);
    X11Connection* c = connection();
    if (!c) return true;
    const KeyboardMap map = keyboardMap(*c);
    Remapping remapping(*c, map, spares_, *watch_, xkb_);
    const std::optional<KeyPlace> place = remapping.place(key->keysym);
    if (!place) return true;
    fakeModifiers(*c, map, modifiers, true);
    if (place->shifted && !(modifiers & kModifierShift))
      fakeModifiers(*c, map, kModifierShift, true);
    fakeKey(*c, place->keycode);
    if (place->shifted && !(modifiers & kModifierShift)) {
      fakeModifiers(*c, map, kModifierShift, false);
    }
    fakeModifiers(*c, map, modifiers, false);
    remapping.finish();
    c->sync();
    return true;
  }

  std::size_t typeText(const std::u32string& codePoints,
                       const std::function<bool()>& mayGoOn) override {
    std::lock_guard guard(lock_);
    X11Connection* c = connection();
    if (!c) return 0;
    const KeyboardMap map = keyboardMap(*c);
    // A server gone part way takes no more keys: what was typed is counted.
    const std::function<bool()> goOn = [&] { return c->usable() && (!mayGoOn || mayGoOn()); };
    Remapping remapping(*c, map, spares_, *watch_, xkb_, goOn);
    const std::size_t done = typeCodePoints(codePoints, goOn, [&](char32_t, std::uint32_t keysym) {
      const std::optional<KeyPlace> place = remapping.place(keysym);
      if (!place) return;
      if (place->shifted) fakeModifiers(*c, map, kModifierShift, true);
      fakeKey(*c, place->keycode);
      if (place->shifted) fakeModifiers(*c, map, kModifierShift, false);
    });
    remapping.finish();
    c->sync();
    // The character whose key waited when `mayGoOn` said no was gone through but not typed.
    return remapping.stopped() ? done - 1 : done;
  }

 private:
  // Spare keycodes (ones without symbols) lent to keysyms the keyboard map lacks. A client
  // translates a key event with the map as it stands when it reads the event, so a keycode is
  // remapped only once its last use has been read (see kUnreadReuseAfter): the ring lends the
  // least recently used keycode, keeps what it lent across calls (typing the same character again
  // needs no change at all) and gives the keycodes back only when the injector goes away.
  class SpareKeys {
   public:
    struct Use {
      std::chrono::steady_clock::time_point at;
      X11KeyReaderWatch::Mark mark;  // taken before the key of the use is typed
    };

    // Takes in the keycodes of `map` without symbols; drops lent ones somebody else remapped.
    void refresh(const KeyboardMap& map) {
      std::deque<xcb_keycode_t> ring;
      std::vector<bool> seen(256, false);
      for (const xcb_keycode_t keycode : ring_) {
        const std::size_t index = static_cast<std::size_t>(keycode - map.first);
        if (index >= map.keycodeCount()) continue;
        const auto lent = lent_.find(keycode);
        const xcb_keysym_t expected = lent == lent_.end() ? 0 : lent->second;
        if (symbolsAre(map, index, expected)) {
          ring.push_back(keycode);
          seen[keycode] = true;
        } else if (lent != lent_.end()) {
          lent_.erase(lent);
        }
      }
      // Keycodes newly found empty have no recent use: they go first.
      for (std::size_t index = map.keycodeCount(); index-- > 0;) {
        const auto keycode = static_cast<xcb_keycode_t>(map.first + index);
        if (!seen[keycode] && symbolsAre(map, index, 0)) ring.push_front(keycode);
      }
      ring_ = std::move(ring);
    }

    bool isLent(xcb_keycode_t keycode) const { return lent_.contains(keycode); }

    // The keycode lent to `keysym`, lending the least recently used one when none is, for a use
    // now. A keycode about to be remapped had its last use before every other spare keycode's:
    // unless that use has been read, `waitRead` is first given it; when it returns false (typing
    // was stopped meanwhile), nothing is lent. Absent then and without spare keycodes.
    std::optional<xcb_keycode_t> lend(X11Connection& x, const KeyboardMap& map, xcb_keysym_t keysym,
                                      X11KeyReaderWatch& watch,
                                      const std::function<bool(const Use&)>& waitRead) {
      for (auto it = ring_.begin(); it != ring_.end(); ++it) {
        const auto lent = lent_.find(*it);
        if (lent == lent_.end() || lent->second != keysym) continue;
        const xcb_keycode_t keycode = *it;
        ring_.erase(it);
        ring_.push_back(keycode);
        lastUse_[keycode] = {std::chrono::steady_clock::now(), watch.mark()};
        return keycode;
      }
      if (ring_.empty()) return std::nullopt;
      // Asks early whether the keys typed so far have been read, so that the answer is often
      // there by the time a keycode's turn comes round again.
      watch.ask();
      const xcb_keycode_t keycode = ring_.front();
      if (const auto used = lastUse_.find(keycode);
          used != lastUse_.end() && !read(watch, used->second) && !waitRead(used->second)) {
        return std::nullopt;
      }
      ring_.pop_front();
      ring_.push_back(keycode);
      setSymbol(x, map, keycode, keysym);
      lent_[keycode] = keysym;
      lastUse_[keycode] = {std::chrono::steady_clock::now(), watch.mark()};
      return keycode;
    }

    // Whether the window has read `use`, or it is so old that it must have.
    static bool read(const X11KeyReaderWatch& watch, const Use& use) {
      return watch.hasRead(use.mark) ||
             std::chrono::steady_clock::now() >= use.at + kUnreadReuseAfter;
    }

    std::size_t size() const { return ring_.size(); }

    // Gives every lent keycode its empty map back.
    void giveBack(X11Connection& x, const KeyboardMap& map) {
      if (lent_.empty()) return;
      for (const auto& [keycode, keysym] : lent_) setSymbol(x, map, keycode, 0);
      lent_.clear();
      x.sync();
    }

    void forget() {
      ring_.clear();
      lent_.clear();
      lastUse_.clear();
    }

   private:
    // Whether the keycode at `index` holds `keysym` and nothing else (the server may keep it in
    // fewer columns than it was given); no symbol at all for keysym 0.
    static bool symbolsAre(const KeyboardMap& map, std::size_t index, xcb_keysym_t keysym) {
      if (map.perKeycode == 0 || map.at(index, 0) != keysym) return false;
      for (std::size_t column = 1; column < map.perKeycode; ++column) {
        const xcb_keysym_t held = map.at(index, column);
        if (held != keysym && held != 0) return false;
      }
      return true;
    }
    static void setSymbol(X11Connection& x, const KeyboardMap& map, xcb_keycode_t keycode,
                          xcb_keysym_t keysym) {
      const std::vector<xcb_keysym_t> symbols(map.perKeycode, keysym);
      xcb_change_keyboard_mapping(x.raw(), 1, keycode, map.perKeycode, symbols.data());
    }

    std::deque<xcb_keycode_t> ring_;  // least recently used first
    std::map<xcb_keycode_t, xcb_keysym_t> lent_;
    // When each keycode lent so far was last used.
    std::map<xcb_keycode_t, Use> lastUse_;
  };

  // The keys of one call: where each keysym sits, lending spare keycodes as needed. A keycode's
  // remapping waits for the window to read its last use; `mayGoOn`, when given, is asked on the
  // way, and once it says no nothing more is placed. `finish` (or the end of the call) locks the
  // owner's layout group again where a character needed another.
  class Remapping {
   public:
    Remapping(X11Connection& connection, const KeyboardMap& map, SpareKeys& spares,
              X11KeyReaderWatch& watch, bool xkb, std::function<bool()> mayGoOn = nullptr)
        : x_(connection), map_(map), spares_(spares), watch_(watch), mayGoOn_(std::move(mayGoOn)) {
      spares_.refresh(map);
      if (xkb) {
        groups_ = X11KeyboardGroups::read(
            x_, [this](xcb_keycode_t keycode) { return spares_.isLent(keycode); });
      }
      watch_.begin();
    }
    ~Remapping() { finish(); }
    Remapping(const Remapping&) = delete;
    Remapping& operator=(const Remapping&) = delete;

    // Whether `mayGoOn` said no while a keycode waited: the keysym then asked for was not placed.
    bool stopped() const { return stopped_; }

    // The key of `keysym` in the group now active: in the keyboard map (unshifted or shifted,
    // the owner's group first, another one locked for it), else a spare keycode lent to it (read
    // alike in every group). Absent when the map has no spare keycode at all.
    std::optional<KeyPlace> place(xcb_keysym_t keysym) {
      if (groups_) {
        if (const auto place = groups_->place(keysym)) {
          groups_->select(x_, place->group);
          return KeyPlace{place->keycode, place->shifted};
        }
      } else {
        // Without XKB: the first group's columns of the core map.
        for (std::size_t column = 0; column < std::min<std::size_t>(2, map_.perKeycode); ++column) {
          for (std::size_t index = 0; index < map_.keycodeCount(); ++index) {
            const auto keycode = static_cast<xcb_keycode_t>(map_.first + index);
            if (map_.at(index, column) == keysym && !spares_.isLent(keycode)) {
              return KeyPlace{keycode, column == 1};
            }
          }
        }
      }
      if (stopped_) return std::nullopt;
      const std::optional<xcb_keycode_t> keycode =
          spares_.lend(x_, map_, keysym, watch_, [this](const SpareKeys::Use& last) {
            // Reads what has come meanwhile (the server delivers the last use first).
            x_.sync();
            while (!SpareKeys::read(watch_, last)) {
              if (!x_.usable() || (mayGoOn_ && !mayGoOn_())) {
                stopped_ = true;
                return false;
              }
              watch_.ask();
              x_.readEvents(kWaitStep);
            }
            return true;
          });
      if (!keycode) return std::nullopt;
      return KeyPlace{*keycode, false};
    }

    // Locks the owner's group again (when a character needed another) and stops asking the
    // window whether it has read its keys.
    void finish() {
      if (groups_) groups_->restore(x_);
      watch_.rest();
      xcb_flush(x_.raw());
    }

   private:
    X11Connection& x_;
    const KeyboardMap& map_;
    SpareKeys& spares_;
    X11KeyReaderWatch& watch_;
    std::optional<X11KeyboardGroups> groups_;
    const std::function<bool()> mayGoOn_;
    bool stopped_ = false;
  };

  // Under `lock_`.
  X11Connection* connection() {
    if (!connection_ || !connection_->usable()) {
      spares_.forget();
      watch_.reset();
      connection_ = X11Connection::open(displayName_);
      xtest_ = connection_ && connection_->hasExtension(xcb_test_id);
      if (xtest_) {
        xkb_ = X11KeyboardGroups::enable(*connection_);
        watch_ = std::make_unique<X11KeyReaderWatch>(*connection_);
      }
    }
    reachable_ = xtest_;
    looked_ = true;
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
    for (const ModifierKeyOf& modifier : modifierKeys()) {
      if (!(modifiers & modifier.bit)) continue;
      for (std::size_t index = 0; index < map.keycodeCount(); ++index) {
        if (map.at(index, 0) != modifier.key.keysym) continue;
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
    const std::int32_t clicks = wheelClicks(pixels);
    const std::uint8_t button = pixels > 0 ? positiveButton : negativeButton;
    for (std::int32_t i = 0; i < clicks; ++i) {
      fakeButton(c, button, true);
      fakeButton(c, button, false);
    }
  }

  const std::string displayName_;
  std::mutex lock_;
  std::unique_ptr<X11Connection> connection_;
  bool xtest_ = false;
  bool xkb_ = false;  // whether the server has XKB, and layout groups can be read
  std::unique_ptr<X11KeyReaderWatch> watch_;  // of connection_
  SpareKeys spares_;
  // Whether the last look at the display found it with the extension, and whether there was a
  // look yet; read without the lock.
  std::atomic<bool> reachable_{false};
  std::atomic<bool> looked_{false};
};

}  // namespace

std::unique_ptr<InputInjector> makeInputInjector(const std::string& displayName) {
  return std::make_unique<X11InputInjector>(displayName);
}

}  // namespace quillane
