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
//
// As with the system's timers, a wait goes with the execution context it was armed on: once
// that context shuts down the wait is forgotten, so the clock never holds an executor (a
// strand, say) past its context's life, whichever of the two the test lets go first.
#include <algorithm>
#include <atomic>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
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
    std::lock_guard guard(state_->lock);
    return wallStart_ + (state_->elapsed + state_->wallJump);
  }

  SteadyTime steadyNow() override {
    std::lock_guard guard(state_->lock);
    return kSteadyStart + std::chrono::duration_cast<SteadyTime::duration>(
                              std::chrono::duration<double>(state_->elapsed));
  }

  TimerHandle startTimer(const boost::asio::any_io_executor& executor, double seconds,
                         std::function<void()> fire) override {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto& context = boost::asio::query(
        executor, boost::asio::execution::context_as<boost::asio::execution_context&>);
    boost::asio::use_service<ContextWatch>(context).watch(state_);
    std::lock_guard guard(state_->lock);
    state_->pending.push_back({state_->elapsed + std::max(seconds, 0.0), state_->nextOrder++,
                               &context, executor, std::move(fire), cancelled});
    return std::make_unique<Handle>(cancelled);
  }

  // Moves time on; the timers due by then are posted to their executors.
  void advance(double seconds) {
    std::vector<Pending> due;
    {
      std::lock_guard guard(state_->lock);
      state_->elapsed += seconds;
      // A cancelled timer is forgotten.
      std::erase_if(state_->pending, [](const Pending& p) { return p.cancelled->load(); });
      due = state_->take([&](const Pending& p) { return p.due <= state_->elapsed; });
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
      std::lock_guard guard(state_->lock);
      for (const auto& p : state_->pending) {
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
    std::lock_guard guard(state_->lock);
    state_->wallJump += seconds;
  }

  // The wall clock alone is set to `date`: no timer falls due.
  void setWallClock(Date date) {
    std::lock_guard guard(state_->lock);
    state_->wallJump = date - wallStart_ - state_->elapsed;
  }

  // Timers armed so far.
  std::uint64_t timersStarted() {
    std::lock_guard guard(state_->lock);
    return state_->nextOrder;
  }

  // Timers armed and neither fired nor cancelled.
  std::size_t pendingTimers() {
    std::lock_guard guard(state_->lock);
    return std::count_if(state_->pending.begin(), state_->pending.end(),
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
    // The context `executor` belongs to.
    const boost::asio::execution_context* context;
    boost::asio::any_io_executor executor;
    std::function<void()> fire;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  // What the clock's lock guards; shared with the contexts it has waits on.
  struct State {
    std::mutex lock;
    double elapsed = 0;
    double wallJump = 0;
    std::uint64_t nextOrder = 0;
    std::vector<Pending> pending;

    // Forgets the waits armed on `context`, which is shutting down (they go after the lock).
    void forget(const boost::asio::execution_context& context) {
      std::vector<Pending> gone;
      std::lock_guard guard(lock);
      gone = take([&](const Pending& p) { return p.context == &context; });
    }

    // Takes the waits that `picked` chooses out of `pending`, in their order. Under `lock`.
    template <class Picked>
    std::vector<Pending> take(Picked picked) {
      auto split = std::stable_partition(pending.begin(), pending.end(),
                                         [&](const Pending& p) { return !picked(p); });
      std::vector<Pending> taken(std::make_move_iterator(split),
                                 std::make_move_iterator(pending.end()));
      pending.erase(split, pending.end());
      return taken;
    }
  };
  // A service of each context the clock has waits on: its shutdown, which comes before the
  // context's strands and other services go, makes every clock watching it forget its waits.
  class ContextWatch : public boost::asio::execution_context::service {
   public:
    static inline boost::asio::execution_context::id id;

    explicit ContextWatch(boost::asio::execution_context& context) : service(context) {}

    void watch(const std::shared_ptr<State>& state) {
      std::lock_guard guard(lock_);
      std::erase_if(watching_, [](const std::weak_ptr<State>& s) { return s.expired(); });
      for (const auto& watched : watching_) {
        if (watched.lock() == state) return;
      }
      watching_.push_back(state);
    }

   private:
    void shutdown() override {
      std::vector<std::weak_ptr<State>> watching;
      {
        std::lock_guard guard(lock_);
        watching.swap(watching_);
      }
      for (const auto& weak : watching) {
        if (auto state = weak.lock()) state->forget(context());
      }
    }

    std::mutex lock_;
    std::vector<std::weak_ptr<State>> watching_;
  };

  // Far from the clock's zero, so that a default time point reads as long ago.
  static constexpr SteadyTime kSteadyStart = SteadyTime(std::chrono::hours(24 * 365));

  const Date wallStart_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
  const std::shared_ptr<Handover> handover_ = std::make_shared<Handover>();
};

}  // namespace quillane
