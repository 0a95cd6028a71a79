#include "core/files/expiry_alarm.h"

#include <mutex>
#include <utility>

namespace quillane {
namespace {

class TimeSourceAlarm final : public ExpiryAlarm,
                              public std::enable_shared_from_this<TimeSourceAlarm> {
 public:
  TimeSourceAlarm(boost::asio::any_io_executor executor, std::shared_ptr<TimeSource> time)
      : executor_(std::move(executor)), time_(std::move(time)) {}

  void setAt(Date when, Handler handler) override {
    std::lock_guard guard(lock_);
    // The wait it replaces is cancelled, not dropped: a dropped wait would stay queued until
    // its time, one for every piece of a file.
    if (timer_) timer_->cancel();
    timer_ = time_->startTimer(executor_, when - time_->now(),
                               [weak = weak_from_this(), handler = std::move(handler)] {
                                 if (auto self = weak.lock()) handler(self->time_->now());
                               });
  }

 private:
  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<TimeSource> time_;
  std::mutex lock_;
  TimeSource::TimerHandle timer_;
};

}  // namespace

std::shared_ptr<ExpiryAlarm> makeExpiryAlarm(boost::asio::any_io_executor executor,
                                             std::shared_ptr<TimeSource> time) {
  return std::make_shared<TimeSourceAlarm>(std::move(executor), std::move(time));
}

}  // namespace quillane
