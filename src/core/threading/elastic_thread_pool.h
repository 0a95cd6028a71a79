#pragma once
// A bounded pool whose threads exist only while there is work: a job handed over when no
// thread is free starts one (up to the bound; past it the job waits its turn), and once the
// pool has run no job for `idleSeconds` its threads end. An idle daemon thus holds no thread
// for the requests, status reports or typing it is not doing, while a busy one still runs at
// most `maxThreads` of them at once.
//
//   ElasticThreadPool pool({.maxThreads = 4});
//   boost::asio::post(pool.get_executor(), [] { slowRequest(); });
//   auto ordered = boost::asio::make_strand(pool.get_executor());  // one at a time, in order
//   ...
//   pool.stop();   // jobs not begun are dropped; any thread
//   pool.join();   // waits for the running ones; never on a thread of the pool
//
// The executor takes posted jobs only (strands included): a timer or socket made on it would
// wait for nobody while the pool has no thread. Jobs must not throw. The idle wait runs on the
// given time source; a test that moves its time must keep the pool alive while it does.
#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/time/time_source.h"

namespace quillane {

class ElasticThreadPool {
 public:
  static constexpr double kDefaultIdleSeconds = 30;

  struct Settings {
    // The most threads at once; at least one.
    std::size_t maxThreads = 1;
    // How long the pool stays without a job before its threads end.
    double idleSeconds = kDefaultIdleSeconds;
  };

  // Runs every job on a thread of the pool, never inside `execute` itself.
  class executor_type {
   public:
    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
      return pool_->io_;
    }
    static constexpr boost::asio::execution::blocking_t query(
        boost::asio::execution::blocking_t) noexcept {
      return boost::asio::execution::blocking.never;
    }
    executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept {
      return *this;
    }
    template <class Function>
    void execute(Function&& job) const {
      pool_->submit(std::forward<Function>(job));
    }
    friend bool operator==(const executor_type& a, const executor_type& b) noexcept {
      return a.pool_ == b.pool_;
    }
    friend bool operator!=(const executor_type& a, const executor_type& b) noexcept {
      return a.pool_ != b.pool_;
    }

   private:
    friend class ElasticThreadPool;
    explicit executor_type(ElasticThreadPool& pool) : pool_(&pool) {}
    ElasticThreadPool* pool_;
  };

  explicit ElasticThreadPool(Settings settings,
                             std::shared_ptr<TimeSource> time = TimeSource::system());
  // Stops and joins.
  ~ElasticThreadPool();
  ElasticThreadPool(const ElasticThreadPool&) = delete;
  ElasticThreadPool& operator=(const ElasticThreadPool&) = delete;

  executor_type get_executor() noexcept { return executor_type(*this); }

  // Jobs not begun are dropped and no thread starts any more. Any thread; idempotent.
  void stop();
  // Waits until every thread has ended. After `stop`; not on a thread of the pool.
  void join();

  // The threads now.
  std::size_t threadCount() const;

 private:
  template <class Function>
  void submit(Function&& job) {
    bool startThread = false;
    {
      std::lock_guard guard(lock_);
      if (stopped_) return;
      ++queued_;
      startThread = queued_ > idle_ && threads_ < settings_.maxThreads;
      if (startThread) startThreadLocked();
    }
    boost::asio::post(io_,
                      [this, job = std::decay_t<Function>(std::forward<Function>(job))]() mutable {
                        jobBegins();
                        job();
                        jobEnded();
                      });
    if (startThread) joinEnded();
  }

  void startThreadLocked();
  void runThread(std::list<std::thread>::iterator self);
  void jobBegins();
  void jobEnded();
  // Arms the check that ends the threads once no job ran for `idleSeconds`; lock held.
  void armIdleCheckLocked();
  void checkIdle(std::uint64_t jobsBegunWhenArmed);
  // The calling thread of the pool ends once it returns to its loop, unless jobs wait.
  void retireThisThread();
  // Joins the threads that have ended on their own.
  void joinEnded();

  const Settings settings_;
  const std::shared_ptr<TimeSource> time_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;

  mutable std::mutex lock_;
  bool stopped_ = false;
  // Threads alive, and of them those not running a job.
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  // Jobs handed over and not begun.
  std::size_t queued_ = 0;
  std::uint64_t jobsBegun_ = 0;
  bool idleCheckArmed_ = false;
  TimeSource::TimerHandle idleCheck_;
  std::list<std::thread> running_;
  // Threads that ended on their own, joined by the next start or by `join`.
  std::vector<std::thread> ended_;
};

}  // namespace quillane
