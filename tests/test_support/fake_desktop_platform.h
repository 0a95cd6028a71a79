#pragma once
// Test doubles of the desktop's platform pieces, driven by the test through shared state: a
// screen capturer whose monitors and picture colour the test sets and whose grabs it counts (by
// the role each capturer was made for), a window list, an input injector that records what it
// was asked to post, and a console lock probe and a desktop session probe whose answers the
// test flips.
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/console_lock_probe.h"
#include "platform/desktop_session_probe.h"
#include "platform/input_injector.h"
#include "platform/screen_capturer.h"
#include "platform/window_lister.h"

namespace quillane {

class FakeScreenCapturer final : public ScreenCapturer {
 public:
  struct Control {
    std::mutex mutex;
    std::vector<ScreenMonitor> monitors{
        {.id = 7, .name = "screen", .bounds = {0, 0, 1920, 1080}, .primary = true}};
    // Blue, green, red of every grabbed pixel.
    std::array<std::uint8_t, 3> colour{10, 20, 200};
    bool reachable = true;
    bool grabsFail = false;
    // Successful grabs by role (counted after their use), and the areas grabbed.
    std::map<std::string, int> grabs;
    std::vector<ScreenRect> areas;
    // The owner's refusal in the desktop's own dialog that the capturer reports; the one that
    // becomes it when the monitors are next asked for (the dialog that use shows answered no),
    // which then lists none; and the asks and waits for the answer.
    std::optional<std::string> refusal;
    std::optional<std::string> refusalOnUse;
    int asks = 0;
    int awaits = 0;

    // Grabs of this role wait while it is paused.
    std::string pausedRole;
    std::condition_variable resumed;

    int grabCount(const std::string& role) {
      std::lock_guard guard(mutex);
      return grabs[role];
    }
    void pause(const std::string& role) {
      std::lock_guard guard(mutex);
      pausedRole = role;
    }
    void resume() {
      {
        std::lock_guard guard(mutex);
        pausedRole.clear();
      }
      resumed.notify_all();
    }
  };

  FakeScreenCapturer(std::shared_ptr<Control> control, std::string role)
      : control_(std::move(control)), role_(std::move(role)) {}

  bool reachable() override {
    std::lock_guard guard(control_->mutex);
    return control_->reachable;
  }
  std::vector<ScreenMonitor> monitors() override {
    std::lock_guard guard(control_->mutex);
    if (control_->refusalOnUse) {
      control_->refusal = std::exchange(control_->refusalOnUse, std::nullopt);
      return {};
    }
    return control_->reachable ? control_->monitors : std::vector<ScreenMonitor>{};
  }
  std::optional<std::string> ownerRefusal() override {
    std::lock_guard guard(control_->mutex);
    return control_->refusal;
  }
  void askOwner() override {
    std::lock_guard guard(control_->mutex);
    ++control_->asks;
  }
  std::optional<std::string> awaitOwnerAnswer() override {
    std::lock_guard guard(control_->mutex);
    ++control_->awaits;
    return control_->refusal;
  }
  bool grab(const ScreenRect& area, const ImageUse& use) override {
    std::array<std::uint8_t, 3> colour;
    {
      std::unique_lock guard(control_->mutex);
      control_->resumed.wait(guard, [&] { return control_->pausedRole != role_; });
      if (!control_->reachable || control_->grabsFail || area.width <= 0 || area.height <= 0) {
        return false;
      }
      control_->areas.push_back(area);
      colour = control_->colour;
    }
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(area.width) * area.height * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      pixels[i] = colour[0];
      pixels[i + 1] = colour[1];
      pixels[i + 2] = colour[2];
    }
    use(ScreenImage{pixels.data(), area.width, area.height, area.width * 4});
    // Counted once the picture has been used, so a count seen includes its effect.
    std::lock_guard guard(control_->mutex);
    ++control_->grabs[role_];
    return true;
  }
  bool sharesMemoryWithServer() override { return false; }

 private:
  std::shared_ptr<Control> control_;
  std::string role_;
};

class FakeWindowLister final : public WindowLister {
 public:
  std::vector<DesktopWindow> listWindows() override { return windows; }
  std::vector<DesktopWindow> windows;
};

class FakeConsoleLockProbe final : public ConsoleLockProbe {
 public:
  bool isLocked() override { return locked; }
  std::atomic<bool> locked{false};
};

