#include "core/files/expiry_alarm.h"

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <mutex>

namespace quillane {
namespace {

class SteadyTimerAlarm final : public ExpiryAlarm,
                               public std::enable_shared_from_this<SteadyTimerAlarm> {
 public:
  explicit SteadyTimerAlarm(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

  void setAt(Date when, Handler handler) override {
    const auto delay = std::chrono::duration<double>(std::max(0.0, when - Date::now()));
    std::lock_guard guard(lock_);
    timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
    timer_.async_wait([weak = weak_from_this(),
                       handler = std::move(handler)](const boost::system::error_code& error) {
      if (error) return;  // replaced, or the loop is ending
      if (auto self = weak.lock()) handler(Date::now());
    });
  }

 private:
  std::mutex lock_;
  boost::asio::steady_timer timer_;
};

}  // namespace

std::shared_ptr<ExpiryAlarm> makeSteadyTimerAlarm(boost::asio::any_io_executor executor) {
  return std::make_shared<SteadyTimerAlarm>(std::move(executor));
}

}  // namespace quillane
