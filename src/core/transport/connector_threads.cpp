#include "core/transport/connector_threads.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/threading/elastic_thread_pool.h"
#include "core/transport/runtime_thread_mark.h"

namespace quillane {

namespace net = boost::asio;

namespace {

// The connectors whose I/O thread has not been joined yet, in the whole process.
struct RunningConnectors {
  std::mutex lock;
  std::condition_variable changed;
  std::size_t count = 0;
};

RunningConnectors& runningConnectors() {
  // Never destroyed, like the leftover threads: a connector may end after the statics do.
  static auto* running = new RunningConnectors;
  return *running;
}

// Counts one connector from its I/O thread's start until that thread has been joined and the
// context with everything still queued on it is gone: declared first in the state, so it goes
// last.
struct RunningMark {
  RunningMark() {
    std::lock_guard guard(runningConnectors().lock);
    ++runningConnectors().count;
  }
  ~RunningMark() {
    auto& running = runningConnectors();
    std::lock_guard guard(running.lock);
    --running.count;
    running.changed.notify_all();
  }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;
};

}  // namespace

struct ConnectorThreads::State {
  State() : work(net::make_work_guard(io)) {
    ioThread = std::thread([this] {
      RuntimeThreadMark mark(this);
      io.run();
    });
  }
  // The thread was joined by the connector's end, here or on a thread of its own.
  ~State() {
    if (ioThread.joinable()) ioThread.join();
  }

  RunningMark running;
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work;
  std::thread ioThread;
  // Held shared by every running job, exclusively by `openJobs` and `closeJobs`.
  std::shared_mutex gate;
  std::atomic<bool> accepting{true};
  std::atomic<std::size_t> orderedJobs{0};
};

struct ConnectorThreads::OwnPools {
  explicit OwnPools(std::size_t requestThreads)
      : requests({.maxThreads = requestThreads}), stream({.maxThreads = 1}) {}
  ElasticThreadPool requests;
  ElasticThreadPool stream;
};

// A job as a pool holds it: run under the connector's mark while jobs are accepted. The job
// goes before the state it keeps alive.
struct ConnectorThreads::MarkedJob {
  void operator()() {
    {
      RuntimeThreadMark mark(state.get());
      std::shared_lock pass(state->gate);
      if (state->accepting) job();
    }
    if (ordered) --state->orderedJobs;
  }

  std::shared_ptr<State> state;
  bool ordered;
  Job job;
};

// The threads that take over the end of a connector whose last owner let go on one of its own
// threads; they hold strands over the shared pools, so the daemon joins them before those go.
class ConnectorThreads::LeftoverThreads {
 public:
  void add(std::thread thread) {
    std::lock_guard guard(lock_);
    threads_.push_back(std::move(thread));
  }
  void joinAll() {
    for (;;) {
      std::vector<std::thread> threads;
      {
        std::lock_guard guard(lock_);
        threads.swap(threads_);
      }
      if (threads.empty()) return;
      // A connector let go by another's end adds its own while these are joined.
      for (auto& thread : threads) thread.join();
    }
  }

 private:
  std::mutex lock_;
  std::vector<std::thread> threads_;
};

ConnectorThreads::LeftoverThreads& ConnectorThreads::leftoverThreads() {
  // Never destroyed: a thread nobody awaited is left to the process's end, not joined by it.
  static auto* threads = new LeftoverThreads;
  return *threads;
}

void ConnectorThreads::awaitLeftovers() { leftoverThreads().joinAll(); }

bool ConnectorThreads::awaitAllEnded(std::chrono::milliseconds limit) {
  {
    auto& running = runningConnectors();
    std::unique_lock guard(running.lock);
    if (!running.changed.wait_for(guard, limit, [&] { return running.count == 0; })) return false;
  }
  // A connector that ended on its own thread handed its end to a leftover thread before its
  // count went: every such thread is listed by now.
  awaitLeftovers();
  return true;
}

ConnectorThreads::ConnectorThreads(std::size_t ownRequestThreads, std::optional<SharedPools> shared)
    : state_(std::make_shared<State>()),
      ownPools_(shared ? nullptr : std::make_unique<OwnPools>(ownRequestThreads)),
      requests_(shared ? shared->requests : ownPools_->requests.get_executor()),
      ordered_(net::make_strand(shared ? shared->stream
                                       : net::any_io_executor(ownPools_->stream.get_executor()))) {}

ConnectorThreads::~ConnectorThreads() {
  // Jobs still queued on shared pools find the gate shut.
  state_->accepting = false;
  state_->work.reset();
  state_->io.stop();
  if (ownPools_) {
    ownPools_->requests.stop();
    ownPools_->stream.stop();
  }
  if (onOwnThread()) {
    // A thread of its own takes everything over, joins the I/O thread and lets go of the rest
    // in order: the strand, then the pools (joining them), then the state.
    struct Leftovers {
      std::shared_ptr<State> state;
      std::unique_ptr<OwnPools> ownPools;
      net::any_io_executor requests;
      net::strand<net::any_io_executor> ordered;
    };
    auto leftovers = std::make_unique<Leftovers>(Leftovers{
        std::move(state_), std::move(ownPools_), std::move(requests_), std::move(ordered_)});
    leftoverThreads().add(std::thread([leftovers = std::move(leftovers)]() mutable {
      leftovers->state->ioThread.join();
      leftovers.reset();
    }));
    return;
  }
  state_->ioThread.join();
  // The own pools go with the members, after the strand over one of them.
}

net::io_context& ConnectorThreads::io() { return state_->io; }

void ConnectorThreads::postIO(Job job) { net::post(state_->io, std::move(job)); }

void ConnectorThreads::runOrdered(Job job) {
  ++state_->orderedJobs;
  run(ordered_, std::move(job), true);
}

std::size_t ConnectorThreads::orderedJobs() const { return state_->orderedJobs.load(); }

void ConnectorThreads::runRequest(Job job) { run(requests_, std::move(job), false); }

void ConnectorThreads::run(const net::any_io_executor& executor, Job job, bool ordered) {
  net::post(executor, MarkedJob{state_, ordered, std::move(job)});
}

void ConnectorThreads::openJobs() {
  std::unique_lock opening(state_->gate);
  state_->accepting = true;
}

void ConnectorThreads::closeJobs() {
  // Nothing begins from here on, not even while the running jobs are awaited (a job that is
  // let in past a waiting stop finds this cleared).
  state_->accepting = false;
  // A job of its own stops it: it cannot wait for itself.
  if (onOwnThread()) return;
  std::unique_lock closing(state_->gate);
}

bool ConnectorThreads::onOwnThread() const { return RuntimeThreadMark::onThreadOf(state_.get()); }

}  // namespace quillane
