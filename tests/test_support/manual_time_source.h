#pragma once
// Time that moves only when the test moves it. `advance` hands every timer that falls due to
// its executor (in the order they fall due); the test then runs that executor (`io.poll()`), so
// time-outs are tested without waiting for them. Readable and armed from any thread.
// Header-only.
#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/time/time_source.h"

namespace quillane {

class ManualTimeSource : public TimeSource {
 public:
  explicit ManualTimeSource(Date start = Date::fromSecondsSince1970(1'780'000'000))
      : wallStart_(start) {}

  Date now() override {
    std::lock_guard guard(lock_);
    return wallStart_ + (elapsed_ + wallJump_);
  }

  TimerHandle startTimer(const boost::asio::any_io_executor& executor, double seconds,
                         std::function<void()> fire) override {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard guard(lock_);
    pending_.push_back(
        {elapsed_ + std::max(seconds, 0.0), nextOrder_++, executor, std::move(fire), cancelled});
    return std::make_unique<Handle>(cancelled);
  }

  // Moves time on; the timers due by then are posted to their executors.
  void advance(double seconds) {
    std::vector<Pending> due;
    {
      std::lock_guard guard(lock_);
      elapsed_ += seconds;
      auto split = std::stable_partition(pending_.begin(), pending_.end(),
                                         [&](const Pending& p) { return p.due > elapsed_; });
      due.assign(std::make_move_iterator(split), std::make_move_iterator(pending_.end()));
      pending_.erase(split, pending_.end());
    }
    std::sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) {
      return a.due != b.due ? a.due < b.due : a.order < b.order;
    });
    for (auto& timer : due) {
      boost::asio::post(timer.executor,
                        [fire = std::move(timer.fire), cancelled = timer.cancelled] {
                          if (!cancelled->load()) fire();
                        });
    }
  }

  // The wall clock alone jumps (the system clock was set): no timer falls due.
  void jumpWallClock(double seconds) {
    std::lock_guard guard(lock_);
    wallJump_ += seconds;
  }

  // Timers armed so far.
  std::uint64_t timersStarted() {
    std::lock_guard guard(lock_);
    return nextOrder_;
  }

  // Timers armed and neither fired nor cancelled.
  std::size_t pendingTimers() {
    std::lock_guard guard(lock_);
    return std::count_if(pending_.begin(), pending_.end(),
                         [](const Pending& p) { return !p.cancelled->load(); });
  }

 private:
  class Handle : public Timer {
   public:
    explicit Handle(std::shared_ptr<std::atomic<bool>> cancelled)
        : cancelled_(std::move(cancelled)) {}
    ~Handle() override { cancel(); }
    void cancel() override { cancelled_->store(true); }

   private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
  };
  struct Pending {
    double due;
    std::uint64_t order;
    boost::asio::any_io_executor executor;
    std::function<void()> fire;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };

  std::mutex lock_;
  const Date wallStart_;
  double elapsed_ = 0;
  double wallJump_ = 0;
  std::uint64_t nextOrder_ = 0;
  std::vector<Pending> pending_;
};

}  // namespace quillane
