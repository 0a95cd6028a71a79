#pragma once
// A single pending wake-up at a given time, for work that must happen even when no request
// comes: the daemon's waits on its time source, tests fire theirs by hand.
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

#include "core/time/time_source.h"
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

// An alarm on a timer of `time` that runs on `executor`, measured from `time`'s wall clock when
// it is set. Pending waits end with the executor's event loop.
std::shared_ptr<ExpiryAlarm> makeExpiryAlarm(boost::asio::any_io_executor executor,
                                             std::shared_ptr<TimeSource> time);

}  // namespace quillane
