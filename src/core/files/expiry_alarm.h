#pragma once
// A single pending wake-up at a given time, for work that must happen even when no request
// comes: the daemon's runs on a steady timer of an event loop, tests fire theirs by hand.
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

#include "shared/text/date.h"

namespace quillane {

class ExpiryAlarm {
 public:
  using Handler = std::function<void(Date now)>;

  virtual ~ExpiryAlarm() = default;

  // Calls `handler` with the time once `when` has passed, on the alarm's own thread. A later
  // call replaces an earlier one that has not fired yet.
  virtual void setAt(Date when, Handler handler) = 0;
};

// An alarm on a steady timer of `executor`, measured from the system clock when it is set.
// Pending waits end with the executor's event loop.
std::shared_ptr<ExpiryAlarm> makeSteadyTimerAlarm(boost::asio::any_io_executor executor);

}  // namespace quillane
