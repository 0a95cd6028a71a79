#pragma once

// A sleep and wake source driven by the test through its shared control; `available = false`
// behaves like a computer without a system bus.

#include <memory>
#include <mutex>
#include <string>

#include "platform/sleep_wake_source.h"

namespace quillane {

class FakeSleepWakeSource final : public SleepWakeSource {
 public:
  struct Control {
    void sleep() {
      if (auto handler = handlerIfListening(&Handlers::willSleep)) handler();
    }
    void wake() {
      if (auto handler = handlerIfListening(&Handlers::didWake)) handler();
    }

    std::function<void()> handlerIfListening(std::function<void()> Handlers::*which) {
      std::lock_guard guard(mutex);
      if (!started || stopped || !available) return {};
      return handlers.*which;
    }

    std::mutex mutex;
    Handlers handlers;
    bool available = true;
    bool started = false;
    bool stopped = false;
  };

  explicit FakeSleepWakeSource(std::shared_ptr<Control> control) : control_(std::move(control)) {}

  bool start(Handlers handlers) override {
    std::lock_guard guard(control_->mutex);
    control_->handlers = std::move(handlers);
    control_->started = true;
    return control_->available;
  }
  std::string unavailableReason() const override {
    return "no system bus (No such file or directory)";
  }
  void stop() override {
    std::lock_guard guard(control_->mutex);
    control_->stopped = true;
  }

 private:
  std::shared_ptr<Control> control_;
};

}  // namespace quillane
