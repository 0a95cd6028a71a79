#pragma once
// A clock that moves only when the test moves it, readable from any thread. Header-only.
#include <atomic>

#include "shared/text/date.h"

namespace quillane {

class ManualClock {
 public:
  explicit ManualClock(Date start = Date::fromSecondsSince1970(1'780'000'000))
      : seconds_(start.secondsSince1970()) {}

  Date now() const { return Date::fromSecondsSince1970(seconds_.load()); }
  void advance(double seconds) { seconds_.store(seconds_.load() + seconds); }
  // A callable for the components' clock parameters; the clock must outlive it.
  auto source() const {
    return [this] { return now(); };
  }

 private:
  std::atomic<double> seconds_;
};

}  // namespace quillane
