#include "core/time/time_source.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <utility>

namespace quillane {

namespace net = boost::asio;

namespace {

class SteadyTimer final : public TimeSource::Timer {
 public:
  SteadyTimer(const net::any_io_executor& executor, double seconds, std::function<void()> fire)
      : state_(std::make_shared<State>(executor)) {
    state_->timer.expires_after(std::chrono::duration_cast<net::steady_timer::duration>(
        std::chrono::duration<double>(std::max(seconds, 0.0))));
    state_->timer.async_wait(
        [state = state_, fire = std::move(fire)](const boost::system::error_code& error) {
          if (error || state->cancelled.load()) return;
          fire();
        });
  }
  // Dropped: the flag alone keeps the callback from running (the executor may be going away
  // with its owner, so nothing is posted to it).
  ~SteadyTimer() override { state_->cancelled.store(true); }

  void cancel() override {
    if (state_->cancelled.exchange(true)) return;
    // Only the executor's thread touches the timer once it waits; the flag already keeps the
    // callback from running, this lets the wait end early.
    net::post(state_->timer.get_executor(), [state = state_] { state->timer.cancel(); });
  }

 private:
  struct State {
    explicit State(const net::any_io_executor& executor) : timer(executor) {}
    net::steady_timer timer;
    std::atomic<bool> cancelled{false};
  };
  std::shared_ptr<State> state_;
};

class SystemTimeSource final : public TimeSource {
 public:
  Date now() override { return Date::now(); }
  SteadyTime steadyNow() override { return std::chrono::steady_clock::now(); }
  TimerHandle startTimer(const net::any_io_executor& executor, double seconds,
                         std::function<void()> fire) override {
    return std::make_unique<SteadyTimer>(executor, seconds, std::move(fire));
  }
};

}  // namespace

std::shared_ptr<TimeSource> TimeSource::system() {
  static const auto shared = std::make_shared<SystemTimeSource>();
  return shared;
}

}  // namespace quillane
