#include "core/coordinator/revoke_watch.h"

#include <boost/asio/dispatch.hpp>
#include <exception>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/security/paired_device_registry.h"
#include "platform/file_change_source.h"

namespace quillane {

namespace net = boost::asio;

std::shared_ptr<RevokeWatch> RevokeWatch::start(std::shared_ptr<TimeSource> time,
                                                net::any_io_executor executor,
                                                std::shared_ptr<PairedDeviceRegistry> registry,
                                                std::shared_ptr<FileChangeSource> changes,
                                                Hooks hooks) {
  std::shared_ptr<RevokeWatch> watch(new RevokeWatch(std::move(time), std::move(executor),
                                                     std::move(registry), std::move(changes),
                                                     std::move(hooks)));
  net::dispatch(watch->executor_, [watch] { watch->begin(); });
  return watch;
}

RevokeWatch::RevokeWatch(std::shared_ptr<TimeSource> time, net::any_io_executor executor,
                         std::shared_ptr<PairedDeviceRegistry> registry,
                         std::shared_ptr<FileChangeSource> changes, Hooks hooks)
    : time_(std::move(time)),
      executor_(std::move(executor)),
      registry_(std::move(registry)),
      changes_(std::move(changes)),
      hooks_(std::move(hooks)) {}

RevokeWatch::~RevokeWatch() {
  if (changes_) changes_->stop();
}

void RevokeWatch::begin() {
  const auto& file = registry_->storageFileURL();
  if (stopped_ || !file) return;
  seenRefusals_ = registry_->refusalsForFileTrouble();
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
  if (holders.empty()) return;
  std::set<std::string> active;
  try {
    for (const auto& record : registry_->listDevices()) {
      if (!record.isRevoked) active.insert(record.identity.deviceId);
    }
  } catch (const std::exception& error) {
    // A registry that cannot be read (damaged from outside while serving) tells nothing of who
    // was revoked: nothing ends on it, the phones' own requests are refused with the file's
    // trouble meanwhile, and the next change is looked at again. Said once per trouble.
    if (hooks_.log && unreadable_ != error.what()) hooks_.log(error.what());
    unreadable_ = error.what();
    return;
  }
  unreadable_.clear();
  const std::uint64_t refusals = registry_->refusalsForFileTrouble();
  const bool refusedMeanwhile = refusals != seenRefusals_;
  seenRefusals_ = refusals;
  std::vector<std::string> leaving;
  for (const auto& deviceId : holders) {
    if (pending_.contains(deviceId)) continue;
    if (!active.contains(deviceId)) {
      leaving.push_back(deviceId);
    } else if (refusedMeanwhile && hooks_.resumeStreams) {
      hooks_.resumeStreams(deviceId);
    }
  }
  if (leaving.empty()) return;
  std::error_code error;
  if (!settled_ && !std::filesystem::exists(*registry_->storageFileURL(), error)) {
    // Looked for once more after a moment; the phones end then if it is still missing.
    if (!settle_) {
      settle_ = time_->startTimer(executor_, kMissingFileSettleSeconds, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->stopped_) return;
        self->settle_.reset();
        self->settled_ = true;
        self->check();
        self->settled_ = false;
      });
    }
    return;
  }
  for (const auto& deviceId : leaving) {
    hooks_.closeStreams(deviceId);
    pending_[deviceId] =
        time_->startTimer(executor_, kEndFramesGraceSeconds, [weak = weak_from_this(), deviceId] {
          if (auto self = weak.lock(); self && !self->stopped_) self->endSessions(deviceId);
        });
  }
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
