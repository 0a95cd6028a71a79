#pragma once
// A wall clock that a test sets while the daemon's threads read it. Reads and writes are atomic,
// and it converts to and from `Date`, so tests use it as they would a `Date`; a copy is a
// reading of the clock at that moment. Header-only.
#include <atomic>

#include "shared/text/date.h"

namespace quillane {

class SettableClock {
 public:
  // Implicit both ways, on purpose: it stands in for a `Date`.
  constexpr SettableClock(Date start) : seconds_(start.secondsSince1970()) {}
  SettableClock(const SettableClock& other) : seconds_(other.seconds_.load()) {}
  SettableClock& operator=(const SettableClock& other) { return *this = Date(other); }
  SettableClock& operator=(Date date) {
    seconds_.store(date.secondsSince1970());
    return *this;
  }

  operator Date() const { return Date::fromSecondsSince1970(seconds_.load()); }
  Date operator+(double seconds) const { return Date(*this) + seconds; }
  Date operator-(double seconds) const { return Date(*this) - seconds; }
  double operator-(Date other) const { return Date(*this) - other; }

 private:
  std::atomic<double> seconds_;
};

}  // namespace quillane
