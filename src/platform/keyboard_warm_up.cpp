#include "platform/keyboard_warm_up.h"

#include <thread>

namespace quillane {

void KeyboardWarmUp::beforeKey(const std::function<void()>& tapShift) {
  std::lock_guard guard(lock_);
  if (warm_) return;
  tapShift();
  // A real, bounded pause: the compositor takes the new keyboard in on its own time.
  std::this_thread::sleep_for(settle_);
  warm_ = true;
}

bool KeyboardWarmUp::warm() const {
  std::lock_guard guard(lock_);
  return warm_;
}

}  // namespace quillane
