#pragma once
// Compositors drop the first event of a new virtual input device: the first key of a keyboard
// (GNOME's remote desktop session, the wlroots virtual keyboard after a keymap upload) and the
// first move of a pointer (GNOME's remote desktop session). Before a device's first real event,
// one no window acts on (a Shift press and release, a motion by nothing), then a pause for the
// compositor to take the device in. One per virtual device; thread-safe.
//
//   DeviceWarmUp warmUp;
//   warmUp.beforeFirstEvent([&] { press(KEY_LEFTSHIFT, true); press(KEY_LEFTSHIFT, false); });
//   press(key, true);
#include <chrono>
#include <functional>
#include <mutex>

namespace quillane {

class DeviceWarmUp {
 public:
  static constexpr std::chrono::milliseconds kSettle{300};

  explicit DeviceWarmUp(std::chrono::milliseconds settle = kSettle) : settle_(settle) {}

  // The first time: runs `harmlessEvent`, then waits the settle time. Later calls return at
  // once.
  void beforeFirstEvent(const std::function<void()>& harmlessEvent);
  bool warm() const;

 private:
  const std::chrono::milliseconds settle_;
  mutable std::mutex lock_;
  bool warm_ = false;
};

}  // namespace quillane
