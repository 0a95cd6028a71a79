#include "platform/device_warm_up.h"

#include <thread>

namespace quillane {

void DeviceWarmUp::beforeFirstEvent(const std::function<void()>& harmlessEvent) {
  std::lock_guard guard(lock_);
  if (warm_) return;
  harmlessEvent();
  // A real, bounded pause: the compositor takes the new device in on its own time.
  std::this_thread::sleep_for(settle_);
  warm_ = true;
}

bool DeviceWarmUp::warm() const {
  std::lock_guard guard(lock_);
  return warm_;
}

}  // namespace quillane
