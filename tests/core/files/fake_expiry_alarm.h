#pragma once
// An alarm the test fires by hand, at the time it chooses.
#include <optional>

#include "core/files/expiry_alarm.h"

namespace quillane {

class FakeExpiryAlarm final : public ExpiryAlarm {
 public:
  void setAt(Date when, Handler handler) override {
    due = when;
    handler_ = std::move(handler);
  }
  // Runs the pending handler as if `now` had come; false when none is pending.
  bool fire(Date now) {
    if (!handler_) return false;
    auto handler = std::move(handler_);
    handler_ = nullptr;
    due.reset();
    handler(now);
    return true;
  }

  std::optional<Date> due;

 private:
  Handler handler_;
};

}  // namespace quillane
