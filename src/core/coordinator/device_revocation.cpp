#include "core/coordinator/device_revocation.h"

#include <utility>

#include "core/coordinator/encrypted_session_table.h"
#include "core/coordinator/phone_work_queues.h"
#include "core/security/sanitized_audit_logger.h"
#include "core/services/incoming_file_receiver.h"
#include "core/services/live_stream_push_path.h"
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

std::vector<std::string> DeviceRevocation::cutOff(const std::string& deviceId) {
  std::vector<std::string> sessionIds = sessions_->sessionIdsOfDevice(deviceId);
  work_->cutOff(sessionIds, std::make_exception_ptr(SecurityPolicyError::deviceRevoked(deviceId)));
  // A revoked phone sends no more pieces.
  if (auto receiver = fileReceiver_ ? fileReceiver_() : nullptr)
    receiver->dropTransfersOf(deviceId);
  return sessionIds;
}

void DeviceRevocation::endSessionsOnceStopped(const std::string& deviceId,
                                              const std::vector<std::string>& sessionIds,
                                              std::string_view reason) {
  if (sessionIds.empty()) return;
  work_->whenStopped(sessionIds, [sessions = sessions_, hubs = hubs_, audit = audit_, time = time_,
                                  deviceId, sessionIds, reason = std::string(reason)] {
    sessions->endSessions(sessionIds);
    hubs.closeStreamsOfSessions(sessionIds, reason);
    audit->record("DEVICE_REVOCATION", deviceId, "SESSIONS_ENDED",
                  "Ended " + std::to_string(sessionIds.size()) + " session" +
                      (sessionIds.size() == 1 ? "" : "s") + " of device " + deviceId + " (" +
                      reason + ")",
                  time->now());
  });
}

void DeviceRevocation::endPhone(const std::string& deviceId, std::string_view reason) {
  endSessionsOnceStopped(deviceId, cutOff(deviceId), reason);
}

void DeviceRevocation::beginEndingPhone(const std::string& deviceId) {
  std::vector<std::string> sessionIds = cutOff(deviceId);
  hubs_.closeStreamsOfSessions(sessionIds, LiveStreamPushPath::kReasonDeviceRevoked);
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
  endSessionsOnceStopped(deviceId, sessionIds, LiveStreamPushPath::kReasonDeviceRevoked);
}

}  // namespace quillane
