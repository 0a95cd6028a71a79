#include "core/transport/link_watch.h"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <chrono>
#include <utility>

namespace quillane {

namespace net = boost::asio;

std::shared_ptr<LinkWatch> LinkWatch::start(std::shared_ptr<TimeSource> time,
                                            net::any_io_executor executor, Settings settings,
                                            Hooks hooks) {
  std::shared_ptr<LinkWatch> watch(
      new LinkWatch(std::move(time), std::move(executor), settings, std::move(hooks)));
  watch->onExecutor([](LinkWatch& self) {
    self.deadline_ = self.time_->startTimer(self.executor_, self.settings_.aliveDeadlineSeconds,
                                            [weak = self.weak_from_this()] {
                                              if (auto watch = weak.lock())
                                                watch->lapse(Lapse::aliveDeadlinePassed, {});
                                            });
    if (self.settings_.heartbeat) self.armPing();
  });
  return watch;
}

LinkWatch::LinkWatch(std::shared_ptr<TimeSource> time, net::any_io_executor executor,
                     Settings settings, Hooks hooks)
    : time_(std::move(time)),
      executor_(std::move(executor)),
      settings_(settings),
      hooks_(std::move(hooks)) {}

template <class Job>
void LinkWatch::onExecutor(Job job) {
  net::dispatch(executor_, [self = shared_from_this(), job = std::move(job)]() mutable {
    if (!self->stopped_) job(*self);
  });
}

void LinkWatch::alive() {
  if (aliveSeen_.exchange(true)) return;
  onExecutor([](LinkWatch& self) {
    if (self.deadline_) self.deadline_->cancel();
    self.deadline_.reset();
  });
}

void LinkWatch::pongReceived() {
  onExecutor([](LinkWatch& self) {
    if (self.pongWatchdog_) self.pongWatchdog_->cancel();
    self.pongWatchdog_.reset();
    self.pingWrittenAt_.reset();
  });
}

void LinkWatch::stop() {
  onExecutor([](LinkWatch& self) { self.halt(); });
}

void LinkWatch::halt() {
  stopped_ = true;
  for (auto* timer : {&deadline_, &nextPing_, &pongWatchdog_}) {
    if (*timer) (*timer)->cancel();
    timer->reset();
  }
}

void LinkWatch::armPing() {
  nextPing_ =
      time_->startTimer(executor_, settings_.heartbeat->intervalSeconds, [weak = weak_from_this()] {
        auto watch = weak.lock();
        if (!watch || watch->stopped_) return;
        watch->armPing();
        watch->sendPing();
      });
}

void LinkWatch::sendPing() {
  // The last ping's pong is still awaited: its watchdog stands.
  if (pongWatchdog_) return;
  const double drain = hooks_.drainSeconds ? std::max(0.0, hooks_.drainSeconds()) : 0;
  const std::uint64_t serial = ++pingSerial_;
  pingWrittenAt_.reset();
  pongWatchdog_ = time_->startTimer(executor_, settings_.heartbeat->timeoutSeconds + drain,
                                    [weak = weak_from_this()] {
                                      if (auto watch = weak.lock()) watch->pongOverdue();
                                    });
  hooks_.ping([weak = weak_from_this(), serial](std::optional<std::string> error) {
    auto watch = weak.lock();
    if (!watch) return;
    if (error) {
      watch->onExecutor(
          [error = std::move(*error)](LinkWatch& self) { self.lapse(Lapse::pingFailed, error); });
      return;
    }
    const auto writtenAt = watch->time_->steadyNow();
    watch->onExecutor([serial, writtenAt](LinkWatch& self) {
      if (self.pingSerial_ == serial && self.pongWatchdog_) self.pingWrittenAt_ = writtenAt;
    });
  });
}

void LinkWatch::pongOverdue() {
  if (stopped_) return;
  const double timeout = settings_.heartbeat->timeoutSeconds;
  const auto now = time_->steadyNow();
  // The latest of: the ping's write, the link's last progress.
  std::optional<TimeSource::SteadyTime> since = pingWrittenAt_;
  if (hooks_.lastProgress) {
    const auto progress = hooks_.lastProgress();
    if (!since || progress > *since) since = progress;
  }
  const double waited = since ? std::chrono::duration<double>(now - *since).count() : timeout;
  if (waited < timeout) {
    pongWatchdog_ = time_->startTimer(executor_, timeout - waited, [weak = weak_from_this()] {
      if (auto watch = weak.lock()) watch->pongOverdue();
    });
    return;
  }
  lapse(Lapse::pongMissing, {});
}

void LinkWatch::lapse(Lapse lapse, const std::string& detail) {
  if (stopped_) return;
  halt();
  hooks_.lapsed(lapse, detail);
}

}  // namespace quillane
