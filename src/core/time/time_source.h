#pragma once
// Where the daemon gets its time: the wall clock for dates and stamps, and one-shot timers for
// every wait (connect deadlines, heartbeats, backoff, polls, redials). The daemon uses the
// system's; tests give one whose time they move themselves, or whose waits are shortened.
//
//   auto time = TimeSource::system();
//   auto deadline = time->startTimer(io.get_executor(), 10, [] { ... });  // on io, in 10 s
//   deadline->cancel();   // or drop the handle: the callback will not run
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

#include "shared/text/date.h"

namespace quillane {

class TimeSource {
 public:
  // One pending wait. Cancelling it, or dropping the handle, keeps its callback from running
  // unless the callback has already begun.
  class Timer {
   public:
    virtual ~Timer() = default;
    // Any thread; idempotent.
    virtual void cancel() = 0;
  };
  using TimerHandle = std::unique_ptr<Timer>;

  virtual ~TimeSource() = default;

  // The wall clock.
  virtual Date now() = 0;
  // Runs `fire` on `executor` once `seconds` have passed (a negative wait counts as none).
  virtual TimerHandle startTimer(const boost::asio::any_io_executor& executor, double seconds,
                                 std::function<void()> fire) = 0;

  // The system's wall clock, and waits on its steady clock.
  static std::shared_ptr<TimeSource> system();
};

}  // namespace quillane
