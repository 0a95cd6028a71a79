#pragma once
// Time for links under test that run on real sockets: the wall clock is whatever the test says,
// and every wait lasts `scale` times the seconds asked, on the system's steady clock (0.05 makes
// a 10 s time-out half a second). Texts and audits keep the seconds asked. Header-only.
#include <functional>
#include <memory>
#include <utility>

#include "core/time/time_source.h"

namespace quillane {

class ScaledTimeSource : public TimeSource {
 public:
  ScaledTimeSource(double scale, std::function<Date()> clock)
      : scale_(scale), clock_(std::move(clock)) {}

  static std::shared_ptr<TimeSource> make(double scale, std::function<Date()> clock) {
    return std::make_shared<ScaledTimeSource>(scale, std::move(clock));
  }

  Date now() override { return clock_(); }
  TimerHandle startTimer(const boost::asio::any_io_executor& executor, double seconds,
                         std::function<void()> fire) override {
    return TimeSource::system()->startTimer(executor, seconds * scale_, std::move(fire));
  }

 private:
  const double scale_;
  const std::function<Date()> clock_;
};

}  // namespace quillane
