#pragma once
// Where the daemon gets its time: the wall clock for dates and stamps, a steady clock for
// measuring how long something took, and one-shot timers for every wait (connect deadlines,
// heartbeats, backoff, polls, coalescing, idle ends). One is made at start-up and handed to
// every piece that reads the time or waits; tests give one whose time they move themselves
// (`ManualTimeSource` in the test support), or whose waits are shortened.
//
//   auto time = TimeSource::system();
//   const Date stamp = time->now();                       // for records and audits
//   const auto started = time->steadyNow();                // for durations
//   auto deadline = time->startTimer(io.get_executor(), 10, [] { ... });  // on io, in 10 s
//   deadline->cancel();   // or drop the handle: the callback will not run
//
// Every member may be called from any thread.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "shared/text/date.h"

namespace quillane {

class TimeSource {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // One pending wait. Cancelling it, or dropping the handle, keeps its callback from running
  // unless the callback has already begun. Only `cancel` ends the wait itself at once: a dropped
  // wait of the system's stays queued on its executor until it would have fired, so a piece
  // that arms again and again (an idle time restarted on every read) cancels the wait it
  // replaces.
  class Timer {
   public:
    virtual ~Timer() = default;
    // Any thread; idempotent.
    virtual void cancel() = 0;
  };
  using TimerHandle = std::unique_ptr<Timer>;

  virtual ~TimeSource() = default;

  // The wall clock: may jump when the system's clock is set.
  virtual Date now() = 0;
  // A clock that never goes back, for durations and deadlines; its origin means nothing.
  virtual SteadyTime steadyNow() = 0;
  // Runs `fire` on `executor` once `seconds` have passed on the steady clock (a negative wait
  // counts as none).
  virtual TimerHandle startTimer(const boost::asio::any_io_executor& executor, double seconds,
                                 std::function<void()> fire) = 0;
  // The same with the wait as a duration.
  template <class Rep, class Period>
  TimerHandle startTimer(const boost::asio::any_io_executor& executor,
                         std::chrono::duration<Rep, Period> wait, std::function<void()> fire) {
    return startTimer(executor, std::chrono::duration<double>(wait).count(), std::move(fire));
  }

  // The system's wall and steady clocks, and waits on the steady one.
  static std::shared_ptr<TimeSource> system();

  // Seconds from `earlier` to `later` on the steady clock (negative when `later` is earlier).
  static double secondsBetween(SteadyTime earlier, SteadyTime later) {
    return std::chrono::duration<double>(later - earlier).count();
  }
  // `seconds` as a steady-clock duration, for deadlines such as `steadyNow() + after(0.4)`.
  static SteadyTime::duration after(double seconds) {
    return std::chrono::duration_cast<SteadyTime::duration>(std::chrono::duration<double>(seconds));
  }
};

}  // namespace quillane
