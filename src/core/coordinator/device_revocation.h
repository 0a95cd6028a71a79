#pragma once
// What the daemon ends of a phone that is no longer paired and active: its work waiting in its
// queues does not start (each request is refused as revoked) and its work under way is asked to
// stop (typing stops at its next character and says what it typed); its live streams close and
// its unfinished transfers go; its sessions end. Only the sessions it held when the revocation
// was found end, never one it opened since: a phone paired again at once keeps its new session.
// The sessions end only once the phone's work under way has stopped, so that what it did is
// answered in its session; their end is audited ("DEVICE_REVOCATION" / "SESSIONS_ENDED").
//
//   DeviceRevocation revocation(sessions, work, hubs, [&] { return fileReceiver(); }, audit, time);
//   revocation.endPhone(deviceId, "device revoked");   // all at once (a request path)
//   // or in two steps (RevokeWatch), the streams' last frames sealed in between:
//   revocation.beginEndingPhone(deviceId);
//   revocation.finishEndingPhone(deviceId);            // a grace later
//
// Holds the session table, the work queues and the hubs (shared); any thread. The lock guards
// the phones begun and is never held while calling out.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/coordinator/live_stream_hubs.h"

namespace quillane {

class EncryptedSessionTable;
class IncomingFileReceiver;
class PhoneWorkQueues;
class SanitizedAuditLogger;
class TimeSource;

class DeviceRevocation {
 public:
  // The file receiver as it is now (none: no transfers to drop).
  using FileReceiverSource = std::function<std::shared_ptr<IncomingFileReceiver>()>;

  DeviceRevocation(std::shared_ptr<EncryptedSessionTable> sessions,
                   std::shared_ptr<PhoneWorkQueues> work, LiveStreamHubs hubs,
                   FileReceiverSource fileReceiver, std::shared_ptr<SanitizedAuditLogger> audit,
                   std::shared_ptr<TimeSource> time);
  DeviceRevocation(const DeviceRevocation&) = delete;
  DeviceRevocation& operator=(const DeviceRevocation&) = delete;

  // Cuts the phone's work off and drops its transfers at once; once its work under way has
  // stopped, its sessions end and their streams close with `reason`.
  void endPhone(const std::string& deviceId, std::string_view reason);

  // For a phone found revoked while it may be silent, in two steps. The first cuts its work off,
  // has its live streams told that they ended with "device revoked" (its sessions still live,
  // so that the last frame of each can be sealed) and drops its transfers.
  void beginEndingPhone(const std::string& deviceId);
  // The second: the sessions it held at the first step end, once its work under way has
  // stopped, and whatever they opened meanwhile closes.
  void finishEndingPhone(const std::string& deviceId);

 private:
  // The phone's sessions as the table holds them now, after its work has been cut off.
  std::vector<std::string> cutOff(const std::string& deviceId);
  // Ends the phone's sessions once the work of each has stopped, closing their streams with
  // `reason`.
  void endSessionsOnceStopped(const std::string& deviceId,
                              const std::vector<std::string>& sessionIds, std::string_view reason);

  const std::shared_ptr<EncryptedSessionTable> sessions_;
  const std::shared_ptr<PhoneWorkQueues> work_;
  const LiveStreamHubs hubs_;
  const FileReceiverSource fileReceiver_;
  const std::shared_ptr<SanitizedAuditLogger> audit_;
  const std::shared_ptr<TimeSource> time_;

  std::mutex lock_;
  // The phones at their first step, with the sessions each held then.
  std::map<std::string, std::vector<std::string>> begun_;
};

}  // namespace quillane
