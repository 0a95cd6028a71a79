#pragma once
// Where the envelopes of the streams this computer originates (terminal output, screen and
// camera frames, sound) leave for the phone: the session's proven direct link first, else the
// relay. The router is the hubs' LiveStreamPushPath: it looks the session up in the session
// table and hands the hub's sealed envelopes to whichever of its two links takes them. It neither
// seals nor retries. It names each stream to the links with the phone it goes to
// (streamShareKey), so that a link is shared between the phones first, then between each
// phone's streams.
//
//   auto router = std::make_shared<LivePushRouter>(sessions, timeSource);
//   auto hub = std::make_shared<TmuxLiveTerminalHub>(router->hubContext(auditLogger), executor);
//   ...
//   auto relay = std::make_shared<WebSocketRelayConnector>(coordinator, ...);
//   router->setOutboundRelayConnector(relay);  // a weak slot: `relay` stays the caller's
//   relay->start();
//
// Ownership: the router holds the session table and knows its two links weakly: whoever starts
// a connector owns it and stops it, and a connector let go is simply no path any more. Hubs hold
// the router weakly (the push path of their context), the request dispatcher holds it. A
// connector holds the dispatcher, so nothing holds itself through another.
//
// Threads: every operation may be called from any thread, concurrently with the slots being
// set. The router has no lock: the slots are atomic, and the table and the links lock
// themselves; the session lookup ends before a link is called.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/services/live_stream_push_path.h"

namespace quillane {

class EncryptedSessionTable;
class LANPhoneConnector;
class OutboundRelayConnector;
class SanitizedAuditLogger;
class TimeSource;

class LivePushRouter : public LiveStreamPushPath,
                       public std::enable_shared_from_this<LivePushRouter> {
 public:
  // `timeSource` tells whether a session is still live when a hub pushes; the system's when
  // null.
  LivePushRouter(std::shared_ptr<const EncryptedSessionTable> sessions,
                 std::shared_ptr<TimeSource> timeSource);
  LivePushRouter(const LivePushRouter&) = delete;
  LivePushRouter& operator=(const LivePushRouter&) = delete;

  // What a hub is given: this router as its push path, the audit logger and the router's
  // clock. The router must be owned by a std::shared_ptr.
  LiveStreamHubContext hubContext(std::shared_ptr<SanitizedAuditLogger> auditLogger);

  // ---- the two links: set by start-up as it starts them, possibly while hubs push ----
  void setOutboundRelayConnector(std::weak_ptr<OutboundRelayConnector> connector);
  void setLANPhoneConnector(std::weak_ptr<LANPhoneConnector> connector);
  // The link while it is set and alive; null otherwise.
  std::shared_ptr<OutboundRelayConnector> outboundRelayConnector() const;
  std::shared_ptr<LANPhoneConnector> lanPhoneConnector() const;

  // ---- LiveStreamPushPath ----
  // A live session's proven direct link, else a connected relay (whether or not the session is
  // live).
  bool hasLivePushPath(const std::string& sessionId) override;
  // The direct link first when the session is live, then the relay connector. A full direct
  // link refuses the push as a full relay would: the relay does not take it ahead of what waits
  // on the link.
  using LiveStreamPushPath::pushLiveEnvelopes;
  bool pushLiveEnvelopes(std::vector<EncryptedSessionEnvelope> envelopes,
                         const std::string& sessionId, LivePush push) override;
  // Asks the link a push would take now: the direct link when it is proven, else the relay
  // (which has no room while it is between links). Without any connector there is room (pushes
  // fail at once instead).
  bool hasPushRoomOrWait(const std::string& sessionId, const std::string& stream,
                         std::function<void()> resume) override;
  // Tells the relay connector, under the phone's share of `stream`.
  void phoneAcknowledged(const std::string& sessionId, const std::string& stream,
                         std::uint64_t sequence) override;
  std::shared_ptr<E2EESessionContext> liveSessionContext(const std::string& sessionId,
                                                         Date now) const override;

 private:
  std::shared_ptr<E2EESessionContext> liveSessionNow(const std::string& sessionId) const;

  const std::shared_ptr<const EncryptedSessionTable> sessions_;
  const std::shared_ptr<TimeSource> timeSource_;
  std::atomic<std::weak_ptr<OutboundRelayConnector>> outboundRelayConnector_;
  std::atomic<std::weak_ptr<LANPhoneConnector>> lanPhoneConnector_;
};

}  // namespace quillane
