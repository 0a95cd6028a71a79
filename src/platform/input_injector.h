#pragma once
// Synthetic pointer, scroll, key and text input on the local display, as if the owner used the
// mouse and keyboard at the computer. Calls may come from several threads and are serialised;
// each call has been handled by the display when it returns.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillane {

enum class PointerButton { left, right };

// Modifier keys held around a pointer action or a key press; bits of a mask.
enum ModifierKey : unsigned {
  kModifierShift = 1u << 0,
  kModifierControl = 1u << 1,
  kModifierAlt = 1u << 2,
  kModifierCommand = 1u << 3,
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // Whether the display takes synthetic input now (reached, and with the extension for it).
  // Never waits for input under way (typing takes seconds): meanwhile the last answer stands.
  virtual bool available() = 0;
  // Moves the pointer to the point in global pixel coordinates (the server keeps it on screen).
  virtual void movePointer(std::int32_t x, std::int32_t y) = 0;
  virtual void pressButton(PointerButton button, bool down) = 0;
  // Scrolls by pixel amounts (positive: up and left), turned into wheel clicks, never more than
  // kMaxScrollClicks per direction.
  virtual void scrollPixels(std::int32_t deltaX, std::int32_t deltaY) = 0;
  // Presses or releases the modifier keys of the mask.
  virtual void holdModifiers(unsigned modifiers, bool down) = 0;
  // Presses and releases the key of the phone's virtual key code with the modifiers held; false
  // (and nothing pressed) when the code names no key this injector knows.
  virtual bool pressKey(std::uint16_t virtualKeyCode, unsigned modifiers) = 0;
  // Types each code point, whether or not the keyboard has a key for it (but for those of
  // untypableCharacters, which are skipped), as long as `mayGoOn` (when given) says so before
  // each one, and every few milliseconds while a key waits for the desktop's programs to catch
  // up; it is first asked once this call has the display to itself (other input done), so a time
  // bound it keeps counts typing only. Returns how many code points it went through, typed or
  // skipped as untypable: all of them unless `mayGoOn` stopped it or the desktop stopped taking
  // keys part way (none when it cannot be reached).
  virtual std::size_t typeText(const std::u32string& codePoints,
                               const std::function<bool()>& mayGoOn = {}) = 0;
  // The characters of `codePoints` that typeText would not type (where the desktop types only
  // the characters of its keyboard layout), each once, in the order they first appear; empty
  // where every character is typed. May open what typing needs (a sharing session).
  virtual std::u32string untypableCharacters(const std::u32string&) { return {}; }
  // The owner's refusal and the ask of the desktop's own permission dialog, where it has one:
  // as ScreenCapturer's (the same dialog grants both).
  virtual std::optional<std::string> ownerRefusal() { return std::nullopt; }
  virtual void askOwner() {}
  virtual std::optional<std::string> awaitOwnerAnswer() { return std::nullopt; }

  // Pixels of scrolling per wheel click, and the most clicks one scroll makes per direction.
  static constexpr std::int32_t kScrollPixelsPerClick = 40;
  static constexpr std::int32_t kMaxScrollClicks = 50;
  // The wheel clicks of a scroll of `pixels` in one direction: every started click counts, at
  // most kMaxScrollClicks.
  static std::int32_t wheelClicks(std::int32_t pixels) {
    const std::int64_t magnitude = pixels < 0 ? -static_cast<std::int64_t>(pixels) : pixels;
    const std::int64_t clicks = (magnitude + kScrollPixelsPerClick - 1) / kScrollPixelsPerClick;
    return static_cast<std::int32_t>(clicks < kMaxScrollClicks ? clicks : kMaxScrollClicks);
  }
};

// The injector of the X display `displayName` (DISPLAY when empty), through the XTEST extension.
std::unique_ptr<InputInjector> makeInputInjector(const std::string& displayName = {});

}  // namespace quillane
