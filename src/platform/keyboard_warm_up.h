#pragma once
// Compositors drop the first key a new virtual keyboard sends (GNOME's remote desktop session,
// the wlroots virtual keyboard after a keymap upload): before a keyboard's first real key, a
// Shift press and release, then a pause for the compositor to take the keyboard in. One per
// virtual keyboard (GNOME's session warms its virtual pointer up the same way, with a motion by
// nothing); thread-safe.
//
//   KeyboardWarmUp warmUp;
//   warmUp.beforeKey([&] { press(KEY_LEFTSHIFT, true); press(KEY_LEFTSHIFT, false); });
//   press(key, true);
#include <chrono>
#include <functional>
#include <mutex>

namespace quillane {

class KeyboardWarmUp {
 public:
  static constexpr std::chrono::milliseconds kSettle{300};

  explicit KeyboardWarmUp(std::chrono::milliseconds settle = kSettle) : settle_(settle) {}

  // The first time: runs `tapShift`, then waits the settle time. Later calls return at once.
  void beforeKey(const std::function<void()>& tapShift);
  bool warm() const;

 private:
  const std::chrono::milliseconds settle_;
  mutable std::mutex lock_;
  bool warm_ = false;
};

}  // namespace quillane
