#include "core/coordinator/phone_work_queues.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

#include "shared/crypto/e2ee_session_context.h"

namespace quillane {

namespace {

std::size_t indexOf(PhoneWorkQueues::Kind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

struct PhoneWorkQueues::Task {
  enum class Stage { held, posted, running, refused, done };

  explicit Task(Job given) : job(std::move(given)) {}
  const std::string& sessionId() const {
    static const std::string none;
    return job.session ? job.session->sessionId() : none;
  }

  // Ends the wait for its order at once (it went, or will never go).
  void endOrderWait() {
    if (orderWait) orderWait->cancel();
    orderWait.reset();
  }

  Job job;
  // False for work under a mark, which takes no place.
  bool holdsPlace = true;
  Stage stage = Stage::posted;
  std::stop_source stop;
  // While held for the order: the end of its wait.
  TimeSource::TimerHandle orderWait;
  bool finished = false;
};

// What an executor holds of a task: runs it when called, and gives its place back when it goes,
// run or not.
struct PhoneWorkQueues::PostedTask {
  PostedTask(std::weak_ptr<PhoneWorkQueues> owner, std::shared_ptr<Task> task)
      : owner(std::move(owner)), task(std::move(task)) {}
  PostedTask(const PostedTask&) = delete;
  PostedTask& operator=(const PostedTask&) = delete;
  ~PostedTask() {
    if (auto self = owner.lock()) self->finished(task);
  }
  void operator()() const {
    if (auto self = owner.lock()) self->run(task);
  }

  const std::weak_ptr<PhoneWorkQueues> owner;
  const std::shared_ptr<Task> task;
};

PhoneWorkQueues::PhoneWorkQueues(std::shared_ptr<TimeSource> time) : time_(std::move(time)) {}

PhoneWorkQueues::~PhoneWorkQueues() = default;

std::optional<PhoneWorkQueues::Kind> PhoneWorkQueues::kindOf(ApplicationPayloadType type) {
  switch (type) {
    case ApplicationPayloadType::macStatusRequest:
      return Kind::statusReports;
    case ApplicationPayloadType::projectShortcutAction:
    case ApplicationPayloadType::aiPromptRequest:
      return Kind::projectActionsAndPrompts;
    case ApplicationPayloadType::desktopInputEvent:
      return Kind::inputEvents;
    default:
      return std::nullopt;
  }
}

std::size_t PhoneWorkQueues::boundOf(Kind kind) {
  return kind == Kind::inputEvents ? kMaxInputEventsPerPhone : kMaxSlowRequestsPerPhone;
}

void PhoneWorkQueues::setSlowExecutor(Kind kind, JobExecutor executor) {
  std::lock_guard guard(lock_);
  if (executor) {
    slowExecutors_[kind] = std::move(executor);
  } else {
    slowExecutors_.erase(kind);
  }
}

void PhoneWorkQueues::setInputExecutor(std::optional<boost::asio::any_io_executor> executor) {
  std::lock_guard guard(lock_);
  inputExecutor_ = std::move(executor);
  // What waits for its order, and the lines, are bound to the executor that was.
  for (auto& [sessionId, order] : orders_) {
    for (auto& [sequence, task] : order.held) {
      task->endOrderWait();
      task->stage = Task::Stage::refused;
      finishLocked(task);
    }
  }
  orders_.clear();
  for (auto& [deviceId, phone] : phones_) phone.inputLine.reset();
}

bool PhoneWorkQueues::queue(Job job) { return place(std::move(job)) != Placed::notQueuedHere; }

PhoneWorkQueues::Placed PhoneWorkQueues::place(Job job) {
  const Kind kind = job.kind;
  std::shared_ptr<Task> task;
  JobExecutor slowExecutor;
  {
    std::lock_guard guard(lock_);
    if (kind == Kind::inputEvents) {
      if (!inputExecutor_) return Placed::notQueuedHere;
    } else {
      auto found = slowExecutors_.find(kind);
      if (found == slowExecutors_.end() && kind == Kind::statusReports) {
        found = slowExecutors_.find(Kind::projectActionsAndPrompts);
      }
      if (found == slowExecutors_.end()) return Placed::notQueuedHere;
      slowExecutor = found->second;
    }
    Phone& phone = phones_[job.deviceId];
    const bool streamInput = kind == Kind::inputEvents && job.streamInputEvents > 0;
    if (streamInput) {
      if (phone.streamInputEventsTaken + job.streamInputEvents <= kMaxStreamInputEventsPerPhone) {
        phone.streamInputEventsTaken += job.streamInputEvents;
        task = std::make_shared<Task>(job);
      }
    } else if (auto& taken = phone.taken[indexOf(kind)]; taken < boundOf(kind)) {
      ++taken;
      task = std::make_shared<Task>(job);
    }
    if (task) tasks_.push_back(task);
    if (kind == Kind::inputEvents) {
      // Refused or held, it is handed over: those after it wait no more for it.
      SessionOrder& order = orderOfLocked(job.session);
      handOver(order, job.sequence);
      if (task) {
        task->stage = Task::Stage::held;
        order.held.emplace(job.sequence, task);
      }
      releaseLocked(order);
      if (task && task->stage == Task::Stage::held) {
        task->orderWait = time_->startTimer(
            *inputExecutor_, kMaxOrderWaitSeconds,
            [weak = weak_from_this(), sessionId = task->sessionId(), sequence = job.sequence] {
              if (auto self = weak.lock()) self->orderWaitOver(sessionId, sequence);
            });
      }
    }
    if (!task && phone.taken == Phone{}.taken && phone.streamInputEventsTaken == 0) {
      phones_.erase(job.deviceId);
    }
  }
  if (!task) {
    const std::size_t bound =
        job.streamInputEvents > 0 ? kMaxStreamInputEventsPerPhone : boundOf(kind);
    job.refuse(std::make_exception_ptr(SlowRequestLimitError(kind, bound)));
    return Placed::refused;
  }
  if (kind != Kind::inputEvents) {
    slowExecutor([posted = std::make_shared<PostedTask>(weak_from_this(), task)] { (*posted)(); });
  }
  return Placed::queued;
}

PhoneWorkQueues::UnderWayMark PhoneWorkQueues::markUnderWay(
    const std::string& deviceId, const std::shared_ptr<E2EESessionContext>& session) {
  auto task = std::make_shared<Task>(Job{.deviceId = deviceId, .session = session});
  task->holdsPlace = false;
  task->stage = Task::Stage::running;
  {
    std::lock_guard guard(lock_);
    tasks_.push_back(task);
  }
  return UnderWayMark(weak_from_this(), task, task->stop.get_token());
}

PhoneWorkQueues::UnderWayMark::UnderWayMark(std::weak_ptr<PhoneWorkQueues> owner,
                                            std::shared_ptr<void> task, std::stop_token stop)
    : owner_(std::move(owner)), task_(std::move(task)), stop_(std::move(stop)) {}

PhoneWorkQueues::UnderWayMark::~UnderWayMark() {
  if (!task_) return;
  if (auto owner = owner_.lock()) owner->ended(std::static_pointer_cast<Task>(task_));
}

std::stop_token PhoneWorkQueues::UnderWayMark::stopToken() const { return stop_; }

void PhoneWorkQueues::envelopeOpened(const std::shared_ptr<E2EESessionContext>& session,
                                     std::uint64_t sequence) {
  std::lock_guard guard(lock_);
  SessionOrder& order = orderOfLocked(session);
  handOver(order, sequence);
  if (!order.held.empty()) releaseLocked(order);
}

PhoneWorkQueues::SessionOrder& PhoneWorkQueues::orderOfLocked(
    const std::shared_ptr<E2EESessionContext>& session) {
  const std::string& sessionId = session->sessionId();
  auto found = orders_.find(sessionId);
  if (found != orders_.end()) return found->second;
  // Sessions that are gone need no order any more.
  std::erase_if(orders_, [](const auto& entry) {
    return entry.second.held.empty() && entry.second.session.expired();
  });
  SessionOrder& order = orders_[sessionId];
  order.session = session;
  return order;
}

void PhoneWorkQueues::handOver(SessionOrder& order, std::uint64_t sequence) {
  if (sequence <= order.handedUpTo) return;
  order.handedAbove.insert(sequence);
  // Numbers the replay window has left behind can be opened no more.
  const std::uint64_t newest = *order.handedAbove.rbegin();
  if (newest > E2EESessionContext::replayWindowSize) {
    order.handedUpTo = std::max(order.handedUpTo, newest - E2EESessionContext::replayWindowSize);
  }
  auto next = order.handedAbove.begin();
  while (next != order.handedAbove.end() && *next <= order.handedUpTo + 1) {
    order.handedUpTo = std::max(order.handedUpTo, *next);
    next = order.handedAbove.erase(next);
  }
}

bool PhoneWorkQueues::handedBetween(const SessionOrder& order, std::uint64_t first,
                                    std::uint64_t last) {
  for (std::uint64_t sequence = std::max(first, order.handedUpTo + 1); sequence <= last;
       ++sequence) {
    if (!order.handedAbove.contains(sequence)) return false;
  }
  return true;
}

void PhoneWorkQueues::releaseLocked(SessionOrder& order, std::uint64_t forcedUpTo) {
  while (!order.held.empty()) {
    const auto first = order.held.begin();
    const std::uint64_t sequence = first->first;
    // Every envelope sealed between the last input event that went and this one was handed
    // over.
    if (sequence > forcedUpTo && !handedBetween(order, order.releasedUpTo + 1, sequence - 1)) {
      return;
    }
    const std::shared_ptr<Task> task = first->second;
    order.held.erase(first);
    task->endOrderWait();
    order.releasedUpTo = std::max(order.releasedUpTo, sequence);
    postInputLocked(task);
  }
}

void PhoneWorkQueues::postInputLocked(const std::shared_ptr<Task>& task) {
  Phone& phone = phones_[task->job.deviceId];
  if (!phone.inputLine) phone.inputLine.emplace(boost::asio::make_strand(*inputExecutor_));
  task->stage = Task::Stage::posted;
  boost::asio::post(*phone.inputLine, [posted = std::make_shared<PostedTask>(
                                           weak_from_this(), task)] { (*posted)(); });
}

void PhoneWorkQueues::orderWaitOver(const std::string& sessionId, std::uint64_t sequence) {
  std::lock_guard guard(lock_);
  auto found = orders_.find(sessionId);
  if (found == orders_.end() || !found->second.held.contains(sequence)) return;
  // It waited long enough: it goes, after the input events sealed before it.
  releaseLocked(found->second, sequence);
}

void PhoneWorkQueues::run(const std::shared_ptr<Task>& task) {
  {
    std::lock_guard guard(lock_);
    if (task->stage != Task::Stage::posted) return;
    task->stage = Task::Stage::running;
  }
  try {
    task->job.run(task->stop.get_token());
  } catch (...) {
    // The work answers for itself; nothing of it reaches the executor.
  }
  ended(task);
}

void PhoneWorkQueues::ended(const std::shared_ptr<Task>& task) {
  std::vector<std::function<void()>> satisfied;
  {
    std::lock_guard guard(lock_);
    task->stage = Task::Stage::done;
    // Work under a mark has no executor to give it back.
    if (!task->holdsPlace) finishLocked(task);
    satisfied = takeSatisfiedWaitersLocked();
  }
  for (auto& stopped : satisfied) stopped();
}

void PhoneWorkQueues::finished(const std::shared_ptr<Task>& task) {
  std::lock_guard guard(lock_);
  finishLocked(task);
}

void PhoneWorkQueues::finishLocked(const std::shared_ptr<Task>& task) {
  if (task->finished) return;
  task->finished = true;
  std::erase(tasks_, task);
  if (!task->holdsPlace) return;
  auto phone = phones_.find(task->job.deviceId);
  if (phone == phones_.end()) return;
  if (task->job.streamInputEvents > 0) {
    auto& taken = phone->second.streamInputEventsTaken;
    taken -= std::min(taken, task->job.streamInputEvents);
  } else if (auto& taken = phone->second.taken[indexOf(task->job.kind)]; taken > 0) {
    --taken;
  }
  if (phone->second.taken == Phone{}.taken && phone->second.streamInputEventsTaken == 0) {
    phones_.erase(phone);
  }
}

void PhoneWorkQueues::cutOff(const std::vector<std::string>& sessionIds,
                             const std::exception_ptr& why) {
  std::vector<std::shared_ptr<Task>> refused;
  {
    std::lock_guard guard(lock_);
    for (const auto& task : std::vector(tasks_)) {
      if (std::find(sessionIds.begin(), sessionIds.end(), task->sessionId()) == sessionIds.end()) {
        continue;
      }
      switch (task->stage) {
        case Task::Stage::held: {
          auto order = orders_.find(task->sessionId());
          if (order != orders_.end()) order->second.held.erase(task->job.sequence);
          task->endOrderWait();
          task->stage = Task::Stage::refused;
          refused.push_back(task);
          finishLocked(task);
          break;
        }
        case Task::Stage::posted:
          // Its executor still holds it: it gives its place back when it comes up.
          task->stage = Task::Stage::refused;
          refused.push_back(task);
          break;
        case Task::Stage::running:
          task->stop.request_stop();
          break;
        case Task::Stage::refused:
        case Task::Stage::done:
          break;
      }
    }
  }
  for (const auto& task : refused) task->job.refuse(why);
}

void PhoneWorkQueues::whenStopped(const std::vector<std::string>& sessionIds,
                                  std::function<void()> stopped) {
  {
    std::lock_guard guard(lock_);
    if (underWayLocked(sessionIds)) {
      waiters_.push_back(Waiter{sessionIds, std::move(stopped)});
      return;
    }
  }
  stopped();
}

std::vector<std::function<void()>> PhoneWorkQueues::takeSatisfiedWaitersLocked() {
  std::vector<std::function<void()>> satisfied;
  std::erase_if(waiters_, [&](Waiter& waiter) {
    if (underWayLocked(waiter.sessionIds)) return false;
    satisfied.push_back(std::move(waiter.stopped));
    return true;
  });
  return satisfied;
}

bool PhoneWorkQueues::underWayLocked(const std::vector<std::string>& sessionIds) const {
  return std::any_of(tasks_.begin(), tasks_.end(), [&](const std::shared_ptr<Task>& task) {
    return task->stage == Task::Stage::running &&
           std::find(sessionIds.begin(), sessionIds.end(), task->sessionId()) != sessionIds.end();
  });
}

}  // namespace quillane
