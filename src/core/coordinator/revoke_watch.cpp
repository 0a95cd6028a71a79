#include "core/coordinator/revoke_watch.h"

#include <boost/asio/dispatch.hpp>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include "core/security/paired_device_registry.h"
#include "platform/file_change_source.h"

namespace quillane {

namespace net = boost::asio;

std::shared_ptr<RevokeWatch> RevokeWatch::start(std::shared_ptr<TimeSource> time,
                                                net::any_io_executor executor,
                                                std::shared_ptr<PairingStanding> standing,
                                                std::shared_ptr<FileChangeSource> changes,
                                                Hooks hooks) {
  std::shared_ptr<RevokeWatch> watch(new RevokeWatch(std::move(time), std::move(executor),
                                                     std::move(standing), std::move(changes),
                                                     std::move(hooks)));
  net::dispatch(watch->executor_, [watch] { watch->begin(); });
  return watch;
}

RevokeWatch::RevokeWatch(std::shared_ptr<TimeSource> time, net::any_io_executor executor,
                         std::shared_ptr<PairingStanding> standing,
                         std::shared_ptr<FileChangeSource> changes, Hooks hooks)
    : time_(std::move(time)),
      executor_(std::move(executor)),
      standing_(std::move(standing)),
      registry_(standing_->registry()),
      changes_(std::move(changes)),
      hooks_(std::move(hooks)) {}

RevokeWatch::~RevokeWatch() {
  if (changes_) changes_->stop();
}

void RevokeWatch::begin() {
  const auto& file = registry_->storageFileURL();
  if (stopped_ || !file) return;
  seenRefusals_ = refusalsSoFar();
  try {
    if (!changes_) throw std::runtime_error("no change source");
    changes_->start(
        file->parent_path(),
        [weak = weak_from_this(), name = file->filename().string()](const std::string& changed) {
          auto self = weak.lock();
          // An empty name: changes may have been missed.
          if (self && !self->stopped_ && (changed.empty() || changed == name)) {
            self->check();
          }
        },
        [weak = weak_from_this()](const std::string& why) {
          auto self = weak.lock();
          if (!self || self->stopped_) return;
          self->pollInstead(why);
          self->check();
        });
  } catch (const std::exception& error) {
    pollInstead(error.what());
  }
}

void RevokeWatch::pollInstead(const std::string& why) {
  if (hooks_.log) {
    hooks_.log("The configuration folder cannot be watched (" + why +
               "); revoked phones are looked for twice a second instead");
  }
  armPoll();
}

void RevokeWatch::armPoll() {
  poll_ = time_->startTimer(executor_, kPollSeconds, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    self->check();
    self->armPoll();
  });
}

void RevokeWatch::check() {
  const std::vector<std::string> holders = hooks_.phonesHoldingSessions();
  // Once its trouble was said, the registry is looked at until it reads again, phones or not.
  if (holders.empty() && unreadable_.empty()) return;
  PairingStanding::Survey survey;
  try {
    survey = standing_->survey(holders);
  } catch (const std::exception& error) {
    // A registry that cannot be read (damaged from outside while serving, or being written in
    // place) tells nothing of who was revoked: nothing ends on it, the phones' own requests are
    // refused meanwhile, and the next change is looked at again. Said once per trouble.
    if (hooks_.log && unreadable_ != error.what()) hooks_.log(error.what());
    unreadable_ = error.what();
    return;
  }
  if (!unreadable_.empty()) {
    if (hooks_.log) hooks_.log(registry_->storageFileURL()->string() + " reads again.");
    unreadable_.clear();
  }
  const std::uint64_t refusals = refusalsSoFar();
  const bool refusedMeanwhile = refusals != seenRefusals_;
  seenRefusals_ = refusals;
  const std::set<std::string> gone(survey.gone.begin(), survey.gone.end());
  std::vector<std::string> leaving;
  for (const auto& deviceId : holders) {
    if (pending_.contains(deviceId)) continue;
    if (gone.contains(deviceId)) {
      leaving.push_back(deviceId);
    } else if (refusedMeanwhile && hooks_.resumeStreams) {
      hooks_.resumeStreams(deviceId);
    }
  }
  if (survey.undecidedFor > 0 && !settle_) {
    // The registry's file is missing for a moment so far: looked at again once that moment is
    // over, and the phones it lacks end then if it is still missing.
    settle_ = time_->startTimer(executor_, survey.undecidedFor, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || self->stopped_) return;
      self->settle_.reset();
      self->check();
    });
  }
  for (const auto& deviceId : leaving) {
    hooks_.closeStreams(deviceId);
    pending_[deviceId] =
        time_->startTimer(executor_, kEndFramesGraceSeconds, [weak = weak_from_this(), deviceId] {
          if (auto self = weak.lock(); self && !self->stopped_) self->endSessions(deviceId);
        });
  }
}

std::uint64_t RevokeWatch::refusalsSoFar() const {
  return registry_->refusalsForFileTrouble() + standing_->refusalsWhileUndecided();
}

void RevokeWatch::endSessions(std::string deviceId) {
  pending_.erase(deviceId);
  hooks_.endSessions(deviceId);
}

void RevokeWatch::stop() {
  if (changes_) changes_->stop();
  net::dispatch(executor_, [self = shared_from_this()] {
    self->stopped_ = true;
    for (auto& [deviceId, grace] : self->pending_) grace->cancel();
    self->pending_.clear();
    for (auto* timer : {&self->poll_, &self->settle_}) {
      if (*timer) (*timer)->cancel();
      timer->reset();
    }
  });
}

}  // namespace quillane
