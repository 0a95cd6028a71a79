#include "core/coordinator/device_revocation.h"

#include <algorithm>
#include <utility>

#include "core/coordinator/encrypted_session_table.h"
#include "core/coordinator/phone_work_queues.h"
#include "core/security/sanitized_audit_logger.h"
#include "core/services/incoming_file_receiver.h"
#include "core/services/live_stream_push_path.h"
#include "core/time/time_source.h"
#include "shared/security/security_policy_error.h"

namespace quillane {

DeviceRevocation::DeviceRevocation(std::shared_ptr<EncryptedSessionTable> sessions,
                                   std::shared_ptr<PhoneWorkQueues> work, LiveStreamHubs hubs,
                                   FileReceiverSource fileReceiver,
                                   std::shared_ptr<SanitizedAuditLogger> audit,
                                   std::shared_ptr<TimeSource> time)
    : sessions_(std::move(sessions)),
      work_(std::move(work)),
      hubs_(std::move(hubs)),
      fileReceiver_(std::move(fileReceiver)),
      audit_(std::move(audit)),
      time_(std::move(time)) {}

void DeviceRevocation::setGraceExecutor(std::optional<boost::asio::any_io_executor> executor) {
  std::lock_guard guard(lock_);
  graceExecutor_ = std::move(executor);
}

std::vector<std::string> DeviceRevocation::takeSessionsToEnd(const std::string& deviceId) {
  std::vector<std::string> sessionIds = sessions_->sessionIdsOfDevice(deviceId);
  std::lock_guard guard(lock_);
  std::erase_if(sessionIds, [&](const std::string& id) { return !ending_.insert(id).second; });
  return sessionIds;
}

bool DeviceRevocation::holdsSessionsToEnd(const std::string& deviceId) const {
  const std::vector<std::string> sessionIds = sessions_->sessionIdsOfDevice(deviceId);
  std::lock_guard guard(lock_);
  return std::any_of(sessionIds.begin(), sessionIds.end(),
                     [&](const std::string& id) { return !ending_.contains(id); });
}

std::vector<std::string> DeviceRevocation::cutOff(const std::string& deviceId) {
  std::vector<std::string> sessionIds = takeSessionsToEnd(deviceId);
  work_->cutOff(sessionIds, std::make_exception_ptr(SecurityPolicyError::deviceRevoked(deviceId)));
  // A revoked phone sends no more pieces.
  if (auto receiver = fileReceiver_ ? fileReceiver_() : nullptr)
    receiver->dropTransfersOf(deviceId);
  return sessionIds;
}

std::vector<std::string> DeviceRevocation::begin(const std::string& deviceId,
                                                 std::string_view reason) {
  std::vector<std::string> sessionIds = cutOff(deviceId);
  // Told while the sessions still live, so that each stream's last frame can be sealed.
  hubs_.closeStreamsOfSessions(sessionIds, reason);
  return sessionIds;
}

void DeviceRevocation::finish(const std::string& deviceId,
                              const std::vector<std::string>& sessionIds, std::string_view reason,
                              bool closeAgain) {
  if (sessionIds.empty()) return;
  work_->whenStopped(
      sessionIds, [weak = weak_from_this(), sessions = sessions_, hubs = hubs_, audit = audit_,
                   time = time_, deviceId, sessionIds, reason = std::string(reason), closeAgain] {
        sessions->endSessions(sessionIds);
        if (closeAgain) hubs.closeStreamsOfSessions(sessionIds, reason);
        audit->record("DEVICE_REVOCATION", deviceId, "SESSIONS_ENDED",
                      "Ended " + std::to_string(sessionIds.size()) + " session" +
                          (sessionIds.size() == 1 ? "" : "s") + " of device " + deviceId + " (" +
                          reason + ")",
                      time->now());
        if (auto self = weak.lock()) {
          std::lock_guard guard(self->lock_);
          for (const auto& id : sessionIds) self->ending_.erase(id);
        }
      });
}

void DeviceRevocation::endPhone(const std::string& deviceId, std::string_view reason) {
  std::vector<std::string> sessionIds = begin(deviceId, reason);
  if (sessionIds.empty()) return;
  std::optional<boost::asio::any_io_executor> executor;
  {
    std::lock_guard guard(lock_);
    executor = graceExecutor_;
  }
  if (!executor) {
    // Nothing could open in between.
    finish(deviceId, sessionIds, reason, /*closeAgain=*/false);
    return;
  }
  // The wait holds itself until it has run or its executor has gone; a revocation gone by then
  // ends nothing more.
  auto wait = std::make_shared<TimeSource::TimerHandle>();
  *wait = time_->startTimer(*executor, kEndFramesGraceSeconds,
                            [weak = weak_from_this(), wait, deviceId, sessionIds,
                             reason = std::string(reason)]() mutable {
                              if (auto self = weak.lock())
                                self->finish(deviceId, sessionIds, reason);
                              wait.reset();
                            });
}

void DeviceRevocation::beginEndingPhone(const std::string& deviceId) {
  std::vector<std::string> sessionIds = begin(deviceId, LiveStreamPushPath::kReasonDeviceRevoked);
  if (sessionIds.empty()) return;
  std::lock_guard guard(lock_);
  auto& begun = begun_[deviceId];
  begun.insert(begun.end(), sessionIds.begin(), sessionIds.end());
}

void DeviceRevocation::finishEndingPhone(const std::string& deviceId) {
  std::vector<std::string> sessionIds;
  {
    std::lock_guard guard(lock_);
    auto found = begun_.find(deviceId);
    if (found == begun_.end()) return;
    sessionIds = std::move(found->second);
    begun_.erase(found);
  }
  finish(deviceId, sessionIds, LiveStreamPushPath::kReasonDeviceRevoked);
}

}  // namespace quillane
