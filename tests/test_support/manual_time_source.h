#pragma once
// The tests' one clock: time that moves only when the test moves it. `advance` moves the wall
// and steady clocks together and hands every timer that falls due to its executor (in the order
// they fall due); the test then runs that executor (`io.poll()`), so time-outs are tested
// without waiting for them. `setWallClock` and `jumpWallClock` move the wall clock alone, as
// when the system's clock is set. Readable, moved and armed from any thread. Header-only.
//
//   auto time = std::make_shared<ManualTimeSource>();
//   Stream stream(io.get_executor(), time);   // arms a 2 s time-out
//   time->advance(2);
//   io.poll();                                // the time-out has run
//
// When a thread of the code under test runs the executor (a connector's I/O thread), the test
// waits for what fell due with `waitForFiredTimers`: once it returns, every wait that `advance`
// handed over has run, so what the code did (or did not do) on them can be checked at once.
#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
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

  SteadyTime steadyNow() override {
    std::lock_guard guard(lock_);
    return kSteadyStart + std::chrono::duration_cast<SteadyTime::duration>(
                              std::chrono::duration<double>(elapsed_));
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
      // A cancelled timer is forgotten: its executor may be gone with its owner.
      std::erase_if(pending_, [](const Pending& p) { return p.cancelled->load(); });
      auto split = std::stable_partition(pending_.begin(), pending_.end(),
                                         [&](const Pending& p) { return p.due > elapsed_; });
      due.assign(std::make_move_iterator(split), std::make_move_iterator(pending_.end()));
      pending_.erase(split, pending_.end());
    }
    std::sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) {
      return a.due != b.due ? a.due < b.due : a.order < b.order;
    });
    for (auto& timer : due) {
      auto mark = std::make_shared<HandoverMark>(handover_);
      boost::asio::post(timer.executor,
                        [fire = std::move(timer.fire), cancelled = timer.cancelled, mark] {
                          if (!cancelled->load()) fire();
                        });
    }
  }

  // Waits until every timer that `advance` has handed to its executor has run there (or was
  // dropped with it), at most `timeout`; false when some have not.
  bool waitForFiredTimers(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock guard(handover_->lock);
    return handover_->changed.wait_for(guard, timeout, [&] { return handover_->running == 0; });
  }

  // Hands each executor that has a wait pending a job that queues one more behind it when it
  // runs; `waitForFiredTimers` then waits for those too. Once it returns, everything an executor
  // that one thread runs (a connector's I/O thread) had queued or was running before, and what
  // those jobs queued while they ran (the completion of a socket write they made, say), has run.
  void handTwoRoundsToExecutors() {
    std::vector<boost::asio::any_io_executor> executors;
    {
      std::lock_guard guard(lock_);
      for (const auto& p : pending_) {
        if (!p.cancelled->load() &&
            std::find(executors.begin(), executors.end(), p.executor) == executors.end()) {
          executors.push_back(p.executor);
        }
      }
    }
    for (auto& executor : executors) {
      auto mark = std::make_shared<HandoverMark>(handover_);
      boost::asio::post(executor, [executor, mark] { boost::asio::post(executor, [mark] {}); });
    }
  }

  // The wall clock alone jumps (the system clock was set): no timer falls due.
  void jumpWallClock(double seconds) {
    std::lock_guard guard(lock_);
    wallJump_ += seconds;
  }

  // The wall clock alone is set to `date`: no timer falls due.
  void setWallClock(Date date) {
    std::lock_guard guard(lock_);
    wallJump_ = date - wallStart_ - elapsed_;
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
  // The timers handed to their executors and not yet done there.
  struct Handover {
    std::mutex lock;
    std::condition_variable changed;
    std::size_t running = 0;
  };
  // One handed-over timer: counted from `advance` until its job is gone, after its run (or
  // dropped with its executor); the job may outlive this clock.
  class HandoverMark {
   public:
    explicit HandoverMark(std::shared_ptr<Handover> handover) : handover_(std::move(handover)) {
      std::lock_guard guard(handover_->lock);
      ++handover_->running;
    }
    ~HandoverMark() {
      std::lock_guard guard(handover_->lock);
      --handover_->running;
      handover_->changed.notify_all();
    }
    HandoverMark(const HandoverMark&) = delete;
    HandoverMark& operator=(const HandoverMark&) = delete;

   private:
    std::shared_ptr<Handover> handover_;
  };
  struct Pending {
    double due;
    std::uint64_t order;
    boost::asio::any_io_executor executor;
    std::function<void()> fire;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };

  // Far from the clock's zero, so that a default time point reads as long ago.
  static constexpr SteadyTime kSteadyStart = SteadyTime(std::chrono::hours(24 * 365));

  std::mutex lock_;
  const Date wallStart_;
  double elapsed_ = 0;
  double wallJump_ = 0;
  std::uint64_t nextOrder_ = 0;
  std::vector<Pending> pending_;
  const std::shared_ptr<Handover> handover_ = std::make_shared<Handover>();
};

}  // namespace quillane
