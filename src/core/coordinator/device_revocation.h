#pragma once
// What the daemon ends of a phone that is no longer paired and active: its work waiting in its
// queues does not start (each request is refused as revoked) and its work under way is asked to
// stop (typing stops at its next character and says what it typed); its live streams are told
// that they ended while its sessions still live, so that the last frame of each can be sealed,
// and its unfinished transfers go; then its sessions end. Only the sessions it held when the
// revocation was found end, never one it opened since: a phone paired again at once keeps its
// new session. The sessions end only once the phone's work under way has stopped, so that what
// it did is answered in its session; their end is audited ("DEVICE_REVOCATION" /
// "SESSIONS_ENDED").
//
// A session is ended once, whatever path finds its phone gone and however often: while it is
// being ended, asking again costs a look at the table and ends nothing more.
//
//   DeviceRevocation revocation(sessions, work, hubs, [&] { return fileReceiver(); }, audit, time);
//   revocation.setGraceExecutor(threads.get_executor());   // where the grace is waited
//   revocation.endPhone(deviceId, "device revoked");       // all at once (a request path)
//   // or in two steps (RevokeWatch), the grace waited by the caller:
//   revocation.beginEndingPhone(deviceId);
//   revocation.finishEndingPhone(deviceId);                // a grace later
//
// Held by the coordinator (shared, so that a grace under way holds it only weakly); holds the
// session table, the work queues and the hubs (shared); any thread. The lock guards the sessions
// being ended, the phones begun and the grace executor, and is never held while calling out.
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

class DeviceRevocation : public std::enable_shared_from_this<DeviceRevocation> {
 public:
  // The file receiver as it is now (none: no transfers to drop).
  using FileReceiverSource = std::function<std::shared_ptr<IncomingFileReceiver>()>;

  // From telling a phone's streams that they ended to ending its sessions: the time those last
  // frames have to be sealed and handed to a link.
  static constexpr double kEndFramesGraceSeconds = 0.4;

  DeviceRevocation(std::shared_ptr<EncryptedSessionTable> sessions,
                   std::shared_ptr<PhoneWorkQueues> work, LiveStreamHubs hubs,
                   FileReceiverSource fileReceiver, std::shared_ptr<SanitizedAuditLogger> audit,
                   std::shared_ptr<TimeSource> time);
  DeviceRevocation(const DeviceRevocation&) = delete;
  DeviceRevocation& operator=(const DeviceRevocation&) = delete;

  // Where `endPhone` waits its grace; unset (the default): it waits none, and the sessions end
  // as soon as the phone's work has stopped. The executor must outlive this object's last
  // grace, or be unset first.
  void setGraceExecutor(std::optional<boost::asio::any_io_executor> executor);

  // Cuts the phone's work off, tells its live streams that they ended with `reason` and drops
  // its transfers at once; a grace later, once its work under way has stopped, its sessions end.
  // Sessions already being ended are left to the path that began it.
  void endPhone(const std::string& deviceId, std::string_view reason);
  // Whether the phone holds a session that no path is ending yet.
  bool holdsSessionsToEnd(const std::string& deviceId) const;

  // For a phone found revoked while it may be silent, in two steps. The first is what
  // `endPhone` does at once, with the reason "device revoked".
  void beginEndingPhone(const std::string& deviceId);
  // The second: the sessions it held at the first step end, once its work under way has
  // stopped, and whatever they opened meanwhile closes.
  void finishEndingPhone(const std::string& deviceId);

 private:
  // The phone's sessions that no path is ending yet, now marked as being ended.
  std::vector<std::string> takeSessionsToEnd(const std::string& deviceId);
  // Those sessions, with their work cut off and the phone's transfers dropped.
  std::vector<std::string> cutOff(const std::string& deviceId);
  // Those sessions, cut off, with their streams told that they ended with `reason`.
  std::vector<std::string> begin(const std::string& deviceId, std::string_view reason);
  // Ends the sessions once the work of each has stopped, then (when `closeAgain`) closes what
  // they opened since their streams were told, with `reason`.
  void finish(const std::string& deviceId, const std::vector<std::string>& sessionIds,
              std::string_view reason, bool closeAgain = true);

  const std::shared_ptr<EncryptedSessionTable> sessions_;
  const std::shared_ptr<PhoneWorkQueues> work_;
  const LiveStreamHubs hubs_;
  const FileReceiverSource fileReceiver_;
  const std::shared_ptr<SanitizedAuditLogger> audit_;
  const std::shared_ptr<TimeSource> time_;

  mutable std::mutex lock_;
  // The sessions some path is ending, until they have ended.
  std::set<std::string> ending_;
  // The phones at their first step, with the sessions each held then.
  std::map<std::string, std::vector<std::string>> begun_;
  std::optional<boost::asio::any_io_executor> graceExecutor_;
};

}  // namespace quillane
