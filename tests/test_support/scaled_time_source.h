#pragma once
// Time for links under test that run on real sockets: every wait lasts `scale` times the
// seconds asked, on the system's steady clock (0.05 makes a 10 s time-out half a second), and
// the steady clock reads as if the asked seconds had passed. The wall clock is another time
// source's, usually the test's `ManualTimeSource`; texts and audits keep the seconds asked.
// Header-only.
#include <chrono>
#include <memory>
#include <utility>

#include "core/time/time_source.h"

namespace quillane {

class ScaledTimeSource : public TimeSource {
 public:
  ScaledTimeSource(double scale, std::shared_ptr<TimeSource> wallClock)
      : scale_(scale), wallClock_(std::move(wallClock)) {}

  static std::shared_ptr<TimeSource> make(double scale, std::shared_ptr<TimeSource> wallClock) {
    return std::make_shared<ScaledTimeSource>(scale, std::move(wallClock));
  }

  Date now() override { return wallClock_->now(); }
  SteadyTime steadyNow() override {
    const auto real = std::chrono::steady_clock::now() - origin_;
    return origin_ + std::chrono::duration_cast<SteadyTime::duration>(real / scale_);
  }
  TimerHandle startTimer(const boost::asio::any_io_executor& executor, double seconds,
                         std::function<void()> fire) override {
    return TimeSource::system()->startTimer(executor, seconds * scale_, std::move(fire));
  }

 private:
  const double scale_;
  const std::shared_ptr<TimeSource> wallClock_;
  const SteadyTime origin_ = std::chrono::steady_clock::now();
};

}  // namespace quillane
