#include "core/threading/elastic_thread_pool.h"

#include <algorithm>

namespace quillane {

namespace {

// Set on a thread of a pool that is to end once the handler it runs returns.
thread_local bool endThisThread = false;

}  // namespace

ElasticThreadPool::ElasticThreadPool(Settings settings, std::shared_ptr<TimeSource> time)
    : settings_{std::max<std::size_t>(settings.maxThreads, 1), settings.idleSeconds},
      time_(time ? std::move(time) : TimeSource::system()),
      work_(boost::asio::make_work_guard(io_)) {}

ElasticThreadPool::~ElasticThreadPool() {
  stop();
  join();
  std::lock_guard guard(lock_);
  idleCheck_.reset();
}

void ElasticThreadPool::stop() {
  std::lock_guard guard(lock_);
  stopped_ = true;
  if (idleCheck_) idleCheck_->cancel();
  io_.stop();
}

void ElasticThreadPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(lock_);
    for (auto& thread : running_) threads.push_back(std::move(thread));
    running_.clear();
    for (auto& thread : ended_) threads.push_back(std::move(thread));
    ended_.clear();
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  // Threads that ended with the stop did not count themselves out.
  std::lock_guard guard(lock_);
  if (stopped_ && running_.empty()) {
    threads_ = 0;
    idle_ = 0;
  }
}

std::size_t ElasticThreadPool::threadCount() const {
  std::lock_guard guard(lock_);
  return threads_;
}

void ElasticThreadPool::startThreadLocked() {
  ++threads_;
  ++idle_;
  auto self = running_.emplace(running_.end());
  *self = std::thread([this, self] { runThread(self); });
}

void ElasticThreadPool::joinEnded() {
  std::vector<std::thread> ended;
  {
    std::lock_guard guard(lock_);
    ended.swap(ended_);
  }
  for (auto& thread : ended) thread.join();
}

void ElasticThreadPool::runThread(std::list<std::thread>::iterator self) {
  while (!endThisThread) {
    io_.run_one();
    if (io_.stopped()) return;  // `join` takes the thread
  }
  endThisThread = false;
  std::lock_guard guard(lock_);
  if (stopped_) return;  // `join` may have taken it already
  ended_.push_back(std::move(*self));
  running_.erase(self);
}

void ElasticThreadPool::jobBegins() {
  std::lock_guard guard(lock_);
  --queued_;
  --idle_;
  ++jobsBegun_;
}

void ElasticThreadPool::jobEnded() {
  std::lock_guard guard(lock_);
  ++idle_;
  if (!idleCheckArmed_ && !stopped_) armIdleCheckLocked();
}

void ElasticThreadPool::armIdleCheckLocked() {
  idleCheckArmed_ = true;
  // On the pool's own context: a thread waiting there for work runs the check.
  idleCheck_ = time_->startTimer(io_.get_executor(), settings_.idleSeconds,
                                 [this, begun = jobsBegun_] { checkIdle(begun); });
}

void ElasticThreadPool::checkIdle(std::uint64_t jobsBegunWhenArmed) {
  std::size_t others = 0;
  {
    std::lock_guard guard(lock_);
    idleCheckArmed_ = false;
    if (stopped_) return;
    if (jobsBegun_ != jobsBegunWhenArmed || queued_ > 0 || idle_ < threads_) {
      armIdleCheckLocked();  // a job ran meanwhile, or runs or waits now: look again later
      return;
    }
    others = threads_ - 1;
  }
  retireThisThread();
  for (std::size_t i = 0; i < others; ++i) {
    boost::asio::post(io_, [this] { retireThisThread(); });
  }
}

void ElasticThreadPool::retireThisThread() {
  std::lock_guard guard(lock_);
  // A job that came meanwhile keeps its thread; the check is armed again when it ends.
  if (stopped_ || queued_ > 0 || threads_ == 0) return;
  --threads_;
  --idle_;
  endThisThread = true;
}

}  // namespace quillane