// X11 unless `wayland`; a Wayland desktop is served by `waylandBackend` (none by default).
class FakeDesktopSessionProbe final : public DesktopSessionProbe {
 public:
  bool isWaylandSession() override { return wayland; }
  DesktopBackendKind desktopBackend() override {
    return wayland ? waylandBackend.load() : DesktopBackendKind::x11;
  }
  std::atomic<bool> wayland{false};
  std::atomic<DesktopBackendKind> waylandBackend{DesktopBackendKind::none};
};

// Records each call as one line: "move X Y", "button left|right down|up", "scroll DX DY",
// "modifiers MASK down|up", "key CODE MASK", "text" + one " U+XXXX" per code point.
class FakeInputInjector final : public InputInjector {
 public:
  bool available() override { return isAvailable; }
  void movePointer(std::int32_t x, std::int32_t y) override {
    note("move " + std::to_string(x) + " " + std::to_string(y));
  }
  void pressButton(PointerButton button, bool down) override {
    note(std::string("button ") + (button == PointerButton::left ? "left" : "right") +
         (down ? " down" : " up"));
  }
  void scrollPixels(std::int32_t deltaX, std::int32_t deltaY) override {
    note("scroll " + std::to_string(deltaX) + " " + std::to_string(deltaY));
  }
  void holdModifiers(unsigned modifiers, bool down) override {
    note("modifiers " + std::to_string(modifiers) + (down ? " down" : " up"));
  }
  bool pressKey(std::uint16_t virtualKeyCode, unsigned modifiers) override {
    note("key " + std::to_string(virtualKeyCode) + " " + std::to_string(modifiers));
    return true;
  }
  // Each code point is typed once `mayGoOn` allows it (after `typingStep` runs, when set);
  // `waitForKeyboard` runs first.
  std::size_t typeText(const std::u32string& codePoints,
                       const std::function<bool()>& mayGoOn) override {
    if (waitForKeyboard) waitForKeyboard();
    std::string line = "text";
    std::size_t done = 0;
    for (const char32_t point : codePoints) {
      if (typingStep) typingStep();
      if (mayGoOn && !mayGoOn()) break;
      if (keysTaken && done == *keysTaken) break;
      ++done;
      char hex[16];
      std::snprintf(hex, sizeof hex, " U+%04X", static_cast<unsigned>(point));
      line += hex;
    }
    note(line);
    return done;
  }

  // The characters of `untypable` in the text, each once (a desktop that types only its
  // layout's).
  std::u32string untypableCharacters(const std::u32string& codePoints) override {
    std::u32string found;
    for (const char32_t point : codePoints) {
      if (untypable.find(point) != std::u32string::npos &&
          found.find(point) == std::u32string::npos) {
        found.push_back(point);
      }
    }
    return found;
  }

  std::vector<std::string> calls() {
    std::lock_guard guard(mutex_);
    return calls_;
  }
  std::optional<std::string> ownerRefusal() override {
    std::lock_guard guard(mutex_);
    return refusal_;
  }
  void askOwner() override { ++asks; }
  std::optional<std::string> awaitOwnerAnswer() override {
    ++awaits;
    return ownerRefusal();
  }
  // The owner's refusal reported from now on; or the one that becomes it at the next posted
  // call, which is then not posted (the dialog the desktop's first use shows answered no).
  void refuse(std::optional<std::string> refusal) {
    std::lock_guard guard(mutex_);
    refusal_ = std::move(refusal);
  }
  void refuseOnUse(std::string refusal) {
    std::lock_guard guard(mutex_);
    refusalOnUse_ = std::move(refusal);
  }

  std::atomic<bool> isAvailable{true};
  std::u32string untypable;
  std::atomic<int> asks{0};
  std::atomic<int> awaits{0};
  // Runs before each code point is typed (a test's clock moving on, say).
  std::function<void()> typingStep;
  // Runs as a call starts, before anything is typed: the wait while other input holds the
  // keyboard.
  std::function<void()> waitForKeyboard;
  // How many characters the desktop takes before it stops taking keys (it went away).
  std::optional<std::size_t> keysTaken;

 private:
  void note(std::string call) {
    std::lock_guard guard(mutex_);
    if (refusalOnUse_) {
      refusal_ = std::exchange(refusalOnUse_, std::nullopt);
      return;
    }
    if (refusal_) return;
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<std::string> refusal_;
  std::optional<std::string> refusalOnUse_;
};

}  // namespace quillane
